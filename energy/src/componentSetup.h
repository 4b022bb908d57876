#ifndef CPAIR_ENERGY_COMPONENTSETUP_H
#define CPAIR_ENERGY_COMPONENTSETUP_H

// What the set-up of both components shares: finding what the components of one scoring
// function share, and resolving every atom's parameters. Internal to the energy library.

#include "amberParameters.h"
#include "atomParameterTable.h"
#include "pairEnergy.h"

#include <BALL/KERNEL/atomContainer.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

#include <initializer_list>
#include <memory>
#include <unordered_map>

class AmberPairComponent;

namespace cpair::energy
{
  struct ResolvedTerms
  {
    std::unordered_map<const BALL::Atom*, AtomTerms> terms;
    unsigned available = 0; // kernel::Terms
  };

  /** The parameters of every atom of the containers for the `required` term, the files read
      through `files`; errors (a file that cannot be read, an atom without parameters) are
      thrown as EnergyError. The other term is resolved as well when the files already read for
      `required` hold its parameters (the default: one file for types, charges and
      Lennard-Jones); otherwise, or if that fails, it is left out. */
  ResolvedTerms resolveTerms(const EnergySettings& settings,
                             std::initializer_list<BALL::AtomContainer*> containers,
                             kernel::Terms required, ParameterFiles& files);

  /** What the scoring function's component for the other term ("van-der-Waals" or
      "amber-electrostatics", found by name) shares, or a new share when it has none yet. */
  std::shared_ptr<ComponentShare> sharedState(const BALL::ScoringFunction& function,
                                              kernel::Terms own_term);

  /** The parameters that a component's engine resolved for atoms of its working copies, the
      terms it does not hold left 0; EnergyError before set-up (`component_class` names it). */
  std::vector<AtomParameters> resolvedParameters(const PairEnergy* energy,
                                                 const BALL::AtomVector& atoms,
                                                 const char* component_class);

  /// Reads the energy engine of a component (null before set-up).
  struct ComponentAccess
  {
    static const PairEnergy* energy(const AmberPairComponent& component);
  };
}

#endif // CPAIR_ENERGY_COMPONENTSETUP_H
