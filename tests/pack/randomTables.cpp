#include "randomTables.h"

#include "pruning.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include <stdlib.h>

namespace pack_testing
{
  cpair::pack::EnergyTables randomTables(const RandomShape& shape, std::uint32_t seed)
  {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> count(shape.min_values, shape.max_values);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const auto cost = [&](double attraction) {
      if (uniform(random) < shape.clash_fraction)
      {
        // The product of two draws skews clashes towards the low end of 5 to 505, with a mean near
        // 130.
        return 5.0 + 500.0 * uniform(random) * uniform(random);
      }
      return -attraction * uniform(random);
    };
    cpair::pack::EnergyTables tables;
    tables.unary.resize(shape.positions);
    for (auto& values : tables.unary)
    {
      values.resize(count(random));
      for (double& value : values)
      {
        value = cost(4.0) + 3.0 * uniform(random);
      }
    }
    for (std::size_t a = 0; a < shape.positions; ++a)
    {
      // Ascending a, then b above a, leaves the blocks in the sorted order that prune() demands.
      for (std::size_t b = a + 1; b < shape.positions && b <= a + shape.reach; ++b)
      {
        if (uniform(random) >= shape.pair_density)
        {
          continue;
        }
        cpair::pack::PairBlock block{a, b, tables.unary[a].size(), tables.unary[b].size(), {}};
        for (std::size_t k = 0; k < block.rows * block.columns; ++k)
        {
          // A third of the pairs are out of reach of each other: no energy at all.
          block.energies.push_back(uniform(random) < 0.33 ? 0.0F : static_cast<float>(cost(1.5)));
        }
        tables.pairs.push_back(std::move(block));
      }
    }
    return tables;
  }

  double bruteForceOptimum(const cpair::pack::EnergyTables& tables)
  {
    std::vector<std::size_t> values(tables.unary.size(), 0);
    double best = std::numeric_limits<double>::infinity();
    for (;;)
    {
      best = std::min(best, cpair::pack::assignmentEnergy(tables, values));
      // Counts like an odometer, position 0 fastest: sizes {2, 3} give (0,0), (1,0), (0,1) and so
      // on, and a carry past the last position ends the search. Every position needs at least one
      // value.
      std::size_t p = 0;
      while (p < values.size() && ++values[p] == tables.unary[p].size())
      {
        values[p++] = 0;
      }
      if (p == values.size())
      {
        return best;
      }
    }
  }

  cpair::pack::NetworkNames namesOf(const cpair::pack::EnergyTables& tables)
  {
    cpair::pack::NetworkNames names;
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      names.variables.push_back("pos_A_" + std::to_string(p + 1));
      names.values.emplace_back();
      for (std::size_t v = 0; v < tables.unary[p].size(); ++v)
      {
        names.values.back().push_back("LEU_" + std::to_string(v + 1));
      }
    }
    return names;
  }

  SolverFolder::SolverFolder()
  {
    std::string pattern =
      (std::filesystem::temp_directory_path() / "cpair_solve_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }

  SolverFolder::~SolverFolder() { std::filesystem::remove_all(path_); }
}
