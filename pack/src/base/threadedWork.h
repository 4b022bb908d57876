#ifndef CPAIR_PACK_THREADEDWORK_H
#define CPAIR_PACK_THREADEDWORK_H

// Independent items of work shared by a few threads over BALL-free data.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace cpair::pack
{
  /** Calls `job(k)` once for every k in [0, count), on up to `threads` threads, the calling
      one among them, each taking the next k as it finishes one. Only the calling thread calls
      `stop` (a caller's callback need not be thread-safe); once it returns true no further k
      starts. The first exception a job throws stops the others too and is thrown here once
      every thread has finished. Returns whether `stop` ended the work. */
  template <class Stop, class Job>
  bool runOnThreads(std::size_t count, std::size_t threads, const Stop& stop, const Job& job)
  {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    bool asked_to_stop = false;
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto work = [&](bool polling) {
      try
      {
        for (std::size_t k = next++; k < count && !stopped; k = next++)
        {
          if (polling && stop())
          {
            asked_to_stop = true;
            stopped = true;
            return;
          }
          job(k);
        }
      }
      catch (...)
      {
        const std::lock_guard<std::mutex> lock(failure_lock);
        failure = failure ? failure : std::current_exception();
        stopped = true;
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(threads, count); ++t)
    {
      helpers.emplace_back(work, false);
    }
    work(true);
    for (std::thread& helper : helpers)
    {
      helper.join();
    }
    if (failure)
    {
      std::rethrow_exception(failure);
    }
    return asked_to_stop;
  }
}

#endif // CPAIR_PACK_THREADEDWORK_H
