// The two energy terms against the formulas written out by hand, the parameter look-up on
// real residues, and the errors for bad options, files and atoms and for a component used
// before its set-up.

#include "testStructures.h"

#include <amberPairComponent.h>
#include <atomParameterTable.h>
#include <conformerPairScore.h>
#include <energyError.h>
#include <esScoringComponent.h>
#include <vdwComponent.h>

#include <BALL/KERNEL/PTE.h>
#include <BALL/MOLMEC/AMBER/amber.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using testing_support::buildResidue;
using testing_support::isolate;

namespace
{
  // AMBER96 parameters of the two atoms used below, as they stand in Amber/amber96.ini:
  // ALA:CB type CT, q -0.1825, R* 1.908, eps 0.1094; LYS:NZ type N3, q -0.3854, R* 1.824, eps 0.17.
  constexpr double q_cb = -0.18250;
  constexpr double q_nz = -0.38540;
  constexpr double r_ct = 1.908;
  constexpr double r_n3 = 1.824;
  constexpr double eps_ct = 0.1094;
  constexpr double eps_n3 = 0.17;

  double lennardJones(double r, double scaling)
  {
    const double r_ij = (r_ct + r_n3) * scaling;
    const double eps = std::sqrt(eps_ct * eps_n3);
    return eps * (std::pow(r_ij / r, 12) - 2.0 * std::pow(r_ij / r, 6));
  }

  double coulomb(double r, bool distance_dependent)
  {
    return 332.0637 * q_cb * q_nz / ((distance_dependent ? 4.0 * r : 1.0) * r);
  }

  struct PairCase
  {
    const char* name;
    double distance;
    std::map<BALL::String, BALL::String> options;
    double expected_vdw;
    double expected_es;
  };

  class OneAtomPair : public ::testing::TestWithParam<PairCase>
  {
  };

  void expectRelative(double actual, double expected)
  {
    if (expected == 0.0)
    {
      EXPECT_EQ(actual, 0.0);
    }
    else
    {
      EXPECT_NEAR(actual, expected, std::fabs(expected) * 1e-6);
    }
  }
}

TEST_P(OneAtomPair, MatchesTheFormula)
{
  const PairCase& c = GetParam();
  BALL::Molecule first;
  BALL::Molecule second;
  buildResidue(first, "ALA", {{"CB", BALL::Vector3(0.0F, 0.0F, 0.0F)}});
  buildResidue(second, "LYS", {{"NZ", BALL::Vector3(static_cast<float>(c.distance), 0.0F, 0.0F)}});
  BALL::Options options;
  for (const auto& [key, value] : c.options)
  {
    options.set(key, value);
  }
  ConformerPairScore score(first, second, options);
  const double total = score.calculateScore();
  expectRelative(score.getVDWScore(), c.expected_vdw);
  expectRelative(score.getESScore(), c.expected_es);
  EXPECT_NEAR(total, c.expected_vdw + c.expected_es, 1e-6 * (1.0 + std::fabs(total)));
}

INSTANTIATE_TEST_SUITE_P(
  EnergyTerms, OneAtomPair,
  ::testing::Values(
    PairCase{"DefaultsAtContact", 3.7, {}, lennardJones(3.7, 1.0), coulomb(3.7, true)},
    PairCase{"Repulsive", 2.9, {}, lennardJones(2.9, 1.0), coulomb(2.9, true)},
    PairCase{"ConstantDielectric", 5.0, {{"distance_dependent_dielectric", "false"}},
             lennardJones(5.0, 1.0), coulomb(5.0, false)},
    PairCase{"RadiusScaling", 4.0, {{"vdw_radius_scaling", "0.8"}}, lennardJones(4.0, 0.8),
             coulomb(4.0, true)},
    PairCase{"BeyondCutoff", 10.5, {}, 0.0, 0.0},
    PairCase{"WithinRaisedCutoff", 10.5, {{"distance_cutoff", "12"}}, lennardJones(10.5, 1.0),
             coulomb(10.5, true)},
    PairCase{"NoCutoff", 30.0, {{"distance_cutoff", "0"}}, lennardJones(30.0, 1.0),
             coulomb(30.0, true)},
    // At 2.5 A the plain term is above 10 kcal/mol; softened, it stops at the limit.
    PairCase{"SoftenedCapsClash", 2.5, {{"vdw_method", "1"}, {"vdw_softening_limit", "5"}}, 5.0,
             coulomb(2.5, true)},
    // Coinciding atoms (two rotamers share their CB) count as 0.01 A apart: finite, huge;
    // any farther pair, however deep the clash, takes the exact formula.
    PairCase{"CoincidingAtoms", 0.0, {}, lennardJones(0.01, 1.0), coulomb(0.01, true)},
    PairCase{"DeepClashExact", 0.3, {}, lennardJones(0.3, 1.0), coulomb(0.3, true)},
    PairCase{"SoftenedLeavesAttraction", 4.0, {{"vdw_method", "1"}}, lennardJones(4.0, 1.0),
             coulomb(4.0, true)}),
  [](const ::testing::TestParamInfo<PairCase>& param_info) { return std::string(param_info.param.name); });

