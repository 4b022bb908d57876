// Writes the network of a random packing-shaped problem, for timing toulbar2's options:
//   cpair_network_bench POSITIONS MIN_VALUES MAX_VALUES DENSITY REACH CLASH SEED OUT.cfn
// Pruning runs with the default settings.

#include "costNetwork.h"
#include "pruning.h"
#include "randomTables.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
  // Eight arguments plus the program name.
  if (argc != 9)
  {
    fmt::print(stderr, "usage: {} POSITIONS MIN MAX DENSITY REACH CLASH SEED OUT\n", argv[0]);
    return 2;
  }
  // A non-numeric argument makes std::stoul or std::stod throw, which nothing here catches, so the
  // program terminates.
  const pack_testing::RandomShape shape{std::stoul(argv[1]), std::stoul(argv[2]),
                                        std::stoul(argv[3]), std::stod(argv[4]),
                                        std::stoul(argv[5]), std::stod(argv[6])};
  const auto tables = pack_testing::randomTables(shape, static_cast<std::uint32_t>(std::stoul(argv[7])));
  // Started after the random tables exist, so the printed time covers pruning, building the
  // network, naming and writing the file, but not generating the problem.
  const auto start = std::chrono::steady_clock::now();
  const auto pruned = cpair::pack::prune(tables);
  const auto network = cpair::pack::buildCostNetwork(pruned.tables);
  std::vector<std::string> variables;
  std::vector<std::vector<std::string>> values;
  for (std::size_t p = 0; p < pruned.tables.unary.size(); ++p)
  {
    variables.push_back(fmt::format("p{}", p));
    values.emplace_back();
    for (std::size_t v = 0; v < pruned.tables.unary[p].size(); ++v)
    {
      // Named by original index, not by place in the pruned table, so names still refer to the
      // unpruned problem: if values 0 and 3 remain, they become v0 and v3.
      values.back().push_back(fmt::format("v{}", pruned.original_values[p][v]));
    }
  }
  // Both name lists follow the order of the pruned tables the network was built from.
  cpair::pack::writeCostNetwork(argv[8], network, variables, values);
  fmt::print("{}\n{} variables, {} pair functions, start cost {}, {:.2f} s\n",
             pruned.stats.describe(), network.variables.size(), network.pairs.size(),
             network.start_cost,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
