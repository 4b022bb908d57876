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

    /// The loop's constants in lanes, the settings rounded to the lanes' precision.
    template <typename Lanes, typename Real>
    struct LaneConstants
    {
      explicit LaneConstants(const Settings& s)
        : cut(broadcast<Lanes>(static_cast<Real>(s.cutoff2))),
          floor(broadcast<Lanes>(static_cast<Real>(minimum_distance * minimum_distance))),
          onset(broadcast<Lanes>(static_cast<Real>(s.onset))),
          at_onset(broadcast<Lanes>(static_cast<Real>(s.at_onset))),
          slope(broadcast<Lanes>(static_cast<Real>(s.slope))), two(broadcast<Lanes>(Real(2))),
          one(broadcast<Lanes>(Real(1))), zero(broadcast<Lanes>(Real(0))),
          distance_dependent(s.distance_dependent)
      {
      }
      Lanes cut, floor, onset, at_onset, slope, two, one, zero;
      bool distance_dependent;
    };

    /** One step of the loop: the atom pairs of a atom (xi, yi, zi) with a block of b atoms,
        added to `vdw` and `coulomb`. u = r / R_ij: the 12-6 from the onset outward, its
        tangent below it, capped; pairs beyond the cutoff add exact zeros, so there are no
        branches. */
    template <typename Lanes, typename Real, typename SquareRoot>
    __attribute__((always_inline)) inline void addPairs(
      const LaneConstants<Lanes, Real>& c, SquareRoot square_root, Lanes xi, Lanes yi, Lanes zi,
      const Real* bx, const Real* by, const Real* bz, Lanes r_ij2, Lanes inverse_r_ij, Lanes eps,
      Lanes qq, Lanes cap, Lanes& vdw, Lanes& coulomb)
    {
      const Lanes dx = xi - load<Lanes>(bx);
      const Lanes dy = yi - load<Lanes>(by);
      const Lanes dz = zi - load<Lanes>(bz);
      const Lanes d2 = dx * dx + dy * dy + dz * dz;
      const Lanes r2 = d2 < c.floor ? c.floor : d2;
      const auto inside = r2 <= c.cut;
      const Lanes inverse_r2 = c.one / r2;
      const Lanes r = square_root(r2);
      const Lanes s2 = r_ij2 * inverse_r2;
      const Lanes s6 = s2 * s2 * s2;
      const Lanes plain = (eps * s6) * (s6 - c.two);
      const Lanes u = r * inverse_r_ij;
      const Lanes linear = eps * (c.at_onset + c.slope * (c.onset - u));
      const Lanes form = u < c.onset ? linear : plain;
      const Lanes capped = form < cap ? form : cap;
      vdw += inside ? capped : c.zero;
      const Lanes e = c.distance_dependent ? qq * inverse_r2 : qq / r;
      coulomb += inside ? e : c.zero;
    }

    /// The lanes' sums, lane by lane in order, in double.
    template <typename Lanes, std::size_t n>
    __attribute__((always_inline)) inline Result sumLanes(const Lanes& vdw, const Lanes& coulomb)
    {
      Result result;
      for (std::size_t k = 0; k < n; ++k)
      {
        result.vdw += static_cast<double>(vdw[k]);
        result.coulomb += static_cast<double>(coulomb[k]);
      }
      return result;
    }

    /** The loop for one placement of the two lists. One loop for both precisions: `Lanes` of
        double over Arrays, or of float over FloatArrays (the settings rounded to float, the
        lanes summed in float and added in double at the end). */
    template <typename Lanes, typename LaneArrays, typename SquareRoot>
    __attribute__((always_inline)) inline Result packingLanesLoop(const LaneArrays& p,
                                                                  const Settings& s,
                                                                  SquareRoot square_root)
    {
      using Real = std::remove_const_t<std::remove_pointer_t<decltype(p.ax)>>;
      constexpr std::size_t n = sizeof(Lanes) / sizeof(Real);
      const LaneConstants<Lanes, Real> c(s);
      Lanes vdw = c.zero;
      Lanes coulomb = c.zero;
      for (std::size_t i = 0; i < p.na; ++i)
      {
        const Lanes xi = broadcast<Lanes>(p.ax[i]);
        const Lanes yi = broadcast<Lanes>(p.ay[i]);
        const Lanes zi = broadcast<Lanes>(p.az[i]);
        const std::size_t row = i * p.stride;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          addPairs(c, square_root, xi, yi, zi, p.bx + j, p.by + j, p.bz + j,
                   load<Lanes>(p.r_ij2 + row + j), load<Lanes>(p.inverse_r_ij + row + j),
                   load<Lanes>(p.eps_ij + row + j), load<Lanes>(p.qq_ij + row + j),
                   load<Lanes>(p.cap_ij + row + j), vdw, coulomb);
        }
      }
      return sumLanes<Lanes, n>(vdw, coulomb);
    }

    /** K placements of the same two lists at once, each summed exactly as packingLanesLoop
        sums it alone: the per-pair arrays are loaded once for all K. */
    template <typename Lanes, std::size_t K, typename SquareRoot>
    __attribute__((always_inline)) inline void packingLanesLoopMany(const FloatArrays& p,
                                                                    const FloatPlacements& at,
                                                                    const Settings& s,
                                                                    SquareRoot square_root,
                                                                    Result* results)
    {
      constexpr std::size_t n = sizeof(Lanes) / sizeof(float);
      const LaneConstants<Lanes, float> c(s);
      Lanes vdw[K];
      Lanes coulomb[K];
      for (std::size_t k = 0; k < K; ++k)
      {
        vdw[k] = c.zero;
        coulomb[k] = c.zero;
      }
      const std::size_t b_y = p.stride;
      const std::size_t b_z = 2 * p.stride;
      const std::size_t a_y = at.a_padded;
      const std::size_t a_z = 2 * at.a_padded;
      const bool all_rows = p.na > 64;
      for (std::size_t i = 0; i < p.na; ++i)
      {
        // A skipped atom would add exact zeros: the sums stay bit for bit the same.
        if (!all_rows && ((at.a_rows >> i) & 1U) == 0)
        {
          continue;
        }
        const std::size_t row = i * p.stride;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          const Lanes r_ij2 = load<Lanes>(p.r_ij2 + row + j);
          const Lanes inverse_r_ij = load<Lanes>(p.inverse_r_ij + row + j);
          const Lanes eps = load<Lanes>(p.eps_ij + row + j);
          const Lanes qq = load<Lanes>(p.qq_ij + row + j);
          const Lanes cap = load<Lanes>(p.cap_ij + row + j);
#pragma GCC unroll 4
          for (std::size_t k = 0; k < K; ++k)
          {
            const float* a = at.a_xyz[k];
            const float* b = at.b_xyz[k] + j;
            addPairs(c, square_root, broadcast<Lanes>(a[i]), broadcast<Lanes>(a[a_y + i]),
                     broadcast<Lanes>(a[a_z + i]), b, b + b_y, b + b_z, r_ij2, inverse_r_ij, eps,
                     qq, cap, vdw[k], coulomb[k]);
          }
        }
      }
      for (std::size_t k = 0; k < K; ++k)
      {
        results[k] = sumLanes<Lanes, n>(vdw[k], coulomb[k]);
      }
    }

    /** K placements of list b against list a at one place, each summed exactly as
        packingLanesLoop sums it alone (the rows left out add exact zeros): list a's atom and
        the per-pair arrays are loaded once for all K. */
    template <typename Lanes, std::size_t K, typename SquareRoot>
    __attribute__((always_inline)) inline void packingLanesLoopRows(const Arrays& p,
                                                                    const Placements& at,
                                                                    const Settings& s,
                                                                    SquareRoot square_root,
                                                                    Result* results)
    {
      constexpr std::size_t n = sizeof(Lanes) / sizeof(double);
      const LaneConstants<Lanes, double> c(s);
      Lanes vdw[K];
      Lanes coulomb[K];
      for (std::size_t k = 0; k < K; ++k)
      {
        vdw[k] = c.zero;
        coulomb[k] = c.zero;
      }
      const std::size_t b_y = p.stride;
      const std::size_t b_z = 2 * p.stride;
      for (std::size_t r = 0; r < at.a_row_count; ++r)
      {
        const std::size_t i = at.a_rows[r];
        const unsigned placements = at.a_row_placements == nullptr ? ~0U : at.a_row_placements[r];
        const Lanes xi = broadcast<Lanes>(p.ax[i]);
        const Lanes yi = broadcast<Lanes>(p.ay[i]);
        const Lanes zi = broadcast<Lanes>(p.az[i]);
        const std::size_t row = i * p.stride;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          const Lanes r_ij2 = load<Lanes>(p.r_ij2 + row + j);
          const Lanes inverse_r_ij = load<Lanes>(p.inverse_r_ij + row + j);
          const Lanes eps = load<Lanes>(p.eps_ij + row + j);
          const Lanes qq = load<Lanes>(p.qq_ij + row + j);
          const Lanes cap = load<Lanes>(p.cap_ij + row + j);
#pragma GCC unroll 4
          for (std::size_t k = 0; k < K; ++k)
          {
            if (((placements >> k) & 1U) == 0)
            {
              continue;
            }
            const double* b = at.b_xyz[k] + j;
            addPairs(c, square_root, xi, yi, zi, b, b + b_y, b + b_z, r_ij2, inverse_r_ij, eps,
                     qq, cap, vdw[k], coulomb[k]);
          }
        }
      }
      for (std::size_t k = 0; k < K; ++k)
      {
        results[k] = sumLanes<Lanes, n>(vdw[k], coulomb[k]);
      }
    }

    /** Calls `loop` with std::integral_constant<std::size_t, K> for K = `count` (1 to
        many_placements): the loops take their count of placements as a template argument. */
    template <typename Loop>
    __attribute__((always_inline)) inline void forPlacementCount(std::size_t count, Loop&& loop)
    {
      static_assert(many_placements == 4, "one case per count");
      switch (count)
      {
      case 1:
        loop(std::integral_constant<std::size_t, 1>{});
        break;
      case 2:
        loop(std::integral_constant<std::size_t, 2>{});
        break;
      case 3:
        loop(std::integral_constant<std::size_t, 3>{});
        break;
      default:
        loop(std::integral_constant<std::size_t, 4>{});
        break;
      }
    }

    /// packingLanesLoopRows in double lanes, for 1 to many_placements placements.
    template <typename Ops>
    __attribute__((always_inline)) inline void packingLoopMany(const Arrays& p,
                                                               const Placements& at,
                                                               const Settings& s,
                                                               Result* results)
    {
      using Lanes = typename Ops::Lanes;
      const auto root = [](Lanes r2) { return Ops::squareRoot(r2); };
      forPlacementCount(at.count, [&](auto k) {
        packingLanesLoopRows<Lanes, decltype(k)::value>(p, at, s, root, results);
      });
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

    /// packingLanesLoopMany in float lanes, for 1 to many_placements placements.
    template <typename Ops>
    __attribute__((always_inline)) inline void packingLoopFloatMany(const FloatArrays& p,
                                                                    const FloatPlacements& at,
                                                                    const Settings& s,
                                                                    Result* results)
    {
      using Lanes = typename Ops::FloatLanes;
      const auto root = [](Lanes r2) { return Ops::squareRootFloat(r2); };
      forPlacementCount(at.count, [&](auto k) {
        packingLanesLoopMany<Lanes, decltype(k)::value>(p, at, s, root, results);
      });
    }
  }
}

#endif // CPAIR_ENERGY_PACKINGKERNELLOOPS_H
