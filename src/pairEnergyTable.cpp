#include "pairEnergyTable.h"

#include "fixedPoint.h"
#include "pairTableError.h"
#include "tableText.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace cpair::detail
{
  std::string tableHeader(const std::string& column_name, std::size_t columns, bool components)
  {
    std::string header;
    for (std::size_t k = 1; k <= columns; ++k)
    {
      const std::string stem = column_name + "_" + std::to_string(k);
      // Numbering starts at 1, which the reader checks: the name lig with two columns gives
      // lig_1_Total and lig_2_Total, or lig_1_vdW, lig_1_ES, lig_2_vdW and lig_2_ES.
      header += components ? "\t" + stem + "_vdW\t\t" + stem + "_ES\t" : "\t" + stem + "_Total\t";
    }
    header += '\n';
    return header;
  }

  void appendTotalCell(std::string& line, double total)
  {
    // This space is not part of the padding, so a number that fills or exceeds its 11 characters
    // still stays apart from the one before it. -1.5 becomes five spaces and -1.5000.
    line += ' ';
    appendFixed4(line, total, 11);
  }

  void appendComponentCell(std::string& line, float vdw, float es)
  {
    line += ' ';
    appendFixed4(line, vdw, 10);
    line += ' ';
    appendFixed4(line, es, 10);
  }
}

namespace
{
  [[noreturn]] void fail(const std::string& path, std::size_t line, const std::string& what)
  {
    throw PairTableError(__FILE__, __LINE__,
                         "table file '" + path + "' line " + std::to_string(line) + ": " + what);
  }

  // Splits at runs of whitespace, so the doubled tabs of the header and the padding of the cells
  // give no empty fields.
  std::vector<std::string> fields(const std::string& line)
  {
    std::vector<std::string> result;
    std::istringstream words(line);
    for (std::string word; words >> word;)
    {
      result.push_back(word);
    }
    return result;
  }

  /// NAME_k_SUFFIX split into NAME and k; false when the label has another form.
  bool splitLabel(const std::string& label, const std::string& suffix, std::string& name,
                  std::size_t& number)
  {
    // The size test must come first, because the unsigned subtraction would wrap around for a
    // label shorter than the suffix.
    if (label.size() <= suffix.size()
        || label.compare(label.size() - suffix.size(), suffix.size(), suffix) != 0)
    {
      return false;
    }
    const std::string stem = label.substr(0, label.size() - suffix.size());
    // The last underscore counts, so the name may hold underscores itself: a_b_12_vdW gives a_b
    // and 12.
    const auto underscore = stem.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == stem.size())
    {
      return false;
    }
    const char* first = stem.data() + underscore + 1;
    const char* last = stem.data() + stem.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // The number must reach the end of the stem; 12x stops at the x and is refused.
    if (error != std::errc() || end != last)
    {
      return false;
    }
    name = stem.substr(0, underscore);
    return true;
  }
}

void writePairEnergyTable(const PairEnergyTable& table, bool components, const std::string& path)
{
  const std::size_t cells = table.rows() * table.columns();
  if (table.total.size() != cells && !components)
  {
    throw PairTableError(__FILE__, __LINE__,
                         "table for '" + path + "': " + std::to_string(table.total.size())
                           + " totals for " + std::to_string(table.rows()) + " x "
                           + std::to_string(table.columns()) + " conformer pairs");
  }
  if (components && (table.vdw.size() != cells || table.es.size() != cells))
  {
    throw PairTableError(__FILE__, __LINE__,
                         "table for '" + path + "': the components layout needs "
                           + std::to_string(cells)
                           + " vdW and ES values, it has " + std::to_string(table.vdw.size())
                           + " and " + std::to_string(table.es.size()));
  }
  std::string text = cpair::detail::tableHeader(table.column_name, table.columns(), components);
  for (std::size_t r = 0; r < table.rows(); ++r)
  {
    text += table.row_labels[r];
    for (std::size_t c = 0; c < table.columns(); ++c)
    {
      const std::size_t cell = r * table.columns() + c;
      if (components)
      {
        cpair::detail::appendComponentCell(text, static_cast<float>(table.vdw[cell]),
                                          static_cast<float>(table.es[cell]));
      }
      else
      {
        cpair::detail::appendTotalCell(text, table.total[cell]);
      }
    }
    text += '\n';
  }
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out)
  {
    const int reason = errno;
    throw PairTableError(__FILE__, __LINE__,
                         "cannot write table file '" + path + "'"
                           + (reason != 0 ? std::string(": ") + std::strerror(reason) : ""));
  }
}

