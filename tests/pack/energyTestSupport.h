#ifndef CPAIR_TESTS_PACK_ENERGYTESTSUPPORT_H
#define CPAIR_TESTS_PACK_ENERGYTESTSUPPORT_H

// What the energy model's tests share: conformer sets of bpti residues, conformer files read
// back, options and the tolerance against the reference paths.

#include "conformerList.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/KERNEL/residue.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pack_testing
{
  using Conformers = std::vector<BALL::Residue>;

  /** The `count` most probable rotamers of BALL's backbone-independent library on residue
      `number` of bpti, numbered 1..count; the residue itself is the rotamers' template, so
      chain ends (extra hydrogens, OXT) work too. */
  Conformers conformersOf(int number, std::size_t count);

  /** The conformers as a packing set keeps them: the first whole, the others only their
      atom positions (all have the first one's atoms in its order). */
  cpair::pack::ConformerList placedConformers(const Conformers& conformers);

  /// Everything but the backbone names, as the energy model splits a residue.
  bool isSideChainAtom(const std::string& name);

  /// A new unbonded PDB atom with the atom's name, element and position; BALL owns it once inserted.
  BALL::PDBAtom* copyAtom(const BALL::Atom& atom);

  /// Whether an environment keeps the atoms of other residues bonded to the position's own.
  enum class BondedAtoms
  {
    drop, ///< as the van der Waals, electrostatics and solvation environments
    keep  ///< as the hydrogen-bond environment
  };

  /** The environment of the position at `own` as a molecule of its own: every atom of the
      residues but the packed ones' side chains and `own` itself (a stripped histidine named for
      its form). Whole residues: cut ones would be typed differently. */
  void buildEnvironment(const std::vector<const BALL::Residue*>& residues,
                        const std::set<const BALL::Residue*>& packed, const BALL::Residue& own,
                        BondedAtoms bonded, BALL::Molecule& environment);

  /** Fills the empty `molecule` with one chain and one residue holding the side-chain atoms of
      `conformer` and the atoms named in `also`; returns them, for placeSideChain(). */
  std::vector<BALL::Atom*> buildSideChain(const BALL::Residue& conformer, BALL::Molecule& molecule,
                                          const std::set<std::string>& also = {});

  /// Moves the atoms of buildSideChain() to their places in another conformer of the set.
  void placeSideChain(const std::vector<BALL::Atom*>& atoms, const BALL::Residue& conformer);

  BALL::Options optionsOf(const std::vector<std::pair<std::string, std::string>>& values);

  /// How far `value` lies beyond the allowed 1e-4 kcal/mol + 1e-5 |reference| (<= 0: within).
  inline double excess(double value, double reference)
  {
    return std::fabs(value - reference) - (1.0e-4 + 1.0e-5 * std::fabs(reference));
  }
}

#endif // CPAIR_TESTS_PACK_ENERGYTESTSUPPORT_H
