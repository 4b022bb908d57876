#ifndef CPAIR_SIDECHAINATOMS_H
#define CPAIR_SIDECHAINATOMS_H

// What the two side-chain components share: the backbone name set, the position
// synchronisation into the working copies and the side-chain atom lists. Internal.

#include <BALL/DATATYPE/hashSet.h>
#include <BALL/DATATYPE/string.h>
#include <BALL/KERNEL/atomContainer.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>

namespace cpair_detail
{
  /// A fresh set holding exactly the nine backbone atom names.
  BALL::HashSet<BALL::String> backboneNames();

  /** Copies positions from `molecule` into `copy`, pairing atoms by rank in atom iteration and
      stopping when either walk ends; does nothing when either is null. */
  void synchronizePositions(const BALL::AtomContainer* molecule, BALL::AtomContainer* copy);

  /// The atoms of `copy` whose names are not in `backbone_names`; empty for null.
  BALL::AtomVector sideChainAtoms(BALL::AtomContainer* copy,
                                  const BALL::HashSet<BALL::String>& backbone_names);
}

#endif // CPAIR_SIDECHAINATOMS_H
