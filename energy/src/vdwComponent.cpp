/*
 * Computes the van der Waals energy between the two molecules of a scoring function, working on
 * private copies of both. setupLigand() makes the copies, resolves the Lennard-Jones terms for
 * them and builds the energy object; updateScore() then only carries the current positions into
 * the copies and evaluates their atoms. setupLigand() therefore has to run before the first real
 * evaluation, and again after clear() or after atoms are added to or removed from either molecule.
 */
#include "vdwComponent.h"

#include "amberParameters.h"
#include "componentSetup.h"
#include "pairEnergy.h"
#include "workingCopies.h"
#include "energyError.h"


const BALL::String VDWComponent::Option::VDW_METHOD = "vdw_method";
const BALL::String VDWComponent::Option::FF_PARAM_FILE = "ff_param_file";
const BALL::String VDWComponent::Option::ATOM_TYPES_FILE = "atom_types_file";
const BALL::String VDWComponent::Option::VDW_SOFTENING_LIMIT = "vdw_softening_limit";
const BALL::String VDWComponent::Option::DISTANCE_CUTOFF = "distance_cutoff";
const BALL::String VDWComponent::Option::VDW_RADIUS_SCALING = "vdw_radius_scaling";

const int VDWComponent::DefaultOptions::VDW_METHOD = 0;
const BALL::String VDWComponent::DefaultOptions::FF_PARAM_FILE = "Amber/amber96.ini";
const BALL::String VDWComponent::DefaultOptions::ATOM_TYPES_FILE = "Amber/amber96.ini";
const float VDWComponent::DefaultOptions::VDW_SOFTENING_LIMIT = 10.0F;
const float VDWComponent::DefaultOptions::DISTANCE_CUTOFF = 10.0F;
const float VDWComponent::DefaultOptions::VDW_RADIUS_SCALING = 1.0F;

VDWComponent::VDWComponent()
{
  setName("van-der-Waals");
  type_name_ = "vdW";
}

VDWComponent::VDWComponent(BALL::ScoringFunction& sf) : BALL::ScoringComponent(sf)
{
  setName("van-der-Waals");
  type_name_ = "vdW";
}

VDWComponent::~VDWComponent() = default;

void VDWComponent::clear()
{
  energy_.reset();
  receptor_copy_.reset();
  ligand_copy_.reset();
  score_ = 0.0;
}

void VDWComponent::setupLigand()
{
  // Everything that can throw works on locals or finishes before a member is assigned, so a failed
  // set-up leaves the previous energy object and copies in place.
  BALL::ScoringFunction& function = cpair_energy::owningScoringFunction(*this, "VDWComponent");
  const cpair_energy::EnergySettings settings =
    cpair_energy::readEnergySettings(*function.getOptionsToModify());
  auto receptor = cpair_energy::deepCopy(function.getFirstMolecule());
  auto ligand = cpair_energy::deepCopy(function.getSecondMolecule());
  auto share = cpair_energy::sharedState(function, cpair_energy::kernel::lennard_jones_term);
  cpair_energy::ResolvedTerms resolved = cpair_energy::resolveTerms(
    settings, {receptor.get(), ligand.get()}, cpair_energy::kernel::lennard_jones_term, share->files);
  // The share is moved only here because resolveTerms() above still reads its files member.
  energy_ = std::make_unique<cpair_energy::PairEnergy>(settings, std::move(resolved.terms),
                                                       resolved.available, std::move(share));
  receptor_copy_ = std::move(receptor);
  ligand_copy_ = std::move(ligand);
}

double VDWComponent::updateScore()
{
  BALL::ScoringFunction& function = cpair_energy::owningScoringFunction(*this, "VDWComponent");
  // Before setupLigand() or after clear() both copies are null: nothing is copied, both atom lists
  // are empty and the score becomes 0.0 instead of an exception.
  cpair_energy::copyPositions(function.getFirstMolecule(), receptor_copy_.get());
  cpair_energy::copyPositions(function.getSecondMolecule(), ligand_copy_.get());
  score_ = calculateBindingVDWEnergy(cpair_energy::allAtoms(receptor_copy_.get()),
                                     cpair_energy::allAtoms(ligand_copy_.get()));
  return score_;
}

void VDWComponent::getInterMoleculeAtomPairs(
  const BALL::AtomVector& receptor_atoms, const BALL::AtomVector& ligand_atoms,
  std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const
{
  // Without an energy object the caller's vector is left as it was, not emptied.
  if (energy_)
  {
    energy_->pairsWithinCutoff(receptor_atoms, ligand_atoms, pairs);
  }
}

double VDWComponent::calculateBindingVDWEnergy(const BALL::AtomVector& receptor_atoms,
                                               const BALL::AtomVector& ligand_atoms)
{
  if (!energy_)
  {
    // An empty side has no pairs, so 0.0 is right even without set-up; atoms on both sides would
    // need parameters that do not exist yet, hence the exception.
    if (receptor_atoms.size() == 0 || ligand_atoms.size() == 0)
    {
      return 0.0;
    }
    throw EnergyError(__FILE__, __LINE__, "VDWComponent: energy asked for before setupLigand()");
  }
  return energy_->lennardJones(receptor_atoms, ligand_atoms);
}

std::vector<AtomParameters> VDWComponent::resolvedParameters(const BALL::AtomVector& atoms) const
{
  return cpair_energy::resolvedParameters(energy_.get(), atoms, "VDWComponent");
}

PairTermSettings VDWComponent::pairTermSettings() const
{
  // Before set-up this yields default-constructed settings, not the scoring function's options.
  return energy_ ? cpair_energy::pairTermSettings(energy_->settings()) : PairTermSettings();
}
