// PackSettings::hand_over_run_data: the caller gets what the run built and the run folder is
// the same byte for byte as without it.

#include "packRun.h"
#include "positionSelection.h"
#include "../testStructures.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
  cpair::pack::PackResult packBpti(const std::string& output, bool hand_over, bool baseline)
  {
    cpair::pack::PackSettings settings;
    settings.structure = testing_support::dataFile("structures/bpti.pdb");
    settings.output = output;
    for (const char* residue : {"I:15", "I:17", "I:39", "I:44"})
    {
      settings.request.selection.positions.push_back(
        cpair::pack::parseResidueGroup(residue, "test"));
    }
    settings.request.max_rotamers = 5;
    settings.baseline = baseline;
    settings.hand_over_run_data = hand_over;
    cpair::pack::SerialExecutor executor;
    return cpair::pack::runPack(settings, executor, {});
  }
}

TEST(RunDataHandOver, TheCallerOwnsTheRunDataAndTheFilesStayTheSame)
{
  for (const bool baseline : {false, true})
  {
    const std::string kind = baseline ? "baseline" : "solved";
    SCOPED_TRACE(kind);
    const std::string freed_folder = testing_support::scratchFolder("hand-over-freed-" + kind);
    const std::string kept_folder = testing_support::scratchFolder("hand-over-kept-" + kind);
    const cpair::pack::PackResult freed = packBpti(freed_folder + "/out", false, baseline);
    const cpair::pack::PackResult kept = packBpti(kept_folder + "/out", true, baseline);
    EXPECT_EQ(freed.run_data, nullptr);
    ASSERT_NE(kept.run_data, nullptr);
    EXPECT_EQ(kept.run_data.use_count(), 1); // nothing inside the library holds on to it
    for (const std::string file : {"summary.txt", "packed.pdb", "unary.txt"})
    {
      if (baseline && file == "unary.txt")
      {
        continue; // a baseline run computes no energies
      }
      SCOPED_TRACE(file);
      const std::string written = testing_support::readFile(freed_folder + "/out/" + file);
      EXPECT_FALSE(written.empty());
      EXPECT_EQ(testing_support::readFile(kept_folder + "/out/" + file), written);
    }
  }
}
