#ifndef CPAIR_PACK_ROTAMERSETS_H
#define CPAIR_PACK_ROTAMERSETS_H

// Side-chain conformers from BALL's rotamer libraries, as 'cpair conformers' and 'cpair pack'
// build them: the structure read with hydrogens added, a residue found by its label, its side
// chain replaced by another amino acid for design, and its rotamers applied on its own backbone.

#include "compactRotamers.h"
#include "conformerList.h"
#include "conformerSets.h"
#include "residueKinds.h"
#include "residueLabel.h"

#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace cpair::pack
{
  /** Reads a structure file as readStructureFile does (its first model), without keeping
      the file for output; `note` (when given) receives its reading notes, one a line. */
  void readStructure(const std::string& path, BALL::FragmentDB& fragments,
                     BALL::System& structure, std::string* note = nullptr);

  /** The residue with its side chain replaced by that of the fragment database's template of
      `name`: the template is superposed on N, CA and C and its atoms other than the kept
      backbone ones (N, CA, C, O, OXT, H, 1H, 2H, 3H) are added to the residue's backbone; then
      the bonds are rebuilt. The residue keeps its ID and properties. `role` names the residue
      in messages. */
  BALL::Residue replaceSideChain(const BALL::Residue& original, const std::string& name,
                                 const BALL::FragmentDB& fragments, const std::string& role);

  /** Whether the residue has phi and psi: neighbours on both sides in its chain, and the
      backbone atoms of both torsions (the previous residue's C, its own N, CA and C, the next
      one's N). */
  bool hasBackboneTorsions(const BALL::Residue& residue);

  /** phi and psi of a residue with hasBackboneTorsions(), as BALL's Residue::getTorsionPhi and
      getTorsionPsi give them (the same atoms and the same function), without their counts of
      the whole chain on every call. */
  std::pair<BALL::Angle, BALL::Angle> backboneTorsions(const BALL::Residue& residue);

  /** BALL's rotamer libraries as embedded in the packing library (compactRotamers.h): the
      same rotamers, order and phi/psi bins as BALL's sorted RotamerLibrary read from the text
      files of rotamerLibraryFiles(), without reading them. */
  class RotamerLibraries
  {
  public:
    /// The result of rotamers(): the set, the library it was taken from, and the chi standard
    /// deviations of the set's rotamers in the set's order.
    struct Rotamers
    {
      BALL::ResidueRotamerSet set;
      std::string library;                  ///< "bbind" or "bbdep"
      std::vector<std::array<float, 4>> sd; ///< degrees, 0 beyond the residue's torsions
    };

    /** The rotamers of `position` (the residue `found`, or `found` with another side chain),
        most probable first, with `position` as their template. With `library` "bbdep" they are
        those of `found`'s phi/psi; when `found` has no phi or psi (a chain end) this throws
        PackError, or with `fall_back` takes the backbone-independent ones. Throws
        PackError naming `role` when the library has no rotamers of the residue or BALL
        cannot find its torsions. */
    Rotamers rotamers(const BALL::Residue& found, const BALL::Residue& position,
                      const std::string& library, bool fall_back, const std::string& role);

    /// Whether the library has rotamers of the amino acid `name`.
    bool hasRotamers(const std::string& library, const std::string& name);

  private:
    const CompactRotamerLibrary& load(const std::string& library);

    std::map<std::string, CompactRotamerLibrary> loaded_;
  };

  /** BALL's side-chain torsions of a rotamer set (the four atoms of each chi and the atoms it
      moves, as ResidueRotamerSet finds them on its template), resolved once to the atom
      indices of the template residue: a rotamer is then set on a copy of the template by
      rotations about the chi bonds, without BALL's lookups of atoms by name. */
  class TorsionSetter
  {
  public:
    /** `rotamers` has `position` as its template. Throws PackError naming `role` when an
        atom of its torsions is not in `position`. */
    TorsionSetter(const BALL::ResidueRotamerSet& rotamers, const BALL::Residue& position,
                  const std::string& role);

    /** Sets the chi angles of `rotamer` on `conformer`, a copy of the template (its atoms in
        the template's order). Throws PackError naming `role` when it is not such a copy or a
        torsion is undefined (collinear atoms). */
    void apply(BALL::Residue& conformer, const BALL::Rotamer& rotamer) const;

    /** The positions of the template's atoms (in its order) with the chi angles of `rotamer`:
        those apply() gives a copy of the template. Throws PackError as apply() does. */
    std::vector<BALL::Vector3> place(const BALL::Rotamer& rotamer) const;

  private:
    void turn(std::vector<BALL::Vector3>& positions, const BALL::Rotamer& rotamer) const;

    struct Torsion
    {
      std::array<std::size_t, 4> atoms;
      std::vector<std::size_t> moving;
    };
    std::size_t atom_count_ = 0;
    std::vector<BALL::Vector3> start_; ///< the template's atoms
    std::vector<Torsion> torsions_;
    std::string role_;
  };

  /** `position` carrying the first `count` rotamers of `rotamers` (all of them when `count`
      is 0 or beyond the set), numbered 1..N, without insertion code or alternate locations:
      the first a whole copy, the others its atoms placed. */
  ConformerList buildConformers(const BALL::Residue& position,
                                const BALL::ResidueRotamerSet& rotamers,
                                const TorsionSetter& torsions, std::size_t count);

  /** Clears the alternate location indicator of the residue's atoms: a conformer is one
      location of its own, and a conformer file with alternate locations is refused. */
  void clearAlternateLocations(BALL::Residue& residue);

  /** Writes residues as a conformer set: one chain named `chain_name` holding copies of them,
      in that order, without alternate locations, with BALL's PDB writer. Throws PackError
      naming `shown_name` when the file cannot be written. */
  void writeConformerFile(const std::vector<const BALL::Residue*>& conformers,
                          const std::string& chain_name, const std::string& path,
                          const std::string& shown_name);

  /// The same of a set's conformers, each made whole in turn.
  void writeConformerFile(const ConformerList& conformers, const std::string& chain_name,
                          const std::string& path, const std::string& shown_name);
}

#endif // CPAIR_PACK_ROTAMERSETS_H