TEST(EnergyTerms, SoftenedCaseReallyClashes)
{
  // Guards the softened case above: the plain energy there must exceed the cap.
  EXPECT_GT(lennardJones(2.5, 1.0), 5.0);
}

namespace
{
  /// Side-chain energies of two bpti residues, with an atom renaming applied to both first.
  std::pair<double, double> bptiPairEnergy(int first_number, int second_number,
                                           const std::function<std::string(const std::string&)>& rename)
  {
    BALL::Molecule first;
    BALL::Molecule second;
    isolate(testing_support::bptiResidue(first_number), first);
    isolate(testing_support::bptiResidue(second_number), second);
    for (BALL::Molecule* molecule : {&first, &second})
    {
      for (auto atom = molecule->beginAtom(); +atom; ++atom)
      {
        atom->setName(rename(atom->getName()));
      }
    }
    BALL::Options options;
    ConformerPairScore score(first, second, options);
    score.calculateScore();
    return {score.getVDWScore(), score.getESScore()};
  }

  /// BALL's own spelling ("1HB", "2HH1") turned into PDB v3 ("HB2", "HH12").
  std::string toVersion3(const std::string& name)
  {
    if (name.size() >= 2 && std::isdigit(static_cast<unsigned char>(name[0])) && name[1] == 'H')
    {
      return name.substr(1) + name[0];
    }
    return name;
  }

  /// v3 with methylene hydrogens numbered 2 and 3 ("HB2", "HB3"), as the wwPDB writes them.
  std::string toVersion3Shifted(const std::string& name)
  {
    static const std::map<std::string, std::string> methylene = {
      {"1HB", "HB2"}, {"2HB", "HB3"}, {"1HG", "HG2"}, {"2HG", "HG3"},
      {"1HD", "HD2"}, {"2HD", "HD3"}, {"1HE", "HE2"}, {"2HE", "HE3"}};
    const auto found = methylene.find(name);
    return found != methylene.end() ? found->second : toVersion3(name);
  }
}

TEST(AmberParameters, SaltBridgeIsStronglyAttractive)
{
  const auto [vdw, es] = bptiPairEnergy(53, 50, [](const std::string& n) { return n; });
  EXPECT_LT(es, -3.0); // ARG53 guanidinium against ASP50 carboxylate
  EXPECT_TRUE(std::isfinite(vdw));
}

TEST(AmberParameters, HydrogenSpellingsGiveTheSameEnergies)
{
  const auto reference = bptiPairEnergy(53, 50, [](const std::string& n) { return n; });
  for (const auto& rename : {std::function<std::string(const std::string&)>(toVersion3),
                             std::function<std::string(const std::string&)>(toVersion3Shifted)})
  {
    const auto renamed = bptiPairEnergy(53, 50, rename);
    EXPECT_DOUBLE_EQ(renamed.first, reference.first);
    EXPECT_DOUBLE_EQ(renamed.second, reference.second);
  }
}

