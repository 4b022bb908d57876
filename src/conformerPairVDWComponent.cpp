#include "conformerPairVDWComponent.h"

#include "conformerPairScore.h"
#include "sideChainAtoms.h"

#include <iostream>

ConformerPairVDWComponent::ConformerPairVDWComponent() : backbone_names_(4, 3) {}

ConformerPairVDWComponent::ConformerPairVDWComponent(BALL::ScoringFunction& sf)
  : VDWComponent(sf), backbone_names_(4, 3)
{
}

ConformerPairVDWComponent::~ConformerPairVDWComponent() = default;

void ConformerPairVDWComponent::setupLigand()
{
  backbone_names_ = cpair_detail::backboneNames();
  VDWComponent::setupLigand();
  if (dynamic_cast<ConformerPairScore*>(getScoringFunction()) == nullptr)
  {
    std::cerr << "Parent ScoringFunction of ConformerPairVDWComponent "
              << "is not of class ConformerPairScore\n";
  }
}

double ConformerPairVDWComponent::updateScore()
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
  const double energy = calculateBindingVDWEnergy(receptor_side, ligand_side);
  score_ = energy;
  return energy;
}
