#ifndef CPAIR_PACK_PROGRESSTHROTTLE_H
#define CPAIR_PACK_PROGRESSTHROTTLE_H

// The energy stage's progress line as every executor reports it.

#include "executor.h"
#include "runControl.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>

namespace cpair::pack
{
  inline std::uint64_t totalWeight(const JobList& jobs)
  {
    return std::accumulate(jobs.weights.begin(), jobs.weights.end(), std::uint64_t{0});
  }

  /// Progress of the energy stage, shown at most five times a second.
  class ProgressThrottle
  {
    using Clock = std::chrono::steady_clock;

  public:
    ProgressThrottle(const RunControl& control, const JobList& jobs)
      : control_(control), unit_(jobs.unit), count_(jobs.sizes.size()), total_(totalWeight(jobs))
    {
    }

    void show(std::size_t jobs_done, std::uint64_t weight_done, bool force = false)
    {
      const Clock::time_point now = Clock::now();
      if (!force && now - last_ < std::chrono::milliseconds(200))
      {
        return;
      }
      last_ = now;
      const double elapsed = std::chrono::duration<double>(now - start_).count();
      ProgressReport report;
      report.stage = "energies";
      report.done = weight_done;
      report.total = total_;
      char detail[160];
      std::snprintf(detail, sizeof detail, "%zu/%zu jobs, %.2fM %s/s", jobs_done, count_,
                    elapsed > 0.0 ? static_cast<double>(weight_done) / elapsed / 1e6 : 0.0,
                    unit_.c_str());
      report.detail = detail;
      control_.report(report);
    }

  private:
    const RunControl& control_;
    std::string unit_;
    std::size_t count_;
    std::uint64_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_ = Clock::time_point{};
  };

  /** Progress of a stage other than the energies, step by step: the stop request asked at
      most every 20 ms (it throws PackStopped), a report at most five times a second. */
  class StageProgress
  {
    using Clock = std::chrono::steady_clock;

  public:
    StageProgress(const RunControl& control, std::string stage, std::uint64_t total)
      : control_(control), stage_(std::move(stage)), total_(total)
    {
    }

    void setTotal(std::uint64_t total) { total_ = total; }

    /// `detail` is called only when a report is due.
    template <class Detail>
    void step(std::uint64_t done, Detail detail)
    {
      const Clock::time_point now = Clock::now();
      if (now - last_stop_ < std::chrono::milliseconds(20))
      {
        return;
      }
      last_stop_ = now;
      control_.checkStop();
      if (now - last_report_ < std::chrono::milliseconds(200))
      {
        return;
      }
      last_report_ = now;
      control_.report({stage_, done, total_, detail()});
    }

    void step(std::uint64_t done)
    {
      step(done, [&] { return std::to_string(done) + "/" + std::to_string(total_); });
    }

  private:
    const RunControl& control_;
    std::string stage_;
    std::uint64_t total_;
    Clock::time_point last_stop_ = Clock::time_point{};
    Clock::time_point last_report_ = Clock::time_point{};
  };

  /** A sign of life during one long step that reports nothing itself (BALL reading a
      structure, the energy model's set-up, the files going into place): reports `detail` and
      the seconds so far every half second from a thread of its own until it goes out of scope.
      The step must not call `control` meanwhile: the callbacks need not be thread-safe. */
  class Heartbeat
  {
    using Clock = std::chrono::steady_clock;

  public:
    Heartbeat(const RunControl& control, std::string stage, std::string detail)
      : control_(control), stage_(std::move(stage)), detail_(std::move(detail))
    {
      if (control_.progress)
      {
        thread_ = std::thread([this] { beat(); });
      }
    }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    ~Heartbeat()
    {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      wake_.notify_all();
      if (thread_.joinable())
      {
        thread_.join();
      }
    }

  private:
    void beat()
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; }))
      {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, ", %.1f s", seconds);
        try
        {
          control_.report({stage_, 0, 0, detail_ + elapsed});
        }
        catch (...)
        {
          // A callback that throws here has no step to stop: the step's end asks again.
          return;
        }
      }
    }

    const RunControl& control_;
    std::string stage_;
    std::string detail_;
    Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
  };
}

#endif // CPAIR_PACK_PROGRESSTHROTTLE_H
