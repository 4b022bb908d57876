// The EEF1 solvation term (Lazaridis & Karplus, Proteins 35:133-152, 1999) against its formula
// written out by hand, the param19 typing of real structures, and the component against the
// BALL-free form.

#include "testStructures.h"

#include <ballData.h>
#include <eef1SolvationComponent.h>
#include <energyError.h>
#include <solvationPairTerm.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/protein.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using testing_support::buildResidue;
using testing_support::isolate;

namespace
{
  // Columns of [EEF1Solvation] in CHARMM/EEF1/param19_eef1.ini: V, dG_free, sig_w (lambda),
  // R_min; the reference dG_ref does not enter the pair part.
  struct Type
  {
    // Volume in cubic angstroms. It multiplies the f of the other atom, as this is the solvent
    // that the atom displaces there.
    double volume;
    // In kcal/mol, negative for polar groups. With 0 the atom's own f vanishes and only its volume
    // still counts.
    double dg_free;
    // Decay length of f in angstroms: 6.0 for the two charged types below, 3.5 for the others.
    double lambda;
    double radius;
  };
  constexpr Type nh3{11.2, -20.0, 6.0, 1.6};  // LYS NZ
  constexpr Type oc{10.8, -10.0, 6.0, 1.6};   // GLU OE1
  constexpr Type ch3e{30.0, 1.5, 3.5, 2.165}; // ALA CB
  constexpr Type oh1{10.8, -6.7, 3.5, 1.6};   // SER OG
  constexpr Type c{14.7, 0.0, 3.5, 2.1};      // TYR CZ

  /// f_i(r) of the paper: 2 dG_free / (4 pi sqrt(pi) lambda r^2) exp(-((r - R) / lambda)^2).
  double f(const Type& t, double r)
  {
    // The exponent is zero at r = R, the atom's own radius. The 1/r^2 factor has no guard, so r
    // must be above zero; the case of coinciding atoms therefore passes 0.5.
    const double x = (r - t.radius) / t.lambda;
    return 2.0 * t.dg_free / (4.0 * M_PI * std::sqrt(M_PI) * t.lambda * r * r) * std::exp(-x * x);
  }

  /// CHARMM's switching function between r_on and r_off.
  double switched(double r, double r_on, double r_off)
  {
    // This branch also covers r_on == r_off, where the last line would divide by zero. There is no
    // branch for r beyond r_off, where the polynomial grows again (about 0.04 at 9.2 for 7 and 9),
    // so a case past the cutoff must expect 0 by itself.
    if (r <= r_on)
    {
      return 1.0;
    }
    const double on2 = r_on * r_on;
    const double off2 = r_off * r_off;
    const double r2 = r * r;
    // Example with 7 and 9 at r = 8: the squares are 49, 81 and 64, so the factor is 17 * 17 * (81
    // + 128 - 147) / 32^3 = 17918 / 32768, about 0.547.
    return (off2 - r2) * (off2 - r2) * (off2 + 2.0 * r2 - 3.0 * on2) / std::pow(off2 - on2, 3);
  }

  // Each atom's f is weighted with the other's volume, so swapping a and b changes nothing.
  // Example: nh3 and oc at 3.0 A give f of about -0.0315 and -0.0157; times 10.8 and 11.2 that is
  // -0.340 and -0.176, and the leading minus makes the energy about +0.517 kcal/mol.
  double pairEnergy(const Type& a, const Type& b, double r, double r_on = 7.0, double r_off = 9.0)
  {
    return -(f(a, r) * b.volume + f(b, r) * a.volume) * switched(r, r_on, r_off);
  }

  struct AtomSpec
  {
    const char* residue;
    const char* atom;
  };

  struct PairCase
  {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    AtomSpec first;
    AtomSpec second;
    double distance;
    std::map<BALL::String, BALL::String> options;
    // A plain function pointer, so the lambdas in the case list cannot capture anything and name
    // their types and cutoffs themselves.
    double (*expected)(double r); // of the distance the atoms really are apart (floats)
  };

  // GoogleTest finds this through the namespace of PairCase, so the two must stay together;
  // without it a failing case is printed as raw bytes.
  void PrintTo(const PairCase& pair_case, std::ostream* out) { *out << pair_case.name; }

  class OneSolvationPair : public ::testing::TestWithParam<PairCase>
  {
  };

