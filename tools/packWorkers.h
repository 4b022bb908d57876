#ifndef CPAIR_TOOLS_PACKWORKERS_H
#define CPAIR_TOOLS_PACKWORKERS_H

// The energy stage of a packing run in worker processes. BALL is not safe to use from several
// threads at once, even with one ConformerPairEnergyCalculator per thread: two threads reading
// conformer files at once made BALL throw (residue.C line 381) and crash; with the reading
// serialised, ThreadSanitizer still sees Options::setInteger format numbers in one shared
// buffer (run by every scoring function's set-up), and Valgrind's helgrind sees every BALL
// object take its handle from one unguarded global counter and paths canonised through one
// shared regular expression. Forked workers share nothing but the job counter, the progress
// counters and the results they write into shared memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace cpair_cli::pack
{
  class Progress;

  /// An array of doubles that forked worker processes write and the parent reads.
  class SharedDoubles
  {
  public:
    explicit SharedDoubles(std::size_t count);
    SharedDoubles(const SharedDoubles&) = delete;
    SharedDoubles& operator=(const SharedDoubles&) = delete;
    ~SharedDoubles();

    double* data() { return data_; }
    const double* data() const { return data_; }
    std::size_t size() const { return count_; }

  private:
    double* data_ = nullptr;
    std::size_t count_ = 0;
  };

  /// One job: a unary conformer set or a pair table scoring `pairs` conformer pairs.
  struct Job
  {
    bool is_table = false;
    std::uint64_t pairs = 0;
  };

  /** Runs `run(k)` for every job k in `workers` forked processes (at most one per job), each
      taking the next job as it becomes free, and shows the progress. A job reports failure by
      throwing; the first failure stops the other workers after their current job and is thrown
      here as CommandError. A signal (InterruptHandling) stops them the same way and ends in
      Interrupted. Returns when every worker has ended. */
  void runJobs(const std::vector<Job>& jobs, unsigned workers,
               const std::function<void(std::size_t)>& run, Progress& progress);
}

#endif // CPAIR_TOOLS_PACKWORKERS_H
