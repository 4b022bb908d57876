/*
 * Scores the electrostatics between a receptor and a ligand on private deep copies of the two
 * molecules. setupLigand() reads the options, resolves the Coulomb terms against the copies and
 * builds energy_; updateScore() then only brings the current coordinates into the copies and sums.
 * So setupLigand() has to run before a score is asked for, and again after clear().
 */
#include "esScoringComponent.h"

#include "amberParameters.h"
#include "componentSetup.h"
#include "energyError.h"
#include "pairEnergy.h"
#include "workingCopies.h"

const BALL::String ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC =
  "distance_dependent_dielectric";
const BALL::String ESScoringComponent::Option::CHARGES_FILE = "charges_file";

const bool ESScoringComponent::DefaultOptions::DISTANCE_DEPENDENT_DIELECTRIC = true;
const BALL::String ESScoringComponent::DefaultOptions::CHARGES_FILE = "Amber/amber96.ini";

ESScoringComponent::ESScoringComponent()
{
  setName("amber-electrostatics");
  type_name_ = "ES";
}

ESScoringComponent::ESScoringComponent(BALL::ScoringFunction& sf) : BALL::ScoringComponent(sf)
{
  setName("amber-electrostatics");
  type_name_ = "ES";
}

ESScoringComponent::~ESScoringComponent() = default;

void ESScoringComponent::clear()
{
  // The energy goes first, as its terms were resolved from the atoms of the two copies.
  energy_.reset();
  receptor_copy_.reset();
  ligand_copy_.reset();
  score_ = 0.0;
}

void ESScoringComponent::setupLigand()
{
  BALL::ScoringFunction& function =
    cpair_energy::owningScoringFunction(*this, "ESScoringComponent");
  const cpair_energy::EnergySettings settings =
    cpair_energy::readEnergySettings(*function.getOptionsToModify());
  auto receptor = cpair_energy::deepCopy(function.getFirstMolecule());
  auto ligand = cpair_energy::deepCopy(function.getSecondMolecule());

  auto share = cpair_energy::sharedState(function, cpair_energy::kernel::coulomb_term);
  cpair_energy::ResolvedTerms resolved = cpair_energy::resolveTerms(
    settings, {receptor.get(), ligand.get()}, cpair_energy::kernel::coulomb_term, share->files);
  // Built from locals, so a throw up to here leaves the members as they were. The moves below hand
  // over ownership without changing the addresses of the copied atoms.
  energy_ = std::make_unique<cpair_energy::PairEnergy>(settings, std::move(resolved.terms),
                                                       resolved.available, std::move(share));
  receptor_copy_ = std::move(receptor);
  ligand_copy_ = std::move(ligand);
}

double ESScoringComponent::updateScore()
{
  BALL::ScoringFunction& function =
    cpair_energy::owningScoringFunction(*this, "ESScoringComponent");
  // The parameters belong to the copies, so the new positions must reach them before the sum.
  cpair_energy::copyPositions(function.getFirstMolecule(), receptor_copy_.get());
  cpair_energy::copyPositions(function.getSecondMolecule(), ligand_copy_.get());
  score_ = calculateBindingESEnergy(cpair_energy::allAtoms(receptor_copy_.get()),
                                    cpair_energy::allAtoms(ligand_copy_.get()));
  return score_;
}

void ESScoringComponent::getInterMoleculeAtomPairs(
  const BALL::AtomVector& receptor_atoms, const BALL::AtomVector& ligand_atoms,
  std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const
{
  // Without an energy there is no cutoff to apply, and pairs stays as it came in.
  if (energy_)
  {
    energy_->pairsWithinCutoff(receptor_atoms, ligand_atoms, pairs);
  }
}

double ESScoringComponent::calculateBindingESEnergy(const BALL::AtomVector& receptor_atoms,
                                                    const BALL::AtomVector& ligand_atoms)
{
  if (!energy_)
  {
    // With no atoms on one side the sum is 0 whatever the parameters, so this needs no setup; one
    // atom on each side does, and throws.
    if (receptor_atoms.size() == 0 || ligand_atoms.size() == 0)
    {
      return 0.0;
    }
    throw EnergyError(__FILE__, __LINE__,
                      "ESScoringComponent: energy asked for before setupLigand()");
  }
  return energy_->coulomb(receptor_atoms, ligand_atoms);
}

std::vector<AtomParameters> ESScoringComponent::resolvedParameters(const BALL::AtomVector& atoms) const
{
  return cpair_energy::resolvedParameters(energy_.get(), atoms, "ESScoringComponent");
}

PairTermSettings ESScoringComponent::pairTermSettings() const
{
  // Default settings are reported until setupLigand() has built an energy.
  return energy_ ? cpair_energy::pairTermSettings(energy_->settings()) : PairTermSettings();
}