namespace
{
  /// Electrostatic energy between a HIS NE2 at the origin and a LYS NZ 3 A away; the other
  /// ring hydrogens, when present, sit far beyond the cutoff and only decide the tautomer.
  double histidineEnergy(bool hd1, bool he2)
  {
    std::vector<std::pair<std::string, BALL::Vector3>> atoms = {{"NE2", BALL::Vector3(0, 0, 0)}};
    if (hd1)
    {
      atoms.emplace_back("HD1", BALL::Vector3(-100, 0, 0));
    }
    if (he2)
    {
      atoms.emplace_back("HE2", BALL::Vector3(0, -100, 0));
    }
    BALL::Molecule histidine;
    BALL::Molecule lysine;
    buildResidue(histidine, "HIS", atoms);
    buildResidue(lysine, "LYS", {{"NZ", BALL::Vector3(3, 0, 0)}});
    BALL::Options options;
    ConformerPairScore score(histidine, lysine, options);
    score.calculateScore();
    return score.getESScore();
  }
}

TEST(AmberParameters, HistidineTautomersHaveTheirOwnCharges)
{
  // NE2 charges of AMBER's residue library: HID -0.5727 (type NB), HIE -0.2795, HIP -0.1718.
  const auto expected = [](double q_ne2) { return 332.0637 * q_ne2 * q_nz / (4.0 * 9.0); };
  EXPECT_NEAR(histidineEnergy(true, false), expected(-0.5727), 1e-6);
  EXPECT_NEAR(histidineEnergy(false, true), expected(-0.2795), 1e-6);
  EXPECT_NEAR(histidineEnergy(true, true), expected(-0.1718), 1e-6);
}

TEST(AtomParameterTable, EachBatchSeesItsResiduesAsTheyAreNow)
{
  // The residue's form follows from its atoms: amber96.ini gives SG -0.3119 in CYS (thiol
  // hydrogen HG), -0.1081 in the disulfide form CYS-S. The second batch asks for the same
  // residue, at the same address, after it lost its HG.
  BALL::Molecule molecule;
  buildResidue(molecule, "CYS", {{"SG", BALL::Vector3(0, 0, 0)}, {"HG", BALL::Vector3(1.3, 0, 0)}});
  std::map<std::string, BALL::Atom*> atoms;
  for (auto atom = molecule.beginAtom(); +atom; ++atom)
  {
    atoms[atom->getName()] = &*atom;
  }
  const std::vector<const BALL::Atom*> sg = {atoms.at("SG")};
  const AtomParameterTable table{BALL::Options()};
  EXPECT_NEAR(table.lookup(sg).at(0).charge, -0.3119, 1e-6);
  BALL::Atom* hg = atoms.at("HG");
  ASSERT_EQ(hg->getResidue(), sg.front()->getResidue());
  ASSERT_TRUE(hg->getParent()->removeChild(*hg));
  delete hg;
  EXPECT_NEAR(table.lookup(sg).at(0).charge, -0.1081, 1e-6);
  EXPECT_NEAR(table.lookup(*sg.front()).charge, -0.1081, 1e-6);
}

namespace
{
  std::string setupError(const std::function<void(BALL::Molecule&, BALL::Molecule&, BALL::Options&)>& prepare)
  {
    BALL::Molecule first;
    BALL::Molecule second;
    buildResidue(first, "ALA", {{"CB", BALL::Vector3(0, 0, 0)}});
    buildResidue(second, "LYS", {{"NZ", BALL::Vector3(4, 0, 0)}});
    BALL::Options options;
    prepare(first, second, options);
    try
    {
      ConformerPairScore score(first, second, options);
    }
    catch (const EnergyError& error)
    {
      EXPECT_STREQ(error.what(), error.getMessage());
      return error.what();
    }
    return "(no exception)";
  }

  struct BadOption
  {
    const char* key;
    const char* value;
  };
}

