/*
 * Computes the solvation energy between two groups of atoms as a sum over pairs, each atom's
 * free-energy density being weighted by the other atom's volume. The constructor turns the
 * parameters into tables that do not depend on positions, so evaluate needs only coordinates and
 * adds pairEnergy for the pairs inside the cutoff. atomPair applies the same formula to a single
 * pair straight from its parameters. referenceEnergy is the part that depends on neither distance
 * nor partner.
 */
#include "solvationPairTerm.h"

#include "atomPairTerms.h"

#include <algorithm>
#include <cmath>

namespace
{
  // 2 pi^(3/2): f_i integrates to dG_free_i over the shell beyond R_i (Lazaridis & Karplus 1999).
  const double two_pi_to_three_halves = 2.0 * std::pow(M_PI, 1.5);

  // The distance-independent part of f_i V_j. No free energy, or a lambda of 0 or less, gives 0,
  // which avoids the division and lets pairEnergy skip that half.
  double prefactor(const SolvationParameters& desolvated, const SolvationParameters& by)
  {
    return desolvated.dg_free == 0.0 || desolvated.lambda <= 0.0
             ? 0.0
             : desolvated.dg_free * by.volume / (two_pi_to_three_halves * desolvated.lambda);
  }

  double inverseLambda(const SolvationParameters& atom)
  {
    return atom.dg_free == 0.0 || atom.lambda <= 0.0 ? 0.0 : 1.0 / atom.lambda;
  }

  /// The squared distances and the switching function's constants, worked out once.
  struct Range
  {
    // A cutoff of 0 or less leaves both limits infinite, so factor stays 1. A switch_on at or
    // above the cutoff leaves only on2 infinite: a sharp cut without switching.
    explicit Range(const SolvationSettings& settings)
    {
      if (settings.cutoff > 0.0)
      {
        cutoff2 = settings.cutoff * settings.cutoff;
        if (settings.switch_on < settings.cutoff)
        {
          on2 = settings.switch_on * settings.switch_on;
          inverse_width3 = 1.0 / std::pow(cutoff2 - on2, 3);
        }
      }
      minimum2 = settings.minimum_distance * settings.minimum_distance;
    }

    /// CHARMM's switch (Brooks et al. 1983): 1 up to r_on, 0 from the cutoff, C1 between.
    double factor(double r2) const
    {
      if (r2 <= on2)
      {
        return 1.0;
      }
      // With cutoff 9 and switch_on 7, r2 = 65 gives 16^2 * (81 + 130 - 147) / 32^3 = 0.5. Callers
      // must drop pairs beyond the cutoff first: off is squared, so the value would rise again
      // there.
      const double off = cutoff2 - r2;
      return off * off * (cutoff2 + 2.0 * r2 - 3.0 * on2) * inverse_width3;
    }

    double cutoff2 = INFINITY;
    double on2 = INFINITY;
    double inverse_width3 = 0.0;
    double minimum2 = 0.0;
  };

  /// -(f_i V_j + f_j V_i) for one pair at squared distance r2 within the cutoff.
  inline double pairEnergy(const Range& range, double r2, double c_ab, double r_a, double il_a,
                           double c_ba, double r_b, double il_b)
  {
    // Pairs closer than minimum_distance are taken at that distance, in the Gaussians and in 1/r^2
    // alike; the switch still sees the true r2.
    const double r = std::sqrt(std::max(r2, range.minimum2));
    double sum = 0.0;
    if (c_ab != 0.0)
    {
      // For example, r = 4, r_a = 2 and lambda = 4 give x = 0.5 and a Gaussian of exp(-0.25),
      // about 0.78.
      const double x = (r - r_a) * il_a;
      sum += c_ab * std::exp(-x * x);
    }
    if (c_ba != 0.0)
    {
      const double x = (r - r_b) * il_b;
      sum += c_ba * std::exp(-x * x);
    }
    return -sum / (r * r) * range.factor(r2);
  }
}

std::size_t SolvationPairTerm::paddedCount(std::size_t atoms)
{
  return AtomPairTerms::paddedCount(atoms);
}

double SolvationPairTerm::referenceEnergy(const std::vector<SolvationParameters>& atoms)
{
  double sum = 0.0;
  for (const SolvationParameters& atom : atoms)
  {
    sum += atom.dg_ref;
  }
  return sum;
}

double SolvationPairTerm::atomPair(const SolvationSettings& settings, const SolvationParameters& a,
                                   const SolvationParameters& b, double r)
{
  const Range range(settings);
  const double r2 = r * r;
  if (r2 >= range.cutoff2)
  {
    return 0.0;
  }
  return pairEnergy(range, r2, prefactor(a, b), a.radius, inverseLambda(a), prefactor(b, a),
                    b.radius, inverseLambda(b));
}

SolvationPairTerm::SolvationPairTerm(const SolvationSettings& settings,
                                     const std::vector<SolvationParameters>& a,
                                     const std::vector<SolvationParameters>& b)
  : settings_(settings), a_count_(a.size()), b_count_(b.size()), a_padded_(paddedCount(a.size())),
    b_padded_(paddedCount(b.size())), a_by_b_(a.size() * b.size()), b_by_a_(a.size() * b.size())
{
  for (const SolvationParameters& atom : a)
  {
    a_radius_.push_back(atom.radius);
    a_inverse_lambda_.push_back(inverseLambda(atom));
  }
  for (const SolvationParameters& atom : b)
  {
    b_radius_.push_back(atom.radius);
    b_inverse_lambda_.push_back(inverseLambda(atom));
  }
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      // Both tables have the a atom as row and no padding, unlike the coordinates, so evaluate
      // reads both with the same index.
      a_by_b_[i * b_count_ + j] = prefactor(a[i], b[j]);
      b_by_a_[i * b_count_ + j] = prefactor(b[j], a[i]);
    }
  }
}

// Each coordinate array holds all x, then all y, then all z, each run being the padded count long.
// The loops stop at the real counts, so padding entries are not read.
double SolvationPairTerm::evaluate(const double* a_xyz, const double* b_xyz) const
{
  const Range range(settings_);
  const double* bx = b_xyz;
  const double* by = b_xyz + b_padded_;
  const double* bz = b_xyz + 2 * b_padded_;
  double energy = 0.0;
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    const double ax = a_xyz[i];
    const double ay = a_xyz[a_padded_ + i];
    const double az = a_xyz[2 * a_padded_ + i];
    const double* c_ab = a_by_b_.data() + i * b_count_;
    const double* c_ba = b_by_a_.data() + i * b_count_;
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      const double dx = ax - bx[j];
      const double dy = ay - by[j];
      const double dz = az - bz[j];
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (r2 < range.cutoff2)
      {
        energy += pairEnergy(range, r2, c_ab[j], a_radius_[i], a_inverse_lambda_[i], c_ba[j],
                             b_radius_[j], b_inverse_lambda_[j]);
      }
    }
  }
  return energy;
}