  BALL::Options optionsOf(const std::map<BALL::String, BALL::String>& values)
  {
    BALL::Options options;
    for (const auto& [key, value] : values)
    {
      options.set(key, value);
    }
    return options;
  }

  using Eef1Function = testing_support::OneComponentFunction<EEF1SolvationComponent>;

  // The pointers refer to atoms owned by the container and follow its iteration order. Parameters
  // and positions are both made from such a list, so index k means the same atom in both.
  std::vector<const BALL::Atom*> atomsOf(const BALL::AtomContainer& container, bool heavy_only)
  {
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = container.beginAtom(); +atom; ++atom)
    {
      if (!heavy_only || atom->getElement() != BALL::PTE[BALL::Element::H])
      {
        atoms.push_back(&*atom);
      }
    }
    return atoms;
  }

  /// Positions in the layout of SolvationPairTerm.
  std::vector<double> positionsOf(const std::vector<const BALL::Atom*>& atoms)
  {
    // All x come first, then all y, then all z, each block padded to the same length. If 5 atoms
    // were padded to 8, the y of atom 0 would stand at index 8 and its z at 16; unused slots stay
    // 0.
    const std::size_t padded = SolvationPairTerm::paddedCount(atoms.size());
    std::vector<double> xyz(3 * padded, 0.0);
    for (std::size_t k = 0; k < atoms.size(); ++k)
    {
      xyz[k] = atoms[k]->getPosition().x;
      xyz[padded + k] = atoms[k]->getPosition().y;
      xyz[2 * padded + k] = atoms[k]->getPosition().z;
    }
    return xyz;
  }

  /// The BALL-free energy between two atom lists with the parameters of `options`.
  double freeFormEnergy(const std::vector<const BALL::Atom*>& a, const std::vector<const BALL::Atom*>& b,
                        const BALL::Options& options = BALL::Options())
  {
    const SolvationParameterTable table(options);
    const SolvationPairTerm term(table.settings(), table.lookup(a), table.lookup(b));
    // The two temporary vectors live until the end of this statement, so their data() pointers are
    // valid during evaluate(); they must not be stored for later.
    return term.evaluate(positionsOf(a).data(), positionsOf(b).data());
  }
}

TEST_P(OneSolvationPair, MatchesTheFormula)
{
  const PairCase& p = GetParam();
  BALL::Molecule first;
  BALL::Molecule second;
  buildResidue(first, p.first.residue, {{p.first.atom, BALL::Vector3(0.0F, 0.0F, 0.0F)}});
  buildResidue(second, p.second.residue,
               {{p.second.atom, BALL::Vector3(static_cast<float>(p.distance), 0.0F, 0.0F)}});
  const BALL::Options options = optionsOf(p.options);
  Eef1Function eef1(first, second, options);
  // Atom positions are floats, so 3.6 is really stored as about 3.5999999. That shifts r by some
  // 3e-8 relative, far more than the tolerance, hence the same rounding for the expected value.
  const double expected = p.expected(static_cast<double>(static_cast<float>(p.distance)));
  // Relative, so it is zero when 0 is expected: beyond the cutoff the energy must be exactly 0.
  const double tolerance = std::fabs(expected) * 1e-12;
  EXPECT_NEAR(eef1.component->updateScore(), expected, tolerance);
  EXPECT_NEAR(freeFormEnergy(atomsOf(first, false), atomsOf(second, false), options), expected,
              tolerance);
  // Symmetric in the two lists.
  EXPECT_NEAR(freeFormEnergy(atomsOf(second, false), atomsOf(first, false), options), expected,
              tolerance);
}