TEST(EnergyErrors, BadOptionValuesNameKeyAndValue)
{
  const BadOption cases[] = {
    {"vdw_method", "2"},           {"vdw_method", "plain"},      {"distance_cutoff", "abc"},
    {"distance_cutoff", "nan"},    {"distance_cutoff", "inf"},   {"vdw_radius_scaling", "0"},
    {"vdw_radius_scaling", "-1"},  {"vdw_softening_limit", "0"}, {"distance_dependent_dielectric", "maybe"},
    {"vdw_softening_limit", "1e999"}};
  for (const BadOption& c : cases)
  {
    const std::string message =
      setupError([&](BALL::Molecule&, BALL::Molecule&, BALL::Options& o) { o.set(c.key, c.value); });
    EXPECT_NE(message.find(c.key), std::string::npos) << c.key << "=" << c.value << ": " << message;
    EXPECT_NE(message.find(std::string("'") + c.value + "'"), std::string::npos) << message;
  }
}

TEST(EnergyErrors, MissingParameterFileNamesFileAndPlace)
{
  for (const char* key : {"ff_param_file", "atom_types_file", "charges_file"})
  {
    const std::string message = setupError(
      [&](BALL::Molecule&, BALL::Molecule&, BALL::Options& o) { o.set(key, "no/such/file.ini"); });
    EXPECT_NE(message.find("no/such/file.ini"), std::string::npos) << message;
    EXPECT_NE(message.find("data path"), std::string::npos) << message;
  }
}

TEST(EnergyErrors, AtomWithoutParametersNamesResidueAtomAndFile)
{
  const std::string unknown_atom = setupError([](BALL::Molecule& first, BALL::Molecule&, BALL::Options&) {
    buildResidue(first, "ARG", {{"CZ", BALL::Vector3(0, 0, 0)}, {"XX1", BALL::Vector3(1, 0, 0)}}, "53");
  });
  EXPECT_NE(unknown_atom.find("'XX1'"), std::string::npos) << unknown_atom;
  EXPECT_NE(unknown_atom.find("ARG:53"), std::string::npos) << unknown_atom;
  EXPECT_NE(unknown_atom.find("Amber/amber96.ini"), std::string::npos) << unknown_atom;

  const std::string unknown_residue = setupError([](BALL::Molecule&, BALL::Molecule& second, BALL::Options&) {
    buildResidue(second, "XYZ", {{"C1", BALL::Vector3(4, 0, 0)}}, "7");
  });
  EXPECT_NE(unknown_residue.find("XYZ:7"), std::string::npos) << unknown_residue;
}

TEST(EnergyErrors, MissingLennardJonesTypeNamesTypeAndFile)
{
  // A types file whose type for ALA:CB has no Lennard-Jones entry in amber96.ini.
  const std::string folder = testing_support::scratchFolder("lj-type");
  const std::string types = folder + "/types.ini";
  {
    std::ofstream out(types);
    out << "[ChargesAndTypeNames]\nver:version key:name value:q value:type\n"
           "   1.0 ALA:CB     -0.18250 QQ\n   1.0 LYS:NZ     -0.38540 N3\n";
  }
  const std::string message = setupError(
    [&](BALL::Molecule&, BALL::Molecule&, BALL::Options& o) { o.set("atom_types_file", types); });
  EXPECT_NE(message.find("'QQ'"), std::string::npos) << message;
  EXPECT_NE(message.find("'CB'"), std::string::npos) << message;
  EXPECT_NE(message.find("amber96.ini"), std::string::npos) << message;
}

