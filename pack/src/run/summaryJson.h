#ifndef CPAIR_PACK_SUMMARYJSON_H
#define CPAIR_PACK_SUMMARYJSON_H

// summary.json: what summary.txt says, for programs (the report page, Python, scripts), plus
// what a reader needs to look at the run without recomputing it: each position's input residue
// and chi angles, the residue types it could take, and the pair energies of the solution.

#include "packOutput.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cpair::pack
{
  /// What the run says about itself beyond its positions.
  struct RunDescription
  {
    std::string heading;     ///< the summary's first line
    std::string structure;   ///< the structure file as given
    std::string packed_file; ///< "packed.pdb" or "packed.cif"
    /// The weights in force, by term name ("vdw", "es", ...), as the summary's heading gives them.
    std::vector<std::pair<std::string, double>> weights;
    /// The positions refined for clashes (label, level), in structure order.
    std::vector<std::pair<std::string, unsigned>> refined;
  };

  /** Writes summary.json (format version 1): the run, the totals term by term, the solver's
      status, and per position its label, input and chosen residue, rotamer, where it came
      from, probability, chi angles chosen and of the input (degrees, null where the residue
      has none or the input's cannot be measured), unary terms, rotamer term, reference energy
      and pair energy; then every pair of positions whose chosen side chains interact (a term not 0 at 1e-4),
      with its terms. Energies in
      kcal/mol rounded to 1e-4; absent totals and energies with --baseline. No times: two runs
      of one problem write the same file. */
  void writeSummaryJson(const std::string& path, const RunDescription& run,
                        const std::vector<Position>& positions,
                        const std::vector<std::size_t>& choice,
                        const std::vector<std::vector<ValueEnergy>>& energies,
                        const std::optional<SolutionEnergy>& total);
}

#endif // CPAIR_PACK_SUMMARYJSON_H
