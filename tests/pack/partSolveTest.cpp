// Independent parts of a problem: which positions form them, and solving them one by one gives
// the optimum of the whole, with the whole's blocks back in place.

#include "packError.h"
#include "packSolve.h"
#include "partSolve.h"
#include "pruning.h"
#include "randomTables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{
  using cpair::pack::EnergyTables;
  using cpair::pack::PairBlock;
  namespace fs = std::filesystem;

  const char* const toulbar2 = "/usr/bin/toulbar2";

  using Folder = pack_testing::SolverFolder;
  using pack_testing::namesOf;

  PairBlock uniformBlock(std::size_t first, std::size_t second, const EnergyTables& tables,
                         float energy)
  {
    PairBlock block{first, second, tables.unary[first].size(), tables.unary[second].size(), {}};
    block.energies.assign(block.rows * block.columns, energy);
    block.energies.back() = -energy; // not a constant: a real block
    return block;
  }

  /// `second` after `first`, with no block between them.
  EnergyTables sideBySide(const EnergyTables& first, const EnergyTables& second)
  {
    EnergyTables both = first;
    const std::size_t shift = first.unary.size();
    both.unary.insert(both.unary.end(), second.unary.begin(), second.unary.end());
    for (PairBlock block : second.pairs)
    {
      block.first += shift;
      block.second += shift;
      both.pairs.push_back(std::move(block));
    }
    return both;
  }

  TEST(IndependentParts, GroupsPositionsJoinedByBlocksAboveTheThreshold)
  {
    // Positions 0-1 and 2-3 hold 1000 values each: enough for parts of their own; 4 and 5
    // are single small positions.
    EnergyTables tables;
    tables.unary = {std::vector<double>(500), std::vector<double>(500),
                    std::vector<double>(500), std::vector<double>(500),
                    std::vector<double>(3), std::vector<double>(4)};
    struct Case
    {
      const char* what;
      float link; ///< energy of the block 1-2
      double threshold;
      std::vector<std::vector<std::size_t>> parts;
    };
    const Case cases[] = {
      {"a weak link keeps two parts; small positions join the first",
       0.001F, 0.01, {{0, 1, 4, 5}, {2, 3}}},
      {"a strong link makes one part", 0.5F, 0.01, {{0, 1, 2, 3, 4, 5}}},
      {"no threshold: every block links", 0.001F, 0.0, {{0, 1, 2, 3, 4, 5}}},
    };
    for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      EnergyTables t = tables;
      t.pairs = {uniformBlock(0, 1, t, 2.0F), uniformBlock(1, 2, t, c.link),
                 uniformBlock(2, 3, t, 2.0F), uniformBlock(3, 4, t, 0.001F)};
      EXPECT_EQ(cpair::pack::independentParts(t, c.threshold), c.parts);
    }
    // Nothing large enough for a part of its own: all one part.
    EnergyTables small;
    small.unary = {{0.0, 1.0}, {0.0}, {2.0, 0.0}};
    EXPECT_EQ(cpair::pack::independentParts(small, 0.01),
              (std::vector<std::vector<std::size_t>>{{0, 1, 2}}));
  }

  TEST(SolveInParts, GivesTheOptimumOfEachPartAndPutsTheBlocksBack)
  {
    const pack_testing::RandomShape shape{40, 20, 40, 0.3, 6, 0.1};
    const EnergyTables first = pack_testing::randomTables(shape, 7);
    const EnergyTables second = pack_testing::randomTables(shape, 8);
    EnergyTables whole = sideBySide(first, second);
    // A weak block between the two: below the pair threshold, so they stay apart.
    whole.pairs.push_back(uniformBlock(first.unary.size() - 1, first.unary.size(), whole, 0.004F));
    const EnergyTables before = whole;
    ASSERT_EQ(cpair::pack::independentParts(whole, 0.01).size(), 2U);

    cpair::pack::SolverSettings settings;
    const Folder folder;
    const auto outcome = cpair::pack::solveInParts(whole, namesOf(whole), folder.path(), settings,
                                                   toulbar2, {}, 2);
    ASSERT_EQ(outcome.choice.size(), whole.unary.size());
    EXPECT_TRUE(outcome.proven_optimal) << outcome.status;
    EXPECT_NE(outcome.status.find("2 independent parts"), std::string::npos) << outcome.status;

    // Each part alone: the same choice, position by position.
    std::vector<std::size_t> alone;
    for (const EnergyTables* part : {&first, &second})
    {
      const Folder own;
      const auto solved = cpair::pack::solvePacking(*part, namesOf(*part), own.path(), settings,
                                                    toulbar2, {});
      ASSERT_TRUE(solved.proven_optimal) << solved.status;
      alone.insert(alone.end(), solved.choice.begin(), solved.choice.end());
    }
    EXPECT_NEAR(cpair::pack::assignmentEnergy(before, outcome.choice),
                cpair::pack::assignmentEnergy(before, alone), 0.01);
    ASSERT_TRUE(outcome.lower_bound.has_value());
    EXPECT_LE(*outcome.lower_bound, cpair::pack::assignmentEnergy(before, outcome.choice));

    // The blocks are the whole's again, untouched.
    ASSERT_EQ(whole.pairs.size(), before.pairs.size());
    for (std::size_t b = 0; b < whole.pairs.size(); ++b)
    {
      EXPECT_EQ(whole.pairs[b].energies, before.pairs[b].energies) << "block " << b;
    }
    // One log of both parts; no part's folder is left.
    std::ifstream log(folder.path() + "/toulbar2.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("== part 1 of 2"), std::string::npos);
    EXPECT_NE(text.str().find("== part 2 of 2"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(folder.path()))
    {
      EXPECT_EQ(entry.path().filename(), "toulbar2.log");
    }
  }

  TEST(SolveInParts, StopRequestEndsEveryPartAndLeavesNoFolder)
  {
    const pack_testing::RandomShape shape{40, 20, 40, 0.3, 6, 0.1};
    EnergyTables whole = sideBySide(pack_testing::randomTables(shape, 11),
                                    pack_testing::randomTables(shape, 12));
    const EnergyTables before = whole;
    cpair::pack::RunControl control;
    control.stop_requested = [] { return true; };
    const Folder folder;
    EXPECT_THROW(cpair::pack::solveInParts(whole, namesOf(whole), folder.path(), {}, toulbar2,
                                           control, 2),
                 cpair::pack::PackStopped);
    EXPECT_TRUE(fs::is_empty(folder.path()));
    for (std::size_t b = 0; b < whole.pairs.size(); ++b)
    {
      EXPECT_EQ(whole.pairs[b].energies, before.pairs[b].energies) << "block " << b;
    }
  }
}
