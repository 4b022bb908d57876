// The network and toulbar2 end to end: optima against brute force, the bytes of the network,
// the log reader, the time limit and the stop request.

#include "costNetwork.h"
#include "packError.h"
#include "packSolve.h"
#include "pruning.h"
#include "randomTables.h"
#include "toulbar2Solver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

namespace
{
  using cpair::pack::EnergyTables;
  namespace fs = std::filesystem;

  const char* const toulbar2 = "/usr/bin/toulbar2";

  using Folder = pack_testing::SolverFolder;
  using pack_testing::namesOf;

  // A file that cannot be opened gives an empty string. processesNaming relies on this, since a
  // process may end between being listed and being read.
  std::string contents(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// Problems that toulbar2 cannot close in a second or two.
  EnergyTables hardTables()
  {
    return pack_testing::randomTables({60, 10, 80, 0.3, 12, 0.1}, 1);
  }

  /// toulbar2 solves: the in-process solver is off.
  cpair::pack::SolverSettings unpruned(double seconds)
  {
    cpair::pack::SolverSettings settings;
    settings.pruning = {0.0, false, 0.0};
    settings.time = seconds;
    settings.elimination_work = 0.0;
    return settings;
  }

  // Seed and shape together fix the random tables; prune says whether dead-end elimination runs
  // before the solver.
  struct SolveCase
  {
    std::uint32_t seed;
    pack_testing::RandomShape shape;
    bool prune;
  };

  TEST(PackSolve, FindsTheBruteForceOptimum)
  {
    const SolveCase cases[] = {
      {21, {7, 2, 5, 0.6, 5, 0.1}, false},  {22, {8, 1, 4, 0.5, 7, 0.2}, true},
      {23, {6, 3, 6, 0.9, 3, 0.3}, true},   {24, {9, 1, 3, 0.4, 8, 0.05}, false},
      {25, {5, 1, 1, 1.0, 4, 0.5}, false}, // every position has one value
    };
    for (const SolveCase& c : cases)
    {
      SCOPED_TRACE(c.seed);
      const EnergyTables tables = pack_testing::randomTables(c.shape, c.seed);
      const auto network = cpair::pack::buildCostNetwork(
        cpair::pack::prune(tables, {0.0, c.prune, 0.0}).tables);
      // toulbar2 (on the WCSP input, its costs without the constant) and the in-process
      // solver: the same optimum, the same status line.
      std::vector<std::string> statuses;
      for (const double elimination_work : {0.0, 4.0e7})
      {
        SCOPED_TRACE(elimination_work);
        const Folder folder;
        cpair::pack::SolverSettings settings = unpruned(30.0);
        settings.elimination_work = elimination_work;
        if (c.prune)
        {
          settings.pruning = {0.0, true, 0.0};
        }
        const auto outcome = cpair::pack::solvePacking(tables, namesOf(tables), folder.path(),
                                                       settings, toulbar2, {});
        ASSERT_EQ(outcome.choice.size(), tables.unary.size());
        EXPECT_TRUE(outcome.proven_optimal) << outcome.status;
        EXPECT_NEAR(cpair::pack::assignmentEnergy(tables, outcome.choice),
                    pack_testing::bruteForceOptimum(tables), 2.0 * network.roundingSlack());
        if (outcome.lower_bound)
        {
          EXPECT_LE(*outcome.lower_bound, pack_testing::bruteForceOptimum(tables) + 1e-9);
        }
        statuses.push_back(outcome.status);
        // Only what was asked for stays in the folder: the solver's input is gone.
        for (const auto& entry : fs::directory_iterator(folder.path()))
        {
          EXPECT_EQ(entry.path().filename(), "toulbar2.log");
        }
      }
      EXPECT_EQ(statuses[0], statuses[1]);
    }
  }

  // Position 1's best unary value clashes with every value of position 2 but one, which the
  // window drops: within the window the clash is the optimum, and one change betters it.
  TEST(PackSolve, SolvesAgainWithoutTheWindowWhenItCutOffABetterValue)
  {
    EnergyTables tables;
    tables.unary = {{0.0, 40.0}, {0.0, 50.0}, {0.0, 1.0}};
    cpair::pack::PairBlock clash;
    clash.first = 0;
    clash.second = 1;
    clash.rows = 2;
    clash.columns = 2;
    clash.energies = {1000.0F, 0.0F, 0.0F, 1000.0F}; // value 0 of both collide
    cpair::pack::PairBlock mild;
    mild.first = 1;
    mild.second = 2;
    mild.rows = 2;
    mild.columns = 2;
    mild.energies = {0.5F, -0.5F, 0.0F, -1.0F};
    tables.pairs = {clash, mild};
    const Folder folder;
    cpair::pack::SolverSettings settings = unpruned(30.0);
    settings.pruning.unary_window = 30.0;
    const auto outcome = cpair::pack::solvePacking(tables, namesOf(tables), folder.path(),
                                                   settings, toulbar2, {});
    EXPECT_NEAR(cpair::pack::assignmentEnergy(tables, outcome.choice), pack_testing::bruteForceOptimum(tables),
                1e-2);
    EXPECT_LT(cpair::pack::assignmentEnergy(tables, outcome.choice), 100.0);
    EXPECT_NE(outcome.pruning.find("window"), std::string::npos) << outcome.pruning;
    EXPECT_TRUE(outcome.proven_optimal);
  }

  // A large problem (5000 values and more) is first solved within a unary window; there the
  // window keeps only each position's clashing best value, and the whole problem must still
  // give its optimum.
  TEST(PackSolve, FirstPassWithinAWindowDoesNotLimitTheAnswer)
  {
    constexpr std::size_t values = 2600;
    EnergyTables tables;
    tables.unary.assign(2, std::vector<double>(values));
    for (std::size_t v = 1; v < values; ++v)
    {
      tables.unary[0][v] = 40.0 + 0.001 * static_cast<double>(v);
      tables.unary[1][v] = 45.0 + 0.001 * static_cast<double>(v);
    }
    cpair::pack::PairBlock block;
    block.first = 0;
    block.second = 1;
    block.rows = values;
    block.columns = values;
    block.energies.assign(values * values, 0.0F);
    block.energies[0] = 1000.0F; // the two best values collide
    tables.pairs = {block};
    const Folder folder;
    cpair::pack::SolverSettings settings = unpruned(30.0);
    settings.pruning.dead_end_elimination = true; // the first pass needs the exact pruning
    const auto outcome = cpair::pack::solvePacking(tables, namesOf(tables), folder.path(),
                                                   settings, toulbar2, {});
    EXPECT_EQ(outcome.choice, (std::vector<std::size_t>{1, 0}));
    EXPECT_TRUE(outcome.proven_optimal) << outcome.status;
  }

  TEST(CostNetwork, StartsFromAHintAndFillsThePositionsItLacks)
  {
    const EnergyTables tables = pack_testing::randomTables({7, 2, 5, 0.6, 5, 0.2}, 11);
    // The optimum by enumeration.
    std::vector<std::size_t> values(tables.unary.size(), 0);
    std::vector<std::size_t> best = values;
    double lowest = std::numeric_limits<double>::infinity();
    // Counts through the assignments like an odometer with the first position turning fastest.
    // Sizes 2 and 3 give (0,0), (1,0), (0,1), (1,1), (0,2), (1,2); the carry then runs past the
    // last position and ends the loop.
    for (bool more = true; more;)
    {
      if (const double e = cpair::pack::assignmentEnergy(tables, values); e < lowest)
      {
        lowest = e;
        best = values;
      }
      std::size_t p = 0;
      while (p < values.size() && ++values[p] == tables.unary[p].size())
      {
        values[p++] = 0;
      }
      more = p < values.size();
    }
    const auto plain = cpair::pack::buildCostNetwork(tables);
    const auto hinted = cpair::pack::buildCostNetwork(tables, 3, &best);
    // The hint is already the optimum, so the start must come out as the hint itself;
    // positionValues turns it back into one value per position.
    EXPECT_EQ(hinted.positionValues(hinted.start), best);
    EXPECT_LE(hinted.start_cost, plain.start_cost);
    // A hint without a value at one position still starts no worse than none.
    std::vector<std::size_t> holed = best;
    // The largest size_t is no valid index and marks the position as having no hint.
    holed[2] = static_cast<std::size_t>(-1);
    const auto filled = cpair::pack::buildCostNetwork(tables, 3, &holed);
    EXPECT_LE(filled.start_cost, plain.start_cost);
    // The stored start cost must agree with the cost computed afresh, also after the gap has been
    // filled.
    EXPECT_EQ(filled.cost(filled.start), filled.start_cost);
  }

  TEST(CostNetwork, IsWrittenTheSameWayEachTimeAndCapsClashesAtTheStartCost)
  {
    EnergyTables tables = pack_testing::randomTables({12, 1, 6, 0.6, 5, 0.2}, 5);
    // Makes sure that there is a clash far above the start cost for the cap to act on.
    tables.pairs.front().energies.front() = 1e6F;
    const auto names = namesOf(tables);
    const Folder folder;
    const auto first = cpair::pack::buildCostNetwork(tables);
    // The network is built twice as well as written twice, so an unstable order in either step
    // would show in the bytes.
    const auto second = cpair::pack::buildCostNetwork(tables);
    cpair::pack::writeCostNetwork(folder.path() + "/a.cfn", first, names.variables, names.values);
    cpair::pack::writeCostNetwork(folder.path() + "/b.cfn", second, names.variables, names.values);
    const std::string text = contents(folder.path() + "/a.cfn");
    EXPECT_EQ(text, contents(folder.path() + "/b.cfn"));
    EXPECT_NE(text.find("\"defaultcost\""), std::string::npos);

    EXPECT_EQ(first.cost(first.start), first.start_cost);
    for (const auto& pair : first.pairs)
    {
      for (const auto cost : pair.costs)
      {
        ASSERT_GE(cost, 0);
        // As long as costs are not negative, one cost above the start cost already rules an
        // assignment out, so larger ones can be cut without changing the optimum. With a start
        // cost of 500, a clash cut to 501 excludes the same assignments as one of a million.
        ASSERT_LE(cost, first.start_cost + 1);
      }
    }
  }

  /** Reads toulbar2's WCSP text back: the header, the domains, and every function as its full
      table (the default where no tuple is given); fails the test on a malformed file. */
  struct ReadWcsp
  {
    std::size_t variables = 0;
    std::size_t largest = 0;
    std::int64_t top = 0;
    std::vector<std::size_t> domains;
    std::vector<std::vector<std::int64_t>> unary; ///< per variable, from its arity-1 function
    std::vector<std::tuple<std::size_t, std::size_t, std::vector<std::int64_t>>> pairs;
  };

  ReadWcsp readWcsp(const std::string& text)
  {
    std::istringstream in(text);
    ReadWcsp read;
    std::string name;
    std::size_t functions = 0;
    in >> name >> read.variables >> read.largest >> functions >> read.top;
    read.domains.resize(read.variables);
    for (std::size_t& domain : read.domains)
    {
      in >> domain;
    }
    read.unary.resize(read.variables);
    for (std::size_t f = 0; f < functions && in; ++f)
    {
      std::size_t arity = 0;
      in >> arity;
      std::vector<std::size_t> scope(arity);
      for (std::size_t& x : scope)
      {
        in >> x;
        EXPECT_LT(x, read.variables);
      }
      std::int64_t fallback = 0;
      std::size_t tuples = 0;
      in >> fallback >> tuples;
      std::size_t size = 1;
      for (const std::size_t x : scope)
      {
        size *= read.domains.at(x);
      }
      std::vector<std::int64_t> costs(size, fallback);
      for (std::size_t t = 0; t < tuples; ++t)
      {
        std::size_t at = 0;
        for (const std::size_t x : scope)
        {
          std::size_t value = 0;
          in >> value;
          EXPECT_LT(value, read.domains.at(x));
          at = at * read.domains.at(x) + value;
        }
        std::int64_t cost = 0;
        in >> cost;
        EXPECT_NE(cost, fallback) << "a tuple repeats its function's default";
        costs.at(at) = cost;
      }
      if (arity == 1)
      {
        read.unary.at(scope[0]) = std::move(costs);
      }
      else
      {
        EXPECT_EQ(arity, 2U);
        read.pairs.emplace_back(scope.at(0), scope.at(1), std::move(costs));
      }
    }
    EXPECT_FALSE(in.fail()) << "the file ends early";
    std::string rest;
    in >> rest;
    EXPECT_TRUE(rest.empty()) << "more than the header announces: " << rest;
    return read;
  }

  TEST(CostNetwork, WcspHoldsEveryCostOfTheNetwork)
  {
    struct Case
    {
      std::uint32_t seed;
      pack_testing::RandomShape shape;
    };
    // Domains of one value (folded away), small and large domains, dense and sparse pairs.
    const Case cases[] = {
      {3, {6, 1, 4, 0.8, 5, 0.2}},
      {8, {20, 2, 30, 0.5, 8, 0.1}},
      {21, {40, 5, 120, 0.3, 12, 0.05}},
    };
    const Folder folder;
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.seed);
      EnergyTables tables = pack_testing::randomTables(c.shape, c.seed);
      // A clash beyond the start's cost, written as the forbidden cost.
      tables.pairs.front().energies.front() = 1e6F;
      const auto network = cpair::pack::buildCostNetwork(tables);
      const std::string path = folder.path() + "/network.wcsp";
      cpair::pack::writeWcsp(path, network);
      const ReadWcsp read = readWcsp(contents(path));
      ASSERT_EQ(read.variables, network.variables.size());
      EXPECT_EQ(read.top, network.start_cost + 1);
      std::size_t largest = 0;
      for (std::size_t x = 0; x < network.unary.size(); ++x)
      {
        EXPECT_EQ(read.domains[x], network.unary[x].size());
        EXPECT_EQ(read.unary[x], network.unary[x]) << "variable " << x;
        largest = std::max(largest, network.unary[x].size());
      }
      EXPECT_EQ(read.largest, largest);
      ASSERT_EQ(read.pairs.size(), network.pairs.size());
      for (std::size_t f = 0; f < network.pairs.size(); ++f)
      {
        const auto& [first, second, costs] = read.pairs[f];
        EXPECT_EQ(first, network.pairs[f].first);
        EXPECT_EQ(second, network.pairs[f].second);
        EXPECT_EQ(costs, network.pairs[f].costs) << "pair function " << f;
      }
    }
  }

  TEST(CostNetwork, WcspDefaultIsTheMostFrequentCostTheLowestOfEquals)
  {
    // Two variables of three values: the pair costs hold 0 and 5 twice each and 9 five times
    // (9 is the default); the unary costs of the first are 0, 2 and 2 (2 the default), of the
    // second 0, 1 and 3 (each once: the lowest, 0).
    cpair::pack::CostNetwork network;
    network.variables = {0, 1};
    network.unary = {{0, 2, 2}, {0, 1, 3}};
    network.pairs.push_back({0, 1, {0, 5, 9, 9, 0, 9, 9, 9, 5}});
    network.start_cost = 20;
    const Folder folder;
    cpair::pack::writeWcsp(folder.path() + "/network.wcsp", network);
    EXPECT_EQ(contents(folder.path() + "/network.wcsp"),
              "cpair_pack 2 3 3 21\n3 3\n"
              "1 0 2 1\n0 0\n"
              "1 1 0 2\n1 1\n2 3\n"
              "2 0 1 9 4\n0 0 0\n0 1 5\n1 1 0\n2 2 5\n");
  }

  TEST(CostNetwork, WcspDefaultOfLargeFunctionsIsTheirMostFrequentCost)
  {
    // One pair function of 60 x 70 costs per case, its default checked against a count
    // by std::map: costs all different, a planted winner among few values, two equally
    // frequent values (the lower wins), costs far apart and negative, many equal sums of
    // hash-colliding patterns (multiples of a large power of two).
    struct Case
    {
      const char* name;
      std::int64_t (*cost)(std::size_t k, std::mt19937& random);
    };
    const Case cases[] = {
      {"all different", [](std::size_t k, std::mt19937&) { return static_cast<std::int64_t>(4200 - k); }},
      {"planted winner",
       [](std::size_t k, std::mt19937& random) {
         return k % 3 == 0 ? std::int64_t{77} : static_cast<std::int64_t>(random() % 40);
       }},
      {"tie, the lower wins",
       [](std::size_t k, std::mt19937&) { return k % 2 == 0 ? std::int64_t{900} : std::int64_t{-3}; }},
      {"far apart",
       [](std::size_t k, std::mt19937& random) {
         return static_cast<std::int64_t>(random() % 7) * (std::int64_t{1} << 40) - (k % 5 == 0 ? 1 : 0);
       }},
      {"colliding multiples",
       [](std::size_t k, std::mt19937&) {
         return static_cast<std::int64_t>(k % 97) * (std::int64_t{1} << 56);
       }},
    };
    const Folder folder;
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::mt19937 random(5);
      cpair::pack::CostNetwork network;
      network.variables = {0, 1};
      network.unary = {std::vector<std::int64_t>(60, 0), std::vector<std::int64_t>(70, 0)};
      network.pairs.push_back({0, 1, {}});
      std::map<std::int64_t, std::size_t> counts;
      for (std::size_t k = 0; k < 60 * 70; ++k)
      {
        network.pairs.back().costs.push_back(c.cost(k, random));
        ++counts[network.pairs.back().costs.back()];
      }
      std::pair<std::int64_t, std::size_t> expected = *counts.begin();
      for (const auto& entry : counts)
      {
        if (entry.second > expected.second)
        {
          expected = entry;
        }
      }
      network.start_cost = 1;
      const std::string path = folder.path() + "/network.wcsp";
      cpair::pack::writeWcsp(path, network);
      const std::string text = contents(path);
      const std::string header = "\n2 0 1 " + std::to_string(expected.first) + " "
                                 + std::to_string(60 * 70 - expected.second) + "\n";
      EXPECT_NE(text.find(header), std::string::npos) << "expected" << header;
      EXPECT_EQ(readWcsp(text).pairs.at(0), std::make_tuple(std::size_t{0}, std::size_t{1},
                                                            network.pairs.back().costs));
    }
  }

  // Units count steps of the last decimal place: 1200 with 3 decimals is 1.200. With trim set,
  // trailing zeros go, and the point too if nothing follows it, which gives 1.2 and 0.
  TEST(CostNetwork, FormatsUnitsInItsDecimals)
  {
    const std::tuple<std::int64_t, int, bool, std::string> cases[] = {
      {12345, 3, true, "12.345"}, {-12345, 3, true, "-12.345"}, {-5, 3, true, "-0.005"},
      {1200, 3, true, "1.2"},     {1000, 3, false, "1.000"},    {0, 2, true, "0"},
      {-100, 2, false, "-1.00"},  {7, 0, true, "7"},
    };
    for (const auto& [units, decimals, trim, text] : cases)
    {
      EXPECT_EQ(cpair::pack::formatUnits(units, decimals, trim), text);
    }
  }

  TEST(Toulbar2Log, ReadsSolutionsAndBoundsFromCompleteLines)
  {
    const std::string text = "Initial lower and upper bounds: [534, 65566] 99.186%\n"
                             "New solution: 51.84 (0 backtracks, 87 nodes, depth 89)\n"
                             " 4 1 2\n"
                             "Optimality gap: [55.9, 51.84] 89.217 % (86 backtracks)\n"
                             "New solution: 50.07 (471 backtracks, 1032 nodes, depth 67)\n"
                             " 4 0";
    cpair::pack::Toulbar2Log log;
    // Carried from one call to the next, so that a log that has grown is read on from where the
    // last call stopped.
    std::size_t offset = 0;
    log.read(text, offset, 3);
    ASSERT_TRUE(log.solution);
    EXPECT_EQ(*log.solution, (std::vector<std::size_t>{4, 1, 2})); // the last one is incomplete
    EXPECT_DOUBLE_EQ(*log.best_cost, 50.07);
    // This is the figure from the first line; the 55.9 in the later gap line does not replace it.
    EXPECT_DOUBLE_EQ(*log.lower_bound, 534);
    EXPECT_FALSE(log.optimum);
    // The added text completes the line that ended in 4 0, so the second solution now replaces the
    // first.
    log.read(text + " 3\nOptimum: 50.07 in 500 backtracks\n", offset, 3);
    EXPECT_EQ(*log.solution, (std::vector<std::size_t>{4, 0, 3}));
    EXPECT_TRUE(log.optimum);
  }

  TEST(PackSolve, TimeLimitGivesTheBestSolutionNotProven)
  {
    const EnergyTables tables = hardTables();
    const Folder folder;
    std::vector<cpair::pack::ProgressReport> reports;
    cpair::pack::RunControl control;
    control.progress = [&](const cpair::pack::ProgressReport& r) { reports.push_back(r); };
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = cpair::pack::solvePacking(tables, namesOf(tables), folder.path(),
                                                   unpruned(1.0), toulbar2, control);
    const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Relies on the problem being too hard for one second; a solver that closed it in time would
    // fail here.
    EXPECT_FALSE(outcome.proven_optimal);
    EXPECT_NE(outcome.status.find("not proven optimal"), std::string::npos) << outcome.status;
    ASSERT_EQ(outcome.choice.size(), tables.unary.size());
    // A search cut short must still give a full assignment with a valid value index at each
    // position.
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      EXPECT_LT(outcome.choice[p], tables.unary[p].size());
    }
    if (outcome.lower_bound)
    {
      EXPECT_LE(*outcome.lower_bound, cpair::pack::assignmentEnergy(tables, outcome.choice));
    }
    EXPECT_LT(seconds, 15.0); // the limit ends the search, whatever toulbar2 does with it
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, "solve");
    EXPECT_TRUE(fs::exists(folder.path() + "/toulbar2.log"));
  }

  // Without a time limit the search ends on its budget of backtracks: the same solution and
  // status in every run, however loaded the machine, and the status says what ended it.
  TEST(PackSolve, BudgetOfBacktracksEndsTheSearchTheSameWayEveryRun)
  {
    const EnergyTables tables = hardTables();
    // One backtrack may end the search before toulbar2's first solution: the start stands.
    for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{40}})
    {
      SCOPED_TRACE(budget);
      cpair::pack::SolverSettings settings = unpruned(0.0);
      settings.backtracks = budget;
      std::vector<cpair::pack::SolveOutcome> outcomes;
      for (int run = 0; run < 2; ++run)
      {
        const Folder folder;
        outcomes.push_back(cpair::pack::solvePacking(tables, namesOf(tables), folder.path(),
                                                     settings, toulbar2, {}));
      }
      EXPECT_FALSE(outcomes[0].proven_optimal);
      EXPECT_NE(outcomes[0].status.find("not proven optimal: the search budget of "
                                        + std::to_string(budget) + " backtracks ended the search"),
                std::string::npos)
        << outcomes[0].status;
      EXPECT_EQ(outcomes[0].choice, outcomes[1].choice);
      EXPECT_EQ(outcomes[0].status, outcomes[1].status);
      ASSERT_EQ(outcomes[0].choice.size(), tables.unary.size());
    }
  }

  // A large design network is searched by neighbourhoods, which end on their own limits: the
  // same answer every run, a gap to the bound stated, and its energy the network's. A smaller
  // design network, or one given its own solver options, keeps the search that proves.
  TEST(PackSolve, LargeDesignNetworksGetTheNeighbourhoodSearch)
  {
    const EnergyTables large = pack_testing::randomTables({56, 88, 96, 0.3, 8, 0.1}, 5);
    std::size_t values = 0;
    for (const auto& costs : large.unary)
    {
      values += costs.size();
    }
    ASSERT_GE(values, 5000U);
    cpair::pack::SolverSettings settings = unpruned(0.0);
    settings.backtracks = 40;
    settings.design = true;
    std::vector<cpair::pack::SolveOutcome> outcomes;
    for (int run = 0; run < 2; ++run)
    {
      const Folder folder;
      outcomes.push_back(cpair::pack::solvePacking(large, namesOf(large), folder.path(), settings,
                                                   toulbar2, {}));
    }
    const auto& outcome = outcomes[0];
    EXPECT_FALSE(outcome.proven_optimal);
    EXPECT_NE(outcome.status.find("not proven optimal: the neighbourhood search for design ended "
                                  "the search (network cost "),
              std::string::npos)
      << outcome.status;
    EXPECT_NE(outcome.status.find("gap "), std::string::npos) << outcome.status;
    EXPECT_EQ(outcome.choice, outcomes[1].choice);
    EXPECT_EQ(outcome.status, outcomes[1].status);
    ASSERT_EQ(outcome.choice.size(), large.unary.size());
    const double energy = cpair::pack::assignmentEnergy(large, outcome.choice);
    const double slack = cpair::pack::buildCostNetwork(large).roundingSlack();
    const std::string cost = "network cost ";
    const auto at = outcome.status.find(cost);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(outcome.status.substr(at + cost.size())), energy, slack + 1e-3);
    ASSERT_TRUE(outcome.lower_bound.has_value());
    EXPECT_LT(*outcome.lower_bound, energy);

    // The same tables searched as packing, or as a design with options of its own: the budget.
    for (const bool design : {false, true})
    {
      SCOPED_TRACE(design);
      cpair::pack::SolverSettings other = settings;
      other.design = design;
      const Folder folder;
      const auto budget = cpair::pack::solvePacking(
        large, namesOf(large), folder.path(), other, toulbar2, {},
        design ? std::vector<std::string>{"-A"} : std::vector<std::string>{});
      EXPECT_NE(budget.status.find("the search budget of 40 backtracks"), std::string::npos)
        << budget.status;
    }

    // A small design network is still proven.
    const EnergyTables small = pack_testing::randomTables({8, 1, 4, 0.5, 7, 0.2}, 22);
    const Folder folder;
    const auto proven = cpair::pack::solvePacking(small, namesOf(small), folder.path(), settings,
                                                  toulbar2, {});
    EXPECT_TRUE(proven.proven_optimal) << proven.status;
    EXPECT_NEAR(cpair::pack::assignmentEnergy(small, proven.choice),
                pack_testing::bruteForceOptimum(small), 1e-2);
  }

  // A limit far beyond the clock's range is no limit (it used to overflow into one that had
  // passed already), and a limit that ends the search is stated as given.
  TEST(PackSolve, TimeLimitIsStatedAsGivenAndHugeOnesDoNotOverflow)
  {
    const EnergyTables easy = pack_testing::randomTables({8, 1, 4, 0.5, 7, 0.2}, 22);
    for (const double seconds : {5e7, 1e10, 1e300})
    {
      SCOPED_TRACE(seconds);
      const Folder folder;
      const auto outcome = cpair::pack::solvePacking(easy, namesOf(easy), folder.path(),
                                                     unpruned(seconds), toulbar2, {});
      EXPECT_TRUE(outcome.proven_optimal) << outcome.status;
    }
    const EnergyTables tables = hardTables();
    const Folder folder;
    const auto outcome = cpair::pack::solvePacking(tables, namesOf(tables), folder.path(),
                                                   unpruned(1.5), toulbar2, {});
    EXPECT_NE(outcome.status.find("the time limit of 1.5 s ended the"), std::string::npos)
      << outcome.status;
  }

  /// Processes whose command line names `text`.
  std::size_t processesNaming(const std::string& text)
  {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
      const std::string name = entry.path().filename().string();
      // In /proc the directories with purely numeric names are the processes.
      if (name.find_first_not_of("0123456789") != std::string::npos)
      {
        continue;
      }
      // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so the
      // search covers the whole command line and not just the program name.
      std::string command = contents(entry.path().string() + "/cmdline");
      if (command.find(text) != std::string::npos)
      {
        ++count;
      }
    }
    return count;
  }

  TEST(PackSolve, StopRequestKillsToulbar2)
  {
    const EnergyTables tables = hardTables();
    const Folder folder;
    cpair::pack::RunControl control;
    bool running = false;
    control.progress = [&](const cpair::pack::ProgressReport&) {
      running = running || processesNaming(folder.path() + "/.toulbar2-input-") > 0;
    };
    const auto start = std::chrono::steady_clock::now();
    control.stop_requested = [&] {
      return running && std::chrono::steady_clock::now() - start > std::chrono::seconds(1);
    };
    EXPECT_THROW(cpair::pack::solvePacking(tables, namesOf(tables), folder.path(), unpruned(60.0),
                                           toulbar2, control),
                 cpair::pack::PackStopped);
    EXPECT_TRUE(running);
    EXPECT_EQ(processesNaming(folder.path() + "/.toulbar2-input-"), 0U);
    EXPECT_FALSE(fs::exists(folder.path() + "/toulbar2.log"));
  }

  TEST(PackSolve, MissingSolverIsAnError)
  {
    const EnergyTables tables = pack_testing::randomTables({4, 2, 3, 0.5, 3, 0.1}, 3);
    const Folder folder;
    // A path inside the newly made, empty folder is certain not to exist.
    EXPECT_THROW(cpair::pack::solvePacking(tables, namesOf(tables), folder.path(), unpruned(5.0),
                                           folder.path() + "/no-such-solver", {}),
                 cpair::pack::PackError);
  }
}
