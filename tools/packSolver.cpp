/*
 * Finds the solver program and runs it as a child process whose output goes to a log file. The
 * parent waits for the child, lets a received signal take precedence over the child's own result,
 * and then reads the optimum from the log text. That log is also the source of error details, so a
 * failed start and a failed solve are reported in the same way.
 */
#include "packSolver.h"

#include "commandLine.h"
#include "packFiles.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cpair_cli::pack
{
  namespace
  {
    // A file that cannot be opened gives an empty string, which the caller then reports as a
    // missing optimum.
    std::string readAll(const std::string& path)
    {
      std::ifstream in(path);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }

    /// The last lines of a log, for an error message.
    std::string tail(const std::string& text, std::size_t lines)
    {
      std::size_t at = text.size();
      while (at > 0 && (text[at - 1] == '\n' || text[at - 1] == ' '))
      {
        --at;
      }
      std::size_t start = at;
      // Walks back from the end and stops just behind the newline before the wanted lines. For
      // "a\nb\nc\nd\n" and 3 lines the trailing newline is dropped first, the third newline found
      // is the one after a, and the result reads "b c d".
      for (std::size_t seen = 0; start > 0 && seen < lines; --start)
      {
        if (text[start - 1] == '\n' && ++seen == lines)
        {
          break;
        }
      }
      std::string result = text.substr(start, at - start);
      for (char& c : result)
      {
        c = c == '\n' ? ' ' : c;
      }
      return result;
    }
  }

  std::string findOnPath(const std::string& program)
  {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
    {
      return "";
    }
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');)
    {
      // An empty entry in PATH stands for the current folder.
      const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
      struct stat status = {};
      // The regular file test is needed because folders usually pass the X_OK test too.
      if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)
          && ::access(candidate.c_str(), X_OK) == 0)
      {
        return candidate;
      }
    }
    return "";
  }

  double runToulbar2(const std::string& toulbar2, const std::string& problem,
                     const std::string& solution, const std::string& log)
  {
    checkInterrupted();
    std::vector<std::string> words = {toulbar2, problem, "-w=" + solution};
    // The pointers refer to the strings in words, which must stay unchanged until execv has used
    // them.
    std::vector<char*> argv;
    for (std::string& word : words)
    {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // Without O_CREAT the log must already exist, which the caller's StagedFile provides.
    // O_CLOEXEC closes this descriptor in the solver, while the copies made by dup2 stay open as
    // its output and error streams.
    const int log_descriptor = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (log_descriptor < 0)
    {
      throw CommandError("cannot write the solver log '" + log + "': " + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
      // In the child: standard input from /dev/null, output and errors to the log, the
      // signal dispositions of a fresh process.
      const int null_descriptor = ::open("/dev/null", O_RDONLY);
      ::dup2(null_descriptor, STDIN_FILENO);
      ::dup2(log_descriptor, STDOUT_FILENO);
      ::dup2(log_descriptor, STDERR_FILENO);
      // An ignored signal would stay ignored across execv, so the defaults are set explicitly.
      for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
      {
        std::signal(signal_number, SIG_DFL);
      }
      ::execv(argv[0], argv.data());
      // Reached only if execv fails. The text lands in the log, so the parent reports exit status
      // 127 together with this message.
      const char message[] = "cannot start toulbar2\n";
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
      ::_exit(127);
    }
    ::close(log_descriptor);
    if (child < 0)
    {
      throw CommandError(std::string("cannot start toulbar2: ") + std::strerror(errno));
    }
    watchChild(child);
    // A signal that came before the child was watched still stops it.
    if (receivedSignal() != 0)
    {
      ::kill(child, SIGTERM);
    }
    int status = 0;
    pid_t reaped = -1;
    // A signal can interrupt the wait, but the child still has to be reaped, so the call is
    // repeated.
    do
    {
      reaped = ::waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Once reaped, the process number may be given to another process, so it must no longer be
    // watched.
    watchChild(0);
    // Comes before the status test, since a solver stopped by the user's signal would otherwise be
    // reported as a solver failure.
    checkInterrupted();

    const std::string output = readAll(log);
    if (reaped < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
      const std::string how = reaped >= 0 && WIFSIGNALED(status)
                                ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                : "failed (exit status "
                                    + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                                    + ")";
      throw CommandError("toulbar2 " + how + ": " + tail(output, 3));
    }
    // Takes the last match in the log. The 9 below is the length of "Optimum: ", and strtod stops
    // at the first character that is not part of the number, so "Optimum: -12.5 in" gives -12.5.
    const std::size_t at = output.rfind("Optimum: ");
    if (at == std::string::npos)
    {
      throw CommandError("toulbar2 found no optimum: " + tail(output, 3));
    }
    return std::strtod(output.c_str() + at + 9, nullptr);
  }
}
