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
#include <sstream>

namespace
{
  using cpair::pack::EnergyTables;
  namespace fs = std::filesystem;

  const char* const toulbar2 = "/usr/bin/toulbar2";

  class Folder
  {
  public:
    Folder()
    {
      std::string pattern = (fs::temp_directory_path() / "cpair_solve_XXXXXX").string();
      path_ = ::mkdtemp(pattern.data());
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
  };


  cpair::pack::NetworkNames namesOf(const EnergyTables& tables)
  {
    cpair::pack::NetworkNames names;
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      names.variables.push_back("pos_A_" + std::to_string(p + 1));
      names.values.emplace_back();
      for (std::size_t v = 0; v < tables.unary[p].size(); ++v)
      {
        names.values.back().push_back("LEU_" + std::to_string(v + 1));
      }
    }
    return names;
  }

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
    EXPECT_EQ(hinted.positionValues(hinted.start), best);
    EXPECT_LE(hinted.start_cost, plain.start_cost);
    // A hint without a value at one position still starts no worse than none.
    std::vector<std::size_t> holed = best;
    holed[2] = static_cast<std::size_t>(-1);
    const auto filled = cpair::pack::buildCostNetwork(tables, 3, &holed);
    EXPECT_LE(filled.start_cost, plain.start_cost);
    EXPECT_EQ(filled.cost(filled.start), filled.start_cost);
  }

  TEST(CostNetwork, IsWrittenTheSameWayEachTimeAndCapsClashesAtTheStartCost)
  {
    EnergyTables tables = pack_testing::randomTables({12, 1, 6, 0.6, 5, 0.2}, 5);
    tables.pairs.front().energies.front() = 1e6F;
    const auto names = namesOf(tables);
    const Folder folder;
    const auto first = cpair::pack::buildCostNetwork(tables);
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
        ASSERT_LE(cost, first.start_cost + 1);
      }
    }
  }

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
    std::size_t offset = 0;
    log.read(text, offset, 3);
    ASSERT_TRUE(log.solution);
    EXPECT_EQ(*log.solution, (std::vector<std::size_t>{4, 1, 2})); // the last one is incomplete
    EXPECT_DOUBLE_EQ(*log.best_cost, 50.07);
    EXPECT_DOUBLE_EQ(*log.lower_bound, 534);
    EXPECT_FALSE(log.optimum);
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
    EXPECT_FALSE(outcome.proven_optimal);
    EXPECT_NE(outcome.status.find("not proven optimal"), std::string::npos) << outcome.status;
    ASSERT_EQ(outcome.choice.size(), tables.unary.size());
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
      if (name.find_first_not_of("0123456789") != std::string::npos)
      {
        continue;
      }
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
    EXPECT_THROW(cpair::pack::solvePacking(tables, namesOf(tables), folder.path(), unpruned(5.0),
                                           folder.path() + "/no-such-solver", {}),
                 cpair::pack::PackError);
  }
}
