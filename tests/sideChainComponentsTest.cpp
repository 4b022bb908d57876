// The two side-chain components: which atoms count, how positions reach the working copies,
// and the parent-type diagnostic.

#include "testStructures.h"

#include <conformerPairESComponent.h>
#include <conformerPairScore.h>
#include <conformerPairVDWComponent.h>

#include <BALL/KERNEL/PDBAtom.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using testing_support::buildResidue;

namespace
{
  /// A van der Waals component whose working copy and name set the tests can see.
  class VisibleVDW : public ConformerPairVDWComponent
  {
  public:
    using ConformerPairVDWComponent::ConformerPairVDWComponent;
    BALL::AtomContainer* receptorCopy() const { return receptor_copy_.get(); }
    BALL::Size backboneNameCount() const { return backbone_names_.getSize(); }
  };

  // One row of the name table; `counted` means that the atom must give non-zero scores in both
  // components.
  struct AtomCase
  {
    const char* residue;
    const char* atom;
    bool counted;
  };

  /// An alanine CB 4 A from a lysine NZ, each the only atom of its molecule.
  struct ProbePair
  {
    ProbePair()
    {
      // The CB sits at the origin and the NZ at x = 4, so the 4 A gap lies along one axis and
      // moving an atom in x changes it directly.
      buildResidue(first, "ALA", {{"CB", BALL::Vector3(0, 0, 0)}});
      buildResidue(second, "LYS", {{"NZ", BALL::Vector3(4, 0, 0)}});
    }
    BALL::Molecule first;
    BALL::Molecule second;
    BALL::Options options;
  };

  /// Both scores of one atom of `residue` 4 A from a lysine NZ, through ConformerPairScore.
  std::pair<double, double> singleAtomScores(const AtomCase& c, bool atom_on_receptor_side)
  {
    BALL::Molecule probe;
    BALL::Molecule tested;
    buildResidue(probe, "LYS", {{"NZ", BALL::Vector3(4, 0, 0)}});
    buildResidue(tested, c.residue, {{c.atom, BALL::Vector3(0, 0, 0)}});
    BALL::Options options;
    // Both operands are lvalues of one type, so the conditional selects one of the two molecules
    // themselves and makes no copy. Swapping them moves the tested atom between the first and
    // second molecule while the distance stays 4 A.
    ConformerPairScore score(atom_on_receptor_side ? tested : probe,
                             atom_on_receptor_side ? probe : tested, options);
    score.calculateScore();
    return {score.getVDWScore(), score.getESScore()};
  }
}

TEST(ConformerPairComponents, OnlyTheNineBackboneNamesAreLeftOut)
{
  // The nine false rows are the whole excluded set. The true rows are near misses: HA2 and HA3
  // differ from 2HA and 3HA just in digit order, and " CA" has a leading blank, so a comparison
  // that trims or normalises names would fail here.
  const AtomCase cases[] = {
    {"ALA", "CA", false},  {"ALA", "C", false},   {"ALA", "N", false},   {"ALA", "H", false},
    {"ALA", "O", false},   {"ALA", "HA", false},  {"GLY", "1HA", false}, {"GLY", "2HA", false},
    {"GLY", "3HA", false}, {"ALA", "CB", true},   {"ALA", "OXT", true},  {"GLY", "HA2", true},
    {"GLY", "HA3", true},  {"ALA", " CA", true}};
  for (const AtomCase& c : cases)
  {
    for (const bool receptor_side : {true, false})
    {
      const auto [vdw, es] = singleAtomScores(c, receptor_side);
      // Each molecule has a single atom, so leaving out the tested one leaves no pair and the sum
      // is exactly 0.0. That is why an exact comparison works without a tolerance.
      EXPECT_EQ(vdw != 0.0, c.counted) << c.residue << ":'" << c.atom << "' vdW " << vdw;
      EXPECT_EQ(es != 0.0, c.counted) << c.residue << ":'" << c.atom << "' ES " << es;
    }
  }
}

