// The packing terms of the engine (EEF1 solvation, hydrogen bonds) against their BALL scoring
// components on bpti: the pair parts between two side chains, the unary parts with the fixed
// environment, and the weights on the pair parts.

#include "energyTestSupport.h"
#include "packEnergy.h"
#include "packError.h"
#include "rotamerSets.h"
#include "../testStructures.h"

#include <ballData.h>
#include <eef1SolvationComponent.h>
#include <hydrogenBondComponent.h>
#include <solvationPairTerm.h>
#include <solvationParameterTable.h>

#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

using cpair::pack::PackEnergies;
using cpair::pack::Position;
using cpair::pack::RawTerms;
using cpair::pack::loadRawTerms;
using cpair::pack::raw_terms_doubles;
using pack_testing::Conformers;

namespace
{
  // The allowance is a relative 1e-6 plus an absolute 1e-6, so that a reference of zero still
  // leaves room for rounding. A reference of 50 admits a difference of 5.1e-5.
  bool within(double value, double reference)
  {
    return std::fabs(value - reference) <= 1.0e-6 + 1.0e-6 * std::fabs(reference);
  }

  /// bpti's residue `number` as a packed position with the `count` most probable rotamers.
  Position positionOf(int number, const pack_testing::Conformers& conformers)
  {
    const BALL::Residue& residue = testing_support::bptiResidue(number);
    Position position;
    position.label = cpair::pack::labelOf(residue);
    position.residue = &residue;
    position.name = "I_" + std::to_string(number);
    cpair::pack::ConformerSet set;
    set.residue_name = residue.getName();
    set.library = "bbind";
    set.conformers = pack_testing::placedConformers(conformers);
    position.sets.push_back(std::move(set));
    return position;
  }

  /** A conformer set's side chain as a molecule of its own, to be placed conformer by conformer;
      `also` names atoms it carries besides (not counted by the energy model). */
  struct SideChain
  {
    explicit SideChain(const BALL::Residue& first, const std::set<std::string>& also = {})
      : atoms(pack_testing::buildSideChain(first, molecule, also))
    {
    }
    // Declared before atoms because members are initialised in declaration order: buildSideChain
    // receives this molecule while atoms is being initialised, and the other order would hand it
    // an unconstructed one.
    BALL::Molecule molecule;
    // The handles placeSideChain uses to move the side chain to another conformer; the molecule
    // itself stays the one the scoring function was built on.
    std::vector<BALL::Atom*> atoms;
  };

  // The two scores are kept apart so that a test can notice one term standing in for the other.
  struct ReferenceScores
  {
    double solvation = 0.0;
    double hydrogen_bonds = 0.0;
  };

  /// EEF1SolvationComponent and HydrogenBondComponent between two molecules, as they stand.
  class ReferenceTerms
  {
  public:
    ReferenceTerms(BALL::Molecule& receptor, BALL::Molecule& ligand, const BALL::Options& options)
      : options_(options), function_(receptor, ligand, options_)
    {
      auto solvation = std::make_unique<EEF1SolvationComponent>(function_);
      auto bonds = std::make_unique<HydrogenBondComponent>(function_);
      // The plain pointers are taken before release() empties the unique_ptrs. The scoring
      // function is given the components, and score() later reads each one's own result through
      // these pointers.
      solvation_ = solvation.get();
      bonds_ = bonds.get();
      function_.insertComponent(solvation.release());
      function_.insertComponent(bonds.release());
      function_.setLigand(ligand);
    }

    // Scores the coordinates as they are now. Callers move the atoms between calls, so
    // calculateScore() has to run each time before the raw scores are read; otherwise they would
    // belong to the previous placement.
    ReferenceScores score()
    {
      function_.calculateScore();
      return {solvation_->getRawScore(), bonds_->getRawScore()};
    }

