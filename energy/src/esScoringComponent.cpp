#include "esScoringComponent.h"

const BALL::String ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC =
  "distance_dependent_dielectric";
const BALL::String ESScoringComponent::Option::CHARGES_FILE = "charges_file";

const bool ESScoringComponent::DefaultOptions::DISTANCE_DEPENDENT_DIELECTRIC = true;
const BALL::String ESScoringComponent::DefaultOptions::CHARGES_FILE = "Amber/amber96.ini";

ESScoringComponent::ESScoringComponent()
  : AmberPairComponent(Term::coulomb, "ESScoringComponent", "amber-electrostatics", "ES")
{
}

ESScoringComponent::ESScoringComponent(BALL::ScoringFunction& sf)
  : AmberPairComponent(sf, Term::coulomb, "ESScoringComponent", "amber-electrostatics", "ES")
{
}

ESScoringComponent::~ESScoringComponent() = default;

double ESScoringComponent::calculateBindingESEnergy(const BALL::AtomVector& receptor_atoms,
                                                    const BALL::AtomVector& ligand_atoms)
{
  return bindingEnergy_(receptor_atoms, ligand_atoms);
}
