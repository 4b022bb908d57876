#include "vdwComponent.h"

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
  : AmberPairComponent(Term::lennard_jones, "VDWComponent", "van-der-Waals", "vdW")
{
}

VDWComponent::VDWComponent(BALL::ScoringFunction& sf)
  : AmberPairComponent(sf, Term::lennard_jones, "VDWComponent", "van-der-Waals", "vdW")
{
}

VDWComponent::~VDWComponent() = default;

double VDWComponent::calculateBindingVDWEnergy(const BALL::AtomVector& receptor_atoms,
                                               const BALL::AtomVector& ligand_atoms)
{
  return bindingEnergy_(receptor_atoms, ligand_atoms);
}
