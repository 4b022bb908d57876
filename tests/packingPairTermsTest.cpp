// The packing form of van der Waals (linear repulsion below the onset) against its formula
// written out by hand on single atom pairs, and the list loop against those pairs.

#include <atomPairTerms.h>
#include <energyError.h>
#include <packingPairTerms.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
  // ALA CB (CT), PHE CZ (CA) and LYS NZ (N3) as in amber96.ini: q, R*, eps. CB and CZ are a
  // nonpolar pair (softened below the onset); NZ, of charge 0.3 e or more, keeps the 12-6.
  const AtomParameters cb{-0.18250, 1.908, std::sqrt(0.1094)};
  const AtomParameters cz{-0.10720, 1.908, std::sqrt(0.086)};
  const AtomParameters polar{-0.38540, 1.824, std::sqrt(0.17)};
  const double eps = std::sqrt(0.1094 * 0.086);
  const double contact = 1.908 + 1.908; // R_ij, Angstrom

  struct FormCase
  {
    const char* name;
    double r;        ///< Angstrom
    double onset;    ///< f
    double cap;      ///< kcal/mol
    double scaling;  ///< radius scaling
    double expected; ///< written out from the form by hand, kcal/mol
  };

  // u = r / (R_ij scaling); above f the plain 12-6; below f its tangent at f:
  // eps (f^-12 - 2 f^-6 + 12 (f^-13 - f^-7) (f - u)).
  const FormCase form_cases[] = {
    {"AtContactTheWellDepth", contact, 0.8, 10.0, 1.0, -eps},
    {"FartherThePlainAttraction", 1.3 * contact, 0.8, 10.0, 1.0,
     eps * (std::pow(1.3, -12) - 2.0 * std::pow(1.3, -6))},
    {"BetweenOnsetAndContactThePlainForm", 0.85 * contact, 0.8, 10.0, 1.0,
     eps * (std::pow(0.85, -12) - 2.0 * std::pow(0.85, -6))},
    // f = 0.8: f^-12 = 14.551915, f^-6 = 3.814697, f^-13 = 18.189894, f^-7 = 4.768372.
    {"BelowTheOnsetLinear", 0.7 * contact, 0.8, 10.0, 1.0,
     eps * (14.551915 - 2.0 * 3.814697 + 12.0 * (18.189894 - 4.768372) * 0.1)},
    {"RadiusScalingMovesTheContact", 0.9 * 0.7 * contact, 0.8, 10.0, 0.9,
     eps * (14.551915 - 2.0 * 3.814697 + 12.0 * (18.189894 - 4.768372) * 0.1)},
    {"CappedPerPair", 0.3 * contact, 0.8, 1.5, 1.0, 1.5},
    // f = 0.95: f^-12 = 1.850618, f^-6 = 1.360374, f^-13 = 1.948019, f^-7 = 1.431973.
    {"LateOnsetLinearBelowIt", 0.9 * contact, 0.95, 10.0, 1.0,
     eps * (1.850618 - 2.0 * 1.360374 + 12.0 * (1.948019 - 1.431973) * 0.05)},
    {"BeyondTheCutoffNothing", 10.5, 0.8, 10.0, 1.0, 0.0},
  };

  class PackingRepulsionForm : public ::testing::TestWithParam<FormCase>
  {
  };
}

