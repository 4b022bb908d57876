#ifndef CPAIR_PACK_PACKPROBLEM_H
#define CPAIR_PACK_PACKPROBLEM_H

// The positions of a packing run and their conformers: which residues are packed, which
// residue types each may take, the rotamers of each type from BALL's libraries, and how far
// each position's side chains reach.

#include "packSettings.h"
#include "residueKinds.h"
#include "rotamerSets.h"

#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/MATHS/vector3.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// The conformers of one residue type at one position, one conformer file.
  struct ConformerSet
  {
    std::string residue_name;             ///< e.g. "ARG"
    std::string library;                  ///< "bbdep", "bbind", or "none" (ALA, GLY)
    ConformerList conformers;             ///< IDs 1..N, most probable first
    std::vector<double> probabilities;    ///< the library's P of each conformer
    /// P of the library's most probable rotamer of this type at the position (1 without one).
    double best_probability = 1.0;
    bool last_is_input = false;           ///< the last conformer is the input side chain
    /// The library's rotamers on this position (null for ALA and GLY): measures chi angles.
    std::shared_ptr<BALL::ResidueRotamerSet> rotamers;
    std::string file; ///< the conformer file, relative to the output folder
  };

  /// A packed position: a residue of the structure and the conformers it may take.
  struct Position
  {
    ResidueLabel label;
    const BALL::Residue* residue = nullptr; ///< in the structure
    std::string name;                       ///< for file names: "I_53"
    std::vector<ConformerSet> sets;
    BALL::Vector3 center; ///< CA
    /// 0 (exposed) to 1 (buried): burialShare() of the virtual-CB neighbour count, for the
    /// reference energies of design; the same whatever types the positions take.
    double burial = 0.0;
    float reach = 0.0F;   ///< distance from CA to the farthest side-chain atom of any conformer
    bool designed = false; ///< it may take another residue type than its own

    /// The number of conformers of all its sets: the values of its variable.
    std::size_t valueCount() const;
    /// The set and the index in it of value `value`.
    std::pair<const ConformerSet*, std::size_t> value(std::size_t value) const;
  };

  /// The finest refinement level buildPositions knows.
  constexpr unsigned max_refinement_level = 2;

  /** The positions of `request` in structure order with their conformer sets (hydrogens as
      the structure has them). The positions named in `refinement` also get, for each rotamer
      the standard-deviation expansion would expand, the finer conformers of their level: 1,
      chi1 and chi2 at half standard deviations out to one; 2, also at 1.5, and chi3 and chi4
      at -1 and +1 on the grid of whole ones. Throws PackError for a position the structure
      lacks or one without rotamers; `notes` receives what was left out and why. `step`, when
      set, is called before each position is built with the positions built and the positions
      asked for (it may throw, to stop). */
  std::vector<Position> buildPositions(
    const BALL::System& structure, const ProblemRequest& request,
    const BALL::FragmentDB& fragments, RotamerLibraries& libraries,
    const std::string& structure_file, std::vector<std::string>& notes,
    const std::map<ResidueLabel, unsigned>& refinement = {},
    const std::function<void(std::size_t done, std::size_t total)>& step = {});

  /// The amino-acid residues of the structure in order: what the energy sees.
  std::vector<const BALL::Residue*> proteinResidues(const BALL::System& structure);

  /** Whether two positions' conformers can come within `cutoff` Angstrom of each other (always
      with a cutoff <= 0, never when one has no side-chain atom). */
  bool withinReach(const Position& first, const Position& second, double cutoff);

  /// The side-chain torsions (degrees) of a conformer of `set`; empty for ALA and GLY.
  std::vector<float> chiAngles(const ConformerSet& set, std::size_t conformer);
}

#endif // CPAIR_PACK_PACKPROBLEM_H
