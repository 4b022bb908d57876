#ifndef CPAIR_PACK_PACKRUN_H
#define CPAIR_PACK_PACKRUN_H

// One packing run: the conformers of every position built on the structure's backbone, their
// energies with the fixed environment and with each other computed in memory, the problem
// pruned and solved by toulbar2, and the run folder written.

#include "executor.h"
#include "packExport.h"
#include "packResult.h"
#include "packScore.h"
#include "packSettings.h"
#include "residueTypeTerms.h" // as before the split: the built-in tables the settings name
#include "runControl.h"

namespace cpair::pack
{
  /// Computes the energy jobs of a run for the process that runs it (another MPI rank).
  class CPAIR_PACK_EXPORT JobServer
  {
  public:
    virtual ~JobServer();
    /** Computes the jobs it is handed out of `jobs` until told that the run is over; throws
        PackError when a job fails, PackStopped when `control` asks to stop. */
    virtual void serve(const JobList& jobs, const RunControl& control) = 0;
  };

  /** Runs the packing of `settings` with the energies computed by `executor`. Throws PackError
      on failure and PackStopped when `control` asks to stop; either way no temporary file is
      left and the files of the run folder are those of an earlier run or of this one. */
  CPAIR_PACK_EXPORT PackResult runPack(const PackSettings& settings, Executor& executor,
                                       const RunControl& control);

  /** The packing energy of the structure as it is: each position (as `settings.request`
      selects them; its own side chain the one conformer) with the fixed part and with the
      others, term by term, with the weights and options of `settings`; the output folder and
      the solver settings are not used. Throws PackError as runPack does. */
  CPAIR_PACK_EXPORT ScoreResult scoreStructure(const PackSettings& settings,
                                               const RunControl& control);

  /** Builds the problem of `settings` as runPack does (the same input gives the same jobs in
      every process) and lets `server` compute its energy jobs for a runPack in another
      process; writes no file and runs no solver. With `settings.baseline` there is nothing to
      compute and it returns once the input is read. Throws as runPack does. */
  CPAIR_PACK_EXPORT void serveEnergyJobs(const PackSettings& settings, JobServer& server,
                                         const RunControl& control);
}

#endif // CPAIR_PACK_PACKRUN_H