TEST_P(PackingRepulsionForm, MatchesTheFormWrittenOut)
{
  const FormCase& c = GetParam();
  PairTermSettings settings;
  settings.vdw_radius_scaling = c.scaling;
  const RepulsionSettings repulsion{c.onset, c.cap};
  const double energy = PackingPairTerms::atomPair(settings, repulsion, cb, cz, c.r);
  EXPECT_NEAR(energy, c.expected, 1e-5 * std::max(1.0, std::fabs(c.expected)));

  // The loop gives the same pair, both ways round, with the table's electrostatics (4r).
  const std::size_t padded = AtomPairTerms::paddedCount(1);
  std::vector<double> at_origin(3 * padded, 1.0e6);
  std::vector<double> along_x(3 * padded, 1.0e6);
  at_origin[0] = at_origin[padded] = at_origin[2 * padded] = 0.0;
  along_x[0] = c.r;
  along_x[padded] = along_x[2 * padded] = 0.0;
  const PackingPairTerms terms(settings, repulsion, {cb}, {cz});
  const PairTerms pair = terms.evaluate(at_origin.data(), along_x.data());
  EXPECT_NEAR(pair.vdw, energy, 1e-9 * std::max(1.0, std::fabs(energy)));
  const double coulomb = c.r > 10.0 ? 0.0 : 332.0637 * cb.charge * cz.charge / (4.0 * c.r * c.r);
  EXPECT_NEAR(pair.es, coulomb, 1e-9 * std::max(1.0, std::fabs(coulomb)));
  const PackingPairTerms swapped(settings, repulsion, {cz}, {cb});
  EXPECT_NEAR(swapped.evaluate(along_x.data(), at_origin.data()).vdw, energy,
              1e-9 * std::max(1.0, std::fabs(energy)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PackingRepulsionForm, ::testing::ValuesIn(form_cases),
                         [](const ::testing::TestParamInfo<FormCase>& param) {
                           return std::string(param.param.name);
                         });

// No step and no kink at the onset: the value and the slope meet from both sides.
TEST(PackingPairTerms, FormIsSmoothAtTheOnset)
{
  const PairTermSettings settings;
  const RepulsionSettings repulsion{0.8, 10.0};
  const double onset = 0.8 * contact;
  const auto at = [&](double r) { return PackingPairTerms::atomPair(settings, repulsion, cb, cz, r); };
  EXPECT_NEAR(at(onset - 1e-9), at(onset + 1e-9), 1e-7);
  const double h = 1e-6;
  const double below = (at(onset - h) - at(onset - 3 * h)) / (2 * h);
  const double above = (at(onset + 3 * h) - at(onset + h)) / (2 * h);
  EXPECT_NEAR(below, above, 1e-3 * std::fabs(above));
  // Repulsive below the onset, and far softer than the plain 12-6 there.
  const double plain = eps * (std::pow(0.6, -12) - 2.0 * std::pow(0.6, -6));
  EXPECT_GT(at(0.6 * contact), 0.0);
  EXPECT_LT(at(0.6 * contact), plain / 5.0);
}

// Several atoms on each side: the loop sums every pair, pairs past the cutoff add nothing, and
// where every pair lies above the onset it is the table's 12-6 (AtomPairTerms).
TEST(PackingPairTerms, ListsSumTheirAtomPairs)
{
  PairTermSettings settings;
  settings.distance_cutoff = 6.0;
  const RepulsionSettings repulsion{0.8, 10.0};
  const std::vector<AtomParameters> a = {cb, cz, cb};
  const std::vector<AtomParameters> b = {cz, cz, cb, cb, cz};
  const double a_points[3][3] = {{0, 0, 0}, {1.5, 0, 0}, {0, 1.5, 0.5}};
  const double b_points[5][3] = {{3.0, 0, 0}, {0, 3.2, 0}, {0, 0, 2.9}, {7.5, 0, 0}, {2, 2, 2}};
  const std::size_t pa = AtomPairTerms::paddedCount(a.size());
  const std::size_t pb = AtomPairTerms::paddedCount(b.size());
  std::vector<double> a_xyz(3 * pa, 1.0e6);
  std::vector<double> b_xyz(3 * pb, 1.0e6);
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    for (std::size_t d = 0; d < 3; ++d)
    {
      a_xyz[d * pa + i] = a_points[i][d];
    }
  }
  for (std::size_t j = 0; j < b.size(); ++j)
  {
    for (std::size_t d = 0; d < 3; ++d)
    {
      b_xyz[d * pb + j] = b_points[j][d];
    }
  }
  double expected = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    for (std::size_t j = 0; j < b.size(); ++j)
    {
      const double r = std::sqrt(std::pow(a_points[i][0] - b_points[j][0], 2)
                                 + std::pow(a_points[i][1] - b_points[j][1], 2)
                                 + std::pow(a_points[i][2] - b_points[j][2], 2));
      expected += PackingPairTerms::atomPair(settings, repulsion, a[i], b[j], r);
    }
  }
  const PackingPairTerms terms(settings, repulsion, a, b);
  const PairTerms packing = terms.evaluate(a_xyz.data(), b_xyz.data());
  EXPECT_NEAR(packing.vdw, expected, 1e-9 * std::fabs(expected));
  const PairTerms table = AtomPairTerms(settings, a, b).evaluate(a_xyz.data(), b_xyz.data());
  EXPECT_NEAR(packing.es, table.es, 1e-12 * std::fabs(table.es));
  // Some nonpolar pairs sit below the onset (1.5 A from a CB): softer than the plain 12-6.
  EXPECT_LT(packing.vdw, table.vdw - 1.0);
  const PairTerms low = PackingPairTerms(settings, RepulsionSettings{0.3, 1e9}, a, b)
                          .evaluate(a_xyz.data(), b_xyz.data());
  EXPECT_NEAR(low.vdw, table.vdw, 1e-9 * std::fabs(table.vdw));
}

