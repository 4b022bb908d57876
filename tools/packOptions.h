#ifndef CPAIR_TOOLS_PACKOPTIONS_H
#define CPAIR_TOOLS_PACKOPTIONS_H

// The options that 'cpair pack' and 'cpair score' share: which residues are positions, and the
// terms of the packing energy with their weights, so that both score alike.

#include "energyOptions.h"

#include <packRun.h>
#include <positionSelection.h>

#include <CLI/App.hpp>

#include <string>
#include <vector>

namespace cpair_cli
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

  /// What the packing energy options hold after parsing.
  struct PackingEnergyArguments
  {
    std::string library = "bbdep";
    bool hip_only = false;
    bool no_waters = false;
    std::vector<std::string> terms = {"all"};
    double rotamer_weight = cpair::pack::PackSettings().rotamer_weight;
    double rotamer_cap = cpair::pack::PackSettings().rotamer_cap;
    std::string reference_energies; ///< builtin, none or a file; "": builtin with design
    std::string rotamer_factors;    ///< a file; "": the built-in factors
    double solvation_weight = 0.0;
    double hbond_weight = 1.0;
    std::string repulsion = "linear";
    double repulsion_onset = RepulsionSettings().onset;
    double repulsion_cap = RepulsionSettings().cap;
    double es_screening = cpair::pack::PackSettings().es_screening;
    std::string ionic_groups = "charged";
    EnergyArguments energy;
  };

  /** Adds --library, --no-waters, --rotamer-weight, --rotamer-cap, --rotamer-factors,
      --reference-energies,
      --solvation-weight, --hbond-weight, --repulsion, --repulsion-onset, --repulsion-cap,
      --es-screening, --ionic-groups, --terms and the physics options of 'cpair table';
      for `packing` (not scoring) also --hip-only. */
  void addPackingEnergyOptions(CLI::App& app, PackingEnergyArguments& arguments, bool packing);

  /** Puts the parsed packing energy options into `settings`; reference energies default to
      the built-in ones when `designs`. Throws UsageError for a bad combination or file. */
  void applyPackingEnergy(const CLI::App& app, const PackingEnergyArguments& arguments,
                          bool designs, cpair::pack::PackSettings& settings);
}

#endif // CPAIR_TOOLS_PACKOPTIONS_H
