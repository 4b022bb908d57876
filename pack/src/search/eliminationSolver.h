#ifndef CPAIR_PACK_ELIMINATIONSOLVER_H
#define CPAIR_PACK_ELIMINATIONSOLVER_H

// An exact in-process solver for cost networks of small tree width: variable elimination
// (bucket elimination) in a greedy smallest-table order; separate components cost nothing
// extra. After dead-end elimination some packing networks are loosely joined (2erl, 1a7g of
// the recovery set); solving those here saves writing the network and starting toulbar2.
// Networks whose elimination would take too much memory or time are left to toulbar2.

#include "costNetwork.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace cpair::pack
{
  struct EliminationLimits
  {
    /// Entries of the largest table an elimination may build (costs and choices).
    std::size_t max_table = std::size_t{1} << 22;
    /// Additions over the whole network: about one nanosecond each.
    double max_work = 4.0e7;
  };

  struct EliminationResult
  {
    /// Per variable of the network: its value in an optimal assignment.
    std::vector<std::size_t> values;
    /// That assignment's cost (units, without the network's constant).
    std::int64_t cost = 0;
    /// The most variables in one elimination's table, the eliminated one included.
    std::size_t width = 0;
    double work = 0.0; ///< additions done
  };

  /** The optimum of `network` (every pair function and unary cost; the constant left out), or
      nothing when an elimination order within `limits` was not found: then nothing was
      computed beyond the order. Ties go to the lower value of the variable eliminated first. */
  std::optional<EliminationResult> solveByElimination(const CostNetwork& network,
                                                      const EliminationLimits& limits = {});
}

#endif // CPAIR_PACK_ELIMINATIONSOLVER_H
