#include "pairEnergy.h"

#include "energyError.h"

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

    // Two double-precision lanes (GCC and Clang vector extensions): one SSE2 register on any
    // x86-64, one NEON register on ARM.
    using Lanes = double __attribute__((vector_size(16)));
    constexpr std::size_t lane_count = 2;

    Lanes load4(const double* p)
    {
      Lanes v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }

    Lanes broadcast(double value)
    {
      return Lanes{value, value};
    }

    double sum(Lanes v)
    {
      return v[0] + v[1];
    }

    double cutoffSquared(const EnergySettings& settings)
    {
      return settings.distance_cutoff > 0.0 ? settings.distance_cutoff * settings.distance_cutoff
                                            : INFINITY;
    }

    /// Squared distances of one atom to a block of atoms, never below the minimum distance.
    Lanes distanceSquared(Lanes xi, Lanes yi, Lanes zi, const double* x, const double* y,
                          const double* z)
    {
      const Lanes dx = xi - load4(x);
      const Lanes dy = yi - load4(y);
      const Lanes dz = zi - load4(z);
      const Lanes r2 = dx * dx + dy * dy + dz * dz;
      return r2 < minimum_distance2 ? broadcast(minimum_distance2) : r2;
    }
  }

  PairEnergy::PairEnergy(const EnergySettings& settings,
                         std::unordered_map<const BALL::Atom*, AtomTerms> terms)
    : settings_(settings), terms_(std::move(terms))
  {
  }

  bool PairEnergy::load(const BALL::AtomVector& list, Side& side, std::size_t padded_size) const
  {
    const std::size_t n = list.size();
    bool same = side.atoms.size() == n;
    for (std::size_t i = 0; same && i < n; ++i)
    {
      same = side.atoms[i] == list[static_cast<int>(i)];
    }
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
    for (std::size_t i = 0; i < n; ++i)
    {
      const BALL::Vector3& position = side.atoms[i]->getPosition();
      side.x[i] = position.x;
      side.y[i] = position.y;
      side.z[i] = position.z;
    }
    return !same;
  }

  void PairEnergy::prepare(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    const std::size_t blocks = (b.size() + lane_count - 1) / lane_count;
    const bool a_changed = load(a, a_, a.size());
    const bool b_changed = load(b, b_, blocks * lane_count);
    if (pairs_current_ && !a_changed && !b_changed)
    {
      return;
    }
    b_blocks_ = blocks;
    const std::size_t na = a_.atoms.size();
    const std::size_t nb = b_.atoms.size();
    const std::size_t stride = b_blocks_ * lane_count;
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
    const Lanes cutoff2 = broadcast(cutoffSquared(settings_));
    // The plain method has no cap: min() with infinity keeps the loop free of branches.
    const Lanes limit =
      broadcast(settings_.vdw_method == 1 ? settings_.vdw_softening_limit : INFINITY);
    const Lanes zero = broadcast(0.0);
    const Lanes two = broadcast(2.0);
    const std::size_t stride = b_blocks_ * lane_count;
    double energy = 0.0;
    for (std::size_t i = 0; i < a_.atoms.size(); ++i)
    {
      const Lanes xi = broadcast(a_.x[i]);
      const Lanes yi = broadcast(a_.y[i]);
      const Lanes zi = broadcast(a_.z[i]);
      const double* r_ij2 = r_ij2_.data() + i * stride;
      const double* eps_ij = eps_ij_.data() + i * stride;
      Lanes row = zero;
      for (std::size_t j = 0; j < stride; j += lane_count)
      {
        const Lanes r2 = distanceSquared(xi, yi, zi, &b_.x[j], &b_.y[j], &b_.z[j]);
        const Lanes s2 = load4(r_ij2 + j) / r2;
        const Lanes s6 = s2 * s2 * s2;
        const Lanes plain = load4(eps_ij + j) * (s6 * s6 - two * s6);
        const Lanes capped = plain < limit ? plain : limit;
        row += r2 <= cutoff2 ? capped : zero;
      }
      energy += sum(row);
    }
    return energy;
  }

  double PairEnergy::coulomb(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    prepare(a, b);
    const Lanes cutoff2 = broadcast(cutoffSquared(settings_));
    const Lanes zero = broadcast(0.0);
    const Lanes four = broadcast(4.0);
    const bool distance_dependent = settings_.distance_dependent_dielectric;
    const std::size_t stride = b_blocks_ * lane_count;
    double energy = 0.0;
    for (std::size_t i = 0; i < a_.atoms.size(); ++i)
    {
      const Lanes xi = broadcast(a_.x[i]);
      const Lanes yi = broadcast(a_.y[i]);
      const Lanes zi = broadcast(a_.z[i]);
      const double* qq_ij = qq_ij_.data() + i * stride;
      Lanes row = zero;
      for (std::size_t j = 0; j < stride; j += lane_count)
      {
        const Lanes r2 = distanceSquared(xi, yi, zi, &b_.x[j], &b_.y[j], &b_.z[j]);
        Lanes denominator;
        if (distance_dependent)
        {
          // eps(r) = 4r turns q_i q_j / (eps r) into q_i q_j / (4 r^2): no square root.
          denominator = four * r2;
        }
        else
        {
          for (std::size_t k = 0; k < lane_count; ++k)
          {
            denominator[k] = std::sqrt(r2[k]);
          }
        }
        const Lanes e = load4(qq_ij + j) / denominator;
        row += r2 <= cutoff2 ? e : zero;
      }
      energy += sum(row);
    }
    return coulomb_constant * energy;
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
