#include "runCpair.h"

#include "testStructures.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <system_error>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cli_testing
{
  namespace
  {
    std::string captureName(const char* stream)
    {
      // The process id separates tests running in parallel, the counter several children of one
      // test: process 4242 gets "cpair-cli-test-4242-0.out", then "cpair-cli-test-4242-1.err".
      static std::atomic<int> counter{0};
      const auto folder = std::filesystem::temp_directory_path();
      return (folder / ("cpair-cli-test-" + std::to_string(::getpid()) + "-"
                        + std::to_string(counter++) + "." + stream))
        .string();
    }
  }

  namespace
  {
    std::vector<std::string> cpairCommand(const std::vector<std::string>& arguments)
    {
      std::vector<std::string> command = {CPAIR_BINARY};
      command.insert(command.end(), arguments.begin(), arguments.end());
      return command;
    }
  }

  Child::Child(const std::vector<std::string>& arguments)
    : Child(cpairCommand(arguments), WholeCommand{})
  {
  }

  Child Child::program(const std::vector<std::string>& command)
  {
    return Child(command, WholeCommand{});
  }

  Child::Child(const std::vector<std::string>& command, WholeCommand)
    : out_path_(captureName("out")), err_path_(captureName("err"))
  {
    // argv needs writable char pointers, so they point into this copy, which must stay unchanged
    // until posix_spawn returns.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words)
    {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Files, unlike pipes, cannot fill up and block a child that nobody reads from until it ends.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, hence the need for a path in argv[0]. Passing environ
    // hands on any EnvironmentSetting alive at this moment.
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
    {
      throw std::runtime_error("cannot start " + words.front());
    }
  }

  Child::~Child()
  {
    // Still positive only if wait() was not called, as when a failed assertion leaves the test
    // early. Killing first keeps the wait() below from lasting as long as the run.
    if (pid_ > 0)
    {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  std::string Child::errSoFar() const { return testing_support::readFile(err_path_); }

  Run Child::wait()
  {
    Run run;
    int status = 0;
    pid_t reaped = -1;
    // A signal handled in the test process can interrupt waitpid; the child is then still to be
    // reaped.
    do
    {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Once reaped, the number may be given to another process, so the destructor must no longer
    // signal it.
    pid_ = -1;
    if (reaped < 0)
    {
      return run;
    }
    // Exit code 2 gives 2, an end by SIGKILL gives -9.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.out = testing_support::readFile(out_path_);
    run.err = testing_support::readFile(err_path_);
    std::filesystem::remove(out_path_);
    std::filesystem::remove(err_path_);
    return run;
  }

  Run runCpair(const std::vector<std::string>& arguments)
  {
    return Child(arguments).wait();
  }

  Run runProgram(const std::vector<std::string>& command)
  {
    return Child::program(command).wait();
  }

  std::string scratch(const std::string& name)
  {
    return testing_support::scratchFolder(name); // unique to this process
  }

  ScratchFolder::~ScratchFolder()
  {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix)
  {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
      if (line.rfind(prefix, 0) == 0)
      {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::vector<std::string> filesBesides(const std::string& folder,
                                        const std::vector<std::string>& keep)
  {
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
      const std::string name = entry.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end())
      {
        others.push_back(name);
      }
    }
    // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
    std::sort(others.begin(), others.end());
    return others;
  }

  std::vector<std::string> hiddenFiles(const std::string& folder)
  {
    std::vector<std::string> hidden;
    if (!std::filesystem::exists(folder))
    {
      return hidden;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
      // The manifest is the run's record of its files, not a temporary file.
      if (entry.path().filename().string().rfind('.', 0) == 0
          && entry.path().filename() != ".cpair-manifest")
      {
        hidden.push_back(entry.path().string());
      }
    }
    return hidden;
  }

  std::map<std::string, std::string> runFolderFiles(const std::string& folder)
  {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name != "toulbar2.log" && name.rfind('.', 0) != 0)
      {
        files[std::filesystem::relative(entry.path(), folder).string()] =
          testing_support::readFile(entry.path().string());
      }
    }
    return files;
  }

  EnvironmentSetting::EnvironmentSetting(const char* name, const std::string& value) : name_(name)
  {
    const char* previous = std::getenv(name);
    // Keeps a variable that was set but empty apart from one that was not set, so that the
    // destructor restores the right state.
    had_ = previous != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv.
    previous_ = had_ ? previous : "";
    ::setenv(name, value.c_str(), 1);
  }

  EnvironmentSetting::~EnvironmentSetting()
  {
    if (had_)
    {
      ::setenv(name_, previous_.c_str(), 1);
    }
    else
    {
      ::unsetenv(name_);
    }
  }
}
