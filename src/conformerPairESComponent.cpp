#include "conformerPairESComponent.h"

ConformerPairESComponent::ConformerPairESComponent() = default;

ConformerPairESComponent::ConformerPairESComponent(BALL::ScoringFunction& sf)
  : SideChainComponent<ESScoringComponent>(sf)
{
}

// Defined here because unique_ptr needs the complete SideChainLists type to delete it.
ConformerPairESComponent::~ConformerPairESComponent() = default;
