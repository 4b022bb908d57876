#ifndef CPAIR_CONFORMERPAIRENERGYCALCULATOR_H
#define CPAIR_CONFORMERPAIRENERGYCALCULATOR_H

#include "cpairExport.h"
#include "pairEnergyTable.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/DATATYPE/string.h>
#include <BALL/KERNEL/system.h>

#include <cstddef>
#include <functional>

/** Writes the pair energy table of two conformer sets.

    Each conformer file is a PDB file in which every residue is one conformer of one position.
    calculateEnergies() scores every conformer of the first file (rows) against every conformer
    of the second (columns) with ConformerPairScore, side chains only, in kcal/mol:

    \code
    ConformerPairEnergyCalculator calculator("arg53.pdb", "asp50.pdb", "table.txt", options);
    calculator.calculateEnergies(false, 1.0f); // one total per pair
    \endcode */
class CPAIR_EXPORT ConformerPairEnergyCalculator
{
public:
  /// Two empty sets, no table file name, empty options.
  ConformerPairEnergyCalculator();

  /** Reads both conformer files (BALL's PDB reader) and keeps the table file name and a copy
      of the options, which are handed to ConformerPairScore. BALL's exception for a file that
      cannot be opened reaches the caller. */
  ConformerPairEnergyCalculator(const BALL::String& first_conformers,
                                const BALL::String& second_conformers,
                                const BALL::String& table_file, const BALL::Options& options);

  virtual ~ConformerPairEnergyCalculator();

  /** Runs task(k) for every k in [0, count), in any order, and returns when all have run;
      an exception of a task is passed on once all have stopped. */
  using RowRunner =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

  /** Writes the table: with `write_components` false one total per pair, with true the van
      der Waals and the electrostatic energy per pair. The electrostatic energy is multiplied by
      `es_weight` (1.0: the total is the sum of the two).

      The ConformerPairScore built over the sets' first conformers supplies the parameters;
      each row is then computed in one pass of the energy library's flat engine (van der Waals
      in float lanes, electrostatics in double), every cell within 2e-5 max(|E|, 1 kcal/mol) of
      what ConformerPairScore::calculateScore() gives for that pair, the cutoff deciding each
      atom pair as the scoring function does.

      Throws PairTableError, before the table file is touched, when a set is empty or a
      conformer holds an atom whose name its set's first conformer lacks; and when the table
      file cannot be written completely. */
  void calculateEnergies(bool write_components, float es_weight);

  /** The same table, with the rows of each block of rows computed through `run_rows` before
      the block is written. Its tasks read only flat arrays built before (no BALL object) and
      each fills its own row, so the runner may run them on several threads at once; this
      class starts none. The file is the same, byte for byte, whatever the runner does. */
  void calculateEnergies(bool write_components, float es_weight, const RowRunner& run_rows);

  /** The numbers calculateEnergies() writes, in memory: per pair the total, the van der Waals
      and the (weighted) electrostatic energy, the rows and columns labelled NAME_ID by their
      conformers. The table file name is not used. Throws as calculateEnergies() does. */
  PairEnergyTable computeEnergies(float es_weight) const;

protected:
  BALL::System conformers1_;
  BALL::System conformers2_;
  BALL::String output_filename_;
  BALL::Options options_;

private:
  BALL::String first_file_name_;
  BALL::String second_file_name_;
};

#endif // CPAIR_CONFORMERPAIRENERGYCALCULATOR_H
