// Pair blocks that store only the values kept by the pair window, and trimmed of the rows and
// columns without an energy, read as the whole blocks with those pairs at 0, and pruning gives
// the same problem from any of them.

#include "packError.h"
#include "pruning.h"
#include "randomTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
  using cpair::pack::EnergyTables;
  using cpair::pack::PairBlock;
  using cpair::pack::StoredValues;

  /// A run's tables: per position some values left out (infinite cost, pairs 0), but its
  /// lowest; `whole` stores every pair, `compact` only those of the kept values, `trimmed`
  /// those too without their rows and columns of zeros.
  struct LeftOut
  {
    EnergyTables whole;
    EnergyTables compact;
    EnergyTables trimmed;
  };

  LeftOut leaveOut(EnergyTables tables, std::uint32_t seed, double share)
  {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::size_t n = tables.unary.size();
    std::vector<std::shared_ptr<const StoredValues>> stored(n);
    for (std::size_t p = 0; p < n; ++p)
    {
      std::vector<double>& costs = tables.unary[p];
      const auto lowest = static_cast<std::size_t>(
        std::min_element(costs.begin(), costs.end()) - costs.begin());
      auto values = std::make_shared<StoredValues>();
      for (std::size_t v = 0; v < costs.size(); ++v)
      {
        const bool kept = v == lowest || uniform(random) >= share;
        values->slot.push_back(kept ? values->count++ : StoredValues::left_out);
        costs[v] = kept ? costs[v] : std::numeric_limits<double>::infinity();
      }
      // A position that keeps everything stores its blocks whole.
      if (values->count < costs.size())
      {
        stored[p] = std::move(values);
      }
    }
    // Conformers out of reach of a whole neighbour, and whole neighbours out of reach:
    // rows, columns and blocks of zeros.
    for (PairBlock& block : tables.pairs)
    {
      const bool far = uniform(random) < 0.2;
      std::vector<bool> far_row(block.rows);
      std::vector<bool> far_column(block.columns);
      for (std::size_t r = 0; r < block.rows; ++r)
      {
        far_row[r] = far || uniform(random) < 0.3;
      }
      for (std::size_t c = 0; c < block.columns; ++c)
      {
        far_column[c] = uniform(random) < 0.3;
      }
      for (std::size_t r = 0; r < block.rows; ++r)
      {
        for (std::size_t c = 0; c < block.columns; ++c)
        {
          float& energy = block.energies[r * block.columns + c];
          energy = far_row[r] || far_column[c] ? 0.0F : energy;
        }
      }
    }
    LeftOut result{tables, tables, {}};
    for (std::size_t b = 0; b < tables.pairs.size(); ++b)
    {
      PairBlock& whole = result.whole.pairs[b];
      PairBlock& compact = result.compact.pairs[b];
      compact.row_values = stored[whole.first];
      compact.column_values = stored[whole.second];
      compact.energies.clear();
      for (std::size_t r = 0; r < whole.rows; ++r)
      {
        for (std::size_t c = 0; c < whole.columns; ++c)
        {
          float& energy = whole.energies[r * whole.columns + c];
          const bool kept = compact.rowSlot(r) != StoredValues::left_out
                            && compact.columnSlot(c) != StoredValues::left_out;
          energy = kept ? energy : 0.0F;
          if (kept)
          {
            compact.energies.push_back(energy);
          }
        }
      }
    }
    result.trimmed = result.compact;
    for (PairBlock& block : result.trimmed.pairs)
    {
      block.trim();
    }
    return result;
  }

  class StoredValuesOnRandomTables : public ::testing::TestWithParam<std::uint32_t>
  {
  };

  TEST_P(StoredValuesOnRandomTables, ReadAsTheWholeBlocks)
  {
    pack_testing::RandomShape shape;
    // Dense and clashing: the descent's moves depend on the pairs read.
    shape.positions = 12;
    shape.max_values = 10;
    shape.pair_density = 0.9;
    shape.clash_fraction = 0.3;
    const LeftOut tables = leaveOut(pack_testing::randomTables(shape, GetParam()), GetParam(), 0.4);
    ASSERT_FALSE(tables.compact.pairs.empty());
    std::size_t stored = 0;
    std::size_t trimmed = 0;
    std::size_t whole = 0;
    std::size_t blocks_trimmed = 0;
    for (std::size_t b = 0; b < tables.whole.pairs.size(); ++b)
    {
      const PairBlock& all = tables.whole.pairs[b];
      const PairBlock& some = tables.compact.pairs[b];
      const PairBlock& fewer = tables.trimmed.pairs[b];
      EXPECT_EQ(some.energies.size(), some.storedRows() * some.storedColumns());
      EXPECT_EQ(some.wholeEnergies(), all.energies);
      EXPECT_EQ(fewer.wholeEnergies(), all.energies);
      for (std::size_t r = 0; r < all.rows; ++r)
      {
        for (std::size_t c = 0; c < all.columns; ++c)
        {
          EXPECT_EQ(some.at(r, c), all.at(r, c)) << "block " << b << " at " << r << ", " << c;
          EXPECT_EQ(fewer.at(r, c), all.at(r, c)) << "block " << b << " at " << r << ", " << c;
        }
      }
      stored += some.energies.size();
      trimmed += fewer.energies.size();
      whole += all.energies.size();
      blocks_trimmed += fewer.row_at.empty() ? 0 : 1;
    }
    EXPECT_LT(stored, whole);
    EXPECT_LT(trimmed, stored);
    EXPECT_GT(blocks_trimmed, 0U);
    for (const EnergyTables* some : {&tables.compact, &tables.trimmed})
    {
      EXPECT_NO_THROW(cpair::pack::checkTables(*some));
      EXPECT_EQ(cpair::pack::descentAssignment(*some), cpair::pack::descentAssignment(tables.whole));
    }
  }

  TEST_P(StoredValuesOnRandomTables, PruneToTheSameProblem)
  {
    pack_testing::RandomShape shape;
    shape.positions = 10;
    shape.max_values = 8;
    const LeftOut tables = leaveOut(pack_testing::randomTables(shape, GetParam()), GetParam(), 0.3);
    cpair::pack::PruningOptions options;
    options.bound_pruning = true;
    const cpair::pack::PrunedProblem from_whole = cpair::pack::prune(tables.whole, options);
    for (const EnergyTables* some : {&tables.compact, &tables.trimmed})
    {
      const cpair::pack::PrunedProblem from_some = cpair::pack::prune(*some, options);
      EXPECT_EQ(from_some.original_values, from_whole.original_values);
      EXPECT_EQ(from_some.stats.describe(), from_whole.stats.describe());
      EXPECT_GT(from_some.stats.removed_unscored, 0U);
      ASSERT_EQ(from_some.tables.pairs.size(), from_whole.tables.pairs.size());
      for (std::size_t b = 0; b < from_whole.tables.pairs.size(); ++b)
      {
        EXPECT_TRUE(from_some.tables.pairs[b].isWhole());
        EXPECT_EQ(from_some.tables.pairs[b].energies, from_whole.tables.pairs[b].energies);
      }
      EXPECT_EQ(from_some.tables.unary, from_whole.tables.unary);
    }
  }

  INSTANTIATE_TEST_SUITE_P(Seeds, StoredValuesOnRandomTables, ::testing::Values(3U, 17U, 40U, 91U, 123U, 2024U));

  TEST(StoredValues, ValueLeftOutOfAliveBlockIsAnError)
  {
    // An alive value whose pairs are not stored: pruning must not read another's.
    EnergyTables tables;
    tables.unary = {{0.0, 1.0}, {0.0, 2.0}};
    auto stored = std::make_shared<StoredValues>();
    stored->slot = {0, StoredValues::left_out};
    stored->count = 1;
    PairBlock block{0, 1, 2, 2, {-1.0F, 5.0F}, stored, nullptr};
    tables.pairs.push_back(block);
    EXPECT_THROW(cpair::pack::prune(tables), cpair::pack::PackError);
  }

  TEST(StoredValues, TrimKeepsRowsAndColumnsWithAnEnergyAndNegativeZeros)
  {
    // 3 x 4, every value stored: row 1 and columns 0 and 3 hold nothing but +0; -0 in
    // (2, 2) is an energy as written.
    PairBlock block{0, 1, 3, 4, {0.0F, 1.5F, 0.0F, 0.0F, //
                                 0.0F, 0.0F, 0.0F, 0.0F, //
                                 0.0F, -2.0F, -0.0F, 0.0F}};
    const std::vector<float> whole = block.energies;
    block.trim();
    ASSERT_FALSE(block.isWhole());
    // Rows 0 and 2, columns 1 and 2, and a row and a column of zeros.
    EXPECT_EQ(block.energies.size(), 3U * 3U);
    EXPECT_EQ(block.wholeEnergies(), whole);
    EXPECT_TRUE(std::signbit(block.at(2, 2)));
    EXPECT_FALSE(std::signbit(block.at(1, 2)));
    // The rows kept in order, then the one of zeros; the same for the columns.
    EXPECT_EQ((std::vector<std::size_t>{block.rowSlot(0), block.rowSlot(1), block.rowSlot(2)}),
              (std::vector<std::size_t>{0, 2, 1}));
    EXPECT_EQ((std::vector<std::size_t>{block.columnSlot(0), block.columnSlot(1),
                                        block.columnSlot(2), block.columnSlot(3)}),
              (std::vector<std::size_t>{2, 0, 1, 2}));
    // Stored trimmed straight from the numbers: the same block.
    PairBlock fresh{0, 1, 3, 4, {}};
    fresh.storeTrimmed([&whole](std::size_t i, std::size_t j) { return whole[i * 4 + j]; });
    EXPECT_EQ(fresh.energies, block.energies);
    EXPECT_EQ(fresh.row_at, block.row_at);
    EXPECT_EQ(fresh.column_at, block.column_at);
    EXPECT_EQ(fresh.trimmed_columns, block.trimmed_columns);
    // Trimming again, or a block with nothing to spare, changes nothing.
    const std::vector<float> once = block.energies;
    block.trim();
    EXPECT_EQ(block.energies, once);
    PairBlock dense{0, 1, 2, 2, {1.0F, 2.0F, 3.0F, 4.0F}};
    dense.trim();
    EXPECT_TRUE(dense.isWhole());
    EXPECT_EQ(dense.energies, (std::vector<float>{1.0F, 2.0F, 3.0F, 4.0F}));
    PairBlock dense_fresh{0, 1, 2, 2, {}};
    dense_fresh.storeTrimmed([](std::size_t i, std::size_t j) { return 1.0F + 2.0F * i + j; });
    EXPECT_TRUE(dense_fresh.isWhole());
    EXPECT_EQ(dense_fresh.energies, dense.energies);
  }

  TEST(StoredValues, BlockOfWrongStoredSizeIsRefused)
  {
    EnergyTables tables;
    tables.unary = {{0.0, 1.0}, {0.0, 2.0}};
    auto stored = std::make_shared<StoredValues>();
    stored->slot = {0, StoredValues::left_out};
    stored->count = 1;
    // Stored whole though one row is left out.
    tables.pairs.push_back(PairBlock{0, 1, 2, 2, {0.0F, 1.0F, 2.0F, 3.0F}, stored, nullptr});
    EXPECT_THROW(cpair::pack::checkTables(tables), cpair::pack::PackError);
  }
}
