#ifndef CPAIR_PACK_CONFORMERSETS_H
#define CPAIR_PACK_CONFORMERSETS_H

// The conformer set of one residue of a structure, as 'cpair conformers' writes it: the
// residue's side-chain rotamers from BALL's rotamer library on its own backbone.

#include "packExport.h"
#include "residueLabel.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// The twenty amino acids by three-letter code, in alphabetical order.
  CPAIR_PACK_EXPORT const std::vector<std::string>& aminoAcidNames();

  /// The rotamer libraries of BALL's data folder by short name: "bbind" and "bbdep".
  CPAIR_PACK_EXPORT const std::map<std::string, std::string>& rotamerLibraryFiles();

  struct ConformerSetRequest
  {
    std::string structure; ///< PDB or mmCIF file, gzip-compressed or not
    long model = -1;       ///< the MODEL serial to read; -1: the first
    ResidueLabel residue;
    std::string library = "bbind";
    unsigned max_rotamers = 0; ///< 0: all
    std::string as_type;       ///< replace the side chain by this amino acid first; "": none
  };

  /// What was written.
  struct ConformerSetInfo
  {
    std::string residue_name;
    std::string library;
    std::size_t conformers = 0;
    std::vector<std::string> notes; ///< what reading the structure found, one line each
  };

  /// A conformer set in memory, free of BALL: what writeConformerSet writes and its numbers.
  struct ConformerSetData
  {
    std::string residue_name;
    std::string library;                ///< the library the rotamers came from
    std::vector<std::string> labels;    ///< NAME_ID of each conformer, as a table labels it
    std::vector<std::string> atom_names; ///< every atom, in the order of `coordinates`
    std::vector<double> coordinates;     ///< conformers x atoms x 3, Angstrom
    std::size_t torsions = 0;            ///< side-chain torsions of the residue type
    std::vector<float> chi;              ///< conformers x torsions, degrees, as placed
    std::vector<double> probabilities;   ///< the library's, per conformer
    std::string pdb;                     ///< the conformer file, as writeConformerSet writes it
    std::vector<std::string> notes;      ///< what reading the structure found, one line each
  };

  /** Builds the rotamers of the residue, most probable first, as writeConformerSet does, and
      keeps them in memory. Throws PackError naming the structure and the residue. */
  CPAIR_PACK_EXPORT ConformerSetData buildConformerSet(const ConformerSetRequest& request);

  /** Builds the rotamers of the residue, most probable first, and writes them to `path` (one
      residue per conformer, numbered 1..N in the residue's chain); `shown_path` names the
      output in messages. Throws PackError naming the structure and the residue. */
  CPAIR_PACK_EXPORT ConformerSetInfo writeConformerSet(const ConformerSetRequest& request,
                                                       const std::string& path,
                                                       const std::string& shown_path);
}

#endif // CPAIR_PACK_CONFORMERSETS_H
