// The C++ side of the Python binding's benchmark (bench/python-run): writes the 1000-conformer
// sets of the table benchmarks, and times the path that cpair.pair_energies wraps, the
// calculator reading both files and computing the table in memory.
//
//   cpair_python_bench make FOLDER          writes FOLDER/ARG53_1000.pdb, FOLDER/LYS46_1000.pdb
//   cpair_python_bench time FIRST SECOND    prints the seconds of one table

#include "conformerSets.h"

#include <ballData.h>
#include <conformerPairEnergyCalculator.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
  try
  {
    BallData::ensureDataPath();
    if (argc == 3 && std::strcmp(argv[1], "make") == 0)
    {
      cpair_bench::ConformerFactory factory;
      factory.make(53, 1000, argv[2]);
      factory.make(46, 1000, argv[2]);
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "time") == 0)
    {
      const auto start = std::chrono::steady_clock::now();
      const ConformerPairEnergyCalculator calculator(argv[2], argv[3], "", BALL::Options());
      const PairEnergyTable table = calculator.computeEnergies(1.0F);
      const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%.6f %zu %.17g\n", seconds, table.total.size(), table.total.front());
      return 0;
    }
    std::fprintf(stderr, "usage: cpair_python_bench make FOLDER | time FIRST SECOND\n");
    return 2;
  }
  catch (const std::exception& error)
  {
    std::fprintf(stderr, "ERROR: %s\n", error.what());
    return 1;
  }
}