  private:
    // An own copy, declared before function_ because function_ is constructed from it.
    BALL::Options options_;
    BALL::ScoringFunction function_;
    EEF1SolvationComponent* solvation_ = nullptr;
    HydrogenBondComponent* bonds_ = nullptr;
  };

  // One set of option overrides under which the whole fixture runs. An empty list overrides
  // nothing. The engine and the reference components both get the resulting options, so their
  // cutoffs agree.
  struct TermsCase
  {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
  };

  // GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
  // raw bytes of the parameter.
  void PrintTo(const TermsCase& c, std::ostream* out) { *out << c.name; }

  struct Packed
  {
    int number;
    std::size_t conformers;
  };

  /// The packed positions, in structure order.
  const std::vector<Packed> packed_positions = {{1, 6},  {5, 3},  {21, 6}, {24, 6}, {31, 9},
                                                {43, 6}, {45, 6}, {50, 9}, {53, 24}};

  // Both residues must be listed in packed_positions, or indexOf throws. The block of a pair has
  // one entry per conformer pair: up to 24 x 9 = 216 for ARG 53 with ASP 50.
  struct CheckedPair
  {
    int first; ///< residue numbers
    int second;
    bool bonds; ///< some conformer pair forms a hydrogen bond
    const char* why;
  };

  // The first pair names the later position first (index 8 against 7), the others the earlier one,
  // so the rows of a block have to follow the order of the arguments and not that of the
  // structure.
  const std::vector<CheckedPair> checked_pairs = {
    {53, 50, true, "ARG 53 with ASP 50: guanidinium and carboxylate"},
    {24, 31, true, "ASN 24 with GLN 31: amide with amide"},
    {21, 45, false, "TYR 21 with PHE 45: ring stacking, solvation only"}};

  class PackingTerms : public ::testing::TestWithParam<TermsCase>
  {
  protected:
    void SetUp() override
    {
      BallData::ensureDataPath();
      options_ = pack_testing::optionsOf(GetParam().options);
      for (const Packed& packed : packed_positions)
      {
        conformers_.push_back(pack_testing::conformersOf(packed.number, packed.conformers));
        positions_.push_back(positionOf(packed.number, conformers_.back()));
      }
    }

    std::unique_ptr<PackEnergies> engine(double solvation_weight, double hbond_weight,
                                         std::optional<RepulsionSettings> repulsion = {}) const
    {
      cpair::pack::PackEnergyTerms terms;
      terms.solvation_weight = solvation_weight;
      terms.hbond_weight = hbond_weight;
      terms.repulsion = repulsion;
      return std::make_unique<PackEnergies>(testing_support::bpti(), positions_, options_, terms);
    }

    // The engine writes into a buffer that the caller sizes. The block is row-major, first
    // residue's conformers by second residue's, and is sized from the sets themselves.
    std::vector<double> pairs(const PackEnergies& energies, const CheckedPair& pair) const
    {
      std::vector<double> block(conformers(pair.first).size() * conformers(pair.second).size());
      energies.pairs(indexOf(pair.first), 0, indexOf(pair.second), 0, block.data());
      return block;
    }

    static std::size_t indexOf(int number)
    {
      const auto found = std::find_if(packed_positions.begin(), packed_positions.end(),
                                      [number](const Packed& p) { return p.number == number; });
      if (found == packed_positions.end())
      {
        // Without this, a residue that is not listed would yield an index one past the end.
        throw std::invalid_argument("residue " + std::to_string(number) + " is not packed");
      }
      return static_cast<std::size_t>(found - packed_positions.begin());
    }

    const Conformers& conformers(int number) const
    {
      return conformers_.at(indexOf(number));
    }

    BALL::Options options_;
    std::vector<Position> positions_;
    std::vector<Conformers> conformers_; ///< each position's set, whole: what the checks read
  };
}

