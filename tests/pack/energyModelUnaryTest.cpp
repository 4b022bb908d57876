// Unary energies of the energy model against the scoring-function path of `cpair pack`: the
// environment built as a molecule of its own and scored by VDWComponent and ESScoringComponent,
// kept here as the reference.

#include "energyModel.h"
#include "energyTestSupport.h"
#include "../testStructures.h"

#include <ballData.h>
#include <esScoringComponent.h>
#include <vdwComponent.h>

#include <BALL/KERNEL/molecule.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

using pack_testing::Conformers;

namespace reference
{
  // Builds the side chain once from the first conformer and then only moves its atoms, so one
  // scoring function serves the whole set. `conformers` must not be empty, since front() is read
  // before any check, and each conformer must hold the atom names of the first or placeSideChain()
  // throws. Result k belongs to conformer k.
  std::vector<cpair::pack::UnaryEnergy> unaryEnergies(BALL::Molecule& environment,
                                                      const Conformers& conformers,
                                                      const BALL::Options& options)
  {
    std::vector<cpair::pack::UnaryEnergy> energies(conformers.size());
    BALL::Molecule side_chain;
    const std::vector<BALL::Atom*> atoms = pack_testing::buildSideChain(conformers.front(), side_chain);

    BallData::ensureDataPath();
    BALL::Options function_options(options);
    BALL::ScoringFunction function(environment, side_chain, function_options);
    // release() gives the raw pointer away, so nothing in this function deletes the components
    // after this point.
    function.insertComponent(std::make_unique<VDWComponent>(function).release());
    function.insertComponent(std::make_unique<ESScoringComponent>(function).release());
    function.setLigand(side_chain);
    for (std::size_t k = 0; k < conformers.size(); ++k)
    {
      // The atoms have to be in place before calculateScore(), because both components are read
      // from the score just computed.
      pack_testing::placeSideChain(atoms, conformers[k]);
      function.calculateScore();
      energies[k].vdw = function.getComponent("van-der-Waals")->getRawScore();
      energies[k].es = function.getComponent("amber-electrostatics")->getRawScore();
    }
    return energies;
  }
}

namespace
{
  struct UnaryCase
  {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
  };

  // GoogleTest finds this overload by argument-dependent lookup and prints the case name in place
  // of the raw bytes of the struct.
  void PrintTo(const UnaryCase& c, std::ostream* out) { *out << c.name; }

  /// bpti with these residues packed; the positions checked are among them.
  const std::vector<int> packed_numbers = {1, 5, 15, 20, 22, 33, 35, 39, 46, 50, 51, 53};

  struct CheckedPosition
  {
    int number;
    // The number asked of conformersOf(), which throws if the rotamer library holds fewer for that
    // residue.
    std::size_t conformers;
    const char* why;
  };

  // Each entry meets a different neighbourhood. For 51, residue 50 is in `packed_numbers` and
  // contributes only its backbone, while CYS 30 is not and stays whole except for the SG bonded to
  // 51.
  const std::vector<CheckedPosition> checked = {
    {1, 6, "N-terminal chain end"},
    {5, 3, "disulfide partner CYS 55 not packed: its SG is bonded and left out"},
    {51, 3, "disulfide partner CYS 30 not packed; next to packed ASP 50"},
    {22, 6, "between packed residues"},
    {53, 10, "next to packed CYS 51"}};

  class UnaryEnergies : public ::testing::TestWithParam<UnaryCase>
  {
  };
}

