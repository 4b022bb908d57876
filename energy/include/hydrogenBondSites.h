#ifndef CPAIR_ENERGY_HYDROGENBONDSITES_H
#define CPAIR_ENERGY_HYDROGENBONDSITES_H

#include "energyExport.h"
#include "hydrogenBondTerm.h"

#include <BALL/KERNEL/atom.h>

#include <vector>

/// What an atom is to the hydrogen-bond term.
enum class HydrogenBondRole
{
  none,
  donor_hydrogen, ///< a polar hydrogen
  acceptor
};

/** The role of one atom and the atoms of its residue that the angles need. Pointers are into
    the residue of `atom`; unused ones are null. */
struct HydrogenBondSiteAtoms
{
  HydrogenBondRole role = HydrogenBondRole::none;
  Hybridization hybridization = Hybridization::sp3; ///< of the donor or acceptor heavy atom
  const BALL::Atom* atom = nullptr;    ///< the hydrogen or the acceptor
  const BALL::Atom* partner = nullptr; ///< the donor heavy atom, or the acceptor's base
  /// A ring nitrogen acceptor's second neighbour: its base is the midpoint of both.
  const BALL::Atom* second_partner = nullptr;
  const BALL::Atom* plane = nullptr; ///< sp2: a third atom of the donor's or acceptor's plane
};

/** Hydrogen-bond sites of protein residues, resolved by residue and atom names alone (not by
    bonds), so any copy of a residue resolves the same way.

    Names are matched in BALL's spelling and in PDB v3 ("1HH1" and "HH11" alike). Sites:
    - donors (hydrogen on heavy atom): backbone H on N (sp2); N-terminal H1, H2, H3 on N (sp3);
      ARG HE/NE, HH11, HH12/NH1, HH21, HH22/NH2; ASN HD21, HD22/ND2; GLN HE21, HE22/NE2;
      HIS HD1/ND1, HE2/NE2; TRP HE1/NE1 (all sp2); LYS HZ1-3/NZ; SER HG/OG; THR HG1/OG1;
      TYR HH/OH; protonated ASP HD2/OD2 and GLU HE2/OE2 (sp3).
    - acceptors (base): backbone O and OXT (C); ASP OD1, OD2 (CG); GLU OE1, OE2 (CD); ASN OD1
      (CG); GLN OE1 (CD), all sp2; SER OG, THR OG1 (CB), TYR OH (CZ), sp3; HIS ND1 without HD1
      and NE2 without HE2, sp2, based on the midpoint of the two ring neighbours, so that
      phi = 180 points along the lone pair.
    - none: CYS SG and MET SD (sulfur makes weak hydrogen bonds that the term's parameters,
      fitted for N and O, do not describe), carbon-bound hydrogens, atoms of other residues
      (water, ligands), and sites whose partner atoms the residue does not hold.
    Backbone sites count for the 20 amino acids and their usual variants (HID, HIE, HIP, CYX,
    LYN, ASH, GLH, MSE ...), side-chain sites by the residue's name. */
class CPAIR_ENERGY_EXPORT HydrogenBondSites
{
public:
  /// The role of `atom`, with its partners in the atom's residue.
  static HydrogenBondSiteAtoms resolve(const BALL::Atom& atom);

  /// The sites among `atoms`, in list order: each atom with a role, once.
  static std::vector<HydrogenBondSiteAtoms> resolve(const std::vector<const BALL::Atom*>& atoms);

  /// The site positions for the term, at the atoms' current positions.
  static HydrogenBondSiteList positions(const std::vector<HydrogenBondSiteAtoms>& sites);

  /// resolve() then positions().
  static HydrogenBondSiteList siteList(const std::vector<const BALL::Atom*>& atoms);
};

#endif // CPAIR_ENERGY_HYDROGENBONDSITES_H
