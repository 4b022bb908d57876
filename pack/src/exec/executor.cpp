#include "executor.h"

#include "packError.h"
#include "progressThrottle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <numeric>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cpair::pack
{
  namespace
  {
    /// Results kept in this process's memory.
    class VectorResults final : public JobResults
    {
    public:
      explicit VectorResults(std::size_t size) : values_(size, 0.0) {}
      const double* data() const override { return values_.data(); }
      double* data() { return values_.data(); }
      std::size_t size() const override { return values_.size(); }

    private:
      std::vector<double> values_;
    };

    void* mapShared(std::size_t bytes)
    {
      void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED)
      {
        throw PackError(std::string("cannot map shared memory for the worker processes: ")
                        + std::strerror(errno));
      }
      return memory;
    }

    /// Memory shared with forked workers, unmapped when the last owner goes.
    class SharedMapping
    {
    public:
      explicit SharedMapping(std::size_t bytes) : bytes_(bytes == 0 ? 1 : bytes), data_(mapShared(bytes_)) {}
      SharedMapping(const SharedMapping&) = delete;
      SharedMapping& operator=(const SharedMapping&) = delete;
      ~SharedMapping() { ::munmap(data_, bytes_); }
      void* data() const { return data_; }

    private:
      std::size_t bytes_;
      void* data_;
    };

    class SharedResults final : public JobResults
    {
    public:
      explicit SharedResults(std::size_t size) : size_(size), memory_(size * sizeof(double)) {}
      const double* data() const override { return static_cast<const double*>(memory_.data()); }
      double* data() { return static_cast<double*>(memory_.data()); }
      std::size_t size() const override { return size_; }

    private:
      std::size_t size_;
      SharedMapping memory_;
    };

    /// What the workers and the parent share besides the results.
    struct SharedState
    {
      std::atomic<std::size_t> next_job{0};
      std::atomic<std::uint64_t> weight_done{0};
      std::atomic<std::size_t> jobs_done{0};
      std::atomic<int> stop{0};
      std::atomic<int> reporting{0}; // taken by the first worker that fails
      std::atomic<int> failed{0};    // set once that worker's message is written
      char message[4096] = {};
    };
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");
    // With `deliver`, each worker writes its numbers into a ring of its own in shared memory
    // and the parent hands them over as they come: memory stays a few megabytes per worker
    // whatever the problem's size, where one slice per job would hold every number at once.
    constexpr std::size_t ring_entries = 1024;
    constexpr std::size_t ring_least_doubles = std::size_t{1} << 20; // 8 MB

    struct RingEntry
    {
      std::uint64_t job = 0;
      std::uint64_t start = 0; ///< in doubles, counted from the ring's first use
      std::uint64_t size = 0;
    };

    /// One worker's ring: the worker writes at `written` and publishes entries, the parent
    /// reads them and frees up to `freed`. Positions only grow; they wrap by the capacity.
    struct Ring
    {
      std::atomic<std::uint64_t> written{0};   ///< worker: end of the numbers reserved
      std::atomic<std::uint64_t> published{0}; ///< worker: entries published
      std::atomic<std::uint64_t> taken{0};     ///< parent: entries handed over
      std::atomic<std::uint64_t> freed{0};     ///< parent: end of the numbers handed over
      RingEntry entries[ring_entries];
    };

    /// Where a job of `size` doubles starts in a ring of `capacity` written up to `written`:
    /// contiguous, so a job that would wrap starts at the next turn.
    std::uint64_t ringStart(std::uint64_t written, std::uint64_t size, std::uint64_t capacity)
    {
      const std::uint64_t offset = written % capacity;
      return offset + size > capacity ? written + (capacity - offset) : written;
    }

    static_assert(std::atomic<std::size_t>::is_always_lock_free, "shared between processes");

    std::vector<std::size_t> offsets(const JobList& jobs)
    {
      std::vector<std::size_t> starts(jobs.sizes.size() + 1, 0);
      std::partial_sum(jobs.sizes.begin(), jobs.sizes.end(), starts.begin() + 1);
      return starts;
    }

    std::string describeFailure(const std::exception_ptr& failure)
    {
      try
      {
        std::rethrow_exception(failure);
      }
      catch (const std::bad_alloc&)
      {
        return "out of memory";
      }
      catch (const std::exception& error)
      {
        return error.what();
      }
      catch (...)
      {
        return "unexpected failure";
      }
    }

    /// A worker's failure, told once (the first worker to fail), and every worker stopped.
    void reportFailure(SharedState& state, const std::exception_ptr& failure)
    {
      const std::string message = describeFailure(failure);
      if (state.reporting.exchange(1) == 0)
      {
        std::snprintf(state.message, sizeof state.message, "%s", message.c_str());
        state.failed.store(1); // after the message: the parent reads it once it sees this
      }
      state.stop.store(1);
    }

    void checkJobs(const JobList& jobs)
    {
      if (jobs.weights.size() != jobs.sizes.size() || !jobs.run)
      {
        throw PackError("a job list needs a size and a weight per job and a function");
      }
    }

    [[noreturn]] void workerMain(const JobList& jobs, const std::vector<std::size_t>& starts,
                                 double* results, SharedState& state, unsigned char* job_done,
                                 pid_t parent)
    {
      // The parent stops the workers: a Ctrl-C reaching the whole process group must not.
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGHUP, SIG_IGN);
      std::signal(SIGTERM, SIG_DFL);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
      {
        ::_exit(1);
      }
      int status = 0;
      try
      {
        while (state.stop.load() == 0)
        {
          const std::size_t k = state.next_job.fetch_add(1);
          if (k >= jobs.sizes.size())
          {
            break;
          }
          jobs.run(k, results + starts[k]);
          job_done[k] = 1;
          state.weight_done.fetch_add(jobs.weights[k]);
          state.jobs_done.fetch_add(1);
        }
      }
      catch (...)
      {
        reportFailure(state, std::current_exception());
        status = 1;
      }
      // The parent's buffers, exit handlers and static objects are the parent's.
      ::_exit(status);
    }

    [[noreturn]] void streamingWorkerMain(const JobList& jobs, double* ring_numbers,
                                          std::uint64_t capacity, Ring& ring,
                                          SharedState& state, pid_t parent)
    {
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGHUP, SIG_IGN);
      std::signal(SIGTERM, SIG_DFL);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
      {
        ::_exit(1);
      }
      const timespec wait = {0, 100'000};
      int status = 0;
      try
      {
        while (state.stop.load() == 0)
        {
          const std::size_t k = state.next_job.fetch_add(1);
          if (k >= jobs.sizes.size())
          {
            break;
          }
          const std::uint64_t size = jobs.sizes[k];
          const std::uint64_t written = ring.written.load();
          const std::uint64_t start = ringStart(written, size, capacity);
          // Room in the ring and in its list of entries, once the parent has taken enough: the
          // job must end before the numbers not yet taken come round again (an empty ring has
          // room for any job).
          const auto full = [&] {
            const std::uint64_t freed = ring.freed.load();
            return (freed != written && start + size - freed > capacity)
                   || ring.published.load() - ring.taken.load() >= ring_entries;
          };
          while (full() && state.stop.load() == 0)
          {
            ::nanosleep(&wait, nullptr);
          }
          if (state.stop.load() != 0)
          {
            break;
          }
          ring.written.store(start + size);
          jobs.run(k, ring_numbers + start % capacity);
          const std::uint64_t slot = ring.published.load();
          ring.entries[slot % ring_entries] = {k, start, size};
          ring.published.store(slot + 1); // after the entry: the parent reads it once it sees this
          state.weight_done.fetch_add(jobs.weights[k]);
          state.jobs_done.fetch_add(1);
        }
      }
      catch (...)
      {
        reportFailure(state, std::current_exception());
        status = 1;
      }
      ::_exit(status);
    }

    void pause()
    {
      const timespec interval = {0, 20'000'000};
      ::nanosleep(&interval, nullptr);
    }

    void stopWorkers(std::vector<pid_t>& alive)
    {
      for (const pid_t child : alive)
      {
        ::kill(child, SIGKILL);
      }
      for (const pid_t child : alive)
      {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
      }
      alive.clear();
    }

    /** Collects the workers of `alive` that have ended. The first that died of a signal or
        exited with a failure, while no worker has reported a failure of its own (`failed`),
        is told in `crash`. */
    void reapEnded(std::vector<pid_t>& alive, std::string& crash, bool failed)
    {
      for (auto child = alive.begin(); child != alive.end();)
      {
        int status = 0;
        const pid_t reaped = ::waitpid(*child, &status, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == EINTR))
        {
          ++child;
          continue;
        }
        if (reaped == *child && crash.empty() && !failed)
        {
          if (WIFSIGNALED(status))
          {
            crash = "worker process " + std::to_string(*child) + " was ended by signal "
                    + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
          }
          else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
          {
            crash = "worker process " + std::to_string(*child) + " exited with status "
                    + std::to_string(WEXITSTATUS(status));
          }
        }
        child = alive.erase(child);
      }
    }
  }

  namespace
  {
    /// The forked run with `deliver`: the numbers stream through each worker's ring.
    void runStreaming(const JobList& jobs, const RunControl& control, unsigned workers)
    {
      const std::size_t n = jobs.sizes.size();
      const std::uint64_t capacity = std::max<std::uint64_t>(
        ring_least_doubles, *std::max_element(jobs.sizes.begin(), jobs.sizes.end()));
      const auto count = static_cast<unsigned>(std::min<std::size_t>(n, workers));
      SharedMapping state_memory(sizeof(SharedState));
      SharedMapping ring_memory(sizeof(Ring) * count);
      SharedMapping number_memory(capacity * count * sizeof(double));
      auto* state = new (state_memory.data()) SharedState;
      std::vector<Ring*> rings;
      for (unsigned w = 0; w < count; ++w)
      {
        rings.push_back(new (static_cast<Ring*>(ring_memory.data()) + w) Ring);
      }
      const auto numbers = [&](unsigned w) {
        return static_cast<double*>(number_memory.data()) + capacity * w;
      };
      const pid_t parent = ::getpid();
      std::vector<pid_t> alive;
      ProgressThrottle progress(control, jobs);
      std::fflush(nullptr);
      for (unsigned w = 0; w < count; ++w)
      {
        const pid_t child = ::fork();
        if (child == 0)
        {
          streamingWorkerMain(jobs, numbers(w), capacity, *rings[w], *state, parent);
        }
        if (child < 0)
        {
          const std::string reason = std::strerror(errno);
          state->stop.store(1);
          stopWorkers(alive);
          throw PackError("cannot start a worker process: " + reason);
        }
        alive.push_back(child);
      }

      std::vector<unsigned char> delivered(n, 0);
      std::string crash;
      // Hands over what the workers published; true when there was something.
      const auto take = [&] {
        bool any = false;
        for (unsigned w = 0; w < count; ++w)
        {
          Ring& ring = *rings[w];
          const std::uint64_t published = ring.published.load();
          for (std::uint64_t e = ring.taken.load(); e < published; ++e)
          {
            const RingEntry entry = ring.entries[e % ring_entries];
            jobs.deliver(entry.job, numbers(w) + entry.start % capacity);
            delivered[entry.job] = 1;
            ring.freed.store(entry.start + entry.size);
            ring.taken.store(e + 1);
            any = true;
          }
        }
        return any;
      };
      auto last_reap = std::chrono::steady_clock::now();
      try
      {
        while (!alive.empty())
        {
          if (control.stopRequested())
          {
            state->stop.store(1);
            stopWorkers(alive);
            control.checkStop();
          }
          const bool any = take();
          progress.show(state->jobs_done.load(), state->weight_done.load());
          const auto now = std::chrono::steady_clock::now();
          if (!any || now - last_reap > std::chrono::milliseconds(20))
          {
            last_reap = now;
            reapEnded(alive, crash, state->failed.load() != 0);
          }
          if (!crash.empty() || state->failed.load() != 0)
          {
            state->stop.store(1);
            stopWorkers(alive);
            break;
          }
          if (!any && !alive.empty())
          {
            const timespec interval = {0, 200'000};
            ::nanosleep(&interval, nullptr);
          }
        }
        if (state->failed.load() == 0 && crash.empty())
        {
          take(); // what the last workers published before they exited
        }
      }
      catch (...)
      {
        // A stop or a failing hand-over: no worker goes on computing.
        state->stop.store(1);
        stopWorkers(alive);
        throw;
      }
      if (state->failed.load() != 0)
      {
        throw PackError(state->message);
      }
      if (!crash.empty())
      {
        throw PackError(crash);
      }
      control.checkStop();
      for (std::size_t k = 0; k < n; ++k)
      {
        if (delivered[k] == 0)
        {
          throw PackError("job " + std::to_string(k + 1) + " of " + std::to_string(n)
                          + " was not computed by any worker process");
        }
      }
      progress.show(state->jobs_done.load(), state->weight_done.load(), true);
    }
  }

  JobResults::~JobResults() = default;
  Executor::~Executor() = default;

  std::unique_ptr<JobResults> SerialExecutor::run(const JobList& jobs, const RunControl& control)
  {
    checkJobs(jobs);
    const std::vector<std::size_t> starts = offsets(jobs);
    auto results = std::make_unique<VectorResults>(jobs.deliver ? 0 : starts.back());
    std::vector<double> buffer;
    ProgressThrottle progress(control, jobs);
    std::uint64_t weight_done = 0;
    for (std::size_t k = 0; k < jobs.sizes.size(); ++k)
    {
      control.checkStop();
      if (jobs.deliver)
      {
        buffer.assign(jobs.sizes[k], 0.0);
        jobs.run(k, buffer.data());
        jobs.deliver(k, buffer.data());
      }
      else
      {
        jobs.run(k, results->data() + starts[k]);
      }
      weight_done += jobs.weights[k];
      progress.show(k + 1, weight_done);
    }
    progress.show(jobs.sizes.size(), weight_done, true);
    return results;
  }

  ProcessExecutor::ProcessExecutor(unsigned workers) : workers_(workers == 0 ? 1 : workers) {}

  std::unique_ptr<JobResults> ProcessExecutor::run(const JobList& jobs, const RunControl& control)
  {
    checkJobs(jobs);
    control.checkStop();
    if (jobs.deliver && !jobs.sizes.empty())
    {
      runStreaming(jobs, control, workers_);
      return std::make_unique<VectorResults>(0);
    }
    const std::vector<std::size_t> starts = offsets(jobs);
    auto results = std::make_unique<SharedResults>(starts.back());
    if (jobs.sizes.empty())
    {
      return results;
    }
    SharedMapping state_memory(sizeof(SharedState));
    SharedMapping done_memory(jobs.sizes.size());
    auto* state = new (state_memory.data()) SharedState;
    auto* job_done = static_cast<unsigned char*>(done_memory.data());

    const auto count =
      static_cast<unsigned>(std::min<std::size_t>(jobs.sizes.size(), workers_));
    const pid_t parent = ::getpid();
    std::vector<pid_t> alive;
    // The clock starts before the workers: small runs are done before the last one is forked.
    ProgressThrottle progress(control, jobs);
    std::fflush(nullptr);
    for (unsigned w = 0; w < count; ++w)
    {
      const pid_t child = ::fork();
      if (child == 0)
      {
        workerMain(jobs, starts, results->data(), *state, job_done, parent);
      }
      if (child < 0)
      {
        const std::string reason = std::strerror(errno);
        state->stop.store(1);
        stopWorkers(alive);
        throw PackError("cannot start a worker process: " + reason);
      }
      alive.push_back(child);
    }

    std::string crash;
    while (!alive.empty())
    {
      if (control.stopRequested())
      {
        stopWorkers(alive);
        control.checkStop();
      }
      progress.show(state->jobs_done.load(), state->weight_done.load());
      reapEnded(alive, crash, state->failed.load() != 0);
      if (!crash.empty() || state->failed.load() != 0)
      {
        state->stop.store(1);
        stopWorkers(alive);
        break;
      }
      if (!alive.empty())
      {
        pause();
      }
    }

    if (state->failed.load() != 0)
    {
      throw PackError(state->message);
    }
    if (!crash.empty())
    {
      throw PackError(crash);
    }
    control.checkStop();
    for (std::size_t k = 0; k < jobs.sizes.size(); ++k)
    {
      if (job_done[k] == 0)
      {
        throw PackError("job " + std::to_string(k + 1) + " of " + std::to_string(jobs.sizes.size())
                        + " was not computed by any worker process");
      }
    }
    progress.show(state->jobs_done.load(), state->weight_done.load(), true);
    state->~SharedState();
    if (jobs.deliver)
    {
      for (std::size_t k = 0; k < jobs.sizes.size(); ++k)
      {
        jobs.deliver(k, results->data() + starts[k]);
      }
      return std::make_unique<VectorResults>(0);
    }
    return results;
  }
}
