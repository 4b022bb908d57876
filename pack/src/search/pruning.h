#ifndef CPAIR_PACK_PRUNING_H
#define CPAIR_PACK_PRUNING_H

// Shrinking a packing problem before the solver sees it: values that cannot (or, for the
// window, almost surely do not) take part in the optimum go, position pairs that hardly interact
// go. The values kept are remembered by their original indices, so that a solution maps back.

#include "energyTables.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cpair::pack
{
  struct PruningOptions
  {
    /** Values whose unary cost is more than this above the lowest of their position are
        dropped (kcal/mol); the lowest always stays. A heuristic: a value with a bad unary cost
        can still be optimal when its pair energies make up for it. <= 0: off. */
    double unary_window = 0.0;
    /** Goldstein's dead-end elimination of single values, repeated until nothing changes.
        Exact: no value of an optimal assignment of the remaining problem is eliminated. */
    bool dead_end_elimination = true;
    /** Position pairs whose every pair energy over the values kept is smaller than this in
        magnitude are dropped (kcal/mol; <= 0: none). Changes any assignment's energy by at most
        PruningStats::dropped_pair_bound. */
    double pair_threshold = 0.01;
    /** Before dead-end elimination: the values that no assignment better than a known one
        (found by descent) can hold, by a lower bound per value. Exact. */
    bool bound_pruning = true;
    /// Threads of the dead-end elimination (over BALL-free tables); the result is the same.
    unsigned threads = 1;

    /// Every stage off: the problem as it is.
    static PruningOptions none() { return {0.0, false, 0.0, false, 1}; }
  };

  struct PruningStats
  {
    std::size_t values_before = 0;
    /// Values of infinite unary cost: left out before their pair energies were computed.
    std::size_t removed_unscored = 0;
    std::size_t removed_by_window = 0;
    std::size_t removed_by_bound = 0; ///< no assignment with them beats a known one
    std::size_t removed_by_dee = 0;
    std::size_t dee_sweeps = 0;
    std::size_t values_after = 0;
    std::size_t pairs_before = 0;
    std::size_t pairs_below_threshold = 0;
    std::size_t pairs_after = 0;
    /// Sum over the dropped weak pairs of their largest |energy|: the most any kept
    /// assignment's energy can have changed by (kcal/mol).
    double dropped_pair_bound = 0.0;

    /// One line for the run's notes and summary.
    std::string describe() const;
  };

  /// The problem after pruning, with the way back to the original values.
  struct PrunedProblem
  {
    /// The same positions in the same order; only the values kept, only the pairs kept.
    EnergyTables tables;
    /// Per position, per kept value: its index in the original problem.
    std::vector<std::vector<std::size_t>> original_values;
    PruningStats stats;

    /** The original value indices of an assignment of the pruned problem (one kept-value index
        per position). Throws PackError when it does not fit. */
    std::vector<std::size_t> originalAssignment(const std::vector<std::size_t>& values) const;
  };

  /** Prunes `tables` (checked first with checkTables); values of infinite unary cost are
      not values of the problem and go first (a position keeps its lowest). Polls `stop_requested` between
      positions and throws PackStopped when it returns true. */
  PrunedProblem prune(const EnergyTables& tables, const PruningOptions& options = {},
                      const std::function<bool()>& stop_requested = {});

  /** As above; `known`, when given, is an assignment of every position (value indices of
      `tables`) whose energy bounds the optimum for the bound pruning when it is lower than the
      descent's and the window and earlier stages kept its values. */
  PrunedProblem prune(const EnergyTables& tables, const PruningOptions& options,
                      const std::function<bool()>& stop_requested,
                      const std::vector<std::size_t>* known);

  /** An assignment found by descent over the values of finite cost: each position's best unary
      value, then single changes that lower the energy until none does (at most 100 rounds). */
  std::vector<std::size_t> descentAssignment(const EnergyTables& tables);

  /** Throws PackError when a position has no value, the pair blocks are not ordered by
      (first, second) with first < second, do not match the number of values of their
      positions, or a cost is NaN. */
  void checkTables(const EnergyTables& tables);

  /// The total energy of an assignment (one value index per position): unary costs plus the
  /// pair energies of every block, in block order.
  double assignmentEnergy(const EnergyTables& tables, const std::vector<std::size_t>& values);

  /// Per position, the pair blocks it takes part in, in block order.
  std::vector<std::vector<const PairBlock*>> blocksByPosition(const EnergyTables& tables);

  /** What value `value` of position p costs with the other positions at their values in
      `values`: its unary cost plus its pair energies with them. `blocks` from
      blocksByPosition(tables). */
  double valueCost(const EnergyTables& tables,
                   const std::vector<std::vector<const PairBlock*>>& blocks,
                   const std::vector<std::size_t>& values, std::size_t p, std::size_t value);
}

#endif // CPAIR_PACK_PRUNING_H
