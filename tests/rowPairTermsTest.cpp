// The table's row path (AtomPairTerms::evaluateRow: float lanes, but for the electrostatics of
// strongly charged atom pairs) against the double loops of the scoring components
// (AtomPairTerms::evaluate) on real conformer tables (salt bridges among them), for each physics
// option, and at the cutoff, where no pair may fall on the other side.

#include "testStructures.h"

#include <backboneAtoms.h>
#include <atomPairTerms.h>
#include <atomParameterTable.h>
#include <ballData.h>

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/residue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
  /// The side-chain atoms of each conformer of a set (names as the components leave out).
  struct SideChains
  {
    std::vector<const BALL::Atom*> first_atoms; // of the first conformer, for the parameters
    std::vector<std::vector<BALL::Vector3>> positions;
  };

  SideChains sideChains(const std::vector<BALL::Residue>& conformers)
  {
    SideChains side;
    for (const BALL::Residue& conformer : conformers)
    {
      side.positions.emplace_back();
      for (auto atom = conformer.beginAtom(); +atom; ++atom)
      {
        if (!cpair::energy::isBackboneAtomName(atom->getName()))
        {
          if (&conformer == &conformers.front())
          {
            side.first_atoms.push_back(&*atom);
          }
          side.positions.back().push_back(atom->getPosition());
        }
      }
    }
    return side;
  }

  /// One placement in evaluate()'s layout: x block, y block, z block, each padded.
  std::vector<double> paddedPlacement(const std::vector<BALL::Vector3>& positions)
  {
    const std::size_t padded = AtomPairTerms::paddedCount(positions.size());
    std::vector<double> xyz(3 * padded, 1.0e6);
    for (std::size_t i = 0; i < positions.size(); ++i)
    {
      xyz[i] = positions[i].x;
      xyz[padded + i] = positions[i].y;
      xyz[2 * padded + i] = positions[i].z;
    }
    return xyz;
  }

  std::vector<float> flatPlacements(const std::vector<std::vector<BALL::Vector3>>& placements)
  {
    std::vector<float> xyz;
    for (const auto& positions : placements)
    {
      for (const BALL::Vector3& position : positions)
      {
        xyz.insert(xyz.end(), {position.x, position.y, position.z});
      }
    }
    return xyz;
  }

  struct Deviation
  {
    double worst = 0.0;     // |row - double| / max(|double|, 1)
    double largest = 0.0;   // largest |E| met
    std::size_t cells = 0;
    bool finite = true;
  };

  /// Every pair of the table rows x columns both ways, both terms.
  Deviation compareTable(const std::vector<BALL::Residue>& rows,
                         const std::vector<BALL::Residue>& columns, const BALL::Options& options)
  {
    const AtomParameterTable table(options);
    const SideChains a = sideChains(rows);
    const SideChains b = sideChains(columns);
    const AtomPairTerms terms(table.settings(), table.lookup(a.first_atoms),
                              table.lookup(b.first_atoms));
    const RowPlacements placements(b.first_atoms.size(), b.positions.size(),
                                   flatPlacements(b.positions));
    std::vector<std::vector<double>> b_padded;
    for (const auto& positions : b.positions)
    {
      b_padded.push_back(paddedPlacement(positions));
    }
    Deviation deviation;
    std::vector<float> vdw(columns.size());
    std::vector<float> es(columns.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
      const std::vector<float> row_xyz = flatPlacements({a.positions[r]});
      terms.evaluateRow(row_xyz.data(), placements, vdw.data(), es.data());
      const std::vector<double> a_padded = paddedPlacement(a.positions[r]);
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        const PairTerms exact = terms.evaluate(a_padded.data(), b_padded[c].data());
        for (const auto& [single, reference] : {std::pair<double, double>{vdw[c], exact.vdw},
                                                std::pair<double, double>{es[c], exact.es}})
        {
          deviation.finite = deviation.finite && std::isfinite(single);
          deviation.worst = std::max(deviation.worst, std::fabs(single - reference)
                                                        / std::max(std::fabs(reference), 1.0));
          deviation.largest = std::max(deviation.largest, std::fabs(reference));
        }
        ++deviation.cells;
      }
    }
    return deviation;
  }

  struct PhysicsCase
  {
    const char* name;
    std::vector<std::pair<const char*, const char*>> options;
  };

  class RowPairTerms : public ::testing::TestWithParam<PhysicsCase>
  {
  protected:
    static void SetUpTestSuite() { BallData::ensureDataPath(); }
  };
}