// With both switching distances at 12 or at 1e9 the factor is 1 and the bare formula remains. The
// default cases rely on 7 and 9 A, the default arguments of pairEnergy.
INSTANTIATE_TEST_SUITE_P(
  Eef1, OneSolvationPair,
  ::testing::Values(
    PairCase{"IonicPairAtContact", {"LYS", "NZ"}, {"GLU", "OE1"}, 3.0, {},
             [](double r) { return pairEnergy(nh3, oc, r); }},
    PairCase{"MethylAndHydroxyl", {"ALA", "CB"}, {"SER", "OG"}, 4.0, {},
             [](double r) { return pairEnergy(ch3e, oh1, r); }},
    // Aromatic C without hydrogen has no dG_free: only its volume desolvates the hydroxyl.
    PairCase{"OneSidedCarbon", {"TYR", "CZ"}, {"SER", "OG"}, 3.6, {},
             [](double r) { return -f(oh1, r) * c.volume; }},
    PairCase{"InsideTheSwitch", {"ALA", "CB"}, {"SER", "OG"}, 8.0, {},
             [](double r) { return pairEnergy(ch3e, oh1, r); }},
    PairCase{"BeyondTheCutoff", {"LYS", "NZ"}, {"GLU", "OE1"}, 9.2, {}, [](double) { return 0.0; }},
    PairCase{"RaisedCutoffNoSwitch", {"LYS", "NZ"}, {"GLU", "OE1"}, 9.2,
             {{"eef1_cutoff", "12"}, {"eef1_switch_on", "12"}},
             [](double r) { return pairEnergy(nh3, oc, r, 12.0, 12.0); }},
    PairCase{"NoCutoff", {"LYS", "NZ"}, {"GLU", "OE1"}, 20.0, {{"eef1_cutoff", "0"}},
             [](double r) { return pairEnergy(nh3, oc, r, 1e9, 1e9); }},
    // Coinciding atoms count as 0.5 A apart: huge, finite.
    PairCase{"CoincidingAtoms", {"ALA", "CB"}, {"SER", "OG"}, 0.0, {},
             [](double) { return pairEnergy(ch3e, oh1, 0.5); }}),
  [](const ::testing::TestParamInfo<PairCase>& param_info) { return std::string(param_info.param.name); });

TEST(Eef1, SwitchCaseReallySwitchesAndSmoothlyReachesZero)
{
  // Guards the cases above: at 8 A the switch takes off a real share, and the energy goes
  // to zero continuously at the cutoff.
  EXPECT_LT(switched(8.0, 7.0, 9.0), 0.9);
  EXPECT_GT(switched(8.0, 7.0, 9.0), 0.1);
  // The braces matter: with parentheses this line would declare a function instead of a table.
  const SolvationParameterTable table{BALL::Options()};
  // Type has no reference energy, so the second value, -20 here and -10 below, is written in by
  // hand.
  const SolvationParameters lys{nh3.volume, -20.0, nh3.dg_free, nh3.lambda, nh3.radius};
  const SolvationParameters glu{oc.volume, -10.0, oc.dg_free, oc.lambda, oc.radius};
  const double near_cutoff = SolvationPairTerm::atomPair(table.settings(), lys, glu, 8.999);
  // Two polar groups desolvate each other: the energy is positive.
  EXPECT_GT(near_cutoff, 0.0);
  // At 8.999 A the switching factor is about 9.5e-7, as it falls with the square of the distance
  // to the cutoff, and f is smaller there than at 7 A as well, so the ratio stays below 1e-6.
  EXPECT_LT(near_cutoff, 1e-6 * SolvationPairTerm::atomPair(table.settings(), lys, glu, 7.0));
}

namespace
{
  /// One molecule of one chain holding copies of these bpti residues.
  void bptiResidues(const std::vector<int>& numbers, BALL::Molecule& molecule)
  {
    // Drops whatever the molecule held, so the result contains the requested residues and nothing
    // else.
    molecule.destroy();
    auto chain = std::make_unique<BALL::Chain>();
    for (const int number : numbers)
    {
      // The second argument asks for a deep copy, atoms included, which leaves the shared bpti
      // structure untouched. release() hands the copy to the chain, and the chain goes to the
      // molecule in the same way.
      chain->insert(*std::make_unique<BALL::Residue>(testing_support::bptiResidue(number), true).release());
    }
    molecule.insert(*chain.release());
  }
}

