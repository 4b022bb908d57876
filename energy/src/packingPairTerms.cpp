// The packing pair energy, and the portable build of its loop (packingKernelLoops.h): its own
// pass over atom pairs, the table's loops staying as they are; compiled with the kernel flags.

#include "packingPairTerms.h"

#include "energyError.h"
#include "pairKernel.h"
#include "packingKernelLoops.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace
{
  // Coulomb's constant in kcal Angstrom / (mol e^2), as AMBER uses it (as in pairEnergy.cpp).
  constexpr double coulomb_constant = 332.0637;

  /// The cap in force: the repulsion's, or the table's softening limit where that is lower.
  double capOf(const PairTermSettings& settings, const RepulsionSettings& repulsion)
  {
    return settings.vdw_method == 1 ? std::min(repulsion.cap, settings.vdw_softening_limit)
                                    : repulsion.cap;
  }

  /** The cap of a pair that keeps the plain wall (never below the others'), or the table's
      softening limit if lower. */
  double plainWallCapOf(const PairTermSettings& settings, const RepulsionSettings& repulsion)
  {
    const double cap = std::max(repulsion.polar_cap, repulsion.cap);
    return settings.vdw_method == 1 ? std::min(cap, settings.vdw_softening_limit) : cap;
  }

  /** Whether a pair keeps the plain 12-6 below the onset: one with a polar atom, a hydrogen of
      R* below 1 A (AMBER's H, HO, HS; carbon-bound ones have 1.1 and more) or an atom of charge
      0.3 e or more either way (N, O, carbonyl and guanidinium C). Between such atoms the
      electrostatics would pull the pair through a softened wall (an ARG NH1 1.3 A closer to a
      thymine O4 than the plain 12-6 lets it); the softening is for the rest, the rings and
      chains that rigid rotamers press together. */
  bool keepsPlainWall(const AtomParameters& a, const AtomParameters& b)
  {
    constexpr double polar_hydrogen_r_star = 1.0;
    constexpr double polar_charge = 0.3;
    return a.r_star < polar_hydrogen_r_star || b.r_star < polar_hydrogen_r_star
           || std::fabs(a.charge) >= polar_charge || std::fabs(b.charge) >= polar_charge;
  }

  /// Whether an atom is polar as keepsPlainWall counts it.
  bool isPolarAtom(const AtomParameters& atom)
  {
    constexpr double polar_hydrogen_r_star = 1.0;
    constexpr double polar_charge = 0.3;
    return atom.r_star < polar_hydrogen_r_star || std::fabs(atom.charge) >= polar_charge;
  }

  /** The caps of an atom pair: two polar atoms (a polar hydrogen on an acceptor, two of N and
      O) take polar_pair_cap, a pair with one the plain wall's cap, the rest the softened
      one; never above the table's softening limit where that applies. */
  struct WallCaps
  {
    WallCaps(const PairTermSettings& settings, const RepulsionSettings& repulsion)
      : none(capOf(settings, repulsion)), one(plainWallCapOf(settings, repulsion))
    {
      const double cap = std::max({repulsion.polar_pair_cap, repulsion.polar_cap, repulsion.cap});
      both = settings.vdw_method == 1 ? std::min(cap, settings.vdw_softening_limit) : cap;
    }

    /// keepsPlainWall() holds exactly where either atom is polar.
    double of(bool a_polar, bool b_polar) const
    {
      return a_polar && b_polar ? both : (a_polar || b_polar ? one : none);
    }

    double none;
    double one;
    double both = 0.0;
  };

  double wallCapOf(const PairTermSettings& settings, const RepulsionSettings& repulsion,
                   const AtomParameters& a, const AtomParameters& b)
  {
    return WallCaps(settings, repulsion).of(isPolarAtom(a), isPolarAtom(b));
  }

  /// The 12-6 potential in units of eps at u = r / R, and its linear continuation's slope.
  double plainAt(double f) { return std::pow(f, -12.0) - 2.0 * std::pow(f, -6.0); }
  double slopeAt(double f) { return 12.0 * (std::pow(f, -13.0) - std::pow(f, -7.0)); }
}

namespace cpair::energy::packing_kernel
{
  namespace
  {
    struct PortableOps
    {
      /// Lane by lane: the portable build has no vector square root.
      template <typename AnyLanes>
      static AnyLanes laneSquareRoot(AnyLanes r2)
      {
        AnyLanes root;
        for (std::size_t k = 0; k < sizeof(AnyLanes) / sizeof(r2[0]); ++k)
        {
          root[k] = std::sqrt(r2[k]);
        }
        return root;
      }

