#ifndef CPAIR_TOOLS_PACKOPTIONS_H
#define CPAIR_TOOLS_PACKOPTIONS_H

// The options that 'cpair pack' and 'cpair score' share: which residues are positions, and the
// terms of the packing energy with their weights, so that both score alike.

#include "energyOptions.h"

#include <packRun.h>
#include <positionSelection.h>

#include <CLI/App.hpp>

#include <map>
#include <string>
#include <vector>

namespace cpair::cli
{
  /// What the position options hold after parsing.
  struct PositionArguments
  {
    std::vector<std::string> positions;
    std::vector<std::string> fixed;
    std::vector<std::string> design;
    std::string resfile;
  };

  /** Adds --positions and --fixed, and with `design` (packing, not scoring) also --design and
      --resfile. */
  void addPositionOptions(CLI::App& app, PositionArguments& arguments, bool design);

  /** The request of the parsed position options; throws UsageError for a malformed group,
      design entry or resfile. */
  cpair::pack::PositionRequest positionRequest(const PositionArguments& arguments);

  /// What the options of the packing option table (packOptionTable.h) hold after parsing.
  struct PackOptionValues
  {
    std::map<std::string, std::string> texts;
    std::map<std::string, std::vector<std::string>> lists;
    std::map<std::string, bool> flags;
  };

  /** Adds the option `name` of the packing option table to `app`, its help line the table's
      unless `help` is given. */
  void addPackOption(CLI::App& app, const std::string& name, PackOptionValues& values,
                     const std::string& help = "");

  /// What the packing energy options hold after parsing.
  struct PackingEnergyArguments
  {
    PackOptionValues values; ///< also of the other table options a command adds
    EnergyArguments energy;
  };

  /** Adds --library, --no-waters, --rotamer-weight, --rotamer-cap, --rotamer-factors,
      --reference-energies,
      --solvation-weight, --hbond-weight, --repulsion, --repulsion-onset, --repulsion-cap,
      --es-screening, --ionic-groups, --terms and the physics options of 'cpair table';
      for `packing` (not scoring) also --hip-only. */
  void addPackingEnergyOptions(CLI::App& app, PackingEnergyArguments& arguments, bool packing);

  /** Puts the parsed physics options and every given option of the packing option table into
      `settings`, whose selection must be set (reference energies are builtin by default when
      it designs). Throws UsageError for a bad combination or file. */
  void applyPackingEnergy(const CLI::App& app, const PackingEnergyArguments& arguments,
                          cpair::pack::PackSettings& settings);

  /// Whether the flag `name` of the table was given.
  bool packFlagGiven(const PackOptionValues& values, const std::string& name);
}

#endif // CPAIR_TOOLS_PACKOPTIONS_H