// Isolates each term by subtracting the block of an engine with both weights at zero, then
// compares what is left with the component's score for the same two conformers.
TEST_P(PackingTerms, PairPartsEqualTheComponentsBetweenSideChains)
{
  const std::unique_ptr<PackEnergies> plain = engine(0.0, 0.0);
  const std::unique_ptr<PackEnergies> solvation_only = engine(1.0, 0.0);
  const std::unique_ptr<PackEnergies> bonds_only = engine(0.0, 1.0);
  const std::unique_ptr<PackEnergies> both = engine(1.0, 1.0);
  for (const CheckedPair& pair : checked_pairs)
  {
    SCOPED_TRACE(pair.why);
    const Conformers& rows = conformers(pair.first);
    const Conformers& columns = conformers(pair.second);
    const std::vector<double> base = pairs(*plain, pair);
    const std::vector<double> solvation = pairs(*solvation_only, pair);
    const std::vector<double> bonds = pairs(*bonds_only, pair);
    const std::vector<double> total = pairs(*both, pair);

    SideChain row_side(rows.front());
    SideChain column_side(columns.front());
    // Built once per residue pair and reused: only the coordinates change between conformers.
    ReferenceTerms reference(row_side.molecule, column_side.molecule, options_);
    std::size_t mismatches = 0;
    bool solvation_seen = false;
    bool bond_seen = false;
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
      pack_testing::placeSideChain(row_side.atoms, rows[r]);
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        pack_testing::placeSideChain(column_side.atoms, columns[c]);
        const ReferenceScores expected = reference.score();
        // The row-major index of the block: with 9 columns, r = 2 and c = 3 give entry 21.
        const std::size_t at = r * columns.size() + c;
        // A part is the difference of two sums that hold the same van der Waals energy, which
        // for clashing rotamers is huge (1e13 kcal/mol at a few tenths of an Angstrom): the
        // difference carries the rounding of that magnitude.
        const double cancelled = 8.0 * std::numeric_limits<double>::epsilon()
                                 * std::fabs(base[at]);
        // Passes if either limit is met. With a base of 1e13 the cancellation limit is about 0.018
        // kcal/mol and decides; with a base of 100 it is about 2e-13 and the limit of within()
        // decides.
        const auto part = [&](double with, double expected_part) {
          return std::fabs(with - base[at] - expected_part) <= cancelled
                 || within(with - base[at], expected_part);
        };
        // Each term on its own too: a sum alone would not see the two swapped.
        if (!part(solvation[at], expected.solvation) || !part(bonds[at], expected.hydrogen_bonds)
            || !part(total[at], expected.solvation + expected.hydrogen_bonds))
        {
          ADD_FAILURE() << "conformers " << r + 1 << " x " << c + 1 << ": engine "
                        << solvation[at] - base[at] << " + " << bonds[at] - base[at] << " = "
                        << total[at] - base[at] << ", components " << expected.solvation
                        << " + " << expected.hydrogen_bonds;
          // The count starts anew for each residue pair, but the fifth mismatch leaves the whole
          // test, so the remaining pairs are not compared.
          if (++mismatches == 5)
          {
            return;
          }
        }
        // Two terms that are both zero agree trivially, so the test records whether the components
        // gave anything to compare.
        solvation_seen = solvation_seen || expected.solvation != 0.0;
        bond_seen = bond_seen || expected.hydrogen_bonds != 0.0;
      }
    }
    EXPECT_TRUE(solvation_seen);
    // Works both ways: a bonding pair must show a bond in some conformer pair, and the stacking
    // pair must show none.
    EXPECT_EQ(bond_seen, pair.bonds);
  }
}