      using Lanes = double __attribute__((vector_size(16)));

      static Lanes squareRoot(Lanes r2) { return laneSquareRoot(r2); }

      using FloatLanes = float __attribute__((vector_size(16)));

      static FloatLanes squareRootFloat(FloatLanes r2) { return laneSquareRoot(r2); }
    };
  }

  Result runPortable(const Arrays& arrays, const Settings& settings)
  {
    return packingLoop<PortableOps>(arrays, settings);
  }

  Result runFloatPortable(const FloatArrays& arrays, const Settings& settings)
  {
    return packingLoopFloat<PortableOps>(arrays, settings);
  }

  void runFloatManyPortable(const FloatArrays& arrays, const FloatPlacements& at,
                            const Settings& settings, Result* results)
  {
    packingLoopFloatMany<PortableOps>(arrays, at, settings, results);
  }

  void runManyPortable(const Arrays& arrays, const Placements& at, const Settings& settings,
                       Result* results)
  {
    packingLoopMany<PortableOps>(arrays, at, settings, results);
  }

#if !defined(CPAIR_HAS_AVX2_LOOPS)
  void runManyAvx2(const Arrays& arrays, const Placements& at, const Settings& settings,
                   Result* results)
  {
    runManyPortable(arrays, at, settings, results);
  }

  void runFloatManyAvx2(const FloatArrays& arrays, const FloatPlacements& at,
                        const Settings& settings, Result* results)
  {
    runFloatManyPortable(arrays, at, settings, results);
  }

  Result runAvx2(const Arrays& arrays, const Settings& settings)
  {
    return runPortable(arrays, settings);
  }

  Result runFloatAvx2(const FloatArrays& arrays, const Settings& settings)
  {
    return runFloatPortable(arrays, settings);
  }
#endif
}

double PackingPairTerms::atomPair(const PairTermSettings& settings,
                                  const RepulsionSettings& repulsion, const AtomParameters& a,
                                  const AtomParameters& b, double r)
{
  if (settings.distance_cutoff > 0.0 && r > settings.distance_cutoff)
  {
    return 0.0;
  }
  r = std::max(r, cpair::energy::packing_kernel::minimum_distance);
  const double r_ij = (a.r_star + b.r_star) * settings.vdw_radius_scaling;
  const double eps = a.sqrt_epsilon * b.sqrt_epsilon;
  const double u = r / r_ij;
  const double f = repulsion.onset;
  const bool plain_wall = keepsPlainWall(a, b);
  const bool linear = u < f && !plain_wall;
  const double energy = linear ? eps * (plainAt(f) + slopeAt(f) * (f - u)) : eps * plainAt(u);
  return std::min(energy, wallCapOf(settings, repulsion, a, b));
}

PackingPairTerms::PackingPairTerms(const PairTermSettings& settings,
                                   const RepulsionSettings& repulsion,
                                   const std::vector<AtomParameters>& a,
                                   const std::vector<AtomParameters>& b, bool float_lanes)
  : settings_(settings), repulsion_(repulsion), a_count_(a.size()), b_count_(b.size()),
    a_padded_(AtomPairTerms::paddedCount(a.size())),
    b_padded_(AtomPairTerms::paddedCount(b.size())),
    avx2_(cpair::energy::kernel::avx2Available())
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
  plain_at_onset_ = plainAt(repulsion.onset);
  slope_at_onset_ = slopeAt(repulsion.onset);
  const std::size_t n = a.size() * b_padded_;
  for (std::vector<double>* array : {&r_ij2_, &inverse_r_ij_, &eps_ij_, &qq_ij_, &cap_ij_})
  {
    array->assign(n, 0.0);
  }
  // Whether each atom of b is polar, once rather than per pair.
  const WallCaps caps(settings, repulsion);
  std::vector<char> b_polar(b_count_);
  for (std::size_t j = 0; j < b_count_; ++j)
  {
    b_polar[j] = isPolarAtom(b[j]) ? 1 : 0;
  }
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    const bool a_polar = isPolarAtom(a[i]);
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      const std::size_t at = i * b_padded_ + j;
      const double r_ij = (a[i].r_star + b[j].r_star) * settings.vdw_radius_scaling;
      const bool plain_wall = a_polar || b_polar[j] != 0;
      r_ij2_[at] = r_ij * r_ij;
      // With R_ij = 0 the 12-6 is 0 at any distance: so is the linear part, by eps 0.
      // A pair that keeps the plain wall never reaches the linear part: u is infinite.
      inverse_r_ij_[at] = r_ij > 0.0 ? (plain_wall ? INFINITY : 1.0 / r_ij) : 0.0;
      eps_ij_[at] = r_ij > 0.0 ? a[i].sqrt_epsilon * b[j].sqrt_epsilon : 0.0;
      qq_ij_[at] = a[i].charge * b[j].charge;
      cap_ij_[at] = caps.of(a_polar, b_polar[j] != 0);
    }
  }
  a_float_padded_ = floatPaddedCount(a_count_);
  b_float_padded_ = floatPaddedCount(b_count_);
  if (!float_lanes)
  {
    return;
  }
  const std::size_t m = a_count_ * b_float_padded_;
  float_tables_.assign(5 * m, 0.0F);
  for (std::size_t i = 0; i < a_count_; ++i)
  {
    for (std::size_t j = 0; j < b_count_; ++j)
    {
      const std::size_t at = i * b_padded_ + j;
      const std::size_t to = i * b_float_padded_ + j;
      float_tables_[to] = static_cast<float>(r_ij2_[at]);
      float_tables_[m + to] = static_cast<float>(inverse_r_ij_[at]);
      float_tables_[2 * m + to] = static_cast<float>(eps_ij_[at]);
      float_tables_[3 * m + to] = static_cast<float>(qq_ij_[at]);
      float_tables_[4 * m + to] = static_cast<float>(cap_ij_[at]);
    }
  }
}

