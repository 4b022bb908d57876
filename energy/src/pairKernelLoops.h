#ifndef CPAIR_ENERGY_PAIRKERNELLOOPS_H
#define CPAIR_ENERGY_PAIRKERNELLOOPS_H

// The loop bodies, written once for any lane width. Each kernel translation unit includes this
// after defining its `Ops`: a struct with
//   using Lanes = <GCC vector of doubles>;
//   static Lanes multiplyAdd(Lanes a, Lanes b, Lanes c);   // a b + c
//   static Lanes reciprocal(Lanes r2);                      // 1 / r2
//   static Lanes squareRoot(Lanes r2);
//   static Lanes atLeast(Lanes value, Lanes floor);           // max, NaN kept
//   using FloatLanes = <GCC vector of floats>;               // for the row passes
//   static FloatLanes narrow(Lanes low, Lanes high);          // twice as many lanes as Lanes
//   static Lanes widenLow(FloatLanes value), widenHigh(FloatLanes value);
//   static FloatLanes multiplyAdd(FloatLanes a, FloatLanes b, FloatLanes c);
//   static FloatLanes squareRoot(FloatLanes value);
//   static FloatLanes minimum(FloatLanes a, FloatLanes b);    // b where either is NaN
//   static FloatLanes atLeast(FloatLanes value, FloatLanes floor); // max, NaN kept
//   static FloatLanes splat(float value);                     // in every lane
// Everything here has internal linkage, so the two builds never share a definition.

