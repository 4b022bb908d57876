/*
 * Drives a packing run from the first input checks to the written summary. The structure is turned
 * into positions whose values are conformers, and the baseline mode then writes value 0 of each
 * and returns. A full run passes its data on through files and shared memory: conformer files feed
 * the pair tables, forked workers put unary energies into shared slots, and the network file hands
 * costs to the solver. The solver's choice is then summed up from those same energies and tables.
 * Each stage reads what the one before has finished, so the order of the stages is fixed.
 */
#include "packRun.h"

#include "commandLine.h"
#include "energyOptions.h"
#include "packCfn.h"
#include "packEnergy.h"
#include "packFiles.h"
#include "packOutput.h"
#include "packProgress.h"
#include "packSolver.h"
#include "packWorkers.h"

#include <BALL/COMMON/exception.h>
#include <BALL/KERNEL/molecule.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace cpair_cli::pack
{
  namespace
  {
    /// A unary job (one conformer set) or a table job (two sets of a position pair).
    struct Work
    {
      std::size_t position = 0;
      std::size_t set = 0;
      std::size_t other_position = 0; ///< tables only
      std::size_t other_set = 0;      ///< tables only
      std::size_t offset = 0;         ///< unary only: first result slot (two per conformer)
    };

    // An existing folder is accepted, since create_directories reports no error for one. The
    // second test makes sure that the path really is a folder before files are put below it.
    void makeFolder(const fs::path& folder)
    {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error || !fs::is_directory(folder))
      {
        throw CommandError("cannot create the output folder '" + folder.string()
                           + "': " + (error ? error.message() : "a file has that name"));
      }
    }

    // Counts residues by name in a sorted map, so the text is the same on each run. Two HOH and
    // one ZN give "3 residues that are not amino acids (2 HOH, 1 ZN) ...". An empty result tells
    // runPack that there is nothing to note.
    std::string describeLeftOut(const BALL::System& structure)
    {
      std::map<std::string, std::size_t> names;
      std::size_t count = 0;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        if (!isAminoAcid(*residue))
        {
          ++names[std::string(residue->getName())];
          ++count;
        }
      }
      if (count == 0)
      {
        return "";
      }
      std::string list;
      for (const auto& [name, n] : names)
      {
        list += (list.empty() ? "" : ", ") + fmt::format("{} {}", n, name);
      }
      return fmt::format("{} residues that are not amino acids ({}) are left out of the energy",
                         count, list);
    }

    std::size_t conformerCount(const std::vector<Position>& positions)
    {
      std::size_t count = 0;
      for (const Position& position : positions)
      {
        count += position.valueCount();
      }
      return count;
    }

    // Writes one file per conformer set. The table jobs later open these files by the same
    // set.file name, so this has to finish before the workers start.
    void writeConformerFiles(const std::string& folder, const std::vector<Position>& positions)
    {
      for (const Position& position : positions)
      {
        for (const ConformerSet& set : position.sets)
        {
          checkInterrupted();
          const std::string target = folder + "/" + set.file;
          StagedFile staged(target, "conformer file");
          // The pointers refer to residues owned by the set and are used only within this turn of
          // the loop.
          std::vector<const BALL::Residue*> conformers;
          for (const BALL::Residue& conformer : set.conformers)
          {
            conformers.push_back(&conformer);
          }
          // A blank chain name is written as "A"; the position's own label stays as it is.
          const std::string chain = position.label.chain.empty() ? "A" : position.label.chain;
          writeConformerFile(conformers, chain, staged.path(), target);
          staged.commit();
        }
      }
    }

    // Lists each unordered pair once, with first < second. A pair left out here gets no table and
    // adds nothing to the pair sum at the end of the run.
    std::vector<PositionPair> pairsWithinReach(const std::vector<Position>& positions,
                                               double cutoff)
    {
      std::vector<PositionPair> pairs;
      for (std::size_t a = 0; a < positions.size(); ++a)
      {
        for (std::size_t b = a + 1; b < positions.size(); ++b)
        {
          if (withinReach(positions[a], positions[b], cutoff))
          {
            pairs.push_back({a, b});
          }
        }
      }
      return pairs;
    }

    /// Unary energies per position and value, from the workers' results and the rotamer term.
    std::vector<std::vector<ValueEnergy>> valueEnergies(const PackSettings& settings,
                                                        const std::vector<Position>& positions,
                                                        const std::vector<Work>& unary_work,
                                                        const SharedDoubles& results)
    {
      std::vector<std::vector<ValueEnergy>> energies(positions.size());
      // The work list was built by position and then by set, so appending in its order numbers the
      // energies like the position's values. Sets of 3 and 2 conformers give values 0 to 2 and 3
      // to 4, and the solver's choice is used as an index into this numbering.
      for (const Work& work : unary_work)
      {
        const ConformerSet& set = positions[work.position].sets[work.set];
        for (std::size_t k = 0; k < set.conformers.size(); ++k)
        {
          ValueEnergy energy;
          energy.vdw = results.data()[work.offset + 2 * k];
          // Workers store the electrostatic term unweighted, so the weight is applied here once.
          // The pair tables get the same weight through writePairTable.
          energy.es = results.data()[work.offset + 2 * k + 1] * settings.es_weight;
          // The floor keeps the logarithm finite. With weight 1, P = 0 costs -ln(0.0001), about
          // 9.21, while P = 0.2 costs about 1.61.
          const double probability = std::max(set.probabilities[k], lowest_probability);
          energy.rotamer = settings.rotamer_weight != 0.0
                             ? -settings.rotamer_weight * std::log(probability)
                             : 0.0;
          energies[work.position].push_back(energy);
        }
      }
      return energies;
    }

    std::string heading(const PackSettings& settings, const std::vector<Position>& positions)
    {
      return fmt::format("cpair pack of '{}': {}, {}, library {}{}{}", settings.structure,
                         counted(positions.size(), "position"),
                         counted(conformerCount(positions), "conformer"),
                         settings.request.library,
                         settings.baseline ? ", baseline (most probable rotamers)"
                                           : fmt::format(", rotamer weight {}",
                                                         settings.rotamer_weight),
                         settings.request.use_input_rotamers ? ", input rotamers" : "");
    }
  }

  void runPack(const PackSettings& settings)
  {
    checkInputFile(settings.structure, "structure file");
    const fs::path folder(settings.output);
    const std::string out = settings.output;
    // Checked before any work, so that a run cannot replace its own input structure with a result
    // of the same name.
    for (const char* name : {"packed.pdb", "summary.txt", "problem.cfn", "unary.txt"})
    {
      refuseOutputOverInputs(out + "/" + name, {settings.structure});
    }
    // The solver is looked up first because it is needed only after all energies are computed; a
    // missing program then fails at once and not after a long calculation. The baseline mode does
    // not need it.
    std::string toulbar2;
    if (!settings.baseline)
    {
      toulbar2 = findOnPath("toulbar2");
      if (toulbar2.empty())
      {
        throw CommandError("toulbar2 is not on PATH: cpair pack solves the problem with it "
                           "(Debian package toulbar2), or use --baseline");
      }
    }
    BALL::FragmentDB fragments("");
    BALL::System structure;
    readStructure(settings.structure, fragments, structure);
    checkInterrupted();
    if (const std::string left_out = describeLeftOut(structure); !left_out.empty())
    {
      note(left_out);
    }

    std::vector<Position> positions;
    {
      // The libraries are needed only to build the positions, so this scope releases them before
      // the energy stage.
      RotamerLibraries libraries(fragments);
      std::vector<std::string> notes;
      positions = buildPositions(structure, settings.request, fragments, libraries, notes);
      for (const std::string& text : notes)
      {
        note(text);
      }
    }
    checkInterrupted();
    // From here on there is at least one position.
    if (positions.empty())
    {
      throw CommandError("structure file '" + settings.structure
                         + "' has no residue with side-chain rotamers to pack");
    }
    note(counted(positions.size(), "position") + ", "
         + counted(conformerCount(positions), "conformer"));
    // Made only after the structure has proved packable, so an input with nothing to pack leaves
    // no new folder behind.
    makeFolder(folder);

    if (settings.baseline)
    {
      // Value 0 at each position: this mode relies on buildPositions placing the most probable
      // rotamer first.
      const std::vector<std::size_t> choice(positions.size(), 0);
      StagedFile packed(out + "/packed.pdb", "packed structure");
      writePackedStructure(packed.path(), structure, positions, choice);
      StagedFile summary(out + "/summary.txt", "summary file");
      writeSummary(summary.path(), heading(settings, positions), positions, choice, {},
                   std::nullopt);
      // Both files are complete before either is committed, so a signal or a write error up to
      // this point leaves any earlier results in place.
      checkInterrupted();
      packed.commit();
      summary.commit();
      note("most probable rotamers written to " + out + "/packed.pdb");
      return;
    }

    makeFolder(folder / "conformers");
    makeFolder(folder / "tables");
    writeConformerFiles(out, positions);

    const double cutoff = distanceCutoff(settings.options);
    const std::vector<PositionPair> pairs = pairsWithinReach(positions, cutoff);
    // n(n - 1)/2 unordered pairs: 5 positions give 10, a single position gives 0.
    const std::size_t all_pairs = positions.size() * (positions.size() - 1) / 2;
    note(fmt::format("{} of {} within reach (cutoff {} A)", pairs.size(),
                     counted(all_pairs, "position pair"), cutoff));

    // The jobs: every conformer set's unary energies, then the tables, largest first.
    std::vector<Work> unary_work;
    std::size_t slots = 0;
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      for (std::size_t s = 0; s < positions[p].sets.size(); ++s)
      {
        unary_work.push_back({p, s, 0, 0, slots});
        // Two doubles per conformer, vdW and then electrostatics. A set of 3 conformers at slot 0
        // fills slots 0 to 5, and the next set starts at 6. No two jobs share a slot, so the
        // workers need no lock.
        slots += 2 * positions[p].sets[s].conformers.size();
      }
    }
    // One table per combination of sets: a position with 2 sets paired with one of 3 sets makes 6
    // tables.
    std::vector<Work> table_work;
    for (const PositionPair& pair : pairs)
    {
      for (std::size_t a = 0; a < positions[pair.first].sets.size(); ++a)
      {
        for (std::size_t b = 0; b < positions[pair.second].sets.size(); ++b)
        {
          table_work.push_back({pair.first, a, pair.second, b, 0});
        }
      }
    }
    // The number of conformer pairs a table scores, as 64 bits: sets of 81 and 27 conformers make
    // 2187. It serves both as the sort key and as the measure of progress.
    const auto pairCount = [&](const Work& work) -> std::uint64_t {
      return static_cast<std::uint64_t>(positions[work.position].sets[work.set].conformers.size())
             * positions[work.other_position].sets[work.other_set].conformers.size();
    };
    // A large table started last would leave the other workers idle while one finishes it. The
    // stable sort keeps tables of equal size in the order they were built, so the job order does
    // not vary between runs.
    std::stable_sort(table_work.begin(), table_work.end(),
                     [&](const Work& a, const Work& b) { return pairCount(a) > pairCount(b); });
    // Runs parallel to unary_work followed by table_work, and must be filled after the sort so
    // that a job number means the same table in both. Unary jobs count 0 pairs because progress in
    // pairs covers tables only.
    std::vector<Job> jobs;
    std::uint64_t total_pairs = 0;
    for (std::size_t k = 0; k < unary_work.size(); ++k)
    {
      jobs.push_back({false, 0});
    }
    for (const Work& work : table_work)
    {
      jobs.push_back({true, pairCount(work)});
      total_pairs += pairCount(work);
    }

    const std::vector<const BALL::Residue*> residues = proteinResidues(structure);
    std::set<const BALL::Residue*> packed_residues;
    for (const Position& position : positions)
    {
      packed_residues.insert(position.residue);
    }
    // Has to exist before runJobs forks. The workers then write into the memory the parent reads,
    // whereas writes to an ordinary vector would stay in the worker's own copy.
    SharedDoubles results(slots);
    // Runs inside a worker process. Only the shared slots and the files it writes reach the
    // parent; other changes to captured data are lost when the worker exits.
    const auto run = [&](std::size_t job) {
      // Job numbers below the number of unary sets are unary, the rest are tables. With 10 unary
      // sets, job 12 is table_work[2].
      if (job < unary_work.size())
      {
        const Work& work = unary_work[job];
        const Position& position = positions[work.position];
        BALL::Molecule environment;
        buildEnvironment(residues, packed_residues, position, cutoff, environment);
        const std::vector<UnaryEnergy> energies =
          unaryEnergies(environment, position.sets[work.set], settings.options);
        // Relies on unaryEnergies returning one entry per conformer in set order, because the
        // slots were laid out from the number of conformers.
        for (std::size_t k = 0; k < energies.size(); ++k)
        {
          results.data()[work.offset + 2 * k] = energies[k].vdw;
          results.data()[work.offset + 2 * k + 1] = energies[k].es;
        }
        return;
      }
      const Work& work = table_work[job - unary_work.size()];
      const Position& first = positions[work.position];
      const Position& second = positions[work.other_position];
      const ConformerSet& first_set = first.sets[work.set];
      const ConformerSet& second_set = second.sets[work.other_set];
      const std::string target = out + "/" + tableFile(first, first_set, second, second_set);
      // The table takes its final name only at the commit, so a job that fails halfway leaves no
      // partial table under that name.
      StagedFile table(target, "table file");
      try
      {
        writePairTable(out + "/" + first_set.file, out + "/" + second_set.file, table.path(),
                       settings.options, settings.es_weight);
      }
      catch (BALL::Exception::GeneralException& error)
      {
        // The library names the file it writes, the temporary one.
        std::string message = error.getMessage();
        // Puts the final name in place of the temporary one, so the user sees a path they know.
        // The search goes on behind the inserted text, which ends the loop even if the final name
        // contained the temporary one.
        for (auto at = message.find(table.path()); at != std::string::npos;
             at = message.find(table.path(), at + target.size()))
        {
          message.replace(at, table.path().size(), target);
        }
        // The exception is caught by reference and rethrown as the same object, so the worker's
        // handler gets the edited message.
        error.setMessage(message);
        throw;
      }
      table.commit();
    };
    note(fmt::format("computing {} and {} with {}", counted(unary_work.size(), "unary set"),
                     counted(table_work.size(), "table"),
                     counted(std::min<std::size_t>(settings.workers, jobs.size()),
                             "worker process", "worker processes")));
    Progress progress(unary_work.size(), table_work.size(), total_pairs);
    // A normal return means that all jobs are done, so the slots are filled and the tables are
    // committed. Failures and signals leave through an exception.
    runJobs(jobs, settings.workers, run, progress);

    const std::vector<std::vector<ValueEnergy>> energies =
      valueEnergies(settings, positions, unary_work, results);
    StagedFile unary_file(out + "/unary.txt", "unary energy file");
    writeUnaryFile(unary_file.path(), positions, energies);
    unary_file.commit();

    // Indexed by position and value like energies. The solver gets cost(), while the totals below
    // take energy() and the rotamer term separately.
    std::vector<std::vector<double>> costs(positions.size());
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      for (const ValueEnergy& energy : energies[p])
      {
        costs[p].push_back(energy.cost());
      }
    }
    {
      // The scope ends with the problem file committed under its final name, the one the solver is
      // given next.
      StagedFile problem(out + "/problem.cfn", "problem file");
      const std::size_t binary = writeNetwork(problem.path(), out, positions, costs, pairs);
      problem.commit();
      note(fmt::format("wrote {}/problem.cfn: {}, {}; solving with {}", out,
                       counted(positions.size(), "variable"),
                       counted(binary, "binary cost table"), toulbar2));
    }

    // Holds a value from the start, so the -> accesses below are valid. The baseline run passes an
    // empty optional to writeSummary instead.
    std::optional<SolutionEnergy> total = SolutionEnergy{};
    std::vector<std::size_t> choice;
    {
      StagedFile log(out + "/toulbar2.log", "solver log");
      // Only read back here and not committed, unlike the log: the choice lives on in the packed
      // structure and the summary.
      StagedFile solution(out + "/solution.txt", "solution file");
      total->optimum = runToulbar2(toulbar2, out + "/problem.cfn", solution.path(), log.path());
      // One value index per position, counted across all conformer sets of that position.
      choice = readSolution(solution.path(), positions);
      log.commit();
    }
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      total->unary += energies[p][choice[p]].energy();
      total->rotamer += energies[p][choice[p]].rotamer;
    }
    // The pair energies stayed in the table files, so they are read back one position pair at a
    // time and only the chosen entry is kept.
    for (const PositionPair& pair : pairs)
    {
      checkInterrupted();
      const PairTable block = pairBlock(out, positions[pair.first], positions[pair.second]);
      total->pairs += block.at(choice[pair.first], choice[pair.second]);
    }

    StagedFile packed(out + "/packed.pdb", "packed structure");
    writePackedStructure(packed.path(), structure, positions, choice);
    StagedFile summary(out + "/summary.txt", "summary file");
    writeSummary(summary.path(), heading(settings, positions), positions, choice, energies, total);
    // The last point at which a signal still discards both results; after it the two commits
    // follow directly.
    checkInterrupted();
    packed.commit();
    summary.commit();
    // The printed total leaves out the rotamer term, which is summed separately. A unary sum of
    // -120 and a pair sum of -30.5 print as -150.5000.
    note(fmt::format("total energy {:.4f} kcal/mol; wrote {}/packed.pdb and {}/summary.txt",
                     total->unary + total->pairs, out, out));
  }
}
