#include "packOptions.h"

#include "commandLine.h"

#include <packError.h>
#include <packOptionTable.h>
#include <packRun.h>

namespace cpair::cli
{
  void addPositionOptions(CLI::App& app, PositionArguments& arguments, bool design)
  {
    // The option takes one argument, split at commas; without allow_extra_args(false) a vector
    // option would also swallow the arguments that follow it.
    app.add_option("--positions", arguments.positions,
                   std::string(design ? "Residues to pack" : "Residues to score as positions")
                     + ", comma-separated: CHAIN:NUM (NUM with an insertion code "
                   "such as 35D; _:NUM for a blank chain), a range CHAIN:NUM-NUM in file order, "
                   "a whole CHAIN, or all; a range, chain or all takes the residues that have "
                   "rotamers and are not in a disulfide bond (default: all)")
      ->option_text("LIST")
      ->delimiter(',')
      ->allow_extra_args(false);
    app.add_option("--fixed", arguments.fixed,
                   "Residues never packed, in the syntax of --positions, whatever else names "
                   "them")
      ->option_text("LIST")
      ->delimiter(',')
      ->allow_extra_args(false);
    // When scoring, `design` and `resfile` therefore stay empty, and positionRequest() passes over
    // both.
    if (!design)
    {
      return;
    }
    // The comma separates entries, which is why types are joined by '+': "I:53=ARG+LYS,I:54=KR" is
    // two entries, the first with two types.
    app.add_option("--design", arguments.design,
                   "Residue types allowed at positions, comma-separated, each POSITIONS=TYPES "
                   "with POSITIONS as in --positions and TYPES three-letter codes joined by + "
                   "(ARG+LYS), one-letter codes (KRE), ALLAA, ALLAAxc (no CYS), POLAR "
                   "(DEHKNQRST), APOLAR (ACFGILMPVWY) or NATAA (own type, repacked); a word that "
                   "is a three-letter code is read as one; design positions are packed too, and "
                   "a single residue wins over a range, a range over a chain, a chain over all")
      ->option_text("POSITIONS=TYPES,...")
      ->delimiter(',')
      ->allow_extra_args(false);
    app.add_option("--resfile", arguments.resfile,
                   "Rosetta-style resfile deciding every position: a default command (NATRO, "
                   "NATAA, ALLAA, ...; none: ALLAA, as in Rosetta) before 'start', then lines "
                   "'NUM CHAIN COMMAND', 'NUM1 - NUM2 CHAIN COMMAND' or '* CHAIN COMMAND' with "
                   "NATRO, NATAA, ALLAA, ALLAAxc, PIKAA LETTERS, NOTAA LETTERS, POLAR, APOLAR; "
                   "not with --positions or --design")
      ->option_text("FILE");
  }

  cpair::pack::PositionRequest positionRequest(const PositionArguments& arguments)
  {
    try
    {
      return cpair::pack::readPositionRequest(
        {arguments.positions, arguments.fixed, arguments.design, arguments.resfile}, "--");
    }
    catch (const cpair::pack::PackError& error)
    {
      throw UsageError(error.what());
    }
  }

  void addPackOption(CLI::App& app, const std::string& name, PackOptionValues& values,
                     const std::string& help)
  {
    using Kind = cpair::pack::PackOption::Kind;
    const cpair::pack::PackOption& option = *cpair::pack::findPackOption(name);
    const std::string& text = help.empty() ? option.help : help;
    const std::string flag = "--" + option.name;
    switch (option.kind)
    {
      case Kind::flag:
        app.add_flag(flag, values.flags[option.name], text);
        return;
      case Kind::list:
        app.add_option(flag, values.lists[option.name], text)
          ->option_text(option.placeholder)
          ->delimiter(',')
          ->check(CLI::IsMember(option.choices));
        return;
      default:
        break;
    }
    CLI::Option* added =
      app.add_option(flag, values.texts[option.name], text)->option_text(option.placeholder);
    switch (option.kind)
    {
      case Kind::count:
        added->check(positiveCount());
        break;
      case Kind::number:
        added->check(numberIn(option.least, option.largest, option.above_least));
        break;
      case Kind::choice:
        added->check(CLI::IsMember(option.choices));
        break;
      default:
        break;
    }
  }

  bool packFlagGiven(const PackOptionValues& values, const std::string& name)
  {
    const auto found = values.flags.find(name);
    return found != values.flags.end() && found->second;
  }

  void addPackingEnergyOptions(CLI::App& app, PackingEnergyArguments& arguments, bool packing)
  {
    PackOptionValues& values = arguments.values;
    addPackOption(app, "library", values);
    if (packing)
    {
      addPackOption(app, "hip-only", values);
    }
    for (const char* name : {"no-waters", "rotamer-weight", "rotamer-cap", "rotamer-factors"})
    {
      addPackOption(app, name, values);
    }
    // Scoring keeps each residue's type: no design, no reference energies by default.
    addPackOption(app, "reference-energies", values,
                  packing ? ""
                          : "Add a constant per amino-acid type to each conformer's cost, setting "
                            "the composition a design prefers: builtin (fitted to native "
                            "composition), none, or a FILE with a line 'RES ENERGY' (kcal/mol) per "
                            "type (default: none)");
    for (const char* name : {"solvation-weight", "hbond-weight", "repulsion", "repulsion-onset",
                             "repulsion-cap", "es-screening", "ionic-groups", "terms"})
    {
      addPackOption(app, name, values);
    }
    addEnergyOptions(app, arguments.energy);
  }

  void applyPackingEnergy(const CLI::App& app, const PackingEnergyArguments& arguments,
                          cpair::pack::PackSettings& settings)
  {
    using Kind = cpair::pack::PackOption::Kind;
    settings.options = energyOptions(app, arguments.energy);
    settings.es_weight = arguments.energy.es_weight;
    const PackOptionValues& values = arguments.values;
    std::vector<std::pair<std::string, std::string>> given;
    for (const cpair::pack::PackOption& option : cpair::pack::packOptionTable())
    {
      if (app.get_option_no_throw("--" + option.name) == nullptr
          || app.count("--" + option.name) == 0)
      {
        continue;
      }
      switch (option.kind)
      {
        case Kind::flag:
          given.emplace_back(option.name, values.flags.at(option.name) ? "true" : "false");
          break;
        case Kind::list:
        {
          std::string text;
          for (const std::string& word : values.lists.at(option.name))
          {
            text += (text.empty() ? "" : ",") + word;
          }
          given.emplace_back(option.name, text);
          break;
        }
        default:
          given.emplace_back(option.name, values.texts.at(option.name));
      }
    }
    try
    {
      cpair::pack::setPackOptions(settings, given);
    }
    catch (const cpair::pack::PackError& error)
    {
      throw UsageError(std::string("--") + error.what());
    }
  }
}
