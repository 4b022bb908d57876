#ifndef CPAIR_PACK_PARTSOLVE_H
#define CPAIR_PACK_PARTSOLVE_H

// A large structure (an assembly of chains, a crystal's copies, a long chain folded in
// domains) falls into groups of positions that do not interact: solved one by one, each is a
// small search, where the whole would make toulbar2 search the product of them all.

#include "energyTables.h"
#include "packSettings.h"
#include "packSolve.h"
#include "runControl.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cpair::pack
{
  /** The independent parts of `tables`: groups of positions joined by pair blocks holding an
      energy of at least `threshold` in size (any block when threshold <= 0), each group in
      position order, groups by their first position; positions with no such block form one
      group together (after the others), so that a structure that is all one part gives one
      group. */
  std::vector<std::vector<std::size_t>> independentParts(const EnergyTables& tables,
                                                         double threshold);

  /** solvePacking of every independent part on its own, up to `threads` at once (each part's
      toulbar2 in a folder of its own inside `folder`, their logs joined in FOLDER/toulbar2.log),
      the choices put together. The optimum of the whole is the sum of the parts' optima: pair
      blocks between parts are all below the pair threshold, which pruning drops in any case
      (their largest sizes count in the bound of the weak pairs). One part, or
      settings.write_problem (one problem.cfn of the whole), is solvePacking itself. The blocks
      of `tables` are lent to the parts and are back in place on return. */
  SolveOutcome solveInParts(EnergyTables& tables, const NetworkNames& names,
                            const std::string& folder, const SolverSettings& settings,
                            const std::string& toulbar2, const RunControl& control,
                            unsigned threads = 1);
}

#endif // CPAIR_PACK_PARTSOLVE_H
