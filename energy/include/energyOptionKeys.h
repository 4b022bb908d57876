#ifndef CPAIR_ENERGY_ENERGYOPTIONKEYS_H
#define CPAIR_ENERGY_ENERGYOPTIONKEYS_H

// Every option key that the energy components read, so that a front end can refuse a key no
// component knows (a misspelt key would otherwise leave its default silently in force).

#include "energyExport.h"

#include <string>
#include <vector>

namespace cpair::energy
{
  /// The option keys of VDWComponent, ESScoringComponent, EEF1SolvationComponent (and
  /// SolvationParameterTable) and HydrogenBondComponent, sorted.
  CPAIR_ENERGY_EXPORT const std::vector<std::string>& energyOptionKeys();

  /** The key of `keys` nearest to `key` by edit distance (insertions, deletions and
      substitutions of one character), the first of the nearest on ties; "" when `keys` is
      empty. */
  CPAIR_ENERGY_EXPORT std::string nearestKey(const std::string& key,
                                             const std::vector<std::string>& keys);
}

#endif // CPAIR_ENERGY_ENERGYOPTIONKEYS_H
