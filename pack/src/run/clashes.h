#ifndef CPAIR_PACK_CLASHES_H
#define CPAIR_PACK_CLASHES_H

// Heavy-atom clashes of a packing solution: what tells the refinement which positions need
// finer conformers than the library's rotamers give.

#include "packProblem.h"

#include <BALL/KERNEL/system.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// Two heavy atoms closer than this share of the sum of their Bondi radii clash.
  constexpr double clash_radius_share = 0.8;
  /// Two of N and O clash closer than this (Angstrom): shorter than any hydrogen bond.
  constexpr double polar_clash_distance = 2.5;

  /// A metal bond of the input counts as lost when the packed atom is this much farther
  /// (Angstrom) from the metal.
  constexpr double metal_bond_stretch = 0.5;

  /** The distance (Angstrom) below which two heavy atoms of these elements clash:
      clash_radius_share times the sum of their Bondi radii (C 1.70, N 1.55, O 1.52, S 1.80,
      P 1.80, SE 1.90, others 1.70), or polar_clash_distance for two of N and O. */
  double clashDistance(const std::string& element, const std::string& other_element);

  /// A chosen side chain's heavy atom too close to another heavy atom.
  struct Clash
  {
    std::size_t position = 0;                ///< index into the positions
    std::string atom;                        ///< its atom's name
    std::optional<std::size_t> other_position; ///< the other atom's position, when packed
    std::string other;                       ///< the other atom: "RES CHAIN:NUM NAME"
    double distance = 0.0;                   ///< Angstrom
    /// Not a clash but a metal bond lost: the atom bound `other`, a metal cation, in the input
    /// (within metal_ligand_limit) and is now more than metal_bond_stretch farther from it.
    bool metal_bond_lost = false;
    /// The other atom is fixed and of no amino acid and no water: a ligand, a nucleic acid.
    bool partner = false;
  };

  /** The clashes of the solution `choice` (a value per position): each chosen side chain's
      heavy atoms against the heavy atoms of the structure that no position replaces (other
      residues' backbones, side chains kept, ligands, nucleic acids; waters when `waters`;
      ions never, whose ligands sit closer than contact) and against the other positions'
      chosen side chains, each pair of positions once. Atoms of the position's own residue are
      left out, as is a proline's CD against the previous residue's C (bonded through N). Also
      listed: the metal bonds of the input that the chosen side chains lost. */
  std::vector<Clash> findClashes(const BALL::System& structure,
                                 const std::vector<Position>& positions,
                                 const std::vector<std::size_t>& choice, bool waters);
}

#endif // CPAIR_PACK_CLASHES_H
