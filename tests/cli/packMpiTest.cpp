// cpair pack under mpirun: the files of one process whatever the ranks, a rank that fails
// failing the run with a message that names it and its jobs, and a stop through mpirun that
// leaves no process and no temporary file behind.

#include "runCpair.h"
#include "testStructures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
  using cli_testing::EnvironmentSetting;

  const std::string bpti_file = testing_support::dataFile("structures/bpti.pdb");

  /// `mpirun -n RANKS cpair ARGUMENTS...`: more ranks than cores allowed, and root as in CI.
  std::vector<std::string> mpirun(int ranks, const std::vector<std::string>& arguments)
  {
    std::vector<std::string> command = {CPAIR_MPIEXEC, "--oversubscribe", "-n",
                                        std::to_string(ranks)};
    if (::geteuid() == 0)
    {
      command.push_back("--allow-run-as-root");
    }
    command.push_back(CPAIR_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  /// The fields of /proc/PID/stat after the command name: state, parent, ...
  std::optional<std::vector<std::string>> processStat(pid_t pid)
  {
    std::string text;
    try
    {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    catch (const std::exception&)
    {
      return std::nullopt; // it ended while we read
    }
    const auto close = text.rfind(')');
    if (close == std::string::npos)
    {
      return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
    {
      fields.push_back(field);
    }
    return fields;
  }

  /// Whether the process exists and is not a zombie.
  bool running(pid_t pid)
  {
    const auto stat = processStat(pid);
    return stat && !stat->empty() && stat->front() != "Z";
  }

  std::vector<pid_t> childrenOf(pid_t parent)
  {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos)
      {
        continue;
      }
      const auto pid = static_cast<pid_t>(std::stol(name));
      const auto stat = processStat(pid);
      if (stat && stat->size() > 1 && (*stat)[1] == std::to_string(parent) && running(pid))
      {
        children.push_back(pid);
      }
    }
    return children;
  }

  /// The MPI rank of a process that mpirun started, from its environment; -1 if none.
  int rankOf(pid_t pid)
  {
    const std::string key = "OMPI_COMM_WORLD_RANK=";
    try
    {
      std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      for (std::string entry; std::getline(in, entry, '\0');)
      {
        if (entry.rfind(key, 0) == 0)
        {
          return std::stoi(entry.substr(key.size()));
        }
      }
    }
    catch (const std::exception&)
    {
    }
    return -1;
  }

  /** The processes of `pids` still running a few seconds after mpirun ended (which sends
      SIGKILL to what is left one second after SIGTERM). */
  std::vector<pid_t> stillRunning(const std::vector<pid_t>& pids)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<pid_t> left = pids;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::vector<pid_t> now;
      for (const pid_t pid : left)
      {
        if (running(pid))
        {
          now.push_back(pid);
        }
      }
      left = now;
    }
    return left;
  }

  /** Waits until rank `rank` of the job under `launcher` runs a forked worker (the energies
      are being computed) and returns the rank's process and that worker; {-1, -1} after a
      minute. */
  std::pair<pid_t, pid_t> rankAndWorker(pid_t launcher, int rank)
  {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up)
    {
      for (const pid_t child : childrenOf(launcher))
      {
        if (rankOf(child) == rank)
        {
          const std::vector<pid_t> workers = childrenOf(child);
          if (!workers.empty())
          {
            return {child, workers.front()};
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {-1, -1};
  }

  class PackOverMpi : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (std::string(CPAIR_MPIEXEC).empty())
      {
        GTEST_SKIP() << "cpair is built without MPI (no Open MPI found, or CPAIR_MPI off): "
                        "the runs under mpirun are not tested";
      }
      if (::access(CPAIR_MPIEXEC, X_OK) != 0)
      {
        GTEST_SKIP() << CPAIR_MPIEXEC << " is not installed: the runs under mpirun are not tested";
      }
      if (::geteuid() == 0)
      {
        root_ = std::make_unique<EnvironmentSetting>("OMPI_ALLOW_RUN_AS_ROOT", "1");
        root_confirmed_ = std::make_unique<EnvironmentSetting>("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1");
      }
    }

  private:
    std::unique_ptr<EnvironmentSetting> root_;
    std::unique_ptr<EnvironmentSetting> root_confirmed_;
  };

  // The blocks arrive in any order from any rank; tables, unary energies, the network and the
  // packed structure must not show it. Without tables the pair numbers travel as floats; the
  // packing terms add to them on the ranks.
  class PackOverMpiOptions : public PackOverMpi,
                             public ::testing::WithParamInterface<std::vector<std::string>>
  {
  };

  TEST_P(PackOverMpiOptions, ThreeRanksWriteTheFilesOfOneProcess)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-mpi-same");
    const std::vector<std::string>& options = GetParam();
    std::vector<std::string> plain = {"pack", bpti_file, "-o", scratch.path() + "/one",
                                      "--threads", "2"};
    plain.insert(plain.end(), options.begin(), options.end());
    const cli_testing::Run one = cli_testing::runCpair(plain);
    ASSERT_EQ(one.status, 0) << one.err;

    std::vector<std::string> ranked = {"pack", bpti_file, "-o", scratch.path() + "/three",
                                       "--threads", "1"};
    ranked.insert(ranked.end(), options.begin(), options.end());
    const cli_testing::Run three = cli_testing::runProgram(mpirun(3, ranked));
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_NE(three.err.find("blocks over 2 ranks"), std::string::npos) << three.err;

    const auto expected = cli_testing::runFolderFiles(scratch.path() + "/one");
    const auto found = cli_testing::runFolderFiles(scratch.path() + "/three");
    ASSERT_GE(expected.size(), 3U) << "unary.txt, packed.pdb, summary.txt";
    ASSERT_EQ(expected.size(), found.size());
    for (const auto& [name, text] : expected)
    {
      const auto other = found.find(name);
      ASSERT_NE(other, found.end()) << name;
      EXPECT_TRUE(other->second == text) << name << " differs";
    }
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, PackOverMpiOptions,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"--write-tables", "--write-conformers",
                                               "--solvation-weight", "1", "--hbond-weight", "1"}),
    [](const auto& instance) { return instance.param.empty() ? "Defaults" : "TablesAndTerms"; });

  // Ranks started with other options or another structure: the run fails on every rank
  // before computing, with one line naming the ranks, and nothing is written.
  class PackOverMpiMismatch : public PackOverMpi,
                              public ::testing::WithParamInterface<std::vector<std::string>>
  {
  };

  TEST_P(PackOverMpiMismatch, ARankStartedOtherwiseFailsTheRunInOneLine)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-mpi-mismatch");
    const std::string out = scratch.path() + "/out";
    const std::vector<std::string> same = {"pack", bpti_file, "-o", out, "--threads", "1"};
    std::vector<std::string> command = mpirun(2, same);
    std::vector<std::string> other = {":", "-n", "1", CPAIR_BINARY};
    other.insert(other.end(), same.begin(), same.end());
    const std::vector<std::string>& change = GetParam();
    if (change.front() == "STRUCTURE")
    {
      const std::string copy = scratch.path() + "/bpti-changed.pdb";
      std::ofstream(copy) << testing_support::readFile(bpti_file) << "REMARK   1 ANOTHER FILE\n";
      other[5] = copy;
    }
    else
    {
      other.insert(other.end(), change.begin(), change.end());
    }
    command.insert(command.end(), other.begin(), other.end());
    const cli_testing::Run run = cli_testing::runProgram(command);

    EXPECT_NE(run.status, 0) << run.err;
    const std::string expected = "ERROR: rank 2 was started with other options, parameter files "
                                 "or structure than rank 0";
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    std::size_t errors = 0;
    for (std::size_t at = run.err.find("ERROR:"); at != std::string::npos;
         at = run.err.find("ERROR:", at + 1))
    {
      ++errors;
    }
    EXPECT_EQ(errors, 1U) << run.err;
    for (const char* file : {"unary.txt", "problem.cfn", "packed.pdb", "summary.txt"})
    {
      EXPECT_FALSE(fs::exists(out + "/" + file)) << file;
    }
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, PackOverMpiMismatch,
    ::testing::Values(std::vector<std::string>{"--es-weight", "0"},
                      std::vector<std::string>{"--option", "distance_cutoff=8"},
                      std::vector<std::string>{"STRUCTURE"}),
    [](const auto& instance) {
      return instance.param.front() == "STRUCTURE" ? std::string("Structure")
             : instance.param.front() == "--option" ? std::string("LibraryOption")
                                                     : std::string("EsWeight");
    });

  // A worker of rank 2 dies: rank 2 reports it, and rank 0 ends the run with the rank, its
  // jobs and the cause, before anything of the result is written.
  TEST_F(PackOverMpi, AFailingRankFailsTheRunNamingItsJobs)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-mpi-failing");
    const std::string out = scratch.path() + "/out";
    cli_testing::Child job = cli_testing::Child::program(
      mpirun(3, {"pack", bpti_file, "-o", out, "--threads", "1", "--expand", "10"}));
    const auto [rank, worker] = rankAndWorker(job.pid(), 2);
    ASSERT_GT(worker, 0) << "rank 2 did not start computing";
    ::kill(worker, SIGKILL);
    const cli_testing::Run run = job.wait();

    EXPECT_EQ(run.status, 1) << run.err;
    const std::string expected = "ERROR: rank 2 failed on job";
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("worker process " + std::to_string(worker) + " was ended by signal 9"),
              std::string::npos)
      << run.err;
    EXPECT_EQ(stillRunning({rank, worker}), std::vector<pid_t>{});
    EXPECT_EQ(cli_testing::hiddenFiles(out), std::vector<std::string>{});
    for (const char* file : {"unary.txt", "problem.cfn", "packed.pdb", "summary.txt"})
    {
      EXPECT_FALSE(fs::exists(out + "/" + file)) << file;
    }
  }

  // What a scheduler does at a time limit or scancel: SIGTERM to mpirun, which stops every rank.
  TEST_F(PackOverMpi, SigtermToMpirunStopsEveryRankAndLeavesNoTemporaryFile)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-mpi-stopped");
    const std::string out = scratch.path() + "/out";
    cli_testing::Child job = cli_testing::Child::program(mpirun(
      3, {"pack", bpti_file, "-o", out, "--threads", "1", "--expand", "10", "--write-tables"}));
    const pid_t worker = rankAndWorker(job.pid(), 1).second;
    ASSERT_GT(worker, 0) << "rank 1 did not start computing";
    std::vector<pid_t> processes = childrenOf(job.pid());
    processes.push_back(worker);
    ::kill(job.pid(), SIGTERM);
    const cli_testing::Run run = job.wait();

    EXPECT_NE(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("stopped by signal 15; the output folder is as the last complete run left it"), std::string::npos)
      << run.err;
    EXPECT_EQ(stillRunning(processes), std::vector<pid_t>{}) << "outlived mpirun";
    EXPECT_EQ(cli_testing::hiddenFiles(out), std::vector<std::string>{});
    for (const char* file : {"unary.txt", "problem.cfn", "packed.pdb", "summary.txt"})
    {
      EXPECT_FALSE(fs::exists(out + "/" + file)) << file;
    }
  }
}
