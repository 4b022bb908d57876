// cpair conformers through the built binary: the written conformers carry the rotamer library's
// side-chain torsions, in its order of probability, on the residue's own backbone (also after
// replacing the side chain by another amino acid), and the errors leave nothing behind.

#include "runCpair.h"
#include "testStructures.h"


#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/MATHS/analyticalGeometry.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using cli_testing::runCpair;
using testing_support::readFile;

namespace fs = std::filesystem;

namespace
{
  using testing_support::dataFile;

  // Initialised before main runs, so each test can use it. The tests pass it to the tool as input;
  // the error tests copy it first, because some of their cases aim the output at the structure
  // itself.
  const std::string bpti_file = dataFile("structures/bpti.pdb");

  // One rotamer, as either library reader below returns it. Only the first angles of chi count for
  // residues with fewer than four torsions: for PHE, chi_atoms lists two, and the other two
  // entries are never compared.
  struct Chis
  {
    // Compared for exact equality in expectRotamers, so both sides of such a comparison must come
    // from the same list, without any rescaling in between.
    float probability;
    std::array<float, 4> chi; // degrees
  };

  /// Side-chain torsion atoms of the residues these tests build (Dunbrack's definitions).
  const std::map<std::string, std::vector<std::array<const char*, 4>>> chi_atoms = {
    {"ARG", {{"N", "CA", "CB", "CG"}, {"CA", "CB", "CG", "CD"}, {"CB", "CG", "CD", "NE"},
             {"CG", "CD", "NE", "CZ"}}},
    {"LYS", {{"N", "CA", "CB", "CG"}, {"CA", "CB", "CG", "CD"}, {"CB", "CG", "CD", "CE"},
             {"CG", "CD", "CE", "NZ"}}},
    {"PHE", {{"N", "CA", "CB", "CG"}, {"CA", "CB", "CG", "CD1"}}},
  };

  // Turns a missing atom into an exception, which GoogleTest reports as a failure of the running
  // test, with the residue, its ID and the atom named. The reference points into the residue, so
  // the residue must outlive it.
  const BALL::Atom& atomOf(const BALL::Residue& residue, const std::string& name)
  {
    const BALL::Atom* atom = residue.getAtom(name);
    if (atom == nullptr)
    {
      throw std::runtime_error(std::string(residue.getName()) + "_"
                               + std::string(residue.getID()) + " has no atom " + name);
    }
    return *atom;
  }

  // Torsion about the axis b-c in degrees, the unit of the rotamer libraries. Compare results
  // through angleDifference only, since the same torsion can be written with values 360 degrees
  // apart.
  float torsion(const BALL::Vector3& a, const BALL::Vector3& b, const BALL::Vector3& c,
                const BALL::Vector3& d)
  {
    return static_cast<float>(
      BALL::getTorsionAngle(a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z, d.x, d.y, d.z)
        .toDegree());
  }

  // Shortest way round the circle, from 0 to 180 degrees. For 179 and -179 the plain difference is
  // 358, and the smaller of 358 and 360 - 358 gives 2; without this step, torsions near 180 would
  // seem far apart.
  float angleDifference(float a, float b)
  {
    const float difference = std::fmod(std::fabs(a - b), 360.0F);
    return std::min(difference, 360.0F - difference);
  }

  /// The rotamers of BALL's library as the tool must order them (BALL's sort).
  std::vector<Chis> backboneIndependentRotamers(const std::string& name)
  {
    BALL::FragmentDB fragments("");
    BALL::RotamerLibrary library(dataFile("rotamers/bbind02.May.lib"), fragments);
    // The sort fixes what index k means: conformer k of the tool is held against entry k of this
    // list, and a run with --max 3 against its first three.
    library.sort();
    std::vector<Chis> result;
    const BALL::ResidueRotamerSet* set = library.getRotamerSet(name);
    // A residue name without a rotamer set gives an empty list instead of a null dereference;
    // callers that need rotamers must check for it.
    for (BALL::Position k = 0; set != nullptr && k < set->getNumberOfRotamers(); ++k)
    {
      const BALL::Rotamer& rotamer = set->getRotamer(k);
      result.push_back({rotamer.P, {rotamer.chi1, rotamer.chi2, rotamer.chi3, rotamer.chi4}});
    }
    return result;
  }

