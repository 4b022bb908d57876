#ifndef CPAIR_CONFORMERFILE_H
#define CPAIR_CONFORMERFILE_H

// Reading a conformer file: a check of its coordinate records, which BALL's PDB reader accepts
// even when they are cut short or mistyped, and the reading of every model it holds. Internal.

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/system.h>

#include <string>
#include <vector>

namespace cpair_detail
{
  /// What the check of a conformer file found out.
  struct ConformerFileScan
  {
    /// Serial numbers of the MODEL records, in file order (empty: no MODEL record).
    std::vector<int> model_serials;
  };

  /** Checks every ATOM and HETATM record of the file: no NUL bytes, the coordinate fields
      complete and numbers, no alternate locations. Throws PairTableError naming the file and
      the line. */
  ConformerFileScan scanConformerFile(const std::string& file_name);

  /** Reads the opened file into `conformers`: all of it, or, for a file of several models,
      every model in file order (each read on its own, since BALL would run alike-numbered
      residues of different models together). XPLOR's placeholder atoms at 9999.0 are kept, so
      that a later check refuses them instead of BALL dropping them. */
  void readConformers(BALL::PDBFile& opened, const std::string& file_name,
                      const ConformerFileScan& scan, BALL::System& conformers);
}

#endif // CPAIR_CONFORMERFILE_H
