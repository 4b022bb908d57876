#include "executor.h"

#include "packError.h"
#include "progressThrottle.h"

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
        const std::string message = describeFailure(std::current_exception());
        if (state.reporting.exchange(1) == 0)
        {
          std::snprintf(state.message, sizeof state.message, "%s", message.c_str());
          state.failed.store(1); // after the message: the parent reads it once it sees this
        }
        state.stop.store(1);
        status = 1;
      }
      // The parent's buffers, exit handlers and static objects are the parent's.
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
      for (auto child = alive.begin(); child != alive.end();)
      {
        int status = 0;
        const pid_t reaped = ::waitpid(*child, &status, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == EINTR))
        {
          ++child;
          continue;
        }
        if (reaped == *child && crash.empty() && state->failed.load() == 0)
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