std::size_t PackingPairTerms::floatPaddedCount(std::size_t atoms)
{
  constexpr std::size_t block = cpair::energy::packing_kernel::float_block_size;
  return (atoms + block - 1) / block * block;
}

namespace
{
  /// The constants of the pair loop, the same for its float and its double form.
  cpair::energy::packing_kernel::Settings loopSettings(const PairTermSettings& settings,
                                                      const RepulsionSettings& repulsion,
                                                      double plain_at_onset, double slope_at_onset)
  {
    return {settings.distance_cutoff > 0.0 ? settings.distance_cutoff * settings.distance_cutoff
                                           : INFINITY,
            repulsion.onset,
            plain_at_onset,
            slope_at_onset,
            settings.distance_dependent_dielectric};
  }

  /// The loop's sums in kcal/mol.
  PairTerms pairTermsOf(const cpair::energy::packing_kernel::Result& result,
                        bool distance_dependent_dielectric)
  {
    PairTerms terms;
    terms.vdw = result.vdw;
    terms.es = result.coulomb
               * (distance_dependent_dielectric ? coulomb_constant / 4.0 : coulomb_constant);
    return terms;
  }
}

PairTerms PackingPairTerms::evaluateFloat(const float* a_xyz, const float* b_xyz) const
{
  if (float_tables_.empty() && a_count_ * b_count_ != 0)
  {
    throw EnergyError(__FILE__, __LINE__, "PackingPairTerms: built without the float lanes");
  }
  namespace kernel = cpair::energy::packing_kernel;
  const std::size_t m = a_count_ * b_float_padded_;
  const float* tables = float_tables_.data();
  const kernel::FloatArrays arrays{a_xyz,
                                   a_xyz + a_float_padded_,
                                   a_xyz + 2 * a_float_padded_,
                                   a_count_,
                                   b_xyz,
                                   b_xyz + b_float_padded_,
                                   b_xyz + 2 * b_float_padded_,
                                   b_float_padded_,
                                   tables,
                                   tables + m,
                                   tables + 2 * m,
                                   tables + 3 * m,
                                   tables + 4 * m};
  const kernel::Settings loop =
    loopSettings(settings_, repulsion_, plain_at_onset_, slope_at_onset_);
  const kernel::Result result =
    avx2_ ? kernel::runFloatAvx2(arrays, loop) : kernel::runFloatPortable(arrays, loop);
  return pairTermsOf(result, settings_.distance_dependent_dielectric);
}

void PackingPairTerms::evaluateFloat(const float* const* a_xyz, const float* const* b_xyz,
                                     std::size_t count, PairTerms* terms) const
{
  evaluateFloat(a_xyz, b_xyz, count, nullptr, terms);
}

