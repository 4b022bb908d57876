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

  void PairEnergy::load(const BALL::AtomVector& list, Side& side) const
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
          throw EnergyError(__FILE__, __LINE__,
                            "atom '" + std::string(side.atoms[i]->getName()) + "' of residue "
                              + residueLabel(*side.atoms[i])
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
  }

  double PairEnergy::lennardJones(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    load(a, a_);
    load(b, b_);
    const double cutoff2 = settings_.distance_cutoff > 0.0
                             ? settings_.distance_cutoff * settings_.distance_cutoff
                             : INFINITY;
    const double scaling = settings_.vdw_radius_scaling;
    const bool softened = settings_.vdw_method == 1;
    const double limit = settings_.vdw_softening_limit;
    const std::size_t nb = b_.atoms.size();
    double energy = 0.0;
    for (std::size_t i = 0; i < a_.atoms.size(); ++i)
    {
      const double xi = a_.x[i], yi = a_.y[i], zi = a_.z[i];
      const double ri = a_.r_star[i], ei = a_.sqrt_epsilon[i];
      double row = 0.0;
      for (std::size_t j = 0; j < nb; ++j)
      {
        const double dx = xi - b_.x[j], dy = yi - b_.y[j], dz = zi - b_.z[j];
        const double r2 = std::max(dx * dx + dy * dy + dz * dz, minimum_distance2);
        const double r_ij = (ri + b_.r_star[j]) * scaling;
        const double s2 = r_ij * r_ij / r2;
        const double s6 = s2 * s2 * s2;
        double e = ei * b_.sqrt_epsilon[j] * (s6 * s6 - 2.0 * s6);
        if (softened)
        {
          e = std::min(e, limit);
        }
        row += (r2 <= cutoff2) ? e : 0.0;
      }
      energy += row;
    }
    return energy;
  }

  double PairEnergy::coulomb(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    load(a, a_);
    load(b, b_);
    const double cutoff2 = settings_.distance_cutoff > 0.0
                             ? settings_.distance_cutoff * settings_.distance_cutoff
                             : INFINITY;
    const bool distance_dependent = settings_.distance_dependent_dielectric;
    const std::size_t nb = b_.atoms.size();
    double energy = 0.0;
    for (std::size_t i = 0; i < a_.atoms.size(); ++i)
    {
      const double xi = a_.x[i], yi = a_.y[i], zi = a_.z[i];
      const double qi = a_.charge[i];
      double row = 0.0;
      for (std::size_t j = 0; j < nb; ++j)
      {
        const double dx = xi - b_.x[j], dy = yi - b_.y[j], dz = zi - b_.z[j];
        const double r2 = std::max(dx * dx + dy * dy + dz * dz, minimum_distance2);
        // eps(r) = 4r turns q_i q_j / (eps r) into q_i q_j / (4 r^2): no square root.
        const double denominator = distance_dependent ? 4.0 * r2 : std::sqrt(r2);
        const double e = qi * b_.charge[j] / denominator;
        row += (r2 <= cutoff2) ? e : 0.0;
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
