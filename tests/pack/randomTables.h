#ifndef CPAIR_TESTS_PACK_RANDOMTABLES_H
#define CPAIR_TESTS_PACK_RANDOMTABLES_H

// Packing problems of the shape real ones have, from a seed: positions interact mostly with
// near neighbours in sequence, most conformer pairs attract a little, a few clash hard.

#include "energyTables.h"

#include <cstddef>
#include <cstdint>

namespace pack_testing
{
  struct RandomShape
  {
    std::size_t positions = 8;
    std::size_t min_values = 2;
    std::size_t max_values = 5;
    double pair_density = 0.4; ///< chance that two positions within reach interact
    std::size_t reach = 6;     ///< positions further apart in index never interact
    double clash_fraction = 0.1;
  };

  cpair::pack::EnergyTables randomTables(const RandomShape& shape, std::uint32_t seed);

  /// The lowest energy over every assignment of `tables`, by trying them all.
  double bruteForceOptimum(const cpair::pack::EnergyTables& tables);
}

#endif // CPAIR_TESTS_PACK_RANDOMTABLES_H
