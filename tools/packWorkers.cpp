/*
 * Runs numbered jobs in forked processes that take their work from one atomic counter in shared
 * memory. The parent does no jobs itself: it polls, shows the shared counters as progress, turns a
 * received signal into the stop flag and reaps the children. Failures travel back as a flag and a
 * text in the same memory, because an exception cannot cross a process boundary. The shared
 * mappings must exist before the fork, and the parent decides the outcome only after the last
 * child is gone.
 */
#include "packWorkers.h"

#include "commandLine.h"
#include "packFiles.h"
#include "packProgress.h"

#include <BALL/COMMON/exception.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cpair_cli::pack
{
  namespace
  {
    /// What the workers and the parent share, in memory mapped into all of them.
    struct SharedState
    {
      // Also grows when a worker finds nothing left, so it can end above the number of jobs.
      std::atomic<std::size_t> next_job{0};
      std::atomic<std::size_t> sets_done{0};
      std::atomic<std::size_t> tables_done{0};
      std::atomic<std::uint64_t> pairs_done{0};
      std::atomic<int> stop{0};
      std::atomic<int> failed{0};
      // A fixed array, because the heap buffer of a std::string would lie in the memory of one
      // process only.
      char message[4096] = {};
    };
    // An atomic that is not lock-free would use a lock private to each process and so would not
    // protect against the others.
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");

    // An anonymous shared mapping starts zero-filled and stays common to parent and children
    // across fork.
    void* mapShared(std::size_t bytes)
    {
      void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED)
      {
        throw CommandError(std::string("cannot map shared memory: ") + std::strerror(errno));
      }
      return memory;
    }

    /// The state in shared memory, unmapped at the end of the scope.
    class SharedStateMapping
    {
    public:
      // Placement new constructs the atomics inside the mapping, so the destructor has to be
      // called by hand before unmapping.
      SharedStateMapping() : state_(new (mapShared(sizeof(SharedState))) SharedState) {}
      SharedStateMapping(const SharedStateMapping&) = delete;
      SharedStateMapping& operator=(const SharedStateMapping&) = delete;
      ~SharedStateMapping()
      {
        state_->~SharedState();
        ::munmap(state_, sizeof(SharedState));
      }
      SharedState& operator*() { return *state_; }
      SharedState* operator->() { return state_; }

    private:
      SharedState* state_;
    };

    // exchange returns 0 to the first caller only, so a later failure cannot overwrite the first
    // message. Text beyond 4095 bytes is cut off. The parent reads the message after all workers
    // have ended, so it does not see a half-written one.
    void reportFailure(SharedState& state, const std::string& message)
    {
      if (state.failed.exchange(1) == 0)
      {
        std::snprintf(state.message, sizeof state.message, "%s", message.c_str());
      }
      state.stop.store(1);
    }

    // Must not return: the child would otherwise go on with the parent's code in runJobs. Each way
    // out leads to _exit.
    [[noreturn]] void workerMain(const std::vector<Job>& jobs,
                                 const std::function<void(std::size_t)>& run, SharedState& state,
                                 pid_t parent)
    {
      becomeWorker(parent);
      int status = 0;
      try
      {
        // The flag is looked at between jobs, so a stop lets the current job finish.
        while (state.stop.load() == 0)
        {
          // Hands each job number to one worker without a lock. With 5 jobs and 3 workers the
          // numbers 0 to 4 are run, and the workers that draw 5, 6 and 7 leave the loop.
          const std::size_t k = state.next_job.fetch_add(1);
          if (k >= jobs.size())
          {
            break;
          }
          run(k);
          if (jobs[k].is_table)
          {
            state.pairs_done.fetch_add(jobs[k].pairs);
            state.tables_done.fetch_add(1);
          }
          else
          {
            state.sets_done.fetch_add(1);
          }
        }
      }
      catch (const CommandError& error)
      {
        reportFailure(state, error.what());
        status = 1;
      }
      catch (const BALL::Exception::GeneralException& error)
      {
        reportFailure(state, error.getMessage());
        status = 1;
      }
      catch (const std::bad_alloc&)
      {
        reportFailure(state, "out of memory");
        status = 1;
      }
      catch (const std::exception& error)
      {
        reportFailure(state, error.what());
        status = 1;
      }
      catch (...)
      {
        reportFailure(state, "unexpected failure in a worker process");
        status = 1;
      }
      // The parent's buffers, exit handlers and static objects are the parent's.
      std::fflush(stderr);
      ::_exit(status);
    }

    void pause()
    {
      // 50 ms, about 20 polls a second. A signal that is handled ends the sleep early, so the
      // parent reacts to it at once.
      const timespec interval = {0, 50'000'000};
      ::nanosleep(&interval, nullptr);
    }
  }

  SharedDoubles::SharedDoubles(std::size_t count) : count_(count)
  {
    // mmap refuses a length of 0, so an empty array keeps a null pointer and the destructor skips
    // the unmapping.
    if (count > 0)
    {
      data_ = static_cast<double*>(mapShared(count * sizeof(double)));
    }
  }

  SharedDoubles::~SharedDoubles()
  {
    if (data_ != nullptr)
    {
      ::munmap(data_, count_ * sizeof(double));
    }
  }

  void runJobs(const std::vector<Job>& jobs, unsigned workers,
               const std::function<void(std::size_t)>& run, Progress& progress)
  {
    if (jobs.empty())
    {
      progress.finish();
      return;
    }
    checkInterrupted();
    SharedStateMapping state;
    // At least one worker and no more than there are jobs: 8 workers for 3 jobs become 3, and 0
    // workers become 1.
    const unsigned count = static_cast<unsigned>(
      std::min<std::size_t>(jobs.size(), workers == 0 ? 1 : workers));
    const pid_t parent = ::getpid();
    std::vector<pid_t> alive;
    // Text still buffered at the fork would be copied into each child and could be printed more
    // than once.
    std::cout.flush();
    std::fflush(nullptr);
    for (unsigned w = 0; w < count; ++w)
    {
      const pid_t child = ::fork();
      if (child == 0)
      {
        workerMain(jobs, run, *state, parent);
      }
      if (child < 0)
      {
        // The workers already started are not abandoned: the stop flag is set, the loop below
        // reaps them, and the message is thrown after that.
        reportFailure(*state,
                      std::string("cannot start a worker process: ") + std::strerror(errno));
        break;
      }
      alive.push_back(child);
    }

    std::string crash;
    while (!alive.empty())
    {
      if (receivedSignal() != 0)
      {
        state->stop.store(1);
      }
      progress.show(state->sets_done.load(), state->tables_done.load(), state->pairs_done.load());
      for (auto child = alive.begin(); child != alive.end();)
      {
        int status = 0;
        const pid_t reaped = ::waitpid(*child, &status, WNOHANG);
        // A worker that is still running, or a wait that was interrupted, stays in the list for
        // the next round. Other results remove the worker, so the loop comes to an end.
        if (reaped == 0 || (reaped < 0 && errno == EINTR))
        {
          ++child;
          continue;
        }
        // A worker killed by a signal could not report anything itself, so the parent notes the
        // first such case and stops the others.
        if (reaped == *child && WIFSIGNALED(status) && crash.empty())
        {
          crash = "a worker process ended with signal " + std::to_string(WTERMSIG(status));
          state->stop.store(1);
        }
        child = alive.erase(child);
      }
      if (!alive.empty())
      {
        pause();
      }
    }

    // A reported failure comes first. The signal check precedes the crash because a signal sent to
    // the whole group may also have killed workers, which should end as an interruption and not as
    // a crash.
    if (state->failed.load() != 0)
    {
      throw CommandError(state->message);
    }
    checkInterrupted();
    if (!crash.empty())
    {
      throw CommandError(crash);
    }
    // The counts shown in the loop were read before the last workers were reaped, so the final
    // ones are shown once more.
    progress.show(state->sets_done.load(), state->tables_done.load(), state->pairs_done.load());
    progress.finish();
  }
}
