// Pair blocks of the energy model against the tables of ConformerPairEnergyCalculator, computed
// from the very conformer files the calculator read; the pair loops against ConformerPairScore
// bit for bit; and the conformer sets the model refuses.

#include "energyModel.h"
#include "energyTestSupport.h"
#include "packError.h"
#include "../testStructures.h"

#include <conformerPairEnergyCalculator.h>
#include <conformerPairScore.h>

#include <BALL/KERNEL/PDBAtom.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sstream>

using cpair::pack::ConformerAtoms;
using cpair::pack::EnergyModel;
using pack_testing::Conformers;

namespace
{
  /// The numbers of a table file, row by row (a components table: vdW and ES alternating).
  std::vector<std::vector<double>> readTable(const std::string& path)
  {
    // A file that cannot be opened yields an empty table, which the caller notices by its number
    // of rows.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // column names
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line))
    {
      std::istringstream fields(line);
      std::string label;
      // The first field is the row's label; it has to be taken off before the numbers are read.
      fields >> label;
      std::vector<double> row;
      for (double value = 0.0; fields >> value;)
      {
        row.push_back(value);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  struct PairCase
  {
    // Also names the scratch folder and the generated test, so it must be unique and made of
    // letters and digits only.
    const char* name;
    int rows;
    std::size_t row_count;
    int columns;
    std::size_t column_count;
    std::vector<std::pair<std::string, std::string>> options;
    float es_weight;
    // Selects the table's form: one total per column conformer, or a pair of numbers for each.
    bool components;
    double clash_above; ///< the table's largest |E| must exceed this (0: no check)
  };

  // GoogleTest finds this overload by the argument's type and prints the name instead of the raw
  // bytes of the struct.
  void PrintTo(const PairCase& c, std::ostream* out) { *out << c.name; }

  class PairBlocks : public ::testing::TestWithParam<PairCase>
  {
  };

  /// The largest |E| of a table: the clash cases must really clash.
  double largest(const std::vector<std::vector<double>>& table)
  {
    double found = 0.0;
    for (const auto& row : table)
    {
      for (double value : row)
      {
        found = std::max(found, std::fabs(value));
      }
    }
    return found;
  }
}

TEST_P(PairBlocks, EqualTheCalculatorsTable)
{
  const PairCase& c = GetParam();
  const std::string folder = testing_support::scratchFolder(std::string("pair-block-") + c.name);
  const std::string first = folder + "/rows.pdb";
  const std::string second = folder + "/columns.pdb";
  // The conformers go through files first. A PDB file holds rounded coordinates, and the
  // calculator sees only those, so the model below must be given the same ones.
  testing_support::writeConformers(pack_testing::conformersOf(c.rows, c.row_count), first);
  testing_support::writeConformers(pack_testing::conformersOf(c.columns, c.column_count), second);
  const BALL::Options options = pack_testing::optionsOf(c.options);
  ConformerPairEnergyCalculator calculator(first, second, folder + "/table.txt", options);
  // Writes the table that the next line reads, so it has to come first.
  calculator.calculateEnergies(c.components, c.es_weight);
  const auto table = readTable(folder + "/table.txt");

  const AtomParameterTable parameters(options);
  // Read back from the file rather than taken from conformersOf; otherwise the rounding of the
  // coordinates would show up as a difference in energy, most of all in the clash cases.
  const ConformerAtoms rows(testing_support::readConformers(first), parameters);
  const ConformerAtoms columns(testing_support::readConformers(second), parameters);
  const EnergyModel model(parameters.settings(), c.es_weight);
  const std::size_t n = rows.conformerCount() * columns.conformerCount();
  // The blocks are flat, row by row, with one number for each pair of conformers; the model writes
  // into memory that the caller has sized.
  std::vector<float> vdw(n);
  std::vector<float> es(n);
  std::vector<float> totals(n);
  model.pairBlockComponents(rows, columns, vdw.data(), es.data());
  model.pairBlock(rows, columns, totals.data());

  ASSERT_EQ(table.size(), c.row_count);
  // An excess above zero means out of tolerance, so the start lies below that and the loops keep
  // the largest one found.
  double worst = -1.0;
  for (std::size_t r = 0; r < c.row_count; ++r)
  {
    // A components table has twice as many numbers in each row.
    ASSERT_EQ(table[r].size(), c.column_count * (c.components ? 2 : 1));
    for (std::size_t k = 0; k < c.column_count; ++k)
    {
      // With 9 columns, row 2 and column 3 give 2 * 9 + 3 = 21.
      const std::size_t at = r * c.column_count + k;
      if (c.components)
      {
        // The table alternates vdW and ES, so column conformer 3 has its numbers at 6 and 7,
        // whereas the model keeps them in two separate blocks.
        worst = std::max({worst, pack_testing::excess(vdw[at], table[r][2 * k]),
                          pack_testing::excess(es[at], table[r][2 * k + 1])});
      }
      else
      {
        worst = std::max(worst, pack_testing::excess(totals[at], table[r][k]));
      }
      // Both layouts of the model agree with each other to float rounding.
      EXPECT_NEAR(totals[at], static_cast<double>(vdw[at]) + es[at],
                  1.0e-6 * (1.0 + std::fabs(totals[at])));
    }
  }
  // Checked once after the loops, so a failure reports the worst pair instead of one line for each
  // pair.
  EXPECT_LE(worst, 0.0) << "largest excess over the tolerance, kcal/mol";
  if (c.clash_above > 0.0)
  {
    // Without this a clash case could pass on harmless distances and never reach the steep part of
    // the potential.
    EXPECT_GT(largest(table), c.clash_above);
  }
}

TEST_P(PairBlocks, KeptFlagsLeaveTheOtherPairsAtZero)
{
  const PairCase& c = GetParam();
  const BALL::Options options = pack_testing::optionsOf(c.options);
  const AtomParameterTable parameters(options);
  const ConformerAtoms rows(pack_testing::conformersOf(c.rows, c.row_count), parameters);
  const ConformerAtoms columns(pack_testing::conformersOf(c.columns, c.column_count), parameters);
  // The table's 12-6 (double lanes) and the packing repulsion (float lanes).
  for (const auto& repulsion : {std::optional<RepulsionSettings>{}, std::optional<RepulsionSettings>{RepulsionSettings{}}})
  {
  SCOPED_TRACE(repulsion ? "packing repulsion" : "12-6");
  const EnergyModel model(parameters.settings(), c.es_weight, repulsion);
  const std::size_t n = rows.conformerCount() * columns.conformerCount();
  std::vector<float> all(n);
  model.pairBlock(rows, columns, all.data());
  // Every other row, and the columns but the first.
  std::vector<char> row_kept(rows.conformerCount());
  for (std::size_t r = 0; r < row_kept.size(); ++r)
  {
    row_kept[r] = r % 2 == 0 ? 1 : 0;
  }
  std::vector<char> column_kept(columns.conformerCount(), 1);
  column_kept[0] = 0;
  std::vector<float> some(n, 1.0F);
  model.pairBlock(rows, columns, some.data(), &row_kept, &column_kept);
  std::size_t nonzero = 0;
  for (std::size_t r = 0; r < row_kept.size(); ++r)
  {
    for (std::size_t k = 0; k < column_kept.size(); ++k)
    {
      const std::size_t at = r * column_kept.size() + k;
      const bool kept = row_kept[r] != 0 && column_kept[k] != 0;
      EXPECT_EQ(some[at], kept ? all[at] : 0.0F) << r << " x " << k;
      nonzero += kept && all[at] != 0.0F ? 1 : 0;
    }
  }
  if (c.row_count > 1 && c.column_count > 1)
  {
    EXPECT_GT(nonzero, 0U) << "the kept pairs must be computed";
  }
  }
}

// The cases vary the cutoff, dielectric, softening and radius scaling, with totals and components.
// Where the weight is 0.5, a model that left it out would give twice the ES energy.
INSTANTIATE_TEST_SUITE_P(
  EnergyModel, PairBlocks,
  ::testing::Values(
    PairCase{"ArgAspDefaults", 53, 24, 50, 9, {}, 1.0F, false, 0.0},
    PairCase{"ArgAspHalfWeightCutoff8Components", 53, 24, 50, 9,
             {{"distance_cutoff", "8"}, {"distance_dependent_dielectric", "false"}}, 0.5F, true, 0.0},
    PairCase{"PhePheNoCutoffPlainDielectric", 22, 6, 33, 6,
             {{"distance_cutoff", "0"}, {"distance_dependent_dielectric", "false"}}, 1.0F, false, 1000.0},
    PairCase{"PhePheNoCutoffComponents", 22, 6, 33, 6, {{"distance_cutoff", "-1"}}, 1.0F, true, 1000.0},
    PairCase{"ClashArgTyrSoftened", 20, 12, 35, 6,
             {{"vdw_method", "1"}, {"vdw_softening_limit", "5"}}, 0.5F, true, 100.0},
    PairCase{"ClashArgTyrPlainScaledRadii", 20, 12, 35, 6,
             {{"vdw_radius_scaling", "0.9"}, {"distance_cutoff", "6"}}, 1.0F, false, 1000.0}),
  [](const ::testing::TestParamInfo<PairCase>& param) { return std::string(param.param.name); });

namespace
{
  class SameLoops : public ::testing::TestWithParam<std::vector<std::pair<std::string, std::string>>>
  {
  };
}

// The same float positions in: the components' numbers out, bit for bit.
TEST_P(SameLoops, GiveTheScoringFunctionsTermsBitForBit)
{
  const BALL::Options options = pack_testing::optionsOf(GetParam());
  const Conformers arg = pack_testing::conformersOf(20, 5);
  const Conformers tyr = pack_testing::conformersOf(35, 4);
  const AtomParameterTable parameters(options);
  const ConformerAtoms rows(arg, parameters);
  const ConformerAtoms columns(tyr, parameters);
  // Built once from the atom parameters of both sets and then used for all 5 x 4 pairs; only the
  // positions change between the calls.
  const AtomPairTerms terms(parameters.settings(), rows.parameters(), columns.parameters());
  for (std::size_t r = 0; r < arg.size(); ++r)
  {
    for (std::size_t c = 0; c < tyr.size(); ++c)
    {
      // New molecules for each pair, so no atoms of the previous pair take part in the score.
      BALL::Molecule first;
      BALL::Molecule second;
      testing_support::isolate(arg[r], first);
      testing_support::isolate(tyr[c], second);
      // Each score gets options of its own, so nothing it may do to them reaches the next pair.
      BALL::Options copy(options);
      ConformerPairScore score(first, second, copy);
      // The two terms read below are the result of this call.
      score.calculateScore();
      const PairTerms mine = terms.evaluate(rows.positions(r), columns.positions(c));
      // Exact equality, unlike in the table test: even adding the same terms in another order
      // could change the last bit and fail here.
      EXPECT_EQ(mine.vdw, score.getVDWScore()) << r << ' ' << c;
      EXPECT_EQ(mine.es, score.getESScore()) << r << ' ' << c;
    }
  }
}

// The packing repulsion's blocks (several pairs per loop call, atoms out of reach skipped) and
// single pairs of a block against the float loop called on each pair alone, bit for bit.
TEST_P(SameLoops, PackingBlocksEqualTheFloatLoopPairByPairBitForBit)
{
  const BALL::Options options = pack_testing::optionsOf(GetParam());
  const AtomParameterTable parameters(options);
  const double es_weight = 0.5;
  const EnergyModel model(parameters.settings(), es_weight, RepulsionSettings{});
  struct SetPair
  {
    int rows;
    std::size_t row_count;
    int columns;
    std::size_t column_count;
  };
  // Neighbours, and ARG 1 with ARG 53 farther apart: atoms out of reach of each other.
  std::size_t nonzero = 0;
  for (const SetPair& sets : {SetPair{20, 5, 35, 4}, SetPair{53, 24, 50, 9}, SetPair{1, 6, 53, 24}})
  {
    SCOPED_TRACE(std::to_string(sets.rows) + " x " + std::to_string(sets.columns));
    const ConformerAtoms rows(pack_testing::conformersOf(sets.rows, sets.row_count), parameters);
    const ConformerAtoms columns(pack_testing::conformersOf(sets.columns, sets.column_count),
                                 parameters);
    const PackingPairTerms terms(parameters.settings(), RepulsionSettings{}, rows.parameters(),
                                 columns.parameters());
    const std::size_t n_columns = columns.conformerCount();
    std::vector<float> block(rows.conformerCount() * n_columns);
    model.pairBlock(rows, columns, block.data());
    std::vector<cpair::pack::ConformerPair> at;
    for (std::size_t k = block.size(); k-- > 0;)
    {
      at.push_back({static_cast<std::uint32_t>(k / n_columns),
                    static_cast<std::uint32_t>(k % n_columns)});
    }
    std::vector<float> single(at.size());
    model.pairsAt(rows, columns, at, single.data());
    for (std::size_t r = 0; r < rows.conformerCount(); ++r)
    {
      for (std::size_t c = 0; c < n_columns; ++c)
      {
        const PairTerms alone = terms.evaluateFloat(rows.floatPositions(r), columns.floatPositions(c));
        const auto expected = static_cast<float>(alone.vdw + es_weight * alone.es);
        EXPECT_EQ(block[r * n_columns + c], expected) << r << " x " << c;
        nonzero += expected != 0.0F ? 1 : 0;
      }
    }
    for (std::size_t k = 0; k < at.size(); ++k)
    {
      EXPECT_EQ(single[k], block[at[k].row * n_columns + at[k].column]) << "pair " << k;
    }
  }
  EXPECT_GT(nonzero, 0U);
}

INSTANTIATE_TEST_SUITE_P(
  AtomPairTerms, SameLoops,
  ::testing::Values(std::vector<std::pair<std::string, std::string>>{},
                    std::vector<std::pair<std::string, std::string>>{
                      {"distance_cutoff", "0"}, {"distance_dependent_dielectric", "false"}},
                    std::vector<std::pair<std::string, std::string>>{
                      {"vdw_method", "1"}, {"vdw_softening_limit", "3"},
                      {"vdw_radius_scaling", "1.1"}, {"distance_cutoff", "5"}}));

namespace
{
  struct BrokenSet
  {
    const char* name;
    // Changes the set in place. The set it gets holds three conformers, so indices 0 to 2 are
    // valid.
    std::function<void(Conformers&)> breakSet;
    const char* message; ///< part of the error's message
  };

  void PrintTo(const BrokenSet& c, std::ostream* out) { *out << c.name; }

  BALL::Atom& atomOf(BALL::Residue& residue, const char* name)
  {
    BALL::Atom* atom = residue.getAtom(name);
    if (atom == nullptr)
    {
      // Not a PackError, so a mistake in preparing a case escapes the handler in the test and
      // can't pass for the refusal it expects.
      throw std::runtime_error(std::string("no atom ") + name);
    }
    return *atom;
  }

  class BrokenSets : public ::testing::TestWithParam<BrokenSet>
  {
  };
}

TEST_P(BrokenSets, AreRefusedWithAMessage)
{
  Conformers conformers = pack_testing::conformersOf(53, 3);
  GetParam().breakSet(conformers);
  // Braces, because with parentheses the line would declare a function instead of a table.
  const AtomParameterTable parameters{BALL::Options()};
  try
  {
    // Only the constructor is run: a broken set has to be found there, before any energy is
    // computed.
    ConformerAtoms atoms(conformers, parameters);
    FAIL() << "accepted";
  }
  catch (const cpair::pack::PackError& error)
  {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
      << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
  ConformerAtoms, BrokenSets,
  ::testing::Values(
    BrokenSet{"Empty", [](Conformers& set) { set.clear(); }, "holds no conformer"},
    BrokenSet{"AtomTheFirstLacks",
              [](Conformers& set) {
                auto* extra = new BALL::PDBAtom;
                extra->setName("XX");
                set[2].insert(*extra);
              },
              "conformer 3 (ARG:3) has atom 'XX', which the set's first conformer lacks"},
    BrokenSet{"MissingSideChainAtom",
              [](Conformers& set) {
                BALL::Atom& atom = atomOf(set[1], "NH2");
                static_cast<BALL::AtomContainer&>(set[1]).remove(atom);
                delete &atom;
              },
              "conformer 2 (ARG:2) lacks the side-chain atom 'NH2'"},
    BrokenSet{"NameTwice", [](Conformers& set) { atomOf(set[1], "NH2").setName("NH1"); },
              "has atom 'NH1' more than once"},
    BrokenSet{"PositionNotFinite",
              [](Conformers& set) {
                atomOf(set[2], "CZ").setPosition(BALL::Vector3(0.0F, NAN, 0.0F));
              },
              "conformer 3 (ARG:3): atom 'CZ' has no finite position"},
    BrokenSet{"NoParameters",
              [](Conformers& set) {
                for (BALL::Residue& residue : set)
                {
                  atomOf(residue, "NE").setName("NQ");
                }
              },
              "'NQ' of residue ARG:1"}),
  [](const ::testing::TestParamInfo<BrokenSet>& param) { return std::string(param.param.name); });
