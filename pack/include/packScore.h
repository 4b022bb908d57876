#ifndef CPAIR_PACK_PACKSCORE_H
#define CPAIR_PACK_PACKSCORE_H

// The packing energy of one assignment of side chains, term by term: what 'cpair score' reports
// for a structure as it is, and what 'cpair pack' reports for its solution.

#include "packExport.h"
#include "residueLabel.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// The physical terms of a packing energy, each with its weight applied, kcal/mol.
  struct CPAIR_PACK_EXPORT TermEnergies
  {
    double vdw = 0.0;
    double es = 0.0;
    double solvation = 0.0;
    double hydrogen_bonds = 0.0;

    double sum() const { return vdw + es + solvation + hydrogen_bonds; }
    TermEnergies& operator+=(const TermEnergies& other);
  };

  /// One position: its side chain with the fixed part, and its share of the pair energies.
  struct CPAIR_PACK_EXPORT ScoredPosition
  {
    ResidueLabel label;
    std::string residue;       ///< as the packing names it (HID, HIE, HIP for histidines)
    double probability = 0.0;  ///< of the library rotamer nearest to it
    TermEnergies unary;        ///< with the fixed part
    double rotamer = 0.0;      ///< the rotamer term
    double reference = 0.0;    ///< the reference energy
    TermEnergies pairs;        ///< the sum of the pair energies it takes part in
  };

  /// Two positions whose side chains interact.
  struct CPAIR_PACK_EXPORT ScoredPair
  {
    std::size_t first = 0; ///< indices into ScoreResult::positions
    std::size_t second = 0;
    TermEnergies energy;
  };

  struct CPAIR_PACK_EXPORT ScoreResult
  {
    std::vector<ScoredPosition> positions;
    std::vector<ScoredPair> pairs; ///< every pair within reach, in position order
    TermEnergies unary;            ///< summed over the positions
    TermEnergies pair;             ///< summed over the pairs
    double rotamer = 0.0;
    double reference = 0.0;
    std::string description; ///< one line: the command, the structure, the weights

    /// The packing energy as the summary's "total energy": unary plus pair energies.
    double total() const { return unary.sum() + pair.sum(); }
  };

  /** Writes the totals as the summary of 'cpair pack' does ("total energy", "unary energy",
      "pair energy", "rotamer term", "reference energy"), then a line per term "TERM unary X
      pair Y total Z kcal/mol". */
  CPAIR_PACK_EXPORT void writeScoreTotals(std::ostream& out, const ScoreResult& score);

  /** The whole report: "# HEADING", the totals, a table with a line per position (label,
      residue, probability, rotamer term, reference energy, the unary terms, its pair energy)
      and a line "pair A B vdw es solvation hbond total" per interacting pair; kcal/mol with
      four decimals. */
  CPAIR_PACK_EXPORT void writeScore(std::ostream& out, const std::string& heading,
                                    const ScoreResult& score);
}

#endif // CPAIR_PACK_PACKSCORE_H
