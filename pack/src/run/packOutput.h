#ifndef CPAIR_PACK_PACKOUTPUT_H
#define CPAIR_PACK_PACKOUTPUT_H

// What a packing run leaves besides its tables: the unary energies, the packed structure and
// the summary.

#include "packProblem.h"
#include "packingEnergy.h"
#include "packScore.h"
#include "structureFile.h"

#include <BALL/KERNEL/system.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace cpair::pack
{
  /** Writes the unary energies: a header line, then per value of every position its position,
      value name, energy, van der Waals, electrostatic, solvation and hydrogen-bond parts,
      probability, rotamer term and reference energy,
      tab-separated, kcal/mol with four decimals. */
  void writeUnaryFile(const std::string& path, const std::vector<Position>& positions,
                      const std::vector<std::vector<ValueEnergy>>& energies);

  /** Writes the input file of `structure` with the side chain of every position replaced by
      its chosen conformer (`choice[p]`: value index), as StructureSource::writePacked does. */
  void writePackedStructure(const std::string& path, const StructureSource& source,
                            StructureFormat format, HydrogenOutput hydrogens,
                            const std::vector<Position>& positions,
                            const std::vector<std::size_t>& choice);

  /// The totals of a solution; absent with --baseline, which computes no energy.
  struct SolutionEnergy
  {
    ScoreResult score; ///< the chosen conformers' energy, term by term
    bool proven_optimal = false;
    std::string solver_status; ///< how the search ended, one line
    std::string pruning;       ///< what pruning removed, one line
    std::string refinement;    ///< the positions refined for clashes, one line; "": none
  };

  /** Writes the pair energies of two conformer sets (rows: the first's conformers) in the
      layout of 'cpair table' (totals). */
  void writeTableFile(const std::string& path, const ConformerSet& rows,
                      const ConformerSet& columns, const double* energies);

  /** Writes the summary: a comment line naming the run, the total energy and its parts, then a
      table with a line per position: label, chosen residue, rotamer (its number in the
      conformer file), where it came from (bbdep, bbind, none, input), its probability, chi1 to
      chi4 in degrees ('-' where the residue has none), its unary energy and the sum of its
      pair energies with the chosen conformers of the other positions ('-' for both without
      energies). */
  void writeSummary(const std::string& path, const std::string& heading,
                    const std::vector<Position>& positions, const std::vector<std::size_t>& choice,
                    const std::vector<std::vector<ValueEnergy>>& energies,
                    const std::optional<SolutionEnergy>& total);
}

#endif // CPAIR_PACK_PACKOUTPUT_H
