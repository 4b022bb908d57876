#ifndef CPAIR_PACK_RUNDIGEST_H
#define CPAIR_PACK_RUNDIGEST_H

// A fingerprint of what decides a packing run's energies: the processes of one run over MPI
// compare theirs before computing, so that ranks started with other options or files cannot
// mix their numbers into one result.

#include "packExport.h"
#include "packSettings.h"

#include <cstdint>

namespace cpair::pack
{
  /** The same number for two settings exactly when (but for hash collisions) they give the
      same problem and energies: every setting that bears on them (positions, conformers,
      energy options and weights, --write-tables, which decides the precision the numbers
      travel in), the structure file's bytes and the bytes of the parameter and rotamer library
      files they name. What only the writing rank uses is left out: the run folder, the output
      format and hydrogens, the solver's limits and program, and the paths themselves (the
      same file may lie elsewhere on another node). Throws PackError when a file cannot be
      read. */
  CPAIR_PACK_EXPORT std::uint64_t runDigest(const PackSettings& settings);
}

#endif // CPAIR_PACK_RUNDIGEST_H
