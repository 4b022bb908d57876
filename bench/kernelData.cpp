/*
 * Fills the flat float arrays for pair-energy kernels: row-major coefficient tables over atom
 * pairs, and conformer coordinates stored in two orders. Work is done in double where coefficients
 * are derived and narrowed to float only on storing.
 */
#include "bareKernel.h"

#include <cmath>

namespace cpair_bench
{
  namespace
  {
    // Coulomb's constant in kcal A / (mol e^2), as AMBER uses it.
    constexpr double coulomb_constant = 332.0637;
    // Padding atoms sit this far out, beyond any cutoff, so they add nothing.
    constexpr float far_away = 1.0e4F;
  }

  // Needs stride_b of at least b.size(); a smaller one would make rows overlap and the last row
  // run past the end. Columns beyond b.size() keep zero coefficients.
  PairParameters makePairParameters(const std::vector<AtomParameters>& a,
                                    const std::vector<AtomParameters>& b, std::size_t stride_b)
  {
    PairParameters p;
    p.rows = a.size();
    p.stride = stride_b;
    p.c12.assign(a.size() * stride_b, 0.0F);
    p.c6.assign(a.size() * stride_b, 0.0F);
    p.cq.assign(a.size() * stride_b, 0.0F);
    for (std::size_t i = 0; i < a.size(); ++i)
    {
      for (std::size_t j = 0; j < b.size(); ++j)
      {
        const double r = static_cast<double>(a[i].r_star) + b[j].r_star;
        const double eps = std::sqrt(static_cast<double>(a[i].epsilon) * b[j].epsilon);
        const double r6 = std::pow(r, 6.0);
        // Puts the minimum of c12/d^12 - c6/d^6 at d = r with depth eps. For r = 2 and eps = 1, r6
        // is 64, c12 4096 and c6 128, giving 1 - 2 = -1.
        p.c12[i * stride_b + j] = static_cast<float>(eps * r6 * r6);
        p.c6[i * stride_b + j] = static_cast<float>(2.0 * eps * r6);
        p.cq[i * stride_b + j] =
          static_cast<float>(coulomb_constant * a[i].charge * b[j].charge / 4.0);
      }
    }
    return p;
  }

  KernelSet makeKernelSet(const std::vector<std::vector<float>>& positions)
  {
    KernelSet set;
    set.conformers = positions.size();
    // The first conformer sets the atom count, so the others must hold at least as many
    // coordinates.
    set.atoms = positions.empty() ? 0 : positions[0].size() / 3;
    // Rounds up to a multiple of 8: 10 atoms give 16, 8 stay 8.
    set.stride = (set.atoms + 7) / 8 * 8;
    set.x.assign(set.conformers * set.stride, far_away);
    set.y.assign(set.conformers * set.stride, far_away);
    set.z.assign(set.conformers * set.stride, far_away);
    set.cx.resize(set.conformers * set.atoms);
    set.cy.resize(set.conformers * set.atoms);
    set.cz.resize(set.conformers * set.atoms);
    for (std::size_t c = 0; c < set.conformers; ++c)
    {
      for (std::size_t k = 0; k < set.atoms; ++k)
      {
        const float* xyz = &positions[c][3 * k];
        set.x[c * set.stride + k] = xyz[0];
        set.y[c * set.stride + k] = xyz[1];
        set.z[c * set.stride + k] = xyz[2];
        // Here an atom's conformers are adjacent, without padding.
        set.cx[k * set.conformers + c] = xyz[0];
        set.cy[k * set.conformers + c] = xyz[1];
        set.cz[k * set.conformers + c] = xyz[2];
      }
    }
    return set;
  }
}