// A pair with a polar atom keeps the plain 12-6 wall below the onset.
TEST(PackingPairTerms, PolarPairsKeepThePlainWall)
{
  const PairTermSettings settings;
  const RepulsionSettings repulsion{0.8, 10.0};
  const double r_ij = 1.908 + 1.824;
  const double pair_eps = std::sqrt(0.1094 * 0.17);
  const double u = 0.75;
  EXPECT_NEAR(PackingPairTerms::atomPair(settings, repulsion, cb, polar, u * r_ij),
              std::min(10.0, pair_eps * (std::pow(u, -12) - 2.0 * std::pow(u, -6))), 1e-9);
  const AtomParameters polar_hydrogen{0.0, 0.6, std::sqrt(0.0157)};
  const double h_ij = 1.908 + 0.6;
  const double h_eps = std::sqrt(0.1094 * 0.0157);
  EXPECT_NEAR(PackingPairTerms::atomPair(settings, repulsion, cb, polar_hydrogen, u * h_ij),
              std::min(10.0, h_eps * (std::pow(u, -12) - 2.0 * std::pow(u, -6))), 1e-9);
  // Deeper in, the plain wall rises past the softened pairs' cap (10) to its own.
  const double deep = 0.6;
  const double plain = pair_eps * (std::pow(deep, -12) - 2.0 * std::pow(deep, -6));
  ASSERT_GT(plain, 30.0);
  EXPECT_NEAR(PackingPairTerms::atomPair(settings, repulsion, cb, polar, deep * r_ij),
              repulsion.polar_cap, 1e-9);
  // And the loop gives the same.
  const std::size_t padded = AtomPairTerms::paddedCount(1);
  std::vector<double> a_xyz(3 * padded, 1.0e6);
  std::vector<double> b_xyz(3 * padded, 1.0e6);
  a_xyz[0] = a_xyz[padded] = a_xyz[2 * padded] = 0.0;
  b_xyz[0] = deep * r_ij;
  b_xyz[padded] = b_xyz[2 * padded] = 0.0;
  EXPECT_NEAR(PackingPairTerms(settings, repulsion, {cb}, {polar})
                .evaluate(a_xyz.data(), b_xyz.data())
                .vdw,
              repulsion.polar_cap, 1e-9);
}

// Deep in the wall each pair stops at its class's cap: two polar atoms (a polar hydrogen on an
// acceptor, N on O) at polar_pair_cap, a pair with one polar atom at polar_cap, the rest at
// the softened cap; the loop's table of caps gives the same.
TEST(PackingPairTerms, TwoPolarAtomsTakeTheHighestCap)
{
  const PairTermSettings settings;
  const RepulsionSettings repulsion{0.8, 10.0};
  const AtomParameters oxygen{-0.78, 1.6612, std::sqrt(0.21)};
  const AtomParameters polar_hydrogen{0.36, 0.6, std::sqrt(0.0157)};
  struct Case
  {
    const char* name;
    AtomParameters a;
    AtomParameters b;
    double cap;
  };
  const Case cases[] = {{"CB-CZ", cb, cz, repulsion.cap},
                        {"CB-N", cb, polar, repulsion.polar_cap},
                        {"N-O", polar, oxygen, repulsion.polar_pair_cap},
                        {"H-O", polar_hydrogen, oxygen, repulsion.polar_pair_cap}};
  ASSERT_GT(repulsion.polar_pair_cap, repulsion.polar_cap);
  for (const Case& test : cases)
  {
    const double r_ij = test.a.r_star + test.b.r_star;
    const double eps = test.a.sqrt_epsilon * test.b.sqrt_epsilon;
    const double deep = 0.05; // u: every class's wall, the linear one too, is above its cap
    ASSERT_GT(eps * (std::pow(deep, -12) - 2.0 * std::pow(deep, -6)), test.cap) << test.name;
    EXPECT_NEAR(PackingPairTerms::atomPair(settings, repulsion, test.a, test.b, deep * r_ij),
                test.cap, 1e-9)
      << test.name;
    const std::size_t padded = AtomPairTerms::paddedCount(1);
    std::vector<double> a_xyz(3 * padded, 1.0e6);
    std::vector<double> b_xyz(3 * padded, 1.0e6);
    a_xyz[0] = a_xyz[padded] = a_xyz[2 * padded] = 0.0;
    b_xyz[0] = deep * r_ij;
    b_xyz[padded] = b_xyz[2 * padded] = 0.0;
    EXPECT_NEAR(PackingPairTerms(settings, repulsion, {test.a}, {test.b})
                  .evaluate(a_xyz.data(), b_xyz.data())
                  .vdw,
                test.cap, 1e-9)
      << test.name;
  }
}

