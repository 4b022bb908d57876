#ifndef CPAIR_ENERGY_VDWCOMPONENT_H
#define CPAIR_ENERGY_VDWCOMPONENT_H

#include "amberPairComponent.h"
#include "energyExport.h"

#include <BALL/DATATYPE/string.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>

/** AMBER Lennard-Jones energy between the two molecules of a scoring function, named
    "van-der-Waals".

    E = sum_ij eps_ij ((R_ij/r)^12 - 2 (R_ij/r)^6) in kcal/mol, r in Angstrom, with
    R_ij = (R*_i + R*_j) x VDW_RADIUS_SCALING and eps_ij = sqrt(eps_i eps_j). Atom types come from
    section [ChargesAndTypeNames] of ATOM_TYPES_FILE, R* and epsilon per type from section
    [LennardJones] of FF_PARAM_FILE. VDW_METHOD 1 caps each atom pair's energy at
    VDW_SOFTENING_LIMIT (kcal/mol). Atom pairs farther apart than DISTANCE_CUTOFF (Angstrom) are
    left out; a cutoff <= 0 means none. Atoms closer than 0.01 Angstrom (coinciding atoms of
    rotamers that share their CB) count as 0.01 Angstrom apart in both terms, so that they give
    a huge energy that is still finite in single precision; at every larger distance the
    formula is exact. */
class CPAIR_ENERGY_EXPORT VDWComponent : public AmberPairComponent
{
public:
  /// Option keys read from the scoring function's options.
  struct CPAIR_ENERGY_EXPORT Option
  {
    static const BALL::String VDW_METHOD;          ///< "vdw_method": 0 plain, 1 softened
    static const BALL::String FF_PARAM_FILE;       ///< "ff_param_file": [LennardJones]
    static const BALL::String ATOM_TYPES_FILE;     ///< "atom_types_file": [ChargesAndTypeNames]
    static const BALL::String VDW_SOFTENING_LIMIT; ///< "vdw_softening_limit", kcal/mol
    static const BALL::String DISTANCE_CUTOFF;     ///< "distance_cutoff", Angstrom, <= 0: none
    static const BALL::String VDW_RADIUS_SCALING;  ///< "vdw_radius_scaling", factor on R_ij
  };

  /// Defaults of the keys above.
  struct CPAIR_ENERGY_EXPORT DefaultOptions
  {
    static const int VDW_METHOD;            ///< 0
    static const BALL::String FF_PARAM_FILE;   ///< "Amber/amber96.ini"
    static const BALL::String ATOM_TYPES_FILE; ///< "Amber/amber96.ini"
    static const float VDW_SOFTENING_LIMIT; ///< 10.0 kcal/mol
    static const float DISTANCE_CUTOFF;     ///< 10.0 Angstrom
    static const float VDW_RADIUS_SCALING;  ///< 1.0
  };

  /// A component attached to no scoring function.
  VDWComponent();
  /// A component attached to `sf` (not inserted into it: the caller does that).
  explicit VDWComponent(BALL::ScoringFunction& sf);
  ~VDWComponent() override;

  /** Lennard-Jones energy (kcal/mol) between two lists of atoms of the working copies, at the
      positions they hold now. Either list may be empty. */
  double calculateBindingVDWEnergy(const BALL::AtomVector& receptor_atoms,
                                   const BALL::AtomVector& ligand_atoms);
};

#endif // CPAIR_ENERGY_VDWCOMPONENT_H
