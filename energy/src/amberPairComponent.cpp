#include "amberPairComponent.h"

#include "amberParameters.h"
#include "componentSetup.h"
#include "energyError.h"
#include "pairEnergy.h"
#include "workingCopies.h"

#include <string>

namespace
{
  cpair_energy::kernel::Terms kernelTerm(bool lennard_jones)
  {
    return lennard_jones ? cpair_energy::kernel::lennard_jones_term
                         : cpair_energy::kernel::coulomb_term;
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
  BALL::ScoringFunction& function = cpair_energy::owningScoringFunction(*this, class_name_);
  const cpair_energy::EnergySettings settings =
    cpair_energy::readEnergySettings(*function.getOptionsToModify());
  auto receptor = cpair_energy::deepCopy(function.getFirstMolecule());
  auto ligand = cpair_energy::deepCopy(function.getSecondMolecule());
  const cpair_energy::kernel::Terms own_term = kernelTerm(term_ == Term::lennard_jones);
  auto share = cpair_energy::sharedState(function, own_term);
  cpair_energy::ResolvedTerms resolved = cpair_energy::resolveTerms(
    settings, {receptor.get(), ligand.get()}, own_term, share->files);
  energy_ = std::make_unique<cpair_energy::PairEnergy>(settings, std::move(resolved.terms),
                                                       resolved.available, std::move(share));
  receptor_copy_ = std::move(receptor);
  ligand_copy_ = std::move(ligand);
}

double AmberPairComponent::updateScore()
{
  BALL::ScoringFunction& function = cpair_energy::owningScoringFunction(*this, class_name_);
  cpair_energy::copyPositions(function.getFirstMolecule(), receptor_copy_.get());
  cpair_energy::copyPositions(function.getSecondMolecule(), ligand_copy_.get());
  score_ = bindingEnergy_(cpair_energy::allAtoms(receptor_copy_.get()),
                          cpair_energy::allAtoms(ligand_copy_.get()));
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
  return cpair_energy::resolvedParameters(energy_.get(), atoms, class_name_);
}

PairTermSettings AmberPairComponent::pairTermSettings() const
{
  return energy_ ? energy_->settings().pair_terms : PairTermSettings();
}
