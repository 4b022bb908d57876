// cpair table FIRST SECOND -o TABLE: the side-chain pair energy table of two conformer sets,
// written by ConformerPairEnergyCalculator. The options map one to one onto the library's
// option keys; an option not given leaves the library's default in force.

#include "atomicOutput.h"
#include "commandLine.h"
#include "commands.h"

#include <conformerPairEnergyCalculator.h>
#include <esScoringComponent.h>
#include <vdwComponent.h>

#include <BALL/COMMON/exception.h>
#include <BALL/DATATYPE/options.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <fmt/core.h>

#include <map>
#include <string>
#include <vector>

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

    std::string replaceAll(std::string text, const std::string& from, const std::string& to)
    {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      {
        text.replace(at, from.size(), to);
      }
      return text;
    }

    struct TableArguments
    {
      std::string first;
      std::string second;
      std::string output;
      bool components = false;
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

    /// The options handed to the library: --option settings first, then the named options.
    BALL::Options libraryOptions(const CLI::App& app, const TableArguments& arguments)
    {
      BALL::Options options;
      for (const std::string& setting : arguments.settings)
      {
        const auto equals = setting.find('=');
        if (equals == std::string::npos || equals == 0)
        {
          throw UsageError("--option: '" + setting + "' is not KEY=VALUE");
        }
        options.set(setting.substr(0, equals), setting.substr(equals + 1));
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

    void writeTable(const CLI::App& app, const TableArguments& arguments)
    {
      checkInputFile(arguments.first, "conformer file");
      checkInputFile(arguments.second, "conformer file");
      refuseOutputOverInputs(arguments.output, {arguments.first, arguments.second});
      const BALL::Options options = libraryOptions(app, arguments);

      AtomicOutput table(arguments.output, "table file");
      try
      {
        ConformerPairEnergyCalculator calculator(arguments.first, arguments.second, table.path(),
                                                 options);
        calculator.calculateEnergies(arguments.components, arguments.es_weight);
      }
      catch (BALL::Exception::GeneralException& error)
      {
        // The library names the file it writes, the temporary one; the user named the target.
        error.setMessage(replaceAll(error.getMessage(), table.path(), arguments.output));
        throw;
      }
      table.commit();
    }
  }

  int tableCommand(int argc, char** argv)
  {
    using Default = VDWComponent::DefaultOptions;
    using ESDefault = ESScoringComponent::DefaultOptions;

    CLI::App app{"Writes the pair energy table of two conformer sets: the side-chain van der "
                 "Waals plus electrostatic energy (kcal/mol) of every conformer of FIRST (rows) "
                 "with every conformer of SECOND (columns). A conformer file is a PDB file in "
                 "which every residue is one conformer of one position.",
                 "cpair table"};
    configureApp(app);
    TableArguments arguments;

    app.add_option("FIRST", arguments.first, "Conformer set of the rows (PDB)")
      ->required()
      ->option_text("PDB");
    app.add_option("SECOND", arguments.second, "Conformer set of the columns (PDB)")
      ->required()
      ->option_text("PDB");
    app.add_option("-o,--output", arguments.output,
                   "Table file to write, '-' for standard output; written completely or not at "
                   "all")
      ->required()
      ->option_text("TABLE");
    app.add_flag("--components", arguments.components,
                 "Write the van der Waals and the electrostatic energy of each pair instead of "
                 "their total");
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
                   "Set the library option KEY to VALUE, for any key; repeatable. The options "
                   "above win over it")
      ->option_text("KEY=VALUE")
      ->allow_extra_args(false);

    return runCommand(app, argc, argv, [&] { writeTable(app, arguments); });
  }
}
