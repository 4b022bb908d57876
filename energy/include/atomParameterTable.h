#ifndef CPAIR_ENERGY_ATOMPARAMETERTABLE_H
#define CPAIR_ENERGY_ATOMPARAMETERTABLE_H

#include "energyExport.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/atom.h>

#include <memory>
#include <string>
#include <vector>

/// The parameters of one atom for the two terms of VDWComponent and ESScoringComponent.
struct AtomParameters
{
  double charge = 0.0;       ///< e
  double r_star = 0.0;       ///< Lennard-Jones R*, Angstrom
  double sqrt_epsilon = 0.0; ///< square root of the Lennard-Jones epsilon (kcal/mol)
};

/// What the two terms read of the options for each atom pair (the file names aside).
struct PairTermSettings
{
  double distance_cutoff = 10.0; ///< Angstrom; <= 0: none
  int vdw_method = 0;            ///< 0 plain, 1 each atom pair capped at vdw_softening_limit
  double vdw_softening_limit = 10.0; ///< kcal/mol
  double vdw_radius_scaling = 1.0;   ///< factor on R_ij
  bool distance_dependent_dielectric = true; ///< eps(r) = 4r, else 1
};

/** Resolves atoms of protein residues to their AMBER parameters as VDWComponent and
    ESScoringComponent do with the same options: the same keys and defaults, types from
    ATOM_TYPES_FILE, R* and epsilon from FF_PARAM_FILE, charges from CHARGES_FILE, the residue
    form following from the atoms the residue holds. Each parameter file is read once per table.

    \code
    AtomParameterTable table(options);
    const AtomParameters cz = table.lookup(*residue.getAtom("CZ"));
    \endcode

    Look-ups keep caches: a table is not for concurrent use. */
class CPAIR_ENERGY_EXPORT AtomParameterTable
{
public:
  /** A residue property (string) that names the residue's AMBER form outright, e.g. "CYM" for
      a metal-bound cysteine: the atoms alone cannot tell a thiolate from a disulfide. */
  static constexpr const char* form_property = "amber_form";

  /// Whether a residue name is one of water's (HOH, WAT, SOL, TIP3 ...): TIP3P parameters.
  static bool isWaterName(const std::string& name);

  /** Reads the option keys (absent ones take the components' defaults) and the parameter
      files. Throws EnergyError for an unusable option value or a file that cannot be read. */
  explicit AtomParameterTable(const BALL::Options& options);
  AtomParameterTable(AtomParameterTable&& other) noexcept;
  AtomParameterTable& operator=(AtomParameterTable&& other) noexcept;
  ~AtomParameterTable();

  const PairTermSettings& settings() const;

  /** The parameters of an atom of a residue. Throws EnergyError naming the residue, the atom
      and the file when a file has no type, charge or Lennard-Jones entry for it. */
  AtomParameters lookup(const BALL::Atom& atom) const;

  /// The parameters of each atom of the list, in list order; errors as lookup(atom).
  std::vector<AtomParameters> lookup(const std::vector<const BALL::Atom*>& atoms) const;

private:
  struct Files;
  std::unique_ptr<Files> files_;
};

#endif // CPAIR_ENERGY_ATOMPARAMETERTABLE_H
