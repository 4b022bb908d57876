// ConformerPairScore: set-up, option defaults, read-outs, the diagnostic, and copies that
// never share components with their source.

#include "testStructures.h"

#include <conformerPairScore.h>
#include <esScoringComponent.h>
#include <vdwComponent.h>

#include <gtest/gtest.h>

#include <string>

using testing_support::isolate;

namespace
{
  /// Exposes the component list that the BALL base owns.
  class InspectableScore : public ConformerPairScore
  {
  public:
    using ConformerPairScore::ConformerPairScore;
    // Read through the base's own list, so it shows at once what set-up, copying and assignment
    // did to the components.
    std::size_t componentCount() const { return scoring_components_.size(); }
    // No range check is made here, so a test asserts componentCount() before it indexes.
    const BALL::ScoringComponent* component(std::size_t k) const { return scoring_components_[k]; }
  };

  // ARG 53 and ASP 50 of bpti, each alone in its own molecule. A score hands back the addresses of
  // these two members, so a pair is declared before its score and outlives it.
  struct SaltBridge
  {
    SaltBridge()
    {
      isolate(testing_support::bptiResidue(53), arg);
      isolate(testing_support::bptiResidue(50), asp);
    }
    BALL::Molecule arg;
    BALL::Molecule asp;
    BALL::Options options;
  };

  // The keys are written out as text and not taken from the Option constants, so a changed
  // constant makes the loops over this list fail.
  const char* const all_keys[] = {"vdw_method",         "ff_param_file",   "atom_types_file",
                                  "vdw_softening_limit", "distance_cutoff", "vdw_radius_scaling",
                                  "distance_dependent_dielectric",        "charges_file"};
}

TEST(ConformerPairScore, DefaultConstructedReadsZero)
{
  // The score is const and holds no components yet, so the read-outs must be const members and
  // must give 0 when there is no term to ask.
  const ConformerPairScore score;
  EXPECT_EQ(score.getVDWScore(), 0.0);
  EXPECT_EQ(score.getESScore(), 0.0);
  EXPECT_EQ(score.getAmberNonBondedScore(), 0.0);
}

TEST(ConformerPairScore, ComponentsInOrderAndReadOutsAddUp)
{
  SaltBridge pair;
  InspectableScore score(pair.arg, pair.asp, pair.options);
  ASSERT_EQ(score.componentCount(), 2U);
  EXPECT_EQ(score.component(0)->getName(), "van-der-Waals");
  EXPECT_EQ(score.component(1)->getName(), "amber-electrostatics");
  EXPECT_EQ(score.getFirstMolecule(), &pair.arg);
  EXPECT_EQ(score.getSecondMolecule(), &pair.asp);

  const double total = score.calculateScore();
  EXPECT_NE(score.getVDWScore(), 0.0);
  // Opposite charges attract, so the sign is known here; the van der Waals term may have either
  // sign in a close contact and is only checked to be non-zero.
  EXPECT_LT(score.getESScore(), 0.0);
  // This sum adds the same two doubles as the read-out and can be compared exactly; the total from
  // calculateScore() gets a tolerance below, as it may be summed differently.
  EXPECT_EQ(score.getAmberNonBondedScore(), score.getVDWScore() + score.getESScore());
  EXPECT_NEAR(total, score.getAmberNonBondedScore(), 1e-9);
}

TEST(ConformerPairScore, ReadOutsFollowMovedAtoms)
{
  SaltBridge pair;
  ConformerPairScore score(pair.arg, pair.asp, pair.options);
  score.calculateScore();
  const double close = score.getESScore();
  // Only ASP is shifted: moving both molecules alike would keep every distance, and so the energy.
  for (auto atom = pair.asp.beginAtom(); +atom; ++atom)
  {
    atom->setPosition(atom->getPosition() + BALL::Vector3(4.0F, 0.0F, 0.0F));
  }
  EXPECT_EQ(score.getESScore(), close); // nothing is evaluated by a read-out
  score.calculateScore();
  EXPECT_NE(score.getESScore(), close);
}

