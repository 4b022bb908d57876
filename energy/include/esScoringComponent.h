#ifndef CPAIR_ENERGY_ESSCORINGCOMPONENT_H
#define CPAIR_ENERGY_ESSCORINGCOMPONENT_H

#include "amberPairComponent.h"
#include "energyExport.h"

#include <BALL/DATATYPE/string.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>

/** AMBER electrostatic energy between the two molecules of a scoring function, named
    "amber-electrostatics".

    E = sum_ij 332.0637 q_i q_j / (eps(r) r) in kcal/mol, q in e (section [ChargesAndTypeNames]
    of CHARGES_FILE), r in Angstrom; eps(r) = 4r with DISTANCE_DEPENDENT_DIELECTRIC, else 1.
    Atom pairs farther apart than VDWComponent::Option::DISTANCE_CUTOFF are left out; atoms closer
    than 0.01 Angstrom count as 0.01 Angstrom apart (as in VDWComponent). */
class CPAIR_ENERGY_EXPORT ESScoringComponent : public AmberPairComponent
{
public:
  /// Option keys read from the scoring function's options.
  struct CPAIR_ENERGY_EXPORT Option
  {
    /// "distance_dependent_dielectric": eps(r) = 4r when true, 1 when false
    static const BALL::String DISTANCE_DEPENDENT_DIELECTRIC;
    /// "charges_file": section [ChargesAndTypeNames], column q
    static const BALL::String CHARGES_FILE;
  };

  /// Defaults of the keys above.
  struct CPAIR_ENERGY_EXPORT DefaultOptions
  {
    static const bool DISTANCE_DEPENDENT_DIELECTRIC; ///< true
    static const BALL::String CHARGES_FILE;          ///< "Amber/amber96.ini"
  };

  /// A component attached to no scoring function.
  ESScoringComponent();
  /// A component attached to `sf` (not inserted into it: the caller does that).
  explicit ESScoringComponent(BALL::ScoringFunction& sf);
  ~ESScoringComponent() override;

  /** Electrostatic energy (kcal/mol) between two lists of atoms of the working copies, at the
      positions they hold now. Either list may be empty. */
  double calculateBindingESEnergy(const BALL::AtomVector& receptor_atoms,
                                  const BALL::AtomVector& ligand_atoms);
};

#endif // CPAIR_ENERGY_ESSCORINGCOMPONENT_H
