// Option values and messages through the binary: values that cannot give finite energies or
// that are not numbers are usage errors naming the option and what it takes, failures name
// what the user wrote, standard output carries only what the command writes, and the search
// limits of cpair pack do what they say.

#include "runCpair.h"
#include "testStructures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
  using testing_support::dataFile;
  using testing_support::readFile;

  /// The files the rows name, made once: conformer sets, parameter files and structures.
  class Fixtures
  {
  public:
    static const Fixtures& get()
    {
      static const Fixtures fixtures;
      return fixtures;
    }

    /// `arguments` with {BPTI}, {FOLDER}, {ARG}, {WIDE}, {NOTYR}, {NULRES}, {HEXAGONAL}
    /// replaced by their paths.
    std::vector<std::string> expand(const std::vector<std::string>& arguments,
                                    const std::string& folder) const
    {
      std::vector<std::string> expanded;
      for (std::string argument : arguments)
      {
        for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
               {"{BPTI}", bpti}, {"{FOLDER}", folder}, {"{ARG}", arg}, {"{WIDE}", wide},
               {"{NOTYR}", no_tyr}, {"{NULRES}", nul_resfile}, {"{HEXAGONAL}", hexagonal}})
        {
          const auto at = argument.find(name);
          if (at != std::string::npos)
          {
            argument.replace(at, name.size(), path);
          }
        }
        expanded.push_back(argument);
      }
      return expanded;
    }

  private:
    Fixtures() : folder_(cli_testing::scratch("cli-option-fixtures"))
    {
      bpti = dataFile("structures/bpti.pdb");
      arg = folder_ + "/arg53.pdb";
      const cli_testing::Run made =
        cli_testing::runCpair({"conformers", bpti, "--residue", "I:53", "--max", "3", "-o", arg});
      if (made.status != 0)
      {
        throw std::runtime_error("cpair conformers failed: " + made.err);
      }
      const std::string amber = readFile(dataFile("Amber/amber96.ini"));

      // CT's R* at 40 A: the CB atoms two rotamers share have no finite energy.
      wide = folder_ + "/wide.ini";
      std::ofstream wide_out(wide);
      std::istringstream lines(amber);
      bool lennard_jones = false;
      for (std::string line; std::getline(lines, line);)
      {
        if (!line.empty() && line[0] == '[')
        {
          lennard_jones = line == "[LennardJones]";
        }
        std::istringstream fields(line);
        std::string version;
        std::string type;
        fields >> version >> type;
        if (lennard_jones && type == "CT")
        {
          std::string radius;
          std::string rest;
          fields >> radius;
          std::getline(fields, rest);
          line = version + " CT 40.0" + rest;
        }
        wide_out << line << '\n';
      }

      // No TYR template: the conformer set of TYR 10 has no charges.
      no_tyr = folder_ + "/no-tyr.ini";
      std::ofstream no_tyr_out(no_tyr);
      std::istringstream again(amber);
      for (std::string line; std::getline(again, line);)
      {
        if (line.find("TYR:") == std::string::npos)
        {
          no_tyr_out << line << '\n';
        }
      }

      nul_resfile = folder_ + "/nul.resfile";
      std::ofstream(nul_resfile) << std::string("NATRO\nstart\n10 I PIKAA F\0W\n", 28);

      // BALL knows no space group "H 3" and says so on std::cout.
      hexagonal = folder_ + "/hexagonal.pdb";
      std::ofstream(hexagonal)
        << "CRYST1   80.000   80.000   80.000  90.00  90.00 120.00 H 3           9          \n"
        << readFile(bpti);
    }

    std::string folder_;

  public:
    std::string bpti;
    std::string arg;
    std::string wide;
    std::string no_tyr;
    std::string nul_resfile;
    std::string hexagonal;
  };

  struct MessageCase
  {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string message; ///< in the one ERROR line
  };

  class OptionChecks : public ::testing::TestWithParam<MessageCase>
  {
  };

  TEST_P(OptionChecks, OneErrorLineWithTheExitStatusAndNothingWritten)
  {
    const MessageCase& c = GetParam();
    const cli_testing::ScratchFolder scratch("cli-option-checks");
    const cli_testing::Run run =
      cli_testing::runCpair(Fixtures::get().expand(c.arguments, scratch.path()));
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::vector<std::string> errors = cli_testing::linesStartingWith(run.err, "ERROR: ");
    ASSERT_EQ(errors.size(), 1U) << run.err;
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
    EXPECT_LT(errors[0].size(), 400U) << "not compact: " << errors[0];
    EXPECT_EQ(run.out, "");
    for (const char* file : {"t.txt", "out/packed.pdb", "out/summary.txt"})
    {
      EXPECT_FALSE(fs::exists(scratch.path() + "/" + file)) << file;
    }
  }

  const std::vector<std::string> table = {"table", "{ARG}", "{ARG}", "-o", "{FOLDER}/t.txt"};
  const std::vector<std::string> pack = {"pack", "{BPTI}", "-o", "{FOLDER}/out", "--positions",
                                         "I:10,I:53", "--max", "2"};

  std::vector<std::string> with(const std::vector<std::string>& command,
                                const std::vector<std::string>& more)
  {
    std::vector<std::string> all = command;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, OptionChecks,
    ::testing::Values(
      // Values beyond which energies leave single precision: refused with the range.
      MessageCase{"RadiusScaling", with(table, {"--radius-scaling", "1000"}), 2,
                  "--radius-scaling: '1000' is not a number greater than 0 and at most 2"},
      MessageCase{"EsWeight", with(table, {"--es-weight", "1e30"}), 2,
                  "--es-weight: '1e30' is not a number from -1e+06 to 1e+06"},
      MessageCase{"PackWeight", with(pack, {"--hbond-weight", "-2e6"}), 2,
                  "--hbond-weight: '-2e6' is not a number from -1e+06 to 1e+06"},
      MessageCase{"RadiusScalingAsKey", with(table, {"--option", "vdw_radius_scaling=5"}), 2,
                  "--option: option 'vdw_radius_scaling' has value '5'; expected a number "
                  "greater than 0 and at most 2"},
      MessageCase{"HydrogenBondDepth", with(pack, {"--option", "hbond_well_depth=1e30"}), 2,
                  "--option: option 'hbond_well_depth' has value 1e+30"},
      // A bad value of a library key is the command line's mistake, not the input file's.
      MessageCase{"KeyValueTable", with(table, {"--option", "vdw_method=7"}), 2,
                  "--option: option 'vdw_method' has value '7'; expected 0 (plain) or 1 "
                  "(softened)"},
      MessageCase{"KeyValuePack", with(pack, {"--option", "distance_cutoff=abc"}), 2,
                  "--option: option 'distance_cutoff' has value 'abc'; expected a finite number"},
      MessageCase{"KeyValueScore",
                  {"score", "{BPTI}", "--option", "eef1_switch_on=-1"}, 2,
                  "--option: option 'eef1_switch_on' has value '-1'"},
      // Not numbers, and ranges written compactly (not DBL_MAX's 309 digits).
      MessageCase{"ExpandNotANumber", with(pack, {"--expand", "nan"}), 2,
                  "--expand: 'nan' is not a finite number"},
      MessageCase{"ExpandNegative", with(pack, {"--expand", "-1"}), 2,
                  "--expand: '-1' is not a finite number of at least 0"},
      MessageCase{"ExpandBeyondFloat", with(pack, {"--expand", "1e39"}), 2,
                  "--expand: '1e39' is not a finite number"},
      MessageCase{"SolverTimeInfinite", with(pack, {"--solver-time", "inf"}), 2,
                  "--solver-time: 'inf' is not a finite number"},
      MessageCase{"Onset", with(pack, {"--repulsion-onset", "2"}), 2,
                  "--repulsion-onset: '2' is not a number from 0.01 to 0.99"},
      MessageCase{"Model", with(pack, {"--model", "-1"}), 2,
                  "--model: '-1' is not a whole number of at least 0"},
      MessageCase{"CutoffNotANumber", with(table, {"--cutoff", "nan"}), 2,
                  "--cutoff: 'nan' is not a finite number"},
      // A resfile byte that would cut the message short is shown escaped.
      MessageCase{"ResfileNul", {"pack", "{BPTI}", "-o", "{FOLDER}/out", "--resfile", "{NULRES}"},
                  2, "line 3: '10 I PIKAA F\\x00W' holds a control byte (NUL)"},
      // Parameters that give a close contact no finite energy: no table with inf or NaN (the
      // rows run on threads: any of the overflowing pairs may be named).
      MessageCase{"InfiniteCell", with(table, {"--ff-params", "{WIDE}"}), 1,
                  "has no finite energy (van der Waals inf"},
      // Failures name the position as written, not BALL's numbering of the conformer set.
      MessageCase{"ConformerSetByPosition", with(pack, {"--charges", "{NOTYR}"}), 1,
                  "conformer set TYR of I:10: no AMBER template 'TYR' in"}),
    [](const ::testing::TestParamInfo<MessageCase>& row) { return std::string(row.param.name); });

  struct OutputCase
  {
    const char* name;
    std::vector<std::string> arguments;
    std::string first_line; ///< how standard output begins
  };

  class StandardOutput : public ::testing::TestWithParam<OutputCase>
  {
  };

  // BALL's CrystalInfo writes 'Space Group "H 3" unknown' to std::cout: it goes to standard
  // error as one of BALL's messages, and standard output holds the command's output alone.
  TEST_P(StandardOutput, HoldsOnlyWhatTheCommandWrites)
  {
    const OutputCase& c = GetParam();
    const cli_testing::ScratchFolder scratch("cli-option-stdout");
    const cli_testing::Run run =
      cli_testing::runCpair(Fixtures::get().expand(c.arguments, scratch.path()));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(c.first_line, 0), 0U) << run.out.substr(0, 200);
    EXPECT_EQ(run.out.find("Space Group"), std::string::npos);
    EXPECT_NE(run.err.find("BALL: Space Group \"H 3"), std::string::npos) << run.err;
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, StandardOutput,
    ::testing::Values(
      OutputCase{"Score", {"score", "{HEXAGONAL}", "--positions", "I:53"}, "# cpair score of"},
      OutputCase{"Conformers",
                 {"conformers", "{HEXAGONAL}", "--residue", "I:53", "--max", "2", "-o", "-"},
                 "HEADER"}),
    [](const ::testing::TestParamInfo<OutputCase>& row) { return std::string(row.param.name); });

  // More workers than cores only share them: the run says how many it used.
  TEST(PackThreads, AreCappedAtTheCoresAndTheJobs)
  {
    const cli_testing::ScratchFolder scratch("cli-option-threads");
    const cli_testing::Run run = cli_testing::runCpair(
      Fixtures::get().expand(with(pack, {"--threads", "10000"}), scratch.path()));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto at = run.err.find(") with ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const unsigned workers = static_cast<unsigned>(std::stoul(run.err.substr(at + 7)));
    EXPECT_GE(workers, 1U);
    EXPECT_LE(workers, std::max(1U, std::thread::hardware_concurrency())) << run.err;
    EXPECT_EQ(run.err.find("10000 workers"), std::string::npos) << run.err;
  }

  std::string statusLine(const std::string& summary)
  {
    for (const std::string& line : cli_testing::linesStartingWith(summary, ""))
    {
      if (line.find("optimal") != std::string::npos)
      {
        return line;
      }
    }
    return "";
  }

  // A time limit beyond the clock's range used to overflow into one that had passed.
  TEST(PackSolverTime, HugeLimitSolvesNormally)
  {
    const cli_testing::ScratchFolder scratch("cli-option-huge-time");
    const cli_testing::Run run = cli_testing::runCpair(
      Fixtures::get().expand(with(pack, {"--solver-time", "1e10"}), scratch.path()));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string status = statusLine(readFile(scratch.path() + "/out/summary.txt"));
    EXPECT_NE(status.find("proven optimal"), std::string::npos) << status;
    EXPECT_EQ(status.find("not proven"), std::string::npos) << status;
    EXPECT_EQ(run.err.find("time limit"), std::string::npos) << run.err;
  }

  // The limit covers the whole solve, pruning included, and is stated as the user gave it.
  TEST(PackSolverTime, LimitEndingTheSolveIsStatedAsGiven)
  {
    const cli_testing::ScratchFolder scratch("cli-option-tiny-time");
    const cli_testing::Run run = cli_testing::runCpair(
      {"pack", dataFile("structures/bpti.pdb"), "-o", scratch.path() + "/out", "--solver-time",
       "0.001"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string status = statusLine(readFile(scratch.path() + "/out/summary.txt"));
    EXPECT_NE(status.find("not proven optimal: the time limit of 0.001 s ended the"),
              std::string::npos)
      << status;
    EXPECT_TRUE(fs::exists(scratch.path() + "/out/packed.pdb"));
  }

  // The default search ends on proving the optimum or on a budget of backtracks, never on the
  // clock: two runs write the same files.
  TEST(PackDefaultSearch, TwoRunsWriteTheSameFiles)
  {
    const cli_testing::ScratchFolder scratch("cli-option-same");
    for (const char* name : {"/one", "/two"})
    {
      const cli_testing::Run run =
        cli_testing::runCpair({"pack", dataFile("structures/bpti.pdb"), "-o",
                               scratch.path() + name, "--threads", name[1] == 'o' ? "1" : "3"});
      ASSERT_EQ(run.status, 0) << run.err;
    }
    const auto one = cli_testing::runFolderFiles(scratch.path() + "/one");
    const auto two = cli_testing::runFolderFiles(scratch.path() + "/two");
    ASSERT_GE(one.size(), 4U);
    EXPECT_TRUE(one == two) << "the run folders differ";
    EXPECT_NE(statusLine(one.at("summary.txt")).find("proven optimal"), std::string::npos);
  }
}

namespace
{
  /// The total energy line and the table of chosen conformers of a summary.txt.
  std::vector<std::string> choicesOf(const std::string& summary)
  {
    std::vector<std::string> kept;
    std::istringstream lines(summary);
    bool in_table = false;
    for (std::string line; std::getline(lines, line);)
    {
      in_table = in_table || line.rfind("position", 0) == 0;
      if (in_table || line.rfind("total energy", 0) == 0)
      {
        kept.push_back(line);
      }
    }
    return kept;
  }

  // Windows so tight that the problem without its guard would lose the optimum: the conformers
  // that better a solution at their position come back, and bpti gets the choices and the
  // energy of every conformer.
  TEST(PackPairWindow, ConformersItLeftOutComeBackWhereTheyBetterTheSolution)
  {
    const cli_testing::ScratchFolder scratch("cli-option-pair-window");
    const auto packWithWindow = [&](const std::string& window) {
      const std::string out = scratch.path() + "/w" + window;
      const cli_testing::Run run = cli_testing::runCpair(
        {"pack", dataFile("structures/bpti.pdb"), "-o", out, "--pair-window", window});
      EXPECT_EQ(run.status, 0) << run.err;
      return readFile(out + "/summary.txt");
    };
    const std::string every = packWithWindow("0");
    EXPECT_EQ(every.find("outside the pair window"), std::string::npos);
    for (const char* window : {"0.5", "3"})
    {
      SCOPED_TRACE(window);
      const std::string windowed = packWithWindow(window);
      EXPECT_NE(windowed.find("outside the pair window"), std::string::npos) << "no conformer left out";
      EXPECT_EQ(choicesOf(windowed), choicesOf(every));
    }
  }
}
