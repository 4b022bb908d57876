#include "energyOptions.h"

#include "commandLine.h"

#include <energyOptionNames.h>

#include <algorithm>
#include <stdexcept>

namespace cpair::cli
{
  namespace
  {
    /// The help line of each named option; the name, its values and default come from the library.
    const std::map<std::string, std::string>& helpLines()
    {
      static const std::map<std::string, std::string> lines = {
        {"vdw-method", "Van der Waals energy: plain Lennard-Jones or softened, each atom pair "
                       "capped at the softening limit"},
        {"softening-limit", "Cap of one atom pair's van der Waals energy with --vdw-method "
                            "softened, in kcal/mol"},
        {"cutoff", "Atom pairs farther apart are left out, in Angstrom; 0 means no cutoff"},
        {"radius-scaling", "Factor on the van der Waals radii, greater than 0 and at most 2 (beyond "
                           "it close contacts have no finite energy)"},
        {"dielectric", "Electrostatics with the distance-dependent dielectric 4r or a constant 1"},
        {"ff-params", "Force-field file with the section [LennardJones], a path or a name in "
                      "BALL's data folder"},
        {"atom-types", "File whose section [ChargesAndTypeNames] gives the atom types"},
        {"charges", "File whose section [ChargesAndTypeNames] gives the charges in e"}};
      return lines;
    }

    // A choice option shows its values joined by bars, such as "a|b" for the choices a and b; both
    // number kinds fall to the default and show "X".
    std::string placeholder(const EnergyOptionName& option)
    {
      switch (option.kind)
      {
        case EnergyOptionName::Kind::choice:
        {
          std::string text;
          for (const auto& [choice, value] : option.choices)
          {
            text += (text.empty() ? "" : "|") + choice;
          }
          return text;
        }
        case EnergyOptionName::Kind::file:
          return "FILE";
        default:
          return "X";
      }
    }
  }

  void addEnergyOptions(CLI::App& app, EnergyArguments& arguments)
  {
    app.add_option("--es-weight", arguments.es_weight,
                   "Factor on the electrostatic energy, of size at most "
                     + compactNumber(largest_energy_weight) + " (default 1)")
      ->option_text("W")
      ->check(numberIn(-largest_energy_weight, largest_energy_weight));
    for (const EnergyOptionName& option : energyOptionNames())
    {
      CLI::Option* added =
        app.add_option("--" + option.name, arguments.named[option.name],
                       helpLines().at(option.name) + " (default " + option.default_text + ")")
          ->option_text(placeholder(option));
      switch (option.kind)
      {
        case EnergyOptionName::Kind::choice:
        {
          std::vector<std::string> choices;
          for (const auto& [choice, value] : option.choices)
          {
            choices.push_back(choice);
          }
          std::sort(choices.begin(), choices.end());
          added->check(CLI::IsMember(choices));
          break;
        }
        case EnergyOptionName::Kind::finite_number:
          added->check(finiteNumber());
          break;
        case EnergyOptionName::Kind::positive_number:
          added->check(numberIn(0.0, option.largest, true));
          break;
        case EnergyOptionName::Kind::file:
          break;
      }
    }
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
      try
      {
        setLibraryOption(options, setting);
      }
      catch (const std::invalid_argument& error)
      {
        throw UsageError(std::string("--option: ") + error.what());
      }
    }
    for (const EnergyOptionName& option : energyOptionNames())
    {
      if (app.count("--" + option.name) > 0)
      {
        try
        {
          setEnergyOption(options, option.name, arguments.named.at(option.name));
        }
        catch (const std::invalid_argument& error)
        {
          throw UsageError(std::string("--") + error.what());
        }
      }
    }
    try
    {
      checkEnergyOptions(options);
    }
    catch (const std::invalid_argument& error)
    {
      throw UsageError(std::string("--option: ") + error.what());
    }
    return options;
  }
}
