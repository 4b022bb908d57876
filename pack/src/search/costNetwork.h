#ifndef CPAIR_PACK_COSTNETWORK_H
#define CPAIR_PACK_COSTNETWORK_H

// The packing problem as toulbar2 reads it: integer costs in units of 10^-decimals kcal/mol,
// every function shifted so that its lowest cost is 0 (the shifts go into one constant term),
// positions with one value folded into their neighbours, and costs capped at an upper bound
// that a local search has shown to be reachable, so that the integer range stays small.

#include "energyTables.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cpair::pack
{
  struct CostNetwork
  {
    struct PairFunction
    {
      std::size_t first = 0;  ///< index into `variables`
      std::size_t second = 0; ///< index into `variables`
      std::vector<std::int64_t> costs; ///< row-major, units
    };

    int decimals = 3;
    /// The positions that remain choices (more than one value), in file order.
    std::vector<std::size_t> variables;
    /// Per variable, per value: units.
    std::vector<std::vector<std::int64_t>> unary;
    std::vector<PairFunction> pairs;
    /// Everything the shifts and the fixed positions took out (units, may be negative).
    std::int64_t constant = 0;
    /// Per variable: the value of the local search's assignment, and its cost (units, without
    /// the constant). Every cost is capped at start_cost + 1, so no assignment that uses a capped
    /// cost can be better than the start: the optimum is unchanged.
    std::vector<std::size_t> start;
    std::int64_t start_cost = 0;
    std::size_t folded_pairs = 0;  ///< blocks with a side of one value, folded into unary costs
    std::size_t zero_pairs = 0;    ///< blocks that round to zero everywhere after the shift
    std::size_t positions = 0;

    double scale() const;
    /// The most by which an assignment's network cost (with the constant) and its energy in
    /// the tables differ through rounding (kcal/mol).
    double roundingSlack() const;
    /// The cost of an assignment of the variables, with the constant (units).
    std::int64_t cost(const std::vector<std::size_t>& values) const;
    /// The assignment of every position of the tables from one of the variables.
    std::vector<std::size_t> positionValues(const std::vector<std::size_t>& values) const;
  };

  /** Builds the network of `tables` (checked). Costs above 10^7 kcal/mol count as 10^7. `hint`,
      when given, is an assignment of every position (value indices of `tables`; an index out
      of range where a position has none, which takes its best unary value): a local search
      from it gives the start when that costs less than the local search from the best unary
      values. */
  CostNetwork buildCostNetwork(const EnergyTables& tables, int decimals = 3,
                               const std::vector<std::size_t>* hint = nullptr);

  /** Writes `network` as CFN: variables named by `variables` with the value names of
      `values` (per position of the tables), the constant as a zero-arity function, pair
      functions whose costs are mostly one number in the sparse form with that default, and
      the upper bound start_cost + 1 + constant. The same network gives the same bytes. */
  void writeCostNetwork(const std::string& path, const CostNetwork& network,
                        const std::vector<std::string>& variables,
                        const std::vector<std::vector<std::string>>& values);

  /** Writes `network` in toulbar2's WCSP format, the most compact one it reads fast: integer
      costs in units without the constant (which WCSP cannot hold: toulbar2's costs are then
      the network's less the constant), the forbidden cost start_cost + 1, and each function
      as its most frequent cost and the tuples that differ from it. Variables are the
      network's, in order, so toulbar2's solution is in the network's values. */
  void writeWcsp(const std::string& path, const CostNetwork& network);

  /// The cost written in the network's decimals (e.g. 12345 units with 3 decimals: "12.345").
  std::string formatUnits(std::int64_t units, int decimals, bool trim = true);
}

#endif // CPAIR_PACK_COSTNETWORK_H
