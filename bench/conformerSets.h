#ifndef CPAIR_BENCH_CONFORMERSETS_H
#define CPAIR_BENCH_CONFORMERSETS_H

// Conformer sets of real side chains for the benchmarks: residues of BALL's bpti.pdb (names
// normalised, hydrogens added, bonds built), placed in library rotamers and in rotamers whose
// chi angles are turned further in steps.

#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/MATHS/vector3.h>

#include <memory>
#include <string>
#include <vector>

namespace cpair_bench
{
  /// The conformers of one residue position, all with the same atoms in the same order.
  struct ConformerSet
  {
    std::string label;     ///< "ARG53"
    std::string file;      ///< PDB file: one residue per conformer, residue IDs 1..N
    std::vector<std::unique_ptr<BALL::Residue>> residues; ///< in-memory conformers
    /// positions of every atom of every conformer, in atom iteration order
    std::vector<std::vector<BALL::Vector3>> positions;

    std::size_t size() const { return residues.size(); }
  };

  /** Reads bpti.pdb, prepares it with FragmentDB and keeps the rotamer library (bbind02,
      sorted by probability). */
  class ConformerFactory
  {
  public:
    ConformerFactory();
    ~ConformerFactory();

    /** `count` conformers of residue `number` of chain I: the most probable library rotamers
        first, then rotamers with chi offsets of 10, 20 ... degrees, smallest offsets first.
        Writes them as `folder`/`label`_`count`.pdb. Throws std::runtime_error. */
    ConformerSet make(int number, std::size_t count, const std::string& folder);

    /// The prepared residue `number` of chain I.
    const BALL::Residue& residue(int number) const;

  private:
    struct Data;
    std::unique_ptr<Data> data_;
  };
}

#endif // CPAIR_BENCH_CONFORMERSETS_H
