#ifndef CPAIR_ENERGY_PAIRKERNELLOOPS_H
#define CPAIR_ENERGY_PAIRKERNELLOOPS_H

// The loop bodies, written once for any lane width. Each kernel translation unit includes this
// after defining its `Ops`: a struct with
//   using Lanes = <GCC vector of doubles>;
//   static Lanes multiplyAdd(Lanes a, Lanes b, Lanes c);   // a b + c
//   static Lanes reciprocal(Lanes r2);                      // 1 / r2
//   static Lanes squareRoot(Lanes r2);
//   static Lanes atLeast(Lanes value, Lanes floor);           // max, NaN kept
// Everything here has internal linkage, so the two builds never share a definition.

#include "pairKernel.h"

#include <cstring>

namespace cpair_energy::kernel
{
  namespace
  {
    template <typename Lanes>
    constexpr std::size_t lane_count = sizeof(Lanes) / sizeof(double);

    template <typename Lanes>
    __attribute__((always_inline)) inline Lanes load(const double* p)
    {
      Lanes v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }

    template <typename Lanes>
    __attribute__((always_inline)) inline Lanes broadcast(double value)
    {
      Lanes v{};
      return v + value;
    }

    template <typename Lanes>
    __attribute__((always_inline)) inline double sum(Lanes v)
    {
      double total = 0.0;
      for (std::size_t k = 0; k < lane_count<Lanes>; ++k)
      {
        total += v[k];
      }
      return total;
    }

    template <typename Lanes>
    struct LoopConstants
    {
      Lanes cut;
      Lanes cap;
      Lanes floor;
      Lanes zero;
      Lanes two;
    };

    /** Adds the pairs of one a atom (at xi, yi, zi) with the block of b atoms at j; `offset`
        is the block's index in the per-pair arrays. Each pair costs one reciprocal of r^2,
        shared by the two terms; the distance-independent dielectric adds a square root.
        Pairs beyond the cutoff add exact zeros, so there are no branches. */
    template <typename Ops, bool with_lennard_jones, bool with_coulomb, bool distance_dependent>
    __attribute__((always_inline)) inline void
    addBlock(typename Ops::Lanes xi, typename Ops::Lanes yi, typename Ops::Lanes zi,
             const PairArrays& p, std::size_t j, std::size_t offset,
             const LoopConstants<typename Ops::Lanes>& k, typename Ops::Lanes& lennard_jones,
             typename Ops::Lanes& coulomb)
    {
      using Lanes = typename Ops::Lanes;
      const Lanes dx = xi - load<Lanes>(p.bx + j);
      const Lanes dy = yi - load<Lanes>(p.by + j);
      const Lanes dz = zi - load<Lanes>(p.bz + j);
      const Lanes r2 = Ops::atLeast(Ops::multiplyAdd(dz, dz, Ops::multiplyAdd(dy, dy, dx * dx)),
                                    k.floor);
      const auto inside = r2 <= k.cut;
      Lanes inverse_r2{};
      if constexpr (with_lennard_jones || (with_coulomb && distance_dependent))
      {
        inverse_r2 = Ops::reciprocal(r2);
      }
      if constexpr (with_lennard_jones)
      {
        const Lanes s2 = load<Lanes>(p.r_ij2 + offset) * inverse_r2;
        const Lanes s6 = s2 * s2 * s2;
        const Lanes plain = (load<Lanes>(p.eps_ij + offset) * s6) * (s6 - k.two);
        const Lanes capped = plain < k.cap ? plain : k.cap;
        lennard_jones += inside ? capped : k.zero;
      }
      if constexpr (with_coulomb)
      {
        const Lanes qq = load<Lanes>(p.qq_ij + offset);
        Lanes e;
        if constexpr (distance_dependent)
        {
          e = qq * inverse_r2;
        }
        else
        {
          e = qq / Ops::squareRoot(r2);
        }
        coulomb += inside ? e : k.zero;
      }
    }

    /** One pass over all atom pairs, two a atoms at a time: the two rows share the b loads
        and give the processor two independent chains of work (one row of a side chain is only
        a few blocks long, so a single chain would leave it waiting on the division). */
    template <typename Ops, bool with_lennard_jones, bool with_coulomb, bool distance_dependent>
    __attribute__((always_inline)) inline LoopResult pairLoop(const PairArrays& p,
                                                              const LoopSettings& s)
    {
      using Lanes = typename Ops::Lanes;
      constexpr std::size_t n = lane_count<Lanes>;
      const LoopConstants<Lanes> k{broadcast<Lanes>(s.cutoff2), broadcast<Lanes>(s.limit),
                                   broadcast<Lanes>(minimum_distance * minimum_distance),
                                   broadcast<Lanes>(0.0), broadcast<Lanes>(2.0)};
      Lanes lennard_jones_even = k.zero;
      Lanes lennard_jones_odd = k.zero;
      Lanes coulomb_even = k.zero;
      Lanes coulomb_odd = k.zero;
      std::size_t i = 0;
      for (; i + 1 < p.na; i += 2)
      {
        const Lanes x0 = broadcast<Lanes>(p.ax[i]);
        const Lanes y0 = broadcast<Lanes>(p.ay[i]);
        const Lanes z0 = broadcast<Lanes>(p.az[i]);
        const Lanes x1 = broadcast<Lanes>(p.ax[i + 1]);
        const Lanes y1 = broadcast<Lanes>(p.ay[i + 1]);
        const Lanes z1 = broadcast<Lanes>(p.az[i + 1]);
        const std::size_t row0 = i * p.stride;
        const std::size_t row1 = row0 + p.stride;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          addBlock<Ops, with_lennard_jones, with_coulomb, distance_dependent>(
            x0, y0, z0, p, j, row0 + j, k, lennard_jones_even, coulomb_even);
          addBlock<Ops, with_lennard_jones, with_coulomb, distance_dependent>(
            x1, y1, z1, p, j, row1 + j, k, lennard_jones_odd, coulomb_odd);
        }
      }
      if (i < p.na)
      {
        const Lanes x0 = broadcast<Lanes>(p.ax[i]);
        const Lanes y0 = broadcast<Lanes>(p.ay[i]);
        const Lanes z0 = broadcast<Lanes>(p.az[i]);
        const std::size_t row0 = i * p.stride;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          addBlock<Ops, with_lennard_jones, with_coulomb, distance_dependent>(
            x0, y0, z0, p, j, row0 + j, k, lennard_jones_even, coulomb_even);
        }
      }
      LoopResult result;
      result.lennard_jones = sum(lennard_jones_even + lennard_jones_odd);
      result.coulomb = sum(coulomb_even + coulomb_odd);
      return result;
    }

    template <typename Ops>
    __attribute__((always_inline)) inline LoopResult runLoops(const PairArrays& p,
                                                              const LoopSettings& s,
                                                              unsigned terms)
    {
      const bool lennard_jones = (terms & lennard_jones_term) != 0;
      const bool coulomb = (terms & coulomb_term) != 0;
      if (lennard_jones && coulomb)
      {
        return s.distance_dependent ? pairLoop<Ops, true, true, true>(p, s)
                                    : pairLoop<Ops, true, true, false>(p, s);
      }
      if (lennard_jones)
      {
        return pairLoop<Ops, true, false, false>(p, s);
      }
      if (coulomb)
      {
        return s.distance_dependent ? pairLoop<Ops, false, true, true>(p, s)
                                    : pairLoop<Ops, false, true, false>(p, s);
      }
      return {};
    }
  }
}

#endif // CPAIR_ENERGY_PAIRKERNELLOOPS_H
