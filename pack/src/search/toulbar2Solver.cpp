#include "toulbar2Solver.h"

#include "packError.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cpair::pack
{
  namespace
  {
    using Clock = std::chrono::steady_clock;
    constexpr auto poll_interval = std::chrono::milliseconds(150);
    // How often the child's end is looked for (small networks take toulbar2 a few
    // milliseconds: the first looks come sooner).
    constexpr auto reap_interval = std::chrono::milliseconds(5);
    constexpr auto interrupt_grace = std::chrono::seconds(2);

    bool startsWith(const std::string& line, const char* prefix)
    {
      return line.compare(0, std::strlen(prefix), prefix) == 0;
    }

    std::optional<double> number(const std::string& text)
    {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      if (end == text.c_str())
      {
        return std::nullopt;
      }
      return value;
    }

    /// "[lb, ub]" somewhere in the line: lb.
    std::optional<double> bracketLow(const std::string& line)
    {
      const auto open = line.find('[');
      return open == std::string::npos ? std::nullopt : number(line.substr(open + 1));
    }

    std::optional<std::vector<std::size_t>> readValues(const std::string& line,
                                                       std::size_t variables)
    {
      std::istringstream in(line);
      std::vector<std::size_t> values;
      long long value = 0;
      while (in >> value)
      {
        if (value < 0)
        {
          return std::nullopt;
        }
        values.push_back(static_cast<std::size_t>(value));
      }
      if (!in.eof() || values.size() != variables)
      {
        return std::nullopt;
      }
      return values;
    }

    std::string readFrom(const std::string& path, std::size_t offset)
    {
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }

    std::string tail(const std::string& path)
    {
      const std::string text = readFrom(path, 0);
      std::string last = text.substr(text.size() > 400 ? text.size() - 400 : 0);
      for (char& c : last)
      {
        c = c == '\n' ? ' ' : c;
      }
      return last;
    }

    /** Waits `interval`, or less when the child behind `child_end` (a pidfd; -1 when the
        kernel has none) ends first: a short search is not followed by a sleep. */
    void pause(std::chrono::milliseconds interval, int child_end)
    {
      if (child_end >= 0)
      {
        pollfd end = {child_end, POLLIN, 0};
        if (::poll(&end, 1, static_cast<int>(interval.count())) >= 0)
        {
          return;
        }
      }
      const timespec time = {0, static_cast<long>(interval.count()) * 1'000'000L};
      ::nanosleep(&time, nullptr);
    }

    /// The pidfd's descriptor, closed however the run ends.
    class ChildEnd
    {
    public:
      explicit ChildEnd(pid_t child)
        : descriptor_(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)))
      {
      }
      ChildEnd(const ChildEnd&) = delete;
      ChildEnd& operator=(const ChildEnd&) = delete;
      ~ChildEnd()
      {
        if (descriptor_ >= 0)
        {
          ::close(descriptor_);
        }
      }
      int descriptor() const { return descriptor_; }

    private:
      int descriptor_;
    };

    /** Starts `argv` with `log` as its output and /dev/null as its input, in a process group
        of its own, killed when this process dies. vfork, not fork: a copy of this process's
        page tables (hundreds of MB of conformers and tables) would cost milliseconds, and
        every page written afterwards a fault. Between vfork and exec the child only makes
        system calls on what was prepared before, with every signal blocked: a handler of
        this process must not run in the child, whose handlers go back to the defaults before
        the mask is restored for the program. */
    pid_t startChild(char* const* argv, int log, int input)
    {
      sigset_t all;
      sigset_t previous;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &previous);
      const pid_t parent = ::getpid();
      const pid_t child = ::vfork();
      if (child == 0)
      {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
        {
          ::_exit(127);
        }
        ::setpgid(0, 0);
        ::dup2(input, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        for (int signal = 1; signal < NSIG; ++signal)
        {
          struct sigaction action;
          if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN
              && action.sa_handler != SIG_DFL)
          {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(signal, &action, nullptr);
          }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::execv(argv[0], argv);
        ::_exit(127);
      }
      const int start_error = errno;
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      errno = start_error;
      return child;
    }

    /// The child's process group gets the signal, so that nothing it started survives either.
    void signalGroup(pid_t child, int signal)
    {
      ::kill(-child, signal);
      ::kill(child, signal);
    }
  }

  std::vector<std::string> defaultToulbar2Options()
  {
    // Measured on the pruned networks of real structures (4zhl: 166 variables, 2390 functions;
    // 5dt0; 1a0q; 15-20 s each): VAC in preprocessing alone proves the optimum in 3-10 s where
    // toulbar2's defaults, -dee=2 or tree decomposition (-B=1, with or without -O=-3 and VAC)
    // leave gaps of 1-3% after 15-20 s. Random networks of the same size are far harder and
    // favour tree decomposition (bench/networkBench.cpp); real ones decide.
    return {"-A"};
  }

  std::vector<std::string> designToulbar2Options()
  {
    // VAC in preprocessing for the lower bound, then variable neighbourhood search (toulbar2's
    // -vns) over neighbourhoods of up to 24 positions with at most 8 discrepancies. Measured on
    // the pruned networks of every position of bpti designed (48 variables, 6546 values) and
    // 4zhl's U:16-70 (171 variables, 7906 values): every improvement came at 4 discrepancies or
    // fewer; neighbourhoods of 16 positions stopped 11.5 kcal/mol higher on bpti, the whole
    // problem as one neighbourhood ran on without ending. The search of the budget of
    // backtracks (2000, 130 s on bpti, 140 s on 4zhl) ended higher still. Without VAC the
    // search ends sooner but stopped 31 kcal/mol higher on 4zhl, with a weaker bound.
    return {"-A", "-vns", "-kmax=24", "-ldsmax=8"};
  }

  void Toulbar2Log::read(const std::string& text, std::size_t& offset, std::size_t variables)
  {
    for (;;)
    {
      const auto end = text.find('\n', offset);
      if (end == std::string::npos)
      {
        return;
      }
      const std::string line = text.substr(offset, end - offset);
      offset = end + 1;
      if (expecting_values_)
      {
        expecting_values_ = false;
        if (auto values = readValues(line, variables))
        {
          solution = std::move(values);
          continue;
        }
      }
      if (startsWith(line, "New solution: "))
      {
        best_cost = number(line.substr(std::strlen("New solution: ")));
        expecting_values_ = true;
      }
      else if (startsWith(line, "Optimality gap: ") ||
               startsWith(line, "Initial lower and upper bounds: "))
      {
        if (const auto low = bracketLow(line); low && (!lower_bound || *low > *lower_bound))
        {
          lower_bound = low;
        }
      }
      else if (startsWith(line, "Optimum: "))
      {
        optimum = true;
        best_cost = number(line.substr(std::strlen("Optimum: ")));
        lower_bound = best_cost;
      }
    }
  }

  Toulbar2Result runToulbar2(const Toulbar2Job& job, const RunControl& control)
  {
    std::vector<std::string> words = {job.program, job.problem, "-w=" + job.solution, "-s=1"};
    if (job.wall_seconds)
    {
      // At least a second, at most what toulbar2's alarm takes.
      const double seconds = std::clamp(std::ceil(*job.wall_seconds), 1.0, 1e9);
      words.push_back(fmt::format("-timer={}", static_cast<long long>(seconds)));
    }
    if (job.backtracks > 0)
    {
      words.push_back(fmt::format("-bt={}", job.backtracks));
    }
    const std::vector<std::string> options =
      job.options.empty() ? defaultToulbar2Options() : job.options;
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& word : words)
    {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const int log_descriptor =
      ::open(job.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_descriptor < 0)
    {
      throw PackError(fmt::format("cannot write solver log '{}': {}", job.log, std::strerror(errno)));
    }
    const int null_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto start = Clock::now();
    const pid_t child = startChild(argv.data(), log_descriptor, null_descriptor);
    const int fork_error = errno;
    ::close(log_descriptor);
    if (null_descriptor >= 0)
    {
      ::close(null_descriptor);
    }
    if (child < 0)
    {
      throw PackError(std::string("cannot start toulbar2: ") + std::strerror(fork_error));
    }
    ::setpgid(child, child); // either side may get there first
    const ChildEnd child_end(child);

    Toulbar2Log parsed;
    std::string text;
    std::size_t offset = 0;
    const auto poll = [&] {
      text += readFrom(job.log, text.size());
      parsed.read(text, offset, job.variables);
    };
    // A limit beyond the clock's range (a year is far inside it) is no limit.
    const std::optional<Clock::time_point> deadline =
      job.wall_seconds && *job.wall_seconds < 3e7
        ? std::optional<Clock::time_point>(
            start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(std::max(0.0, *job.wall_seconds))))
        : std::nullopt;
    bool interrupted = false;
    int status = 0;
    int polls = 0;
    // The log is read and reported at the poll interval; the child's end is looked for far
    // more often, so that a short search is not followed by a long wait.
    auto last_read = start;
    for (;;)
    {
      const pid_t reaped = ::waitpid(child, &status, WNOHANG);
      if (reaped == child)
      {
        break;
      }
      if (control.stopRequested())
      {
        signalGroup(child, SIGKILL);
        ::waitpid(child, &status, 0);
        throw PackStopped();
      }
      const auto now = Clock::now();
      if (!interrupted && deadline && now >= *deadline)
      {
        // toulbar2 ends on SIGINT as on its own time limit, writing what it found.
        signalGroup(child, SIGINT);
        interrupted = true;
      }
      else if (interrupted && deadline && now >= *deadline + interrupt_grace)
      {
        signalGroup(child, SIGKILL);
      }
      if (now - last_read < poll_interval)
      {
        pause(std::min(reap_interval, std::chrono::milliseconds(1L << std::min(polls++, 7))),
              child_end.descriptor());
        continue;
      }
      last_read = now;
      poll();
      const double elapsed = std::chrono::duration<double>(now - start).count();
      std::string detail = fmt::format("{:.1f} s", elapsed);
      if (parsed.best_cost)
      {
        detail += fmt::format(", best {:.3f}", *parsed.best_cost);
      }
      if (parsed.lower_bound)
      {
        detail += fmt::format(", lower bound {:.3f}", *parsed.lower_bound);
      }
      control.report({"solve", static_cast<std::uint64_t>(elapsed), 0, detail});
      pause(reap_interval, child_end.descriptor());
    }
    poll();

    Toulbar2Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.best_cost = parsed.best_cost;
    result.lower_bound = parsed.lower_bound;
    result.optimum = parsed.optimum;
    // Without a deadline only the budget ends a search that proves nothing.
    result.timed_out = !parsed.optimum && deadline.has_value();
    const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.budget_spent = !parsed.optimum && !deadline && job.backtracks > 0 && clean_exit;
    if (clean_exit)
    {
      // The file holds the last solution; a kill in the middle of writing it leaves the log's.
      result.solution = readValues(readFrom(job.solution, 0), job.variables);
    }
    if (!result.solution)
    {
      result.solution = parsed.solution;
    }
    // A budget spent before the first solution leaves the caller's start assignment standing.
    if (!result.solution && !interrupted && !result.budget_spent)
    {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      {
        throw PackError("cannot run toulbar2 '" + job.program + "'");
      }
      throw PackError(fmt::format("toulbar2 found no solution in {:.1f} s: {}", result.seconds,
                                  tail(job.log)));
    }
    return result;
  }
}
