#ifndef CPAIR_PACK_PACKSOLVE_H
#define CPAIR_PACK_PACKSOLVE_H

// From the energy tables to a choice of value per position: pruning, the cost function
// network in the run folder, and toulbar2.

#include "energyTables.h"
#include "packSettings.h"
#include "runControl.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// The names the network gives the positions ("pos_I_53") and their values ("ARG_17").
  struct NetworkNames
  {
    std::vector<std::string> variables;
    std::vector<std::vector<std::string>> values;
  };

  struct SolveOutcome
  {
    std::vector<std::size_t> choice; ///< per position, a value index of the full tables
    bool proven_optimal = false;
    std::optional<double> lower_bound;
    std::string status; ///< one line: how the search ended
    bool window_removed = false; ///< the unary window dropped values
    std::string pruning; ///< one line: what pruning removed
  };

  /** One solve with the pruning of `settings`, no more: `hint`, when given, is an assignment
      (value indices of `tables`) that bounds the pruning and starts the search. */
  SolveOutcome solveWithin(const EnergyTables& tables, const NetworkNames& names,
                           const std::string& folder, const SolverSettings& settings,
                           const std::string& toulbar2, const RunControl& control,
                           const std::vector<std::string>& toulbar2_options,
                           const std::vector<std::size_t>* hint, unsigned threads = 1);

  /** Prunes the problem (settings.pruning), writes it to FOLDER/problem.cfn with
      settings.write_problem, and solves the network left: in process by variable elimination
      when it is within settings.elimination_work, else with toulbar2 (its input a temporary
      WCSP file in FOLDER, removed after; its output in FOLDER/toulbar2.log) for at most
      settings.time seconds of wall time, returning the best solution it found. `toulbar2_options` replaces the search options
      (empty: defaultToulbar2Options()). Throws PackError when toulbar2 fails or ends by itself without a
      solution, PackStopped on a stop request (toulbar2 killed). When the optimum within the
      unary window can be bettered by changing one position to a value the window dropped, the
      problem is solved again without the window. Without a window, a large problem is first
      solved within one, briefly, and that solution bounds the pruning of the whole problem and
      starts its search. The dead-end elimination runs on `threads` threads. */
  SolveOutcome solvePacking(const EnergyTables& tables, const NetworkNames& names,
                            const std::string& folder, const SolverSettings& settings,
                            const std::string& toulbar2, const RunControl& control,
                            const std::vector<std::string>& toulbar2_options = {},
                            unsigned threads = 1);
}

#endif // CPAIR_PACK_PACKSOLVE_H
