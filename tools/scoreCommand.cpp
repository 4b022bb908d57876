// cpair score STRUCTURE: the packing energy of a structure as it is, per position and per term,
// with the energy of 'cpair pack' and the same options.

#include "atomicOutput.h"
#include "commandLine.h"
#include "commands.h"
#include "packOptions.h"

#include <packError.h>
#include <packRun.h>
#include <packScore.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace cpair::cli
{
  namespace
  {
    // Holds the parsed command line. scoreCommand binds these fields to CLI11 options by
    // reference, so an option that is not given leaves the initial value here in force.
    struct ScoreArguments
    {
      std::string structure;
      // -1 stands for "no --model given". The option's check accepts only 0 and above, so a user
      // cannot enter it: '--model 0' arrives as 0, '--model -1' is rejected.
      long model = -1;
      std::string output = "-";
      PositionArguments positions;
      PackingEnergyArguments energy;
    };

    void score(const CLI::App& app, const ScoreArguments& arguments)
    {
      cpair::pack::PackSettings settings;
      settings.structure = arguments.structure;
      settings.model = arguments.model;
      settings.request.selection = positionRequest(arguments.positions);
      applyPackingEnergy(app, arguments.energy, settings);
      checkInputFile(arguments.structure, "structure file");
      refuseOutputOverInputs(arguments.output, {arguments.structure});
      cpair::pack::RunControl control;
      control.note = [](const std::string& text) {
        std::fprintf(stderr, "score: %s\n", text.c_str());
      };
      AtomicOutput output(arguments.output, "score file");
      try
      {
        const cpair::pack::ScoreResult result = cpair::pack::scoreStructure(settings, control);
        std::ofstream out(output.path());
        cpair::pack::writeScore(out, result.description, result);
        out.close();
        if (!out)
        {
          throw CommandError("cannot write score file '" + arguments.output + "'");
        }
      }
      catch (const cpair::pack::PackError& error)
      {
        throw CommandError(error.what());
      }
      output.commit();
    }
  }

  int scoreCommand(int argc, char** argv)
  {
    CLI::App app{
      "Scores a structure as it is, without packing: the packing energy of 'cpair pack' with "
      "each position's own side chain as its one conformer. Positions are chosen as 'cpair "
      "pack' chooses them (default: every residue with rotamers, cysteines in disulfide bonds "
      "kept as fixed part). Writes the total energy and its parts as the summary of 'cpair "
      "pack' does, each term's unary (with the fixed part: all backbone atoms and the side "
      "chains that are not positions) and pair part, a line per position (residue, probability "
      "of the nearest library rotamer, rotamer term, reference energy, unary terms, the sum of "
      "its pair energies) and a line per interacting pair; kcal/mol. Scoring the packed.pdb of "
      "a packing run with its options gives the energies of its summary.",
      "cpair score"};
    configureApp(app);
    ScoreArguments arguments;
    app.add_option("STRUCTURE", arguments.structure,
                   "Structure to score: PDB or mmCIF (.cif, .mmcif), either gzip-compressed or not")
      ->required()
      ->option_text("FILE");
    app.add_option("--model", arguments.model,
                   "Score the model with this MODEL number (pdbx_PDB_model_num in mmCIF) of a file "
                   "with several (default: the first)")
      ->option_text("N")
      ->check(nonNegativeWhole());
    app.add_option("-o,--output", arguments.output,
                   "File to write the scores to, '-' for standard output (default -); written "
                   "completely or not at all")
      ->option_text("FILE");
    addPositionOptions(app, arguments.positions, false);
    addPackingEnergyOptions(app, arguments.energy, false);
    return runCommand(app, argc, argv, [&] { score(app, arguments); });
  }
}
