#ifndef CPAIR_TOOLS_PACKRUN_H
#define CPAIR_TOOLS_PACKRUN_H

// One packing run of 'cpair pack': conformer sets, unary energies and pair tables, the cost
// function network, toulbar2's solution, the packed structure and the summary.

#include "packProblem.h"

#include <BALL/DATATYPE/options.h>

#include <string>

namespace cpair_cli::pack
{
  /// Everything a run needs, from the command line.
  struct PackSettings
  {
    std::string structure;
    std::string output; ///< the output folder
    ProblemRequest request;
    unsigned workers = 1;
    BALL::Options options; ///< the energy library's options
    float es_weight = 1.0F;
    double rotamer_weight = 0.0; ///< W of -W ln P, kcal/mol
    bool baseline = false;       ///< most probable rotamers, no energies, no solver
  };

  /** Lowest probability the rotamer term uses: the libraries list rotamers with P = 0, whose
      term would be infinite. */
  constexpr double lowest_probability = 1e-4;

  /** Runs the packing. Throws CommandError or UsageError on failure and Interrupted after a
      signal (InterruptHandling must be in force); either way no temporary file is left. */
  void runPack(const PackSettings& settings);
}

#endif // CPAIR_TOOLS_PACKRUN_H
