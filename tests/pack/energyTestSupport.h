#ifndef CPAIR_TESTS_PACK_ENERGYTESTSUPPORT_H
#define CPAIR_TESTS_PACK_ENERGYTESTSUPPORT_H

// What the energy model's tests share: conformer sets of bpti residues, conformer files read
// back, options and the tolerance against the reference paths.

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/residue.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace pack_testing
{
  using Conformers = std::vector<BALL::Residue>;

  /** The `count` most probable rotamers of BALL's backbone-independent library on residue
      `number` of bpti, numbered 1..count; the residue itself is the rotamers' template, so
      chain ends (extra hydrogens, OXT) work too. */
  Conformers conformersOf(int number, std::size_t count);

  /// The residues of a PDB file, each one conformer.
  Conformers readConformerFile(const std::string& path);

  BALL::Options optionsOf(const std::vector<std::pair<std::string, std::string>>& values);

  /// How far `value` lies beyond the allowed 1e-4 kcal/mol + 1e-5 |reference| (<= 0: within).
  inline double excess(double value, double reference)
  {
    return std::fabs(value - reference) - (1.0e-4 + 1.0e-5 * std::fabs(reference));
  }
}

#endif // CPAIR_TESTS_PACK_ENERGYTESTSUPPORT_H
