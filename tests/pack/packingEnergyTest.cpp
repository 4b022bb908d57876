// The composition of a value's packing energy from its raw terms: each weight on its own term,
// the rotamer term and the reference energy looked up by the set's amino acid.

#include <packingEnergy.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>

namespace
{
  using cpair::pack::ConformerSet;
  using cpair::pack::PackingEnergy;
  using cpair::pack::PackSettings;
  using cpair::pack::RawTerms;
  using cpair::pack::ValueEnergy;

  struct CompositionCase
  {
    std::string name;
    std::function<void(PackSettings&)> change;
    std::size_t conformer;
    ValueEnergy expected;
    double burial = 0.0;
  };

  void PrintTo(const CompositionCase& test, std::ostream* out) { *out << test.name; }

  class Composition : public ::testing::TestWithParam<CompositionCase>
  {
  };

  TEST_P(Composition, WeighsEachTermOnce)
  {
    PackSettings settings;
    // Keyed by amino acid: the set's HID must find them.
    settings.rotamer_factors = {{"HIS", 2.0}};
    settings.reference_energies = {{"HIS", 1.5}};
    GetParam().change(settings);
    ConformerSet set;
    set.residue_name = "HID";
    set.best_probability = 0.4;
    set.probabilities = {0.4, 0.4 * std::exp(-2.0)};
    const RawTerms raw{-3.0, -8.0, 5.0, -2.0};

    const ValueEnergy energy =
      PackingEnergy(settings).valueEnergy(raw, set, GetParam().conformer, GetParam().burial);
    const ValueEnergy& expected = GetParam().expected;
    EXPECT_DOUBLE_EQ(energy.vdw, expected.vdw);
    EXPECT_DOUBLE_EQ(energy.es, expected.es);
    EXPECT_DOUBLE_EQ(energy.solvation, expected.solvation);
    EXPECT_DOUBLE_EQ(energy.hydrogen_bonds, expected.hydrogen_bonds);
    EXPECT_NEAR(energy.rotamer, expected.rotamer, 1e-12);
    EXPECT_DOUBLE_EQ(energy.reference, expected.reference);
  }

  INSTANTIATE_TEST_SUITE_P(
    PackingEnergy, Composition,
    ::testing::Values(
      // Electrostatics 1 x screening 0.25, solvation 0, hydrogen bonds 1, rotamer 3 x 2 x 2.
      CompositionCase{"Defaults", [](PackSettings&) {}, 1, {-3.0, -2.0, 0.0, -2.0, 12.0, 1.5}},
      CompositionCase{"EachWeightOnItsOwnTerm",
                      [](PackSettings& s) {
                        s.es_weight = 2.0F;
                        s.es_screening = 0.5;
                        s.solvation_weight = 3.0;
                        s.hbond_weight = 0.0;
                        s.rotamer_weight = 0.0;
                      },
                      1,
                      {-3.0, -8.0, 15.0, 0.0, 0.0, 1.5}},
      CompositionCase{"CapBoundsTheRotamerTerm", [](PackSettings& s) { s.rotamer_cap = 1.5; }, 1,
                      {-3.0, -2.0, 0.0, -2.0, 9.0, 1.5}},
      CompositionCase{"MostProbableRotamerIsFree", [](PackSettings&) {}, 0,
                      {-3.0, -2.0, 0.0, -2.0, 0.0, 1.5}},
      CompositionCase{"TypeWithoutReferenceEnergy",
                      [](PackSettings& s) { s.reference_energies = {{"LEU", 4.0}}; }, 0,
                      {-3.0, -2.0, 0.0, -2.0, 0.0, 0.0}},
      CompositionCase{"ReferenceEnergyByBurial",
                      [](PackSettings& s) { s.buried_reference_energies = {{"HIS", 3.5}}; }, 0,
                      {-3.0, -2.0, 0.0, -2.0, 0.0, 3.0}, 0.75},
      CompositionCase{"NoBuriedEnergyKeepsTheExposedOne", [](PackSettings&) {}, 0,
                      {-3.0, -2.0, 0.0, -2.0, 0.0, 1.5}, 1.0}),
    [](const ::testing::TestParamInfo<CompositionCase>& test) { return test.param.name; });
}