TEST(Eef1, ComponentEqualsTheFreeFormOnRealResidues)
{
  // LYS 15 of bpti against the residues around it, at the crystal positions and at rotamers.
  BALL::Molecule lysine;
  BALL::Molecule around;
  isolate(testing_support::bptiResidue(15), lysine);
  bptiResidues({13, 14, 16, 17, 18, 34, 36, 37, 38, 39}, around);
  Eef1Function eef1(lysine, around, BALL::Options());
  const std::vector<BALL::Residue> conformers = testing_support::rotamers(15, 3);
  std::vector<double> seen;
  for (const BALL::Residue* placement :
       {&testing_support::bptiResidue(15), &conformers[0], &conformers[1], &conformers[2]})
  {
    // The component was set up once before the loop and only coordinates change here, so
    // updateScore() has to read the positions anew. The two iterators pair atoms by order, not by
    // name, so each placement must list its atoms as lysine does.
    auto target = lysine.beginAtom();
    for (auto source = placement->beginAtom(); +source && +target; ++source, ++target)
    {
      target->setPosition(source->getPosition());
    }
    const double component = eef1.component->updateScore();
    // Exact equality is intended: both forms have to do the same arithmetic over the heavy atoms
    // in the same order.
    EXPECT_EQ(component, freeFormEnergy(atomsOf(lysine, true), atomsOf(around, true)));
    EXPECT_GT(component, 0.0) << "polar groups in contact desolvate each other";
    seen.push_back(component);
  }
  // Entry 0 is the crystal position, so entries 1 and 2 are the first two rotamers.
  EXPECT_NE(seen[1], seen[2]) << "the rotamers should give different energies";

  // Hydrogens in the lists change nothing, and the lists may come in either order.
  const double heavy = freeFormEnergy(atomsOf(lysine, true), atomsOf(around, true));
  EXPECT_DOUBLE_EQ(freeFormEnergy(atomsOf(lysine, false), atomsOf(around, false)), heavy);
  // Swapping the lists changes the order of summation, so the last digits may differ and a
  // relative tolerance is used.
  EXPECT_NEAR(freeFormEnergy(atomsOf(around, true), atomsOf(lysine, true)), heavy, 1e-12 * heavy);
}

namespace
{
  /// A structure file as the tools read it: names normalised, hydrogens added, bonds built.
  const BALL::System& prepared(const std::string& path)
  {
    // Keeps each structure for the rest of the run, so a file is prepared once however many tests
    // use it. The systems sit behind unique_ptr, so references handed out earlier stay valid when
    // the map grows.
    static std::map<std::string, std::unique_ptr<BALL::System>> loaded;
    auto& system = loaded[path];
    if (!system)
    {
      // Has to come before the fragment database is made, which finds its file through BALL's data
      // path.
      BallData::ensureDataPath();
      system = std::make_unique<BALL::System>();
      BALL::PDBFile file(path, std::ios::in);
      file.read(*system);
      BALL::FragmentDB fragments("");
      // The order counts: hydrogens and bonds are matched to templates by atom name, so names are
      // normalised first, and bonds come last so that the added hydrogens are bonded too.
      system->apply(fragments.normalize_names);
      system->apply(fragments.add_hydrogens);
      system->apply(fragments.build_bonds);
    }
    return *system;
  }

  // Compares the residue number without the chain and returns the first match, or null if there is
  // none. The atom still belongs to the system.
  const BALL::Atom* findAtom(const BALL::System& system, const std::string& residue_id,
                             const std::string& atom_name)
  {
    for (auto residue = system.beginResidue(); +residue; ++residue)
    {
      if (residue->getID() == residue_id)
      {
        for (auto atom = residue->beginAtom(); +atom; ++atom)
        {
          if (atom->getName() == atom_name)
          {
            return &*atom;
          }
        }
      }
    }
    return nullptr;
  }

  std::string lysozyme() { return std::string(CPAIR_TEST_STRUCTURES) + "/1dpx.pdb"; }
}

TEST(Eef1Types, EveryHeavyAtomOfRealProteinsResolves)
{
  const SolvationParameterTable table{BALL::Options()};
  for (const std::string& path : {testing_support::dataFile("structures/bpti.pdb"), lysozyme()})
  {
    std::size_t heavy = 0;
    for (auto atom = prepared(path).beginAtom(); +atom; ++atom)
    {
      const BALL::Residue* residue = atom->getResidue();
      // These are the only residues allowed to come back without parameters; any other unresolved
      // atom fails the test.
      const bool water_or_ion = residue->getName() == "HOH" || residue->getName() == "CL";
      std::optional<SolvationParameters> parameters;
      ASSERT_NO_THROW(parameters = table.lookup(*atom)) << path;
      // An ASSERT, because the lines below dereference the optional.
      ASSERT_EQ(parameters.has_value(), !water_or_ion) << path << " " << residue->getName();
      if (water_or_ion)
      {
        continue;
      }
      const bool hydrogen = atom->getElement() == BALL::PTE[BALL::Element::H];
      // Hydrogens do resolve, but to parameters that add nothing to the energy.
      EXPECT_EQ(parameters->contributes(), !hydrogen)
        << path << " " << residue->getName() << residue->getID() << ":" << atom->getName();
      heavy += hydrogen ? 0 : 1;
    }
    // Without this count, a file that yielded no atoms would pass, as the loop would check
    // nothing.
    EXPECT_GT(heavy, 400U) << path;
  }
}