// Under a capped repulsion, two opposite charges closer than half an Angstrom must not gain
// electrostatics without bound: the packing energy takes them as 0.5 A apart, in both terms.
TEST(PackingPairTerms, OverlappingChargesAreTakenHalfAnAngstromApart)
{
  const PairTermSettings settings; // distance-dependent dielectric: 332.0637 qq / (4 r^2)
  const RepulsionSettings repulsion{0.8, 10.0};
  const AtomParameters plus{0.25, 1.908, std::sqrt(0.1094)};
  const AtomParameters minus{-0.25, 1.908, std::sqrt(0.1094)};
  const std::size_t padded = AtomPairTerms::paddedCount(1);
  const auto at = [&](double x) {
    std::vector<double> xyz(3 * padded, 1.0e6);
    xyz[0] = x;
    xyz[padded] = 0.0;
    xyz[2 * padded] = 0.0;
    return xyz;
  };
  const PackingPairTerms terms(settings, repulsion, {plus}, {minus});
  const std::vector<double> origin = at(0.0);
  const double expected_es = 332.0637 * (0.25 * -0.25) / (4.0 * 0.5 * 0.5);
  for (const double r : {0.05, 0.3, 0.5})
  {
    const PairTerms found = terms.evaluate(origin.data(), at(r).data());
    EXPECT_NEAR(found.es, expected_es, 1e-9) << r;
    EXPECT_NEAR(found.vdw, 10.0, 1e-9) << r;
  }
  EXPECT_NEAR(terms.evaluate(origin.data(), at(1.0).data()).es, expected_es / 4.0, 1e-9);
}

TEST(PackingPairTerms, RefusesAnOnsetOrCapOutOfRange)
{
  const PairTermSettings settings;
  for (const RepulsionSettings bad : {RepulsionSettings{0.0, 10.0}, RepulsionSettings{1.0, 10.0},
                                      RepulsionSettings{0.8, 0.0}, RepulsionSettings{NAN, 1.0}})
  {
    EXPECT_THROW(PackingPairTerms(settings, bad, {cb}, {cz}), EnergyError);
  }
}

namespace
{
  struct FloatCase
  {
    const char* name;
    double cutoff;          ///< Angstrom; 0: none
    bool distance_dependent;
    unsigned seed;
    std::size_t a_atoms;
    std::size_t b_atoms;
    double spread; ///< Angstrom: the boxes the atoms are drawn from, side by side
  };

  class FloatLanes : public ::testing::TestWithParam<FloatCase>
  {
  };

  /// Positions in the layout of `padded` atoms per axis, padding far away.
  template <typename Real>
  std::vector<Real> layout(const std::vector<std::array<double, 3>>& points, std::size_t padded)
  {
    std::vector<Real> xyz(3 * padded, static_cast<Real>(1.0e6));
    for (std::size_t k = 0; k < points.size(); ++k)
    {
      for (std::size_t d = 0; d < 3; ++d)
      {
        xyz[d * padded + k] = static_cast<Real>(points[k][d]);
      }
    }
    return xyz;
  }
}

