#include "sideChainComponent.h"

#include "sideChainAtoms.h"

template <typename Component>
SideChainComponent<Component>::SideChainComponent()
  : backbone_names_(4, 3), side_chains_(std::make_unique<cpair::detail::SideChainLists>())
{
}

template <typename Component>
SideChainComponent<Component>::SideChainComponent(BALL::ScoringFunction& sf)
  : Component(sf), backbone_names_(4, 3),
    side_chains_(std::make_unique<cpair::detail::SideChainLists>())
{
}

template <typename Component>
SideChainComponent<Component>::~SideChainComponent() = default;

template <typename Component>
void SideChainComponent<Component>::setupLigand()
{
  backbone_names_ = cpair::detail::backboneNames();
  Component::setupLigand();
  side_chains_->invalidate();
}

template <typename Component>
double SideChainComponent<Component>::updateScore()
{
  const auto [receptor_side, ligand_side] =
    side_chains_->update(this->getScoringFunction(), this->receptor_copy_.get(),
                         this->ligand_copy_.get(), backbone_names_);
  const double energy = this->bindingEnergy_(receptor_side, ligand_side);
  this->score_ = energy;
  return energy;
}

template class SideChainComponent<VDWComponent>;
template class SideChainComponent<ESScoringComponent>;