PairEnergyTable readPairEnergyTable(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
  {
    throw PairTableError(__FILE__, __LINE__, "table file '" + path + "' cannot be read");
  }
  PairEnergyTable table;
  std::string line;
  if (!std::getline(in, line))
  {
    throw PairTableError(__FILE__, __LINE__, "table file '" + path + "' is empty");
  }
  const std::vector<std::string> labels = fields(line);
  if (labels.empty())
  {
    fail(path, 1, "the header holds no column label");
  }
  std::string name;
  std::size_t number = 0;
  // The first label alone picks the layout. A mismatch here is no error yet, as the loop below
  // checks each label, this one included, against the chosen suffix.
  table.components = splitLabel(labels.front(), "_vdW", name, number);
  const std::size_t per_column = table.components ? 2 : 1;
  if (labels.size() % per_column != 0)
  {
    fail(path, 1, "a vdW label without its ES label");
  }
  for (std::size_t k = 0; k < labels.size(); ++k)
  {
    const char* suffix = !table.components ? "_Total" : (k % 2 == 0 ? "_vdW" : "_ES");
    std::string label_name;
    if (!splitLabel(labels[k], suffix, label_name, number))
    {
      fail(path, 1, "'" + labels[k] + "' is not a label NAME_k" + suffix);
    }
    if (k == 0)
    {
      table.column_name = label_name;
    }
    // Columns must share one name and count up without gaps. With two labels per column, k = 3
    // belongs to column 3 / 2 + 1 = 2 and carries the suffix _ES.
    if (label_name != table.column_name || number != k / per_column + 1)
    {
      fail(path, 1, "label '" + labels[k] + "' where " + table.column_name + "_"
                      + std::to_string(k / per_column + 1) + suffix + " belongs");
    }
    if (k % per_column == 0)
    {
      table.column_labels.push_back(label_name + "_" + std::to_string(number));
    }
  }
  for (std::size_t line_number = 2; std::getline(in, line); ++line_number)
  {
    const std::vector<std::string> row = fields(line);
    // The extra field is the row label, so a label containing whitespace breaks the count. A blank
    // line has no fields and is refused as well.
    if (row.size() != labels.size() + 1)
    {
      fail(path, line_number, std::to_string(row.size()) + " fields where a label and "
                                + std::to_string(labels.size()) + " numbers belong");
    }
    table.row_labels.push_back(row.front());
    for (std::size_t k = 1; k < row.size(); ++k)
    {
      double value = 0.0;
      const char* first = row[k].data();
      const char* last = first + row[k].size();
      const auto [end, error] = std::from_chars(first, last, value);
      if (error != std::errc() || end != last)
      {
        fail(path, line_number, "'" + row[k] + "' is not a number");
      }
      if (!table.components)
      {
        table.total.push_back(value);
      }
      else if (k % 2 == 1)
      {
        // Numbers start at k = 1 behind the row label, so odd positions are vdW and even ones ES,
        // the reverse of the header's parity.
        table.vdw.push_back(value);
      }
      else
      {
        table.es.push_back(value);
        // The total is filled in this layout too, as the sum of the two numbers as read from the
        // file.
        table.total.push_back(table.vdw.back() + value);
      }
    }
  }
  // The loop ends both at the end of the file and on a read error; only bad() tells them apart,
  // and a partial table must not be returned.
  if (in.bad())
  {
    throw PairTableError(__FILE__, __LINE__, "table file '" + path + "' cannot be read");
  }
  return table;
}
