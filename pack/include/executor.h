#ifndef CPAIR_PACK_EXECUTOR_H
#define CPAIR_PACK_EXECUTOR_H

// Where the energies of a packing run are computed. The jobs are free of BALL (they read flat
// arrays built before), so any executor may run them: in this process one after the other, or
// in forked worker processes that write their numbers into shared memory.

#include "packExport.h"
#include "runControl.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// The numbers the jobs wrote, one slice per job, in job order.
  class CPAIR_PACK_EXPORT JobResults
  {
  public:
    virtual ~JobResults();
    virtual const double* data() const = 0;
    virtual std::size_t size() const = 0;
  };

  /// A list of jobs: job k writes `sizes[k]` doubles; `weights[k]` is its share of the work.
  struct JobList
  {
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> weights;
    std::string unit = "pairs"; ///< what a weight counts, for the progress line
    /// Computes job k into `output` (sizes[k] doubles); reports failure by throwing.
    std::function<void(std::size_t job, double* output)> run;
    /** When set, every job's numbers are handed to it in the calling process, once per job,
        in any order, and run() returns no numbers: the caller keeps only what it needs of
        them. It may throw (PackStopped too); the run then ends with that exception. */
    std::function<void(std::size_t job, const double* values)> deliver;
    /** Jobs whose numbers the caller keeps in single precision only (empty: none): an
        executor may carry them as floats; `deliver` still gets them as doubles. */
    std::vector<bool> single;
    /// What job k computes, for messages ("pair block I:15 LYS x I:39 ARG"); may be unset.
    std::function<std::string(std::size_t job)> describe;
  };

  class CPAIR_PACK_EXPORT Executor
  {
  public:
    virtual ~Executor();
    /** Runs every job and returns their numbers. Throws PackError when a job fails or a
        worker dies (naming it), PackStopped when `control` asks to stop; every job is
        accounted for before it returns. With `jobs.deliver` the numbers go there and the
        results returned are empty. */
    virtual std::unique_ptr<JobResults> run(const JobList& jobs, const RunControl& control) = 0;
    /// How many jobs run at once.
    virtual unsigned concurrency() const = 0;
  };

  /// Runs the jobs in this process, in order.
  class CPAIR_PACK_EXPORT SerialExecutor final : public Executor
  {
  public:
    std::unique_ptr<JobResults> run(const JobList& jobs, const RunControl& control) override;
    unsigned concurrency() const override { return 1; }
  };

  /** Runs the jobs in `workers` forked processes, each taking the next job as it becomes free
      (largest first is the caller's order to choose). A worker gets SIGKILL when this process
      dies, so none outlives it. */
  class CPAIR_PACK_EXPORT ProcessExecutor final : public Executor
  {
  public:
    explicit ProcessExecutor(unsigned workers);
    std::unique_ptr<JobResults> run(const JobList& jobs, const RunControl& control) override;
    unsigned concurrency() const override { return workers_; }

  private:
    unsigned workers_;
  };
}

#endif // CPAIR_PACK_EXECUTOR_H
