#ifndef CPAIR_ENERGY_WORKINGCOPIES_H
#define CPAIR_ENERGY_WORKINGCOPIES_H

// The working copies that both components keep of their scoring function's two molecules.
// Internal to the energy library.

#include <BALL/KERNEL/atomContainer.h>
#include <BALL/SCORING/COMMON/scoringComponent.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>

#include <memory>

namespace cpair::energy
{
  /// A deep copy (same atoms, names and order) of a molecule; null for no molecule.
  std::unique_ptr<BALL::AtomContainer> deepCopy(const BALL::AtomContainer* source);

  /** Copies the positions of the atoms of `from` into the atoms of `to`, pairing atoms by rank
      in atom iteration; stops when either runs out. Nothing is copied when either is null. */
  void copyPositions(const BALL::AtomContainer* from, BALL::AtomContainer* to);

  /// The scoring function a component belongs to; throws EnergyError when there is none.
  BALL::ScoringFunction& owningScoringFunction(const BALL::ScoringComponent& component,
                                               const char* component_class);

  /// All atoms of a container in iteration order (empty for null).
  BALL::AtomVector allAtoms(BALL::AtomContainer* container);
}

#endif // CPAIR_ENERGY_WORKINGCOPIES_H
