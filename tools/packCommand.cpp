// cpair pack STRUCTURE -o OUTDIR: places the side chains of a protein (repacking) or chooses a
// sequence (design) by minimising the sum of the unary and pair energies over the conformers
// of every position with toulbar2.

#include "commandLine.h"
#include "commands.h"
#include "energyOptions.h"
#include "packFiles.h"
#include "packRun.h"
#include "rotamerSets.h"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace cpair_cli
{
  namespace
  {
    struct PackArguments
    {
      std::string structure;
      std::string output;
      std::vector<std::string> positions;
      std::vector<std::string> design;
      std::string library = "bbdep";
      unsigned max_count = 0;
      float expansion = 0.0F;
      bool use_input_rotamers = false;
      float rotamer_weight = 0.0F;
      bool baseline = false;
      unsigned threads = 0;
      EnergyArguments energy;
    };

    /// "I:53=ARG+LYS": the position and its allowed residue types.
    std::pair<ResidueLabel, std::vector<std::string>> parseDesign(const std::string& text)
    {
      const auto equals = text.find('=');
      if (equals == std::string::npos)
      {
        throw UsageError("--design: '" + text + "' is not CHAIN:NUM=RES1+RES2 (for example "
                         "I:53=ARG+LYS)");
      }
      const ResidueLabel label = parseResidueLabel(text.substr(0, equals), "--design");
      std::vector<std::string> types;
      std::string rest = text.substr(equals + 1) + "+";
      for (std::size_t start = 0, plus = rest.find('+'); plus != std::string::npos;
           start = plus + 1, plus = rest.find('+', start))
      {
        std::string type = rest.substr(start, plus - start);
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        const auto& known = aminoAcidNames();
        if (std::find(known.begin(), known.end(), type) == known.end())
        {
          throw UsageError("--design: '" + rest.substr(start, plus - start) + "' in '" + text
                           + "' is not an amino acid (three-letter code)");
        }
        if (std::find(types.begin(), types.end(), type) == types.end())
        {
          types.push_back(type);
        }
      }
      return {label, types};
    }

    pack::PackSettings settingsOf(const CLI::App& app, const PackArguments& arguments)
    {
      pack::PackSettings settings;
      settings.structure = arguments.structure;
      settings.output = arguments.output;
      for (const std::string& text : arguments.positions)
      {
        const ResidueLabel label = parseResidueLabel(text, "--positions");
        auto& listed = settings.request.positions;
        if (std::find(listed.begin(), listed.end(), label) == listed.end())
        {
          listed.push_back(label);
        }
      }
      for (const std::string& text : arguments.design)
      {
        auto [label, types] = parseDesign(text);
        if (!settings.request.design.emplace(label, std::move(types)).second)
        {
          throw UsageError("--design: position " + label.text() + " is given twice");
        }
      }
      if (arguments.baseline && (!arguments.design.empty() || arguments.use_input_rotamers))
      {
        throw UsageError("--baseline takes each residue's most probable library rotamer: it "
                         "goes with neither --design nor --use-input-rotamers");
      }
      settings.request.library = arguments.library;
      settings.request.max_rotamers = arguments.max_count;
      settings.request.expansion = arguments.expansion;
      settings.request.use_input_rotamers = arguments.use_input_rotamers;
      settings.request.structure_file = arguments.structure;
      settings.workers = arguments.threads > 0 ? arguments.threads
                                               : std::max(1U, std::thread::hardware_concurrency());
      settings.options = energyOptions(app, arguments.energy);
      settings.es_weight = arguments.energy.es_weight;
      settings.rotamer_weight = arguments.rotamer_weight;
      settings.baseline = arguments.baseline;
      return settings;
    }
  }

  int packCommand(int argc, char** argv)
  {
    CLI::App app{
      "Places the side chains of a protein (repacking) or chooses its sequence at some positions "
      "(design). Every position gets the rotamers of BALL's rotamer library on its own backbone "
      "(hydrogens from BALL's fragment database); each conformer is scored against the fixed "
      "part of the protein (all backbone atoms and the side chains not packed), and the "
      "conformers of every two positions that can come within the cutoff against each other "
      "(a pair energy table, as 'cpair table' writes it). toulbar2 then finds the conformers "
      "of lowest total energy. Residues that are not amino acids are left out of the energy; "
      "cysteines in disulfide bonds keep their side chains unless named. OUTDIR receives "
      "conformers/ (one conformer set per position and residue type), tables/ (the pair "
      "tables), unary.txt (each conformer's energy with the fixed part), problem.cfn (the cost "
      "function network, kcal/mol, costs above 10000 written as 10000), toulbar2.log, "
      "packed.pdb and summary.txt (total energy; per position the residue, rotamer, chi angles "
      "and unary energy). Every file is written completely or not at all; Ctrl-C stops the run "
      "(exit status 130).",
      "cpair pack"};
    configureApp(app);
    PackArguments arguments;

    app.add_option("STRUCTURE", arguments.structure, "Structure to pack (PDB)")
      ->required()
      ->option_text("PDB");
    app.add_option("-o,--output", arguments.output, "Folder to write the results to")
      ->required()
      ->option_text("OUTDIR");
    app.add_option("--positions", arguments.positions,
                   "Residues to pack, comma-separated (default: every residue with rotamers)")
      ->option_text("CHAIN:NUM,...")
      ->delimiter(',')
      ->allow_extra_args(false);
    app.add_option("--design", arguments.design,
                   "Residue types allowed at a position, comma-separated, e.g. I:53=ARG+LYS+ALA; "
                   "design positions are packed too")
      ->option_text("CHAIN:NUM=RES+RES,...")
      ->delimiter(',')
      ->allow_extra_args(false);
    app.add_option("--library", arguments.library,
                   "Rotamer library: bbdep (" + rotamerLibraryFiles().at("bbdep")
                     + ", at each residue's phi/psi; bbind where a chain end has none) or bbind ("
                     + rotamerLibraryFiles().at("bbind")
                     + ", backbone-independent) (default bbdep)")
      ->option_text("bbind|bbdep")
      ->check(CLI::IsMember(rotamerLibraryFiles()));
    app.add_option("--max", arguments.max_count,
                   "Keep only the N most probable rotamers of each residue type (default: all)")
      ->option_text("N")
      ->check(positiveCount());
    app.add_option("--expand", arguments.expansion,
                   "Also place each rotamer with chi1 and chi2 moved by -X and +X degrees: up to "
                   "nine conformers per rotamer and 81 times the conformer pairs, slow (default 0: "
                   "none)")
      ->option_text("X")
      ->check(CLI::NonNegativeNumber);
    app.add_flag("--use-input-rotamers", arguments.use_input_rotamers,
                 "Add each residue's own side chain from STRUCTURE as one more conformer");
    app.add_option("--rotamer-weight", arguments.rotamer_weight,
                   "Add W times -ln P to each conformer's cost, P being its library probability "
                   "(at least 1e-4), in kcal/mol (default 0)")
      ->option_text("W")
      ->check(finiteNumber());
    app.add_flag("--baseline", arguments.baseline,
                 "Take each residue's most probable rotamer: no energies, no solver");
    app.add_option("--threads", arguments.threads,
                   "Number of worker processes for the energies (BALL is not thread-safe) "
                   "(default: one per core)")
      ->option_text("N")
      ->check(positiveCount());
    addEnergyOptions(app, arguments.energy);

    int signal_number = 0;
    const int status = runCommand(app, argc, argv, [&] {
      const pack::PackSettings settings = settingsOf(app, arguments);
      const pack::InterruptHandling interrupts;
      try
      {
        pack::runPack(settings);
      }
      catch (const pack::Interrupted& interrupted)
      {
        signal_number = interrupted.signalNumber();
      }
    });
    if (signal_number != 0)
    {
      std::fprintf(stderr, "\ncpair pack: stopped by signal %d; no partial file left\n",
                   signal_number);
      return 128 + signal_number;
    }
    return status;
  }
}
