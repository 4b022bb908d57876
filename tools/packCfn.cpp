/*
 * Turns positions, their own costs and the pair tables on disk into a toulbar2 problem file, and
 * reads the solver's answer back. writeNetwork lists each position as a variable and its
 * conformers as values, then asks pairBlock to join the tables of a position pair into one matrix.
 * One order ties it all together: positions as given, within them the sets, within those the
 * conformers. Costs, matrix rows and the indices checked by readSolution all count in that order,
 * so a change to it has to be made everywhere.
 */
#include "packCfn.h"

#include "commandLine.h"
#include "packFiles.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace cpair_cli::pack
{
  namespace
  {
    /// A C stream that is closed at the end of the scope.
    struct FileCloser
    {
      void operator()(std::FILE* file) const
      {
        if (file != nullptr)
        {
          std::fclose(file);
        }
      }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    std::string valueName(const ConformerSet& set, std::size_t conformer)
    {
      return set.residue_name + "_" + std::string(set.conformers[conformer].getID());
    }
  }

  // Fixed number of decimals, with costs above cost_cap cut down to it. writeNetwork's upper bound
  // relies on that cap.
  std::string formatCost(double cost)
  {
    std::string text = fmt::format("{:.{}f}", std::min(cost, cost_cap), cost_decimals);
    // Only signs, zeros and the point means the cost rounded to zero. Writing it anew turns
    // "-0.00" into "0.00", so equal costs have equal text, which the zero test in writeNetwork
    // needs.
    if (text.find_first_not_of("-0.") == std::string::npos)
    {
      text = fmt::format("{:.{}f}", 0.0, cost_decimals);
    }
    return text;
  }

  // The first line gives the number of columns, one per word; each later line is a label followed
  // by that many numbers. Values are stored row after row.
  PairTable readPairTable(const std::string& path)
  {
    std::ifstream in(path);
    if (!in)
    {
      throw CommandError("cannot read table file '" + path + "'");
    }
    const auto bad = [&](const std::string& what) {
      return CommandError("table file '" + path + "': " + what);
    };
    std::string line;
    if (!std::getline(in, line))
    {
      throw bad("empty");
    }
    PairTable table;
    {
      std::istringstream header(line);
      for (std::string label; header >> label;)
      {
        ++table.columns;
      }
    }
    while (std::getline(in, line))
    {
      const char* text = line.c_str();
      // The row label, then the values.
      while (*text != '\0' && *text != ' ' && *text != '\t')
      {
        ++text;
      }
      std::size_t count = 0;
      for (;;)
      {
        char* end = nullptr;
        // strtod skips leading blanks and leaves `end` at `text` when it finds no number, which
        // ends the row.
        const double value = std::strtod(text, &end);
        if (end == text)
        {
          break;
        }
        table.values.push_back(value);
        ++count;
        text = end;
      }
      while (*text == ' ' || *text == '\t')
      {
        ++text;
      }
      // Leftover text means something in the row was not a number. A blank line fails as well,
      // having 0 values, if the header has columns.
      if (count != table.columns || *text != '\0')
      {
        throw bad("row " + std::to_string(table.rows + 1) + " does not hold "
                  + std::to_string(table.columns) + " numbers");
      }
      ++table.rows;
    }
    // getline stops both at the end of the file and on a read error; this tells them apart, so a
    // partly read table is not returned.
    if (in.bad())
    {
      throw CommandError("cannot read table file '" + path + "'");
    }
    return table;
  }

  // The order of the positions matters: the first one is the table's rows. Positions p1 with LEU
  // and p2 with SER give "tables/p1_LEU-p2_SER.txt".
  std::string tableFile(const Position& first, const ConformerSet& first_set,
                        const Position& second, const ConformerSet& second_set)
  {
    return "tables/" + first.name + "_" + first_set.residue_name + "-" + second.name + "_"
           + second_set.residue_name + ".txt";
  }

  PairTable pairBlock(const std::string& folder, const Position& first, const Position& second)
  {
    PairTable block;
    block.rows = first.valueCount();
    block.columns = second.valueCount();
    block.values.assign(block.rows * block.columns, 0.0);
    std::size_t row_offset = 0;
    for (const ConformerSet& row_set : first.sets)
    {
      std::size_t column_offset = 0;
      for (const ConformerSet& column_set : second.sets)
      {
        const std::string path = folder + "/" + tableFile(first, row_set, second, column_set);
        const PairTable table = readPairTable(path);
        // A table left from other conformer sets would shift or overrun the block, so its shape
        // must match both sets exactly.
        if (table.rows != row_set.conformers.size()
            || table.columns != column_set.conformers.size())
        {
          throw CommandError(fmt::format("table file '{}' holds {} x {} energies, not {} x {}",
                                         path, table.rows, table.columns,
                                         row_set.conformers.size(),
                                         column_set.conformers.size()));
        }
        for (std::size_t r = 0; r < table.rows; ++r)
        {
          for (std::size_t c = 0; c < table.columns; ++c)
          {
            // Shifts the table to its place in the block. With row sets of 2 and 3 conformers and
            // column sets of 4 and 1, the block is 5 x 5; entry (1, 0) of the second row set and
            // second column set lands at (2 + 1) * 5 + 4 + 0 = 19.
            block.values[(row_offset + r) * block.columns + column_offset + c] = table.at(r, c);
          }
        }
        column_offset += column_set.conformers.size();
      }
      row_offset += row_set.conformers.size();
    }
    return block;
  }

  std::string variableName(const Position& position)
  {
    return "pos_" + position.name;
  }

  // `unary` needs one list per position with one cost per value, and each pair holds indices into
  // `positions`. Returns the number of pair functions written, which can be smaller than
  // pairs.size().
  std::size_t writeNetwork(const std::string& path, const std::string& folder,
                           const std::vector<Position>& positions,
                           const std::vector<std::vector<double>>& unary,
                           const std::vector<PositionPair>& pairs)
  {
    File file(std::fopen(path.c_str(), "w"));
    if (!file)
    {
      throw CommandError("cannot write problem file '" + path + "'");
    }
    std::FILE* out = file.get();
    // Every cost is at most the cap, so no solution reaches this bound.
    const double bound = static_cast<double>(positions.size() + pairs.size()) * cost_cap + 1.0;
    std::fprintf(out, "{\n  \"problem\": {\"name\": \"cpair_pack\", \"mustbe\": \"<%.*f\"},\n",
                 cost_decimals, bound);
    std::fprintf(out, "  \"variables\": {\n");
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      std::fprintf(out, "    \"%s\": [", variableName(positions[p]).c_str());
      const char* separator = "";
      for (const ConformerSet& set : positions[p].sets)
      {
        for (std::size_t k = 0; k < set.conformers.size(); ++k)
        {
          std::fprintf(out, "%s\"%s\"", separator, valueName(set, k).c_str());
          separator = ", ";
        }
      }
      std::fprintf(out, "]%s\n", p + 1 < positions.size() ? "," : "");
    }
    std::fprintf(out, "  },\n  \"functions\": {\n");
    const char* function_separator = "";
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      const std::string name = variableName(positions[p]);
      std::fprintf(out, "%s    \"u_%s\": {\"scope\": [\"%s\"], \"costs\": [", function_separator,
                   positions[p].name.c_str(), name.c_str());
      for (std::size_t v = 0; v < unary[p].size(); ++v)
      {
        std::fprintf(out, "%s%s", v > 0 ? ", " : "", formatCost(unary[p][v]).c_str());
      }
      std::fprintf(out, "]}");
      function_separator = ",\n";
    }
    std::size_t written = 0;
    for (const PositionPair& pair : pairs)
    {
      // Asked once per pair, since each pair may read several tables. If it throws, `file` is
      // closed on the way out.
      checkInterrupted();
      const Position& first = positions[pair.first];
      const Position& second = positions[pair.second];
      const PairTable block = pairBlock(folder, first, second);
      // A function whose costs all print as zero adds nothing to any solution and is left out.
      // Comparing the printed text applies the same rounding as the file.
      if (std::all_of(block.values.begin(), block.values.end(),
                      [](double value) { return formatCost(value) == formatCost(0.0); }))
      {
        continue;
      }
      std::fprintf(out, "%s    \"b_%s-%s\": {\"scope\": [\"%s\", \"%s\"], \"costs\": [",
                   function_separator, first.name.c_str(), second.name.c_str(),
                   variableName(first).c_str(), variableName(second).c_str());
      for (std::size_t k = 0; k < block.values.size(); ++k)
      {
        // Starts a new line after each full row of the block; the order of the costs has the
        // second variable running fastest.
        std::fprintf(out, "%s%s", k == 0 ? "" : (k % block.columns == 0 ? ",\n      " : ", "),
                     formatCost(block.values[k]).c_str());
      }
      std::fprintf(out, "]}");
      ++written;
    }
    std::fprintf(out, "\n  }\n}\n");
    // fclose writes out the last buffered data, so its result counts as well. release() gives up
    // ownership first, or the destructor would close the stream twice. If ferror already reports a
    // failure, fclose is skipped here and the destructor closes the file.
    if (std::ferror(out) != 0 || std::fclose(file.release()) != 0)
    {
      throw CommandError("cannot write problem file '" + path + "'");
    }
    return written;
  }

  // Returns for each position the index of its chosen value, counted across all its sets.
  std::vector<std::size_t> readSolution(const std::string& path,
                                        const std::vector<Position>& positions)
  {
    std::ifstream in(path);
    std::vector<std::size_t> solution;
    long long value = 0;
    while (in >> value)
    {
      const std::size_t p = solution.size();
      // The order of the tests matters: p is checked before positions[p] is used, and a negative
      // value is refused before the cast would make it huge.
      if (p >= positions.size() || value < 0
          || static_cast<std::size_t>(value) >= positions[p].valueCount())
      {
        throw CommandError("toulbar2's solution file '" + path + "' does not fit the problem");
      }
      solution.push_back(static_cast<std::size_t>(value));
    }
    // Also catches a file that could not be opened, which gives 0 values, and reading that stopped
    // early at something other than a number.
    if (solution.size() != positions.size())
    {
      throw CommandError("toulbar2's solution file '" + path + "' holds "
                         + std::to_string(solution.size()) + " values for "
                         + std::to_string(positions.size()) + " positions");
    }
    return solution;
  }
}
