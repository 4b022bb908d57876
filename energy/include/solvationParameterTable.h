#ifndef CPAIR_ENERGY_SOLVATIONPARAMETERTABLE_H
#define CPAIR_ENERGY_SOLVATIONPARAMETERTABLE_H

#include "energyExport.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/DATATYPE/string.h>
#include <BALL/KERNEL/atom.h>

#include <memory>
#include <optional>
#include <vector>

/** The EEF1 parameters of one atom (Lazaridis & Karplus, Proteins 35:133-152, 1999), from
    the columns of section [EEF1Solvation] of BALL's CHARMM/EEF1/param19_eef1.ini. All zero
    for hydrogens, which the united-atom model folds into their heavy atoms. */
struct SolvationParameters
{
  double volume = 0.0;  ///< V, Angstrom^3
  double dg_ref = 0.0;  ///< reference solvation free energy, kcal/mol
  double dg_free = 0.0; ///< solvation free energy of the free group, kcal/mol
  double lambda = 0.0;  ///< correlation length (sig_w), Angstrom
  double radius = 0.0;  ///< van der Waals radius (R_min), Angstrom

  /// False for an atom that neither desolvates others nor is desolvated (hydrogens).
  bool contributes() const { return volume != 0.0 || dg_free != 0.0; }
};

/// What the EEF1 pair term reads of the options.
struct SolvationSettings
{
  double cutoff = 9.0;    ///< Angstrom, as in the paper; <= 0: none
  double switch_on = 7.0; ///< the pair energy is switched off smoothly from here to the cutoff
  double minimum_distance = 0.5; ///< closer atoms count as this far apart
};

/** Resolves atoms of protein residues to their EEF1 parameters: the param19 united-atom type
    of each heavy atom from section [ChargesAndTypeNames] of the parameter file, its numbers
    from section [EEF1Solvation] of the same file. The file is read once per table; look-ups
    keep no state, so one table serves several threads.

    The residue form follows from what the residue holds, as in AtomParameterTable:
    - N-terminal when it holds H1, H2 or H3 (or, without any hydrogen, when BALL finds it
      first in its chain), C-terminal when it holds OXT (or, without hydrogens, when last);
    - HIS by its ring hydrogens: HD1 only is AMBER's HID, param19's HIS; HE2 only (or
      neither) AMBER's HIE, param19's HSD; both HIP, param19's HSC. Named HID, HIE or HIP, the
      name decides;
    - CYS is a disulfide (param19 CYS-S, sulfur type S) when named CYX or CYM, when SG is
      bonded to another residue's sulfur, or when the residue has hydrogens but no HG;
    - the neutral AMBER forms ASH, GLH and LYN take the types of ASP, GLU and LYS: param19
      has no neutral forms, and EEF1 gives its neutralised ionic groups these types.

    \code
    SolvationParameterTable table(options);
    const std::optional<SolvationParameters> cz = table.lookup(*residue.getAtom("CZ"));
    \endcode */
class CPAIR_ENERGY_EXPORT SolvationParameterTable
{
public:
  /// Option keys, shared with EEF1SolvationComponent.
  struct CPAIR_ENERGY_EXPORT Option
  {
    static const BALL::String PARAM_FILE; ///< "eef1_param_file"
    static const BALL::String CUTOFF;     ///< "eef1_cutoff", Angstrom, <= 0: none
    static const BALL::String SWITCH_ON;  ///< "eef1_switch_on", Angstrom
  };

  /// Defaults of the keys above.
  struct CPAIR_ENERGY_EXPORT DefaultOptions
  {
    static const BALL::String PARAM_FILE; ///< "CHARMM/EEF1/param19_eef1.ini"
    static const double CUTOFF;           ///< 9.0
    static const double SWITCH_ON;        ///< 7.0
  };

  /// What to do with atoms outside the amino-acid residues this table knows.
  enum class OtherAtoms
  {
    refuse, ///< throw EnergyError
    ignore  ///< give them zero parameters, as hydrogens
  };

  /** Reads the option keys (absent ones take the defaults) and the parameter file. Throws
      EnergyError for an unusable option value or a file that cannot be read. */
  explicit SolvationParameterTable(const BALL::Options& options);
  SolvationParameterTable(SolvationParameterTable&& other) noexcept;
  SolvationParameterTable& operator=(SolvationParameterTable&& other) noexcept;
  ~SolvationParameterTable();

  const SolvationSettings& settings() const;

  /** The parameters of an atom of an amino-acid residue (the 20, AMBER's HID, HIE, HIP, CYX,
      CYM, ASH, GLH, LYN); zero for hydrogens. Nothing for an atom of any other residue
      (water, ions, ligands) or of none: EEF1's param19 types describe proteins, and the caller
      decides whether such atoms count. Throws EnergyError naming the residue, the atom and
      the file for a heavy atom of an amino acid that the file does not type. */
  std::optional<SolvationParameters> lookup(const BALL::Atom& atom) const;

  /// The parameters of each atom of the list, in list order; errors as lookup(atom).
  std::vector<SolvationParameters> lookup(const std::vector<const BALL::Atom*>& atoms,
                                          OtherAtoms others = OtherAtoms::refuse) const;

private:
  struct Data;
  std::unique_ptr<Data> data_;
};

#endif // CPAIR_ENERGY_SOLVATIONPARAMETERTABLE_H