namespace
{
  /// Interaction energies (van der Waals, electrostatic) in kcal/mol between two residues as
  /// BALL's AmberFF computes them, E(both) - E(first) - E(second), without cutoff.
  std::pair<double, double> amberInteraction(const BALL::Molecule& first, const BALL::Molecule& second,
                                             bool distance_dependent)
  {
    const auto energies = [distance_dependent](std::initializer_list<const BALL::Molecule*> molecules) {
      BALL::System system;
      for (const BALL::Molecule* molecule : molecules)
      {
        system.insert(*new BALL::Molecule(*molecule, true));
      }
      BALL::Options options;
      options[BALL::AmberFF::Option::FILENAME] = "Amber/amber96.ini";
      options.setReal(BALL::AmberFF::Option::NONBONDED_CUTOFF, 1000.0);
      options.setReal(BALL::AmberFF::Option::VDW_CUTOFF, 1000.0);
      options.setReal(BALL::AmberFF::Option::VDW_CUTON, 999.0);
      options.setReal(BALL::AmberFF::Option::ELECTROSTATIC_CUTOFF, 1000.0);
      options.setReal(BALL::AmberFF::Option::ELECTROSTATIC_CUTON, 999.0);
      options.setBool(BALL::AmberFF::Option::DISTANCE_DEPENDENT_DIELECTRIC, distance_dependent);
      BALL::AmberFF amber(system, options);
      amber.updateEnergy();
      return std::make_pair(amber.getVdWEnergy(), amber.getESEnergy());
    };
    const auto both = energies({&first, &second});
    const auto alone_first = energies({&first});
    const auto alone_second = energies({&second});
    constexpr double kj_per_kcal = 4.184; // AmberFF reports kJ/mol
    return {(both.first - alone_first.first - alone_second.first) / kj_per_kcal,
            (both.second - alone_first.second - alone_second.second) / kj_per_kcal};
  }
}

TEST(AmberParameters, AgreesWithBallAmberForceField)
{
  // The plain terms of the energy library over all atoms of ARG53 and ASP50 of bpti, against
  // AmberFF's non-bonded terms with the same parameter file, no cutoff, same dielectric.
  BALL::Molecule first;
  BALL::Molecule second;
  isolate(testing_support::bptiResidue(53), first);
  isolate(testing_support::bptiResidue(50), second);
  for (const bool distance_dependent : {true, false})
  {
    const auto [amber_vdw, amber_es] = amberInteraction(first, second, distance_dependent);
    BALL::Options options;
    options.set(VDWComponent::Option::DISTANCE_CUTOFF, "0");
    options.setBool(ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC, distance_dependent);
    BALL::ScoringFunction function(first, second, options);
    auto* vdw = new VDWComponent(function);
    auto* es = new ESScoringComponent(function);
    function.insertComponent(vdw);
    function.insertComponent(es);
    function.setLigand(second);
    EXPECT_NEAR(vdw->updateScore(), amber_vdw, 1e-4 * std::fabs(amber_vdw));
    EXPECT_NEAR(es->updateScore(), amber_es, 1e-4 * std::fabs(amber_es));
    EXPECT_LT(amber_es, -1.0);
  }
}

namespace
{
  /// Moves the atoms of `molecule` to the positions of `conformer` (same atoms, same order).
  void place(BALL::Molecule& molecule, const BALL::Residue& conformer)
  {
    auto target = molecule.beginAtom();
    for (auto source = conformer.beginAtom(); +source && +target; ++source, ++target)
    {
      target->setPosition(source->getPosition());
    }
  }

  /// A plain scoring function over the two molecules holding only one component.
  template <typename Component>
  struct AloneComponent
  {
    AloneComponent(BALL::Molecule& first, BALL::Molecule& second, BALL::Options options)
      : function(first, second, options)
    {
      auto owned = std::make_unique<Component>(function);
      component = owned.get();
      function.insertComponent(owned.release());
      component->setupLigand();
    }

    BALL::ScoringFunction function;
    Component* component = nullptr;
  };

  /// BALL's amber96.ini, with LYS:NZ given another charge when `nz_charge` is not empty.
  std::string amber96(const std::string& nz_charge = "")
  {
    std::string text = testing_support::readFile(testing_support::dataFile("Amber/amber96.ini"));
    if (!nz_charge.empty())
    {
      const std::string nz = "LYS:NZ     -0.38540";
      const std::size_t at = text.find(nz);
      if (at == std::string::npos)
      {
        throw std::runtime_error("amber96.ini: no entry '" + nz + "'");
      }
      text.replace(at, nz.size(), "LYS:NZ     " + nz_charge);
    }
    return text;
  }

