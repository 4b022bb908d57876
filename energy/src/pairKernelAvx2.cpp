// The AVX2 build of the pair loops (compiled with -mavx2 -mfma, run only where the processor
// has both): four doubles per register, r^2 with fused multiply-adds, exact division. (The
// processor's single-precision reciprocal estimate refined by Newton steps was slower here:
// the loop waits on the latency of its chain, not on the divider.)

#include "pairKernelLoops.h"

#include <immintrin.h>

namespace cpair::energy::kernel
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

      using FloatLanes = float __attribute__((vector_size(32)));

      static FloatLanes narrow(Lanes low, Lanes high)
      {
        return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
      }

      static FloatLanes multiplyAdd(FloatLanes a, FloatLanes b, FloatLanes c)
      {
        return _mm256_fmadd_ps(a, b, c);
      }

      static FloatLanes squareRoot(FloatLanes value) { return _mm256_sqrt_ps(value); }

      // minps and maxps return their second operand when either is NaN.
      static FloatLanes minimum(FloatLanes a, FloatLanes b) { return _mm256_min_ps(a, b); }

      static FloatLanes atLeast(FloatLanes value, FloatLanes floor)
      {
        return _mm256_max_ps(floor, value);
      }

      static FloatLanes splat(float value) { return _mm256_set1_ps(value); }

      static Lanes widenLow(FloatLanes value)
      {
        return _mm256_cvtps_pd(_mm256_castps256_ps128(value));
      }

      static Lanes widenHigh(FloatLanes value)
      {
        return _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1));
      }
    };
  }

  LoopResult runAvx2(const PairArrays& arrays, const LoopSettings& settings, unsigned terms)
  {
    return runLoops<Avx2Ops>(arrays, settings, terms);
  }

  void rowAvx2(const RowArrays& arrays, const RowSettings& settings)
  {
    runRows<Avx2Ops>(arrays, settings);
  }
}