TEST_P(PackingTerms, UnaryPartsEqualTheComponentsWithTheEnvironment)
{
  const std::vector<const BALL::Residue*> residues =
    cpair::pack::proteinResidues(testing_support::bpti());
  std::set<const BALL::Residue*> packed;
  for (const Position& position : positions_)
  {
    packed.insert(position.residue);
  }
  const std::unique_ptr<PackEnergies> energies = engine(1.0, 1.0);
  const SolvationParameterTable table(options_);
  struct CheckedPosition
  {
    int number;
    const char* why;
  };
  const std::vector<CheckedPosition> checked = {
    {1, "ARG 1: N-terminal chain end"},
    {5, "CYS 5: its disulfide partner CYS 55 is fixed, its SG bonded"},
    {21, "TYR 21: hydroxyl among packed neighbours"},
    {43, "ASN 43: conformer 6 bonds weakly to its own backbone, which is left out"},
    {53, "ARG 53: next to the fixed CYS 51"}};
  bool bond_seen = false;
  for (const CheckedPosition& position : checked)
  {
    SCOPED_TRACE(position.why);
    const std::size_t index = indexOf(position.number);
    const Conformers& set = conformers(position.number);
    const BALL::Residue& own = *positions_[index].residue;

    // Solvation sees the environment of vdW and ES; hydrogen bonds leave out only the residue.
    BALL::Molecule solvation_environment;
    pack_testing::buildEnvironment(residues, packed, own, pack_testing::BondedAtoms::drop,
                                   solvation_environment);
    BALL::Molecule bond_environment;
    pack_testing::buildEnvironment(residues, packed, own, pack_testing::BondedAtoms::keep,
                                   bond_environment);
    SideChain solvation_side(set.front());
    // The N-terminal H1-H3 count with the side chain; the component needs their N to place
    // them as donors, and N is no site itself.
    SideChain bond_side(set.front(), {"N"});
    ReferenceTerms solvation_reference(solvation_environment, solvation_side.molecule, options_);
    ReferenceTerms bond_reference(bond_environment, bond_side.molecule, options_);

    std::vector<const BALL::Atom*> side_chain;
    for (auto atom = set.front().beginAtom(); +atom; ++atom)
    {
      if (pack_testing::isSideChainAtom(atom->getName()))
      {
        side_chain.push_back(&*atom);
      }
    }
    const double reference_solvation = SolvationPairTerm::referenceEnergy(table.lookup(side_chain));

    std::vector<double> unary(energies->unarySize(index, 0));
    ASSERT_EQ(unary.size(), raw_terms_doubles * set.size());
    energies->unary(index, 0, unary.data());
    for (std::size_t k = 0; k < set.size(); ++k)
    {
      pack_testing::placeSideChain(solvation_side.atoms, set[k]);
      pack_testing::placeSideChain(bond_side.atoms, set[k]);
      const double solvation = reference_solvation + solvation_reference.score().solvation;
      const double bonds = bond_reference.score().hydrogen_bonds;
      const RawTerms raw = loadRawTerms(unary.data(), k);
      EXPECT_PRED2(within, raw.solvation, solvation) << "conformer " << k + 1;
      EXPECT_PRED2(within, raw.hydrogen_bonds, bonds) << "conformer " << k + 1;
      // The environment is felt: without it only the reference part would be left.
      EXPECT_NE(solvation, reference_solvation) << "conformer " << k + 1;
      bond_seen = bond_seen || bonds != 0.0;
    }
  }
  EXPECT_TRUE(bond_seen);
}

