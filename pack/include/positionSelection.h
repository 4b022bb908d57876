#ifndef CPAIR_PACK_POSITIONSELECTION_H
#define CPAIR_PACK_POSITIONSELECTION_H

// Which residues a packing run packs and what each may become, as users write it: residues,
// ranges and chains on the command line, one-letter codes and shortcuts for design, and
// Rosetta-style resfiles. Free of BALL: the selection is resolved against a plain list of the
// structure's residues.

#include "packExport.h"
#include "residueLabel.h"

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace cpair::pack
{
  /** Residues as users name them: one ("A:35D", "_:15"), a range of one chain in file order
      from the first to the last, both included ("A:10-20"), a whole chain ("A", "_" for the
      blank chain) or every residue ("all"). */
  struct CPAIR_PACK_EXPORT ResidueGroup
  {
    enum class Kind
    {
      every,
      chain,
      range ///< one residue when first == last
    };
    Kind kind = Kind::range;
    std::string chain; ///< Kind::chain; "" the blank chain
    ResidueLabel first;
    ResidueLabel last;
    std::string origin; ///< where it was written, for messages: "--positions", "resfile 'F' line 3"

    bool isSingle() const { return kind == Kind::range && first == last; }
    /// As the user writes it on the command line: "A:10-20", "A", "all".
    std::string text() const;
  };

  /** Parses one group: "all", CHAIN, CHAIN:NUM or CHAIN:NUM-NUM, CHAIN one character, "_" or
      nothing for the blank chain, NUM a whole number with an optional insertion code. Throws
      PackError starting with `origin`. */
  CPAIR_PACK_EXPORT ResidueGroup parseResidueGroup(const std::string& text,
                                                   const std::string& origin);

  /// What a position may become.
  struct CPAIR_PACK_EXPORT TypeChoice
  {
    enum class Kind
    {
      fixed,  ///< NATRO: not packed, the input side chain stays
      native, ///< NATAA: its own type, repacked
      types   ///< these types (design)
    };
    Kind kind = Kind::native;
    std::vector<std::string> types; ///< three-letter codes, Kind::types only
  };

  /// The amino acids of a one-letter code list ("KRE"); throws PackError naming the letter.
  CPAIR_PACK_EXPORT std::vector<std::string> oneLetterTypes(const std::string& letters,
                                                            const std::string& origin);

  /** The amino acids a shortcut stands for (case-insensitive): ALLAA or ALLAAwc (all twenty),
      ALLAAxc (without CYS), POLAR (DEHKNQRST) and APOLAR (ACFGILMPVWY), as Rosetta's resfile reader
      defines them; nullopt for another word. */
  CPAIR_PACK_EXPORT std::optional<std::vector<std::string>> shortcutTypes(const std::string& word);

  /** The right side of a design entry: a shortcut (ALLAA, ALLAAxc, POLAR, APOLAR), NATAA, NATRO,
      three-letter codes joined by '+' ("ARG+LYS"; a word that is one three-letter code is
      read as that code) or one-letter codes ("KRE"). Throws PackError naming the word within
      `shown` (the whole entry; empty: the word). */
  CPAIR_PACK_EXPORT TypeChoice parseTypeChoice(const std::string& word, const std::string& origin,
                                               const std::string& shown = "");

  /// A resfile line of the body: the residues it names and what they may become.
  struct CPAIR_PACK_EXPORT ResfileRule
  {
    ResidueGroup where;
    TypeChoice choice;
  };

  /// A Rosetta-style resfile: the header's default and the body's rules.
  struct CPAIR_PACK_EXPORT Resfile
  {
    std::string name;                         ///< the file, for messages
    std::optional<TypeChoice> default_choice; ///< the header's command; none: ALLAA, as Rosetta
    std::vector<ResfileRule> rules;
  };

  /** Reads a resfile: header commands before "start", then lines "NUM CHAIN COMMAND",
      "NUM1 - NUM2 CHAIN COMMAND" or "* CHAIN COMMAND" (the whole chain); NUM may carry an
      insertion code, CHAIN "_" is the blank chain. Commands NATRO, NATAA, ALLAA, ALLAAxc,
      PIKAA LETTERS, NOTAA LETTERS, POLAR, APOLAR, case-insensitive; '#' starts a comment.
      Throws PackError naming the file, the line and the word. */
  CPAIR_PACK_EXPORT Resfile parseResfile(std::istream& in, const std::string& name);
  CPAIR_PACK_EXPORT Resfile readResfile(const std::string& path);

  /// The user's request: which residues are packed and which types each may take.
  struct CPAIR_PACK_EXPORT PositionRequest
  {
    std::vector<ResidueGroup> positions; ///< empty: every residue that has rotamers
    std::vector<ResidueGroup> fixed;     ///< never packed, whatever else names them
    std::vector<std::pair<ResidueGroup, TypeChoice>> design; ///< also packed
    std::optional<Resfile> resfile; ///< decides alone (with `fixed`) when given

    bool designs() const { return !design.empty() || resfile.has_value(); }
  };

  /// The position options as users write them, one entry per group or design entry.
  struct CPAIR_PACK_EXPORT PositionTexts
  {
    std::vector<std::string> positions;
    std::vector<std::string> fixed;
    std::vector<std::string> design; ///< "I:53=ARG+LYS", "I:53=KR", "I:10-20=POLAR"
    std::string resfile;             ///< empty: none
  };

  /** The request of `texts`, the resfile read. `prefix` goes before the options' names in
      messages ("--" on the command line: "--design: ..."). Throws PackError for a malformed
      group or design entry, a design position given twice, an unreadable resfile or a resfile
      with --positions or --design. */
  CPAIR_PACK_EXPORT PositionRequest readPositionRequest(const PositionTexts& texts,
                                                        const std::string& prefix);

  /// A residue of the structure, in file order, as the selection sees it.
  struct CPAIR_PACK_EXPORT StructureResidue
  {
    ResidueLabel label;
    std::string name;          ///< e.g. "ARG"
    bool amino_acid = true;
    bool has_rotamers = true;  ///< its own type has side-chain rotamers (not ALA, GLY)
    bool disulfide = false;    ///< a cysteine bonded to another
    bool ligand_bond = false;  ///< its side chain covalently bonded to a ligand
  };

  /// A residue to pack and the types it may take.
  struct CPAIR_PACK_EXPORT PlannedPosition
  {
    std::size_t residue = 0;        ///< index into the residue list
    std::vector<std::string> types; ///< its own type alone when repacked
    bool designed = false;          ///< the types come from a design list
    bool named = false;             ///< named by itself, not as part of a group
  };

  /** The residues to pack in file order. Groups take what fits them: a chain, a range or
      "all" leaves out residues without rotamers (unless designed), disulfide cysteines and
      residues bonded to a ligand; a
      residue named by itself is taken as named (and fails later if it cannot be packed). With
      a resfile, the most specific line decides (a residue, then a range, then a chain, then the
      header); a residue named twice at the same level is an error. Throws PackError for a
      residue, range end or chain the structure lacks, and for a residue that is not an amino
      acid; `structure_name` names the structure in messages. */
  CPAIR_PACK_EXPORT std::vector<PlannedPosition> planPositions(
    const PositionRequest& request, const std::vector<StructureResidue>& residues,
    const std::string& structure_name);
}

#endif // CPAIR_PACK_POSITIONSELECTION_H
