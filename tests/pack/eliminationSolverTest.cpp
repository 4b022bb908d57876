// The in-process elimination solver against brute force on random networks, and its limits.

#include "costNetwork.h"
#include "eliminationSolver.h"
#include "randomTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace
{
  using cpair::pack::CostNetwork;
  using cpair::pack::EliminationLimits;
  using cpair::pack::solveByElimination;

  /// The lowest cost (without the constant) over every assignment of the network's variables.
  std::int64_t bruteForce(const CostNetwork& network)
  {
    std::vector<std::size_t> values(network.variables.size(), 0);
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (;;)
    {
      lowest = std::min(lowest, network.cost(values));
      std::size_t x = 0;
      while (x < values.size() && ++values[x] == network.unary[x].size())
      {
        values[x++] = 0;
      }
      if (x == values.size())
      {
        return lowest;
      }
    }
  }

  struct RandomCase
  {
    std::uint32_t seed;
    pack_testing::RandomShape shape;
  };

  class EliminationSolverRandom : public testing::TestWithParam<RandomCase>
  {
  };

  TEST_P(EliminationSolverRandom, FindsTheBruteForceOptimum)
  {
    const RandomCase& c = GetParam();
    const CostNetwork network = cpair::pack::buildCostNetwork(pack_testing::randomTables(c.shape, c.seed));
    const auto solved = solveByElimination(network);
    ASSERT_TRUE(solved.has_value());
    ASSERT_EQ(solved->values.size(), network.variables.size());
    for (std::size_t x = 0; x < network.variables.size(); ++x)
    {
      EXPECT_LT(solved->values[x], network.unary[x].size());
    }
    const std::int64_t optimum = bruteForce(network);
    EXPECT_EQ(network.cost(solved->values), optimum);
    EXPECT_EQ(solved->cost, optimum);
  }

  INSTANTIATE_TEST_SUITE_P(
    Shapes, EliminationSolverRandom,
    testing::Values(RandomCase{1, {6, 2, 4, 0.5, 5, 0.1}}, RandomCase{2, {7, 1, 5, 0.6, 6, 0.2}},
                    RandomCase{3, {8, 2, 4, 0.3, 3, 0.05}}, RandomCase{4, {5, 3, 7, 0.9, 4, 0.3}},
                    RandomCase{5, {9, 2, 3, 0.4, 8, 0.1}}, RandomCase{6, {6, 4, 6, 0.7, 2, 0.15}},
                    RandomCase{7, {4, 1, 9, 1.0, 3, 0.25}},
                    RandomCase{8, {8, 2, 4, 0.0, 3, 0.1}},   // no pair: every variable alone
                    RandomCase{9, {9, 2, 3, 1.0, 9, 0.2}},   // every pair: one clique
                    RandomCase{10, {10, 2, 3, 0.8, 2, 0.3}}), // a chain
    [](const testing::TestParamInfo<RandomCase>& param_info) {
      return "seed" + std::to_string(param_info.param.seed);
    });

  /// `count` variables of `values` values, every pair joined, costs from a small formula.
  CostNetwork clique(std::size_t count, std::size_t values)
  {
    CostNetwork network;
    network.positions = count;
    for (std::size_t x = 0; x < count; ++x)
    {
      network.variables.push_back(x);
      network.start.push_back(0);
      std::vector<std::int64_t> costs;
      for (std::size_t v = 0; v < values; ++v)
      {
        costs.push_back(static_cast<std::int64_t>((x * 7 + v * 3) % 5));
      }
      network.unary.push_back(costs);
    }
    for (std::size_t a = 0; a < count; ++a)
    {
      for (std::size_t b = a + 1; b < count; ++b)
      {
        CostNetwork::PairFunction pair{a, b, {}};
        for (std::size_t k = 0; k < values * values; ++k)
        {
          pair.costs.push_back(static_cast<std::int64_t>((a + 2 * b + k * k) % 11));
        }
        network.pairs.push_back(pair);
      }
    }
    return network;
  }

  TEST(EliminationSolver, LeavesNetworksBeyondItsLimitsAndSolvesThemWithin)
  {
    const CostNetwork network = clique(7, 4); // the last elimination's table: 4^6 entries
    EliminationLimits small;
    small.max_table = 1000;
    EXPECT_FALSE(solveByElimination(network, small).has_value());
    EliminationLimits little_work;
    little_work.max_work = 100.0;
    EXPECT_FALSE(solveByElimination(network, little_work).has_value());
    const auto solved = solveByElimination(network);
    ASSERT_TRUE(solved.has_value());
    EXPECT_EQ(solved->width, 7U);
    EXPECT_EQ(network.cost(solved->values), bruteForce(network));
  }

  TEST(EliminationSolver, TiesGoToTheLowerValue)
  {
    // Every assignment is optimal: each elimination keeps its variable's first value, whatever
    // tables the unary costs and pairs were added into.
    CostNetwork network = clique(6, 3);
    for (auto& costs : network.unary)
    {
      std::fill(costs.begin(), costs.end(), 5);
    }
    for (auto& pair : network.pairs)
    {
      std::fill(pair.costs.begin(), pair.costs.end(), -2);
    }
    const auto solved = solveByElimination(network);
    ASSERT_TRUE(solved.has_value());
    EXPECT_EQ(solved->values, std::vector<std::size_t>(6, 0));
    EXPECT_EQ(solved->cost, 6 * 5 - 2 * 15);
  }

  TEST(EliminationSolver, NetworkWithoutVariablesCostsNothing)
  {
    CostNetwork network;
    network.constant = 42;
    const auto solved = solveByElimination(network);
    ASSERT_TRUE(solved.has_value());
    EXPECT_TRUE(solved->values.empty());
    EXPECT_EQ(solved->cost, 0);
  }
}