// Both paths get the same options, residues, packed set and conformers, so a difference can only
// come from how the energies are computed. The fixed environment and the model are built once and
// reused for every checked position, whereas the reference molecule is rebuilt for each.
TEST_P(UnaryEnergies, EqualTheScoringFunctionPath)
{
  const BALL::Options options = pack_testing::optionsOf(GetParam().options);
  std::vector<const BALL::Residue*> residues;
  for (auto residue = testing_support::bpti().beginResidue(); +residue; ++residue)
  {
    residues.push_back(&*residue);
  }
  std::set<const BALL::Residue*> packed;
  for (int number : packed_numbers)
  {
    packed.insert(&testing_support::bptiResidue(number));
  }

  const AtomParameterTable parameters(options);
  // A cutoff of 0 is replaced by 10.0 for the environment alone, as in NoCutoffPlainDielectric;
  // the model still receives the original settings. With "distance_cutoff" at "6" the environment
  // gets 6.
  const double cutoff = parameters.settings().distance_cutoff;
  const cpair::pack::FixedEnvironment environment(residues, packed, parameters,
                                                  cutoff > 0.0 ? cutoff : 10.0);
  const cpair::pack::EnergyModel model(parameters.settings(), 0.5);
  for (const CheckedPosition& position : checked)
  {
    SCOPED_TRACE(std::to_string(position.number) + ": " + position.why);
    const BALL::Residue& own = testing_support::bptiResidue(position.number);
    const Conformers conformers = pack_testing::conformersOf(position.number, position.conformers);

    BALL::Molecule reference_environment;
    pack_testing::buildEnvironment(residues, packed, own, pack_testing::BondedAtoms::drop,
                                   reference_environment);
    const auto expected = reference::unaryEnergies(reference_environment, conformers, options);

    const cpair::pack::ConformerAtoms set(conformers, parameters);
    // The index counts in `residues`, the vector the environment was built from, and the search
    // compares addresses. A residue that is not in it would give residues.size(), one past the
    // last valid index.
    const auto index = static_cast<std::uint32_t>(
      std::find(residues.begin(), residues.end(), &own) - residues.begin());
    const auto energies =
      model.unary(set, model.environmentOf(set, environment, environment.exclusionsOf(index)));

    // This must stop the test on a mismatch, because the loop below indexes `expected` with
    // positions from `energies`.
    ASSERT_EQ(energies.size(), expected.size());
    // Starts below the limit so that the first conformer can replace it. For a reference of -20
    // the tolerance is 1e-4 + 2e-4 = 3e-4, so a value of -20.0002 has an excess of about -1e-4 and
    // passes.
    double worst = -1.0;
    for (std::size_t k = 0; k < energies.size(); ++k)
    {
      worst = std::max({worst, pack_testing::excess(energies[k].vdw, expected[k].vdw),
                        pack_testing::excess(energies[k].es, expected[k].es)});
    }
    EXPECT_LE(worst, 0.0) << "largest excess over the tolerance, kcal/mol";
    // The environment is felt: an empty or misplaced one would give zeros.
    EXPECT_NE(expected.front().vdw, 0.0);
    EXPECT_NE(expected.front().es, 0.0);
  }
}

// The case names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
  EnergyModel, UnaryEnergies,
  ::testing::Values(
    UnaryCase{"Defaults", {}},
    UnaryCase{"NoCutoffPlainDielectric",
              {{"distance_cutoff", "0"}, {"distance_dependent_dielectric", "false"}}},
    UnaryCase{"SoftenedCutoff6ScaledRadii",
              {{"vdw_method", "1"}, {"vdw_softening_limit", "4"}, {"distance_cutoff", "6"},
               {"vdw_radius_scaling", "0.95"}}}),
  [](const ::testing::TestParamInfo<UnaryCase>& param) { return std::string(param.param.name); });

// With the packing repulsion the unary energies are computed several conformers a pass with the
// environment atoms out of reach left out: each conformer's sums are still the very numbers of
// the plain double loop over the whole environment.
TEST_P(UnaryEnergies, WithThePackingRepulsionEqualTheWholeLoopBitForBit)
{
  const BALL::Options options = pack_testing::optionsOf(GetParam().options);
  std::vector<const BALL::Residue*> residues;
  for (auto residue = testing_support::bpti().beginResidue(); +residue; ++residue)
  {
    residues.push_back(&*residue);
  }
  std::set<const BALL::Residue*> packed;
  for (int number : packed_numbers)
  {
    packed.insert(&testing_support::bptiResidue(number));
  }
  const AtomParameterTable parameters(options);
  const double cutoff = parameters.settings().distance_cutoff;
  const cpair::pack::FixedEnvironment environment(residues, packed, parameters,
                                                  cutoff > 0.0 ? cutoff : 10.0);
  const RepulsionSettings repulsion;
  const cpair::pack::EnergyModel model(parameters.settings(), 0.5, repulsion);
  for (const CheckedPosition& position : checked)
  {
    SCOPED_TRACE(std::to_string(position.number) + ": " + position.why);
    const BALL::Residue& own = testing_support::bptiResidue(position.number);
    const Conformers conformers = pack_testing::conformersOf(position.number, position.conformers);
    const cpair::pack::ConformerAtoms set(conformers, parameters);
    const auto index = static_cast<std::uint32_t>(
      std::find(residues.begin(), residues.end(), &own) - residues.begin());
    const cpair::pack::AtomList around =
      model.environmentOf(set, environment, environment.exclusionsOf(index));
    const auto energies = model.unary(set, around);

    const PackingPairTerms whole(parameters.settings(), repulsion, around.parameters,
                                 set.parameters());
    ASSERT_EQ(energies.size(), conformers.size());
    for (std::size_t k = 0; k < energies.size(); ++k)
    {
      const PairTerms expected = whole.evaluate(around.positions.data(), set.positions(k));
      EXPECT_EQ(energies[k].vdw, expected.vdw) << "conformer " << k;
      EXPECT_EQ(energies[k].es, expected.es) << "conformer " << k;
    }
    EXPECT_NE(energies.front().vdw, 0.0);
    EXPECT_NE(energies.front().es, 0.0);
  }
}