  /** The rotamers of the backbone-dependent library's grid point (phi, psi), read from the
      file itself, by descending probability. */
  std::vector<Chis> backboneDependentRotamers(const std::string& name, int phi, int psi)
  {
    // A file that cannot be opened simply gives no lines and so an empty result, which the
    // caller's check of the size turns into a failure.
    std::ifstream in(dataFile("rotamers/bbdep02.May.lib"));
    std::vector<Chis> result;
    for (std::string line; std::getline(in, line);)
    {
      // The trailing space makes this a match of the whole first field, not of a mere prefix of a
      // longer name.
      if (line.rfind(name + " ", 0) != 0)
      {
        continue;
      }
      std::istringstream fields(line);
      std::string residue;
      int line_phi = 0;
      int line_psi = 0;
      int count = 0;
      int r[4];
      Chis rotamer{};
      // The fields are read by position: count and r are never used, but must be consumed so that
      // the probability and the four angles land in the right variables.
      fields >> residue >> line_phi >> line_psi >> count >> r[0] >> r[1] >> r[2] >> r[3]
        >> rotamer.probability >> rotamer.chi[0] >> rotamer.chi[1] >> rotamer.chi[2]
        >> rotamer.chi[3];
      // The stream test drops lines with too few or non-numeric fields; without it, a half-filled
      // rotamer could enter the list.
      if (fields && line_phi == phi && line_psi == psi)
      {
        result.push_back(rotamer);
      }
    }
    // Highest probability first, as expectRotamers needs it. Rotamers of equal probability keep
    // the order of the file, which makes the list reproducible, though the comparison does not
    // depend on it.
    std::stable_sort(result.begin(), result.end(),
                     [](const Chis& a, const Chis& b) { return a.probability > b.probability; });
    return result;
  }

  // Reads the written set back through BALL, one residue per conformer in file order, so index k
  // is the rank the tool gave it. The chain checks are EXPECTs: they mark the test as failed but
  // still return the residues.
  std::vector<BALL::Residue> readConformers(const std::string& path)
  {
    BALL::System system;
    BALL::PDBFile file(path, std::ios::in);
    file.read(system);
    std::vector<BALL::Residue> residues;
    for (auto residue = system.beginResidue(); +residue; ++residue)
    {
      // A deep copy, atoms included, because the system and everything in it is destroyed on
      // return. The chain is therefore asked of the residue in the system, not of the copy, which
      // stands alone.
      residues.push_back(BALL::Residue(*residue, true));
      EXPECT_EQ(std::string(residue->getChain()->getName()), "I");
    }
    EXPECT_EQ(system.countChains(), 1U);
    return residues;
  }