#include "laneLoads.h"
#include "pairKernel.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace cpair::energy::kernel
{
  namespace
  {
    template <typename Lanes>
    constexpr std::size_t lane_count = sizeof(Lanes) / sizeof(double);

    using lanes::broadcast;
    using lanes::load;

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
    /** One row pass: for each block of row_block placements of the b side, every atom pair
        adds to per-placement sums held in registers, so that the b positions of a block
        stream from the first cache level once per a atom and the pair parameters are one
        broadcast per atom pair.

        Weak pairs (small |q_i q_j|) run in float lanes throughout: distance, both terms, the
        cutoff. A float r^2 is within 6 units in the last place of the double loops' r^2 (the
        differences of two float coordinates may round once, then three roundings), so it
        decides the cutoff as they do unless it lies that close to the cutoff; the pass
        keeps, per lane, the least (r^2 - cutoff^2)^2 met, and the caller recomputes the few
        conformer pairs that came close in double.

        Before the pairs of an a atom run over a block, the bounds of the block (per b atom,
        a sphere around its positions in the block's placements) sort them: out of reach of
        every placement with room to spare (left out: they add exact zeros, as in the double
        loops), within reach of every placement with room to spare (no watch on the cutoff),
        or either. The placements come in spatial order, so the spheres are small.

        The other pairs take the double loops' own r^2 (same differences, same multiply-adds),
        so the cutoff and the floor decide them as there, and their electrostatics in double
        lanes: 1/r^2 from the float divider with one Newton step in double (as exact as a
        double division, in a quarter of the divider's time). Electrostatic terms of a salt
        bridge are tens of kcal/mol that cancel to a total near zero: in float lanes the
        rounding of their r^2 and of their terms moved such totals by up to 3.4e-5 kcal/mol
        (ASP50 x ARG53 of bpti), while the pairs of |q_i q_j| below 0.1 e^2 all in float
        moved them by 2e-6 at most.

        A pair beyond the cutoff gives 0 in both terms, also after the cap, a cap being
        positive. The Lennard-Jones sums and the weak electrostatic sums come in two levels,
        over the b atoms of one a atom and then over the a atoms. */
    template <typename Ops, bool distance_dependent, bool capped>
    __attribute__((always_inline)) inline void rowLoop(const RowArrays& p, const RowSettings& s)
    {
      using F = typename Ops::FloatLanes;
      using D = typename Ops::Lanes;
      constexpr std::size_t n = sizeof(F) / sizeof(float);
      constexpr std::size_t half = n / 2;
      constexpr std::size_t regs = row_block / n;
      static_assert(regs * n == row_block, "a row block is a whole number of registers");
      static_assert(sizeof(D) == sizeof(F), "two double registers for each float register");
      const D cut = broadcast<D>(s.cutoff2);
      const F cut_single = Ops::splat(static_cast<float>(s.cutoff2));
      const F cap = Ops::splat(s.limit);
      const D floor2 = broadcast<D>(minimum_distance * minimum_distance);
      const F floor2_single = Ops::splat(static_cast<float>(minimum_distance * minimum_distance));
      const F one = Ops::splat(1.0F);
      const F infinite_single = Ops::splat(INFINITY);
      const D two = broadcast<D>(2.0);
      const F zero{};
      const D zero_wide{};
      const D infinite = broadcast<D>(INFINITY);
      // Per b atom of a block: the squared distances from its centre within which every
      // placement of the block is inside the cutoff with room to spare, and beyond which every
      // placement is outside it with room to spare (1e-5 of the cutoff: 50 times the error of
      // a float r, and far above that of the double bounds). No cutoff: all inside.
      const double cutoff = std::sqrt(s.cutoff2);
      const double inner = cutoff * (1.0 - 1e-5);
      const double outer = cutoff * (1.0 + 1e-5);
      std::vector<double> inner2(p.nb);
      std::vector<double> outer2(p.nb);
      std::vector<double> centre_x(p.nb);
      std::vector<double> centre_y(p.nb);
      std::vector<double> centre_z(p.nb);
      std::vector<unsigned> reach(p.nb);
      std::vector<unsigned> inside_list(p.nb);
      std::vector<unsigned> either_list(p.nb);
      std::vector<unsigned> strong_list(p.nb);
      for (std::size_t q = 0; q < p.blocks; ++q)
      {
        F vdw_total[regs];
        D es_total[2 * regs];
        // One register for the whole block (placements l, l + n, ... share a lane): one more
        // per register would no longer fit the registers of the weak loop.
        F nearest = infinite_single;
        for (std::size_t r = 0; r < regs; ++r)
        {
          vdw_total[r] = zero;
          es_total[2 * r] = zero_wide;
          es_total[2 * r + 1] = zero_wide;
        }
        for (std::size_t j = 0; j < p.nb; ++j)
        {
          const double radius = p.radii[q * p.nb + j];
          inner2[j] = radius < inner ? (inner - radius) * (inner - radius) : -1.0;
          outer2[j] = (outer + radius) * (outer + radius);
          centre_x[j] = p.centres[(q * p.nb + j) * 3];
          centre_y[j] = p.centres[(q * p.nb + j) * 3 + 1];
          centre_z[j] = p.centres[(q * p.nb + j) * 3 + 2];
        }
        const double* block = p.columns + q * p.nb * 3 * row_block;
        const float* fblock = p.fcolumns + q * p.nb * 3 * row_block;
        for (std::size_t i = 0; i < p.na; ++i)
        {
          F vdw[regs];
          F es_weak[regs];
          for (std::size_t r = 0; r < regs; ++r)
          {
            vdw[r] = zero;
            es_weak[r] = zero;
          }
          // The pairs of atom i by what the bounds of the block say (see above); first against
          // the sphere around the whole block, then per b atom.
          std::size_t inside_count = 0;
          std::size_t either_count = 0;
          std::size_t strong_count = 0;
          const std::size_t listed = i * p.nb;
          const std::size_t weak_end = listed + p.weak[i];
          const double* block_centre = p.block_centres + 3 * q;
          const double bx = p.ax[i] - block_centre[0];
          const double by = p.ay[i] - block_centre[1];
          const double bz = p.az[i] - block_centre[2];
          const double block_d2 = bx * bx + by * by + bz * bz;
          const double block_radius = p.block_radii[q];
          if (block_d2 > (outer + block_radius) * (outer + block_radius))
          {
            continue; // every atom of every placement of the block is out of reach
          }
          if (block_radius < inner && block_d2 < (inner - block_radius) * (inner - block_radius))
          {
            for (std::size_t e = listed; e < weak_end; ++e)
            {
              inside_list[inside_count++] = static_cast<unsigned>(e);
            }
            for (std::size_t e = weak_end; e < listed + p.nb; ++e)
            {
              strong_list[strong_count++] = static_cast<unsigned>(e);
            }
          }
          else
          {
            // Per b atom: bit 1 reached by some placement, bit 2 inside for all of them.
            const double xi = p.ax[i];
            const double yi = p.ay[i];
            const double zi = p.az[i];
            for (std::size_t j = 0; j < p.nb; ++j)
            {
              const double cx = xi - centre_x[j];
              const double cy = yi - centre_y[j];
              const double cz = zi - centre_z[j];
              const double d2 = cx * cx + cy * cy + cz * cz;
              reach[j] = (d2 > outer2[j] ? 0U : 1U) | (d2 < inner2[j] ? 2U : 0U);
            }
            for (std::size_t e = listed; e < weak_end; ++e)
            {
              const unsigned code = reach[p.partner[e]];
              inside_list[inside_count] = static_cast<unsigned>(e);
              either_list[either_count] = static_cast<unsigned>(e);
              inside_count += code >> 1U;
              either_count += code & ~(code >> 1U) & 1U;
            }
            for (std::size_t e = weak_end; e < listed + p.nb; ++e)
            {
              strong_list[strong_count] = static_cast<unsigned>(e);
              strong_count += reach[p.partner[e]] & 1U;
            }
          }
          const F xi_single = Ops::splat(p.fax[i]);
          const F yi_single = Ops::splat(p.fay[i]);
          const F zi_single = Ops::splat(p.faz[i]);
          const auto weakPairs = [&](auto watch, const unsigned* list, std::size_t count) {
            constexpr bool track = decltype(watch)::value;
            const F xi = xi_single;
            const F yi = yi_single;
            const F zi = zi_single;
            for (std::size_t k = 0; k < count; ++k)
            {
            const std::size_t e = list[k];
            const float* atom = fblock + std::size_t{p.partner[e]} * 3 * row_block;
            const float* spread = p.spread + e * 3 * spread_lanes;
#pragma GCC unroll 8
            for (std::size_t r = 0; r < regs; ++r)
            {
              const F dx = xi - lanes::load<F>(atom + r * n);
              const F dy = yi - lanes::load<F>(atom + row_block + r * n);
              const F dz = zi - lanes::load<F>(atom + 2 * row_block + r * n);
              const F r2 = Ops::atLeast(
                Ops::multiplyAdd(dz, dz, Ops::multiplyAdd(dy, dy, dx * dx)), floor2_single);
              if constexpr (track)
              {
                const F from_cut = r2 - cut_single;
                nearest = Ops::minimum(nearest, from_cut * from_cut);
              }
              const F inverse_r2 = (r2 <= cut_single ? one : zero) / r2;
              const F cq = lanes::load<F>(spread + 2 * spread_lanes);
              if constexpr (distance_dependent)
              {
                es_weak[r] = Ops::multiplyAdd(cq, inverse_r2, es_weak[r]);
              }
              else
              {
                es_weak[r] = Ops::multiplyAdd(cq, Ops::squareRoot(inverse_r2), es_weak[r]);
              }
              const F inverse_r6 = inverse_r2 * inverse_r2 * inverse_r2;
              const F lennard_jones =
                Ops::multiplyAdd(lanes::load<F>(spread), inverse_r6,
                                 lanes::load<F>(spread + spread_lanes)) * inverse_r6;
              if constexpr (capped)
              {
                vdw[r] += Ops::minimum(lennard_jones, cap);
              }
              else
              {
                vdw[r] += lennard_jones;
              }
            }
            }
          };
          weakPairs(std::false_type{}, inside_list.data(), inside_count);
          weakPairs(std::true_type{}, either_list.data(), either_count);
          const D xi = broadcast<D>(p.ax[i]);
          const D yi = broadcast<D>(p.ay[i]);
          const D zi = broadcast<D>(p.az[i]);
          for (std::size_t k = 0; k < strong_count; ++k)
          {
            const std::size_t e = strong_list[k];
            const double* atom = block + std::size_t{p.partner[e]} * 3 * row_block;
            const F c12 = Ops::splat(p.c12[e]);
            const F minus_c6 = Ops::splat(-p.c6[e]);
            const D cq = broadcast<D>(p.cq[e]);
#pragma GCC unroll 8
            for (std::size_t r = 0; r < regs; ++r)
            {
              D r2[2];
              for (std::size_t h = 0; h < 2; ++h)
              {
                const std::size_t at = r * n + h * half;
                const D dx = xi - load<D>(atom + at);
                const D dy = yi - load<D>(atom + row_block + at);
                const D dz = zi - load<D>(atom + 2 * row_block + at);
                r2[h] = Ops::atLeast(Ops::multiplyAdd(dz, dz, Ops::multiplyAdd(dy, dy, dx * dx)),
                                     floor2);
              }
              // Beyond the cutoff the float reciprocal of infinity, 0, gives exact zeros in
              // both terms (the Newton step of 0 stays 0).
              const F inverse_single = one / Ops::narrow(r2[0] <= cut ? r2[0] : infinite,
                                                         r2[1] <= cut ? r2[1] : infinite);
              for (std::size_t h = 0; h < 2; ++h)
              {
                const D guess =
                  h == 0 ? Ops::widenLow(inverse_single) : Ops::widenHigh(inverse_single);
                const D inverse_r2 = guess * Ops::multiplyAdd(-r2[h], guess, two);
                if constexpr (distance_dependent)
                {
                  es_total[2 * r + h] = Ops::multiplyAdd(cq, inverse_r2, es_total[2 * r + h]);
                }
                else
                {
                  es_total[2 * r + h] += cq * Ops::squareRoot(inverse_r2);
                }
              }
              const F inverse_r6 = inverse_single * inverse_single * inverse_single;
              const F lennard_jones = Ops::multiplyAdd(c12, inverse_r6, minus_c6) * inverse_r6;
              if constexpr (capped)
              {
                vdw[r] += Ops::minimum(lennard_jones, cap);
              }
              else
              {
                vdw[r] += lennard_jones;
              }
            }
          }
#pragma GCC unroll 8
          for (std::size_t r = 0; r < regs; ++r)
          {
            vdw_total[r] += vdw[r];
            es_total[2 * r] += Ops::widenLow(es_weak[r]);
            es_total[2 * r + 1] += Ops::widenHigh(es_weak[r]);
          }
        }
        float* vdw_out = p.vdw + q * row_block;
        double* es_out = p.es + q * row_block;
        float* near_out = p.near + q * row_block;
        for (std::size_t r = 0; r < regs; ++r)
        {
          std::memcpy(vdw_out + r * n, &vdw_total[r], sizeof vdw_total[r]);
          std::memcpy(es_out + r * n, &es_total[2 * r], sizeof es_total[2 * r]);
          std::memcpy(es_out + r * n + half, &es_total[2 * r + 1], sizeof es_total[2 * r + 1]);
          std::memcpy(near_out + r * n, &nearest, sizeof nearest);
        }
      }
    }

    template <typename Ops>
    __attribute__((always_inline)) inline void runRows(const RowArrays& p, const RowSettings& s)
    {
      // Without a cap (the plain 12-6 form) the loops leave out the minimum.
      const bool capped = !std::isinf(s.limit);
      if (s.distance_dependent)
      {
        capped ? rowLoop<Ops, true, true>(p, s) : rowLoop<Ops, true, false>(p, s);
      }
      else
      {
        capped ? rowLoop<Ops, false, true>(p, s) : rowLoop<Ops, false, false>(p, s);
      }
    }
  }
}

#endif // CPAIR_ENERGY_PAIRKERNELLOOPS_H
