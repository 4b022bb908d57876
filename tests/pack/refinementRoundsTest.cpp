// A refinement round keeps the energies of the positions it does not refine: the problem it
// solves must be the one computing everything again gives, pair window and its guard included.

#include "packRun.h"
#include "packSettings.h"
#include "../testStructures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
  struct RefinedRun
  {
    cpair::pack::PackResult result;
    std::vector<std::string> notes;
  };

  RefinedRun packRefined(const std::string& structure, unsigned rounds, double pair_window,
                         bool reuse, const std::string& folder, unsigned workers = 1)
  {
    cpair::pack::PackSettings settings;
    settings.structure = std::string(CPAIR_TEST_DATA_DIR) + "/" + structure;
    settings.output = testing_support::scratchFolder(folder);
    settings.refinement_rounds = rounds;
    settings.pair_window = pair_window;
    settings.reuse_round_energies = reuse;
    settings.keep_energies = true;
    // The sampling and the clashes these structures were chosen for: rounds must run.
    settings.request.sd_expansion = cpair::pack::SdExpansion::buried;
    settings.refinement_scope = cpair::pack::ClashScope::all;
    RefinedRun run;
    cpair::pack::RunControl control;
    control.note = [&](const std::string& text) { run.notes.push_back(text); };
    if (workers > 1)
    {
      cpair::pack::ProcessExecutor executor(workers);
      run.result = cpair::pack::runPack(settings, executor, control);
    }
    else
    {
      cpair::pack::SerialExecutor executor;
      run.result = cpair::pack::runPack(settings, executor, control);
    }
    return run;
  }

  void expectSameProblem(const RefinedRun& one, const RefinedRun& other)
  {
    ASSERT_TRUE(one.result.energies && other.result.energies);
    const cpair::pack::EnergyTables& a = one.result.energies->tables;
    const cpair::pack::EnergyTables& b = other.result.energies->tables;
    EXPECT_EQ(one.result.energies->values, other.result.energies->values);
    EXPECT_EQ(a.unary, b.unary);
    ASSERT_EQ(a.pairs.size(), b.pairs.size());
    for (std::size_t k = 0; k < a.pairs.size(); ++k)
    {
      EXPECT_EQ(a.pairs[k].first, b.pairs[k].first);
      EXPECT_EQ(a.pairs[k].second, b.pairs[k].second);
      EXPECT_EQ(a.pairs[k].energies, b.pairs[k].energies)
        << "block " << a.pairs[k].first << " x " << a.pairs[k].second;
    }
    EXPECT_EQ(one.result.energies->choice, other.result.energies->choice);
    EXPECT_DOUBLE_EQ(one.result.total, other.result.total);
  }

  std::size_t notesWith(const RefinedRun& run, const std::string& text)
  {
    std::size_t count = 0;
    for (const std::string& note : run.notes)
    {
      count += note.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  struct ReuseCase
  {
    const char* structure;
    unsigned rounds;
    double pair_window; ///< 0: every conformer pair computed
    bool guard_in_refinement; ///< the window's guard takes conformers in after a refinement
  };

  class RefinementReuse : public testing::TestWithParam<ReuseCase>
  {
  };

  // 4cup's guard takes positions in during its refinement rounds, unrefined ones among them:
  // their blocks with unrefined neighbours are computed then, not kept.
  TEST_P(RefinementReuse, KeptEnergiesGiveTheProblemComputedAgain)
  {
    const ReuseCase& c = GetParam();
    const std::string name = std::string(c.structure).substr(11, 4);
    const RefinedRun kept = packRefined(c.structure, c.rounds, c.pair_window, true,
                                        "refine-kept-" + name);
    const RefinedRun again = packRefined(c.structure, c.rounds, c.pair_window, false,
                                         "refine-again-" + name);
    // Refinement rounds ran (and in some, the window's guard took conformers in).
    ASSERT_GE(notesWith(kept, "refinement round"), 1U);
    ASSERT_EQ(notesWith(kept, "refinement round"), notesWith(again, "refinement round"));
    if (c.guard_in_refinement)
    {
      std::size_t guard_after_refinement = 0;
      bool refining = false;
      for (const std::string& note : kept.notes)
      {
        refining = refining || note.find("refinement round") != std::string::npos;
        guard_after_refinement +=
          refining && note.find("the pair window left out a better conformer") != std::string::npos;
      }
      EXPECT_GE(guard_after_refinement, 1U);
    }
    expectSameProblem(kept, again);
  }

  // The guard computes the blocks of the conformers it takes in on the run's threads: each
  // block must land where one thread puts it, whatever the order they finish in.
  TEST(GuardThreads, BlocksTakenInOnSeveralThreadsAreThoseOfOne)
  {
    const RefinedRun one = packRefined("structures/4cup.pdb", 2, 15.0, true, "guard-one-thread");
    const RefinedRun several =
      packRefined("structures/4cup.pdb", 2, 15.0, true, "guard-four-threads", 4);
    // The guard took conformers in: the blocks compared include recomputed ones.
    ASSERT_GE(notesWith(several, "the pair window left out a better conformer"), 1U);
    EXPECT_EQ(notesWith(one, "the pair window left out a better conformer"),
              notesWith(several, "the pair window left out a better conformer"));
    expectSameProblem(one, several);
  }

  INSTANTIATE_TEST_SUITE_P(Structures, RefinementReuse,
                           testing::Values(ReuseCase{"structures/4cup.pdb", 2, 15.0, true},
                                           ReuseCase{"structures/1dpx.pdb", 2, 15.0, false},
                                           ReuseCase{"structures/2erl.pdb", 1, 0.0, false}));
}
