// The fixed environment's parameters beyond the protein, each checked against the number its
// source gives: AMBER94's nucleic acid library for DNA (ends chosen from the bonds), TIP3P
// water, the ion table, UFF for a ligand, the metal-bound forms of zinc ligands, and a
// histidine state that the file names.

#include "environmentParameters.h"
#include "rotamerSets.h"

#include "../testStructures.h"

#include <atomParameterTable.h>
#include <ballData.h>

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
  struct ParameterCase
  {
    const char* structure; ///< in the test data
    const char* chain;
    const char* number;
    const char* atom;
    double charge;  ///< e
    double r_star;  ///< Angstrom
    double epsilon; ///< kcal/mol
    const char* source;
  };

  const ParameterCase parameter_cases[] = {
    // 1A1F strand B: A 1 has no 5' phosphate (AMBER's DA5), G 2 is internal, C 11 the 3' end.
    {"1A1F.pdb", "B", "1", "O5*", -0.6318, 1.7210, 0.2104, "all_nuc94 DA5 O5', type OH"},
    {"1A1F.pdb", "B", "2", "P", 1.1659, 2.1000, 0.2000, "all_nuc94 DG P, type P"},
    {"1A1F.pdb", "B", "2", "N7", -0.5725, 1.8240, 0.1700, "all_nuc94 DG N7, type NB"},
    {"1A1F.pdb", "B", "11", "O3*", -0.6549, 1.7210, 0.2104, "all_nuc94 DC3 O3', type OH"},
    {"1A1F.pdb", "", "301", "O", -0.834, 1.7683, 0.1520, "TIP3P oxygen (amber96 HOH, OW)"},
    {"1A1F.pdb", "", "301", "1H", 0.417, 0.0, 0.0, "TIP3P hydrogen (amber96 HOH, HW)"},
    {"1A1F.pdb", "A", "201", "ZN", 2.0, 1.271, 0.00330286, "Zn2+ of Li and Merz, TIP3P"},
    {"1A1F.pdb", "A", "107", "SG", -0.736, 2.0, 0.25, "a zinc-bound CYS as CYM (amber96 SG, SH)"},
    {"1A1F.pdb", "A", "125", "NE2", -0.5727, 1.824, 0.17, "a HIS bound by NE2 as HID"},
    {"4cup.pdb", "A", "2971", "F", 0.0, 3.364 / 2.0, 0.050, "ZYB fluorine: UFF F, no charge"},
  };

  class EnvironmentParameters : public testing::TestWithParam<ParameterCase>
  {
  };

  TEST_P(EnvironmentParameters, TakeTheNumbersOfTheirSource)
  {
    const ParameterCase& test = GetParam();
    BallData::ensureDataPath();
    BALL::FragmentDB fragments("");
    BALL::System structure;
    const std::string path = std::string(test.structure) == "1A1F.pdb"
                               ? testing_support::dataFile("structures/1A1F.pdb")
                               : std::string(CPAIR_TEST_STRUCTURES) + "/" + test.structure;
    cpair::pack::readStructure(path, fragments, structure);
    const BALL::Residue* residue = nullptr;
    for (auto candidate = structure.beginResidue(); +candidate && residue == nullptr; ++candidate)
    {
      const cpair::pack::ResidueLabel label = cpair::pack::labelOf(*candidate);
      if (label.chain == test.chain && label.number == test.number)
      {
        residue = &*candidate;
      }
    }
    ASSERT_NE(residue, nullptr) << test.chain << ":" << test.number;
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = residue->beginAtom(); +atom; ++atom)
    {
      atoms.push_back(&*atom);
    }
    const AtomParameterTable table{BALL::Options()};
    std::vector<std::string> assumed;
    const std::vector<AtomParameters> parameters =
      cpair::pack::environmentParameters(table, atoms, assumed);
    bool found = false;
    for (std::size_t k = 0; k < atoms.size(); ++k)
    {
      if (atoms[k]->getName() == test.atom)
      {
        found = true;
        EXPECT_NEAR(parameters[k].charge, test.charge, 1e-6) << test.source;
        EXPECT_NEAR(parameters[k].r_star, test.r_star, 1e-6) << test.source;
        EXPECT_NEAR(parameters[k].sqrt_epsilon, std::sqrt(test.epsilon), 1e-6) << test.source;
      }
    }
    EXPECT_TRUE(found) << test.atom << " of " << residue->getName();
    // Only the ligand is one the force field does not know.
    EXPECT_EQ(assumed.empty(), std::string(test.structure) != "4cup.pdb");
  }

  INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentParameters, testing::ValuesIn(parameter_cases));

  struct NamedStateCase
  {
    const char* name;   ///< the residue name written into the file
    bool delta;         ///< HD1 expected
    bool epsilon;       ///< HE2 expected
    double ne2_charge;  ///< all_amino94's NE2 of that form
    const char* ring_hydrogen = nullptr; ///< one ring hydrogen written into the file as well
  };

  class NamedHistidineState : public testing::TestWithParam<NamedStateCase>
  {
  };

  // Lysozyme's HIS 15 renamed: the state the name gives holds (ring hydrogens and charges),
  // whatever BALL's fragment database, which knows only HIS, would build.
  TEST_P(NamedHistidineState, HoldsForTheFixedResidue)
  {
    const NamedStateCase& test = GetParam();
    BallData::ensureDataPath();
    const std::string path = (std::filesystem::temp_directory_path()
                              / ("cpair-named-his-" + std::to_string(::getpid()) + "-"
                                 + test.name + ".pdb"))
                               .string();
    {
      std::ifstream in(std::string(CPAIR_TEST_STRUCTURES) + "/1dpx.pdb");
      std::ofstream out(path);
      for (std::string line; std::getline(in, line);)
      {
        if (line.rfind("ATOM", 0) == 0 && line.substr(17, 9) == "HIS A  15")
        {
          line.replace(17, 3, test.name);
          const std::string ring_hydrogen = test.ring_hydrogen == nullptr ? "" : test.ring_hydrogen;
          const std::string nitrogen = ring_hydrogen == "HD1" ? " ND1" : " NE2";
          if (!ring_hydrogen.empty() && line.substr(12, 4) == nitrogen)
          {
            out << line << '\n';
            // 1 A further along x: its exact place does not matter to the state it gives.
            std::array<char, 9> x{};
            std::snprintf(x.data(), x.size(), "%8.3f", std::stod(line.substr(30, 8)) + 1.0);
            line.replace(12, 4, " " + ring_hydrogen);
            line.replace(30, 8, x.data());
            line.replace(76, 2, " H");
          }
        }
        out << line << '\n';
      }
    }
    BALL::FragmentDB fragments("");
    BALL::System structure;
    cpair::pack::readStructure(path, fragments, structure);
    std::filesystem::remove(path);
    const BALL::Residue* histidine = nullptr;
    for (auto residue = structure.beginResidue(); +residue; ++residue)
    {
      if (cpair::pack::labelOf(*residue).text() == "A:15")
      {
        histidine = &*residue;
      }
    }
    ASSERT_NE(histidine, nullptr);
    EXPECT_EQ(histidine->getAtom("HD1") != nullptr, test.delta);
    EXPECT_EQ(histidine->getAtom("HE2") != nullptr, test.epsilon);
    const BALL::Atom* ne2 = histidine->getAtom("NE2");
    ASSERT_NE(ne2, nullptr);
    std::vector<std::string> assumed;
    const AtomParameterTable table{BALL::Options()};
    EXPECT_NEAR(cpair::pack::environmentParameters(table, {ne2}, assumed).front().charge,
                test.ne2_charge, 1e-6);
  }

  INSTANTIATE_TEST_SUITE_P(Cases, NamedHistidineState,
                           testing::Values(NamedStateCase{"HID", true, false, -0.5727},
                                           NamedStateCase{"HIE", false, true, -0.2795},
                                           NamedStateCase{"HSE", false, true, -0.2795},
                                           NamedStateCase{"HIP", true, true, -0.1718},
                                           NamedStateCase{"HIS", true, false, -0.5727, "HD1"},
                                           NamedStateCase{"HIS", false, true, -0.2795, "HE2"}),
                           [](const testing::TestParamInfo<NamedStateCase>& param_info) {
                             return std::string(param_info.param.name)
                                    + (param_info.param.ring_hydrogen == nullptr
                                         ? ""
                                         : std::string("With") + param_info.param.ring_hydrogen);
                           });
}
