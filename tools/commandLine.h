#ifndef CPAIR_TOOLS_COMMANDLINE_H
#define CPAIR_TOOLS_COMMANDLINE_H

// What the subcommands of the cpair tool share: the exit statuses, the two kinds of error, the
// run-and-report frame around a subcommand and the checks of input and output paths.

#include <CLI/App.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cpair::cli
{
  /// Exit statuses of every subcommand.
  namespace exit_status
  {
    constexpr int OK = 0;
    constexpr int FAILURE = 1; ///< the work failed: missing or unreadable input, unwritable output
    constexpr int USAGE = 2;   ///< the command line is wrong: unknown flag, bad number, bad choice
  }

  /// A command-line mistake found after parsing; reported like a parse error (exit status 2).
  class UsageError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
  };

  /// A failure of the work, with a message naming the file and what is wrong (exit status 1).
  class CommandError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
  };

  /** Gives a subcommand's parser ("cpair NAME") the shared flags -h/--help and -V/--version and
      the help layout: texts wrapped to 100 columns, "(required)" after required options. */
  void configureApp(CLI::App& app);

  /** Parses the arguments (`argv[0]` is the subcommand's name) with `app`, then runs `work`.
      Help and version go to standard output (status 0). Every error becomes one line
      "ERROR: ..." on standard error; usage errors add "Try 'cpair NAME --help'". Returns the
      exit status; never lets an exception through. */
  int runCommand(CLI::App& app, int argc, char** argv, const std::function<void()>& work);

  /// Prints the one line "ERROR: MESSAGE" on standard error, as runCommand does.
  void reportError(const std::string& message);

  /** Throws CommandError unless `path` names an existing, readable, non-empty regular file;
      `what` names its role in the message, e.g. "conformer file". */
  void checkInputFile(const std::string& path, const std::string& what);

  /** Throws UsageError when `output` names one of `inputs`, also through another spelling of
      the path, a symbolic or a hard link. "-" (standard output) names no file. */
  void refuseOutputOverInputs(const std::string& output, const std::vector<std::string>& inputs);

  /** Validator for numbers from `low` to `high` (greater than `low` with `above_low`), finite
      also in single precision; the message gives the range compactly ("from 0.01 to 0.99"). */
  CLI::Validator numberIn(double low, double high, bool above_low = false);

  /// Validator for numbers that are neither infinite nor NaN.
  CLI::Validator finiteNumber();

  /// Validator for finite numbers greater than 0.
  CLI::Validator positiveNumber();

  /// Validator for finite numbers of at least 0.
  CLI::Validator nonNegativeNumber();

  /// Validator for whole numbers 0, 1, ... (MODEL serials).
  CLI::Validator nonNegativeWhole();

  /// The cores this process may use, at least 1.
  unsigned availableCores();

  /** Threads or worker processes for `asked` (0: one per core): never more than the cores,
      since more only share them. */
  unsigned usableThreads(unsigned asked);

  /// A number as {:g} writes it: "1e+10", "0.01".
  std::string compactNumber(double value);

  /// Validator for whole numbers 1, 2, ... that fit an unsigned int.
  CLI::Validator positiveCount();

  /// The text of a float for help lines: the shortest that reads back the same, e.g. "10".
  std::string formatNumber(float value);
}

#endif // CPAIR_TOOLS_COMMANDLINE_H
