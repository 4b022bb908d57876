#ifndef CPAIR_PACK_HYDROGENS_H
#define CPAIR_PACK_HYDROGENS_H

// Completing a structure read from a file (names, missing atoms, bonds) so that the result does
// not depend on where the process's memory happens to lie.
//
// BALL's ReconstructFragmentProcessor (FragmentDB::add_hydrogens) places each missing atom
// from the residue template, superposing the template on the atom's placed neighbour and two
// reference atoms found by a search that also accepts atoms it has just placed. It visits the
// atoms of a residue in the order of a container keyed by atom addresses, so the reference
// atoms, and with them the positions (by up to about 0.07 A), change from run to run.

#include "residueKinds.h"

#include <string>
#include <vector>

namespace BALL
{
  class FragmentDB;
  class Residue;
  class System;
}

namespace cpair::pack
{
  /// Peptide C-N of two residues closer than this (Angstrom; the bond is 1.33) are bonded.
  constexpr float peptide_bond_limit = 2.0F;
  /// Cysteine sulfurs closer than this (Angstrom; the bond is about 2.05) form a disulfide.
  constexpr float disulfide_limit = 2.5F;
  /// A side-chain atom this close to a metal cation (Angstrom) binds it.
  constexpr float metal_ligand_limit = 2.6F;
  /// Residue properties: whether a peptide residue is bonded to a previous / next residue.
  constexpr const char* previous_bond_property = "cpair:previous_bond";
  constexpr const char* next_bond_property = "cpair:next_bond";

  /// The residue property that marks an amino acid lacking N, CA or C inside its chain (the
  /// missing atoms' names): a chain break, kept as read and never packed.
  constexpr const char* broken_backbone_property = "cpair:broken_backbone";

  /// Whether completeStructure found the residue lacking a backbone atom inside its chain.
  bool hasBrokenBackbone(const BALL::Residue& residue);

  /// Whether completeStructure found the cysteine in a disulfide bond (SG-SG distance).
  bool formsDisulfide(const BALL::Residue& residue);

  /** Sets the termini of peptide chains by their bonds (C-N distance) and the disulfides by
      SG-SG distance, so that the fragment database builds the right variants; histidines
      named HID/HIE/HIP (HSD/HSE/HSP) become HIS with that state kept and its ring hydrogens.
      Then does what `apply(normalize_names)`, `apply(add_hydrogens)`, `apply(build_bonds)` of
      `fragments` do to `structure` (the same atoms inserted with the same names, properties
      and order, the same bonds), then moves every atom that add_hydrogens inserted (hydrogens
      and missing heavy atoms) to a position that depends only on the input coordinates.
      Atoms read from the file are left where they are; bonds are built after the move.

      Each inserted atom is placed from the FragmentDB template of its residue, in rounds: in
      a round, every inserted atom with a template neighbour placed before the round (read
      from the file or placed in an earlier round) takes its template position under the
      superposition that maps that neighbour and two reference atoms onto their counterparts.
      The neighbour is the first placed one in the template's bond order; the references are
      the first two placed atoms a breadth-first search from it meets, the template's bonds
      in their order, as BALL's getTwoReferenceAtoms chooses them. So each atom gets one of
      the positions BALL gives it in some run, but always the same one. With fewer than two
      references (a water's oxygen alone) the template is only translated, as BALL does.
      An amino acid lacking N, CA or C where a neighbour in its chain would meet the missing
      atom (N after the chain's first amino acid, C before its last; CA anywhere) gets none of
      its backbone rebuilt: it is a chain break, marked with broken_backbone_property. A
      hydrogen read from the file that its template lacks is mapped (an N-terminal H is the
      template's 1H) or left out for the template's own.
      Returns notes for the user, one line each. Throws PackError if an inserted atom has no
      counterpart in its residue's template. */
  std::vector<std::string> completeStructure(BALL::System& structure, BALL::FragmentDB& fragments);
}

#endif // CPAIR_PACK_HYDROGENS_H