// Needs no reference components: the parts measured at unit weight predict the blocks at other
// weights.
TEST_P(PackingTerms, EachWeightScalesOnlyItsOwnPairPart)
{
  const std::unique_ptr<PackEnergies> plain = engine(0.0, 0.0);
  const std::unique_ptr<PackEnergies> solvation_only = engine(1.0, 0.0);
  const std::unique_ptr<PackEnergies> bonds_only = engine(0.0, 1.0);
  // The weights are unequal so that swapping them would show: with s = -3 and h = -1 this engine
  // must add -7 and the next one -5.
  const std::unique_ptr<PackEnergies> double_solvation = engine(2.0, 1.0);
  const std::unique_ptr<PackEnergies> double_bonds = engine(1.0, 2.0);
  for (const CheckedPair& pair : checked_pairs)
  {
    SCOPED_TRACE(pair.why);
    const std::vector<double> base = pairs(*plain, pair);
    const std::vector<double> solvation = pairs(*solvation_only, pair);
    const std::vector<double> bonds = pairs(*bonds_only, pair);
    const std::vector<double> two_one = pairs(*double_solvation, pair);
    const std::vector<double> one_two = pairs(*double_bonds, pair);
    bool bond_seen = false;
    for (std::size_t at = 0; at < base.size(); ++at)
    {
      // The vdW + ES part is a float; what the terms add is exact to double rounding of it.
      const double slack = 1.0e-9 * (1.0 + std::fabs(base[at]));
      const double s = solvation[at] - base[at];
      const double h = bonds[at] - base[at];
      // The slack grows with the base entry: 1e-7 for a base of 99. The first entry outside it
      // ends the test.
      ASSERT_NEAR(two_one[at] - base[at], 2.0 * s + h, slack) << "entry " << at;
      ASSERT_NEAR(one_two[at] - base[at], s + 2.0 * h, slack) << "entry " << at;
      bond_seen = bond_seen || h != 0.0;
    }
    // If h were zero throughout, the hydrogen-bond weight would go untested for a pair that should
    // bond.
    EXPECT_EQ(bond_seen, pair.bonds);
  }
}

// A solution is scored on the run's parameters and fixed environment: the energies of other
// conformers at the same positions must be those of a model built afresh, to the bit.
TEST_P(PackingTerms, OtherConformersOnTheRunsFixedPartGiveTheNumbersOfAFreshModel)
{
  const std::unique_ptr<PackEnergies> run = engine(1.0, 1.0);
  std::vector<Position> chosen;
  for (const Position& position : positions_)
  {
    Position only = position;
    const cpair::pack::ConformerList& all = position.sets.front().conformers;
    cpair::pack::ConformerList last;
    last.addWhole(all.residue(all.size() - 1));
    only.sets.front().conformers = std::move(last);
    chosen.push_back(std::move(only));
  }
  cpair::pack::PackEnergyTerms terms;
  terms.solvation_weight = 1.0;
  terms.hbond_weight = 1.0;
  const PackEnergies fresh(testing_support::bpti(), chosen, options_, terms);
  const PackEnergies shared(*run, chosen);
  bool some_bond = false;
  bool some_solvation = false;
  for (std::size_t p = 0; p < chosen.size(); ++p)
  {
    double expected[raw_terms_doubles] = {};
    double got[raw_terms_doubles] = {};
    fresh.unary(p, 0, expected);
    shared.unary(p, 0, got);
    for (std::size_t k = 0; k < raw_terms_doubles; ++k)
    {
      EXPECT_EQ(got[k], expected[k]) << "position " << p << ", term " << k;
    }
    some_solvation = some_solvation || loadRawTerms(expected, 0).solvation != 0.0;
    some_bond = some_bond || loadRawTerms(expected, 0).hydrogen_bonds != 0.0;
    for (std::size_t q = p + 1; q < chosen.size(); ++q)
    {
      const cpair::pack::TermEnergies a = fresh.pairTerms(p, 0, q, 0).front();
      const cpair::pack::TermEnergies b = shared.pairTerms(p, 0, q, 0).front();
      EXPECT_EQ(b.vdw, a.vdw) << p << " x " << q;
      EXPECT_EQ(b.es, a.es) << p << " x " << q;
      EXPECT_EQ(b.solvation, a.solvation) << p << " x " << q;
      EXPECT_EQ(b.hydrogen_bonds, a.hydrogen_bonds) << p << " x " << q;
      some_bond = some_bond || a.hydrogen_bonds != 0.0;
    }
  }
  // The check means something only where the terms it shares are at work.
  EXPECT_TRUE(some_solvation);
  EXPECT_TRUE(some_bond);
}

