#ifndef CPAIR_PACK_STRUCTUREFILE_H
#define CPAIR_PACK_STRUCTUREFILE_H

// Structure files as users bring them (PDB or mmCIF, gzip-compressed or not, CRLF line ends,
// several models, alternate locations, the atom and residue names of GROMACS, CHARMM and
// AMBER) read into the BALL system the packing works on, and the packed structure written
// back as the input file with new side chains: every record of a residue that was not packed
// is written as it was read.

#include "packSettings.h"

#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>

#include <memory>
#include <string>
#include <vector>

namespace BALL
{
  class FragmentDB;
}

namespace cpair::pack
{
  /// The file name extension of a format: ".pdb" or ".cif".
  const char* formatExtension(StructureFormat format);

  class StructureSource;

  /// What reading a structure file found and did, one line each, for the user.
  using ReadingNotes = std::vector<std::string>;

  /** Reads a structure file into `structure` (BALL's PDB reader on the records of one model,
      names of other programs translated, one location of each atom) and completes it with
      completeStructure. `model`: the MODEL serial to read, or -1 for the first. Throws
      PackError when the file cannot be read, lacks the model or holds no residue. */
  std::unique_ptr<StructureSource> readStructureFile(const std::string& path, long model,
                                                     BALL::FragmentDB& fragments,
                                                     BALL::System& structure,
                                                     ReadingNotes& notes);

  /// A residue of the structure replaced by a conformer, for StructureSource::writePacked.
  struct PackedResidue
  {
    const BALL::Residue* residue = nullptr;   ///< in the structure that was read
    const BALL::Residue* conformer = nullptr; ///< its new form (side chain, maybe type)
  };

  /** The file as it was read, kept to write the packed structure from. */
  class StructureSource
  {
  public:
    StructureSource();
    ~StructureSource();
    StructureSource(const StructureSource&) = delete;
    StructureSource& operator=(const StructureSource&) = delete;

    StructureFormat format() const { return format_; }

    /** Writes the input with every residue of `packed` replaced: its backbone atoms' records
        kept (one location, occupancy 1.00), then its new side-chain atoms (occupancy 1.00,
        B-factor 0.00), with hydrogens as `hydrogens` says; every other record as it was read,
        of the model that was read. In `format` (the input's own or the other one). Throws
        PackError when the file cannot be written. */
    void writePacked(const std::string& path, StructureFormat format,
                     const std::vector<PackedResidue>& packed, HydrogenOutput hydrogens) const;

    /** Throws PackError, naming the first record that cannot be written, when the records of
        the model read cannot be written in `format` (a chain name PDB's columns cannot hold:
        more than two characters, or bytes that are not printable ASCII). Before any
        computation, so that a run fails at once rather than at its end. */
    void checkWritable(StructureFormat format) const;

    struct Data; ///< the records read and where each atom of the structure came from

  private:
    friend std::unique_ptr<StructureSource> readStructureFile(const std::string&, long,
                                                              BALL::FragmentDB&, BALL::System&,
                                                              ReadingNotes&);
    StructureFormat format_ = StructureFormat::pdb;
    std::unique_ptr<Data> data_;
  };
}

#endif // CPAIR_PACK_STRUCTUREFILE_H
