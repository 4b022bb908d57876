#ifndef CPAIR_SIDECHAINATOMS_H
#define CPAIR_SIDECHAINATOMS_H

// What the two side-chain components share: the backbone name set, and per side (receptor,
// ligand) the position synchronisation into the working copy and its side-chain atom list.
// Internal.

#include <BALL/CONCEPT/timeStamp.h>
#include <BALL/DATATYPE/hashSet.h>
#include <BALL/DATATYPE/string.h>
#include <BALL/KERNEL/atomContainer.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

#include <utility>
#include <vector>

namespace cpair::detail
{
  /// A fresh set holding exactly the nine backbone atom names.
  BALL::HashSet<BALL::String> backboneNames();

  /** One side of a component's evaluation: copies positions from the scoring function's
      molecule into the working copy, pairing atoms by rank in atom iteration (stopping when
      either walk ends), and lists the copy's atoms whose names are not backbone names.

      Both walks and the name filter are done once and kept while neither container changes
      its structure (BALL stamps every insertion and removal up to the root), so an evaluation
      only copies positions. */
  class SideChainSide
  {
  public:
    /// Forgets what was kept, e.g. after the backbone names or the working copies changed.
    void invalidate();

    /** Copies the positions and returns the side-chain atoms of `copy` (empty for null);
        nothing is copied when either container is null. */
    const BALL::AtomVector& update(const BALL::AtomContainer* molecule, BALL::AtomContainer* copy,
                                   const BALL::HashSet<BALL::String>& backbone_names);

  private:
    bool isCurrent(const BALL::AtomContainer* molecule, const BALL::AtomContainer* copy) const;
    void rebuild(const BALL::AtomContainer* molecule, BALL::AtomContainer* copy,
                 const BALL::HashSet<BALL::String>& backbone_names);

    bool valid_ = false;
    const BALL::AtomContainer* molecule_ = nullptr;
    const BALL::AtomContainer* copy_ = nullptr;
    BALL::PreciseTime molecule_stamp_;
    BALL::PreciseTime copy_stamp_;
    std::vector<std::pair<const BALL::Atom*, BALL::Atom*>> rank_pairs_;
    BALL::AtomVector side_chain_;
  };
}

namespace cpair::detail
{
  /// Both sides of a component's evaluation.
  struct SideChainLists
  {
    SideChainSide receptor;
    SideChainSide ligand;

    /** Copies the positions of the scoring function's first and then its second molecule into
        the two working copies and returns their side-chain lists (receptor, ligand); with no
        scoring function nothing is copied. */
    std::pair<const BALL::AtomVector&, const BALL::AtomVector&>
    update(const BALL::ScoringFunction* function, BALL::AtomContainer* receptor_copy,
           BALL::AtomContainer* ligand_copy, const BALL::HashSet<BALL::String>& backbone_names)
    {
      const BALL::AtomVector& receptor_side = receptor.update(
        function != nullptr ? function->getFirstMolecule() : nullptr, receptor_copy,
        backbone_names);
      const BALL::AtomVector& ligand_side = ligand.update(
        function != nullptr ? function->getSecondMolecule() : nullptr, ligand_copy,
        backbone_names);
      return {receptor_side, ligand_side};
    }

    void invalidate()
    {
      receptor.invalidate();
      ligand.invalidate();
    }
  };
}

template <typename Component>
class SideChainComponent;

namespace cpair::detail
{
  /// The side-chain atoms of a working copy, as updateScore() lists them.
  struct SideChainAtoms
  {
    BALL::AtomVector atoms;
    std::vector<std::size_t> ranks; ///< of each atom in the copy's atom iteration
  };

  /** What the table's row path reads of a set-up component: the side-chain atoms of its
      working copy of the first (`receptor`) or second molecule. */
  struct TableAccess
  {
    template <typename Component>
    static SideChainAtoms sideChain(const SideChainComponent<Component>& component,
                                    bool receptor);
  };
}

#endif // CPAIR_SIDECHAINATOMS_H
