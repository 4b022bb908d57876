#include "amberPairComponent.h"

#include "amberParameters.h"
#include "componentSetup.h"
#include "energyError.h"
#include "pairEnergy.h"
#include "workingCopies.h"

#include <string>

namespace
{
  cpair::energy::kernel::Terms kernelTerm(bool lennard_jones)
  {
    return lennard_jones ? cpair::energy::kernel::lennard_jones_term
                         : cpair::energy::kernel::coulomb_term;
  }
}

AmberPairComponent::AmberPairComponent(Term term, const char* class_name, const char* name,
                                       const char* type_name)
  : term_(term), class_name_(class_name)
{
  setName(name);
  type_name_ = type_name;
}

AmberPairComponent::AmberPairComponent(BALL::ScoringFunction& sf, Term term,
                                       const char* class_name, const char* name,
                                       const char* type_name)
  : BALL::ScoringComponent(sf), term_(term), class_name_(class_name)
{
  setName(name);
  type_name_ = type_name;
}

AmberPairComponent::~AmberPairComponent() = default;

void AmberPairComponent::clear()
{
  energy_.reset();
  receptor_copy_.reset();
  ligand_copy_.reset();
  score_ = 0.0;
}

void AmberPairComponent::setupLigand()
{
  BALL::ScoringFunction& function = cpair::energy::owningScoringFunction(*this, class_name_);
  const cpair::energy::EnergySettings settings =
    cpair::energy::readEnergySettings(*function.getOptionsToModify());
  auto receptor = cpair::energy::deepCopy(function.getFirstMolecule());
  auto ligand = cpair::energy::deepCopy(function.getSecondMolecule());
  const cpair::energy::kernel::Terms own_term = kernelTerm(term_ == Term::lennard_jones);
  auto share = cpair::energy::sharedState(function, own_term);
  cpair::energy::ResolvedTerms resolved = cpair::energy::resolveTerms(
    settings, {receptor.get(), ligand.get()}, own_term, share->files);
  energy_ = std::make_unique<cpair::energy::PairEnergy>(settings, std::move(resolved.terms),
                                                       resolved.available, std::move(share));
  receptor_copy_ = std::move(receptor);
  ligand_copy_ = std::move(ligand);
}

double AmberPairComponent::updateScore()
{
  BALL::ScoringFunction& function = cpair::energy::owningScoringFunction(*this, class_name_);
  cpair::energy::copyPositions(function.getFirstMolecule(), receptor_copy_.get());
  cpair::energy::copyPositions(function.getSecondMolecule(), ligand_copy_.get());
  score_ = bindingEnergy_(cpair::energy::allAtoms(receptor_copy_.get()),
                          cpair::energy::allAtoms(ligand_copy_.get()));
  return score_;
}

void AmberPairComponent::getInterMoleculeAtomPairs(
  const BALL::AtomVector& receptor_atoms, const BALL::AtomVector& ligand_atoms,
  std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const
{
  if (energy_)
  {
    energy_->pairsWithinCutoff(receptor_atoms, ligand_atoms, pairs);
  }
}

double AmberPairComponent::bindingEnergy_(const BALL::AtomVector& receptor_atoms,
                                          const BALL::AtomVector& ligand_atoms)
{
  if (!energy_)
  {
    if (receptor_atoms.size() == 0 || ligand_atoms.size() == 0)
    {
      return 0.0;
    }
    throw EnergyError(__FILE__, __LINE__,
                      std::string(class_name_) + ": energy asked for before setupLigand()");
  }
  return term_ == Term::lennard_jones ? energy_->lennardJones(receptor_atoms, ligand_atoms)
                                      : energy_->coulomb(receptor_atoms, ligand_atoms);
}

std::vector<AtomParameters> AmberPairComponent::resolvedParameters(
  const BALL::AtomVector& atoms) const
{
  return cpair::energy::resolvedParameters(energy_.get(), atoms, class_name_);
}

PairTermSettings AmberPairComponent::pairTermSettings() const
{
  return energy_ ? energy_->settings().pair_terms : PairTermSettings();
}
