// The AVX2 build of the packing loop (compiled with -mavx2 -mfma, run only where the processor
// has both), as pairKernelAvx2.cpp is for the table's loops.

#include "packingKernelLoops.h"

#include <immintrin.h>

namespace cpair::energy::packing_kernel
{
  namespace
  {
    struct Avx2Ops
    {
      using Lanes = double __attribute__((vector_size(32)));

      static Lanes squareRoot(Lanes r2) { return _mm256_sqrt_pd(r2); }

      using FloatLanes = float __attribute__((vector_size(32)));

      static FloatLanes squareRootFloat(FloatLanes r2) { return _mm256_sqrt_ps(r2); }
    };
  }

  Result runAvx2(const Arrays& arrays, const Settings& settings)
  {
    return packingLoop<Avx2Ops>(arrays, settings);
  }

  Result runFloatAvx2(const FloatArrays& arrays, const Settings& settings)
  {
    return packingLoopFloat<Avx2Ops>(arrays, settings);
  }

  void runFloatManyAvx2(const FloatArrays& arrays, const FloatPlacements& at,
                        const Settings& settings, Result* results)
  {
    packingLoopFloatMany<Avx2Ops>(arrays, at, settings, results);
  }

  void runManyAvx2(const Arrays& arrays, const Placements& at, const Settings& settings,
                   Result* results)
  {
    packingLoopMany<Avx2Ops>(arrays, at, settings, results);
  }
}
