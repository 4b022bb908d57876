#ifndef CPAIR_PACK_ENERGYTABLES_H
#define CPAIR_PACK_ENERGYTABLES_H

// The numbers of a packing problem once the energies are computed: a cost per value of every
// position and an energy per value pair of every position pair within reach. Plain data, free
// of BALL, so that worker processes, pruning, the network writer and the solver share it, and
// a caller of runPack may take it to solve the problem its own way.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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
    /// columns only, or once trimmed those of `row_at` by those of `column_at`.
    std::vector<float> energies;
    std::shared_ptr<const StoredValues> row_values = nullptr;    ///< none: every value of `first`
    std::shared_ptr<const StoredValues> column_values = nullptr; ///< none: every value of `second`
    /** Trimmed (trim()): per stored row its row in `energies`, where all rows without an
        energy share the last one, of zeros; one entry more, that row, for the values not
        stored. Empty: not trimmed. */
    std::vector<std::uint32_t> row_at = {};
    std::vector<std::uint32_t> column_at = {}; ///< the same for the columns
    std::size_t trimmed_columns = 0;      ///< columns of `energies` when trimmed

    std::size_t storedRows() const { return row_values ? row_values->count : rows; }
    std::size_t storedColumns() const { return column_values ? column_values->count : columns; }
    /// Columns of `energies`.
    std::size_t stride() const { return column_at.empty() ? storedColumns() : trimmed_columns; }
    /// The row of `energies` that holds value `row` of `first`, or StoredValues::left_out.
    std::size_t rowSlot(std::size_t row) const
    {
      const std::size_t i = row_values ? row_values->slot[row] : row;
      return row_at.empty() ? i : row_at[i == StoredValues::left_out ? row_at.size() - 1 : i];
    }
    std::size_t columnSlot(std::size_t column) const
    {
      const std::size_t j = column_values ? column_values->slot[column] : column;
      return column_at.empty() ? j
                               : column_at[j == StoredValues::left_out ? column_at.size() - 1 : j];
    }
    /// Whether every value pair is stored, in place.
    bool isWhole() const { return !row_values && !column_values && row_at.empty(); }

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
               : energies[i * stride() + j];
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

    /** Once filled: keeps only the stored rows and columns that hold an energy other than
        +0 (most conformer pairs are out of reach of each other), the others read as one row
        and one column of zeros. Nothing changes when that saves nothing. */
    void trim()
    {
      const std::size_t n_columns = storedColumns();
      if (row_at.empty() && energies.size() == storedRows() * n_columns)
      {
        storeTrimmed([this, n_columns](std::size_t i, std::size_t j) {
          return energies[i * n_columns + j];
        });
      }
    }

    /** Stores `energy(i, j)`, the energy of stored row i and stored column j, as trim()
        leaves a filled block: without the whole block in between. */
    template <class Energy>
    void storeTrimmed(const Energy& energy)
    {
      const std::size_t n_rows = storedRows();
      const std::size_t n_columns = storedColumns();
      const auto held = [](float e) { return e != 0.0F || std::signbit(e); };
      std::vector<std::uint32_t> rows_at(n_rows + 1, 0);
      std::vector<std::uint32_t> columns_at(n_columns + 1, 0);
      for (std::size_t i = 0; i < n_rows; ++i)
      {
        for (std::size_t j = 0; j < n_columns; ++j)
        {
          if (held(energy(i, j)))
          {
            rows_at[i] = 1;
            columns_at[j] = 1;
          }
        }
      }
      // Flags to places: those held in order, the others (and the last entry) after them.
      const auto number = [](std::vector<std::uint32_t>& at) {
        constexpr std::uint32_t empty = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t next = 0;
        for (std::size_t k = 0; k + 1 < at.size(); ++k)
        {
          at[k] = at[k] != 0 ? next++ : empty;
        }
        at.back() = empty;
        std::replace(at.begin(), at.end(), empty, next);
        return static_cast<std::size_t>(next);
      };
      const std::size_t kept_rows = number(rows_at);
      const std::size_t kept_columns = number(columns_at);
      if ((kept_rows + 1) * (kept_columns + 1) >= n_rows * n_columns)
      {
        if (energies.size() != n_rows * n_columns)
        {
          energies.resize(n_rows * n_columns);
          for (std::size_t i = 0; i < n_rows; ++i)
          {
            for (std::size_t j = 0; j < n_columns; ++j)
            {
              energies[i * n_columns + j] = energy(i, j);
            }
          }
        }
        return;
      }
      std::vector<float> kept((kept_rows + 1) * (kept_columns + 1), 0.0F);
      for (std::size_t i = 0; i < n_rows; ++i)
      {
        for (std::size_t j = 0; j < n_columns && rows_at[i] < kept_rows; ++j)
        {
          if (columns_at[j] < kept_columns)
          {
            kept[rows_at[i] * (kept_columns + 1) + columns_at[j]] = energy(i, j);
          }
        }
      }
      energies = std::move(kept);
      row_at = std::move(rows_at);
      column_at = std::move(columns_at);
      trimmed_columns = kept_columns + 1;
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
