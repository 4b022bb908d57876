#ifndef CPAIR_ENERGY_BACKBONEATOMS_H
#define CPAIR_ENERGY_BACKBONEATOMS_H

// The backbone of an amino acid by atom name: every other atom of a residue is its side chain,
// for the pair table's side-chain components and for the packer alike.

#include "energyExport.h"

#include <string>
#include <vector>

namespace cpair::energy
{
  /// C, CA, N, H, O, HA and the glycine/terminal alpha hydrogens 1HA, 2HA, 3HA, in this order.
  CPAIR_ENERGY_EXPORT const std::vector<std::string>& backboneAtomNames();

  /// Whether the atom name is one of backboneAtomNames().
  CPAIR_ENERGY_EXPORT bool isBackboneAtomName(const std::string& name);
}

#endif // CPAIR_ENERGY_BACKBONEATOMS_H
