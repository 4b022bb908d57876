#ifndef CPAIR_TOOLS_ENERGYOPTIONS_H
#define CPAIR_TOOLS_ENERGYOPTIONS_H

// The physics options of the energy commands: the same names, help lines and library option
// keys as 'cpair table', so that a packing run scores exactly as the tables do.

#include <BALL/DATATYPE/options.h>

#include <CLI/App.hpp>

#include <string>
#include <vector>

namespace cpair_cli
{
  /// What the physics options hold after parsing.
  struct EnergyArguments
  {
    float es_weight = 1.0F;
    std::string vdw_method;
    float softening_limit = 0.0F;
    float cutoff = 0.0F;
    float radius_scaling = 0.0F;
    std::string dielectric;
    std::string ff_params;
    std::string atom_types;
    std::string charges;
    std::vector<std::string> settings;
  };

  /** Adds --es-weight, --vdw-method, --softening-limit, --cutoff, --radius-scaling,
      --dielectric, --ff-params, --atom-types, --charges and --option to `app`. */
  void addEnergyOptions(CLI::App& app, EnergyArguments& arguments);

  /** The library options of the parsed command line: the --option settings first, then the
      named options that were given (absent ones leave the library's defaults in force).
      Throws UsageError for a --option that is not KEY=VALUE. */
  BALL::Options energyOptions(const CLI::App& app, const EnergyArguments& arguments);

  /** The distance cutoff in force with these options, in Angstrom (<= 0: none), as the
      energy components read it. */
  double distanceCutoff(const BALL::Options& options);
}

#endif // CPAIR_TOOLS_ENERGYOPTIONS_H
