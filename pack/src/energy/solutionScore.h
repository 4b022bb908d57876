#ifndef CPAIR_PACK_SOLUTIONSCORE_H
#define CPAIR_PACK_SOLUTIONSCORE_H

// The packing energy of one conformer per position, term by term (packScore.h), computed
// with the energies of a packing run on those conformers alone.

#include "packEnergy.h"
#include "packProblem.h"
#include "packScore.h"
#include "packSettings.h"
#include "runControl.h"

#include <BALL/KERNEL/system.h>

#include <cstddef>
#include <string>
#include <vector>

namespace cpair::pack
{
  /** The energy of `structure` with value `choice[p]` at each position p, with the weights and
      options of `settings`; `notes`, when given, receives PackEnergies::notes(). With
      `run_energies` (the energies of these positions built with the same structure and
      settings) its parameters and fixed environment serve instead of being read again; the
      numbers are the same. With `control`, a stop it asks for ends the scoring (PackStopped)
      within a few thousand positions or pairs. Throws PackError as PackEnergies does. */
  ScoreResult scoreSolution(const BALL::System& structure, const std::vector<Position>& positions,
                            const std::vector<std::size_t>& choice, const PackSettings& settings,
                            std::vector<std::string>* notes = nullptr,
                            const PackEnergies* run_energies = nullptr,
                            const RunControl* control = nullptr);
}

#endif // CPAIR_PACK_SOLUTIONSCORE_H
