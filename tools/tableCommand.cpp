// cpair table FIRST SECOND -o TABLE: the side-chain pair energy table of two conformer sets,
// written by ConformerPairEnergyCalculator. The options map one to one onto the library's
// option keys; an option not given leaves the library's default in force.

#include "atomicOutput.h"
#include "commandLine.h"
#include "commands.h"
#include "energyOptions.h"

#include <conformerPairEnergyCalculator.h>

#include <BALL/COMMON/exception.h>
#include <BALL/DATATYPE/options.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>


#include <string>

namespace cpair_cli
{
  namespace
  {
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
      EnergyArguments energy;
    };

    void writeTable(const CLI::App& app, const TableArguments& arguments)
    {
      const BALL::Options options = energyOptions(app, arguments.energy);
      checkInputFile(arguments.first, "conformer file");
      checkInputFile(arguments.second, "conformer file");
      refuseOutputOverInputs(arguments.output, {arguments.first, arguments.second});

      AtomicOutput table(arguments.output, "table file");
      try
      {
        ConformerPairEnergyCalculator calculator(arguments.first, arguments.second, table.path(),
                                                 options);
        calculator.calculateEnergies(arguments.components, arguments.energy.es_weight);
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
    addEnergyOptions(app, arguments.energy);

    return runCommand(app, argc, argv, [&] { writeTable(app, arguments); });
  }
}
