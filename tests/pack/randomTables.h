#ifndef CPAIR_TESTS_PACK_RANDOMTABLES_H
#define CPAIR_TESTS_PACK_RANDOMTABLES_H

// Packing problems of the shape real ones have, from a seed: positions interact mostly with
// near neighbours in sequence, most conformer pairs attract a little, a few clash hard; and
// what the solver tests give them (names, a folder).

#include "energyTables.h"
#include "packSolve.h"

#include <cstddef>
#include <cstdint>
#include <string>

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

  /// Names for the network of `tables`: positions pos_A_1, ..., values LEU_1, ...
  cpair::pack::NetworkNames namesOf(const cpair::pack::EnergyTables& tables);

  /// A new folder under the temporary directory for a solver's files, removed with its contents.
  class SolverFolder
  {
  public:
    SolverFolder();
    SolverFolder(const SolverFolder&) = delete;
    SolverFolder& operator=(const SolverFolder&) = delete;
    ~SolverFolder();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
  };
}

#endif // CPAIR_TESTS_PACK_RANDOMTABLES_H