  /// A plain scoring function holding both components, not yet set up.
  struct BothComponents
  {
    BothComponents(BALL::Molecule& first, BALL::Molecule& second, BALL::Options options)
      : function(first, second, options)
    {
      auto owned_vdw = std::make_unique<VDWComponent>(function);
      vdw = owned_vdw.get();
      function.insertComponent(owned_vdw.release());
      auto owned_es = std::make_unique<ESScoringComponent>(function);
      es = owned_es.get();
      function.insertComponent(owned_es.release());
    }

    BALL::ScoringFunction function;
    VDWComponent* vdw = nullptr;
    ESScoringComponent* es = nullptr;
  };
}

TEST(SharedEvaluation, EachComponentScoresExactlyAsItWouldAlone)
{
  // Two components in one scoring function share their pass over the atom pairs: the one
  // evaluated first computes both terms, the other takes its own from there. The numbers
  // must be, bit for bit, those of each component alone, at every position: new ones, and
  // one seen before.
  BALL::Molecule first;
  BALL::Molecule second;
  isolate(testing_support::bptiResidue(53), first);
  isolate(testing_support::bptiResidue(46), second);
  const std::vector<BALL::Residue> conformers = testing_support::rotamers(46, 4);
  for (const bool distance_dependent : {true, false})
  {
    BALL::Options options;
    options.setBool("distance_dependent_dielectric", distance_dependent);
    BothComponents both(first, second, options);
    VDWComponent* vdw = both.vdw;
    ESScoringComponent* es = both.es;
    vdw->setupLigand();
    es->setupLigand();
    AloneComponent<VDWComponent> vdw_alone(first, second, options);
    AloneComponent<ESScoringComponent> es_alone(first, second, options);
    std::set<double> seen;
    for (const std::size_t k : {0, 1, 2, 3, 1})
    {
      place(second, conformers[k]);
      // In both orders: either component may be the one that computes.
      const bool vdw_first = k % 2 == 0;
      const double vdw_shared = vdw_first ? vdw->updateScore() : 0.0;
      const double es_shared = es->updateScore();
      EXPECT_EQ(vdw_first ? vdw_shared : vdw->updateScore(), vdw_alone.component->updateScore())
        << "conformer " << k;
      EXPECT_EQ(es_shared, es_alone.component->updateScore()) << "conformer " << k;
      seen.insert(es_shared);
    }
    EXPECT_EQ(seen.size(), 4U) << "the conformers should give four different energies";
  }
}

TEST(SharedEvaluation, ComponentsWithDifferentChargesDoNotShareTheirTerm)
{
  // The van der Waals component computes the Coulomb term with the charges of its own types
  // file; set up with other charges, the electrostatics component must compute its own.
  BALL::Molecule first;
  BALL::Molecule second;
  isolate(testing_support::bptiResidue(53), first);
  isolate(testing_support::bptiResidue(46), second);
  const std::string folder = testing_support::scratchFolder("other-charges");
  const std::string charges = folder + "/amber96-nz.ini";
  std::ofstream(charges) << amber96("-0.88540");
  BALL::Options options;
  options.set("distance_cutoff", "0"); // every atom pair counts, NZ's too
  BothComponents both(first, second, options);
  both.vdw->setupLigand();
  both.function.getOptionsToModify()->set("charges_file", charges);
  both.es->setupLigand();

  BALL::Options other_charges(options);
  other_charges.set("charges_file", charges);
  AloneComponent<ESScoringComponent> alone(first, second, other_charges);
  AloneComponent<ESScoringComponent> default_charges(first, second, options);
  both.vdw->updateScore();
  const double shared = both.es->updateScore();
  EXPECT_EQ(shared, alone.component->updateScore());
  EXPECT_NE(shared, default_charges.component->updateScore());
}

