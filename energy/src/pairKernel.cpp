// The portable build of the pair loops: two doubles per SSE2 register, exact division.

#include "pairKernelLoops.h"

#include <cmath>

namespace cpair::energy::kernel
{
  namespace
  {
    // The operations that the loop templates take as a parameter, written with the compiler's
    // vector extension: 16 bytes hold two doubles or four floats, and arithmetic and comparisons
    // work lane by lane.
    struct PortableOps
    {
      using Lanes = double __attribute__((vector_size(16)));

      static Lanes multiplyAdd(Lanes a, Lanes b, Lanes c) { return a * b + c; }

      static Lanes reciprocal(Lanes r2) { return 1.0 / r2; }

      // A NaN lane compares false and so passes through instead of becoming the floor.
      static Lanes atLeast(Lanes value, Lanes floor) { return value < floor ? floor : value; }

      static Lanes squareRoot(Lanes r2)
      {
        // The vector extension has no square root operator, so each lane is taken in turn.
        Lanes root;
        for (std::size_t k = 0; k < lane_count<Lanes>; ++k)
        {
          root[k] = std::sqrt(r2[k]);
        }
        return root;
      }

      using FloatLanes = float __attribute__((vector_size(16)));

      // Lanes 0 and 1 come from low, 2 and 3 from high; widenLow and widenHigh split them in the
      // same order, so a value keeps its place.
      static FloatLanes narrow(Lanes low, Lanes high)
      {
        return FloatLanes{static_cast<float>(low[0]), static_cast<float>(low[1]),
                          static_cast<float>(high[0]), static_cast<float>(high[1])};
      }

      static FloatLanes multiplyAdd(FloatLanes a, FloatLanes b, FloatLanes c) { return a * b + c; }

      // An infinite b leaves finite lanes of a as they are, which is how a limit of infinity means
      // no cap.
      static FloatLanes minimum(FloatLanes a, FloatLanes b) { return a < b ? a : b; }

      static FloatLanes atLeast(FloatLanes value, FloatLanes floor)
      {
        return value < floor ? floor : value;
      }

      static FloatLanes splat(float value) { return FloatLanes{value, value, value, value}; }

      static FloatLanes squareRoot(FloatLanes value)
      {
        FloatLanes root;
        for (std::size_t k = 0; k < 4; ++k)
        {
          root[k] = std::sqrt(value[k]);
        }
        return root;
      }

      static Lanes widenLow(FloatLanes value) { return Lanes{value[0], value[1]}; }

      static Lanes widenHigh(FloatLanes value) { return Lanes{value[2], value[3]}; }
    };
  }

  LoopResult runPortable(const PairArrays& arrays, const LoopSettings& settings, unsigned terms)
  {
    return runLoops<PortableOps>(arrays, settings, terms);
  }

  void rowPortable(const RowArrays& arrays, const RowSettings& settings)
  {
    runRows<PortableOps>(arrays, settings);
  }

#if !defined(CPAIR_HAS_AVX2_LOOPS)
  bool avx2Available()
  {
    // PairEnergy then picks the portable loops; the AVX2 names below still exist, so callers need
    // no conditional code.
    return false;
  }

  LoopResult runAvx2(const PairArrays& arrays, const LoopSettings& settings, unsigned terms)
  {
    return runPortable(arrays, settings, terms);
  }

  void rowAvx2(const RowArrays& arrays, const RowSettings& settings)
  {
    rowPortable(arrays, settings);
  }
#else
  bool avx2Available()
  {
    // Both features are required, since the AVX2 build also uses FMA instructions, which the
    // processor reports separately.
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }
#endif
}
