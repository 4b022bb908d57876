#ifndef CPAIR_PACK_STRUCTUREFILE_H
#define CPAIR_PACK_STRUCTUREFILE_H

// Structure files as users bring them (PDB or mmCIF, gzip-compressed or not, CRLF line ends,
// several models, alternate locations, the atom and residue names of GROMACS, CHARMM and
// AMBER) read into the BALL system the packing works on, and the packed structure written
// back as the input file with new side chains: every record of a residue that was not packed
// is written as it was read.

#include "packRun.h"

#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace BALL
{
  class FragmentDB;
}

namespace cpair::pack
{
  /// The file name extension of a format: ".pdb" or ".cif".
  const char* formatExtension(StructureFormat format);

  /// One atom record of the input file: a PDB line or a row of mmCIF's atom_site.
  struct AtomRecord
  {
    std::size_t source = 0; ///< its line (PDB) or row of atom_site (mmCIF), from 0
    bool hetatm = false;
    std::string name;      ///< trimmed
    char altloc = ' ';
    std::string residue;   ///< trimmed
    std::string chain;     ///< "" when blank
    std::string number;    ///< the residue number, as text
    char insertion = ' ';
    std::string x, y, z;   ///< coordinates as written
    double occupancy = 1.0;
    std::string element;   ///< as written, may be empty
    std::string charge;    ///< PDB's two-character formal charge ("2+"), may be empty
    std::string serial;    ///< as written
    long model = 0;        ///< MODEL serial or pdbx_PDB_model_num; 0 without
  };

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

  /// A residue of the structure replaced by a conformer, for writePackedFile.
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

    struct Data;

  private:
    friend std::unique_ptr<StructureSource> readStructureFile(const std::string&, long,
                                                              BALL::FragmentDB&, BALL::System&,
                                                              ReadingNotes&);
    StructureFormat format_ = StructureFormat::pdb;
    std::unique_ptr<Data> data_;
  };
}

#endif // CPAIR_PACK_STRUCTUREFILE_H
