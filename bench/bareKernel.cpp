// Compiled twice; CPAIR_BENCH_KERNEL_NS names the namespace (portable or native).
#include "bareKernel.h"

#include <algorithm>

namespace cpair_bench
{
  namespace CPAIR_BENCH_KERNEL_NS
  {
    // Sums one atom row in float and the rows in double, which keeps the inner loop in narrow SIMD
    // lanes and limits rounding across rows. The inner loop covers b's whole stride, dummies
    // included; their parameters are 0, so they add nothing. The padding of a is left out by
    // stopping at a.atoms.
    void pairEnergy(const KernelSet& a, std::size_t a_index, const KernelSet& b,
                    std::size_t b_index, const PairParameters& p, float cutoff2, double& vdw,
                    double& es)
    {
      const std::size_t nb = b.stride;
      const float* ax = a.x.data() + a_index * a.stride;
      const float* ay = a.y.data() + a_index * a.stride;
      const float* az = a.z.data() + a_index * a.stride;
      const float* __restrict bx = b.x.data() + b_index * nb;
      const float* __restrict by = b.y.data() + b_index * nb;
      const float* __restrict bz = b.z.data() + b_index * nb;
      double vdw_sum = 0.0;
      double es_sum = 0.0;
      for (std::size_t i = 0; i < a.atoms; ++i)
      {
        const float xi = ax[i], yi = ay[i], zi = az[i];
        const float* __restrict c12 = p.c12.data() + i * nb;
        const float* __restrict c6 = p.c6.data() + i * nb;
        const float* __restrict cq = p.cq.data() + i * nb;
        float row_vdw = 0.0F;
        float row_es = 0.0F;
#pragma omp simd reduction(+ : row_vdw, row_es)
        for (std::size_t j = 0; j < nb; ++j)
        {
          const float dx = xi - bx[j], dy = yi - by[j], dz = zi - bz[j];
          // The clamp keeps the division finite for coinciding atoms: r2 = 0 becomes 1e-4, inv2
          // 1e4 and inv6 1e12, whose square still fits a float.
          const float r2 = std::max(dx * dx + dy * dy + dz * dz, minimum_distance2);
          // Beyond the cutoff 1/r^2 is taken as 0, which zeroes both terms.
          const float inv2 = (r2 <= cutoff2 ? 1.0F : 0.0F) / r2;
          const float inv6 = inv2 * inv2 * inv2;
          // Factored c12/r^12 - c6/r^6. With c12 = c6 = 4 and r2 = 2, inv6 is 0.125 and the term
          // (0.5 - 4) * 0.125 = -0.4375.
          row_vdw += (c12[j] * inv6 - c6[j]) * inv6;
          // The dielectric grows with r, so the term falls with r^2 and needs no square root.
          row_es += cq[j] * inv2;
        }
        vdw_sum += row_vdw;
        es_sum += row_es;
      }
      vdw = vdw_sum;
      es = es_sum;
    }

    void rowByPairs(const KernelSet& a, std::size_t a_index, const KernelSet& b,
                    const PairParameters& p, float cutoff2, float* vdw, float* es)
    {
      for (std::size_t k = 0; k < b.conformers; ++k)
      {
        double v = 0.0;
        double e = 0.0;
        pairEnergy(a, a_index, b, k, p, cutoff2, v, e);
        vdw[k] = static_cast<float>(v);
        es[k] = static_cast<float>(e);
      }
    }

    // Fixes one atom pair and runs over b's conformers, which lie side by side in cx, cy and cz.
    // No padding is needed, so j stops at b.atoms, while p's rows stay p.stride apart. Sums build
    // up in float over all atom pairs, so last digits can differ from rowByPairs().
    void rowByColumns(const KernelSet& a, std::size_t a_index, const KernelSet& b,
                      const PairParameters& p, float cutoff2, float* __restrict vdw,
                      float* __restrict es)
    {
      const std::size_t n = b.conformers;
      for (std::size_t k = 0; k < n; ++k)
      {
        vdw[k] = 0.0F;
        es[k] = 0.0F;
      }
      const float* ax = a.x.data() + a_index * a.stride;
      const float* ay = a.y.data() + a_index * a.stride;
      const float* az = a.z.data() + a_index * a.stride;
      for (std::size_t i = 0; i < a.atoms; ++i)
      {
        const float xi = ax[i], yi = ay[i], zi = az[i];
        for (std::size_t j = 0; j < b.atoms; ++j)
        {
          const float c12 = p.c12[i * p.stride + j];
          const float c6 = p.c6[i * p.stride + j];
          const float cq = p.cq[i * p.stride + j];
          const float* __restrict bx = b.cx.data() + j * n;
          const float* __restrict by = b.cy.data() + j * n;
          const float* __restrict bz = b.cz.data() + j * n;
#pragma omp simd
          for (std::size_t k = 0; k < n; ++k)
          {
            const float dx = xi - bx[k], dy = yi - by[k], dz = zi - bz[k];
            const float r2 = std::max(dx * dx + dy * dy + dz * dz, minimum_distance2);
            const float inv2 = (r2 <= cutoff2 ? 1.0F : 0.0F) / r2;
            const float inv6 = inv2 * inv2 * inv2;
            vdw[k] += (c12 * inv6 - c6) * inv6;
            es[k] += cq * inv2;
          }
        }
      }
    }
  }
}
