#include "energyOptionNames.h"

#include "energyOptionKeys.h"
#include "amberParameters.h"
#include "energyError.h"
#include "esScoringComponent.h"
#include "hydrogenBondComponent.h"
#include "solvationParameterTable.h"
#include "vdwComponent.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace
{
  /// The shortest text that reads back as the same float, e.g. "10".
  std::string shortest(float value)
  {
    char buffer[32];
    // to_chars writes no terminating zero, so the string is built from the returned end. The
    // buffer has room for any float in this form.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
  }

  std::string listed(const EnergyOptionName& option)
  {
    std::string text;
    for (const auto& [choice, value] : option.choices)
    {
      text += (text.empty() ? "" : ", ") + choice;
    }
    return text;
  }

  // Goes backwards from a stored value to its readable choice: "1" among the methods gives
  // "softened". A value that no choice stands for is returned as it is.
  std::string defaultChoice(const std::vector<std::pair<std::string, std::string>>& choices,
                            const std::string& value)
  {
    for (const auto& [choice, set] : choices)
    {
      if (set == value)
      {
        return choice;
      }
    }
    return value;
  }
}

const std::vector<EnergyOptionName>& energyOptionNames()
{
  using Kind = EnergyOptionName::Kind;
  using Default = VDWComponent::DefaultOptions;
  using ESDefault = ESScoringComponent::DefaultOptions;
  static const std::vector<EnergyOptionName> names = [] {
    const std::vector<std::pair<std::string, std::string>> methods = {{"plain", "0"},
                                                                     {"softened", "1"}};
    const std::vector<std::pair<std::string, std::string>> dielectrics = {{"distance", "true"},
                                                                         {"constant", "false"}};
    return std::vector<EnergyOptionName>{
      {"vdw-method", VDWComponent::Option::VDW_METHOD, Kind::choice, methods,
       defaultChoice(methods, std::to_string(Default::VDW_METHOD))},
      {"softening-limit", VDWComponent::Option::VDW_SOFTENING_LIMIT, Kind::positive_number, {},
       shortest(Default::VDW_SOFTENING_LIMIT)},
      {"cutoff", VDWComponent::Option::DISTANCE_CUTOFF, Kind::finite_number, {},
       shortest(Default::DISTANCE_CUTOFF)},
      {"radius-scaling", VDWComponent::Option::VDW_RADIUS_SCALING, Kind::positive_number, {},
       shortest(Default::VDW_RADIUS_SCALING), largest_radius_scaling},
      {"dielectric", ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC, Kind::choice,
       dielectrics,
       defaultChoice(dielectrics, ESDefault::DISTANCE_DEPENDENT_DIELECTRIC ? "true" : "false")},
      {"ff-params", VDWComponent::Option::FF_PARAM_FILE, Kind::file, {},
       std::string(Default::FF_PARAM_FILE)},
      {"atom-types", VDWComponent::Option::ATOM_TYPES_FILE, Kind::file, {},
       std::string(Default::ATOM_TYPES_FILE)},
      {"charges", ESScoringComponent::Option::CHARGES_FILE, Kind::file, {},
       std::string(ESDefault::CHARGES_FILE)}};
  }();
  return names;
}

void setEnergyOption(BALL::Options& options, const std::string& name, const std::string& value)
{
  std::string wanted = name;
  std::replace(wanted.begin(), wanted.end(), '_', '-');
  const auto& names = energyOptionNames();
  const auto option = std::find_if(names.begin(), names.end(),
                                   [&](const EnergyOptionName& o) { return o.name == wanted; });
  if (option == names.end())
  {
    std::string known;
    for (const EnergyOptionName& o : names)
    {
      known += (known.empty() ? "" : ", ") + o.name;
    }
    throw std::invalid_argument("unknown energy option '" + name + "' (known: " + known + ")");
  }
  switch (option->kind)
  {
    case EnergyOptionName::Kind::finite_number:
    case EnergyOptionName::Kind::positive_number:
    {
      // strtof, not from_chars: it takes a leading '+' and "1e3" as the command line did.
      char* end = nullptr;
      const float number = value.empty() ? NAN : std::strtof(value.c_str(), &end);
      const bool positive = option->kind == EnergyOptionName::Kind::positive_number;
      if (value.empty() || *end != '\0' || !std::isfinite(number) || (positive && !(number > 0.0F)))
      {
        throw std::invalid_argument(name + ": '" + value + "' is not a "
                                    + (positive ? "positive " : "") + "finite number");
      }
      if (number > option->largest)
      {
        throw std::invalid_argument(name + ": '" + value + "' is not a number greater than 0 "
                                    "and at most " + shortest(static_cast<float>(option->largest)));
      }
      options.setReal(option->key, number);
      return;
    }
    case EnergyOptionName::Kind::choice:
      for (const auto& [choice, set] : option->choices)
      {
        if (choice == value)
        {
          options.set(option->key, set);
          return;
        }
      }
      throw std::invalid_argument(name + ": '" + value + "' is not one of " + listed(*option));
    case EnergyOptionName::Kind::file:
      if (value.empty())
      {
        throw std::invalid_argument(name + ": the file name is empty");
      }
      options.set(option->key, value);
      return;
  }
}

void checkEnergyOptions(const BALL::Options& options)
{
  try
  {
    cpair::energy::readEnergySettings(options);
    static_cast<void>(HydrogenBondComponent::readSettings(options));
    // What SolvationParameterTable reads of the options, without reading its file.
    cpair::energy::stringOption(options, SolvationParameterTable::Option::PARAM_FILE,
                               SolvationParameterTable::DefaultOptions::PARAM_FILE);
    cpair::energy::realOption(options, SolvationParameterTable::Option::CUTOFF,
                             SolvationParameterTable::DefaultOptions::CUTOFF);
    const BALL::String& switch_on = SolvationParameterTable::Option::SWITCH_ON;
    if (cpair::energy::realOption(options, switch_on,
                                 SolvationParameterTable::DefaultOptions::SWITCH_ON) < 0.0)
    {
      throw std::invalid_argument("option '" + std::string(switch_on) + "' has value '"
                                  + std::string(options.get(switch_on))
                                  + "'; expected a distance of at least 0");
    }
  }
  catch (const EnergyError& error)
  {
    throw std::invalid_argument(std::string(error.getMessage()));
  }
}

void setLibraryOption(BALL::Options& options, const std::string& setting)
{
  const auto equals = setting.find('=');
  if (equals == std::string::npos || equals == 0)
  {
    throw std::invalid_argument("'" + setting + "' is not KEY=VALUE");
  }
  // A misspelt key would leave its default silently in force.
  const std::string key = setting.substr(0, equals);
  const auto& known = cpair::energy::energyOptionKeys();
  if (!std::binary_search(known.begin(), known.end(), key))
  {
    throw std::invalid_argument("no energy component knows the key '" + key
                                + "'; the nearest known key is '"
                                + cpair::energy::nearestKey(key, known) + "'");
  }
  options.set(key, setting.substr(equals + 1));
}
