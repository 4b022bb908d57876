// cpair pack STRUCTURE -o OUTDIR: places the side chains of a protein (repacking) or chooses a
// sequence (design) by minimising the sum of the unary and pair energies over the conformers
// of every position with toulbar2.

#include "commandLine.h"
#include "commands.h"
#include "interrupts.h"
#include "packOptions.h"
#include "packProgress.h"
#include "pythonProgram.h"

#ifdef CPAIR_WITH_MPI
#include <mpiExecutor.h>
#include <runDigest.h>
#endif
#include <packError.h>
#include <packRun.h>
#include <conformerSets.h>
#include <residueLabel.h>
#include <residueTypeTerms.h>
#include <runFiles.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cpair::cli
{
  namespace
  {
    struct PackArguments
    {
      std::string structure;
      std::string output;
      PositionArguments positions;
      unsigned threads = 0;
      long model = -1;
      PackingEnergyArguments energy; ///< also the other options of the packing option table
    };

    cpair::pack::PackSettings settingsOf(const CLI::App& app, const PackArguments& arguments)
    {
      cpair::pack::PackSettings settings;
      settings.structure = arguments.structure;
      settings.output = arguments.output;
      settings.model = arguments.model;
      settings.request.selection = positionRequest(arguments.positions);
      const PackOptionValues& values = arguments.energy.values;
      if (packFlagGiven(values, "baseline")
          && (settings.request.selection.designs() || packFlagGiven(values, "use-input-rotamers")))
      {
        throw UsageError("--baseline takes each residue's most probable library rotamer: it "
                         "goes with neither --design, --resfile nor --use-input-rotamers");
      }
      // The files the run reads besides the structure: never overwritten or removed (the
      // table's setters add the energy files they read).
      if (!arguments.positions.resfile.empty())
      {
        settings.inputs.push_back(arguments.positions.resfile);
      }
      applyPackingEnergy(app, arguments.energy, settings);
      // The process ends right after the run: its structure and conformers are left to the
      // exit (see packCommand's end) rather than freed residue by residue.
      settings.hand_over_run_data = true;
      return settings;
    }

    void reportStop(int signal_number)
    {
      std::fprintf(stderr, "\ncpair pack: stopped by signal %d; the output folder is as the last "
                              "complete run left it\n",
                   signal_number);
      std::fflush(stderr);
    }

#ifdef CPAIR_WITH_MPI
    /** An MPI rank other than 0: builds the same problem, computes the blocks that rank 0
        hands out and waits for the end of the run. It prints nothing: rank 0 reports, also
        this rank's failure. Returns the exit status. */
    int computeForRankZero(cpair::pack::MpiSession& session,
                           const cpair::pack::PackSettings& settings, unsigned workers)
    {
      cpair::pack::MpiJobServer server(session, workers);
      cpair::pack::RunControl control;
      control.stop_requested = [] { return receivedSignal() != 0; };
      const InterruptHandling interrupts;
      try
      {
        try
        {
          cpair::pack::serveEnergyJobs(settings, server, control);
        }
        catch (const cpair::pack::PackStopped&)
        {
          throw;
        }
        catch (const std::exception& error)
        {
          session.reportFailure(error.what());
        }
        session.waitForEnd(control);
        return exit_status::OK;
      }
      catch (const cpair::pack::PackStopped&)
      {
        // Signalled alone (not by mpirun, which stops every rank), this rank must not leave
        // rank 0 waiting for its blocks.
        const int signal_number = receivedSignal();
        session.reportFailure(fmt::format("stopped by signal {}", signal_number));
        return 128 + signal_number;
      }
    }
#endif

    void addPackArguments(CLI::App& app, PackArguments& arguments, bool& write_report)
    {
      app.add_option("STRUCTURE", arguments.structure,
                     "Structure to pack: PDB or mmCIF (.cif, .mmcif), either gzip-compressed or "
                     "not")
        ->required()
        ->option_text("FILE");
      app.add_option("-o,--output", arguments.output, "Folder to write the results to")
        ->required()
        ->option_text("OUTDIR");
      app.add_option("--model", arguments.model,
                     "Pack the model with this MODEL number (pdbx_PDB_model_num in mmCIF) of a "
                     "file with several (default: the first)")
        ->option_text("N")
        ->check(nonNegativeWhole());
      PackOptionValues& values = arguments.energy.values;
      addPackOption(app, "format", values);
      addPackOption(app, "hydrogens", values);
      addPositionOptions(app, arguments.positions, true);
      for (const char* name :
           {"max", "expand", "expand-sd", "expand-sd-exposed", "refine-clashes",
            "refine-clashes-with", "hydroxyl-rotamers", "flips", "use-input-rotamers", "baseline",
            "unary-window", "pair-window", "pair-threshold", "solver-time", "write-tables",
            "write-conformers"})
      {
        addPackOption(app, name, values);
      }
      app.add_flag("--report", write_report,
                   "Also write OUTDIR/report.html, the run's page as 'cpair report' writes it "
                   "(with the stage times)");
      addPackOption(app, "write-problem", values);
      app.add_option("--threads", arguments.threads,
                     "Number of worker processes for the energies (default, and at most: one per "
                     "core; never more than there are jobs); under "
                     "mpirun, per rank (default: the cores of the node shared by its ranks but "
                     "rank 0, which hands out the work)")
        ->option_text("N")
        ->check(positiveCount());
      addPackingEnergyOptions(app, arguments.energy, true);
    }

    /// Refuses a run whose outputs would overwrite its structure.
    void refuseOutputsOverInputs(const cpair::pack::PackSettings& settings, bool write_report)
    {
      std::vector<std::string> outputs = cpair::pack::run_files::outputs(settings.write_problem);
      if (write_report)
      {
        outputs.push_back(cpair::pack::run_files::report);
      }
      for (const std::string& name : outputs)
      {
        refuseOutputOverInputs(settings.output + "/" + name, {settings.structure});
      }
    }

    /// The run's control: stopped by a signal, progress and notes on `display`, and the report
    /// page written by the Python package when asked for.
    cpair::pack::RunControl packControl(ProgressDisplay& display, bool write_report)
    {
      cpair::pack::RunControl control;
      control.stop_requested = [] { return receivedSignal() != 0; };
      control.progress = [&display](const cpair::pack::ProgressReport& report) {
        display.show(report);
      };
      control.note = [&display](const std::string& text) {
        display.clear();
        packNote(text);
      };
      if (write_report)
      {
        control.finishing_outputs = {cpair::pack::run_files::report};
        control.finishing = [&display](const std::string& folder,
                                       const std::vector<std::pair<std::string, double>>& times) {
          display.clear();
          std::string stage_times;
          for (const auto& [stage, seconds] : times)
          {
            stage_times += fmt::format("{}{}={:.3f}", stage_times.empty() ? "" : ",", stage,
                                       seconds);
          }
          if (runPythonMain("reporting",
                            {folder, "-o", folder + "/" + cpair::pack::run_files::report,
                           "--stage-times", stage_times},
                            "writes the report")
              != 0)
          {
            throw cpair::pack::PackError("the report page could not be written");
          }
        };
      }
      return control;
    }

    void notePackResult(const cpair::pack::PackResult& result,
                        const cpair::pack::PackSettings& settings, bool write_report)
    {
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
        packNote(fmt::format("total energy {:.4f} kcal/mol; wrote {}/{} and {}/summary.txt{}",
                             result.total, settings.output, result.packed_file,
                             settings.output,
                             write_report ? " and " + settings.output + "/report.html" : ""));
      }
      else
      {
        packNote("most probable rotamers written to " + settings.output + "/"
                 + result.packed_file);
      }
    }

#ifdef CPAIR_WITH_MPI
    /** The run over the ranks of `session` (more than one): rank 0 packs with the MPI executor,
        the others compute its energy jobs, once every rank has found the same input. */
    void packOverMpi(cpair::pack::MpiSession& session, const cpair::pack::PackSettings& settings,
                     unsigned threads, unsigned cores,
                     const std::function<bool(cpair::pack::Executor&)>& pack, int& signal_number,
                     int& rank_status)
    {
      // Ranks started with other options or files would mix other numbers into the run.
      std::uint64_t digest = 0; // a rank that cannot read its files differs
      try
      {
        digest = cpair::pack::runDigest(settings);
      }
      catch (const std::exception&)
      {
      }
      const std::vector<int> differing = session.ranksDifferingFromRankZero(digest);
      if (!differing.empty())
      {
        session.endUnstarted();
        if (session.rank() != 0)
        {
          rank_status = exit_status::FAILURE; // rank 0 says why
          return;
        }
        std::string ranks;
        for (const int rank : differing)
        {
          ranks += (ranks.empty() ? "" : ", ") + std::to_string(rank);
        }
        // Said before the session ends: once a rank has exited with its failure, mpirun
        // may end rank 0 before a message thrown past the session's end is printed.
        reportError(fmt::format(
          "{} {} {} started with other options, parameter files or structure than rank 0 "
          "(or cannot read them): every rank needs the same command line, but for -o and "
          "--threads, and the same files",
          differing.size() == 1 ? "rank" : "ranks", ranks,
          differing.size() == 1 ? "was" : "were"));
        rank_status = exit_status::FAILURE;
        return;
      }
      // Rank 0 mostly waits: the workers of a node are shared by the ranks that compute.
      const unsigned workers =
        threads > 0
          ? usableThreads(threads)
          : std::max(1U, cores / static_cast<unsigned>(session.computingRanksHere()));
      if (session.rank() != 0)
      {
        rank_status = computeForRankZero(session, settings, workers);
        return;
      }
      // A failed or stopped run ends every rank with MPI_Abort: a rank may be in the middle
      // of sending numbers that rank 0 no longer takes. Nothing is left to clean up.
      cpair::pack::MpiExecutor executor(session);
      try
      {
        if (pack(executor))
        {
          session.endRun(true);
          return;
        }
      }
      catch (const std::exception& error)
      {
        reportError(error.what());
        session.abort(exit_status::FAILURE);
      }
      reportStop(signal_number);
      session.abort(128 + signal_number);
    }
#endif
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
      "position's best and dead ends are pruned, then the conformers of lowest total energy are "
      "found exactly in process when the network left is loosely joined, else by toulbar2, "
      "proving the optimum or within a fixed budget of backtracks (the same result on every "
      "machine). Residues that are not amino acids are left out of the "
      "energy; cysteines in disulfide bonds keep their side chains unless named. OUTDIR "
      "receives unary.txt (each conformer's energy with the fixed part), "
      "toulbar2.log, packed.pdb or packed.cif (the input file with the new side chains, every "
      "other record as it was) and summary.txt (total energy, whether the solution is proven "
      "optimal; per position the residue, rotamer, chi angles, unary energy and the sum of its "
      "pair energies in the solution), and with "
      "--write-conformers / --write-tables / --write-problem the conformer sets, pair tables "
      "and problem.cfn (the pruned cost function network, kcal/mol). The folder "
      "changes all at once when the run has succeeded: a failed, stopped or killed run leaves "
      "the last complete run as it was. A rerun removes only the files an earlier run wrote "
      "(listed in OUTDIR/.cpair-manifest) and leaves every other file alone; it refuses to "
      "replace a file it did not write, to write or remove a file the run reads, and a folder "
      "another run is busy with. Ctrl-C stops the run (exit status 130).",
      "cpair pack"};
    configureApp(app);
    PackArguments arguments;

    bool write_report = false;
    addPackArguments(app, arguments, write_report);

    int signal_number = 0;
    int rank_status = -1; // set on the MPI ranks that only compute
    bool report_unavailable = false;
    std::shared_ptr<const void> run_data; // what the run built, never freed (see the end)
    const int status = runCommand(app, argc, argv, [&] {
      cpair::pack::PackSettings settings = settingsOf(app, arguments);
      refuseOutputsOverInputs(settings, write_report);
      // The page is written by the Python package: whether it can be, before any work.
      if (write_report && runPythonMain("reporting", {"--check"}, "writes the report") != 0)
      {
        report_unavailable = true;
        return;
      }
      const unsigned cores = availableCores();
      const auto pack = [&](cpair::pack::Executor& executor) {
        ProgressDisplay display;
        const cpair::pack::RunControl control = packControl(display, write_report);
        const InterruptHandling interrupts;
        try
        {
          const cpair::pack::PackResult result = cpair::pack::runPack(settings, executor, control);
          display.clear();
          notePackResult(result, settings, write_report);
          run_data = result.run_data;
          return true;
        }
        catch (const cpair::pack::PackStopped&)
        {
          signal_number = receivedSignal();
          return false;
        }
        catch (const cpair::pack::PackError& error)
        {
          throw CommandError(error.what());
        }
      };
#ifdef CPAIR_WITH_MPI
      if (cpair::pack::MpiSession::launchedByMpi())
      {
        cpair::pack::MpiSession session;
        if (session.size() > 1)
        {
          // The other ranks build one round's energy jobs: a refinement round would be new ones.
          if (settings.refinement_rounds > 0 && session.rank() == 0)
          {
            std::fprintf(stderr, "pack: clash refinement is off over MPI ranks: the result is "
                                 "that of --refine-clashes 0\n");
          }
          settings.refinement_rounds = 0;
          packOverMpi(session, settings, arguments.threads, cores, pack, signal_number,
                      rank_status);
          return;
        }
      }
#endif
      const unsigned threads = usableThreads(arguments.threads);
      if (threads == 1)
      {
        // One worker: the jobs in this process. Forking one costs a small run more than its
        // jobs gain from it, the copy-on-write faults of the parent's memory after the fork
        // above all (one core, median of nine: 2erl 80 ms forked, 74 in process; 1brf 167,
        // 141; 6ins 202, 187); a stop request is still seen between jobs.
        cpair::pack::SerialExecutor executor;
        pack(executor);
        return;
      }
      cpair::pack::ProcessExecutor executor(threads);
      pack(executor);
    });
    if (rank_status >= 0)
    {
      return rank_status;
    }
    if (report_unavailable)
    {
      return exit_status::FAILURE; // the Python package said why, in one line
    }
    if (signal_number != 0)
    {
      reportStop(signal_number);
      return 128 + signal_number;
    }
    if (run_data)
    {
      // A successful run's files are committed and its messages written. Freeing BALL's
      // residues of every conformer atom by atom took up to a fifth of a short run (1a7g:
      // 46 ms of 0.3 s), and the process is about to end: it ends here, its memory freed by
      // the system, as compilers skip freeing at their exit.
      std::fflush(nullptr);
      std::cout.flush();
      std::cerr.flush();
      std::_Exit(status);
    }
    return status;
  }
}
