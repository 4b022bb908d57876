#include "atomPairTerms.h"

#include "pairKernel.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

namespace
{
  /// The bits of v (below 2^10) spread to every third bit, for a Z-order key.
  std::uint32_t spreadBits(std::uint32_t v)
  {
    // Each step copies the upper half of every bit group further up and masks off the leftovers,
    // so bit i ends at bit 3i: 3 (binary 11) becomes 9 (binary 1001). A bit above the tenth would
    // be lost or land in a wrong place.
    v = (v | (v << 16)) & 0x030000FFU;
    v = (v | (v << 8)) & 0x0300F00FU;
    v = (v | (v << 4)) & 0x030C30C3U;
    v = (v | (v << 2)) & 0x09249249U;
    return v;
  }

  /** The placements in an order that keeps neighbours in space together (Z order of their
      centroids on a 0.25 A grid), so that each block of the row pass holds placements close to
      one another and its bounds leave out most atom pairs beyond the cutoff. */
  std::vector<std::size_t> spatialOrder(std::size_t atoms, std::size_t count,
                                        const std::vector<float>& xyz)
  {
    std::vector<std::array<double, 3>> centroids(count, {0.0, 0.0, 0.0});
    std::array<double, 3> low = {INFINITY, INFINITY, INFINITY};
    for (std::size_t k = 0; k < count; ++k)
    {
      for (std::size_t j = 0; j < atoms; ++j)
      {
        for (std::size_t c = 0; c < 3; ++c)
        {
          centroids[k][c] += xyz[(k * atoms + j) * 3 + c];
        }
      }
      for (std::size_t c = 0; c < 3; ++c)
      {
        // The max keeps a placement list without atoms from dividing by zero.
        centroids[k][c] /= static_cast<double>(std::max<std::size_t>(atoms, 1));
        // std::min keeps its first argument when the second is NaN, so one broken placement does
        // not spoil the grid origin for the others.
        low[c] = std::min(low[c], centroids[k][c]);
      }
    }
    std::vector<std::uint32_t> keys(count, 0);
    for (std::size_t k = 0; k < count; ++k)
    {
      for (std::size_t c = 0; c < 3; ++c)
      {
        // NaN or far outside the grid: the last cell.
        const double cell = (centroids[k][c] - low[c]) / 0.25;
        // A centroid 3.1 A above the lowest one gives 12.4 and so cell 12. Both comparisons are
        // false for NaN, and the range test comes before the cast because converting NaN or an
        // oversized value to an integer is undefined.
        const auto bits = cell >= 0.0 && cell < 1023.0 ? static_cast<std::uint32_t>(cell) : 1023U;
        // x takes bits 0, 3, 6..., y bits 1, 4, 7... and z bits 2, 5, 8..., 30 bits in all, so the
        // key fits 32 bits.
        keys[k] |= spreadBits(bits) << c;
      }
    }
    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k)
    {
      order[k] = k;
    }
    // Stable, so placements in the same cell keep their input order and the result is
    // reproducible.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
    return order;
  }
}

