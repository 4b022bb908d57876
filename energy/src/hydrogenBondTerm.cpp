#include "hydrogenBondTerm.h"

#include "energyError.h"
#include "energyOptionNames.h"

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <string>

namespace
{
  using Point = HydrogenBondPoint;

  Point minus(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

  double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

  Point cross(const Point& a, const Point& b)
  {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  }

  /// cos^2 of the angle between u and v, and the sign of its cosine; false when undefined.
  bool squaredCosine(const Point& u, const Point& v, double& cos2, double& cosine)
  {
    const double uu = dot(u, u);
    const double vv = dot(v, v);
    // Written as a negated comparison so that NaN fails as well as a zero vector. The outputs are
    // then left untouched.
    if (!(uu > 0.0) || !(vv > 0.0))
    {
      return false;
    }
    cosine = dot(u, v) / std::sqrt(uu * vv);
    // Rounding can push the quotient of parallel vectors slightly past 1.
    cosine = std::clamp(cosine, -1.0, 1.0);
    cos2 = cosine * cosine;
    return true;
  }

  // The tetrahedral angle of the sp3 acceptor form.
  const double tetrahedral = 109.5 * std::acos(-1.0) / 180.0;
  // Initialized from the constant above, so the order of these definitions matters.
  const double cos_tetrahedral = std::cos(tetrahedral);
  const double sin_tetrahedral = std::sin(tetrahedral);

  constexpr double closest_distance = 0.5; // Angstrom, as in the other terms
  constexpr double largest_equilibrium_distance = 10.0; // Angstrom

  std::string compact(double value)
  {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
  }
}

HydrogenBondTerm::HydrogenBondTerm(const HydrogenBondSettings& settings) : settings_(settings)
{
  const auto finite = [](double x) { return std::isfinite(x); };
  // The bounds keep 5 D0 (R0 / 0.5 A)^12, the term at its closest distance, finite in floats.
  if (!finite(settings.well_depth) || settings.well_depth < 0.0
      || settings.well_depth > largest_energy_weight)
  {
    throw EnergyError(__FILE__, __LINE__,
                      "option 'hbond_well_depth' has value " + compact(settings.well_depth)
                        + "; expected a number from 0 to " + compact(largest_energy_weight)
                        + " kcal/mol");
  }
  if (!finite(settings.equilibrium_distance) || !(settings.equilibrium_distance > 0.0)
      || settings.equilibrium_distance > largest_equilibrium_distance)
  {
    throw EnergyError(__FILE__, __LINE__,
                      "option 'hbond_equilibrium_distance' has value "
                        + compact(settings.equilibrium_distance)
                        + "; expected a number greater than 0 and at most "
                        + compact(largest_equilibrium_distance) + " A");
  }
  if (!finite(settings.switch_on) || !finite(settings.cutoff) || !(settings.switch_on > 0.0)
      || !(settings.switch_on < settings.cutoff))
  {
    throw EnergyError(__FILE__, __LINE__,
                      "hydrogen-bond distances need 0 < switch on < cutoff, not "
                        + std::to_string(settings.switch_on) + " and "
                        + std::to_string(settings.cutoff));
  }
  on2_ = settings.switch_on * settings.switch_on;
  off2_ = settings.cutoff * settings.cutoff;
  switch_denominator_ = (off2_ - on2_) * (off2_ - on2_) * (off2_ - on2_);
}

double HydrogenBondTerm::evaluate(const HydrogenBondSiteList& a,
                                  const HydrogenBondSiteList& b) const
{
  // Pairs inside one list are not counted, only those across the two.
  return oneWay(a, b) + oneWay(b, a);
}

double HydrogenBondTerm::oneWay(const HydrogenBondSiteList& donors,
                                const HydrogenBondSiteList& acceptors) const
{
  double energy = 0.0;
  for (const HydrogenBondDonor& donor : donors.donors)
  {
    for (const HydrogenBondAcceptor& acceptor : acceptors.acceptors)
    {
      energy += pairEnergy(donor, acceptor);
    }
  }
  return energy;
}

double HydrogenBondTerm::pairEnergy(const HydrogenBondDonor& donor,
                                    const HydrogenBondAcceptor& acceptor) const
{
  // The distance runs between the heavy atoms, not from the hydrogen.
  const Point donor_to_acceptor = minus(acceptor.acceptor, donor.donor);
  const double r2 = dot(donor_to_acceptor, donor_to_acceptor);
  if (r2 >= off2_)
  {
    return 0.0;
  }
  // theta at the hydrogen, between H->D and H->A: only above 90 degrees (cosine < 0).
  double cos2_theta = 0.0;
  double cos_theta = 0.0;
  // The sign is needed because the square cannot tell 60 from 120 degrees: both give 0.25, and
  // only 120 counts.
  if (!squaredCosine(minus(donor.donor, donor.hydrogen), minus(acceptor.acceptor, donor.hydrogen),
                     cos2_theta, cos_theta)
      || !(cos_theta < 0.0))
  {
    return 0.0;
  }
  // phi at the acceptor, between A->H and A->base.
  double cos2_phi = 0.0;
  double cos_phi = 0.0;
  if (!squaredCosine(minus(donor.hydrogen, acceptor.acceptor),
                     minus(acceptor.base, acceptor.acceptor), cos2_phi, cos_phi))
  {
    return 0.0;
  }

  double angular = 0.0;
  // An sp2 donor with an sp3 acceptor uses theta alone: 180 degrees gives 1, 120 gives 0.0625. An
  // undefined phi has still ended the pair above.
  if (donor.hybridization == Hybridization::sp2 && acceptor.hybridization == Hybridization::sp3)
  {
    angular = cos2_theta * cos2_theta;
  }
  else if (acceptor.hybridization == Hybridization::sp3)
  {
    // cos(phi - 109.5) = cos phi cos 109.5 + sin phi sin 109.5, phi in [0, 180].
    const double sin_phi = std::sqrt(std::max(0.0, 1.0 - cos2_phi));
    // Largest at phi = 109.5, where it is 1; at 180 it is -0.334 and its square 0.11. No test of
    // the sign is needed.
    const double shifted = cos_phi * cos_tetrahedral + sin_phi * sin_tetrahedral;
    angular = cos2_theta * shifted * shifted;
  }
  else
  {
    if (!(cos_phi < 0.0))
    {
      return 0.0; // phi <= 90
    }
    double acceptor_factor = cos2_phi;
    if (donor.hybridization == Hybridization::sp2)
    {
      // Both deviations lie in [0, 90], where cos^2 falls: the larger angle, the smaller cos^2.
      double cos2_planes = 0.0;
      double cos_planes = 0.0;
      // Normals of the planes through hydrogen, donor and plane atom, and through acceptor, base
      // and plane atom. Their direction depends on the order of the atoms, which squaring the
      // cosine cancels.
      const Point donor_normal = cross(minus(donor.hydrogen, donor.donor),
                                       minus(donor.plane, donor.donor));
      const Point acceptor_normal = cross(minus(acceptor.acceptor, acceptor.base),
                                          minus(acceptor.plane, acceptor.base));
      // Three atoms in a line span no plane, and such a pair adds nothing.
      if (!squaredCosine(donor_normal, acceptor_normal, cos2_planes, cos_planes))
      {
        return 0.0;
      }
      // With phi = 150 (0.75) and planes 60 degrees apart (0.25) the factor is 0.25.
      acceptor_factor = std::min(acceptor_factor, cos2_planes);
    }
    angular = cos2_theta * acceptor_factor;
  }

  // Keeps the powers below finite for overlapping atoms.
  const double r = std::max(std::sqrt(r2), closest_distance);
  const double ratio2 = (settings_.equilibrium_distance / r) * (settings_.equilibrium_distance / r);
  const double ratio10 = ratio2 * ratio2 * ratio2 * ratio2 * ratio2;
  // At the equilibrium distance both ratios are 1 and this is 5 - 6 = -1 times the well depth, the
  // minimum.
  const double radial = settings_.well_depth * (5.0 * ratio10 * ratio2 - 6.0 * ratio10);
  double switched = 1.0;
  if (r2 > on2_)
  {
    const double to_off = off2_ - r2;
    // Falls smoothly from 1 at switch on to 0 at the cutoff: with 3.5 and 4.0, r = 3.75 gives
    // 0.525.
    switched = to_off * to_off * (off2_ + 2.0 * r2 - 3.0 * on2_) / switch_denominator_;
  }
  return radial * angular * switched;
}
