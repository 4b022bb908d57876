#ifndef CPAIR_ENERGY_ENERGYOPTIONNAMES_H
#define CPAIR_ENERGY_ENERGYOPTIONNAMES_H

// The physics options of the energy components by the names a user gives them: `cpair table
// --cutoff 8` and `cpair.pair_energies(..., cutoff=8)` set the same key to the same value.

#include "energyExport.h"

#include <BALL/DATATYPE/options.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

/** The largest size of a factor on an energy term (the electrostatics weight, the packing
    terms' weights): beyond it energies of close contacts leave single precision. */
constexpr double largest_energy_weight = 1e6;

/** The largest vdw_radius_scaling. Up to it every van der Waals energy of protein atoms stays
    finite in single precision down to the closest distance the terms take (0.01 A): two
    coinciding sulphurs give 1.7e34 kcal/mol at 2 (4e30 at 1), at 5 a coinciding CB pair of
    two rotamers is infinite already. */
constexpr double largest_radius_scaling = 2.0;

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
  /// For a number: the largest value taken.
  double largest = std::numeric_limits<double>::infinity();
};

/// The named options, in the order the command line lists them.
CPAIR_ENERGY_EXPORT const std::vector<EnergyOptionName>& energyOptionNames();

/** Sets the option `name` (a name of energyOptionNames(), '_' read as '-') to the value
    written as `value`; numbers are read in single precision, as the command line always did.
    Throws std::invalid_argument naming the option and the value when either is not one it
    takes. */
CPAIR_ENERGY_EXPORT void setEnergyOption(BALL::Options& options, const std::string& name,
                                         const std::string& value);

/** Throws std::invalid_argument ("option 'vdw_method' has value '7'; expected 0 (plain) or 1
    (softened)") when a value of `options` is not one the energy components take: what their
    set-up would refuse, found before any file is read. */
CPAIR_ENERGY_EXPORT void checkEnergyOptions(const BALL::Options& options);

/** Sets a library option from "KEY=VALUE". Throws std::invalid_argument when the text is not
    of that form or no energy component reads KEY (naming the nearest key that one reads). */
CPAIR_ENERGY_EXPORT void setLibraryOption(BALL::Options& options, const std::string& setting);

#endif // CPAIR_ENERGY_ENERGYOPTIONNAMES_H
