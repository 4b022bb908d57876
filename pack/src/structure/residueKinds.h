#ifndef CPAIR_PACK_RESIDUEKINDS_H
#define CPAIR_PACK_RESIDUEKINDS_H

// What a residue or atom of a structure is, by its names: amino acid, cap, ion, side-chain
// atom, histidine state. One vocabulary for reading, conformers and energies alike.

#include "conformerSets.h"
#include "residueLabel.h"

#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>

#include <map>
#include <string>

namespace cpair::pack
{
  /// Whether the atom name is not one of the backbone names (C, CA, N, H, O, HA, 1-3HA).
  bool isSideChainAtom(const std::string& name);

  /// Whether the residue is one of the twenty amino acids or a protonation variant of one.
  bool isAminoAcid(const BALL::Residue& residue);

  /// Whether the residue name is that of a peptide cap (ACE, NME, NMA).
  bool isCapName(const std::string& name);

  /// HID, HIE or HIP for a residue name that names a histidine state (AMBER or CHARMM), or "".
  std::string namedHistidineState(const std::string& name);

  /// The residue property that holds the protonation state a histidine was named for.
  constexpr const char* histidine_state_property = "cpair:histidine_state";

  /// The state a histidine of the structure was named for in its file, or "".
  std::string histidineState(const BALL::Residue& residue);

  /// The single-atom ions known by residue name (ZN, MG, NA, CL ...) and their charge (e).
  const std::map<std::string, double>& ionCharges();

  /// Whether the residue is a single ion of the built-in ion table (ZN, MG, NA, CL ...).
  bool isIon(const BALL::Residue& residue);

  /// Whether the residue is a single metal cation of the ion table.
  bool isMetalIon(const BALL::Residue& residue);

  /** A new copy of the atom, without its bonds, as the PDB atom a residue holds; the caller
      hands it to BALL (inserts it into a residue), which owns it from then on. */
  BALL::PDBAtom* copyAtom(const BALL::Atom& atom);

  /// The label of a residue of a structure.
  ResidueLabel labelOf(const BALL::Residue& residue);

  /// The residue of the structure with this label, or null.
  const BALL::Residue* findResidue(const BALL::System& structure, const ResidueLabel& label);
}

#endif // CPAIR_PACK_RESIDUEKINDS_H