RowPlacements::RowPlacements(std::size_t atoms, std::size_t count, const std::vector<float>& xyz)
  : atoms_(atoms), count_(count)
{
  constexpr std::size_t block = cpair::energy::kernel::row_block;
  if (xyz.size() != 3 * atoms * count)
  {
    throw std::invalid_argument("RowPlacements: coordinates are not whole placements");
  }
  blocks_ = (count_ + block - 1) / block;
  order_ = spatialOrder(atoms_, count_, xyz);
  // Padding placements sit far away; their sums are never read.
  columns_.assign(blocks_ * atoms_ * 3 * block, 1.0e6);
  float_columns_.assign(columns_.size(), 1.0e6F);
  for (std::size_t slot = 0; slot < count_; ++slot)
  {
    const std::size_t k = order_[slot];
    const std::size_t q = slot / block;
    const std::size_t lane = slot % block;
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
  // Per block and atom: the centre of the atom's positions in the block's placements and the
  // largest distance of one from it (padding left out).
  centres_.assign(blocks_ * atoms_ * 3, 0.0);
  radii_.assign(blocks_ * atoms_, 0.0);
  block_centres_.assign(3 * blocks_, 0.0);
  block_radii_.assign(blocks_, 0.0);
  for (std::size_t q = 0; q < blocks_; ++q)
  {
    const std::size_t lanes = std::min(block, count_ - q * block);
    for (std::size_t j = 0; j < atoms_; ++j)
    {
      const double* atom = columns_.data() + (q * atoms_ + j) * 3 * block;
      double* centre = centres_.data() + (q * atoms_ + j) * 3;
      for (std::size_t c = 0; c < 3; ++c)
      {
        double low = atom[c * block];
        double high = low;
        for (std::size_t lane = 1; lane < lanes; ++lane)
        {
          low = std::min(low, atom[c * block + lane]);
          high = std::max(high, atom[c * block + lane]);
        }
        centre[c] = 0.5 * (low + high);
      }
      double radius2 = 0.0;
      for (std::size_t lane = 0; lane < lanes; ++lane)
      {
        double d2 = 0.0;
        for (std::size_t c = 0; c < 3; ++c)
        {
          const double d = atom[c * block + lane] - centre[c];
          d2 += d * d;
        }
        // NaN positions make the radius NaN: no bound holds, every pair is computed.
        radius2 = d2 > radius2 || std::isnan(d2) ? d2 : radius2;
      }
      radii_[q * atoms_ + j] = std::sqrt(radius2);
    }
    // The same over all atoms of the block: a sphere around the atoms' spheres.
    std::array<double, 3> low = {INFINITY, INFINITY, INFINITY};
    std::array<double, 3> high = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t j = 0; j < atoms_; ++j)
    {
      for (std::size_t c = 0; c < 3; ++c)
      {
        low[c] = std::min(low[c], centres_[(q * atoms_ + j) * 3 + c]);
        high[c] = std::max(high[c], centres_[(q * atoms_ + j) * 3 + c]);
      }
    }
    double* centre = block_centres_.data() + 3 * q;
    for (std::size_t c = 0; c < 3; ++c)
    {
      centre[c] = atoms_ > 0 ? 0.5 * (low[c] + high[c]) : 0.0;
    }
    double radius = 0.0;
    for (std::size_t j = 0; j < atoms_; ++j)
    {
      double d2 = 0.0;
      for (std::size_t c = 0; c < 3; ++c)
      {
        const double d = centres_[(q * atoms_ + j) * 3 + c] - centre[c];
        d2 += d * d;
      }
      const double reach = std::sqrt(d2) + radii_[q * atoms_ + j];
      radius = reach > radius || std::isnan(reach) ? reach : radius;
    }
    block_radii_[q] = radius;
  }
}

std::size_t AtomPairTerms::paddedCount(std::size_t atoms)
{
  constexpr std::size_t block = cpair::energy::kernel::block_size;
  return (atoms + block - 1) / block * block;
}

AtomPairTerms::AtomPairTerms(const PairTermSettings& settings, const std::vector<AtomParameters>& a,
                             const std::vector<AtomParameters>& b)
  : settings_(settings), a_count_(a.size()), b_count_(b.size()), a_padded_(paddedCount(a.size())),
    b_padded_(paddedCount(b.size())), avx2_(cpair::energy::kernel::avx2Available()),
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
  spread_.resize(a_count_ * b_count_ * 3 * cpair::energy::kernel::spread_lanes);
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
      constexpr std::size_t lanes = cpair::energy::kernel::spread_lanes;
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
  namespace kernel = cpair::energy::kernel;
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
  namespace kernel = cpair::energy::kernel;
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
                                 b.centres_.data(),
                                 b.radii_.data(),
                                 b.block_centres_.data(),
                                 b.block_radii_.data(),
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
  const float limit =
    settings_.vdw_method == 1 ? static_cast<float>(settings_.vdw_softening_limit) : INFINITY;
  const kernel::RowSettings row{cutoff2, limit, settings_.distance_dependent_dielectric};
  if (avx2_)
  {
    kernel::rowAvx2(arrays, row);
  }
  else
  {
    kernel::rowPortable(arrays, row);
  }
  // The pass ran over the placements in their spatial order.
  for (std::size_t slot = 0; slot < b.count_; ++slot)
  {
    vdw[b.order_[slot]] = vdw_sums[slot];
    es[b.order_[slot]] = static_cast<float>(es_sums[slot]);
  }

  if (std::isinf(cutoff2))
  {
    return;
  }
  const double margin = (cutoff_margin * cutoff2) * (cutoff_margin * cutoff2);
  std::vector<double> a_padded;
  std::vector<double> b_padded;
  for (std::size_t slot = 0; slot < b.count_; ++slot)
  {
    if (!(static_cast<double>(near[slot]) > margin))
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
      const std::size_t q = slot / kernel::row_block;
      const std::size_t lane = slot % kernel::row_block;
      for (std::size_t j = 0; j < b_count_; ++j)
      {
        for (std::size_t c = 0; c < 3; ++c)
        {
          b_padded[c * b_padded_ + j] =
            b.columns_[((q * b_count_ + j) * 3 + c) * kernel::row_block + lane];
        }
      }
      const PairTerms exact = evaluate(a_padded.data(), b_padded.data());
      vdw[b.order_[slot]] = static_cast<float>(exact.vdw);
      es[b.order_[slot]] = static_cast<float>(exact.es);
    }
  }
}