TEST_P(RowPairTerms, RowsStayWithinTheTolerance)
{
  BALL::Options options;
  for (const auto& [key, value] : GetParam().options)
  {
    options.set(key, value);
  }
  const std::vector<BALL::Residue> arg53 = testing_support::rotamers(53, 81);
  const std::vector<BALL::Residue> lys46 = testing_support::rotamers(46, 40);
  const std::vector<BALL::Residue> asp50 = testing_support::rotamers(50, 9);
  const std::vector<BALL::Residue> phe22 = testing_support::rotamers(22, 4);
  const std::vector<BALL::Residue> phe33 = testing_support::rotamers(33, 4);
  // The same set twice pairs every rotamer with its own copy: their atoms coincide.
  const std::vector<std::pair<const std::vector<BALL::Residue>*, const std::vector<BALL::Residue>*>>
    tables = {{&arg53, &lys46}, {&asp50, &arg53}, {&phe22, &phe33}, {&lys46, &lys46}};
  double largest = 0.0;
  for (const auto& [rows, columns] : tables)
  {
    const Deviation deviation = compareTable(*rows, *columns, options);
    EXPECT_TRUE(deviation.finite);
    EXPECT_LE(deviation.worst, 2e-5) << deviation.cells << " cells";
    largest = std::max(largest, deviation.largest);
  }
  EXPECT_GT(largest, 1e5); // the tables reach into clashes, where the terms are steep
}

INSTANTIATE_TEST_SUITE_P(
  Physics, RowPairTerms,
  ::testing::Values(PhysicsCase{"Defaults", {}},
                    PhysicsCase{"ConstantDielectric", {{"distance_dependent_dielectric", "false"}}},
                    PhysicsCase{"Softened", {{"vdw_method", "1"}, {"vdw_softening_limit", "3"}}},
                    PhysicsCase{"ShortCutoff", {{"distance_cutoff", "5"}}},
                    PhysicsCase{"NoCutoff", {{"distance_cutoff", "0"}}},
                    PhysicsCase{"RadiusScaling", {{"vdw_radius_scaling", "0.8"}}}),
  [](const auto& instance) { return std::string(instance.param.name); });

struct CutoffCase
{
  const char* name;
  double charge;       // +charge against -charge
  double r_star;       // both atoms
  double sqrt_epsilon; // both atoms
  bool one_direction;  // all placements on one ray: blocks of placements a few 1e-5 A wide
};

class RowPairTermsCutoff : public ::testing::TestWithParam<CutoffCase>
{
};

TEST_P(RowPairTermsCutoff, PairsAtTheCutoffAreDecidedAsInDouble)
{
  // Two atoms (with eps = 4r, opposite unit charges give 0.83 kcal/mol at 10 A): placements of
  // the second within a millionth of the cutoff on all sides, where a single-precision r^2
  // would put some of them on the wrong side. Strongly charged pairs take double distances;
  // weak ones are decided in float and computed again where that is not certain. Placements
  // along one ray fill blocks so narrow that their bounds alone come within 1e-5 A of the
  // cutoff.
  const CutoffCase& pair = GetParam();
  AtomParameters plus;
  plus.charge = pair.charge;
  plus.r_star = pair.r_star;
  plus.sqrt_epsilon = pair.sqrt_epsilon;
  AtomParameters minus = plus;
  minus.charge = -pair.charge;
  const PairTermSettings settings; // cutoff 10 A
  const AtomPairTerms terms(settings, {plus}, {minus});
  std::mt19937 generator(7);
  std::normal_distribution<double> direction(0.0, 1.0);
  std::uniform_real_distribution<double> offset(-1e-5, 1e-5);
  const BALL::Vector3 centre(12.25F, -3.5F, 7.75F);
  std::vector<std::vector<BALL::Vector3>> placements;
  for (int k = 0; k < 4000; ++k)
  {
    const double x = pair.one_direction ? 1.0 : direction(generator);
    const double y = pair.one_direction ? 2.0 : direction(generator);
    const double z = pair.one_direction ? -2.0 : direction(generator);
    const double scale = (10.0 + offset(generator)) / std::sqrt(x * x + y * y + z * z);
    placements.push_back({BALL::Vector3(static_cast<float>(centre.x + x * scale),
                                        static_cast<float>(centre.y + y * scale),
                                        static_cast<float>(centre.z + z * scale))});
  }
  const RowPlacements columns(1, placements.size(), flatPlacements(placements));
  std::vector<float> vdw(placements.size());
  std::vector<float> es(placements.size());
  const std::vector<float> row = {centre.x, centre.y, centre.z};
  terms.evaluateRow(row.data(), columns, vdw.data(), es.data());
  const std::vector<double> a_padded = paddedPlacement({centre});
  std::size_t inside = 0;
  for (std::size_t k = 0; k < placements.size(); ++k)
  {
    const PairTerms exact = terms.evaluate(a_padded.data(), paddedPlacement(placements[k]).data());
    inside += exact.es != 0.0 || exact.vdw != 0.0 ? 1 : 0;
    // A pair on the wrong side would be off by the whole term: 0.83 charge^2 kcal/mol in the
    // electrostatics, 2e-4 kcal/mol or more in the van der Waals term.
    EXPECT_NEAR(es[k], exact.es, 1e-6) << "placement " << k;
    EXPECT_NEAR(vdw[k], exact.vdw, 1e-7) << "placement " << k;
    EXPECT_EQ(vdw[k] == 0.0F, exact.vdw == 0.0) << "placement " << k;
  }
  // Both sides of the cutoff were met.
  EXPECT_GT(inside, 1000U);
  EXPECT_LT(inside, 3000U);
}

