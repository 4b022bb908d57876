#include "energyOptions.h"

#include "commandLine.h"

#include <energyOptionKeys.h>
#include <esScoringComponent.h>
#include <vdwComponent.h>

#include <fmt/core.h>

#include <algorithm>
#include <map>

namespace cpair_cli
{
  namespace
  {
    const std::map<std::string, int> vdw_methods = {{"plain", 0}, {"softened", 1}};
    const std::map<std::string, bool> dielectrics = {{"distance", true}, {"constant", false}};

    template <typename Value>
    std::string nameOf(const std::map<std::string, Value>& choices, Value value)
    {
      for (const auto& [name, choice] : choices)
      {
        if (choice == value)
        {
          return name;
        }
      }
      return fmt::format("{}", value);
    }
  }

  void addEnergyOptions(CLI::App& app, EnergyArguments& arguments)
  {
    using Default = VDWComponent::DefaultOptions;
    using ESDefault = ESScoringComponent::DefaultOptions;

    app.add_option("--es-weight", arguments.es_weight,
                   "Factor on the electrostatic energy (default 1)")
      ->option_text("W")
      ->check(finiteNumber());
    app.add_option("--vdw-method", arguments.vdw_method,
                   "Van der Waals energy: plain Lennard-Jones or softened, each atom pair capped "
                   "at the softening limit (default "
                     + nameOf(vdw_methods, Default::VDW_METHOD) + ")")
      ->option_text("plain|softened")
      ->check(CLI::IsMember(vdw_methods));
    app.add_option("--softening-limit", arguments.softening_limit,
                   "Cap of one atom pair's van der Waals energy with --vdw-method softened, in "
                   "kcal/mol (default "
                     + formatNumber(Default::VDW_SOFTENING_LIMIT) + ")")
      ->option_text("X")
      ->check(positiveNumber());
    app.add_option("--cutoff", arguments.cutoff,
                   "Atom pairs farther apart are left out, in Angstrom; 0 means no cutoff "
                   "(default "
                     + formatNumber(Default::DISTANCE_CUTOFF) + ")")
      ->option_text("X")
      ->check(finiteNumber());
    app.add_option("--radius-scaling", arguments.radius_scaling,
                   "Factor on the van der Waals radii (default "
                     + formatNumber(Default::VDW_RADIUS_SCALING) + ")")
      ->option_text("X")
      ->check(positiveNumber());
    app.add_option("--dielectric", arguments.dielectric,
                   "Electrostatics with the distance-dependent dielectric 4r or a constant 1 "
                   "(default "
                     + nameOf(dielectrics, ESDefault::DISTANCE_DEPENDENT_DIELECTRIC) + ")")
      ->option_text("distance|constant")
      ->check(CLI::IsMember(dielectrics));
    app.add_option("--ff-params", arguments.ff_params,
                   "Force-field file with the section [LennardJones], a path or a name in BALL's "
                   "data folder (default "
                     + std::string(Default::FF_PARAM_FILE) + ")")
      ->option_text("FILE");
    app.add_option("--atom-types", arguments.atom_types,
                   "File whose section [ChargesAndTypeNames] gives the atom types (default "
                     + std::string(Default::ATOM_TYPES_FILE) + ")")
      ->option_text("FILE");
    app.add_option("--charges", arguments.charges,
                   "File whose section [ChargesAndTypeNames] gives the charges in e (default "
                     + std::string(ESDefault::CHARGES_FILE) + ")")
      ->option_text("FILE");
    app.add_option("--option", arguments.settings,
                   "Set the library option KEY to VALUE; repeatable. KEY is one the energy "
                   "components read (distance_cutoff, vdw_method, eef1_cutoff, hbond_cutoff, "
                   "...: README); another is refused. The options above win over it")
      ->option_text("KEY=VALUE")
      ->allow_extra_args(false);
  }

  BALL::Options energyOptions(const CLI::App& app, const EnergyArguments& arguments)
  {
    BALL::Options options;
    for (const std::string& setting : arguments.settings)
    {
      const auto equals = setting.find('=');
      if (equals == std::string::npos || equals == 0)
      {
        throw UsageError("--option: '" + setting + "' is not KEY=VALUE");
      }
      const std::string key = setting.substr(0, equals);
      const auto& known = cpair_energy::energyOptionKeys();
      if (!std::binary_search(known.begin(), known.end(), key))
      {
        throw UsageError("--option: no energy component knows the key '" + key
                         + "'; the nearest known key is '"
                         + cpair_energy::nearestKey(key, known) + "'");
      }
      options.set(key, setting.substr(equals + 1));
    }
    const auto given = [&app](const char* name) { return app.count(name) > 0; };
    if (given("--vdw-method"))
    {
      options.setInteger(VDWComponent::Option::VDW_METHOD, vdw_methods.at(arguments.vdw_method));
    }
    if (given("--softening-limit"))
    {
      options.setReal(VDWComponent::Option::VDW_SOFTENING_LIMIT, arguments.softening_limit);
    }
    if (given("--cutoff"))
    {
      options.setReal(VDWComponent::Option::DISTANCE_CUTOFF, arguments.cutoff);
    }
    if (given("--radius-scaling"))
    {
      options.setReal(VDWComponent::Option::VDW_RADIUS_SCALING, arguments.radius_scaling);
    }
    if (given("--dielectric"))
    {
      options.setBool(ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC,
                      dielectrics.at(arguments.dielectric));
    }
    if (given("--ff-params"))
    {
      options.set(VDWComponent::Option::FF_PARAM_FILE, arguments.ff_params);
    }
    if (given("--atom-types"))
    {
      options.set(VDWComponent::Option::ATOM_TYPES_FILE, arguments.atom_types);
    }
    if (given("--charges"))
    {
      options.set(ESScoringComponent::Option::CHARGES_FILE, arguments.charges);
    }
    return options;
  }

  double distanceCutoff(const BALL::Options& options)
  {
    const BALL::String& key = VDWComponent::Option::DISTANCE_CUTOFF;
    if (!options.has(key))
    {
      return VDWComponent::DefaultOptions::DISTANCE_CUTOFF;
    }
    if (!options.isReal(key))
    {
      throw UsageError("--option: " + std::string(key) + " '" + std::string(options.get(key))
                       + "' is not a number");
    }
    return options.getReal(key);
  }
}
