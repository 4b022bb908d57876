// Pruning against brute force on small problems, and the cases dead-end elimination must get.

#include "packError.h"
#include "pruning.h"
#include "randomTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
  using cpair::pack::EnergyTables;
  using cpair::pack::PairBlock;
  using cpair::pack::PruningOptions;


  /// The assignment of the pruned problem that is best for the pruned tables, as original values.
  std::vector<std::size_t> prunedOptimum(const cpair::pack::PrunedProblem& pruned)
  {
    std::vector<std::size_t> values(pruned.tables.unary.size(), 0);
    std::vector<std::size_t> best = values;
    double lowest = std::numeric_limits<double>::infinity();
    for (;;)
    {
      const double energy = cpair::pack::assignmentEnergy(pruned.tables, values);
      if (energy < lowest)
      {
        lowest = energy;
        best = values;
      }
      std::size_t p = 0;
      while (p < values.size() && ++values[p] == pruned.tables.unary[p].size())
      {
        values[p++] = 0;
      }
      if (p == values.size())
      {
        return pruned.originalAssignment(best);
      }
    }
  }

  /// `tables` with only the values `kept` (original indices per position), every pair kept.
  EnergyTables restricted(const EnergyTables& tables,
                          const std::vector<std::vector<std::size_t>>& kept)
  {
    EnergyTables out;
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      out.unary.emplace_back();
      for (const std::size_t v : kept[p])
      {
        out.unary.back().push_back(tables.unary[p][v]);
      }
    }
    for (const PairBlock& block : tables.pairs)
    {
      PairBlock part{block.first, block.second, kept[block.first].size(), kept[block.second].size(), {}};
      for (const std::size_t r : kept[block.first])
      {
        for (const std::size_t c : kept[block.second])
        {
          part.energies.push_back(block.at(r, c));
        }
      }
      out.pairs.push_back(std::move(part));
    }
    return out;
  }

  struct RandomCase
  {
    std::uint32_t seed;
    pack_testing::RandomShape shape;
  };

  const RandomCase random_cases[] = {
    {1, {6, 2, 4, 0.5, 5, 0.1}},  {2, {7, 1, 5, 0.6, 6, 0.2}}, {3, {8, 2, 4, 0.3, 3, 0.05}},
    {4, {5, 3, 7, 0.9, 4, 0.3}},  {5, {9, 2, 3, 0.4, 8, 0.1}}, {6, {6, 4, 6, 0.7, 2, 0.15}},
    {7, {4, 1, 9, 1.0, 3, 0.25}}, {8, {8, 2, 4, 0.0, 3, 0.1}}, // no pair at all
  };

  TEST(Pruning, DeadEndEliminationKeepsTheOptimumAndThresholdStaysWithinItsBound)
  {
    std::size_t removed = 0;
    std::size_t dropped = 0;
    for (const RandomCase& c : random_cases)
    {
      SCOPED_TRACE(c.seed);
      const EnergyTables tables = pack_testing::randomTables(c.shape, c.seed);
      const double optimum = pack_testing::bruteForceOptimum(tables);

      const auto exact = cpair::pack::prune(tables, {0.0, true, 0.0});
      EXPECT_NEAR(cpair::pack::assignmentEnergy(tables, prunedOptimum(exact)), optimum, 1e-9);
      removed += exact.stats.removed_by_dee;
      EXPECT_EQ(exact.stats.values_after + exact.stats.removed_by_bound + exact.stats.removed_by_dee, exact.stats.values_before);
      // Positions swept on several threads leave the same values.
      const auto threaded = cpair::pack::prune(tables, {0.0, true, 0.0, true, 4});
      EXPECT_EQ(threaded.original_values, exact.original_values);

      // With the weak pairs gone every energy moves by at most the bound, so the pruned
      // problem's best is within twice of the optimum.
      const auto weak = cpair::pack::prune(tables, {0.0, true, 0.3});
      dropped += weak.stats.pairs_below_threshold;
      // Dead-end elimination reads the weak blocks only through their largest |energy|: the
      // values it keeps still hold an optimum of the whole tables.
      EXPECT_NEAR(pack_testing::bruteForceOptimum(restricted(tables, weak.original_values)),
                  optimum, 1e-9);
      EXPECT_LE(cpair::pack::assignmentEnergy(tables, prunedOptimum(weak)),
                optimum + 2.0 * weak.stats.dropped_pair_bound + 1e-9);
      EXPECT_EQ(weak.stats.pairs_after + weak.stats.pairs_below_threshold, tables.pairs.size());
    }
    EXPECT_GT(removed, 0U);
    EXPECT_GT(dropped, 0U);
  }

  TEST(Pruning, GoldsteinSeesTheOneNeighbourValueThatSavesADeadEnd)
  {
    // Position 0: value 0 costs 1 more than value 1 and 0.5 more with every value of position
    // 1 but one (`saving`, -2: there it is better), so it is no dead end; without that value
    // it is (with one neighbour value, value 1 would be the dead end). Every count of
    // neighbour values and place of the saving one, so that none of them is skipped however
    // the values are taken.
    // The position with the dead end is the block's first (rows) or its second (columns).
    for (const bool rows : {true, false})
    {
      for (std::size_t m = 2; m <= 9; ++m)
      {
        for (std::size_t saving = 0; saving <= m; ++saving) // saving == m: none
        {
          SCOPED_TRACE(testing::Message() << (rows ? "rows, " : "columns, ") << m
                                          << " values, saving one at " << saving);
          const std::vector<double> choice{1.0, 0.0};
          const std::vector<double> neighbour(m, 0.0);
          EnergyTables tables;
          tables.unary = rows ? std::vector<std::vector<double>>{choice, neighbour}
                              : std::vector<std::vector<double>>{neighbour, choice};
          PairBlock block{0, 1, rows ? 2 : m, rows ? m : 2, std::vector<float>(2 * m, 0.0F)};
          for (std::size_t j = 0; j < m; ++j)
          {
            // Value 0 of the choosing position against value j of its neighbour.
            block.energies[rows ? j : j * 2] = j == saving ? -2.0F : 0.5F;
          }
          tables.pairs.push_back(block);
          const auto pruned = cpair::pack::prune(tables, {0.0, true, 0.0, false, 1});
          const std::vector<std::size_t> expected =
            saving < m ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1};
          EXPECT_EQ(pruned.original_values[rows ? 0 : 1], expected);
          EXPECT_EQ(pruned.original_values[rows ? 1 : 0].size(), m);
        }
      }
    }
  }

  TEST(Pruning, DescentEndsWhereNoSingleChangeLowersTheEnergy)
  {
    struct Case
    {
      std::uint32_t seed;
      pack_testing::RandomShape shape;
    };
    const Case cases[] = {
      {2, {10, 1, 6, 0.7, 5, 0.2}},
      {9, {30, 2, 40, 0.5, 8, 0.1}},
      {17, {25, 3, 90, 0.9, 25, 0.3}},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.seed);
      EnergyTables tables = pack_testing::randomTables(c.shape, c.seed);
      // Values left out of the problem (infinite cost) are never chosen.
      for (std::size_t p = 0; p < tables.unary.size(); p += 3)
      {
        if (tables.unary[p].size() > 1)
        {
          tables.unary[p].back() = std::numeric_limits<double>::infinity();
        }
      }
      const std::vector<std::size_t> found = cpair::pack::descentAssignment(tables);
      ASSERT_EQ(found.size(), tables.unary.size());
      std::vector<std::size_t> best_unary;
      for (std::size_t p = 0; p < tables.unary.size(); ++p)
      {
        ASSERT_LT(found[p], tables.unary[p].size());
        EXPECT_FALSE(std::isinf(tables.unary[p][found[p]])) << "position " << p;
        best_unary.push_back(static_cast<std::size_t>(
          std::min_element(tables.unary[p].begin(), tables.unary[p].end()) - tables.unary[p].begin()));
      }
      const double energy = cpair::pack::assignmentEnergy(tables, found);
      EXPECT_LE(energy, cpair::pack::assignmentEnergy(tables, best_unary) + 1e-9);
      std::vector<std::size_t> changed = found;
      for (std::size_t p = 0; p < tables.unary.size(); ++p)
      {
        for (std::size_t v = 0; v < tables.unary[p].size(); ++v)
        {
          if (std::isinf(tables.unary[p][v]))
          {
            continue;
          }
          changed[p] = v;
          EXPECT_GE(cpair::pack::assignmentEnergy(tables, changed), energy - 1e-6)
            << "position " << p << " value " << v;
        }
        changed[p] = found[p];
      }
    }
  }

  TEST(Pruning, UnaryWindowKeepsEachPositionsBestValue)
  {
    const EnergyTables tables = pack_testing::randomTables({10, 3, 8, 0.5, 4, 0.3}, 11);
    const auto pruned = cpair::pack::prune(tables, {1e-3, false, 0.0});
    EXPECT_GT(pruned.stats.removed_by_window, 0U);
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      const auto& costs = tables.unary[p];
      const auto best = static_cast<std::size_t>(std::min_element(costs.begin(), costs.end()) - costs.begin());
      EXPECT_NE(std::find(pruned.original_values[p].begin(), pruned.original_values[p].end(), best),
                pruned.original_values[p].end());
      for (const std::size_t v : pruned.original_values[p])
      {
        EXPECT_LE(costs[v], costs[best] + 1e-3);
      }
    }
  }

  // A weak pair (below the threshold) decides between two values whose unary costs differ
  // by less than twice its largest |energy|: dead-end elimination must keep both.
  TEST(Pruning, WeakPairsStillCountInDeadEndElimination)
  {
    EnergyTables tables;
    tables.unary = {{0.0, 0.1}, {0.0, 0.05}};
    tables.pairs.push_back({0, 1, 2, 2, {0.2F, 0.0F, -0.2F, 0.0F}});
    const double optimum = pack_testing::bruteForceOptimum(tables);
    ASSERT_NEAR(optimum, -0.1, 1e-6); // the second value of 0 with the first of 1
    // Without the bound stage, which would decide this one before dead-end elimination.
    const auto pruned = cpair::pack::prune(tables, {0.0, true, 0.3, false});
    EXPECT_EQ(pruned.stats.pairs_below_threshold, 1U);
    EXPECT_NEAR(pack_testing::bruteForceOptimum(restricted(tables, pruned.original_values)),
                optimum, 1e-6);
  }

  TEST(Pruning, InfiniteUnaryCostsAreNoValuesOfTheProblem)
  {
    for (const RandomCase& c : random_cases)
    {
      SCOPED_TRACE(c.seed);
      EnergyTables tables = pack_testing::randomTables(c.shape, c.seed);
      // Every third value but each position's lowest, as the pair window leaves them (their
      // pairs 0).
      std::size_t left_out = 0;
      for (std::size_t p = 0; p < tables.unary.size(); ++p)
      {
        auto& costs = tables.unary[p];
        const auto lowest = static_cast<std::size_t>(std::min_element(costs.begin(), costs.end()) - costs.begin());
        for (std::size_t v = 0; v < costs.size(); ++v)
        {
          if (v != lowest && (v + p) % 3 == 0)
          {
            costs[v] = std::numeric_limits<double>::infinity();
            ++left_out;
            for (PairBlock& block : tables.pairs)
            {
              for (std::size_t o = 0; block.first == p && o < block.columns; ++o)
              {
                block.energies[v * block.columns + o] = 0.0F;
              }
              for (std::size_t o = 0; block.second == p && o < block.rows; ++o)
              {
                block.energies[o * block.columns + v] = 0.0F;
              }
            }
          }
        }
      }
      const double optimum = pack_testing::bruteForceOptimum(tables);
      for (const PruningOptions& options : {PruningOptions::none(), PruningOptions{0.0, true, 0.0}})
      {
        const auto pruned = cpair::pack::prune(tables, options);
        EXPECT_EQ(pruned.stats.removed_unscored, left_out);
        EXPECT_EQ(pruned.stats.values_after + pruned.stats.removed_unscored
                    + pruned.stats.removed_by_bound + pruned.stats.removed_by_dee,
                  pruned.stats.values_before);
        for (std::size_t p = 0; p < tables.unary.size(); ++p)
        {
          for (const std::size_t v : pruned.original_values[p])
          {
            EXPECT_FALSE(std::isinf(tables.unary[p][v])) << p << ": " << v;
          }
        }
        EXPECT_NEAR(cpair::pack::assignmentEnergy(tables, prunedOptimum(pruned)), optimum, 1e-9);
      }
    }
  }

  TEST(Pruning, GoldsteinEliminatesDominatedValuesAcrossSweeps)
  {
    // Position 1: value 1 is 5 worse than value 0 in its unary cost and gains at most 3 from
    // its pairs: a dead end. Only once it is gone is value 1 of position 0 (0.1 worse, 1 worse
    // with value 0 of position 1, 0.25 better with position 3) one: a second sweep is needed.
    // Position 2 has no pair: of its two equal best values neither goes. Position 3 has one value.
    EnergyTables tables;
    tables.unary = {{0.0, 0.1}, {0.0, 5.0}, {3.0, 1.0, 1.0}, {2.0}};
    tables.pairs.push_back(PairBlock{0, 1, 2, 2, {0.0F, 0.0F, 1.0F, -2.0F}});
    tables.pairs.push_back(PairBlock{0, 3, 2, 1, {0.5F, 0.25F}});
    const auto pruned = cpair::pack::prune(tables, PruningOptions{0.0, true, 0.0, false});
    EXPECT_EQ(pruned.original_values,
              (std::vector<std::vector<std::size_t>>{{0}, {0}, {1, 2}, {0}}));
    EXPECT_EQ(pruned.stats.dee_sweeps, 3U);
    EXPECT_EQ(pruned.stats.removed_by_dee, 3U);
    ASSERT_EQ(pruned.tables.pairs.size(), 2U);
    EXPECT_EQ(pruned.tables.pairs[1].energies, (std::vector<float>{0.5F}));

    // Only 2.5 worse, value 1 of position 1 can make it up with value 1 of position 0: nothing
    // at positions 0 and 1 is a dead end.
    tables.unary[1][1] = 2.5;
    const auto kept = cpair::pack::prune(tables, PruningOptions{0.0, true, 0.0});
    EXPECT_EQ(kept.original_values[0], (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(kept.original_values[1], (std::vector<std::size_t>{0, 1}));
  }

  TEST(Pruning, PairThresholdDropsOnlyBlocksWeakOverTheKeptValues)
  {
    EnergyTables tables;
    tables.unary = {{0.0, 100.0}, {0.0, 0.0}, {0.0, 0.0}};
    // 0-1 is strong only with value 1 of position 0, which the window removes.
    tables.pairs.push_back(PairBlock{0, 1, 2, 2, {0.004F, -0.003F, 9.0F, 9.0F}});
    tables.pairs.push_back(PairBlock{1, 2, 2, 2, {0.0F, 0.02F, 0.0F, 0.0F}});
    const auto pruned = cpair::pack::prune(tables, PruningOptions{10.0, false, 0.01, false});
    ASSERT_EQ(pruned.tables.pairs.size(), 1U);
    EXPECT_EQ(pruned.tables.pairs[0].first, 1U);
    EXPECT_EQ(pruned.stats.pairs_below_threshold, 1U);
    EXPECT_NEAR(pruned.stats.dropped_pair_bound, 0.004, 1e-7);
  }

  TEST(Pruning, RejectsTablesThatDoNotFit)
  {
    const auto valid = [] {
      EnergyTables tables;
      tables.unary = {{0.0, 1.0}, {0.0}, {0.0}};
      tables.pairs.push_back(PairBlock{0, 1, 2, 1, {0.0F, 0.0F}});
      tables.pairs.push_back(PairBlock{1, 2, 1, 1, {0.0F}});
      return tables;
    };
    std::vector<EnergyTables> bad(5, valid());
    bad[0].unary[1].clear();
    bad[1].unary[0][1] = std::numeric_limits<double>::quiet_NaN();
    bad[2].pairs[0].rows = 1;
    std::swap(bad[3].pairs[0], bad[3].pairs[1]);
    bad[4].pairs[1].energies[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NO_THROW(cpair::pack::checkTables(valid()));
    for (std::size_t k = 0; k < bad.size(); ++k)
    {
      SCOPED_TRACE(k);
      EXPECT_THROW(cpair::pack::prune(bad[k]), cpair::pack::PackError);
    }
  }
}
