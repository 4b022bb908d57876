#ifndef CPAIR_PACK_ENVIRONMENTPARAMETERS_H
#define CPAIR_PACK_ENVIRONMENTPARAMETERS_H

// Parameters of the fixed environment beyond the protein: AMBER's templates where the force
// field has the residue (amino acids and caps, nucleic acids, TIP3P water), published ion
// parameters for metal and halide ions, and a generic element-based set for other ligands, so
// that every residue of a structure is in the energy.

#include "residueKinds.h"

#include <atomParameterTable.h>

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>

#include <string>
#include <vector>

namespace cpair::pack
{
  /** The parameters of each atom of the list (atoms of one residue side by side), in list
      order. Amino acids (also MSE: methionine's template, UFF selenium), caps, nucleic acids
      and water take the AMBER files of `table`; ions the ion table; any other residue, or one
      the AMBER files do not know, takes UFF Lennard-Jones parameters by element and its atoms'
      formal charges. `assumed` receives one entry per such residue ("ZYB A:1 (18 atoms)").
      Throws EnergyError for an amino acid the AMBER files do not know, PackError for an atom
      whose element has no parameters. */
  std::vector<AtomParameters> environmentParameters(const AtomParameterTable& table,
                                                    const std::vector<const BALL::Atom*>& atoms,
                                                    std::vector<std::string>& assumed);

  /// Whether every atom of a residue that is not an amino acid has an element with parameters.
  bool hasGenericParameters(const BALL::Residue& residue);
}

#endif // CPAIR_PACK_ENVIRONMENTPARAMETERS_H
