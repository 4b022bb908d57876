#include "hydrogenBondComponent.h"

#include "amberParameters.h"
#include "workingCopies.h"

#include <BALL/SCORING/COMMON/scoringFunction.h>

const BALL::String HydrogenBondComponent::Option::WELL_DEPTH = "hbond_well_depth";
const BALL::String HydrogenBondComponent::Option::EQUILIBRIUM_DISTANCE =
  "hbond_equilibrium_distance";
const BALL::String HydrogenBondComponent::Option::SWITCH_ON = "hbond_switch_on";
const BALL::String HydrogenBondComponent::Option::CUTOFF = "hbond_cutoff";

const float HydrogenBondComponent::DefaultOptions::WELL_DEPTH = 8.0F;
const float HydrogenBondComponent::DefaultOptions::EQUILIBRIUM_DISTANCE = 2.8F;
const float HydrogenBondComponent::DefaultOptions::SWITCH_ON = 3.5F;
const float HydrogenBondComponent::DefaultOptions::CUTOFF = 4.0F;

namespace
{
  std::vector<const BALL::Atom*> atomsOf(BALL::AtomContainer* container)
  {
    std::vector<const BALL::Atom*> atoms;
    for (BALL::Atom* atom : cpair::energy::allAtoms(container))
    {
      atoms.push_back(atom);
    }
    return atoms;
  }
}

HydrogenBondSettings HydrogenBondComponent::readSettings(const BALL::Options& options)
{
  // The defaults as HydrogenBondSettings writes them, not rounded through the float constants.
  const HydrogenBondSettings defaults;
  HydrogenBondSettings settings;
  settings.well_depth = cpair::energy::readRealOption(options, Option::WELL_DEPTH,
                                                     defaults.well_depth);
  settings.equilibrium_distance = cpair::energy::readRealOption(
    options, Option::EQUILIBRIUM_DISTANCE, defaults.equilibrium_distance);
  settings.switch_on = cpair::energy::readRealOption(options, Option::SWITCH_ON,
                                                    defaults.switch_on);
  settings.cutoff = cpair::energy::readRealOption(options, Option::CUTOFF, defaults.cutoff);
  const HydrogenBondTerm checked(settings); // throws for values the term refuses
  return checked.settings();
}

HydrogenBondComponent::HydrogenBondComponent()
{
  setName("hydrogen-bonds");
  type_name_ = "HB";
}

HydrogenBondComponent::HydrogenBondComponent(BALL::ScoringFunction& sf)
  : BALL::ScoringComponent(sf)
{
  setName("hydrogen-bonds");
  type_name_ = "HB";
}

HydrogenBondComponent::~HydrogenBondComponent() = default;

void HydrogenBondComponent::clear()
{
  // An empty term_ marks the component as not set up. The sites go before the copies whose atoms
  // they point to.
  term_.reset();
  receptor_sites_.clear();
  ligand_sites_.clear();
  receptor_copy_.reset();
  ligand_copy_.reset();
  score_ = 0.0;
}

void HydrogenBondComponent::setupLigand()
{
  BALL::ScoringFunction& function =
    cpair::energy::owningScoringFunction(*this, "HydrogenBondComponent");
  HydrogenBondTerm term(readSettings(*function.getOptionsToModify()));
  auto receptor = cpair::energy::deepCopy(function.getFirstMolecule());
  auto ligand = cpair::energy::deepCopy(function.getSecondMolecule());
  receptor_sites_ = HydrogenBondSites::resolve(atomsOf(receptor.get()));
  ligand_sites_ = HydrogenBondSites::resolve(atomsOf(ligand.get()));
  receptor_copy_ = std::move(receptor);
  ligand_copy_ = std::move(ligand);
  term_ = term;
}

double HydrogenBondComponent::updateScore()
{
  if (!term_)
  {
    score_ = 0.0;
    return score_;
  }
  BALL::ScoringFunction& function =
    cpair::energy::owningScoringFunction(*this, "HydrogenBondComponent");
  cpair::energy::copyPositions(function.getFirstMolecule(), receptor_copy_.get());
  cpair::energy::copyPositions(function.getSecondMolecule(), ligand_copy_.get());
  score_ = term_->evaluate(HydrogenBondSites::positions(receptor_sites_),
                           HydrogenBondSites::positions(ligand_sites_));
  return score_;
}
