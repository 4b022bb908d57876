// cpair pack STRUCTURE -o OUTDIR: places the side chains of a protein (repacking) or chooses a
// sequence (design) by minimising the sum of the unary and pair energies over the conformers
// of every position with toulbar2.

#include "commandLine.h"
#include "commands.h"
#include "energyOptions.h"
#include "interrupts.h"
#include "packProgress.h"

#include <packError.h>
#include <packRun.h>
#include <conformerSets.h>
#include <residueLabel.h>
#include <residueTypeTerms.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <map>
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
      std::string sd_expansion = "none";
      bool hydroxyl_rotamers = false;
      bool hip_only = false;
      std::vector<std::string> terms = {"all"};
      bool use_input_rotamers = false;
      double rotamer_weight = cpair::pack::PackSettings().rotamer_weight;
      double rotamer_cap = cpair::pack::PackSettings().rotamer_cap;
      std::string reference_energies; ///< builtin, none or a file; "": builtin with --design
      double solvation_weight = 0.0;
      double hbond_weight = 0.0;
      bool baseline = false;
      bool write_tables = false;
      bool write_conformers = false;
      float unary_window = 0.0F;
      float pair_threshold = 0.01F;
      float solver_time = 60.0F;
      unsigned threads = 0;
      EnergyArguments energy;
    };

    using cpair::pack::ResidueLabel;
    using cpair::pack::aminoAcidNames;
    using cpair::pack::rotamerLibraryFiles;

    /// The label of CHAIN:NUM, a mistake in it being a command-line mistake.
    ResidueLabel parseLabel(const std::string& text, const std::string& option)
    {
      try
      {
        return cpair::pack::parseResidueLabel(text, option);
      }
      catch (const cpair::pack::PackError& error)
      {
        throw UsageError(error.what());
      }
    }

    /// The energy terms that --terms may name; "all" keeps every one at its weight.
    const std::vector<std::string>& termNames()
    {
      static const std::vector<std::string> names = {"vdw",       "es",        "rotamer",
                                                     "reference", "solvation", "hbond"};
      return names;
    }

    /** Leaves out of the packing energy the terms that `terms` does not name: their weights
        become 0 (reference energies none). The van der Waals term is always in. */
    void applyTerms(const std::vector<std::string>& terms, cpair::pack::PackSettings& settings)
    {
      if (std::find(terms.begin(), terms.end(), "all") != terms.end())
      {
        return;
      }
      const auto named = [&](const char* term) {
        return std::find(terms.begin(), terms.end(), term) != terms.end();
      };
      if (!named("vdw"))
      {
        throw UsageError("--terms: vdw is always part of the energy; name it too");
      }
      if (!named("es"))
      {
        settings.es_weight = 0.0F;
      }
      if (!named("rotamer"))
      {
        settings.rotamer_weight = 0.0;
      }
      if (!named("reference"))
      {
        settings.reference_energies.clear();
      }
      if (!named("solvation"))
      {
        settings.solvation_weight = 0.0;
      }
      if (!named("hbond"))
      {
        settings.hbond_weight = 0.0;
      }
    }

    /// "I:53=ARG+LYS": the position and its allowed residue types.
    std::pair<ResidueLabel, std::vector<std::string>> parseDesign(const std::string& text)
    {
      const auto equals = text.find('=');
      if (equals == std::string::npos)
      {
        throw UsageError("--design: '" + text + "' is not CHAIN:NUM=RES1+RES2 (for example "
                         "I:53=ARG+LYS)");
      }
      const ResidueLabel label = parseLabel(text.substr(0, equals), "--design");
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

    const std::map<std::string, cpair::pack::SdExpansion>& sd_expansions()
    {
      static const std::map<std::string, cpair::pack::SdExpansion> names = {
        {"none", cpair::pack::SdExpansion::none},
        {"buried", cpair::pack::SdExpansion::buried},
        {"all", cpair::pack::SdExpansion::all}};
      return names;
    }

    cpair::pack::PackSettings settingsOf(const CLI::App& app, const PackArguments& arguments)
    {
      cpair::pack::PackSettings settings;
      settings.structure = arguments.structure;
      settings.output = arguments.output;
      for (const std::string& text : arguments.positions)
      {
        const ResidueLabel label = parseLabel(text, "--positions");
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
      settings.request.sd_expansion = sd_expansions().at(arguments.sd_expansion);
      settings.request.hydroxyl_rotamers = arguments.hydroxyl_rotamers;
      settings.request.histidine_states = !arguments.hip_only;
      settings.request.use_input_rotamers = arguments.use_input_rotamers;
      settings.options = energyOptions(app, arguments.energy);
      settings.es_weight = arguments.energy.es_weight;
      settings.rotamer_weight = arguments.rotamer_weight;
      settings.rotamer_cap = arguments.rotamer_cap;
      // Without design each position keeps its type: reference energies would be constants.
      const std::string reference = !arguments.reference_energies.empty()
                                      ? arguments.reference_energies
                                      : (arguments.design.empty() ? "none" : "builtin");
      if (reference == "builtin")
      {
        settings.reference_energies = cpair::pack::builtinReferenceEnergies();
      }
      else if (reference != "none")
      {
        try
        {
          settings.reference_energies = cpair::pack::readReferenceEnergies(reference);
        }
        catch (const cpair::pack::PackError& error)
        {
          throw UsageError(std::string("--reference-energies: ") + error.what());
        }
      }
      settings.solvation_weight = arguments.solvation_weight;
      settings.hbond_weight = arguments.hbond_weight;
      applyTerms(arguments.terms, settings);
      settings.baseline = arguments.baseline;
      settings.write_tables = arguments.write_tables;
      settings.write_conformers = arguments.write_conformers;
      settings.pruning.unary_window = arguments.unary_window;
      settings.pruning.pair_threshold = arguments.pair_threshold;
      settings.solver_time = arguments.solver_time;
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
      "(the pair energies of 'cpair table'), all in memory. Conformers far above their "
      "position's best and dead ends are pruned, then toulbar2 finds the conformers of lowest "
      "total energy within a time limit. Residues that are not amino acids are left out of the "
      "energy; cysteines in disulfide bonds keep their side chains unless named. OUTDIR "
      "receives unary.txt (each conformer's energy with the fixed part), problem.cfn (the "
      "pruned cost function network, kcal/mol, costs above 10000 written as 10000), "
      "toulbar2.log, packed.pdb and summary.txt (total energy, whether the solution is proven "
      "optimal; per position the residue, rotamer, chi angles and unary energy), and with "
      "--write-conformers / --write-tables the conformer sets and pair tables. Files of an "
      "earlier run that this one does not write are removed. Every file is written completely "
      "or not at all; Ctrl-C stops the run (exit status 130).",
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
                   "nine conformers per rotamer (default 0: none)")
      ->option_text("X")
      ->check(CLI::NonNegativeNumber);
    app.add_option("--expand-sd", arguments.sd_expansion,
                   "Also place each rotamer with chi1 and chi2 at its mean -1 and +1 standard "
                   "deviation (the library's, for the residue's phi/psi with bbdep), with the "
                   "rotamer's probability: up to nine conformers per rotamer, at no position "
                   "(none), at buried ones (at least "
                     + std::to_string(cpair::pack::buried_neighbours)
                     + " CB atoms, CA of glycine, of other residues within "
                     + formatNumber(static_cast<float>(cpair::pack::buried_radius))
                     + " A of the residue's in STRUCTURE) or at all (default "
                     + arguments.sd_expansion + ")")
      ->option_text("none|buried|all")
      ->check(CLI::IsMember(sd_expansions()));
    app.add_flag("--hip-only", arguments.hip_only,
                 "Keep every packed histidine doubly protonated (HIP), as BALL adds its "
                 "hydrogens, instead of letting the solver choose HID, HIE or HIP");
    app.add_flag("--hydroxyl-rotamers", arguments.hydroxyl_rotamers,
                 "Place the hydroxyl hydrogen of each SER and THR conformer at H-O-C-C 60, 180 and "
                 "-60 degrees, of each TYR conformer at 0 and 180 (in the ring plane), as "
                 "separate conformers, instead of the template's one angle (matters with "
                 "--hbond-weight)");
    app.add_flag("--use-input-rotamers", arguments.use_input_rotamers,
                 "Add each residue's own side chain from STRUCTURE as one more conformer");
    app.add_option("--rotamer-weight", arguments.rotamer_weight,
                   "Add W times a residue-type factor times min(-ln(P / Pmax), the cap) to each "
                   "conformer's cost, P being its library probability and Pmax that of the most "
                   "probable rotamer of its type at the position (both at least 1e-4), in "
                   "kcal/mol; 0: off (default "
                     + formatNumber(static_cast<float>(arguments.rotamer_weight)) + ")")
      ->option_text("W")
      ->check(finiteNumber());
    app.add_option("--rotamer-cap", arguments.rotamer_cap,
                   "Cap X of the rotamer term before weighting, kcal/mol; 0: no cap (default "
                     + formatNumber(static_cast<float>(arguments.rotamer_cap)) + ")")
      ->option_text("X")
      ->check(CLI::NonNegativeNumber);
    app.add_option("--reference-energies", arguments.reference_energies,
                   "Add a constant per amino-acid type to each conformer's cost, setting the "
                   "composition a design prefers: builtin (fitted to native composition), none, "
                   "or a FILE with a line 'RES ENERGY' (kcal/mol) per type (default: builtin with "
                   "--design, none without)")
      ->option_text("builtin|none|FILE");
    app.add_option("--solvation-weight", arguments.solvation_weight,
                   "Add W times the EEF1 solvation free energy (Lazaridis and Karplus 1999: "
                   "CHARMM/EEF1/param19_eef1.ini, 9 A cutoff) of the side chains with the fixed "
                   "part and with each other (default 0: left out)")
      ->option_text("W")
      ->check(finiteNumber());
    app.add_option("--hbond-weight", arguments.hbond_weight,
                   "Add W times an explicit hydrogen-bond energy (DREIDING 12-10 form with the "
                   "angular factors of Dahiyat, Gordon and Mayo 1997) between polar hydrogens "
                   "and acceptors (default 0: left out)")
      ->option_text("W")
      ->check(finiteNumber());
    std::vector<std::string> all_terms = termNames();
    all_terms.push_back("all");
    app.add_option("--terms", arguments.terms,
                   "The terms of the packing energy, comma-separated, of vdw, es, rotamer, "
                   "reference, solvation, hbond: the others are left out (vdw,es is the pair "
                   "energy of 'cpair table' alone); each named one keeps its weight (default all)")
      ->option_text("LIST")
      ->delimiter(',')
      ->check(CLI::IsMember(all_terms));
    app.add_flag("--baseline", arguments.baseline,
                 "Take each residue's most probable rotamer: no energies, no solver");
    app.add_option("--unary-window", arguments.unary_window,
                   "Drop conformers whose cost with the fixed part is more than X kcal/mol above "
                   "their position's best before solving; a heuristic that can lose the optimum "
                   "where a dropped conformer would avoid a clash (then solved again without it "
                   "when changing one position shows it) (default 0: keep all)")
      ->option_text("X")
      ->check(CLI::NonNegativeNumber);
    app.add_option("--pair-threshold", arguments.pair_threshold,
                   "Leave out of the network the position pairs whose every |pair energy| is below "
                   "X kcal/mol (default "
                     + formatNumber(arguments.pair_threshold) + ")")
      ->option_text("X")
      ->check(CLI::NonNegativeNumber);
    app.add_option("--solver-time", arguments.solver_time,
                   "Seconds toulbar2 may search; then the best solution found is used and the "
                   "summary says it is not proven optimal (default "
                     + formatNumber(arguments.solver_time) + ")")
      ->option_text("S")
      ->check(positiveNumber());
    app.add_flag("--write-tables", arguments.write_tables,
                 "Also write the pair energy tables to OUTDIR/tables/, as 'cpair table' does");
    app.add_flag("--write-conformers", arguments.write_conformers,
                 "Also write the conformer sets to OUTDIR/conformers/ (C_N_RES.pdb)");
    app.add_option("--threads", arguments.threads,
                   "Number of worker processes for the energies (default: one per core)")
      ->option_text("N")
      ->check(positiveCount());
    addEnergyOptions(app, arguments.energy);

    int signal_number = 0;
    const int status = runCommand(app, argc, argv, [&] {
      const cpair::pack::PackSettings settings = settingsOf(app, arguments);
      for (const char* name : {"packed.pdb", "summary.txt", "problem.cfn", "unary.txt"})
      {
        refuseOutputOverInputs(settings.output + "/" + name, {settings.structure});
      }
      const unsigned workers = arguments.threads > 0
                                 ? arguments.threads
                                 : std::max(1U, std::thread::hardware_concurrency());
      cpair::pack::ProcessExecutor executor(workers);
      ProgressDisplay display;
      cpair::pack::RunControl control;
      control.stop_requested = [] { return receivedSignal() != 0; };
      control.progress = [&display](const cpair::pack::ProgressReport& report) {
        display.show(report);
      };
      control.note = [&display](const std::string& text) {
        display.clear();
        packNote(text);
      };
      const InterruptHandling interrupts;
      try
      {
        const cpair::pack::PackResult result = cpair::pack::runPack(settings, executor, control);
        display.clear();
        std::string times;
        for (const auto& [stage, seconds] : result.stage_times)
        {
          times += fmt::format("{}{} {:.2f} s", times.empty() ? "" : ", ", stage, seconds);
        }
        packNote("times: " + times);
        if (result.energies_computed)
        {
          if (!result.proven_optimal)
          {
            packNote("warning: the solution is " + result.solver_status);
          }
          packNote(fmt::format("total energy {:.4f} kcal/mol; wrote {}/packed.pdb and "
                               "{}/summary.txt",
                               result.total, settings.output, settings.output));
        }
        else
        {
          packNote("most probable rotamers written to " + settings.output + "/packed.pdb");
        }
      }
      catch (const cpair::pack::PackStopped&)
      {
        signal_number = receivedSignal();
      }
      catch (const cpair::pack::PackError& error)
      {
        throw CommandError(error.what());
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
