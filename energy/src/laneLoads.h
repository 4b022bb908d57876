#ifndef CPAIR_ENERGY_LANELOADS_H
#define CPAIR_ENERGY_LANELOADS_H

// Loading and broadcasting GCC vector lanes (of doubles or of floats, as `T` says), for the pair
// loops (pairKernelLoops.h, packingKernelLoops.h). Internal linkage, so that the portable and the AVX2 builds of a loop
// never share a definition compiled for the other's instruction set.

#include <cstring>

namespace cpair::energy::lanes
{
  namespace
  {
    template <typename Lanes, typename T>
    __attribute__((always_inline)) inline Lanes load(const T* p)
    {
      Lanes v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }

    template <typename Lanes, typename T>
    __attribute__((always_inline)) inline Lanes broadcast(T value)
    {
      Lanes v{};
      return v + value;
    }
  }
}

#endif // CPAIR_ENERGY_LANELOADS_H
