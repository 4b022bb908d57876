#include "atomPairTerms.h"

#include "pairKernel.h"

#include <cmath>

namespace
{
  // Coulomb's constant in kcal Angstrom / (mol e^2), as AMBER uses it (as in pairEnergy.cpp).
  constexpr double coulomb_constant = 332.0637;
}

std::size_t AtomPairTerms::paddedCount(std::size_t atoms)
{
  constexpr std::size_t block = cpair_energy::kernel::block_size;
  return (atoms + block - 1) / block * block;
}

AtomPairTerms::AtomPairTerms(const PairTermSettings& settings, const std::vector<AtomParameters>& a,
                             const std::vector<AtomParameters>& b)
  : settings_(settings), a_count_(a.size()), b_count_(b.size()), a_padded_(paddedCount(a.size())),
    b_padded_(paddedCount(b.size())), avx2_(cpair_energy::kernel::avx2Available()),
    r_ij2_(a.size() * b_padded_, 0.0), eps_ij_(a.size() * b_padded_, 0.0),
    qq_ij_(a.size() * b_padded_, 0.0)
{
  // The same expressions as PairEnergy's set-up, so that the loops see the same numbers.
  const double scaling = settings_.vdw_radius_scaling;
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      const double r_ij = (a[i].r_star + b[j].r_star) * scaling;
      r_ij2_[i * b_padded_ + j] = r_ij * r_ij;
      eps_ij_[i * b_padded_ + j] = a[i].sqrt_epsilon * b[j].sqrt_epsilon;
      qq_ij_[i * b_padded_ + j] = a[i].charge * b[j].charge;
    }
  }
}

PairTerms AtomPairTerms::evaluate(const double* a_xyz, const double* b_xyz) const
{
  namespace kernel = cpair_energy::kernel;
  const kernel::PairArrays arrays{a_xyz,          a_xyz + a_padded_, a_xyz + 2 * a_padded_,
                                  a_count_,       b_xyz,             b_xyz + b_padded_,
                                  b_xyz + 2 * b_padded_, b_padded_,  r_ij2_.data(),
                                  eps_ij_.data(), qq_ij_.data()};
  const kernel::LoopSettings loop{
    settings_.distance_cutoff > 0.0 ? settings_.distance_cutoff * settings_.distance_cutoff
                                    : INFINITY,
    settings_.vdw_method == 1 ? settings_.vdw_softening_limit : INFINITY,
    settings_.distance_dependent_dielectric};
  constexpr unsigned both = kernel::lennard_jones_term | kernel::coulomb_term;
  const kernel::LoopResult result =
    avx2_ ? kernel::runAvx2(arrays, loop, both) : kernel::runPortable(arrays, loop, both);
  // The distance-dependent dielectric eps(r) = 4r: the loop summed q_i q_j / r^2.
  PairTerms terms;
  terms.vdw = result.lennard_jones;
  terms.es = result.coulomb * (settings_.distance_dependent_dielectric ? coulomb_constant / 4.0
                                                                       : coulomb_constant);
  return terms;
}