// The float loop against the double one on atoms in clash, below the onset, in the well and
// past the cutoff: the same sums to single-precision rounding of the terms' magnitudes.
TEST_P(FloatLanes, AgreeWithTheDoubleLoop)
{
  const FloatCase& c = GetParam();
  PairTermSettings settings;
  settings.distance_cutoff = c.cutoff;
  settings.distance_dependent_dielectric = c.distance_dependent;
  const RepulsionSettings repulsion;
  std::uint32_t state = c.seed;
  const auto uniform = [&state] {
    state = state * 1664525U + 1013904223U;
    return static_cast<double>(state >> 8) / static_cast<double>(1U << 24);
  };
  const AtomParameters kinds[] = {cb, cz, polar, {0.4, 0.6, std::sqrt(0.0157)}, {0.0, 0.0, 0.0}};
  const auto draw = [&](std::size_t count, double offset) {
    std::vector<AtomParameters> atoms;
    std::vector<std::array<double, 3>> points;
    for (std::size_t k = 0; k < count; ++k)
    {
      atoms.push_back(kinds[static_cast<std::size_t>(uniform() * 5.0) % 5]);
      points.push_back({offset + c.spread * uniform(), c.spread * uniform(), c.spread * uniform()});
    }
    return std::make_pair(atoms, points);
  };
  const auto [a, a_points] = draw(c.a_atoms, 0.0);
  const auto [b, b_points] = draw(c.b_atoms, 0.5 * c.spread);
  const PackingPairTerms terms(settings, repulsion, a, b);
  const PairTerms exact =
    terms.evaluate(layout<double>(a_points, AtomPairTerms::paddedCount(a.size())).data(),
                   layout<double>(b_points, AtomPairTerms::paddedCount(b.size())).data());
  const PairTerms lanes = terms.evaluateFloat(
    layout<float>(a_points, PackingPairTerms::floatPaddedCount(a.size())).data(),
    layout<float>(b_points, PackingPairTerms::floatPaddedCount(b.size())).data());

  // The magnitudes the rounding scales with: every term taken positive.
  double vdw_magnitude = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    for (std::size_t j = 0; j < b.size(); ++j)
    {
      double r2 = 0.0;
      for (std::size_t d = 0; d < 3; ++d)
      {
        r2 += (a_points[i][d] - b_points[j][d]) * (a_points[i][d] - b_points[j][d]);
      }
      vdw_magnitude += std::fabs(PackingPairTerms::atomPair(settings, repulsion, a[i], b[j],
                                                            std::sqrt(r2)));
    }
  }
  std::vector<AtomParameters> positive_a = a;
  std::vector<AtomParameters> positive_b = b;
  for (auto* list : {&positive_a, &positive_b})
  {
    for (AtomParameters& atom : *list)
    {
      atom.charge = std::fabs(atom.charge);
    }
  }
  const double es_magnitude =
    PackingPairTerms(settings, repulsion, positive_a, positive_b)
      .evaluate(layout<double>(a_points, AtomPairTerms::paddedCount(a.size())).data(),
                layout<double>(b_points, AtomPairTerms::paddedCount(b.size())).data())
      .es;
  ASSERT_GT(vdw_magnitude, 0.0);
  EXPECT_NEAR(lanes.vdw, exact.vdw, 1e-5 * (1.0 + vdw_magnitude));
  EXPECT_NEAR(lanes.es, exact.es, 1e-5 * (1.0 + es_magnitude));
}

