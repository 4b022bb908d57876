// The packing pair energy's loop: its own pass over atom pairs (the table's loops stay as they
// are), four pairs at a time in GCC vectors, compiled with the kernel flags.

#include "packingPairTerms.h"

#include "energyError.h"
#include "pairKernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace
{
  // Coulomb's constant in kcal Angstrom / (mol e^2), as AMBER uses it (as in pairEnergy.cpp).
  constexpr double coulomb_constant = 332.0637;

  using Lanes = double __attribute__((vector_size(32)));
  constexpr std::size_t lanes = sizeof(Lanes) / sizeof(double);
  static_assert(cpair_energy::kernel::block_size % lanes == 0, "blocks hold whole vectors");

  Lanes load(const double* p)
  {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  Lanes broadcast(double value)
  {
    Lanes v{};
    return v + value;
  }

  Lanes squareRoot(Lanes r2)
  {
    Lanes root;
    for (std::size_t k = 0; k < lanes; ++k)
    {
      root[k] = std::sqrt(r2[k]);
    }
    return root;
  }

  double sum(Lanes v)
  {
    double total = 0.0;
    for (std::size_t k = 0; k < lanes; ++k)
    {
      total += v[k];
    }
    return total;
  }

  /// The cap in force: the repulsion's, or the table's softening limit where that is lower.
  double capOf(const PairTermSettings& settings, const RepulsionSettings& repulsion)
  {
    return settings.vdw_method == 1 ? std::min(repulsion.cap, settings.vdw_softening_limit)
                                    : repulsion.cap;
  }

  /// The 12-6 potential in units of eps at u = r / R, and its linear continuation's slope.
  double plainAt(double f) { return std::pow(f, -12.0) - 2.0 * std::pow(f, -6.0); }
  double slopeAt(double f) { return 12.0 * (std::pow(f, -13.0) - std::pow(f, -7.0)); }
}

double PackingPairTerms::atomPair(const PairTermSettings& settings,
                                  const RepulsionSettings& repulsion, const AtomParameters& a,
                                  const AtomParameters& b, double r)
{
  if (settings.distance_cutoff > 0.0 && r > settings.distance_cutoff)
  {
    return 0.0;
  }
  r = std::max(r, cpair_energy::kernel::minimum_distance);
  const double r_ij = (a.r_star + b.r_star) * settings.vdw_radius_scaling;
  const double eps = a.sqrt_epsilon * b.sqrt_epsilon;
  const double u = r / r_ij;
  const double f = repulsion.onset;
  const double energy = u >= f ? eps * plainAt(u) : eps * (plainAt(f) + slopeAt(f) * (f - u));
  return std::min(energy, capOf(settings, repulsion));
}

PackingPairTerms::PackingPairTerms(const PairTermSettings& settings,
                                   const RepulsionSettings& repulsion,
                                   const std::vector<AtomParameters>& a,
                                   const std::vector<AtomParameters>& b)
  : settings_(settings), repulsion_(repulsion), a_count_(a.size()), b_count_(b.size()),
    a_padded_(AtomPairTerms::paddedCount(a.size())),
    b_padded_(AtomPairTerms::paddedCount(b.size()))
{
  // At 1 the tangent is flat: no repulsion at all.
  if (!(repulsion.onset > 0.0 && repulsion.onset < 1.0))
  {
    throw EnergyError(__FILE__, __LINE__,
                      "PackingPairTerms: the repulsion onset " + std::to_string(repulsion.onset)
                        + " is not in (0, 1)");
  }
  if (!(repulsion.cap > 0.0))
  {
    throw EnergyError(__FILE__, __LINE__,
                      "PackingPairTerms: the repulsion cap " + std::to_string(repulsion.cap)
                        + " is not positive");
  }
  const std::size_t n = a.size() * b_padded_;
  for (std::vector<double>* array : {&r_ij2_, &eps_ij_, &qq_ij_, &onset2_, &onset_, &slope_})
  {
    array->assign(n, 0.0);
  }
  const double slope = slopeAt(repulsion.onset);
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      const std::size_t at = i * b_padded_ + j;
      const double r_ij = (a[i].r_star + b[j].r_star) * settings.vdw_radius_scaling;
      r_ij2_[at] = r_ij * r_ij;
      eps_ij_[at] = a[i].sqrt_epsilon * b[j].sqrt_epsilon;
      qq_ij_[at] = a[i].charge * b[j].charge;
      onset_[at] = repulsion.onset * r_ij;
      onset2_[at] = onset_[at] * onset_[at];
      slope_[at] = r_ij > 0.0 ? eps_ij_[at] * slope / r_ij : 0.0;
    }
  }
}

PairTerms PackingPairTerms::evaluate(const double* a_xyz, const double* b_xyz) const
{
  const Lanes cut = broadcast(settings_.distance_cutoff > 0.0
                                ? settings_.distance_cutoff * settings_.distance_cutoff
                                : INFINITY);
  const double floor_distance = cpair_energy::kernel::minimum_distance;
  const Lanes floor = broadcast(floor_distance * floor_distance);
  const Lanes cap = broadcast(capOf(settings_, repulsion_));
  const Lanes at_onset = broadcast(plainAt(repulsion_.onset));
  const Lanes two = broadcast(2.0);
  const Lanes zero = broadcast(0.0);
  const bool distance_dependent = settings_.distance_dependent_dielectric;
  const double* bx = b_xyz;
  const double* by = b_xyz + b_padded_;
  const double* bz = b_xyz + 2 * b_padded_;
  Lanes vdw = zero;
  Lanes coulomb = zero;
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    const Lanes xi = broadcast(a_xyz[i]);
    const Lanes yi = broadcast(a_xyz[a_padded_ + i]);
    const Lanes zi = broadcast(a_xyz[2 * a_padded_ + i]);
    const std::size_t row = i * b_padded_;
    for (std::size_t j = 0; j < b_padded_; j += lanes)
    {
      const Lanes dx = xi - load(bx + j);
      const Lanes dy = yi - load(by + j);
      const Lanes dz = zi - load(bz + j);
      const Lanes d2 = dx * dx + dy * dy + dz * dz;
      const Lanes r2 = d2 < floor ? floor : d2;
      const auto inside = r2 <= cut;
      const Lanes inverse_r2 = 1.0 / r2;
      const Lanes eps = load(eps_ij_.data() + row + j);
      const Lanes s2 = load(r_ij2_.data() + row + j) * inverse_r2;
      const Lanes s6 = s2 * s2 * s2;
      const Lanes plain = (eps * s6) * (s6 - two);
      const Lanes r = squareRoot(r2);
      const Lanes linear =
        eps * at_onset + load(slope_.data() + row + j) * (load(onset_.data() + row + j) - r);
      const Lanes form = r2 < load(onset2_.data() + row + j) ? linear : plain;
      const Lanes capped = form < cap ? form : cap;
      vdw += inside ? capped : zero;
      const Lanes qq = load(qq_ij_.data() + row + j);
      const Lanes e = distance_dependent ? qq * inverse_r2 : qq / r;
      coulomb += inside ? e : zero;
    }
  }
  PairTerms terms;
  terms.vdw = sum(vdw);
  terms.es = sum(coulomb) * (distance_dependent ? coulomb_constant / 4.0 : coulomb_constant);
  return terms;
}
