#ifndef CPAIR_PAIRENERGYTABLE_H
#define CPAIR_PAIRENERGYTABLE_H

#include "cpairExport.h"

#include <cstddef>
#include <string>
#include <vector>

/** A pair energy table in memory: one row per conformer of the first set, one column per
    conformer of the second, row-major, kcal/mol.

    ConformerPairEnergyCalculator::computeEnergies() fills every array; readPairEnergyTable()
    fills what the file holds (`total` always: in the components layout the sum vdW + ES). */
struct CPAIR_EXPORT PairEnergyTable
{
  std::vector<std::string> row_labels; ///< NAME_ID of each row conformer
  /// Of each column: NAME_ID of the conformer when computed, NAME_k as a file's header has it.
  std::vector<std::string> column_labels;
  std::string column_name; ///< the header's NAME: the residue name of the second set's first
  bool components = false; ///< read from the components layout (vdw and es hold the file's)
  std::vector<double> total;
  std::vector<double> vdw; ///< single-precision values (widened); empty when not known
  std::vector<double> es;  ///< times the electrostatic weight; empty when not known

  std::size_t rows() const { return row_labels.size(); }
  std::size_t columns() const { return column_labels.size(); }
};

/** Writes the table in the totals layout, or with `components` the vdW and ES layout (then
    `vdw` and `es` must be filled), exactly as ConformerPairEnergyCalculator writes it: the
    header of `column_name` numbered 1..columns, rows labelled by `row_labels`. Throws
    PairTableError when an array does not match the labels or the file cannot be written
    completely. */
CPAIR_EXPORT void writePairEnergyTable(const PairEnergyTable& table, bool components,
                                       const std::string& path);

/** Reads a table file of either layout. Throws PairTableError naming the file and the line
    when it is not a pair energy table (a header of NAME_k_Total or NAME_k_vdW/NAME_k_ES labels
    numbered 1..N, rows of a label and as many numbers). */
CPAIR_EXPORT PairEnergyTable readPairEnergyTable(const std::string& path);

#endif // CPAIR_PAIRENERGYTABLE_H
