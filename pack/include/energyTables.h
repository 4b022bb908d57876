#ifndef CPAIR_PACK_ENERGYTABLES_H
#define CPAIR_PACK_ENERGYTABLES_H

// The numbers of a packing problem once the energies are computed: a cost per value of every
// position and an energy per value pair of every position pair within reach. Plain data, free
// of BALL, so that worker processes, pruning, the network writer and the solver share it, and
// a caller of runPack may take it to solve the problem its own way.

#include <cstddef>
#include <memory>
#include <vector>

namespace cpair::pack
{
  /** Which values of a position its pair blocks store, when not all: the pair window leaves
      out values whose pair energies are never computed (read as 0). Per value, its row (or
      column) in the stored energies, or `left_out`; shared by every block of the position. */
  struct StoredValues
  {
    static constexpr std::size_t left_out = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slot;
    std::size_t count = 0; ///< values stored
  };

  /// The pair energies of two positions: rows are the values of `first`, columns those of
  /// `second`, row-major, kcal/mol.
  struct PairBlock
  {
    std::size_t first = 0;  ///< position index, first < second
    std::size_t second = 0; ///< position index
    std::size_t rows = 0;
    std::size_t columns = 0;
    /// Every value pair, or with `row_values` / `column_values` the stored rows by the stored
    /// columns only.
    std::vector<float> energies;
    std::shared_ptr<const StoredValues> row_values;    ///< none: every value of `first`
    std::shared_ptr<const StoredValues> column_values; ///< none: every value of `second`

    std::size_t storedRows() const { return row_values ? row_values->count : rows; }
    std::size_t storedColumns() const { return column_values ? column_values->count : columns; }
    /// Where value `row` of `first` is stored, or StoredValues::left_out.
    std::size_t rowSlot(std::size_t row) const { return row_values ? row_values->slot[row] : row; }
    std::size_t columnSlot(std::size_t column) const
    {
      return column_values ? column_values->slot[column] : column;
    }
    /// Whether every value pair is stored.
    bool isWhole() const { return !row_values && !column_values; }

    float at(std::size_t row, std::size_t column) const
    {
      if (isWhole())
      {
        return energies[row * columns + column];
      }
      const std::size_t i = rowSlot(row);
      const std::size_t j = columnSlot(column);
      return i == StoredValues::left_out || j == StoredValues::left_out
               ? 0.0F
               : energies[i * storedColumns() + j];
    }

    /// Every value pair, rows by columns, 0 for those not stored.
    std::vector<float> wholeEnergies() const
    {
      if (isWhole())
      {
        return energies;
      }
      std::vector<float> whole(rows * columns, 0.0F);
      for (std::size_t r = 0; r < rows; ++r)
      {
        for (std::size_t c = 0; c < columns; ++c)
        {
          whole[r * columns + c] = at(r, c);
        }
      }
      return whole;
    }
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