// Placements evaluated several at a time (in groups of the loop's width and a rest) give each
// the very sums it has alone.
TEST_P(FloatLanes, PlacementsAtOnceGiveEachItsOwnSumsBitForBit)
{
  const FloatCase& c = GetParam();
  PairTermSettings settings;
  settings.distance_cutoff = c.cutoff;
  settings.distance_dependent_dielectric = c.distance_dependent;
  std::uint32_t state = c.seed;
  const auto uniform = [&state] {
    state = state * 1664525U + 1013904223U;
    return static_cast<double>(state >> 8) / static_cast<double>(1U << 24);
  };
  const AtomParameters kinds[] = {cb, cz, polar, {0.4, 0.6, std::sqrt(0.0157)}, {0.0, 0.0, 0.0}};
  const auto atoms = [&](std::size_t count) {
    std::vector<AtomParameters> list;
    for (std::size_t k = 0; k < count; ++k)
    {
      list.push_back(kinds[static_cast<std::size_t>(uniform() * 5.0) % 5]);
    }
    return list;
  };
  const auto placed = [&](std::size_t count, std::size_t padded, double offset) {
    std::vector<std::array<double, 3>> points;
    for (std::size_t k = 0; k < count; ++k)
    {
      points.push_back({offset + c.spread * uniform(), c.spread * uniform(), c.spread * uniform()});
    }
    return layout<float>(points, padded);
  };
  const std::vector<AtomParameters> a = atoms(c.a_atoms);
  const std::vector<AtomParameters> b = atoms(c.b_atoms);
  const PackingPairTerms terms(settings, RepulsionSettings{}, a, b);
  constexpr std::size_t placements = 9;
  std::vector<std::vector<float>> a_xyz;
  std::vector<std::vector<float>> b_xyz;
  for (std::size_t k = 0; k < placements; ++k)
  {
    a_xyz.push_back(placed(a.size(), PackingPairTerms::floatPaddedCount(a.size()), 0.0));
    b_xyz.push_back(placed(b.size(), PackingPairTerms::floatPaddedCount(b.size()), 0.5 * c.spread));
  }
  std::vector<const float*> a_at;
  std::vector<const float*> b_at;
  std::vector<PairTerms> alone;
  for (std::size_t k = 0; k < placements; ++k)
  {
    a_at.push_back(a_xyz[k].data());
    b_at.push_back(b_xyz[k].data());
    alone.push_back(terms.evaluateFloat(a_xyz[k].data(), b_xyz[k].data()));
  }
  ASSERT_NE(alone[0].vdw, alone[1].vdw) << "the placements must differ";
  for (std::size_t count = 1; count <= placements; ++count)
  {
    std::vector<PairTerms> together(count);
    terms.evaluateFloat(a_at.data(), b_at.data(), count, together.data());
    for (std::size_t k = 0; k < count; ++k)
    {
      EXPECT_EQ(together[k].vdw, alone[k].vdw) << count << " at once, placement " << k;
      EXPECT_EQ(together[k].es, alone[k].es) << count << " at once, placement " << k;
    }
  }
}

// Atoms of list a marked out of reach (every atom of b beyond the cutoff) are skipped with the
// same sums; an atom in reach marked so is skipped too, which shows the marks are read.
TEST_P(FloatLanes, AtomsMarkedOutOfReachAreSkippedWithTheSameSums)
{
  const FloatCase& c = GetParam();
  PairTermSettings settings;
  settings.distance_cutoff = c.cutoff;
  settings.distance_dependent_dielectric = c.distance_dependent;
  std::uint32_t state = c.seed;
  const auto uniform = [&state] {
    state = state * 1664525U + 1013904223U;
    return static_cast<double>(state >> 8) / static_cast<double>(1U << 24);
  };
  const AtomParameters kinds[] = {cb, cz, polar, {0.4, 0.6, std::sqrt(0.0157)}};
  const auto draw = [&](std::size_t count, double offset) {
    std::vector<AtomParameters> atoms;
    std::vector<std::array<double, 3>> points;
    for (std::size_t k = 0; k < count; ++k)
    {
      atoms.push_back(kinds[static_cast<std::size_t>(uniform() * 4.0) % 4]);
      points.push_back({offset + c.spread * uniform(), c.spread * uniform(), c.spread * uniform()});
    }
    return std::make_pair(atoms, points);
  };
  const auto [a, a_points] = draw(c.a_atoms, 0.0);
  const auto [b, b_points] = draw(c.b_atoms, 0.5 * c.spread);
  const PackingPairTerms terms(settings, RepulsionSettings{}, a, b);
  const std::vector<float> a_xyz = layout<float>(a_points, PackingPairTerms::floatPaddedCount(a.size()));
  const std::vector<float> b_xyz = layout<float>(b_points, PackingPairTerms::floatPaddedCount(b.size()));
  const float* a_at = a_xyz.data();
  const float* b_at = b_xyz.data();
  // Out of reach: farther than the cutoff and a margin from every atom of b.
  std::uint64_t in_reach = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    bool near = c.cutoff <= 0.0;
    for (const auto& q : b_points)
    {
      const double dx = a_points[i][0] - q[0];
      const double dy = a_points[i][1] - q[1];
      const double dz = a_points[i][2] - q[2];
      near = near || std::sqrt(dx * dx + dy * dy + dz * dz) <= c.cutoff + 0.01;
    }
    in_reach |= near ? std::uint64_t{1} << i : 0;
  }
  const PairTerms alone = terms.evaluateFloat(a_at, b_at);
  PairTerms marked;
  terms.evaluateFloat(&a_at, &b_at, 1, &in_reach, &marked);
  EXPECT_EQ(marked.vdw, alone.vdw);
  EXPECT_EQ(marked.es, alone.es);
  // Every atom marked out of reach: nothing is computed.
  const std::uint64_t none = 0;
  PairTerms skipped;
  terms.evaluateFloat(&a_at, &b_at, 1, &none, &skipped);
  ASSERT_NE(alone.vdw, 0.0);
  EXPECT_EQ(skipped.vdw, 0.0);
  EXPECT_EQ(skipped.es, 0.0);
}