TEST_P(PackingTerms, OtherConformersNeedTheRunsPositionsInItsOrder)
{
  const std::unique_ptr<PackEnergies> run = engine(1.0, 1.0);
  std::vector<Position> swapped;
  swapped.push_back(positionOf(5, pack_testing::conformersOf(5, 1)));
  swapped.push_back(positionOf(1, pack_testing::conformersOf(1, 1)));
  for (std::size_t p = 2; p < packed_positions.size(); ++p)
  {
    const int number = packed_positions[p].number;
    swapped.push_back(positionOf(number, pack_testing::conformersOf(number, 1)));
  }
  EXPECT_THROW(PackEnergies(*run, swapped), cpair::pack::PackError);
  swapped.pop_back();
  std::swap(swapped[0], swapped[1]);
  EXPECT_THROW(PackEnergies(*run, swapped), cpair::pack::PackError);
}

// A side-chain heavy atom that the EEF1 file does not type stops the set-up with a message
// naming the conformer set and the atom, before the environment (which has such atoms too:
// bpti's unpacked arginines) is looked at. ARG 1, the N terminus, is typed from "ARG-N": the
// first set without its CZ is ARG 53's.
TEST_P(PackingTerms, AnUntypedSideChainAtomNamesItsSetAndAtom)
{
  // One file per case: the cases of this suite run at once under ctest.
  const std::string path =
    ::testing::TempDir() + "/eef1-without-arg-cz-" + std::string(GetParam().name) + ".ini";
  {
    std::ifstream in(BallData::find("CHARMM/EEF1/param19_eef1.ini"));
    ASSERT_TRUE(in.good());
    std::ofstream out(path);
    std::string line;
    bool dropped = false;
    while (std::getline(in, line))
    {
      if (line.find(" ARG:CZ ") != std::string::npos)
      {
        dropped = true;
        continue;
      }
      out << line << '\n';
    }
    ASSERT_TRUE(dropped);
  }
  options_.set("eef1_param_file", path);
  try
  {
    engine(1.0, 1.0);
    FAIL() << "an untyped CZ of arginine was accepted";
  }
  catch (const cpair::pack::PackError& error)
  {
    const std::string message = error.what();
    EXPECT_NE(message.find("conformer set ARG of I:53: "), std::string::npos) << message;
    EXPECT_NE(message.find("atom 'CZ'"), std::string::npos) << message;
  }
  std::remove(path.c_str());
}

TEST_P(PackingTerms, SharedSetUpAndSinglePairsGiveEachBlocksOwnNumbers)
{
  // The packing repulsion (its pair set-up is what blocks share) and the plain 12-6.
  for (const auto& repulsion :
       {std::optional<RepulsionSettings>{RepulsionSettings{}}, std::optional<RepulsionSettings>{}})
  {
    SCOPED_TRACE(repulsion ? "packing repulsion" : "12-6");
    const std::unique_ptr<PackEnergies> alone = engine(1.0, 1.0, repulsion);
    const std::unique_ptr<PackEnergies> shared = engine(1.0, 1.0, repulsion);
    // Every block, either way round: sets of one residue type at two positions share theirs,
    // sets of different parameters must not.
    std::vector<std::array<std::size_t, 4>> blocks;
    for (std::size_t p = 0; p < positions_.size(); ++p)
    {
      for (std::size_t q = 0; q < positions_.size(); ++q)
      {
        if (p != q)
        {
          blocks.push_back({p, 0, q, 0});
        }
      }
    }
    shared->prepareBlocks(blocks);
    std::size_t nonzero = 0;
    for (const auto& [p, s, q, t] : blocks)
    {
      const std::size_t rows = positions_[p].sets[s].conformers.size();
      const std::size_t columns = positions_[q].sets[t].conformers.size();
      std::vector<double> expected(rows * columns);
      std::vector<double> got(rows * columns);
      alone->pairs(p, s, q, t, expected.data());
      shared->pairs(p, s, q, t, got.data());
      // A scattered few entries of the block on their own, out of order.
      std::vector<cpair::pack::ConformerPair> at;
      for (std::size_t k = 0; k < rows * columns; k += 3)
      {
        const std::size_t entry = rows * columns - 1 - k;
        at.push_back({static_cast<std::uint32_t>(entry / columns),
                      static_cast<std::uint32_t>(entry % columns)});
      }
      std::vector<double> single(at.size());
      shared->pairsAt(p, s, q, t, at, single.data());
      std::vector<double> single_alone(at.size());
      alone->pairsAt(p, s, q, t, at, single_alone.data());
      for (std::size_t k = 0; k < rows * columns; ++k)
      {
        ASSERT_EQ(got[k], expected[k]) << "block " << p << " x " << q << ", entry " << k;
        nonzero += expected[k] != 0.0 ? 1 : 0;
      }
      for (std::size_t k = 0; k < at.size(); ++k)
      {
        const double want = expected[at[k].row * columns + at[k].column];
        ASSERT_EQ(single[k], want) << "block " << p << " x " << q << ", pair " << k;
        ASSERT_EQ(single_alone[k], want) << "block " << p << " x " << q << ", pair " << k;
      }
    }
    EXPECT_GT(nonzero, 0U) << "the blocks must hold energies";
  }
}