  // A multiset, so that an atom written twice makes the comparison fail; a plain set would hide
  // the duplicate.
  std::multiset<std::string> atomNames(const BALL::Residue& residue)
  {
    std::multiset<std::string> names;
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      names.insert(atom->getName());
    }
    return names;
  }

  /** Each conformer k carries the torsions of rotamer k of `expected` (or of one as probable:
      the order among equal probabilities is not fixed) to within a degree. */
  void expectRotamers(const std::vector<BALL::Residue>& conformers,
                      const std::vector<Chis>& expected, const std::string& name)
  {
    // Throws for a residue name that chi_atoms does not list, so a new rotamer case with another
    // amino acid needs its torsions added there first.
    const auto& torsions = chi_atoms.at(name);
    // Stops at the shorter list, so a wrong number of conformers goes unnoticed here; both callers
    // compare the sizes themselves.
    for (std::size_t k = 0; k < conformers.size() && k < expected.size(); ++k)
    {
      const BALL::Residue& conformer = conformers[k];
      std::array<float, 4> chi{};
      for (std::size_t t = 0; t < torsions.size(); ++t)
      {
        chi[t] = torsion(atomOf(conformer, torsions[t][0]).getPosition(),
                         atomOf(conformer, torsions[t][1]).getPosition(),
                         atomOf(conformer, torsions[t][2]).getPosition(),
                         atomOf(conformer, torsions[t][3]).getPosition());
      }
      bool matched = false;
      for (const Chis& candidate : expected)
      {
        // Only rotamers exactly as probable as number k may stand in for it. The list includes
        // number k itself, so there is at least one candidate, and a conformer out of order by
        // probability finds no match.
        if (candidate.probability != expected[k].probability)
        {
          continue;
        }
        bool all = true;
        for (std::size_t t = 0; t < torsions.size(); ++t)
        {
          // One degree leaves room for the rounding of coordinates to three decimals in the PDB
          // file. All torsions must fit the same candidate; a mix of angles from two rotamers does
          // not count.
          all = all && angleDifference(chi[t], candidate.chi[t]) < 1.0F;
        }
        matched = matched || all;
      }
      EXPECT_TRUE(matched) << "conformer " << k + 1 << ": chi1 " << chi[0] << " chi2 " << chi[1]
                           << ", rotamer " << k + 1 << ": chi1 " << expected[k].chi[0] << " chi2 "
                           << expected[k].chi[1];
    }
  }

  /// N, CA and C where the structure has them, for every conformer.
  void expectOwnBackbone(const std::vector<BALL::Residue>& conformers, int number)
  {
    // The reference is the residue in the input structure, also when the conformers are of another
    // amino acid: replacing the side chain must not move the backbone.
    const BALL::Residue& original = testing_support::bptiResidue(number);
    for (const BALL::Residue& conformer : conformers)
    {
      for (const char* name : {"N", "CA", "C", "O"})
      {
        // Rounding to three decimals moves a coordinate by at most 0.0005, so an atom by at most
        // about 0.0009 Angstrom; the limit of 0.002 lets that pass but no real shift.
        EXPECT_LT(atomOf(conformer, name).getPosition().getDistance(
                    atomOf(original, name).getPosition()),
                  2e-3F)
          << name << " of conformer " << conformer.getID();
      }
      // CB is checked by its bond length and not against the structure, since the residue may have
      // none: position 37 is a GLY that one case turns into PHE. A side chain left detached from
      // the backbone would fail here.
      const float ca_cb =
        atomOf(conformer, "CA").getPosition().getDistance(atomOf(conformer, "CB").getPosition());
      EXPECT_NEAR(ca_cb, 1.53F, 0.05F) << "conformer " << conformer.getID();
    }
  }

  // One run of the tool and what its output must hold. The extra arguments go after the fixed
  // ones, and residue_name must be a key of chi_atoms.
  struct RotamerCase
  {
    const char* name;
    int number;                     // bpti residue
    std::vector<std::string> extra; // further arguments
    std::string residue_name;       // of the conformers
    std::size_t count;              // 0: all rotamers of the library
    bool template_atoms;            // atoms of FragmentDB's template (else of the residue)
  };

  // MaxBeyondTheLibrary has count 0 because a limit above the library's size must give all
  // rotamers, not an error. ArgAsLys passes the amino acid in lower case, yet expects LYS in the
  // file.
  const RotamerCase rotamer_cases[] = {
    {"AllOfArg53", 53, {}, "ARG", 0, false},
    {"MostProbableThree", 53, {"--max", "3"}, "ARG", 3, false},
    {"MaxBeyondTheLibrary", 53, {"--max", "500"}, "ARG", 0, false},
    {"ChainStart", 1, {"--max", "4"}, "ARG", 4, false},
    {"ArgAsLys", 53, {"--as", "lys"}, "LYS", 0, true},
    {"GlyAsPhe", 37, {"--as", "PHE", "--max", "6"}, "PHE", 6, true},
  };

  // GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
  // otherwise it would dump the bytes of the struct.
  void PrintTo(const RotamerCase& test, std::ostream* out) { *out << test.name; }

  class ConformersCommandRotamers : public ::testing::TestWithParam<RotamerCase>
  {
  };

  TEST_P(ConformersCommandRotamers, AreTheLibrarysOnTheOwnBackbone)
  {
    const RotamerCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-rot-") + test.name);
    const std::string& folder = scratch.path();
    const std::string output = folder + "/set.pdb";
    std::vector<std::string> arguments = {
      "conformers", bpti_file, "--residue", "I:" + std::to_string(test.number), "-o", output};
    arguments.insert(arguments.end(), test.extra.begin(), test.extra.end());
    const cli_testing::Run run = runCpair(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");

    const std::vector<Chis> library = backboneIndependentRotamers(test.residue_name);
    // Without this, an empty library and an empty output would agree, and the loops below would
    // pass without checking anything.
    ASSERT_FALSE(library.empty());
    const std::vector<BALL::Residue> conformers = readConformers(output);
    EXPECT_EQ(conformers.size(), test.count == 0 ? library.size() : test.count);

    BALL::FragmentDB fragments("");
    // With --as the side chain is rebuilt, so the atoms must be those of the template of the new
    // amino acid; without it they must be those the residue already has.
    const std::multiset<std::string> expected_atoms =
      test.template_atoms ? atomNames(*fragments.getResidue(test.residue_name))
                          : atomNames(testing_support::bptiResidue(test.number));
    for (std::size_t k = 0; k < conformers.size(); ++k)
    {
      EXPECT_EQ(std::string(conformers[k].getName()), test.residue_name);
      // Residue numbers count from 1 in order of probability; they are what tells the conformers
      // apart in the file.
      EXPECT_EQ(std::string(conformers[k].getID()), std::to_string(k + 1));
      EXPECT_EQ(atomNames(conformers[k]), expected_atoms) << "conformer " << k + 1;
    }
    expectRotamers(conformers, library, test.residue_name);
    expectOwnBackbone(conformers, test.number);
    EXPECT_EQ(cli_testing::filesBesides(folder, {"set.pdb"}), std::vector<std::string>{});
  }

  INSTANTIATE_TEST_SUITE_P(Cases, ConformersCommandRotamers, ::testing::ValuesIn(rotamer_cases),
                           [](const auto& instance) { return std::string(instance.param.name); });

  /// A backbone torsion from the structure's coordinates, rounded to the library's grid.
  int gridAngle(const BALL::Atom& a, const BALL::Atom& b, const BALL::Atom& c, const BALL::Atom& d)
  {
    const float angle = torsion(a.getPosition(), b.getPosition(), c.getPosition(), d.getPosition());
    // Rounds to the nearest multiple of 10: -64.7 becomes -6.47, then -6, then -60. The result
    // must be exact, since the library's lines are selected by integer equality.
    return static_cast<int>(std::lround(angle / 10.0F)) * 10;
  }

  TEST(ConformersCommandBackboneDependent, TakesTheRotamersOfTheResiduesPhiPsi)
  {
    const cli_testing::ScratchFolder scratch("cli-bbdep");
    const std::string& folder = scratch.path();
    const std::string output = folder + "/set.pdb";
    const cli_testing::Run run =
      runCpair({"conformers", bpti_file, "--residue", "I:53", "--library", "bbdep", "-o", output});
    ASSERT_EQ(run.status, 0) << run.err;

    const BALL::Residue& previous = testing_support::bptiResidue(52);
    const BALL::Residue& residue = testing_support::bptiResidue(53);
    const BALL::Residue& next = testing_support::bptiResidue(54);
    // Phi needs C of the residue before, and psi N of the residue after. That is why the first
    // residue of a chain is refused with this library, as ChainStartWithBackboneDependent expects.
    const int phi = gridAngle(atomOf(previous, "C"), atomOf(residue, "N"), atomOf(residue, "CA"),
                              atomOf(residue, "C"));
    const int psi = gridAngle(atomOf(residue, "N"), atomOf(residue, "CA"), atomOf(residue, "C"),
                              atomOf(next, "N"));
    const std::vector<Chis> library = backboneDependentRotamers("ARG", phi, psi);
    ASSERT_EQ(library.size(), 81U) << "phi " << phi << " psi " << psi;

    const std::vector<BALL::Residue> conformers = readConformers(output);
    EXPECT_EQ(conformers.size(), library.size());
    expectRotamers(conformers, library, "ARG");
    expectOwnBackbone(conformers, 53);
  }

  TEST(ConformersCommandTable, SetsOfTheToolMakeATable)
  {
    const cli_testing::ScratchFolder scratch("cli-pipeline");
    const std::string& folder = scratch.path();
    ASSERT_EQ(runCpair({"conformers", bpti_file, "--residue", "I:53", "--max", "5", "-o",
                        folder + "/arg53.pdb"})
                .status,
              0);
    ASSERT_EQ(runCpair({"conformers", bpti_file, "--residue", "I:50", "-o", folder + "/asp50.pdb"})
                .status,
              0);
    // The output name "-" sends the table to standard output, so it is read from run.out.
    const cli_testing::Run run =
      runCpair({"table", folder + "/arg53.pdb", folder + "/asp50.pdb", "-o", "-"});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::size_t asp_rotamers = backboneIndependentRotamers("ASP").size();
    std::istringstream table(run.out);
    std::string header;
    std::getline(table, header);
    EXPECT_EQ(cli_testing::linesStartingWith(run.out, "ARG_").size(), 5U);
    // The two searches pin the number of columns: the last rotamer's column must exist and one
    // beyond it must not. With 18 rotamers, ASP_18_Total is required and ASP_19_ forbidden.
    EXPECT_NE(header.find("ASP_" + std::to_string(asp_rotamers) + "_Total"), std::string::npos)
      << header;
    EXPECT_EQ(header.find("ASP_" + std::to_string(asp_rotamers + 1) + "_"), std::string::npos);
  }

  struct ErrorCase
  {
    const char* name;
    std::vector<std::string> arguments; // {STRUCTURE}, {FOLDER} stand for the paths
    // 2 for errors in the command line, which must also bring the help hint, 1 for faults found in
    // the data or files.
    int status;
    const char* message;
  };

  // OutputIsTheStructure spells the path with an extra "./", so the tool must recognise the same
  // file under another name; comparing the two strings would not do.
  const ErrorCase error_cases[] = {
    {"GlyPosition", {"{STRUCTURE}", "--residue", "I:37", "-o", "{FOLDER}/set.pdb"}, 1,
     "has no rotamers of GLY"},
    {"AlaPosition", {"{STRUCTURE}", "--residue", "I:16", "-o", "{FOLDER}/set.pdb"}, 1,
     "has no rotamers of ALA"},
    {"DesignedAsGly", {"{STRUCTURE}", "--residue", "I:53", "--as", "GLY", "-o", "{FOLDER}/set.pdb"},
     1, "has no rotamers of GLY"},
    {"NoSuchResidue", {"{STRUCTURE}", "--residue", "I:99", "-o", "{FOLDER}/set.pdb"}, 1,
     "has no residue I:99"},
    {"NoSuchChain", {"{STRUCTURE}", "--residue", "A:53", "-o", "{FOLDER}/set.pdb"}, 1,
     "has no residue A:53"},
    {"ChainStartWithBackboneDependent",
     {"{STRUCTURE}", "--residue", "I:1", "--library", "bbdep", "-o", "{FOLDER}/set.pdb"}, 1,
     "no phi angle"},
    {"MissingStructure", {"{FOLDER}/none.pdb", "--residue", "I:53", "-o", "{FOLDER}/set.pdb"}, 1,
     "structure file '{FOLDER}/none.pdb' does not exist"},
    {"NotAStructure", {"{FOLDER}/text.pdb", "--residue", "I:53", "-o", "{FOLDER}/set.pdb"}, 1,
     "'{FOLDER}/text.pdb' holds no residue"},
    {"OutputIsTheStructure", {"{STRUCTURE}", "--residue", "I:53", "-o", "{FOLDER}/./bpti.pdb"},
     2, "is the input file"},
    {"OutputFolderMissing", {"{STRUCTURE}", "--residue", "I:53", "-o", "{FOLDER}/none/set.pdb"},
     1, "'{FOLDER}/none'"},
    {"BadLabel", {"{STRUCTURE}", "--residue", "53", "-o", "{FOLDER}/set.pdb"}, 2,
     "is not CHAIN:NUM"},
    {"UnknownAminoAcid", {"{STRUCTURE}", "--residue", "I:53", "--as", "XYZ", "-o", "{FOLDER}/set.pdb"},
     2, "XYZ not in {ALA,ARG,ASN"},
    {"BadLibrary", {"{STRUCTURE}", "--residue", "I:53", "--library", "x", "-o", "{FOLDER}/set.pdb"},
     2, "{bbdep,bbind}"},
    {"BadMax", {"{STRUCTURE}", "--residue", "I:53", "--max", "0", "-o", "{FOLDER}/set.pdb"}, 2,
     "--max: '0' is not a whole number greater than 0"},
    {"NoResidue", {"{STRUCTURE}", "-o", "{FOLDER}/set.pdb"}, 2, "--residue is required"},
  };

  void PrintTo(const ErrorCase& test, std::ostream* out) { *out << test.name; }

  class ConformersCommandErrors : public ::testing::TestWithParam<ErrorCase>
  {
  };

  TEST_P(ConformersCommandErrors, OneLineExitStatusAndNothingWritten)
  {
    const ErrorCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-conf-") + test.name);
    const std::string& folder = scratch.path();
    const std::string structure = folder + "/bpti.pdb";
    // A private copy, so that a run that did overwrite its input would harm neither the shared
    // data nor other tests.
    fs::copy_file(bpti_file, structure);
    std::ofstream(folder + "/text.pdb") << "not a structure\n";
    // Stands at the output path most cases use, so the final comparison shows whether a failed run
    // touched an existing result.
    std::ofstream(folder + "/set.pdb") << "previous set\n";
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(folder))
    {
      before[entry.path().filename().string()] = readFile(entry.path().string());
    }

    const auto substitute = [&](std::string text) {
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{STRUCTURE}", structure},
                                       {"{FOLDER}", folder}})
      {
        // Each search starts from the beginning again, so a path must not contain its own
        // placeholder, or the loop would not end.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        {
          text.replace(at, key.size(), value);
        }
      }
      return text;
    };
    std::vector<std::string> arguments = {"conformers"};
    for (const std::string& argument : test.arguments)
    {
      arguments.push_back(substitute(argument));
    }
    const cli_testing::Run run = runCpair(arguments);

    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(run.out, "");
    // Usage errors print a hint besides the ERROR line, so only lines with the prefix are counted.
    // Exactly one is required before errors[0] is read.
    const auto errors = cli_testing::linesStartingWith(run.err, "ERROR: ");
    ASSERT_EQ(errors.size(), 1U) << run.err;
    EXPECT_NE(errors[0].find(substitute(test.message)), std::string::npos) << errors[0];
    // Compares two truths, so it fails both when a usage error lacks the hint and when any other
    // error shows it.
    EXPECT_EQ(run.err.find("Try 'cpair conformers --help'") != std::string::npos,
              test.status == 2)
      << run.err;

    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(folder))
    {
      after[entry.path().filename().string()] = readFile(entry.path().string());
    }
    // Comparing whole maps catches a changed file, a lost one and a leftover temporary file at
    // once; the maps sort by name, so the order of the folder listing does not matter.
    EXPECT_EQ(after, before) << "files changed, appeared or vanished";
  }

  INSTANTIATE_TEST_SUITE_P(Cases, ConformersCommandErrors, ::testing::ValuesIn(error_cases),
                           [](const auto& instance) { return std::string(instance.param.name); });
}
