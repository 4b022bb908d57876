#ifndef CPAIR_ENERGY_PACKINGKERNELLOOPS_H
#define CPAIR_ENERGY_PACKINGKERNELLOOPS_H

// The packing loop written once for any lane width; each build includes this after defining
// its `Ops` (as pairKernelLoops.h has them: Lanes, squareRoot). Internal linkage only.

#include "laneLoads.h"
#include "packingKernel.h"

#include <cstddef>
#include <type_traits>

namespace cpair::energy::packing_kernel
{
  namespace
  {
    using lanes::broadcast;
    using lanes::load;

    /** u = r / R_ij: the 12-6 from the onset outward, its tangent below it, capped; pairs
        beyond the cutoff add exact zeros, so there are no branches. One loop for both
        precisions: `Lanes` of double over Arrays, or of float over FloatArrays (the settings
        rounded to float, the lanes summed in float and added in double at the end). */
    template <typename Lanes, typename LaneArrays, typename SquareRoot>
    __attribute__((always_inline)) inline Result packingLanesLoop(const LaneArrays& p,
                                                                  const Settings& s,
                                                                  SquareRoot square_root)
    {
      using Real = std::remove_const_t<std::remove_pointer_t<decltype(p.ax)>>;
      constexpr std::size_t n = sizeof(Lanes) / sizeof(Real);
      const Lanes cut = broadcast<Lanes>(static_cast<Real>(s.cutoff2));
      const Lanes floor = broadcast<Lanes>(
        static_cast<Real>(minimum_distance * minimum_distance));
      const Lanes onset = broadcast<Lanes>(static_cast<Real>(s.onset));
      const Lanes at_onset = broadcast<Lanes>(static_cast<Real>(s.at_onset));
      const Lanes slope = broadcast<Lanes>(static_cast<Real>(s.slope));
      const Lanes two = broadcast<Lanes>(Real(2));
      const Lanes one = broadcast<Lanes>(Real(1));
      const Lanes zero = broadcast<Lanes>(Real(0));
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
          const Lanes r = square_root(r2);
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

    /// The loop in double lanes (Ops::Lanes, Ops::squareRoot).
    template <typename Ops>
    __attribute__((always_inline)) inline Result packingLoop(const Arrays& p, const Settings& s)
    {
      using Lanes = typename Ops::Lanes;
      return packingLanesLoop<Lanes>(p, s, [](Lanes r2) { return Ops::squareRoot(r2); });
    }

    /// The loop in float lanes (Ops::FloatLanes, Ops::squareRootFloat).
    template <typename Ops>
    __attribute__((always_inline)) inline Result packingLoopFloat(const FloatArrays& p,
                                                                  const Settings& s)
    {
      using Lanes = typename Ops::FloatLanes;
      return packingLanesLoop<Lanes>(p, s, [](Lanes r2) { return Ops::squareRootFloat(r2); });
    }
  }
}

#endif // CPAIR_ENERGY_PACKINGKERNELLOOPS_H
