// The AVX2 build of the pair loops (compiled with -mavx2 -mfma, run only where the processor
// has both): four doubles per register, r^2 with fused multiply-adds, exact division. (The
// processor's single-precision reciprocal estimate refined by Newton steps was slower here:
// the loop waits on the latency of its chain, not on the divider.)

#include "pairKernelLoops.h"

#include <immintrin.h>

namespace cpair_energy::kernel
{
  namespace
  {
    struct Avx2Ops
    {
      using Lanes = double __attribute__((vector_size(32)));

      static Lanes multiplyAdd(Lanes a, Lanes b, Lanes c) { return _mm256_fmadd_pd(a, b, c); }

      static Lanes reciprocal(Lanes r2) { return 1.0 / r2; }

      static Lanes squareRoot(Lanes r2) { return _mm256_sqrt_pd(r2); }

      // maxpd returns its second operand when either is NaN: a NaN distance stays NaN.
      static Lanes atLeast(Lanes value, Lanes floor) { return _mm256_max_pd(floor, value); }
    };
  }

  LoopResult runAvx2(const PairArrays& arrays, const LoopSettings& settings, unsigned terms)
  {
    return runLoops<Avx2Ops>(arrays, settings, terms);
  }
}
