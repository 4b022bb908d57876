#include "atomPairTerms.h"

#include "pairKernel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace
{
  // Coulomb's constant in kcal Angstrom / (mol e^2), as AMBER uses it (as in pairEnergy.cpp).
  constexpr double coulomb_constant = 332.0637;
}

RowPlacements::RowPlacements(std::size_t atoms, std::size_t count, const std::vector<float>& xyz)
  : atoms_(atoms), count_(count)
{
  constexpr std::size_t block = cpair_energy::kernel::row_block;
  if (xyz.size() != 3 * atoms * count)
  {
    throw std::invalid_argument("RowPlacements: coordinates are not whole placements");
  }
  blocks_ = (count_ + block - 1) / block;
  // Padding placements sit far away; their sums are never read.
  columns_.assign(blocks_ * atoms_ * 3 * block, 1.0e6);
  for (std::size_t k = 0; k < count_; ++k)
  {
    const std::size_t q = k / block;
    const std::size_t lane = k % block;
    for (std::size_t j = 0; j < atoms_; ++j)
    {
      for (std::size_t c = 0; c < 3; ++c)
      {
        columns_[((q * atoms_ + j) * 3 + c) * block + lane] = xyz[(k * atoms_ + j) * 3 + c];
      }
    }
  }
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
  const double coulomb_factor =
    settings_.distance_dependent_dielectric ? coulomb_constant / 4.0 : coulomb_constant;
  c12_.resize(a_count_ * b_count_);
  c6_.resize(a_count_ * b_count_);
  cq_.resize(a_count_ * b_count_);
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      const double r_ij2 = r_ij2_[i * b_padded_ + j];
      const double r_ij6 = r_ij2 * r_ij2 * r_ij2;
      const double eps_ij = eps_ij_[i * b_padded_ + j];
      c12_[i * b_count_ + j] = static_cast<float>(eps_ij * r_ij6 * r_ij6);
      c6_[i * b_count_ + j] = static_cast<float>(2.0 * eps_ij * r_ij6);
      cq_[i * b_count_ + j] = coulomb_factor * qq_ij_[i * b_padded_ + j];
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

void AtomPairTerms::evaluateRow(const float* a_xyz, const RowPlacements& b, float* vdw,
                                float* es) const
{
  namespace kernel = cpair_energy::kernel;
  if (b.atoms_ != b_count_)
  {
    throw std::invalid_argument("AtomPairTerms::evaluateRow: placements of another atom list");
  }
  const std::size_t padded = b.blocks_ * kernel::row_block;
  std::vector<double> a_positions(3 * a_count_);
  double* ax = a_positions.data();
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    ax[i] = a_xyz[3 * i];
    ax[a_count_ + i] = a_xyz[3 * i + 1];
    ax[2 * a_count_ + i] = a_xyz[3 * i + 2];
  }
  std::vector<float> vdw_sums(padded);
  std::vector<double> es_sums(padded);
  const kernel::RowArrays arrays{ax,          ax + a_count_,    ax + 2 * a_count_, a_count_,
                                 b_count_,    b.columns_.data(), b.blocks_,        c12_.data(),
                                 c6_.data(),  cq_.data(),       vdw_sums.data(),   es_sums.data()};
  const kernel::RowSettings row{
    settings_.distance_cutoff > 0.0 ? settings_.distance_cutoff * settings_.distance_cutoff
                                    : INFINITY,
    settings_.vdw_method == 1 ? static_cast<float>(settings_.vdw_softening_limit) : INFINITY,
    settings_.distance_dependent_dielectric};
  if (avx2_)
  {
    kernel::rowAvx2(arrays, row);
  }
  else
  {
    kernel::rowPortable(arrays, row);
  }
  std::copy(vdw_sums.begin(), vdw_sums.begin() + static_cast<std::ptrdiff_t>(b.count_), vdw);
  for (std::size_t k = 0; k < b.count_; ++k)
  {
    es[k] = static_cast<float>(es_sums[k]);
  }
}
