/*
 * Computes the electrostatic energy between the receptor and ligand atom lists that side_chains_
 * supplies. setupLigand marks those lists stale, and updateScore updates them before each
 * calculation.
 */
#include "conformerPairESComponent.h"

#include "sideChainAtoms.h"

ConformerPairESComponent::ConformerPairESComponent()
  : backbone_names_(4, 3), side_chains_(std::make_unique<cpair_detail::SideChainLists>())
{
}

ConformerPairESComponent::ConformerPairESComponent(BALL::ScoringFunction& sf)
  : ESScoringComponent(sf), backbone_names_(4, 3),
    side_chains_(std::make_unique<cpair_detail::SideChainLists>())
{
}

// Defined here because unique_ptr needs the complete SideChainLists type to delete it.
ConformerPairESComponent::~ConformerPairESComponent() = default;

void ConformerPairESComponent::setupLigand()
{
  backbone_names_ = cpair_detail::backboneNames();
  ESScoringComponent::setupLigand();
  side_chains_->invalidate();
}

double ConformerPairESComponent::updateScore()
{
  const auto [receptor_side, ligand_side] = side_chains_->update(
    getScoringFunction(), receptor_copy_.get(), ligand_copy_.get(), backbone_names_);
  const double energy = calculateBindingESEnergy(receptor_side, ligand_side);
  score_ = energy;
  return energy;
}
