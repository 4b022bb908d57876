#ifndef CPAIR_ENERGY_PACKINGKERNELLOOPS_H
#define CPAIR_ENERGY_PACKINGKERNELLOOPS_H

// The packing loop written once for any lane width; each build includes this after defining
// its `Ops` (as pairKernelLoops.h has them: Lanes, squareRoot). Internal linkage only.

#include "laneLoads.h"
#include "packingKernel.h"

namespace cpair_energy::packing_kernel
{
  namespace
  {
    using lanes::broadcast;
    using lanes::load;

    /** u = r / R_ij: the 12-6 from the onset outward, its tangent below it, capped; pairs
        beyond the cutoff add exact zeros, so there are no branches. */
    template <typename Ops>
    __attribute__((always_inline)) inline Result packingLoop(const Arrays& p, const Settings& s)
    {
      using Lanes = typename Ops::Lanes;
      constexpr std::size_t n = sizeof(Lanes) / sizeof(double);
      const Lanes cut = broadcast<Lanes>(s.cutoff2);
      const Lanes floor = broadcast<Lanes>(minimum_distance * minimum_distance);
      const Lanes onset = broadcast<Lanes>(s.onset);
      const Lanes at_onset = broadcast<Lanes>(s.at_onset);
      const Lanes slope = broadcast<Lanes>(s.slope);
      const Lanes two = broadcast<Lanes>(2.0);
      const Lanes zero = broadcast<Lanes>(0.0);
      Lanes vdw = zero;
      Lanes coulomb = zero;
      for (std::size_t i = 0; i < p.na; ++i)
      {
        const Lanes xi = broadcast<Lanes>(p.ax[i]);
        const Lanes yi = broadcast<Lanes>(p.ay[i]);
        const Lanes zi = broadcast<Lanes>(p.az[i]);
        const std::size_t row = i * p.stride;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          const Lanes dx = xi - load<Lanes>(p.bx + j);
          const Lanes dy = yi - load<Lanes>(p.by + j);
          const Lanes dz = zi - load<Lanes>(p.bz + j);
          const Lanes d2 = dx * dx + dy * dy + dz * dz;
          const Lanes r2 = d2 < floor ? floor : d2;
          const auto inside = r2 <= cut;
          const Lanes inverse_r2 = 1.0 / r2;
          const Lanes r = Ops::squareRoot(r2);
          const Lanes eps = load<Lanes>(p.eps_ij + row + j);
          const Lanes s2 = load<Lanes>(p.r_ij2 + row + j) * inverse_r2;
          const Lanes s6 = s2 * s2 * s2;
          const Lanes plain = (eps * s6) * (s6 - two);
          const Lanes u = r * load<Lanes>(p.inverse_r_ij + row + j);
          const Lanes linear = eps * (at_onset + slope * (onset - u));
          const Lanes form = u < onset ? linear : plain;
          const Lanes cap = load<Lanes>(p.cap_ij + row + j);
          const Lanes capped = form < cap ? form : cap;
          vdw += inside ? capped : zero;
          const Lanes qq = load<Lanes>(p.qq_ij + row + j);
          const Lanes e = s.distance_dependent ? qq * inverse_r2 : qq / r;
          coulomb += inside ? e : zero;
        }
      }
      Result result;
      for (std::size_t k = 0; k < n; ++k)
      {
        result.vdw += vdw[k];
        result.coulomb += coulomb[k];
      }
      return result;
    }

    /** The loop above in float lanes (Ops::FloatLanes, Ops::squareRootFloat): the same form
        and branches, summed in the lanes, the lanes added in double at the end. */
    template <typename Ops>
    __attribute__((always_inline)) inline Result packingLoopFloat(const FloatArrays& p,
                                                                  const Settings& s)
    {
      using Lanes = typename Ops::FloatLanes;
      constexpr std::size_t n = sizeof(Lanes) / sizeof(float);
      const Lanes cut = broadcast<Lanes>(static_cast<float>(s.cutoff2));
      const Lanes floor = broadcast<Lanes>(
        static_cast<float>(minimum_distance * minimum_distance));
      const Lanes onset = broadcast<Lanes>(static_cast<float>(s.onset));
      const Lanes at_onset = broadcast<Lanes>(static_cast<float>(s.at_onset));
      const Lanes slope = broadcast<Lanes>(static_cast<float>(s.slope));
      const Lanes two = broadcast<Lanes>(2.0F);
      const Lanes one = broadcast<Lanes>(1.0F);
      const Lanes zero = broadcast<Lanes>(0.0F);
      Lanes vdw = zero;
      Lanes coulomb = zero;
      for (std::size_t i = 0; i < p.na; ++i)
      {
        const Lanes xi = broadcast<Lanes>(p.ax[i]);
        const Lanes yi = broadcast<Lanes>(p.ay[i]);
        const Lanes zi = broadcast<Lanes>(p.az[i]);
        const std::size_t row = i * p.stride;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          const Lanes dx = xi - load<Lanes>(p.bx + j);
          const Lanes dy = yi - load<Lanes>(p.by + j);
          const Lanes dz = zi - load<Lanes>(p.bz + j);
          const Lanes d2 = dx * dx + dy * dy + dz * dz;
          const Lanes r2 = d2 < floor ? floor : d2;
          const auto inside = r2 <= cut;
          const Lanes inverse_r2 = one / r2;
          const Lanes r = Ops::squareRootFloat(r2);
          const Lanes eps = load<Lanes>(p.eps_ij + row + j);
          const Lanes s2 = load<Lanes>(p.r_ij2 + row + j) * inverse_r2;
          const Lanes s6 = s2 * s2 * s2;
          const Lanes plain = (eps * s6) * (s6 - two);
          const Lanes u = r * load<Lanes>(p.inverse_r_ij + row + j);
          const Lanes linear = eps * (at_onset + slope * (onset - u));
          const Lanes form = u < onset ? linear : plain;
          const Lanes cap = load<Lanes>(p.cap_ij + row + j);
          const Lanes capped = form < cap ? form : cap;
          vdw += inside ? capped : zero;
          const Lanes qq = load<Lanes>(p.qq_ij + row + j);
          const Lanes e = s.distance_dependent ? qq * inverse_r2 : qq / r;
          coulomb += inside ? e : zero;
        }
      }
      Result result;
      for (std::size_t k = 0; k < n; ++k)
      {
        result.vdw += static_cast<double>(vdw[k]);
        result.coulomb += static_cast<double>(coulomb[k]);
      }
      return result;
    }
  }
}

#endif // CPAIR_ENERGY_PACKINGKERNELLOOPS_H
