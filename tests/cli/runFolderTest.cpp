// The run folder of cpair pack through the binary: a rerun touches only the files an earlier
// run wrote, a run that fails, is stopped or killed leaves the previous run as it was, and
// names from the input never become paths outside OUTDIR.

#include "runCpair.h"
#include "testStructures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
  using testing_support::dataFile;

  const std::string bpti_file = dataFile("structures/bpti.pdb");

  // Two small runs that pruning alone solves: every file they write is the same each time.
  const std::vector<std::string> run_a = {"--positions", "I:50,I:53", "--threads", "1",
                                          "--write-tables", "--write-conformers"};
  const std::vector<std::string> run_b = {"--positions", "I:10,I:15,I:17,I:20", "--threads", "1",
                                          "--write-conformers"};
  // The whole protein with expanded rotamers: seconds of energies, time to signal it.
  const std::vector<std::string> long_run = {"--expand", "10", "--threads", "2", "--write-tables"};

  std::string readFile(const fs::path& path)
  {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void writeFile(const fs::path& path, const std::string& text)
  {
    std::ofstream(path, std::ios::binary) << text;
  }

  bool hidden(const fs::path& relative)
  {
    for (const auto& part : relative)
    {
      if (part.string().rfind('.', 0) == 0)
      {
        return true;
      }
    }
    return false;
  }

  /// What a user sees in a folder: every entry but hidden ones, files with their contents,
  /// folders and links marked; links are not followed.
  std::map<std::string, std::string> snapshot(const std::string& folder)
  {
    std::map<std::string, std::string> seen;
    if (!fs::exists(fs::symlink_status(folder)))
    {
      return seen;
    }
    for (auto entry = fs::recursive_directory_iterator(folder);
         entry != fs::recursive_directory_iterator(); ++entry)
    {
      const fs::path relative = fs::relative(entry->path(), folder);
      if (hidden(relative))
      {
        continue;
      }
      const auto status = entry->symlink_status();
      if (fs::is_symlink(status))
      {
        seen[relative.string()] = "link to " + fs::read_symlink(entry->path()).string();
      }
      else if (fs::is_directory(status))
      {
        seen[relative.string()] = "folder";
      }
      else
      {
        seen[relative.string()] = readFile(entry->path());
      }
    }
    return seen;
  }

  /// The names of a snapshot, for messages.
  std::string names(const std::map<std::string, std::string>& files)
  {
    std::string text;
    for (const auto& [name, contents] : files)
    {
      text += name + " ";
    }
    return text;
  }

  std::vector<std::string> packArguments(const std::string& structure, const std::string& out,
                                         const std::vector<std::string>& options)
  {
    std::vector<std::string> arguments = {"pack", structure, "-o", out};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }

  cli_testing::Run pack(const std::string& out, const std::vector<std::string>& options,
                        const std::string& structure = bpti_file)
  {
    return cli_testing::runCpair(packArguments(structure, out, options));
  }

  /// The lines of standard error that start with "ERROR:".
  std::vector<std::string> errorLines(const cli_testing::Run& run)
  {
    return cli_testing::linesStartingWith(run.err, "ERROR:");
  }

  /// The hidden entries of a folder besides the manifest: what a run must not leave.
  std::vector<std::string> leftovers(const std::string& folder)
  {
    return cli_testing::hiddenFiles(folder);
  }

  /// Waits until a run has made its staging folder in `out`; false after a minute.
  bool stagingStarted(const std::string& out)
  {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up)
    {
      std::error_code ignored;
      if (fs::is_directory(out, ignored))
      {
        for (const auto& entry : fs::directory_iterator(out, ignored))
        {
          if (entry.path().filename().string().rfind(".cpair-staging.", 0) == 0)
          {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  /** Runs cpair with files limited to `limit` bytes and SIGXFSZ ignored (a write past the
      limit then fails with EFBIG, as a full disk fails with ENOSPC). */
  cli_testing::Run runWithFileSizeLimit(const std::vector<std::string>& arguments,
                                        rlim_t limit, const std::string& scratch)
  {
    const std::string err_path = scratch + "/limited.err";
    std::vector<std::string> words = {CPAIR_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
    {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
    {
      const rlimit size = {limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &size);
      ::signal(SIGXFSZ, SIG_IGN);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int none = ::open("/dev/null", O_RDWR);
      ::dup2(none, STDIN_FILENO);
      ::dup2(none, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    cli_testing::Run run;
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.err = readFile(err_path);
    return run;
  }

  /// A folder holding a stand-in toulbar2 that prints a line and fails.
  std::string failingSolver(const std::string& scratch)
  {
    const std::string bin = scratch + "/bin";
    fs::create_directories(bin);
    writeFile(bin + "/toulbar2", "#!/bin/sh\necho 'stand-in solver: out of memory'\nexit 3\n");
    fs::permissions(bin + "/toulbar2", fs::perms::owner_all);
    return bin;
  }

  std::string replaced(std::string text, const std::string& from, const std::string& to)
  {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
      text.replace(at, from.size(), to);
    }
    return text;
  }

  // ---------------------------------------------------------------------------------------
  // A rerun that would replace or remove what cpair did not write is refused up front: one
  // line, before the energies, the folder as it was.

  struct RefusedCase
  {
    std::string name;
    /** Changes the folder of a complete run; returns the options of the rerun. A lock it
        takes is held through `held`, closed at the end of the test. */
    std::function<std::vector<std::string>(const std::string& out, const std::string& scratch,
                                            int& held)>
      prepare;
    std::string message; ///< part of the error line
    /// The structure to pack; OUTDIR and SCRATCH stand for the folders; "": bpti.
    std::string structure = "";
    /// 2 where the command line itself names an input as one of the run's fixed outputs.
    int status = 1;
  };

  void PrintTo(const RefusedCase& test, std::ostream* out) { *out << test.name; }

  class RunFolderRefused : public ::testing::TestWithParam<RefusedCase>
  {
  };

  TEST_P(RunFolderRefused, OneLineAndTheFolderAsItWas)
  {
    const RefusedCase& test = GetParam();
    const cli_testing::ScratchFolder scratch("run-folder-refused");
    const std::string out = scratch.path() + "/out";
    ASSERT_EQ(pack(out, run_a).status, 0);
    int held = -1;
    const std::vector<std::string> options = test.prepare(out, scratch.path(), held);
    const auto before = snapshot(scratch.path());
    const std::string structure =
      test.structure.empty()
        ? bpti_file
        : replaced(replaced(test.structure, "OUTDIR", out), "SCRATCH", scratch.path());

    const cli_testing::Run run = pack(out, options, structure);
    EXPECT_EQ(run.status, test.status) << run.err;
    const auto errors = errorLines(run);
    ASSERT_EQ(errors.size(), 1U) << run.err;
    EXPECT_NE(errors[0].find(replaced(test.message, "OUTDIR", out)), std::string::npos)
      << errors[0];
    EXPECT_EQ(run.err.find("computing"), std::string::npos) << "the energies were computed";
    EXPECT_EQ(snapshot(scratch.path()), before);
    if (held >= 0)
    {
      ::close(held);
    }
    else
    {
      EXPECT_EQ(leftovers(out), std::vector<std::string>{});
    }
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, RunFolderRefused,
    ::testing::Values(
      RefusedCase{"ForeignFileAtTheRunsName",
                  [](const std::string& out, const std::string&, int&) {
                    // Not the file the last run wrote: the manifest does not list it so.
                    fs::remove(out + "/packed.pdb");
                    writeFile(out + "/packed.pdb", "my own model\n");
                    return run_a;
                  },
                  "packed.pdb' was not written by cpair pack"},
      RefusedCase{"InputThatTheLastRunWrote",
                  [](const std::string&, const std::string&, int&) {
                    return run_b; // would remove conformers/I_50_ASP.pdb
                  },
                  "conformers/I_50_ASP.pdb' is a file this run reads",
                  "OUTDIR/conformers/I_50_ASP.pdb"},
      RefusedCase{"InputInTheConformersFolder",
                  [](const std::string& out, const std::string&, int&) {
                    fs::copy_file(bpti_file, out + "/conformers/input.pdb");
                    return run_a; // writes into conformers/
                  },
                  "conformers/input.pdb' is a file this run reads",
                  "OUTDIR/conformers/input.pdb"},
      RefusedCase{"InputNamedLikeTheSolverLog",
                  [](const std::string& out, const std::string&, int&) {
                    fs::remove(out + "/toulbar2.log");
                    fs::copy_file(bpti_file, out + "/toulbar2.log");
                    return run_a;
                  },
                  "output 'OUTDIR/toulbar2.log' is the input file", "OUTDIR/toulbar2.log", 2},
      RefusedCase{"InputLinkedToTheSummary",
                  [](const std::string& out, const std::string& scratch, int&) {
                    fs::copy_file(bpti_file, scratch + "/mine.pdb");
                    fs::remove(out + "/summary.txt");
                    fs::create_hard_link(scratch + "/mine.pdb", out + "/summary.txt");
                    return run_a;
                  },
                  "out/summary.txt' is the input file", "SCRATCH/mine.pdb", 2},
      RefusedCase{"ResfileNamedLikeTheUnaryFile",
                  [](const std::string& out, const std::string&, int&) {
                    fs::remove(out + "/unary.txt");
                    writeFile(out + "/unary.txt", "NATRO\nstart\n50 I NATAA\n53 I NATAA\n");
                    return std::vector<std::string>{"--resfile", out + "/unary.txt", "--threads",
                                                    "1"};
                  },
                  "unary.txt' is a file this run reads"},
      RefusedCase{"TablesAsALinkToAnotherFolder",
                  [](const std::string& out, const std::string& scratch, int&) {
                    fs::create_directories(scratch + "/elsewhere");
                    writeFile(scratch + "/elsewhere/I_50_ASP-I_53_ARG.txt", "keep\n");
                    fs::remove_all(out + "/tables");
                    fs::create_directory_symlink("../elsewhere", out + "/tables");
                    return run_a;
                  },
                  "tables' is a symbolic link"},
      RefusedCase{"FolderBusyWithAnotherRun",
                  [](const std::string& out, const std::string&, int& held) {
                    held = ::open((out + "/.cpair-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                                  0644);
                    struct flock whole = {};
                    whole.l_type = F_WRLCK;
                    whole.l_whence = SEEK_SET;
                    EXPECT_EQ(::fcntl(held, F_SETLK, &whole), 0);
                    return run_a;
                  },
                  "is in use by another cpair run"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return param.param.name; });

  // ---------------------------------------------------------------------------------------

  TEST(RunFolder, ARerunKeepsEveryFileItDidNotWrite)
  {
    const cli_testing::ScratchFolder scratch("run-folder-foreign");
    const std::string out = scratch.path() + "/out";
    fs::create_directories(out + "/tables");
    writeFile(out + "/tables/my_analysis.txt", "mine\n");
    writeFile(out + "/notes.txt", "mine too\n");
    ASSERT_EQ(pack(out, run_a).status, 0);
    ASSERT_TRUE(fs::is_regular_file(out + "/tables/I_50_ASP-I_53_ARG.txt"));
    // A file cpair wrote and the user changed since is the user's now.
    writeFile(out + "/conformers/I_53_ARG.pdb", "edited\n");
    // A folder of someone else's where the last run wrote conformers: not followed.
    fs::create_directories(scratch.path() + "/elsewhere");
    writeFile(scratch.path() + "/elsewhere/I_50_ASP.pdb", "not cpair's\n");
    const auto elsewhere = snapshot(scratch.path() + "/elsewhere");

    const cli_testing::Run run = pack(out, {"--positions", "I:50,I:53", "--threads", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(out + "/tables/my_analysis.txt"), "mine\n");
    EXPECT_EQ(readFile(out + "/notes.txt"), "mine too\n");
    EXPECT_EQ(readFile(out + "/conformers/I_53_ARG.pdb"), "edited\n");
    EXPECT_FALSE(fs::exists(out + "/tables/I_50_ASP-I_53_ARG.txt"));
    EXPECT_FALSE(fs::exists(out + "/conformers/I_50_ASP.pdb"));

    // conformers/ now holds only the edited file; replaced by a link, nothing behind it goes.
    ASSERT_EQ(pack(out, run_a).status, 1); // the edited conformer file is in the way
    fs::remove_all(out + "/conformers");
    ASSERT_EQ(pack(out, run_a).status, 0);
    fs::remove_all(out + "/conformers");
    fs::create_directory_symlink("../elsewhere", out + "/conformers");
    const cli_testing::Run third = pack(out, {"--positions", "I:50,I:53", "--threads", "1"});
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(snapshot(scratch.path() + "/elsewhere"), elsewhere);
    EXPECT_TRUE(fs::is_symlink(out + "/conformers"));
    // tables/ was the user's before any run: it stays, with the user's file.
    EXPECT_TRUE(fs::is_directory(out + "/tables"));
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  }

  TEST(RunFolder, AnInputAmongTheConformersIsReadAndKept)
  {
    const cli_testing::ScratchFolder scratch("run-folder-input");
    const std::string out = scratch.path() + "/out";
    ASSERT_EQ(pack(out, run_a).status, 0);
    const std::string input = out + "/conformers/input.pdb";
    fs::copy_file(bpti_file, input);
    const cli_testing::Run run = pack(out, {"--positions", "I:50,I:53", "--threads", "1"}, input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(input), readFile(bpti_file));
    EXPECT_EQ(snapshot(out + "/conformers"),
              (std::map<std::string, std::string>{{"input.pdb", readFile(bpti_file)}}));
  }

  TEST(RunFolder, FoldersCpairMadeGoWhenEmptyAndRunsReplaceEachOther)
  {
    const cli_testing::ScratchFolder scratch("run-folder-replace");
    const std::string a = scratch.path() + "/a";
    const std::string b = scratch.path() + "/b";
    const std::string out = scratch.path() + "/out";
    ASSERT_EQ(pack(a, run_a).status, 0);
    ASSERT_EQ(pack(b, run_b).status, 0);
    ASSERT_EQ(pack(out, run_a).status, 0);
    EXPECT_EQ(snapshot(out), snapshot(a));
    ASSERT_EQ(pack(out, run_b).status, 0);
    EXPECT_EQ(snapshot(out), snapshot(b)) << names(snapshot(out)); // tables/ gone
    ASSERT_EQ(pack(out, run_a).status, 0);
    EXPECT_EQ(snapshot(out), snapshot(a));
    // A copy of a run folder (new inodes and times) is still cpair's to replace: the manifest
    // knows the files by their contents too.
    const std::string copy = scratch.path() + "/copy";
    fs::copy(out, copy, fs::copy_options::recursive);
    const cli_testing::Run into_copy = pack(copy, run_b);
    ASSERT_EQ(into_copy.status, 0) << into_copy.err;
    EXPECT_EQ(snapshot(copy), snapshot(b));
  }

  TEST(RunFolder, EveryTableOfAWholeProteinRunIsKnownByItsContents)
  {
    // Hundreds of table files: the commit flushes them several at a time and hashes each.
    const cli_testing::ScratchFolder scratch("run-folder-many");
    const std::string out = scratch.path() + "/out";
    const std::vector<std::string> whole = {"--threads", "1", "--write-tables"};
    ASSERT_EQ(pack(out, whole).status, 0);
    const std::size_t tables = std::distance(fs::directory_iterator(out + "/tables"),
                                             fs::directory_iterator());
    ASSERT_GT(tables, 200U);
    // Copies have new inodes and times, so only the recorded contents tell cpair's files.
    const std::string same = scratch.path() + "/same";
    const std::string edited = scratch.path() + "/edited";
    fs::copy(out, same, fs::copy_options::recursive);
    fs::copy(out, edited, fs::copy_options::recursive);
    const fs::path last_table = [&] {
      std::vector<fs::path> names;
      for (const auto& entry : fs::directory_iterator(edited + "/tables"))
      {
        names.push_back(entry.path());
      }
      return *std::max_element(names.begin(), names.end());
    }();
    std::string text = readFile(last_table);
    ASSERT_FALSE(text.empty());
    text[text.size() / 2] = text[text.size() / 2] == '1' ? '2' : '1'; // same size, other bytes
    writeFile(last_table, text);

    const cli_testing::Run into_same = pack(same, whole);
    ASSERT_EQ(into_same.status, 0) << into_same.err;
    EXPECT_EQ(snapshot(same + "/tables"), snapshot(out + "/tables"));
    const auto before = snapshot(edited);
    const cli_testing::Run into_edited = pack(edited, whole);
    EXPECT_EQ(into_edited.status, 1);
    EXPECT_NE(into_edited.err.find(last_table.filename().string()), std::string::npos)
      << into_edited.err;
    EXPECT_EQ(snapshot(edited), before);
  }

  // ---------------------------------------------------------------------------------------
  // A rerun that does not end well leaves the previous run byte for byte.

  struct EndingCase
  {
    std::string name;
    int signal_number = 0; ///< sent once the run has started; 0: none
    int status = 1;
    std::string message; ///< part of standard error; OUTDIR stands for the folder
  };

  void PrintTo(const EndingCase& test, std::ostream* out) { *out << test.name; }

  class RunFolderEnding : public ::testing::TestWithParam<EndingCase>
  {
  };

  TEST_P(RunFolderEnding, LeavesThePreviousRunAsItWas)
  {
    const EndingCase& test = GetParam();
    const cli_testing::ScratchFolder scratch("run-folder-ending");
    const std::string out = scratch.path() + "/out";
    ASSERT_EQ(pack(out, run_a).status, 0);
    const auto before = snapshot(out);

    cli_testing::Run run;
    if (test.name == "FailingSolver")
    {
      const cli_testing::EnvironmentSetting path("PATH", failingSolver(scratch.path())
                                                           + ":/usr/bin:/bin");
      run = pack(out, {"--threads", "1"});
    }
    else if (test.name == "FullDisk")
    {
      // unary.txt (116 kB) is the first file over the limit: the run fails after the energies.
      run = runWithFileSizeLimit(packArguments(bpti_file, out, {"--threads", "1"}), 100000,
                                 scratch.path());
    }
    else
    {
      cli_testing::Child child(packArguments(bpti_file, out, long_run));
      ASSERT_TRUE(stagingStarted(out)) << "the run did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(child.pid(), test.signal_number);
      run = child.wait();
    }
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_NE(run.err.find(replaced(test.message, "OUTDIR", out)), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(out), before);
    if (test.signal_number == SIGKILL)
    {
      // Nothing could clean up: the next run does.
      EXPECT_FALSE(leftovers(out).empty());
      ASSERT_EQ(pack(out, run_b).status, 0);
    }
    else if (test.name == "FailingSolver")
    {
      EXPECT_EQ(readFile(out + "/.cpair-toulbar2-failed.log"), "stand-in solver: out of memory\n");
      ASSERT_EQ(pack(out, run_b).status, 0); // a run that succeeds removes it
    }
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, RunFolderEnding,
    ::testing::Values(
      EndingCase{"Interrupt", SIGINT, 130, "the output folder is as the last complete run left it"},
      EndingCase{"Terminate", SIGTERM, 143, "the output folder is as the last complete run left it"},
      EndingCase{"Kill", SIGKILL, -SIGKILL, ""},
      EndingCase{"FailingSolver", 0, 1,
                 "(toulbar2's log: 'OUTDIR/.cpair-toulbar2-failed.log')"},
      EndingCase{"FullDisk", 0, 1,
                 "ERROR: cannot write unary energy file 'OUTDIR/unary.txt': File too large\n"}),
    [](const ::testing::TestParamInfo<EndingCase>& param) { return param.param.name; });

  // Ctrl-C in each stage of a run into the folder of a complete one: every stage shows a
  // progress line as it starts, the run stops with 130 wherever the signal finds it, and the
  // folder holds the complete run as it was.
  class RunFolderInterruptedInStage : public ::testing::TestWithParam<const char*>
  {
  };

  TEST_P(RunFolderInterruptedInStage, LeavesThePreviousRun)
  {
    const std::string stage = GetParam();
    const cli_testing::ScratchFolder scratch("run-folder-stage");
    const std::string out = scratch.path() + "/out";
    ASSERT_EQ(pack(out, run_a).status, 0);
    const auto before = snapshot(out);

    cli_testing::Child child(packArguments(bpti_file, out, long_run));
    const std::string sign = "pack: " + stage + ": ";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < give_up)
    {
      seen = child.errSoFar().find(sign) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child.pid(), SIGINT);
    const cli_testing::Run run = child.wait();
    EXPECT_TRUE(seen) << "no line '" << sign << "': " << run.err;
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(snapshot(out), before);
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  }

  // Writing lasts milliseconds on this structure: a signal there may come after the end.
  INSTANTIATE_TEST_SUITE_P(Stages, RunFolderInterruptedInStage,
                           ::testing::Values("conformers", "parameters", "energies", "solve"),
                           [](const auto& param) { return std::string(param.param); });

  TEST(RunFolder, ASecondRunIntoABusyFolderIsRefusedAndTheFirstGoesOn)
  {
    const cli_testing::ScratchFolder scratch("run-folder-busy");
    const std::string out = scratch.path() + "/out";
    cli_testing::Child first(packArguments(bpti_file, out, long_run));
    ASSERT_TRUE(stagingStarted(out)) << "the run did not start";
    const cli_testing::Run second = pack(out, run_a);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "ERROR: the output folder '" + out
                            + "' is in use by another cpair run; wait for it or choose another "
                              "folder\n");
    // The first run's staging folder is untouched: stopped, it cleans up after itself.
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait().status, 143);
    EXPECT_EQ(snapshot(out), (std::map<std::string, std::string>{}));
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  }

  // ---------------------------------------------------------------------------------------
  // A run killed while it moves its files into place. The state is made by hand: the files
  // of a complete run B moved (rename keeps what the manifest records of them) into a staging
  // folder of a folder that holds run A, some already moved on into place.

  struct CommitCase
  {
    std::string name;
    bool sealed = true;     ///< the staging folder holds its manifest
    double moved = 0.0;     ///< share of the files already in place
  };

  void PrintTo(const CommitCase& test, std::ostream* out) { *out << test.name; }

  class RunFolderKilledInCommit : public ::testing::TestWithParam<CommitCase>
  {
  };

  TEST_P(RunFolderKilledInCommit, TheNextRunFindsOneCompleteRun)
  {
    const CommitCase& test = GetParam();
    const cli_testing::ScratchFolder scratch("run-folder-commit");
    const std::string a = scratch.path() + "/a";
    const std::string b = scratch.path() + "/b";
    const std::string out = scratch.path() + "/out";
    ASSERT_EQ(pack(a, run_a).status, 0);
    ASSERT_EQ(pack(out, run_a).status, 0);
    ASSERT_EQ(pack(b, run_b).status, 0);
    const auto reference_a = snapshot(a);
    const auto reference_b = snapshot(b);

    const std::string staging = out + "/.cpair-staging.Kil1ed";
    fs::create_directories(staging + "/conformers");
    std::vector<std::string> files;
    for (const auto& [name, contents] : reference_b)
    {
      if (contents != "folder")
      {
        files.push_back(name);
        fs::rename(b + "/" + name, staging + "/" + name);
      }
    }
    if (test.sealed)
    {
      fs::rename(b + "/.cpair-manifest", staging + "/.cpair-manifest");
    }
    const auto in_place = static_cast<std::size_t>(test.moved * static_cast<double>(files.size()));
    for (std::size_t k = 0; k < in_place; ++k)
    {
      fs::create_directories(fs::path(out + "/" + files[k]).parent_path());
      fs::rename(staging + "/" + files[k], out + "/" + files[k]);
    }

    // A run that opens the folder (and so finishes what was left) and then fails.
    const cli_testing::Run probe = pack(out, {"--positions", "I:999", "--threads", "1"});
    EXPECT_EQ(probe.status, 1) << probe.err;
    EXPECT_EQ(snapshot(out), test.sealed ? reference_b : reference_a) << names(snapshot(out));
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, RunFolderKilledInCommit,
    ::testing::Values(CommitCase{"BeforeTheManifest", false, 0.0},
                      CommitCase{"AfterTheManifest", true, 0.0},
                      CommitCase{"HalfwayThroughTheMoves", true, 0.5},
                      CommitCase{"BeforeTheLastMove", true, 0.9},
                      CommitCase{"AllMovedButTheManifest", true, 1.0}),
    [](const ::testing::TestParamInfo<CommitCase>& param) { return param.param.name; });

  // ---------------------------------------------------------------------------------------
  // SIGKILL at random moments of runs that replace each other: after each, the folder holds
  // one complete run, the previous or the new one, and the next run brings the new one.

  TEST(RunFolder, KilledAtRandomMomentsTheFolderHoldsOneCompleteRun)
  {
    const cli_testing::ScratchFolder scratch("run-folder-random-kills");
    const std::string out = scratch.path() + "/out";
    const std::vector<std::vector<std::string>> runs = {run_a, run_b};
    std::vector<std::map<std::string, std::string>> references;
    std::vector<double> seconds;
    for (std::size_t k = 0; k < runs.size(); ++k)
    {
      const std::string folder = scratch.path() + "/reference" + std::to_string(k);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(pack(folder, runs[k]).status, 0);
      seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      references.push_back(snapshot(folder));
    }
    ASSERT_NE(references[0], references[1]);
    ASSERT_EQ(pack(out, runs[0]).status, 0);

    const unsigned seed = 20270101;
    std::cout << "random kills: seed " << seed << "\n";
    std::mt19937 random(seed);
    std::size_t previous = 0;
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 10; ++round)
    {
      const std::size_t next = 1 - previous;
      // Most kills land in the run, some after it ended.
      std::uniform_real_distribution<double> moment(0.0, 1.2 * seconds[next]);
      const double delay = moment(random);
      SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay)
                   + " s");
      {
        cli_testing::Child child(packArguments(bpti_file, out, runs[next]));
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        ::kill(child.pid(), SIGKILL);
        child.wait();
      }
      ASSERT_EQ(pack(out, {"--positions", "I:999", "--threads", "1"}).status, 1);
      const auto found = snapshot(out);
      EXPECT_TRUE(found == references[previous] || found == references[next]) << names(found);
      ++outcomes[found == references[next] ? "new run" : "previous run"];
      ASSERT_EQ(pack(out, runs[next]).status, 0);
      EXPECT_EQ(snapshot(out), references[next]);
      EXPECT_EQ(leftovers(out), std::vector<std::string>{});
      previous = next;
    }
    for (const auto& [outcome, count] : outcomes)
    {
      std::cout << "random kills: " << count << " left the " << outcome << "\n";
    }
  }

  // ---------------------------------------------------------------------------------------
  // Names from the input in file names.

  /// Residues 44 to 56 of bpti as mmCIF, their chain named `chain` (a CIF value, quoted if
  /// need be).
  std::string bptiPieceCif(const std::string& chain)
  {
    std::string text = "data_piece\n#\nloop_\n";
    for (const char* field :
         {"group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id",
          "label_asym_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y", "Cartn_z",
          "occupancy", "B_iso_or_equiv", "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num"})
    {
      text += std::string("_atom_site.") + field + "\n";
    }
    std::istringstream lines(readFile(bpti_file));
    for (std::string line; std::getline(lines, line);)
    {
      if (line.rfind("ATOM", 0) != 0)
      {
        continue;
      }
      const int number = std::stoi(line.substr(22, 4));
      if (number < 44 || number > 56)
      {
        continue;
      }
      std::istringstream name_field(line.substr(12, 4));
      std::string name;
      name_field >> name;
      std::istringstream coordinates(line.substr(30, 24));
      std::string x;
      std::string y;
      std::string z;
      coordinates >> x >> y >> z;
      const std::string serial = std::to_string(std::stoi(line.substr(6, 5)));
      text += "ATOM " + serial + " " + name.substr(0, 1) + " " + name + " . " + line.substr(17, 3)
              + " A " + std::to_string(number) + " ? " + x + " " + y + " " + z + " 1.00 10.00 "
              + std::to_string(number) + " " + chain + " 1\n";
    }
    return text + "#\n";
  }

  struct NameCase
  {
    std::string name;
    std::string chain;  ///< as written in the CIF file
    std::string prefix; ///< what the chain becomes in file names
  };

  void PrintTo(const NameCase& test, std::ostream* out) { *out << test.name; }

  class RunFolderNames : public ::testing::TestWithParam<NameCase>
  {
  };

  TEST_P(RunFolderNames, StayInsideTheFolderAndAreSafe)
  {
    const NameCase& test = GetParam();
    const cli_testing::ScratchFolder scratch("run-folder-names");
    const std::string deep = scratch.path() + "/deep/er";
    fs::create_directories(deep);
    const std::string structure = deep + "/piece.cif";
    writeFile(structure, bptiPieceCif(test.chain));
    const std::string out = deep + "/out";

    const cli_testing::Run run =
      pack(out, {"--threads", "1", "--write-tables", "--write-conformers"}, structure);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path()))
    {
      const std::string path = entry.path().string();
      if (path != structure && path.rfind(out, 0) != 0 && !entry.is_directory())
      {
        outside.push_back(path);
      }
    }
    EXPECT_EQ(outside, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(scratch.path() + "/outside"));

    std::size_t conformer_files = 0;
    for (const char* sub : {"conformers", "tables"})
    {
      for (const auto& entry : fs::directory_iterator(out + "/" + sub))
      {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.rfind(test.prefix + "_", 0), 0U) << name;
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_+-%."),
                  std::string::npos)
          << name;
        conformer_files += std::string(sub) == "conformers" ? 1 : 0;
      }
    }
    EXPECT_GE(conformer_files, 10U);
    EXPECT_TRUE(fs::is_regular_file(out + "/conformers/" + test.prefix + "_53_ARG.pdb"));
  }

  INSTANTIATE_TEST_SUITE_P(
    Cases, RunFolderNames,
    ::testing::Values(
      NameCase{"ParentFolders", "../../outside/C", "%2E%2E%2F%2E%2E%2Foutside%2FC"},
      NameCase{"SpaceSlashAndUtf8", "'x \xc3\xa9/ y'", "x%20%C3%A9%2F%20y"},
      NameCase{"Hidden", ".C", "%2EC"}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return param.param.name; });
}
