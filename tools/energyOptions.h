#ifndef CPAIR_TOOLS_ENERGYOPTIONS_H
#define CPAIR_TOOLS_ENERGYOPTIONS_H

// The physics options of the energy commands: the names and library keys of the energy
// library (energyOptionNames.h), so that a packing run scores exactly as the tables do, and
// the Python module takes the same names.

#include <BALL/DATATYPE/options.h>

#include <CLI/App.hpp>

#include <map>
#include <string>
#include <vector>

namespace cpair::cli
{
  /// What the physics options hold after parsing: the text of each named option given.
  struct EnergyArguments
  {
    float es_weight = 1.0F;
    std::map<std::string, std::string> named;
    std::vector<std::string> settings;
  };

  /** Adds --es-weight, --vdw-method, --softening-limit, --cutoff, --radius-scaling,
      --dielectric, --ff-params, --atom-types, --charges and --option to `app`. */
  void addEnergyOptions(CLI::App& app, EnergyArguments& arguments);

  /** The library options of the parsed command line: the --option settings first, then the
      named options that were given (absent ones leave the library's defaults in force).
      Throws UsageError for a --option that is not KEY=VALUE. */
  BALL::Options energyOptions(const CLI::App& app, const EnergyArguments& arguments);
}

#endif // CPAIR_TOOLS_ENERGYOPTIONS_H
