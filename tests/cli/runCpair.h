#ifndef CPAIR_TESTS_CLI_RUNCPAIR_H
#define CPAIR_TESTS_CLI_RUNCPAIR_H

// Runs the built cpair binary (path from the build: CPAIR_BINARY) as a child process.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace cli_testing
{
  /// What a finished run left: exit status (or -signal if killed), standard output and error.
  struct Run
  {
    int status = -1;
    std::string out;
    std::string err;
  };

  /// Runs `cpair ARGUMENTS...` to its end.
  Run runCpair(const std::vector<std::string>& arguments);

  /// Runs any program (COMMAND[0] a path, no shell) to its end, standard input from /dev/null.
  Run runProgram(const std::vector<std::string>& command);

  /// A run in the background; wait() collects it.
  class Child
  {
  public:
    /// Starts `cpair ARGUMENTS...`.
    explicit Child(const std::vector<std::string>& arguments);
    /// Starts any program: COMMAND[0] is its path.
    static Child program(const std::vector<std::string>& command);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    /// What the child has written to standard error so far.
    std::string errSoFar() const;
    Run wait();

  private:
    struct WholeCommand
    {
    };
    Child(const std::vector<std::string>& command, WholeCommand);

    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
  };

  /** A fresh empty folder for one test's files, its name unique to this process (ctest runs
      the tests of one executable as parallel processes). */
  std::string scratch(const std::string& name);

  /// A scratch folder removed with its contents at the end of the scope, also on failure.
  class ScratchFolder
  {
  public:
    explicit ScratchFolder(const std::string& name) : path_(scratch(name)) {}
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    const std::string& path() const { return path_; }

  private:
    std::string path_;
  };

  /// The lines of `text` that start with `prefix`.
  std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

  /// The names in `folder` other than `keep`: files a run should not have left behind.
  std::vector<std::string> filesBesides(const std::string& folder,
                                        const std::vector<std::string>& keep);

  /** The names in a folder and its subfolders that start with a dot, but a run's manifest
      (.cpair-manifest): temporary files. */
  std::vector<std::string> hiddenFiles(const std::string& folder);

  /** The files of a cpair pack run folder by relative path, with their contents; all but
      toulbar2.log, which holds the solver's timings, and the hidden ones (the manifest holds
      times and inode numbers). */
  std::map<std::string, std::string> runFolderFiles(const std::string& folder);

  /// Sets an environment variable for the scope.
  class EnvironmentSetting
  {
  public:
    EnvironmentSetting(const char* name, const std::string& value);
    EnvironmentSetting(const EnvironmentSetting&) = delete;
    EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;
    ~EnvironmentSetting();

  private:
    const char* name_;
    bool had_ = false;
    std::string previous_;
  };
}

#endif // CPAIR_TESTS_CLI_RUNCPAIR_H
