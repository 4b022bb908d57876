#include "vdwComponent.h"

#include "amberParameters.h"
#include "pairEnergy.h"
#include "workingCopies.h"
#include "energyError.h"

#include <cmath>
#include <optional>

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
  BALL::ScoringFunction& function = cpair_energy::owningScoringFunction(*this, "VDWComponent");
  const cpair_energy::EnergySettings settings =
    cpair_energy::readEnergySettings(*function.getOptionsToModify());
  auto receptor = cpair_energy::deepCopy(function.getFirstMolecule());
  auto ligand = cpair_energy::deepCopy(function.getSecondMolecule());

  // The two files are the same one by default: it is read once then.
  const cpair_energy::ParameterFile types_file(settings.atom_types_file);
  std::optional<cpair_energy::ParameterFile> force_field_file;
  if (settings.ff_param_file != settings.atom_types_file)
  {
    force_field_file.emplace(settings.ff_param_file);
  }
  const cpair_energy::ResidueTemplates types(types_file);
  const cpair_energy::LennardJonesTable lennard_jones(force_field_file ? *force_field_file
                                                                      : types_file);
  std::unordered_map<const BALL::Atom*, cpair_energy::AtomTerms> terms;
  for (BALL::AtomContainer* copy : {receptor.get(), ligand.get()})
  {
    for (BALL::Atom* atom : cpair_energy::allAtoms(copy))
    {
      const auto& entry = lennard_jones.lookup(types.lookup(*atom).type, *atom);
      cpair_energy::AtomTerms& atom_terms = terms[atom];
      atom_terms.r_star = entry.r_star;
      atom_terms.sqrt_epsilon = std::sqrt(entry.epsilon);
    }
  }
  energy_ = std::make_unique<cpair_energy::PairEnergy>(settings, std::move(terms));
  receptor_copy_ = std::move(receptor);
  ligand_copy_ = std::move(ligand);
}

double VDWComponent::updateScore()
{
  BALL::ScoringFunction& function = cpair_energy::owningScoringFunction(*this, "VDWComponent");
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
    if (receptor_atoms.size() == 0 || ligand_atoms.size() == 0)
    {
      return 0.0;
    }
    throw EnergyError(__FILE__, __LINE__, "VDWComponent: energy asked for before setupLigand()");
  }
  return energy_->lennardJones(receptor_atoms, ligand_atoms);
}