// The double loop over several placements of list b against one of list a, with only the
// atoms of a in reach of some placement of the pass taken, gives each placement the very sums
// evaluate() gives it alone; rows left out that are in reach change the sums, which shows the
// rows are read.
TEST_P(FloatLanes, DoublePlacementsAtOnceWithRowsInReachGiveEachItsOwnSumsBitForBit)
{
  const FloatCase& c = GetParam();
  PairTermSettings settings;
  settings.distance_cutoff = c.cutoff;
  settings.distance_dependent_dielectric = c.distance_dependent;
  std::uint32_t state = c.seed;
  const auto uniform = [&state] {
    state = state * 1664525U + 1013904223U;
    return static_cast<double>(state >> 8) / static_cast<double>(1U << 24);
  };
  const AtomParameters kinds[] = {cb, cz, polar, {0.4, 0.6, std::sqrt(0.0157)}, {0.0, 0.0, 0.0}};
  const auto draw = [&](std::size_t count, double offset) {
    std::vector<AtomParameters> atoms;
    std::vector<std::array<double, 3>> points;
    for (std::size_t k = 0; k < count; ++k)
    {
      atoms.push_back(kinds[static_cast<std::size_t>(uniform() * 5.0) % 5]);
      points.push_back({offset + c.spread * uniform(), c.spread * uniform(), c.spread * uniform()});
    }
    return std::make_pair(atoms, points);
  };
  // List a spread over twice the box, so that with a cutoff some of it is out of reach.
  const auto [a, a_points] = draw(c.a_atoms, -0.5 * c.spread);
  std::vector<std::array<double, 3>> a_wide = a_points;
  for (auto& point : a_wide)
  {
    point[0] *= 2.0;
  }
  const std::vector<AtomParameters> b = draw(c.b_atoms, 0.0).first;
  const std::size_t b_padded = AtomPairTerms::paddedCount(b.size());
  const PackingPairTerms terms(settings, RepulsionSettings{}, a, b, false);
  const std::vector<double> a_xyz = layout<double>(a_wide, AtomPairTerms::paddedCount(a.size()));
  constexpr std::size_t placements = 9;
  std::vector<std::vector<std::array<double, 3>>> b_points;
  std::vector<std::vector<double>> b_xyz;
  std::vector<const double*> b_at;
  std::vector<PairTerms> alone;
  for (std::size_t k = 0; k < placements; ++k)
  {
    b_points.push_back(draw(b.size(), 0.5 * c.spread).second);
    b_xyz.push_back(layout<double>(b_points.back(), b_padded));
  }
  for (std::size_t k = 0; k < placements; ++k)
  {
    b_at.push_back(b_xyz[k].data());
    alone.push_back(terms.evaluate(a_xyz.data(), b_xyz[k].data()));
  }
  ASSERT_NE(alone[0].vdw, alone[1].vdw) << "the placements must differ";
  // Atoms of a in reach (within the cutoff and a margin) of some atom of b in placements
  // [from, to).
  const auto rowsInReach = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
      bool near = c.cutoff <= 0.0;
      for (std::size_t k = from; k < to; ++k)
      {
        for (const auto& q : b_points[k])
        {
          const double dx = a_wide[i][0] - q[0];
          const double dy = a_wide[i][1] - q[1];
          const double dz = a_wide[i][2] - q[2];
          near = near || std::sqrt(dx * dx + dy * dy + dz * dz) <= c.cutoff + 0.01;
        }
      }
      if (near)
      {
        rows.push_back(static_cast<std::uint32_t>(i));
      }
    }
    return rows;
  };
  for (std::size_t count = 1; count <= placements; ++count)
  {
    std::vector<PairTerms> together(count);
    const std::vector<std::uint32_t> rows = rowsInReach(0, count);
    terms.evaluate(a_xyz.data(), b_at.data(), count, rows.data(), rows.size(), together.data());
    for (std::size_t k = 0; k < count; ++k)
    {
      EXPECT_EQ(together[k].vdw, alone[k].vdw) << count << " at once, placement " << k;
      EXPECT_EQ(together[k].es, alone[k].es) << count << " at once, placement " << k;
    }
  }
  // One pass, only the rows of its first placement: the placements whose atoms reach further
  // lose what those rows add, unless every row is in reach of the first.
  const std::size_t pass = PackingPairTerms::placements_at_once;
  const std::vector<std::uint32_t> first = rowsInReach(0, 1);
  if (first.size() < rowsInReach(0, pass).size())
  {
    std::vector<PairTerms> partial(pass);
    terms.evaluate(a_xyz.data(), b_at.data(), pass, first.data(), first.size(), partial.data());
    EXPECT_EQ(partial[0].vdw, alone[0].vdw);
    bool changed = false;
    for (std::size_t k = 1; k < pass; ++k)
    {
      changed = changed || partial[k].vdw != alone[k].vdw || partial[k].es != alone[k].es;
    }
    EXPECT_TRUE(changed) << "the rows given must be the rows computed";
  }
  // Each row taken only in the placements it reaches: the same sums; a row marked for none
  // of them but the first loses what it adds to the others.
  for (std::size_t count = 1; count <= placements; ++count)
  {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> reached_by;
    std::vector<std::uint8_t> first_only;
    for (std::size_t from = 0; from < count; from += pass)
    {
      const std::size_t to = std::min(count, from + pass);
      for (std::uint32_t i : rowsInReach(from, to))
      {
        std::uint8_t bits = 0;
        for (std::size_t k = from; k < to; ++k)
        {
          const std::vector<std::uint32_t> own = rowsInReach(k, k + 1);
          bits |= std::binary_search(own.begin(), own.end(), i) ? 1U << (k - from) : 0U;
        }
        rows.push_back(i);
        reached_by.push_back(bits);
        first_only.push_back(1U);
      }
      std::vector<PairTerms> together(to - from);
      std::vector<PairTerms> first_marked(to - from);
      const std::size_t in_pass = rows.size();
      terms.evaluate(a_xyz.data(), b_at.data() + from, to - from, rows.data(), in_pass,
                     together.data(), reached_by.data());
      terms.evaluate(a_xyz.data(), b_at.data() + from, to - from, rows.data(), in_pass,
                     first_marked.data(), first_only.data());
      bool changed = false;
      for (std::size_t k = from; k < to; ++k)
      {
        EXPECT_EQ(together[k - from].vdw, alone[k].vdw) << count << " placements, " << k;
        EXPECT_EQ(together[k - from].es, alone[k].es) << count << " placements, " << k;
        changed = changed || (k > from && first_marked[k - from].vdw != alone[k].vdw);
      }
      EXPECT_EQ(first_marked[0].vdw, alone[from].vdw);
      EXPECT_TRUE(to - from == 1 || changed) << "the placements' marks must be read";
      rows.clear();
      reached_by.clear();
      first_only.clear();
    }
  }
  // No rows: nothing is computed.
  PairTerms none;
  terms.evaluate(a_xyz.data(), b_at.data(), 1, nullptr, 0, &none);
  ASSERT_NE(alone[0].vdw, 0.0);
  EXPECT_EQ(none.vdw, 0.0);
  EXPECT_EQ(none.es, 0.0);
  // Built for the double forms only, the float ones refuse.
  const std::vector<float> a_float = layout<float>(a_wide, PackingPairTerms::floatPaddedCount(a.size()));
  const std::vector<float> b_float = layout<float>(b_points[0], PackingPairTerms::floatPaddedCount(b.size()));
  EXPECT_THROW(terms.evaluateFloat(a_float.data(), b_float.data()), EnergyError);
}

INSTANTIATE_TEST_SUITE_P(
  PackingPairTerms, FloatLanes,
  ::testing::Values(FloatCase{"ClashesCutoff10", 10.0, true, 1, 13, 11, 4.0},
                    FloatCase{"WellAndBeyondCutoff6", 6.0, true, 2, 9, 17, 12.0},
                    FloatCase{"PlainDielectricNoCutoff", 0.0, false, 3, 21, 5, 8.0},
                    FloatCase{"OneAtomEachSide", 10.0, false, 4, 1, 1, 3.0},
                    FloatCase{"ExactlyOneBlock", 8.0, true, 5, 8, 16, 6.0}),
  [](const ::testing::TestParamInfo<FloatCase>& param) { return std::string(param.param.name); });