TEST(ConformerPairScore, CallerOptionsSurviveAndAbsentKeysGetDefaults)
{
  SaltBridge pair;
  pair.options.set(VDWComponent::Option::DISTANCE_CUTOFF, "6.5");
  // The default dielectric depends on distance, so a set-up that overwrote the caller's value
  // would turn this back to true.
  pair.options.setBool(ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC, false);
  ConformerPairScore score(pair.arg, pair.asp, pair.options);
  const BALL::Options installed = score.getOptions();
  EXPECT_EQ(installed.get(VDWComponent::Option::DISTANCE_CUTOFF), "6.5");
  EXPECT_FALSE(installed.getBool(ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC));
  for (const char* key : all_keys)
  {
    EXPECT_TRUE(installed.has(key)) << key;
  }
  EXPECT_EQ(installed.getInteger(VDWComponent::Option::VDW_METHOD), VDWComponent::DefaultOptions::VDW_METHOD);
  EXPECT_EQ(installed.get(ESScoringComponent::Option::CHARGES_FILE), "Amber/amber96.ini");
  EXPECT_FALSE(pair.options.has(ESScoringComponent::Option::CHARGES_FILE)); // caller's untouched
}

TEST(ConformerPairScore, SpecificSetupWithoutMoleculesSaysSoAfterInstalling)
{
  InspectableScore score;
  ::testing::internal::CaptureStderr();
  // A false return does not mean that nothing happened: the options and both components are
  // installed before the missing molecules are reported.
  const bool ready = score.specificSetup();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "I don't know what the protein and the ligand is.\n");
  EXPECT_FALSE(ready);
  EXPECT_EQ(score.componentCount(), 2U);
  for (const char* key : all_keys)
  {
    EXPECT_TRUE(score.getOptions().has(key)) << key;
  }
}

TEST(ConformerPairScore, EverySpecificSetupAddsTwoComponents)
{
  SaltBridge pair;
  InspectableScore score(pair.arg, pair.asp, pair.options);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(score.specificSetup());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The constructor has already run the set-up once and a repeat appends without clearing, so 2 +
  // 2 = 4 components.
  EXPECT_EQ(score.componentCount(), 4U);
}

TEST(ConformerPairScore, CopiesShareNoComponents)
{
  SaltBridge pair;
  auto original = std::make_unique<InspectableScore>(pair.arg, pair.asp, pair.options);
  original->calculateScore();
  const double es = original->getESScore();

  InspectableScore copy(*original);
  EXPECT_EQ(copy.componentCount(), 0U);
  EXPECT_EQ(copy.getAmberNonBondedScore(), 0.0);
  EXPECT_EQ(copy.getFirstMolecule(), &pair.arg);

  // Starts with swapped molecules and two components of its own, which the assignment has to drop.
  InspectableScore assigned(pair.asp, pair.arg, pair.options);
  assigned = *original;
  EXPECT_EQ(assigned.componentCount(), 0U);
  EXPECT_EQ(assigned.getESScore(), 0.0);

  // The source is unharmed and outlives nothing it shares: destroy it first.
  EXPECT_EQ(original->componentCount(), 2U);
  EXPECT_EQ(original->getESScore(), es);
  // Had a copy kept a component of the source, the read-out below or the copy's destructor would
  // now touch freed memory.
  original.reset();
  EXPECT_EQ(copy.getVDWScore(), 0.0);
}

TEST(ConformerPairScore, SelfAssignmentChangesNothing)
{
  SaltBridge pair;
  InspectableScore score(pair.arg, pair.asp, pair.options);
  score.calculateScore();
  const double vdw = score.getVDWScore();
  InspectableScore& same = score;
  // Assigning from another score leaves the target without components; done here, that would empty
  // score itself.
  score = same;
  EXPECT_EQ(score.componentCount(), 2U);
  EXPECT_EQ(score.getVDWScore(), vdw);
  EXPECT_NEAR(score.calculateScore(), score.getAmberNonBondedScore(), 1e-9);
}