namespace
{
  struct TypeCase
  {
    const char* what;
    // Picks the structure: true for lysozyme, false for bpti.
    bool lysozyme;
    const char* residue_id;
    const char* atom;
    double dg_ref; // of the param19 type expected
    // Needed next to dg_ref, which is not unique: OC and NC2 both have -10, and only the volumes
    // 10.8 and 11.2 tell them apart.
    double volume;
  };
}

TEST(Eef1Types, SpecialFormsTakeTheirParam19Types)
{
  // dG_ref and V of the expected type, from [EEF1Solvation].
  const std::vector<TypeCase> cases = {
    {"N-terminal N is NH3", false, "1", "N", -20.0, 11.2},
    {"backbone N is NH1", false, "2", "N", -1.0, 0.0}, // PRO 2: N without hydrogen
    {"middle N is NH1", false, "3", "N", -5.95, 4.4},
    {"C-terminal O is OC", false, "58", "O", -10.0, 10.8},
    {"C-terminal OXT is OC", false, "58", "OXT", -10.0, 10.8},
    {"middle O is O", false, "57", "O", -5.33, 10.8},
    {"disulfide SG is S", false, "5", "SG", -3.24, 14.7},
    {"ILE CD1 is CH3E", false, "18", "CD1", 1.089, 30.0},
    {"ARG NH1 is NC2", false, "1", "NH1", -10.0, 11.2},
    {"TYR OH is OH1", false, "10", "OH", -5.92, 10.8},
    {"MET SD is S", false, "52", "SD", -3.24, 14.7},
    // Lysozyme's HIS 15 carries HD1 and HE2: param19's charged HSC, both ring N NH1.
    {"HIP ND1 is NH1", true, "15", "ND1", -5.95, 4.4},
    {"HIP NE2 is NH1", true, "15", "NE2", -5.95, 4.4},
    {"TRP NE1 is NH1", true, "28", "NE1", -5.95, 4.4},
    {"N-terminal LYS NZ is NH3", true, "1", "NZ", -20.0, 11.2},
  };
  const SolvationParameterTable table{BALL::Options()};
  for (const TypeCase& t : cases)
  {
    const BALL::System& system =
      prepared(t.lysozyme ? lysozyme() : testing_support::dataFile("structures/bpti.pdb"));
    const BALL::Atom* atom = findAtom(system, t.residue_id, t.atom);
    // A null here means that the structure lacks the atom, which is a different failure from a
    // wrong type.
    ASSERT_NE(atom, nullptr) << t.what;
    const auto parameters = table.lookup(*atom);
    ASSERT_TRUE(parameters.has_value()) << t.what;
    EXPECT_EQ(parameters->dg_ref, t.dg_ref) << t.what;
    EXPECT_EQ(parameters->volume, t.volume) << t.what;
  }
}

TEST(Eef1Types, HistidineTautomersFollowTheirHydrogensOrNames)
{
  // param19 names them otherwise than AMBER: HIS carries HD1, HSD carries HE2, HSC both.
  constexpr double nh1 = -5.95;
  // Value of a ring nitrogen that carries no hydrogen.
  constexpr double nr = -3.82;
  struct Case
  {
    const char* name;
    std::vector<const char*> ring_hydrogens;
    double nd1;
    double ne2;
  };
  // For HIS the ring hydrogens decide. With none present the name does: HID, HIE and HIP give
  // their own forms, and plain HIS is read like HIE, with the hydrogen on NE2.
  const std::vector<Case> cases = {{"HIS", {"HD1"}, nh1, nr},        {"HIS", {"HE2"}, nr, nh1},
                                   {"HIS", {"HD1", "HE2"}, nh1, nh1}, {"HIS", {}, nr, nh1},
                                   {"HID", {}, nh1, nr},             {"HIE", {}, nr, nh1},
                                   {"HIP", {}, nh1, nh1}};
  const SolvationParameterTable table{BALL::Options()};
  for (const Case& c : cases)
  {
    std::vector<std::pair<std::string, BALL::Vector3>> atoms;
    // The order fixes the indices checked below: ND1 is 6, NE2 is 9 and H is 10. The ring
    // hydrogens are appended after these names so that the indices hold in each case.
    for (const char* name : {"N", "CA", "C", "O", "CB", "CG", "ND1", "CD2", "CE1", "NE2", "H", "HA"})
    {
      // All atoms may sit at the origin, since typing goes by names and not by positions.
      atoms.emplace_back(name, BALL::Vector3());
    }
    for (const char* name : c.ring_hydrogens)
    {
      atoms.emplace_back(name, BALL::Vector3());
    }
    BALL::Molecule molecule;
    buildResidue(molecule, c.name, atoms);
    // The hydrogens must be in the list, as they decide the tautomer; the result has one entry per
    // atom in the same order.
    const std::vector<SolvationParameters> parameters = table.lookup(atomsOf(molecule, false));
    const std::string label = std::string(c.name) + " +" + std::to_string(c.ring_hydrogens.size());
    EXPECT_EQ(parameters[6].dg_ref, c.nd1) << label;
    EXPECT_EQ(parameters[9].dg_ref, c.ne2) << label;
    EXPECT_EQ(parameters[10].dg_ref, 0.0) << label; // H
  }
}

