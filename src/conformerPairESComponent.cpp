#include "conformerPairESComponent.h"

#include "sideChainAtoms.h"

ConformerPairESComponent::ConformerPairESComponent() : backbone_names_(4, 3) {}

ConformerPairESComponent::ConformerPairESComponent(BALL::ScoringFunction& sf)
  : ESScoringComponent(sf), backbone_names_(4, 3)
{
}

ConformerPairESComponent::~ConformerPairESComponent() = default;

void ConformerPairESComponent::setupLigand()
{
  backbone_names_ = cpair_detail::backboneNames();
  ESScoringComponent::setupLigand();
}

double ConformerPairESComponent::updateScore()
{
  BALL::ScoringFunction* function = getScoringFunction();
  cpair_detail::synchronizePositions(function ? function->getFirstMolecule() : nullptr,
                                     receptor_copy_.get());
  cpair_detail::synchronizePositions(function ? function->getSecondMolecule() : nullptr,
                                     ligand_copy_.get());
  const BALL::AtomVector receptor_side =
    cpair_detail::sideChainAtoms(receptor_copy_.get(), backbone_names_);
  const BALL::AtomVector ligand_side =
    cpair_detail::sideChainAtoms(ligand_copy_.get(), backbone_names_);
  const double energy = calculateBindingESEnergy(receptor_side, ligand_side);
  score_ = energy;
  return energy;
}