INSTANTIATE_TEST_SUITE_P(
  Pairs, RowPairTermsCutoff,
  ::testing::Values(CutoffCase{"UnitCharges", 1.0, 0.0, 0.0, false},
                    CutoffCase{"WeakChargesAndLennardJones", 0.2, 1.9, 0.3, false},
                    CutoffCase{"LennardJonesOnly", 0.0, 2.0, 0.4, false},
                    CutoffCase{"UnitChargesOneDirection", 1.0, 0.0, 0.0, true},
                    CutoffCase{"WeakChargesOneDirection", 0.2, 1.9, 0.3, true}),
  [](const auto& instance) { return std::string(instance.param.name); });

TEST(RowPairTermsSaltBridge, CancellingChargesStayWithinTheTolerance)
{
  // Two checkerboards of charges +-2 e (8 x 8 sites, 2 A apart) in planes 2 A apart, the second
  // shifted by any amount: thousands of terms up to 80 kcal/mol that cancel to totals near
  // zero. Computed with single-precision terms such totals were off by up to 5.8e-5 kcal/mol.
  // Away from the origin, as atoms of a protein are: differences of float coordinates round.
  const double origin = 23.3;
  std::vector<AtomParameters> board(64);
  std::vector<BALL::Vector3> a_positions;
  for (std::size_t k = 0; k < board.size(); ++k)
  {
    board[k].charge = (k % 8 + k / 8) % 2 == 0 ? 2.0 : -2.0;
    board[k].r_star = 1.0;
    board[k].sqrt_epsilon = 0.1;
    a_positions.emplace_back(static_cast<float>(origin + 2.0 * (k % 8)),
                             static_cast<float>(origin - 2.0 * (k / 8)),
                             static_cast<float>(origin));
  }
  const AtomPairTerms terms(PairTermSettings{}, board, board);
  std::mt19937 generator(11);
  std::uniform_real_distribution<double> shift(0.0, 2.0);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::vector<std::vector<BALL::Vector3>> placements;
  for (int k = 0; k < 4000; ++k)
  {
    const double dx = shift(generator);
    const double dy = shift(generator);
    std::vector<BALL::Vector3> b_positions;
    for (std::size_t j = 0; j < board.size(); ++j)
    {
      b_positions.emplace_back(static_cast<float>(origin + 2.0 * (j % 8) + dx + jitter(generator)),
                               static_cast<float>(origin - 2.0 * (j / 8) + dy + jitter(generator)),
                               static_cast<float>(origin + 2.0 + jitter(generator)));
    }
    placements.push_back(b_positions);
  }
  const RowPlacements columns(board.size(), placements.size(), flatPlacements(placements));
  std::vector<float> vdw(placements.size());
  std::vector<float> es(placements.size());
  terms.evaluateRow(flatPlacements({a_positions}).data(), columns, vdw.data(), es.data());
  const std::vector<double> a_padded = paddedPlacement(a_positions);
  double worst = 0.0;
  std::size_t near_zero = 0;
  for (std::size_t k = 0; k < placements.size(); ++k)
  {
    const PairTerms exact = terms.evaluate(a_padded.data(), paddedPlacement(placements[k]).data());
    worst = std::max(worst, std::fabs(es[k] - exact.es) / std::max(std::fabs(exact.es), 1.0));
    worst = std::max(worst, std::fabs(vdw[k] - exact.vdw) / std::max(std::fabs(exact.vdw), 1.0));
    near_zero += std::fabs(exact.es) < 1.0 ? 1 : 0;
  }
  EXPECT_LE(worst, 2e-5);
  EXPECT_GT(near_zero, 5U); // totals that cancel were met
}
