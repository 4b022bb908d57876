#ifndef CPAIR_TOOLS_PACKENERGY_H
#define CPAIR_TOOLS_PACKENERGY_H

// The energies of a packing run: each conformer's side chain against the fixed part of the
// protein (unary), and the pair tables of two positions' conformer sets.

#include "packProblem.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/molecule.h>

#include <set>
#include <string>
#include <vector>

namespace cpair_cli::pack
{
  /// One conformer's unary energy, kcal/mol.
  struct UnaryEnergy
  {
    double vdw = 0.0;
    double es = 0.0; ///< unweighted
  };

  /** The fixed environment of `position`: every atom of `residues` but the side chains of the
      packed positions (`packed`), the position's own residue and the atoms bonded to it (the
      neighbours' C and N, a disulfide partner's SG); with `cutoff` > 0 only atoms within the
      position's reach plus the cutoff. Residues keep their names, except that a histidine
      whose side chain is left out is named for the form it had (HID, HIE, HIP), so that its
      backbone takes that form's charges. */
  void buildEnvironment(const std::vector<const BALL::Residue*>& residues,
                        const std::set<const BALL::Residue*>& packed, const Position& position,
                        double cutoff, BALL::Molecule& environment);

  /** The van der Waals and electrostatic energy of the side-chain atoms of every conformer of
      `set` with `environment`, scored by the energy library's VDWComponent and
      ESScoringComponent with `options`. */
  std::vector<UnaryEnergy> unaryEnergies(BALL::Molecule& environment, const ConformerSet& set,
                                         const BALL::Options& options);

  /** Writes the pair energy table of two conformer files to `table` with the library's
      ConformerPairEnergyCalculator (totals, electrostatics times `es_weight`). */
  void writePairTable(const std::string& first, const std::string& second,
                      const std::string& table, const BALL::Options& options, float es_weight);
}

#endif // CPAIR_TOOLS_PACKENERGY_H
