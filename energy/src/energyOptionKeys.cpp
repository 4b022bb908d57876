#include "energyOptionKeys.h"

#include "esScoringComponent.h"
#include "hydrogenBondComponent.h"
#include "solvationParameterTable.h"
#include "vdwComponent.h"

#include <algorithm>
#include <numeric>

namespace cpair::energy
{
  namespace
  {
    // Levenshtein distance with a single row: before pass i, row[j] is the distance from the first
    // i - 1 characters of a to the first j of b. "cut" and "cat" give 1, for one replacement.
    std::size_t editDistance(const std::string& a, const std::string& b)
    {
      std::vector<std::size_t> row(b.size() + 1);
      std::iota(row.begin(), row.end(), 0);
      for (std::size_t i = 1; i <= a.size(); ++i)
      {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
          // Saved before it is overwritten, because the next column needs it as its diagonal.
          const std::size_t above = row[j];
          row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                             diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
          diagonal = above;
        }
      }
      return row[b.size()];
    }
  }

  const std::vector<std::string>& energyOptionKeys()
  {
    static const std::vector<std::string> keys = [] {
      std::vector<std::string> all = {
        VDWComponent::Option::VDW_METHOD,
        VDWComponent::Option::FF_PARAM_FILE,
        VDWComponent::Option::ATOM_TYPES_FILE,
        VDWComponent::Option::VDW_SOFTENING_LIMIT,
        VDWComponent::Option::DISTANCE_CUTOFF,
        VDWComponent::Option::VDW_RADIUS_SCALING,
        ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC,
        ESScoringComponent::Option::CHARGES_FILE,
        SolvationParameterTable::Option::PARAM_FILE,
        SolvationParameterTable::Option::CUTOFF,
        SolvationParameterTable::Option::SWITCH_ON,
        HydrogenBondComponent::Option::WELL_DEPTH,
        HydrogenBondComponent::Option::EQUILIBRIUM_DISTANCE,
        HydrogenBondComponent::Option::SWITCH_ON,
        HydrogenBondComponent::Option::CUTOFF};
      // Callers search this list with std::binary_search, which needs it sorted.
      std::sort(all.begin(), all.end());
      return all;
    }();
    return keys;
  }

  std::string nearestKey(const std::string& key, const std::vector<std::string>& keys)
  {
    std::string nearest;
    std::size_t best = 0;
    for (const std::string& known : keys)
    {
      const std::size_t distance = editDistance(key, known);
      // The first key is taken whatever its distance. After that only a smaller distance wins, so
      // a tie keeps the earlier key, and an empty list gives an empty string.
      if (nearest.empty() || distance < best)
      {
        nearest = known;
        best = distance;
      }
    }
    return nearest;
  }
}
