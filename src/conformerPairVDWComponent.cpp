#include "conformerPairVDWComponent.h"

#include "conformerPairScore.h"

#include <iostream>

ConformerPairVDWComponent::ConformerPairVDWComponent() = default;

ConformerPairVDWComponent::ConformerPairVDWComponent(BALL::ScoringFunction& sf)
  : SideChainComponent<VDWComponent>(sf)
{
}

ConformerPairVDWComponent::~ConformerPairVDWComponent() = default;

void ConformerPairVDWComponent::setupLigand()
{
  SideChainComponent<VDWComponent>::setupLigand();
  if (dynamic_cast<ConformerPairScore*>(getScoringFunction()) == nullptr)
  {
    std::cerr << "Parent ScoringFunction of ConformerPairVDWComponent "
              << "is not of class ConformerPairScore\n";
  }
}
