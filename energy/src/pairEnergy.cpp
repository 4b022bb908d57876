#include "pairEnergy.h"

#include "energyError.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cpair_energy
{
  namespace
  {
    // Coulomb's constant in kcal Angstrom / (mol e^2), as AMBER uses it.
    constexpr double coulomb_constant = 332.0637;

    // Atoms closer than this (Angstrom) count as this far apart, so that coinciding atoms (two
    // rotamers of one position share their CB) give a huge but finite energy, not inf or NaN.
    constexpr double minimum_distance = 0.5;
    constexpr double minimum_distance2 = minimum_distance * minimum_distance;

    // Atom blocks of the b side: the loops take four atoms at a time (two SSE2 registers of two
    // doubles, or one AVX register where the processor has AVX2), so the b side is padded to
    // whole blocks of four.
    constexpr std::size_t block_size = 4;

    // Lanes of doubles (GCC and Clang vector extensions).
    using Lanes2 = double __attribute__((vector_size(16)));
    using Lanes4 = double __attribute__((vector_size(32)));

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

    double cutoffSquared(const EnergySettings& settings)
    {
      return settings.distance_cutoff > 0.0 ? settings.distance_cutoff * settings.distance_cutoff
                                            : INFINITY;
    }

    /// The flat arrays one loop runs over.
    struct PairArrays
    {
      const double* ax;
      const double* ay;
      const double* az;
      std::size_t na;
      const double* bx;
      const double* by;
      const double* bz;
      std::size_t stride; // padded b side
      const double* per_pair_1; // R_ij^2, or q_i q_j
      const double* per_pair_2; // eps_ij
    };

    /// Squared distances of one atom to a block of atoms, never below the minimum distance.
    template <typename Lanes>
    __attribute__((always_inline)) inline Lanes distanceSquared(Lanes xi, Lanes yi, Lanes zi,
                                                                const double* x, const double* y,
                                                                const double* z)
    {
      const Lanes dx = xi - load<Lanes>(x);
      const Lanes dy = yi - load<Lanes>(y);
      const Lanes dz = zi - load<Lanes>(z);
      const Lanes r2 = dx * dx + dy * dy + dz * dz;
      return r2 < minimum_distance2 ? broadcast<Lanes>(minimum_distance2) : r2;
    }

    template <typename Lanes>
    __attribute__((always_inline)) inline double lennardJonesLoop(const PairArrays& p,
                                                                  double cutoff2, double limit)
    {
      constexpr std::size_t n = lane_count<Lanes>;
      const Lanes cut = broadcast<Lanes>(cutoff2);
      const Lanes cap = broadcast<Lanes>(limit);
      const Lanes zero = broadcast<Lanes>(0.0);
      const Lanes two = broadcast<Lanes>(2.0);
      double energy = 0.0;
      for (std::size_t i = 0; i < p.na; ++i)
      {
        const Lanes xi = broadcast<Lanes>(p.ax[i]);
        const Lanes yi = broadcast<Lanes>(p.ay[i]);
        const Lanes zi = broadcast<Lanes>(p.az[i]);
        const double* r_ij2 = p.per_pair_1 + i * p.stride;
        const double* eps_ij = p.per_pair_2 + i * p.stride;
        Lanes row = zero;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          const Lanes r2 = distanceSquared<Lanes>(xi, yi, zi, p.bx + j, p.by + j, p.bz + j);
          const Lanes s2 = load<Lanes>(r_ij2 + j) / r2;
          const Lanes s6 = s2 * s2 * s2;
          const Lanes plain = load<Lanes>(eps_ij + j) * (s6 * s6 - two * s6);
          const Lanes capped = plain < cap ? plain : cap;
          row += r2 <= cut ? capped : zero;
        }
        energy += sum(row);
      }
      return energy;
    }

    template <typename Lanes>
    __attribute__((always_inline)) inline double coulombLoop(const PairArrays& p, double cutoff2,
                                                             bool distance_dependent)
    {
      constexpr std::size_t n = lane_count<Lanes>;
      const Lanes cut = broadcast<Lanes>(cutoff2);
      const Lanes zero = broadcast<Lanes>(0.0);
      const Lanes four = broadcast<Lanes>(4.0);
      double energy = 0.0;
      for (std::size_t i = 0; i < p.na; ++i)
      {
        const Lanes xi = broadcast<Lanes>(p.ax[i]);
        const Lanes yi = broadcast<Lanes>(p.ay[i]);
        const Lanes zi = broadcast<Lanes>(p.az[i]);
        const double* qq_ij = p.per_pair_1 + i * p.stride;
        Lanes row = zero;
        for (std::size_t j = 0; j < p.stride; j += n)
        {
          const Lanes r2 = distanceSquared<Lanes>(xi, yi, zi, p.bx + j, p.by + j, p.bz + j);
          Lanes denominator;
          if (distance_dependent)
          {
            // eps(r) = 4r turns q_i q_j / (eps r) into q_i q_j / (4 r^2): no square root.
            denominator = four * r2;
          }
          else
          {
            for (std::size_t k = 0; k < n; ++k)
            {
              denominator[k] = std::sqrt(r2[k]);
            }
          }
          const Lanes e = load<Lanes>(qq_ij + j) / denominator;
          row += r2 <= cut ? e : zero;
        }
        energy += sum(row);
      }
      return energy;
    }

    // The loops for any x86-64 (SSE2) and for processors with AVX2, chosen at run time. Both do
    // the same operations per atom pair; only the grouping of each row's sum differs.
    double lennardJonesPortable(const PairArrays& p, double cutoff2, double limit)
    {
      return lennardJonesLoop<Lanes2>(p, cutoff2, limit);
    }

    double coulombPortable(const PairArrays& p, double cutoff2, bool distance_dependent)
    {
      return coulombLoop<Lanes2>(p, cutoff2, distance_dependent);
    }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(CPAIR_NO_AVX2)
#define CPAIR_HAS_AVX2_PATH 1
    __attribute__((target("avx2"))) double lennardJonesAvx2(const PairArrays& p, double cutoff2,
                                                            double limit)
    {
      return lennardJonesLoop<Lanes4>(p, cutoff2, limit);
    }

    __attribute__((target("avx2"))) double coulombAvx2(const PairArrays& p, double cutoff2,
                                                       bool distance_dependent)
    {
      return coulombLoop<Lanes4>(p, cutoff2, distance_dependent);
    }

    bool hasAvx2()
    {
      return __builtin_cpu_supports("avx2") != 0;
    }
#else
    bool hasAvx2()
    {
      return false;
    }
#endif
  }

  PairEnergy::PairEnergy(const EnergySettings& settings,
                         std::unordered_map<const BALL::Atom*, AtomTerms> terms)
    : settings_(settings), terms_(std::move(terms)), avx2_(hasAvx2())
  {
  }

  bool PairEnergy::load(const BALL::AtomVector& list, Side& side, std::size_t padded_size) const
  {
    const std::size_t n = list.size();
    const bool same =
      side.atoms.size() == n && std::equal(side.atoms.begin(), side.atoms.end(), list.begin());
    if (!same)
    {
      side.atoms.clear(); // nothing half-loaded survives an error
      side.terms.clear();
      for (std::size_t i = 0; i < n; ++i)
      {
        const BALL::Atom* atom = list[static_cast<int>(i)];
        const auto found = terms_.find(atom);
        if (found == terms_.end())
        {
          side.atoms.clear();
          throw EnergyError(__FILE__, __LINE__,
                            "atom '" + std::string(atom->getName()) + "' of residue "
                              + residueLabel(*atom)
                              + " is not an atom of the component's working copies");
        }
        side.terms.push_back(found->second);
      }
      side.atoms.assign(list.begin(), list.end());
      // Padding atoms sit far away; their pair parameters are zero.
      side.x.assign(padded_size, 1.0e6);
      side.y.assign(padded_size, 1.0e6);
      side.z.assign(padded_size, 1.0e6);
    }
    const BALL::Atom* const* atoms = side.atoms.data();
    double* x = side.x.data();
    double* y = side.y.data();
    double* z = side.z.data();
    for (std::size_t i = 0; i < n; ++i)
    {
      const BALL::Vector3& position = atoms[i]->getPosition();
      x[i] = position.x;
      y[i] = position.y;
      z[i] = position.z;
    }
    return !same;
  }

  void PairEnergy::prepare(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    const std::size_t blocks = (b.size() + block_size - 1) / block_size;
    const bool a_changed = load(a, a_, a.size());
    const bool b_changed = load(b, b_, blocks * block_size);
    if (pairs_current_ && !a_changed && !b_changed)
    {
      return;
    }
    b_blocks_ = blocks;
    const std::size_t na = a_.atoms.size();
    const std::size_t nb = b_.atoms.size();
    const std::size_t stride = b_blocks_ * block_size;
    r_ij2_.assign(na * stride, 0.0);
    eps_ij_.assign(na * stride, 0.0);
    qq_ij_.assign(na * stride, 0.0);
    const double scaling = settings_.vdw_radius_scaling;
    for (std::size_t i = 0; i < na; ++i)
    {
      for (std::size_t j = 0; j < nb; ++j)
      {
        const AtomTerms& ti = a_.terms[i];
        const AtomTerms& tj = b_.terms[j];
        const double r_ij = (ti.r_star + tj.r_star) * scaling;
        r_ij2_[i * stride + j] = r_ij * r_ij;
        eps_ij_[i * stride + j] = ti.sqrt_epsilon * tj.sqrt_epsilon;
        qq_ij_[i * stride + j] = ti.charge * tj.charge;
      }
    }
    pairs_current_ = true;
  }

  double PairEnergy::lennardJones(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    prepare(a, b);
    const PairArrays arrays{a_.x.data(), a_.y.data(), a_.z.data(), a_.atoms.size(),
                            b_.x.data(), b_.y.data(), b_.z.data(), b_blocks_ * block_size,
                            r_ij2_.data(), eps_ij_.data()};
    const double cutoff2 = cutoffSquared(settings_);
    // The plain method has no cap: min() with infinity keeps the loop free of branches.
    const double limit = settings_.vdw_method == 1 ? settings_.vdw_softening_limit : INFINITY;
#ifdef CPAIR_HAS_AVX2_PATH
    if (avx2_)
    {
      return lennardJonesAvx2(arrays, cutoff2, limit);
    }
#endif
    return lennardJonesPortable(arrays, cutoff2, limit);
  }

  double PairEnergy::coulomb(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    prepare(a, b);
    const PairArrays arrays{a_.x.data(), a_.y.data(), a_.z.data(), a_.atoms.size(),
                            b_.x.data(), b_.y.data(), b_.z.data(), b_blocks_ * block_size,
                            qq_ij_.data(), nullptr};
    const double cutoff2 = cutoffSquared(settings_);
    const bool distance_dependent = settings_.distance_dependent_dielectric;
#ifdef CPAIR_HAS_AVX2_PATH
    if (avx2_)
    {
      return coulomb_constant * coulombAvx2(arrays, cutoff2, distance_dependent);
    }
#endif
    return coulomb_constant * coulombPortable(arrays, cutoff2, distance_dependent);
  }

  void PairEnergy::pairsWithinCutoff(const BALL::AtomVector& a, const BALL::AtomVector& b,
                                     std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const
  {
    const double cutoff = settings_.distance_cutoff;
    for (BALL::Atom* atom_a : a)
    {
      for (BALL::Atom* atom_b : b)
      {
        if (cutoff <= 0.0
            || atom_a->getPosition().getSquareDistance(atom_b->getPosition()) <= cutoff * cutoff)
        {
          pairs.emplace_back(atom_a, atom_b);
        }
      }
    }
  }
}
