/*
 * Turns the text of a summary into maps that tests can compare. Lines before the "position" header
 * give named totals, and those after it give one entry for each position label. A file that cannot
 * be opened gives an empty Summary.
 */
#include "packSummary.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace cli_testing
{
  Summary readSummary(const std::string& path)
  {
    Summary summary;
    std::ifstream in(path);
    bool table = false;
    for (std::string line; std::getline(in, line);)
    {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;)
      {
        words.push_back(word);
      }
      if (words.empty() || words[0] == "#" || (table && words[0] == "pair"))
      {
        continue;
      }
      if (words[0] == "position")
      {
        table = true;
      }
      else if (table)
      {
        summary.choices[words.at(0)] = {words.at(1), words.at(2), words.at(3), words.back()};
      }
      else
      {
        // "total energy X kcal/mol"; "vdw unary X pair Y total Z kcal/mol".
        for (std::size_t k = 1; k + 1 < words.size(); k += 2)
        {
          // "vdw unary 1.5 pair 2 total 3.5 kcal/mol" gives "vdw unary", "vdw pair" and "vdw
          // total"; the unit has no partner word.
          char* end = nullptr;
          const double value = std::strtod(words[k + 1].c_str(), &end);
          if (*end != '\0')
          {
            break;
          }
          summary.totals[words[0] + " " + words[k]] = value;
        }
      }
    }
    return summary;
  }
}