namespace
{
  /// The N and O atoms among `atoms`.
  std::vector<BALL::Vector3> polarAtoms(const std::vector<const BALL::Atom*>& atoms)
  {
    std::vector<BALL::Vector3> polar;
    for (const BALL::Atom* atom : atoms)
    {
      const BALL::Position number = atom->getElement().getAtomicNumber();
      if (number == 7 || number == 8)
      {
        polar.push_back(atom->getPosition());
      }
    }
    return polar;
  }

  std::vector<BALL::Vector3> polarSideChain(const BALL::Residue& conformer)
  {
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = conformer.beginAtom(); +atom; ++atom)
    {
      if (pack_testing::isSideChainAtom(atom->getName()))
      {
        atoms.push_back(&*atom);
      }
    }
    return polarAtoms(atoms);
  }

  std::size_t contactsBelow(const std::vector<BALL::Vector3>& a,
                            const std::vector<BALL::Vector3>& b, double distance)
  {
    std::size_t contacts = 0;
    for (const BALL::Vector3& p : a)
    {
      for (const BALL::Vector3& q : b)
      {
        contacts += p.getDistance(q) < distance ? 1 : 0;
      }
    }
    return contacts;
  }
}

// Two N or O heavy atoms closer than any hydrogen bond pay the polar pairs' cap each, on top of
// the rest and in the van der Waals part; counted here from the atoms, apart from the engine.
TEST_P(PackingTerms, PolarContactsShorterThanAHydrogenBondPayTheCapEach)
{
  const RepulsionSettings with_wall;
  RepulsionSettings without_wall;
  without_wall.polar_contact = 0.0;
  const auto engine_with = [this](const RepulsionSettings& repulsion) {
    cpair::pack::PackEnergyTerms terms;
    terms.hbond_weight = 1.0;
    terms.repulsion = repulsion;
    return std::make_unique<PackEnergies>(testing_support::bpti(), positions_, options_, terms);
  };
  const std::unique_ptr<PackEnergies> walled = engine_with(with_wall);
  const std::unique_ptr<PackEnergies> open = engine_with(without_wall);
  const double penalty = with_wall.polar_pair_cap;
  ASSERT_GT(penalty, std::max(with_wall.polar_cap, with_wall.cap));

  std::size_t pair_contacts = 0;
  for (const CheckedPair& pair : checked_pairs)
  {
    SCOPED_TRACE(pair.why);
    const Conformers& rows = conformers(pair.first);
    const Conformers& columns = conformers(pair.second);
    const std::vector<double> base = pairs(*open, pair);
    const std::vector<double> total = pairs(*walled, pair);
    std::vector<cpair::pack::TermEnergies> split_base =
      open->pairTerms(indexOf(pair.first), 0, indexOf(pair.second), 0);
    std::vector<cpair::pack::TermEnergies> split =
      walled->pairTerms(indexOf(pair.first), 0, indexOf(pair.second), 0);
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        const std::size_t at = r * columns.size() + c;
        const std::size_t contacts =
          contactsBelow(polarSideChain(rows[r]), polarSideChain(columns[c]),
                        with_wall.polar_contact);
        pair_contacts += contacts;
        const double expected = penalty * static_cast<double>(contacts);
        const double slack = 1.0e-9 * (1.0 + std::fabs(base[at]));
        ASSERT_NEAR(total[at] - base[at], expected, slack) << "conformers " << r + 1 << " x " << c + 1;
        ASSERT_NEAR(split[at].vdw - split_base[at].vdw, expected, slack) << "entry " << at;
        ASSERT_EQ(split[at].es, split_base[at].es) << "entry " << at;
        ASSERT_EQ(split[at].hydrogen_bonds, split_base[at].hydrogen_bonds) << "entry " << at;
      }
    }
  }
  EXPECT_GT(pair_contacts, 0U);

  const std::vector<const BALL::Residue*> residues =
    cpair::pack::proteinResidues(testing_support::bpti());
  std::set<const BALL::Residue*> packed;
  for (const Position& position : positions_)
  {
    packed.insert(position.residue);
  }
  std::size_t unary_contacts = 0;
  for (const Packed& position : packed_positions)
  {
    SCOPED_TRACE("residue " + std::to_string(position.number));
    const std::size_t index = indexOf(position.number);
    // The environment the van der Waals sees: the neighbours' bonded N and C left out.
    BALL::Molecule environment;
    pack_testing::buildEnvironment(residues, packed, *positions_[index].residue,
                                   pack_testing::BondedAtoms::drop, environment);
    std::vector<const BALL::Atom*> environment_atoms;
    for (auto atom = environment.beginAtom(); +atom; ++atom)
    {
      environment_atoms.push_back(&*atom);
    }
    const std::vector<BALL::Vector3> environment_polar = polarAtoms(environment_atoms);
    std::vector<double> with(walled->unarySize(index, 0));
    std::vector<double> without(open->unarySize(index, 0));
    walled->unary(index, 0, with.data());
    open->unary(index, 0, without.data());
    const Conformers& set = conformers(position.number);
    for (std::size_t k = 0; k < set.size(); ++k)
    {
      const std::size_t contacts = contactsBelow(polarSideChain(set[k]), environment_polar,
                                                   with_wall.polar_contact);
      unary_contacts += contacts;
      const RawTerms a = loadRawTerms(with.data(), k);
      const RawTerms b = loadRawTerms(without.data(), k);
      EXPECT_NEAR(a.vdw - b.vdw, penalty * static_cast<double>(contacts),
                  1.0e-9 * (1.0 + std::fabs(b.vdw)))
        << "conformer " << k + 1;
      EXPECT_EQ(a.es, b.es) << "conformer " << k + 1;
      EXPECT_EQ(a.hydrogen_bonds, b.hydrogen_bonds) << "conformer " << k + 1;
    }
  }
  EXPECT_GT(unary_contacts, 0U);
}

// Every test of the fixture runs once per case, and the bonds flags of checked_pairs must hold
// under the shortened hydrogen-bond range too. The case names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
  PackEnergies, PackingTerms,
  ::testing::Values(TermsCase{"Defaults", {}},
                    TermsCase{"NoSolvationCutoffShortHydrogenBonds",
                              {{"eef1_cutoff", "0"},
                               {"hbond_switch_on", "3.0"},
                               {"hbond_cutoff", "3.4"}}}),
  [](const ::testing::TestParamInfo<TermsCase>& param) { return std::string(param.param.name); });
