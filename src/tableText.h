#ifndef CPAIR_TABLETEXT_H
#define CPAIR_TABLETEXT_H

// The text of a pair energy table, written by the calculator and by writePairEnergyTable.
// Internal.

#include <cstddef>
#include <string>

namespace cpair::detail
{
  /// The header line, newline included, of `columns` columns labelled by `column_name`.
  std::string tableHeader(const std::string& column_name, std::size_t columns, bool components);

  /// One cell of the totals layout: a space and the total in 11 characters.
  void appendTotalCell(std::string& line, double total);

  /// One cell of the components layout: vdW and ES, single precision, in 10 characters each.
  void appendComponentCell(std::string& line, float vdw, float es);
}

#endif // CPAIR_TABLETEXT_H