void PackingPairTerms::evaluateFloat(const float* const* a_xyz, const float* const* b_xyz,
                                     std::size_t count, const std::uint64_t* a_rows,
                                     PairTerms* terms) const
{
  if (float_tables_.empty() && a_count_ * b_count_ != 0)
  {
    throw EnergyError(__FILE__, __LINE__, "PackingPairTerms: built without the float lanes");
  }
  namespace kernel = cpair::energy::packing_kernel;
  const std::size_t m = a_count_ * b_float_padded_;
  const float* tables = float_tables_.data();
  const kernel::FloatArrays arrays{nullptr, nullptr, nullptr,     a_count_,
                                   nullptr, nullptr, nullptr,     b_float_padded_,
                                   tables,  tables + m, tables + 2 * m, tables + 3 * m,
                                   tables + 4 * m};
  const kernel::Settings loop =
    loopSettings(settings_, repulsion_, plain_at_onset_, slope_at_onset_);
  kernel::Result results[kernel::many_placements];
  for (std::size_t from = 0; from < count; from += kernel::many_placements)
  {
    kernel::FloatPlacements at{};
    at.count = std::min(kernel::many_placements, count - from);
    at.a_padded = a_float_padded_;
    at.a_rows = a_rows == nullptr ? ~std::uint64_t{0} : 0;
    for (std::size_t k = 0; k < at.count; ++k)
    {
      at.a_xyz[k] = a_xyz[from + k];
      at.b_xyz[k] = b_xyz[from + k];
      // An atom is computed where any placement needs it; in the others it adds zeros.
      at.a_rows |= a_rows == nullptr ? 0 : a_rows[from + k];
    }
    if (avx2_)
    {
      kernel::runFloatManyAvx2(arrays, at, loop, results);
    }
    else
    {
      kernel::runFloatManyPortable(arrays, at, loop, results);
    }
    for (std::size_t k = 0; k < at.count; ++k)
    {
      terms[from + k] = pairTermsOf(results[k], settings_.distance_dependent_dielectric);
    }
  }
}

PairTerms PackingPairTerms::evaluate(const double* a_xyz, const double* b_xyz) const
{
  namespace kernel = cpair::energy::packing_kernel;
  const kernel::Arrays arrays{a_xyz,
                              a_xyz + a_padded_,
                              a_xyz + 2 * a_padded_,
                              a_count_,
                              b_xyz,
                              b_xyz + b_padded_,
                              b_xyz + 2 * b_padded_,
                              b_padded_,
                              r_ij2_.data(),
                              inverse_r_ij_.data(),
                              eps_ij_.data(),
                              qq_ij_.data(),
                              cap_ij_.data()};
  const kernel::Settings loop =
    loopSettings(settings_, repulsion_, plain_at_onset_, slope_at_onset_);
  const kernel::Result result =
    avx2_ ? kernel::runAvx2(arrays, loop) : kernel::runPortable(arrays, loop);
  return pairTermsOf(result, settings_.distance_dependent_dielectric);
}

void PackingPairTerms::evaluate(const double* a_xyz, const double* const* b_xyz,
                                std::size_t count, const std::uint32_t* a_rows,
                                std::size_t a_row_count, PairTerms* terms,
                                const std::uint8_t* a_row_placements) const
{
  namespace kernel = cpair::energy::packing_kernel;
  static_assert(placements_at_once == kernel::many_placements, "the kernel's pass");
  const kernel::Arrays arrays{a_xyz,
                              a_xyz + a_padded_,
                              a_xyz + 2 * a_padded_,
                              a_count_,
                              nullptr,
                              nullptr,
                              nullptr,
                              b_padded_,
                              r_ij2_.data(),
                              inverse_r_ij_.data(),
                              eps_ij_.data(),
                              qq_ij_.data(),
                              cap_ij_.data()};
  const kernel::Settings loop =
    loopSettings(settings_, repulsion_, plain_at_onset_, slope_at_onset_);
  kernel::Result results[kernel::many_placements];
  for (std::size_t from = 0; from < count; from += kernel::many_placements)
  {
    kernel::Placements at{};
    at.count = std::min(kernel::many_placements, count - from);
    at.a_rows = a_rows;
    at.a_row_count = a_row_count;
    at.a_row_placements = a_row_placements;
    for (std::size_t k = 0; k < at.count; ++k)
    {
      at.b_xyz[k] = b_xyz[from + k];
    }
    if (avx2_)
    {
      kernel::runManyAvx2(arrays, at, loop, results);
    }
    else
    {
      kernel::runManyPortable(arrays, at, loop, results);
    }
    for (std::size_t k = 0; k < at.count; ++k)
    {
      terms[from + k] = pairTermsOf(results[k], settings_.distance_dependent_dielectric);
    }
  }
}
