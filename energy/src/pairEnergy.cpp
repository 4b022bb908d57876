#include "pairEnergy.h"

#include "energyError.h"

#include <algorithm>
#include <cmath>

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
  }

  PairEnergy::PairEnergy(const EnergySettings& settings,
                         std::unordered_map<const BALL::Atom*, AtomTerms> terms)
    : settings_(settings), terms_(std::move(terms))
  {
  }

  bool PairEnergy::load(const BALL::AtomVector& list, Side& side) const
  {
    const std::size_t n = list.size();
    bool same = side.atoms.size() == n;
    for (std::size_t i = 0; same && i < n; ++i)
    {
      same = side.atoms[i] == list[static_cast<int>(i)];
    }
    if (!same)
    {
      side.atoms.assign(list.begin(), list.end());
      side.charge.resize(n);
      side.r_star.resize(n);
      side.sqrt_epsilon.resize(n);
      for (std::size_t i = 0; i < n; ++i)
      {
        const auto found = terms_.find(side.atoms[i]);
        if (found == terms_.end())
        {
          side.atoms.clear(); // nothing half-loaded survives the error
          throw EnergyError(__FILE__, __LINE__,
                            "atom '" + std::string(list[static_cast<int>(i)]->getName())
                              + "' of residue " + residueLabel(*list[static_cast<int>(i)])
                              + " is not an atom of the component's working copies");
        }
        side.charge[i] = found->second.charge;
        side.r_star[i] = found->second.r_star;
        side.sqrt_epsilon[i] = found->second.sqrt_epsilon;
      }
      side.x.resize(n);
      side.y.resize(n);
      side.z.resize(n);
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
    const bool a_changed = load(a, a_);
    const bool b_changed = load(b, b_);
    if (pairs_current_ && !a_changed && !b_changed)
    {
      return;
    }
    const std::size_t na = a_.atoms.size();
    const std::size_t nb = b_.atoms.size();
    r_ij2_.resize(na * nb);
    eps_ij_.resize(na * nb);
    qq_ij_.resize(na * nb);
    const double scaling = settings_.vdw_radius_scaling;
    for (std::size_t i = 0; i < na; ++i)
    {
      for (std::size_t j = 0; j < nb; ++j)
      {
        const double r_ij = (a_.r_star[i] + b_.r_star[j]) * scaling;
        r_ij2_[i * nb + j] = r_ij * r_ij;
        eps_ij_[i * nb + j] = a_.sqrt_epsilon[i] * b_.sqrt_epsilon[j];
        qq_ij_[i * nb + j] = a_.charge[i] * b_.charge[j];
      }
    }
    pairs_current_ = true;
  }

  namespace
  {
    double cutoffSquared(const EnergySettings& settings)
    {
      return settings.distance_cutoff > 0.0 ? settings.distance_cutoff * settings.distance_cutoff
                                            : INFINITY;
    }

    /// Squared distance of atom (xi, yi, zi) to atom j, never below the minimum distance.
    inline double distanceSquared(double xi, double yi, double zi, const double* x,
                                  const double* y, const double* z, std::size_t j)
    {
      const double dx = xi - x[j];
      const double dy = yi - y[j];
      const double dz = zi - z[j];
      return std::max(dx * dx + dy * dy + dz * dz, minimum_distance2);
    }
  }

  double PairEnergy::lennardJones(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    prepare(a, b);
    const double cutoff2 = cutoffSquared(settings_);
    // The plain method has no cap; min() with infinity keeps the loop free of branches.
    const double limit = settings_.vdw_method == 1 ? settings_.vdw_softening_limit : INFINITY;
    const std::size_t nb = b_.atoms.size();
    const double* x = b_.x.data();
    const double* y = b_.y.data();
    const double* z = b_.z.data();
    double energy = 0.0;
    for (std::size_t i = 0; i < a_.atoms.size(); ++i)
    {
      const double xi = a_.x[i], yi = a_.y[i], zi = a_.z[i];
      const double* r_ij2 = r_ij2_.data() + i * nb;
      const double* eps_ij = eps_ij_.data() + i * nb;
      double row = 0.0;
      for (std::size_t j = 0; j < nb; ++j)
      {
        const double r2 = distanceSquared(xi, yi, zi, x, y, z, j);
        const double s2 = r_ij2[j] / r2;
        const double s6 = s2 * s2 * s2;
        const double e = std::min(eps_ij[j] * (s6 * s6 - 2.0 * s6), limit);
        row += (r2 <= cutoff2) ? e : 0.0;
      }
      energy += row;
    }
    return energy;
  }

  double PairEnergy::coulomb(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    prepare(a, b);
    const double cutoff2 = cutoffSquared(settings_);
    const std::size_t nb = b_.atoms.size();
    const double* x = b_.x.data();
    const double* y = b_.y.data();
    const double* z = b_.z.data();
    double energy = 0.0;
    for (std::size_t i = 0; i < a_.atoms.size(); ++i)
    {
      const double xi = a_.x[i], yi = a_.y[i], zi = a_.z[i];
      const double* qq_ij = qq_ij_.data() + i * nb;
      double row = 0.0;
      if (settings_.distance_dependent_dielectric)
      {
        // eps(r) = 4r turns q_i q_j / (eps r) into q_i q_j / (4 r^2): no square root.
        for (std::size_t j = 0; j < nb; ++j)
        {
          const double r2 = distanceSquared(xi, yi, zi, x, y, z, j);
          const double e = qq_ij[j] / (4.0 * r2);
          row += (r2 <= cutoff2) ? e : 0.0;
        }
      }
      else
      {
        for (std::size_t j = 0; j < nb; ++j)
        {
          const double r2 = distanceSquared(xi, yi, zi, x, y, z, j);
          const double e = qq_ij[j] / std::sqrt(r2);
          row += (r2 <= cutoff2) ? e : 0.0;
        }
      }
      energy += row;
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
