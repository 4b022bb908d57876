/*
 * Scores the van-der-Waals energy between the side chains of two molecules. setupLigand() fills
 * the backbone name set, and updateScore() then refreshes the working copies and hands their
 * side-chain atoms to the base class.
 */
#include "conformerPairVDWComponent.h"

#include "conformerPairScore.h"
#include "sideChainAtoms.h"

#include <iostream>

ConformerPairVDWComponent::ConformerPairVDWComponent()
  : backbone_names_(4, 3), side_chains_(std::make_unique<cpair_detail::SideChainLists>())
{
}

ConformerPairVDWComponent::ConformerPairVDWComponent(BALL::ScoringFunction& sf)
  : VDWComponent(sf), backbone_names_(4, 3),
    side_chains_(std::make_unique<cpair_detail::SideChainLists>())
{
}

ConformerPairVDWComponent::~ConformerPairVDWComponent() = default;

void ConformerPairVDWComponent::setupLigand()
{
  backbone_names_ = cpair_detail::backboneNames();
  VDWComponent::setupLigand();
  // The kept lists depend on the name set and point into the working copies, so they are dropped
  // after the base setup.
  side_chains_->invalidate();
  // A parent of another class is only reported; the setup stands.
  if (dynamic_cast<ConformerPairScore*>(getScoringFunction()) == nullptr)
  {
    std::cerr << "Parent ScoringFunction of ConformerPairVDWComponent "
              << "is not of class ConformerPairScore\n";
  }
}

double ConformerPairVDWComponent::updateScore()
{
  const auto [receptor_side, ligand_side] = side_chains_->update(
    getScoringFunction(), receptor_copy_.get(), ligand_copy_.get(), backbone_names_);
  const double energy = calculateBindingVDWEnergy(receptor_side, ligand_side);
  score_ = energy;
  return energy;
}
