#ifndef CPAIR_PACK_IONICGROUPS_H
#define CPAIR_PACK_IONICGROUPS_H

// Neutral ionic groups for the electrostatics of packing: as EEF1 treats them (Lazaridis and
// Karplus 1999), the charged groups of ASP, GLU, LYS, ARG, a doubly protonated histidine and
// the chain ends carry no net charge, since solvent and counter-ions screen them.

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>

#include <string>

namespace cpair::pack
{
  /** The change of an atom's charge (e) that makes its residue's ionic groups neutral: the
      group's formal charge taken away in equal shares from the atoms of the group that the
      residue holds (ASP CG OD1 OD2; GLU CD OE1 OE2; LYS NZ and its hydrogens; ARG NE HE CZ NH1
      NH2 and their hydrogens; a histidine with HD1 and HE2 its ring and ring hydrogens; an
      N-terminal N with its two or three hydrogens; a C-terminal C O OXT), so that the residue
      of formal charge Z ends with Z less. `residue` is the one whose atoms decide the groups:
      the atom's own, or the whole residue when the atom sits in a copy of part of it; `name`
      the atom's name. 0 for an atom in no ionic group. */
  double ionicChargeShift(const BALL::Residue& residue, const std::string& name);
}

#endif // CPAIR_PACK_IONICGROUPS_H
