#ifndef CPAIR_ENERGY_ENERGYOPTIONNAMES_H
#define CPAIR_ENERGY_ENERGYOPTIONNAMES_H

// The physics options of the energy components by the names a user gives them: `cpair table
// --cutoff 8` and `cpair.pair_energies(..., cutoff=8)` set the same key to the same value.

#include "energyExport.h"

#include <BALL/DATATYPE/options.h>

#include <string>
#include <utility>
#include <vector>

/// One named option: what it sets and which values it takes.
struct EnergyOptionName
{
  enum class Kind
  {
    finite_number,   ///< a real number, neither infinite nor NaN
    positive_number, ///< a finite real number > 0
    choice,          ///< one of `choices`
    file             ///< a path or a name in BALL's data folder
  };

  std::string name; ///< as on the command line without "--": "vdw-method", "cutoff", ...
  BALL::String key; ///< the components' option key
  Kind kind = Kind::finite_number;
  /// For a choice: each name and the option value it sets ("softened", "1").
  std::vector<std::pair<std::string, std::string>> choices;
  std::string default_text; ///< the components' default as a user writes it ("plain", "10")
};

/// The named options, in the order the command line lists them.
CPAIR_ENERGY_EXPORT const std::vector<EnergyOptionName>& energyOptionNames();

/** Sets the option `name` (a name of energyOptionNames(), '_' read as '-') to the value
    written as `value`; numbers are read in single precision, as the command line always did.
    Throws std::invalid_argument naming the option and the value when either is not one it
    takes. */
CPAIR_ENERGY_EXPORT void setEnergyOption(BALL::Options& options, const std::string& name,
                                         const std::string& value);

/** Sets a library option from "KEY=VALUE". Throws std::invalid_argument when the text is not
    of that form or no energy component reads KEY (naming the nearest key that one reads). */
CPAIR_ENERGY_EXPORT void setLibraryOption(BALL::Options& options, const std::string& setting);

#endif // CPAIR_ENERGY_ENERGYOPTIONNAMES_H
