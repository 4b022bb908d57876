#ifndef CPAIR_PACK_MPIEXECUTOR_H
#define CPAIR_PACK_MPIEXECUTOR_H

// The energy phase of a packing run over MPI ranks. Every rank reads the same input and builds
// the same problem (problem building is deterministic), so only job numbers and results cross
// the network. Rank 0 runs runPack with an MpiExecutor: it hands out blocks of consecutive
// jobs on request, two per rank ahead so that no rank waits for the next, gathers the numbers
// and does everything else alone (pruning, toulbar2, the run folder). The other ranks run
// serveEnergyJobs with an MpiJobServer, computing each block with their own forked workers.

#include <executor.h>
#include <packRun.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cpair::pack
{
  /** MPI_Init for its lifetime, MPI_Finalize at its end. One per process, made only when the
      process was started by an MPI launcher (launchedByMpi()). */
  class MpiSession
  {
  public:
    MpiSession();
    MpiSession(const MpiSession&) = delete;
    MpiSession& operator=(const MpiSession&) = delete;
    ~MpiSession();

    /// Whether an MPI launcher (mpirun, mpiexec, srun) started this process.
    static bool launchedByMpi();

    int rank() const { return rank_; }
    int size() const { return size_; }
    /// The ranks on this node that compute (all but rank 0), at least 1.
    int computingRanksHere() const { return computing_here_; }

    /** Rank 0: tells every other rank that the run is over (`ok` false: stop at once); done
        once, also by the destructor. */
    void endRun(bool ok);
    /// Ends every rank of the run with `status` (MPI_Abort), after flushing the output.
    [[noreturn]] void abort(int status);
    /** Collective: every rank gives the digest of its run (runDigest) and gets the ranks whose
        digest differs from rank 0's, in order; empty when all agree. */
    std::vector<int> ranksDifferingFromRankZero(std::uint64_t digest);
    /** Ends a run that never started (every rank knows why, as after
        ranksDifferingFromRankZero): no rank waits for another, none is aborted. */
    void endUnstarted() { ended_ = true; }
    /** Other ranks: tells rank 0 that this rank failed outside a block (while building the
        problem); rank 0 fails the run with the message. */
    void reportFailure(const std::string& message);
    /** Other ranks: waits until rank 0 ends the run (true: as a success) or `control` asks to
        stop (throws PackStopped). */
    bool waitForEnd(const RunControl& control);

  private:
    int rank_ = 0;
    int size_ = 1;
    int computing_here_ = 1;
    bool ended_ = false;
  };

  /// Rank 0's executor: the other ranks compute, this one hands out and gathers.
  class MpiExecutor final : public Executor
  {
  public:
    /// Collective with the MpiJobServer constructors of the other ranks.
    explicit MpiExecutor(MpiSession& session);
    std::unique_ptr<JobResults> run(const JobList& jobs, const RunControl& control) override;
    /// The workers of all other ranks together.
    unsigned concurrency() const override { return workers_; }

  private:
    MpiSession& session_;
    unsigned workers_ = 0;
    std::vector<unsigned> rank_workers_; ///< per rank; 0 for rank 0
  };

  /// The ranks but 0: computes the blocks rank 0 hands out, with `workers` forked processes.
  class MpiJobServer final : public JobServer
  {
  public:
    /// Collective with the MpiExecutor constructor of rank 0.
    MpiJobServer(MpiSession& session, unsigned workers);
    void serve(const JobList& jobs, const RunControl& control) override;

  private:
    MpiSession& session_;
    unsigned workers_;
  };
}

#endif // CPAIR_PACK_MPIEXECUTOR_H
