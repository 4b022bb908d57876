#ifndef CPAIR_PACK_ENERGYTABLES_H
#define CPAIR_PACK_ENERGYTABLES_H

// The numbers of a packing problem once the energies are computed: a cost per value of every
// position and an energy per value pair of every position pair within reach. Plain data, free
// of BALL, so that worker processes, pruning, the network writer and the solver share it, and
// a caller of runPack may take it to solve the problem its own way.

#include <cstddef>
#include <vector>

namespace cpair::pack
{
  /// The pair energies of two positions: rows are the values of `first`, columns those of
  /// `second`, row-major, kcal/mol.
  struct PairBlock
  {
    std::size_t first = 0;  ///< position index, first < second
    std::size_t second = 0; ///< position index
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<float> energies;

    float at(std::size_t row, std::size_t column) const { return energies[row * columns + column]; }
  };

  struct EnergyTables
  {
    /// Per position, per value: its cost (energy with the fixed environment plus the rotamer
    /// term), kcal/mol.
    std::vector<std::vector<double>> unary;
    /// Blocks of the position pairs within reach, ordered by (first, second).
    std::vector<PairBlock> pairs;
  };
}

#endif // CPAIR_PACK_ENERGYTABLES_H
