#ifndef CPAIR_CONFORMERFILE_H
#define CPAIR_CONFORMERFILE_H

// Reading a conformer file: a check of its coordinate records, which BALL's PDB reader accepts
// even when they are cut short or mistyped, and the reading of every model it holds. Internal.

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/system.h>

#include <ios>
#include <string>
#include <utility>
#include <vector>

namespace cpair::detail
{
  /// What the check of a conformer file found out.
  struct ConformerFileScan
  {
    /// Byte ranges [begin, end) of the models' records, between a MODEL record and its ENDMDL
    /// (or the next MODEL, or the end of the file), in file order; empty without MODEL records.
    std::vector<std::pair<std::streamoff, std::streamoff>> models;
  };

  /** Checks every ATOM and HETATM record of the file: no NUL bytes, the coordinate fields
      complete and numbers, no alternate locations. Throws PairTableError naming the file and
      the line. */
  ConformerFileScan scanConformerFile(const std::string& file_name);

  /** Reads the opened file into `conformers`: all of it, or, for a file of several models,
      every model in file order, each read on its own from a temporary file holding just that
      model (BALL would run alike-numbered residues of different models together, and selecting
      one model would parse the whole file once per model). XPLOR's placeholder atoms at 9999.0
      are kept, so that a later check refuses them instead of BALL dropping them. */
  void readConformers(BALL::PDBFile& opened, const std::string& file_name,
                      const ConformerFileScan& scan, BALL::System& conformers);
}

#endif // CPAIR_CONFORMERFILE_H