TEST(ConformerPairComponents, PositionsReachTheWorkingCopyByRank)
{
  BALL::Molecule first;
  BALL::Molecule second;
  // The order of the list matters: CB gets rank 0 and HA rank 1. HA is a backbone name, yet it
  // still takes a place in the working copy, as the checks at the end show.
  buildResidue(first, "ALA", {{"CB", BALL::Vector3(0, 0, 0)}, {"HA", BALL::Vector3(0, 1, 0)}});
  buildResidue(second, "LYS", {{"NZ", BALL::Vector3(4, 0, 0)}});
  BALL::Options options;
  ConformerPairScore score(first, second, options);
  // The scoring function takes over the component on insertion; `probe` is then a borrowed
  // pointer, to be used while `score` lives.
  auto* probe = new VisibleVDW(score);
  score.insertComponent(probe);
  score.setLigand(second); // sets the new component up like the others

  // The molecule loses its first atom: its remaining atom now pairs with the copy's first.
  BALL::Atom* cb = &*first.beginAtom();
  cb->destroy();
  delete cb;
  // HA has become the molecule's first atom, so its new position must land on the copy's rank 0,
  // which is CB. Matching by name would move the copy's HA instead.
  first.beginAtom()->setPosition(BALL::Vector3(7, 7, 7));
  const double returned = probe->updateScore();
  EXPECT_EQ(returned, probe->getRawScore());

  auto copied = probe->receptorCopy()->beginAtom();
  EXPECT_EQ(copied->getName(), "CB");
  EXPECT_EQ(copied->getPosition(), BALL::Vector3(7, 7, 7));
  ++copied;
  EXPECT_EQ(copied->getName(), "HA");
  EXPECT_EQ(copied->getPosition(), BALL::Vector3(0, 1, 0)); // beyond the molecule's atoms: kept
}

TEST(ConformerPairComponents, ExtraMoleculeAtomsAreIgnored)
{
  ProbePair pair;
  BALL::Molecule& first = pair.first;
  BALL::Molecule& second = pair.second;
  BALL::Options& options = pair.options;
  ConformerPairScore score(first, second, options);
  // The first calculation fixes the baseline while molecule and working copy still have the same
  // number of atoms.
  score.calculateScore();
  const double before = score.getVDWScore();
  auto* extra = new BALL::PDBAtom;
  extra->setName("CB");
  // At x = 3.5 this atom is only 0.5 A from the NZ at x = 4, so the van der Waals score would
  // change sharply if it were counted. It has rank 1, for which the copy made earlier has no
  // partner.
  extra->setPosition(BALL::Vector3(3.5F, 0, 0));
  first.beginAtom()->getResidue()->insert(*extra);
  score.calculateScore();
  EXPECT_EQ(score.getVDWScore(), before);
}

TEST(ConformerPairComponents, RepeatedSetupKeepsExactlyNineNames)
{
  ProbePair pair;
  BALL::Molecule& first = pair.first;
  BALL::Molecule& second = pair.second;
  BALL::Options& options = pair.options;
  ConformerPairScore score(first, second, options);
  auto* probe = new VisibleVDW(score);
  score.insertComponent(probe);
  // Insertion alone does not fill the name set; setupLigand() does. The second call must leave 9
  // names, where an accumulating list would reach 18.
  EXPECT_EQ(probe->backboneNameCount(), 0U);
  probe->setupLigand();
  probe->setupLigand();
  EXPECT_EQ(probe->backboneNameCount(), 9U);
}

TEST(ConformerPairComponents, VdWComponentOutsideConformerPairScoreSaysSoAndStillScores)
{
  ProbePair pair;
  BALL::Molecule& first = pair.first;
  BALL::Molecule& second = pair.second;
  BALL::Options& options = pair.options;
  ConformerPairScore reference(first, second, options);
  reference.calculateScore();

  BALL::ScoringFunction plain(first, second, options);
  auto* vdw = new ConformerPairVDWComponent(plain);
  auto* es = new ConformerPairESComponent(plain);
  plain.insertComponent(vdw);
  // Neither component is set up yet. The setLigand() calls below do that, so the capture of stderr
  // has to start before them.
  plain.insertComponent(es);
  ::testing::internal::CaptureStderr();
  plain.setLigand(second);
  plain.setLigand(second);
  // Two setups give the message twice, once per call, and the ES component adds nothing. The
  // comparison covers the whole captured text, so any other output on stderr fails the test too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Parent ScoringFunction of ConformerPairVDWComponent is not of class "
            "ConformerPairScore\n"
            "Parent ScoringFunction of ConformerPairVDWComponent is not of class "
            "ConformerPairScore\n");
  // The parent type affects the message but not the number: the same pair under ConformerPairScore
  // must give exactly equal values.
  EXPECT_EQ(vdw->updateScore(), reference.getVDWScore());
  EXPECT_EQ(es->updateScore(), reference.getESScore());
}