TEST(Eef1Types, AtomsOutsideAminoAcidsAreTheCallersChoice)
{
  BALL::Molecule water;
  // No residue number is given; the message check below relies on it being 1.
  buildResidue(water, "HOH", {{"O", BALL::Vector3()}});
  const SolvationParameterTable table{BALL::Options()};
  const BALL::Atom& oxygen = *water.beginAtom();
  // For a single atom outside the amino acids the look-up returns an empty optional and does not
  // throw.
  EXPECT_FALSE(table.lookup(oxygen).has_value());
  const auto ignored = table.lookup({&oxygen}, SolvationParameterTable::OtherAtoms::ignore);
  // An ignored atom keeps its place with parameters that contribute nothing, so the result still
  // lines up with the atom list.
  ASSERT_EQ(ignored.size(), 1U);
  EXPECT_FALSE(ignored[0].contributes());
  try
  {
    // Without the second argument the list look-up refuses such atoms by throwing.
    table.lookup({&oxygen});
    FAIL() << "a water atom was given parameters";
  }
  catch (const EnergyError& error)
  {
    const std::string message = error.what();
    EXPECT_NE(message.find("'O' of residue HOH:1"), std::string::npos) << message;
    EXPECT_NE(message.find("not an amino acid"), std::string::npos) << message;
  }
}

TEST(Eef1Errors, UnmappedHeavyAtomNamesResidueAtomAndFile)
{
  BALL::Molecule molecule;
  buildResidue(molecule, "LYS", {{"CA", BALL::Vector3()}, {"CX", BALL::Vector3()}}, "15");
  const SolvationParameterTable table{BALL::Options()};
  EXPECT_TRUE(table.lookup(*molecule.beginAtom()).has_value());
  try
  {
    // Unlike the water oxygen above, an unknown heavy atom inside an amino acid throws even from
    // the single-atom look-up.
    table.lookup(*(++molecule.beginAtom()));
    FAIL() << "an unknown heavy atom was given parameters";
  }
  catch (const EnergyError& error)
  {
    const std::string message = error.what();
    for (const char* part : {"'CX'", "LYS:15", "CHARMM/EEF1/param19_eef1.ini"})
    {
      EXPECT_NE(message.find(part), std::string::npos) << message;
    }
  }
}

TEST(Eef1Errors, BadOptionsAndFilesAreRefused)
{
  // Each entry pairs the options with a text that the error must contain, so the user can tell
  // which key, file or section was at fault.
  const std::vector<std::pair<std::map<BALL::String, BALL::String>, std::string>> cases = {
    {{{"eef1_cutoff", "nine"}}, "eef1_cutoff"},
    {{{"eef1_switch_on", "-1"}}, "eef1_switch_on"},
    {{{"eef1_param_file", "no/such/eef1.ini"}}, "no/such/eef1.ini"},
    // A file without the section: amber96.ini types all-atom AMBER, not EEF1.
    {{{"eef1_param_file", "Amber/amber96.ini"}}, "EEF1Solvation"}};
  for (const auto& [values, expected] : cases)
  {
    try
    {
      // Building the table alone must throw, before any atom is looked up.
      const SolvationParameterTable table(optionsOf(values));
      FAIL() << "accepted " << expected;
    }
    catch (const EnergyError& error)
    {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
}
