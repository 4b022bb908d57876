#ifndef CPAIR_TOOLS_PACKCFN_H
#define CPAIR_TOOLS_PACKCFN_H

// The packing problem as a cost function network in toulbar2's CFN format: one variable per
// position, one value per conformer, a unary cost table per position and a binary one per
// position pair whose pair tables hold a nonzero energy. The pair tables are read back from
// their files one position pair at a time.

#include "packProblem.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cpair_cli::pack
{
  /// Costs are written in kcal/mol with this many decimals.
  constexpr int cost_decimals = 4;

  /** Costs above this (kcal/mol) are written as it: a clash that large rules the combination
      out in any case, and the solver's sums stay within its integers. */
  constexpr double cost_cap = 10000.0;

  /// A pair energy table read back from its file: row-major totals, kcal/mol.
  struct PairTable
  {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> values;

    double at(std::size_t row, std::size_t column) const { return values[row * columns + column]; }
  };

  /** Reads a table written by ConformerPairEnergyCalculator (totals). Throws CommandError
      naming the file when it cannot be read or is not such a table. */
  PairTable readPairTable(const std::string& path);

  /// Two positions (indices, first < second) whose conformers can come within the cutoff.
  struct PositionPair
  {
    std::size_t first = 0;
    std::size_t second = 0;
  };

  /// The table file of two sets, relative to the output folder.
  std::string tableFile(const Position& first, const ConformerSet& first_set,
                        const Position& second, const ConformerSet& second_set);

  /** The energies of every value pair of two positions (rows: the first's values), assembled
      from their tables under `folder`; checks each table's size against the sets. */
  PairTable pairBlock(const std::string& folder, const Position& first, const Position& second);

  /// The CFN variable name of a position: "pos_" and its file label ("pos_I_53").
  std::string variableName(const Position& position);

  /** Writes the network to `path`: `unary[p][v]` is the cost of value v of position p. Pair
      blocks whose energies are all zero are left out. Returns the number of binary cost
      functions written. Throws CommandError when the file cannot be written. */
  std::size_t writeNetwork(const std::string& path, const std::string& folder,
                           const std::vector<Position>& positions,
                           const std::vector<std::vector<double>>& unary,
                           const std::vector<PositionPair>& pairs);

  /** Reads toulbar2's solution file (-w: one value index per variable); checks the count and
      the ranges against the positions. */
  std::vector<std::size_t> readSolution(const std::string& path,
                                        const std::vector<Position>& positions);

  /// A cost as written to the network: capped, fixed point, never "-0.0000".
  std::string formatCost(double cost);
}

#endif // CPAIR_TOOLS_PACKCFN_H
