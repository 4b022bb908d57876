#include "atomPairTerms.h"

#include "pairKernel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace
{
  // Coulomb's constant in kcal Angstrom / (mol e^2), as AMBER uses it (as in pairEnergy.cpp).
  constexpr double coulomb_constant = 332.0637;

  // Atom pairs with |q_i q_j| below this (e^2) have their electrostatics in float lanes in the
  // row pass; the stronger ones (charged groups against each other) in double.
  constexpr double weak_charge_product = 0.1;

  // A float r^2 within this share of the squared cutoff may lie on the other side of it than
  // the double loops' r^2: it is within about 6 units in the last place (3.6e-7) of it.
  constexpr double cutoff_margin = 1e-5;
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
  float_columns_.assign(columns_.size(), 1.0e6F);
  for (std::size_t k = 0; k < count_; ++k)
  {
    const std::size_t q = k / block;
    const std::size_t lane = k % block;
    for (std::size_t j = 0; j < atoms_; ++j)
    {
      for (std::size_t c = 0; c < 3; ++c)
      {
        const std::size_t at = ((q * atoms_ + j) * 3 + c) * block + lane;
        columns_[at] = xyz[(k * atoms_ + j) * 3 + c];
        float_columns_[at] = xyz[(k * atoms_ + j) * 3 + c];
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
  partner_.resize(a_count_ * b_count_);
  weak_.resize(a_count_);
  c12_.resize(a_count_ * b_count_);
  c6_.resize(a_count_ * b_count_);
  cq_.resize(a_count_ * b_count_);
  spread_.resize(a_count_ * b_count_ * 3 * cpair_energy::kernel::spread_lanes);
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    std::vector<unsigned> order(b_count_);
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      order[j] = static_cast<unsigned>(j);
    }
    const auto weak = [&](unsigned j) {
      return std::fabs(qq_ij_[i * b_padded_ + j]) < weak_charge_product;
    };
    weak_[i] = static_cast<unsigned>(
      std::stable_partition(order.begin(), order.end(), weak) - order.begin());
    for (std::size_t e = 0; e < b_count_; ++e)
    {
      const std::size_t j = order[e];
      const std::size_t listed = i * b_count_ + e;
      const double r_ij2 = r_ij2_[i * b_padded_ + j];
      const double r_ij6 = r_ij2 * r_ij2 * r_ij2;
      const double eps_ij = eps_ij_[i * b_padded_ + j];
      partner_[listed] = order[e];
      c12_[listed] = static_cast<float>(eps_ij * r_ij6 * r_ij6);
      c6_[listed] = static_cast<float>(2.0 * eps_ij * r_ij6);
      cq_[listed] = coulomb_factor * qq_ij_[i * b_padded_ + j];
      const float values[3] = {c12_[listed], -c6_[listed], static_cast<float>(cq_[listed])};
      constexpr std::size_t lanes = cpair_energy::kernel::spread_lanes;
      for (std::size_t v = 0; v < 3; ++v)
      {
        std::fill_n(spread_.begin() + static_cast<std::ptrdiff_t>((listed * 3 + v) * lanes), lanes,
                    values[v]);
      }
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
  std::vector<float> a_single(3 * a_count_);
  double* ax = a_positions.data();
  float* fax = a_single.data();
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    for (std::size_t c = 0; c < 3; ++c)
    {
      ax[c * a_count_ + i] = a_xyz[3 * i + c];
      fax[c * a_count_ + i] = a_xyz[3 * i + c];
    }
  }
  std::vector<float> vdw_sums(padded);
  std::vector<double> es_sums(padded);
  std::vector<float> near(padded);
  const kernel::RowArrays arrays{ax,
                                 ax + a_count_,
                                 ax + 2 * a_count_,
                                 fax,
                                 fax + a_count_,
                                 fax + 2 * a_count_,
                                 a_count_,
                                 b_count_,
                                 b.columns_.data(),
                                 b.float_columns_.data(),
                                 b.blocks_,
                                 partner_.data(),
                                 weak_.data(),
                                 c12_.data(),
                                 c6_.data(),
                                 cq_.data(),
                                 spread_.data(),
                                 vdw_sums.data(),
                                 es_sums.data(),
                                 near.data()};
  const double cutoff2 = settings_.distance_cutoff > 0.0
                           ? settings_.distance_cutoff * settings_.distance_cutoff
                           : INFINITY;
  const kernel::RowSettings row{
    cutoff2, settings_.vdw_method == 1 ? static_cast<float>(settings_.vdw_softening_limit) : INFINITY,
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

  // Placements with a weak pair too near the cutoff: the double loops decide and compute them.
  if (std::isinf(cutoff2))
  {
    return;
  }
  const double margin = (cutoff_margin * cutoff2) * (cutoff_margin * cutoff2);
  std::vector<double> a_padded;
  std::vector<double> b_padded;
  for (std::size_t k = 0; k < b.count_; ++k)
  {
    if (!(static_cast<double>(near[k]) > margin))
    {
      if (a_padded.empty())
      {
        a_padded.assign(3 * a_padded_, 1.0e6);
        b_padded.assign(3 * b_padded_, 1.0e6);
        for (std::size_t i = 0; i < a_count_; ++i)
        {
          for (std::size_t c = 0; c < 3; ++c)
          {
            a_padded[c * a_padded_ + i] = a_xyz[3 * i + c];
          }
        }
      }
      const std::size_t q = k / kernel::row_block;
      const std::size_t lane = k % kernel::row_block;
      for (std::size_t j = 0; j < b_count_; ++j)
      {
        for (std::size_t c = 0; c < 3; ++c)
        {
          b_padded[c * b_padded_ + j] =
            b.columns_[((q * b_count_ + j) * 3 + c) * kernel::row_block + lane];
        }
      }
      const PairTerms exact = evaluate(a_padded.data(), b_padded.data());
      vdw[k] = static_cast<float>(exact.vdw);
      es[k] = static_cast<float>(exact.es);
    }
  }
}