TEST(SharedEvaluation, ASecondSetUpReadsAnEditedParameterFileAnew)
{
  // The two components read a parameter file once between them; a set-up after the file
  // changed on disk must see the new contents.
  BALL::Molecule first;
  BALL::Molecule second;
  isolate(testing_support::bptiResidue(53), first);
  isolate(testing_support::bptiResidue(46), second);
  const std::string folder = testing_support::scratchFolder("edited-charges");
  const std::string charges = folder + "/amber96.ini";
  std::ofstream(charges) << amber96();

  BALL::Options options;
  options.set("distance_cutoff", "0"); // every atom pair counts, NZ's too
  options.set("charges_file", charges);
  BothComponents both(first, second, options);
  both.vdw->setupLigand();
  both.es->setupLigand();
  const double before = both.es->updateScore();

  std::ofstream(charges) << amber96("-0.885400");
  both.vdw->setupLigand();
  both.es->setupLigand();
  const double after = both.es->updateScore();

  AloneComponent<ESScoringComponent> alone(first, second, options);
  EXPECT_EQ(after, alone.component->updateScore());
  EXPECT_NE(after, before);
}

namespace
{
  /// A component not yet set up, as each of the two classes builds it.
  struct UnsetComponentCase
  {
    const char* class_name;
    const char* name;
    const char* type_name;
    std::function<std::unique_ptr<AmberPairComponent>()> make;
    /// The class's own energy call (calculateBindingVDWEnergy or calculateBindingESEnergy).
    std::function<double(AmberPairComponent&, const BALL::AtomVector&, const BALL::AtomVector&)>
      energy;
  };

  std::vector<UnsetComponentCase> unsetComponentCases()
  {
    return {
      {"VDWComponent", "van-der-Waals", "vdW", [] { return std::make_unique<VDWComponent>(); },
       [](AmberPairComponent& c, const BALL::AtomVector& a, const BALL::AtomVector& b) {
         return dynamic_cast<VDWComponent&>(c).calculateBindingVDWEnergy(a, b);
       }},
      {"ESScoringComponent", "amber-electrostatics", "ES",
       [] { return std::make_unique<ESScoringComponent>(); },
       [](AmberPairComponent& c, const BALL::AtomVector& a, const BALL::AtomVector& b) {
         return dynamic_cast<ESScoringComponent&>(c).calculateBindingESEnergy(a, b);
       }},
    };
  }

  std::string messageOf(const std::function<void()>& call)
  {
    try
    {
      call();
    }
    catch (const EnergyError& error)
    {
      return error.what();
    }
    return "(no EnergyError)";
  }
}

TEST(EnergyErrors, ComponentUsedBeforeSetUpNamesItsOwnClass)
{
  BALL::Molecule molecule;
  buildResidue(molecule, "ALA", {{"CB", BALL::Vector3(0.0F, 0.0F, 0.0F)}});
  BALL::AtomVector atoms;
  atoms.push_back(&*molecule.beginAtom());
  const BALL::AtomVector none;
  for (const UnsetComponentCase& c : unsetComponentCases())
  {
    SCOPED_TRACE(c.class_name);
    const std::unique_ptr<AmberPairComponent> component = c.make();
    EXPECT_EQ(component->getName(), c.name);
    EXPECT_EQ(component->getTypeName(), c.type_name);
    // With an empty side there is nothing to compute, set up or not.
    EXPECT_EQ(c.energy(*component, atoms, none), 0.0);
    EXPECT_EQ(c.energy(*component, none, atoms), 0.0);
    EXPECT_EQ(messageOf([&] { c.energy(*component, atoms, atoms); }),
              std::string(c.class_name) + ": energy asked for before setupLigand()");
    EXPECT_EQ(messageOf([&] { component->resolvedParameters(atoms); }),
              std::string(c.class_name) + ": parameters asked for before setupLigand()");
    EXPECT_EQ(messageOf([&] { component->setupLigand(); }),
              std::string(c.class_name) + " belongs to no scoring function");
    EXPECT_EQ(messageOf([&] { component->updateScore(); }),
              std::string(c.class_name) + " belongs to no scoring function");
    std::vector<std::pair<BALL::Atom*, BALL::Atom*>> pairs;
    component->getInterMoleculeAtomPairs(atoms, atoms, pairs);
    EXPECT_TRUE(pairs.empty());
    const PairTermSettings settings = component->pairTermSettings();
    EXPECT_EQ(settings.distance_cutoff, PairTermSettings().distance_cutoff);
    EXPECT_EQ(settings.distance_dependent_dielectric, true);
  }
}
