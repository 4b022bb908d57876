#include "packRun.h"

#include "energyTables.h"
#include "packEnergy.h"
#include "packError.h"
#include "packOutput.h"
#include "packingEnergy.h"
#include "progressThrottle.h"
#include "packProblem.h"
#include "packSolve.h"
#include "partSolve.h"
#include "runFolder.h"
#include "solutionScore.h"
#include "stagedFile.h"
#include "structureFile.h"
#include "summaryJson.h"

#include <BALL/COMMON/exception.h>

#include <ballData.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace cpair::pack
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    // Every count but 1 gets an "s", so 0 gives "0 positions"; a noun with an irregular plural
    // would come out wrong.
    std::string counted(std::size_t count, const std::string& noun)
    {
      return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
    }

    /// Seconds since `start`, for the stage times.
    double since(Clock::time_point start)
    {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // The tests go from existence to content, so that the message names the first real cause. Each
    // one throws, and returning means the path passed them all.
    void checkStructureFile(const std::string& path)
    {
      struct stat status = {};
      if (::stat(path.c_str(), &status) != 0)
      {
        throw PackError("structure file '" + path + "' does not exist");
      }
      if (S_ISDIR(status.st_mode))
      {
        throw PackError("structure file '" + path + "' is a folder");
      }
      if (::access(path.c_str(), R_OK) != 0)
      {
        throw PackError("structure file '" + path + "' cannot be read");
      }
      // Only regular files are tested for size, because a pipe or device reports 0 bytes even when
      // there is data to read.
      if (S_ISREG(status.st_mode) && status.st_size == 0)
      {
        throw PackError("structure file '" + path + "' is empty");
      }
    }

    // Returns the path of an executable, or an empty string if there is none. As in a shell, a
    // name with a slash is taken as a path and PATH is not searched.
    std::string findOnPath(const std::string& program)
    {
      if (program.find('/') != std::string::npos)
      {
        return ::access(program.c_str(), X_OK) == 0 ? program : "";
      }
      const char* path = std::getenv("PATH");
      if (path == nullptr)
      {
        return "";
      }
      std::istringstream folders(path);
      for (std::string folder; std::getline(folders, folder, ':');)
      {
        // An empty entry between two colons means the current folder: with "/a::/b" the second
        // candidate is "./" plus the program name.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        struct stat status = {};
        // Folders usually carry the execute permission too, so access() alone would accept a
        // folder of that name; S_ISREG rules it out.
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)
            && ::access(candidate.c_str(), X_OK) == 0)
        {
          return candidate;
        }
      }
      return "";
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

    // `conformer` is an index from 0 while the IDs start at 1, so index 2 of an ARG set gives
    // "ARG_3".
    std::string valueName(const ConformerSet& set, std::size_t conformer)
    {
      return set.residue_name + "_" + std::string(set.conformers[conformer].getID());
    }

    std::string tableFileName(const Position& first, const ConformerSet& first_set,
                              const Position& second, const ConformerSet& second_set)
    {
      return "tables/" + fileNameComponent(first.name) + "_"
             + fileNameComponent(first_set.residue_name) + "-" + fileNameComponent(second.name)
             + "_" + fileNameComponent(second_set.residue_name) + ".txt";
    }

    /// Two positions (indices, first < second) whose conformers can come within the cutoff.
    struct PositionPair
    {
      std::size_t first = 0;
      std::size_t second = 0;
    };

    std::vector<PositionPair> pairsWithinReach(const std::vector<Position>& positions,
                                               double cutoff, StageProgress& progress)
    {
      std::vector<PositionPair> pairs;
      for (std::size_t a = 0; a < positions.size(); ++a)
      {
        progress.step(a, [&] {
          return fmt::format("position pairs within reach, {}/{} positions", a, positions.size());
        });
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

    /// An energy job: the unary energies of a set, or the pair energies of two sets.
    struct Work
    {
      bool is_pair = false;
      std::size_t position = 0;
      std::size_t set = 0;
      std::size_t other_position = 0; ///< pairs only
      std::size_t other_set = 0;      ///< pairs only
    };

    /// The summary's first line: the command, the structure and the weights in force.
    std::string heading(const PackSettings& settings, const std::vector<Position>& positions)
    {
      // A baseline heading names no weights because that branch of runPack computes no energies.
      // Scoring is told apart by `input_only` alone, so the caller must pass settings that have it
      // set.
      const bool scoring = settings.request.input_only;
      return fmt::format("cpair {} of '{}': {}{}, library {}{}{}", scoring ? "score" : "pack",
                         settings.structure, counted(positions.size(), "position"),
                         scoring ? "" : ", " + counted(conformerCount(positions), "conformer"),
                         settings.request.library,
                         settings.baseline
                           ? ", baseline (most probable rotamers)"
                           : fmt::format(", van der Waals {}, electrostatics weight {} (screening {}), "
                                         "rotamer weight {} (cap {}), "
                                         "solvation weight {}, hydrogen-bond weight {}{}",
                                         settings.repulsion
                                           ? fmt::format("with linear repulsion (onset {}, cap {})",
                                                         settings.repulsion->onset,
                                                         settings.repulsion->cap)
                                           : std::string("12-6"),
                                         settings.es_weight, settings.es_screening,
                                         settings.rotamer_weight,
                                         settings.rotamer_cap,
                                         settings.solvation_weight, settings.hbond_weight,
                                         settings.reference_energies.empty()
                                           ? ""
                                           : ", reference energies"),
                         settings.request.use_input_rotamers ? ", input rotamers" : "");
    }

    /// What summary.json says of the run besides its positions.
    RunDescription describe(const PackSettings& settings, const std::vector<Position>& positions,
                            const std::string& packed_name)
    {
      RunDescription run;
      run.heading = heading(settings, positions);
      run.structure = settings.structure;
      run.packed_file = packed_name;
      if (!settings.baseline)
      {
        run.weights = {{"es", settings.es_weight},
                       {"es_screening", settings.es_screening},
                       {"rotamer", settings.rotamer_weight},
                       {"rotamer_cap", settings.rotamer_cap},
                       {"solvation", settings.solvation_weight},
                       {"hbond", settings.hbond_weight}};
      }
      return run;
    }

    // Turns one value number per position into readable result rows. `energies` may be empty, as
    // in a baseline run, and the unary energy is then reported as 0; otherwise it must have an
    // entry for every position.
    std::vector<PositionChoice> choices(const std::vector<Position>& positions,
                                        const std::vector<std::size_t>& choice,
                                        const std::vector<std::vector<ValueEnergy>>& energies)
    {
      std::vector<PositionChoice> result;
      for (std::size_t p = 0; p < positions.size(); ++p)
      {
        const auto [set, k] = positions[p].value(choice[p]);
        PositionChoice chosen;
        chosen.label = positions[p].label;
        chosen.residue = set->residue_name;
        chosen.rotamer = std::string(set->conformers[k].getID());
        // An input side chain sits last in its set. With `last_is_input` and four conformers,
        // index 3 is reported as "input" and index 2 still under the set's library.
        chosen.library =
          set->last_is_input && k + 1 == set->conformers.size() ? "input" : set->library;
        chosen.probability = set->probabilities[k];
        chosen.chi = chiAngles(*set, k);
        // The report takes energy(), whereas the solver's tables are filled from cost().
        chosen.unary = energies.empty() ? 0.0 : energies[p][choice[p]].energy();
        result.push_back(std::move(chosen));
      }
      return result;
    }

    std::string wrapBallMessage(const BALL::Exception::GeneralException& error)
    {
      return std::string(error.getMessage());
    }

    /// The structure and its positions with their conformers: what every process of a run
    /// builds alike from the same input. Not movable: the positions point into the structure.
    struct RunInput
    {
      // Members are destroyed in reverse order of declaration, so the positions go before the
      // structure they point into. Keep `positions` after `structure`.
      BALL::FragmentDB fragments{""};
      BALL::System structure;
      std::unique_ptr<StructureSource> source;
      std::vector<Position> positions;
    };

    /** Reads the structure and builds the positions, telling what it found; `endReading`
        marks the end of the reading stage. */
    template <class EndReading>
    void readInput(const PackSettings& settings, const RunControl& control, RunInput& input,
                   EndReading endReading)
    {
      const Clock::time_point start = Clock::now();
      ReadingNotes reading;
      {
        const Heartbeat beat(control, "reading", "structure file");
        input.source = readStructureFile(settings.structure, settings.model, input.fragments,
                                         input.structure, reading);
        input.source->checkWritable(settings.output_format.value_or(input.source->format()));
      }
      for (const std::string& text : reading)
      {
        control.tell(text);
      }
      endReading();
      control.checkStop();
      {
        RotamerLibraries libraries;
        std::vector<std::string> notes;
        StageProgress progress(control, "conformers", 0);
        input.positions = buildPositions(
          input.structure, settings.request, input.fragments, libraries, settings.structure,
          notes, [&](std::size_t done, std::size_t total) {
            progress.setTotal(total);
            progress.step(done, [&] { return fmt::format("{}/{} positions", done, total); });
          });
        for (const std::string& text : notes)
        {
          control.tell(text);
        }
      }
      control.checkStop();
      if (input.positions.empty())
      {
        throw PackError("structure file '" + settings.structure
                        + "' has no residue with side-chain rotamers to pack");
      }
      control.tell(fmt::format("{}, {} ({:.2f} s)", counted(input.positions.size(), "position"),
                               counted(conformerCount(input.positions), "conformer"),
                               since(start)));
    }

    /** The energy jobs of a run: every set's unary energies, then the pair blocks of two sets
        of positions within reach, largest first so that the last jobs to finish are small
        ones. The same input gives the same list in every process. Not movable: `jobs.run`
        points into it. */
    struct EnergyJobs
    {
      EnergyJobs(const PackSettings& settings, const PackEnergyTerms& terms, const RunInput& input,
                 const RunControl& control)
        : positions(input.positions)
      {
        const Clock::time_point start = Clock::now();
        {
          const Heartbeat beat(control, "parameters", "energy model of the fixed part");
          energies =
            std::make_unique<PackEnergies>(input.structure, positions, settings.options, terms);
        }
        control.checkStop();
        for (const std::string& note : energies->notes())
        {
          control.tell(note);
        }
        const double cutoff = energies->cutoff();
        StageProgress progress(control, "parameters", positions.size());
        pairs = pairsWithinReach(positions, cutoff, progress);
        const std::size_t all_pairs = positions.size() * (positions.size() - 1) / 2;
        control.tell(fmt::format("{} of {} within reach (cutoff {} A); parameters {:.2f} s",
                                 pairs.size(), counted(all_pairs, "position pair"), cutoff,
                                 since(start)));
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          for (std::size_t s = 0; s < positions[p].sets.size(); ++s)
          {
            work.push_back({false, p, s, 0, 0});
          }
        }
        unary_jobs = work.size();
        for (const PositionPair& pair : pairs)
        {
          for (std::size_t a = 0; a < positions[pair.first].sets.size(); ++a)
          {
            for (std::size_t b = 0; b < positions[pair.second].sets.size(); ++b)
            {
              work.push_back({true, pair.first, a, pair.second, b});
            }
          }
        }
        std::stable_sort(work.begin() + static_cast<std::ptrdiff_t>(unary_jobs), work.end(),
                         [&](const Work& a, const Work& b) {
                           return rows(a) * columns(a) > rows(b) * columns(b);
                         });
        for (const Work& w : work)
        {
          if (w.is_pair)
          {
            jobs.sizes.push_back(rows(w) * columns(w));
            jobs.weights.push_back(rows(w) * columns(w));
            total_pairs += rows(w) * columns(w);
          }
          else
          {
            jobs.sizes.push_back(energies->unarySize(w.position, w.set));
            // A unary set costs about as much as its conformers times a few dozen pairs.
            jobs.weights.push_back(rows(w) * 30);
          }
        }
        jobs.unit = "pair-equivalents";
        // Pair energies go into the network as floats; tables are written from the doubles.
        if (!settings.write_tables)
        {
          for (const Work& w : work)
          {
            jobs.single.push_back(w.is_pair);
          }
        }
        jobs.run = [this](std::size_t k, double* output) {
          const Work& w = work[k];
          if (w.is_pair)
          {
            energies->pairs(w.position, w.set, w.other_position, w.other_set, output);
          }
          else
          {
            energies->unary(w.position, w.set, output);
          }
        };
        jobs.describe = [this](std::size_t k) {
          const Work& w = work[k];
          const auto name = [&](std::size_t p, std::size_t s) {
            return positions[p].label.text() + " " + positions[p].sets[s].residue_name;
          };
          return w.is_pair ? "pair block " + name(w.position, w.set) + " x "
                               + name(w.other_position, w.other_set)
                           : "unary energies of " + name(w.position, w.set);
        };
      }
      EnergyJobs(const EnergyJobs&) = delete;
      EnergyJobs& operator=(const EnergyJobs&) = delete;

      std::size_t rows(const Work& w) const
      {
        return positions[w.position].sets[w.set].conformers.size();
      }
      // Meaningful for pair jobs only: a unary job leaves the other indices at 0, which would give
      // the size of the first position's first set.
      std::size_t columns(const Work& w) const
      {
        return positions[w.other_position].sets[w.other_set].conformers.size();
      }

      const std::vector<Position>& positions;
      std::unique_ptr<PackEnergies> energies;
      std::vector<PositionPair> pairs;
      std::vector<Work> work;
      // Jobs below this index are unary, the rest are pair blocks.
      std::size_t unary_jobs = 0;
      std::uint64_t total_pairs = 0;
      JobList jobs;
    };
  }

  // The list is built on the first call and lives until the program ends, so the reference stays
  // valid. keepTerms accepts these names but switches each term off in a branch of its own, so a
  // new name needs a branch there too.
  const std::vector<std::string>& packingTermNames()
  {
    static const std::vector<std::string> names = {
      "vdw", "repulsion", "es", "screening", "rotamer", "reference", "solvation", "hbond"};
    return names;
  }

  // Works by elimination: each term not named is set to its neutral value, and a named one keeps
  // what the settings hold. With "vdw" and "es", the electrostatics weight stays, screening
  // becomes 1, repulsion is dropped and the other weights and reference energies are cleared.
  // Naming a term whose weight is already 0 does not turn it on.
  void keepTerms(const std::vector<std::string>& terms, PackSettings& settings)
  {
    const auto named = [&](const std::string& term) {
      return std::find(terms.begin(), terms.end(), term) != terms.end();
    };
    // All names are checked before anything is changed, so an unknown one throws with the settings
    // untouched, even if "all" is also in the list.
    for (const std::string& term : terms)
    {
      const auto& known = packingTermNames();
      if (term != "all" && std::find(known.begin(), known.end(), term) == known.end())
      {
        throw PackError("'" + term + "' is not a term (vdw, repulsion, es, screening, rotamer, "
                        "reference, solvation, hbond or all)");
      }
    }
    if (named("all"))
    {
      return;
    }
    // There is no switch for van der Waals energy, so leaving it out is refused rather than
    // ignored. An empty list ends here as well.
    if (!named("vdw"))
    {
      throw PackError("vdw is always part of the energy; name it too");
    }
    if (!named("repulsion"))
    {
      // Without repulsion settings the plain 12-6 form applies, as the heading of the summary
      // reports.
      settings.repulsion.reset();
    }
    if (!named("screening"))
    {
      // The neutral value is 1 and not 0, because screening modifies the electrostatics instead of
      // adding a term of its own.
      settings.es_screening = 1.0;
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

  JobServer::~JobServer() = default;

  PackResult runPack(const PackSettings& settings, Executor& executor, const RunControl& control)
  {
    try
    {
      // BALL finds its data files (fragments, rotamers, parameters) for callers of the library too.
      BallData::ensureDataPath();
      checkStructureFile(settings.structure);
      std::string toulbar2;
      if (!settings.baseline)
      {
        toulbar2 = findOnPath(settings.toulbar2.empty() ? "toulbar2" : settings.toulbar2);
        if (toulbar2.empty())
        {
          throw PackError("toulbar2 is not on PATH: cpair pack solves the problem with it "
                          "(Debian package toulbar2), or use --baseline");
        }
      }
      std::vector<std::string> inputs = settings.inputs;
      inputs.push_back(settings.structure);
      inputs.push_back(toulbar2);
      // An existing folder is checked (and locked) before the work starts; a new one is made
      // only once the request has proven sound.
      std::optional<RunFolder> run_folder;
      std::vector<std::string> outputs = {"packed.pdb", "packed.cif", "summary.txt",
                                          "summary.json", "unary.txt", "toulbar2.log"};
      if (settings.write_problem)
      {
        outputs.push_back("problem.cfn");
      }
      const auto openFolder = [&] {
        run_folder.emplace(settings.output, inputs, outputs,
                           settings.write_tables && !settings.baseline,
                           settings.write_conformers && !settings.baseline);
      };
      if (fs::is_directory(settings.output))
      {
        openFolder();
      }
      PackResult result;
      Clock::time_point start = Clock::now();
      Clock::time_point stage_start = start;
      const auto endStage = [&](const char* stage) {
        const Clock::time_point now = Clock::now();
        result.stage_times.emplace_back(stage, std::chrono::duration<double>(now - stage_start).count());
        stage_start = now;
      };
      RunInput input;
      readInput(settings, control, input, [&] { endStage("reading"); });
      if (!run_folder)
      {
        openFolder();
      }
      RunFolder& folder = *run_folder;
      // The run writes into the staging folder; commit() puts it in place at the end.
      const std::string out = folder.staging();
      const BALL::System& structure = input.structure;
      const StructureSource& source = *input.source;
      std::vector<Position>& positions = input.positions;
      const StructureFormat packed_format = settings.output_format.value_or(source.format());
      const std::string packed_name = std::string("packed") + formatExtension(packed_format);
      result.packed_file = packed_name;
      if (settings.baseline)
      {
        folder.claim({packed_name, "summary.txt", "summary.json"});
      }
      else
      {
        folder.claim({packed_name, "summary.txt", "summary.json", "unary.txt", "toulbar2.log"});
        if (settings.write_problem)
        {
          folder.claim({"problem.cfn"});
        }
      }
      folder.claim(control.finishing_outputs);
      const auto finish = [&] {
        if (control.finishing)
        {
          control.finishing(out, result.stage_times);
        }
      };
      if (settings.baseline)
      {
        const std::vector<std::size_t> choice(positions.size(), 0);
        StagedFile packed(out + "/" + packed_name, "packed structure");
        writePackedStructure(packed.path(), source, packed_format, settings.hydrogens,
                             positions, choice);
        StagedFile summary(out + "/summary.txt", "summary file");
        writeSummary(summary.path(), heading(settings, positions), positions, choice, {},
                     std::nullopt);
        StagedFile summary_data(out + "/summary.json", "summary data file");
        writeSummaryJson(summary_data.path(),
                         describe(settings, positions, packed_name),
                         positions, choice, {}, std::nullopt);
        control.checkStop();
        packed.commit();
        summary.commit();
        summary_data.commit();
        finish();
        control.checkStop();
        folder.commit();
        endStage("writing");
        result.positions = choices(positions, choice, {});
        result.solver_status = "not run (baseline)";
        return result;
      }

      if (settings.write_conformers)
      {
        folder.makeStagedFolder("conformers");
        for (Position& position : positions)
        {
          for (ConformerSet& set : position.sets)
          {
            control.checkStop();
            StagedFile staged(out + "/" + set.file, "conformer file");
            std::vector<const BALL::Residue*> conformers;
            for (const BALL::Residue& conformer : set.conformers)
            {
              conformers.push_back(&conformer);
            }
            const std::string chain = position.label.chain.empty() ? "A" : position.label.chain;
            writeConformerFile(conformers, chain, staged.path(), staged.target());
            staged.commit();
          }
        }
      }

      endStage("conformers");
      // The pair energies and the unary costs with the same weights.
      const PackingEnergy packing(settings);
      EnergyJobs energy_jobs(settings, packing.terms(), input, control);
      const std::vector<Work>& work = energy_jobs.work;
      const std::size_t unary_jobs = energy_jobs.unary_jobs;
      JobList& jobs = energy_jobs.jobs;
      // The energies read flat arrays from here on: the conformers' BALL atoms, most of the
      // memory of a large structure, wait aside until the solution needs its own.
      {
        StageProgress progress(control, "parameters", positions.size());
        setConformersAside(positions, [&](std::size_t done) {
          progress.step(done, [&] {
            return fmt::format("conformers set aside, {}/{} positions", done, positions.size());
          });
        });
      }
      ::malloc_trim(0); // what the conformers held goes back to the system, not only to malloc
      endStage("parameters");

      // The numbers are kept as they arrive, in the form the network needs: the unary values
      // of each set, the pair energies in single precision in their position pair's block
      // (the sets' blocks side by side), and with --write-tables each table written out.
      std::vector<std::vector<double>> unary_values(unary_jobs);
      EnergyTables tables;
      std::map<std::pair<std::size_t, std::size_t>, std::size_t> block_of;
      for (const PositionPair& pair : energy_jobs.pairs)
      {
        PairBlock block;
        block.first = pair.first;
        block.second = pair.second;
        block.rows = positions[pair.first].valueCount();
        block.columns = positions[pair.second].valueCount();
        block.energies.assign(block.rows * block.columns, 0.0F);
        block_of[{pair.first, pair.second}] = tables.pairs.size();
        tables.pairs.push_back(std::move(block));
      }
      const auto setOffset = [&](const Position& position, std::size_t set) {
        std::size_t offset = 0;
        for (std::size_t s = 0; s < set; ++s)
        {
          offset += position.sets[s].conformers.size();
        }
        return offset;
      };
      if (settings.write_tables)
      {
        folder.makeStagedFolder("tables");
      }
      jobs.deliver = [&](std::size_t k, const double* values) {
        const Work& w = work[k];
        if (!w.is_pair)
        {
          unary_values[k].assign(values, values + jobs.sizes[k]);
          return;
        }
        PairBlock& block = tables.pairs[block_of.at({w.position, w.other_position})];
        const std::size_t row0 = setOffset(positions[w.position], w.set);
        const std::size_t column0 = setOffset(positions[w.other_position], w.other_set);
        const std::size_t n_rows = energy_jobs.rows(w);
        const std::size_t n_columns = energy_jobs.columns(w);
        for (std::size_t r = 0; r < n_rows; ++r)
        {
          for (std::size_t c = 0; c < n_columns; ++c)
          {
            block.energies[(row0 + r) * block.columns + column0 + c] =
              static_cast<float>(values[r * n_columns + c]);
          }
        }
        if (settings.write_tables)
        {
          control.checkStop();
          const std::string name =
            tableFileName(positions[w.position], positions[w.position].sets[w.set],
                          positions[w.other_position], positions[w.other_position].sets[w.other_set]);
          StagedFile table(out + "/" + name, "table file");
          writeTableFile(table.path(), positions[w.position].sets[w.set],
                         positions[w.other_position].sets[w.other_set], values);
          table.commit();
        }
      };
      control.tell(fmt::format("computing {} and {} ({} conformer pairs) with {}",
                               counted(unary_jobs, "unary set"),
                               counted(work.size() - unary_jobs, "pair block"),
                               energy_jobs.total_pairs,
                               counted(std::min<std::size_t>(executor.concurrency(), work.size()),
                                       "worker")));
      start = Clock::now();
      executor.run(jobs, control);
      const double energy_time = since(start);
      control.tell(fmt::format("energies {:.2f} s", energy_time));
      endStage("energies");

      // Unary energies per position and value, with the rotamer term.
      std::vector<std::vector<ValueEnergy>> value_energies(positions.size());
      for (std::size_t k = 0; k < unary_jobs; ++k)
      {
        const Work& w = work[k];
        const ConformerSet& set = positions[w.position].sets[w.set];
        for (std::size_t c = 0; c < set.conformers.size(); ++c)
        {
          value_energies[w.position].push_back(
            packing.valueEnergy(loadRawTerms(unary_values[k].data(), c), set, c));
        }
      }
      unary_values.clear();
      for (std::size_t p = 0; p < positions.size(); ++p)
      {
        std::vector<double> costs;
        for (const ValueEnergy& energy : value_energies[p])
        {
          costs.push_back(energy.cost());
        }
        tables.unary.push_back(std::move(costs));
      }

      {
        StagedFile unary_file(out + "/unary.txt", "unary energy file");
        writeUnaryFile(unary_file.path(), positions, value_energies);
        unary_file.commit();
      }

      NetworkNames names;
      for (const Position& position : positions)
      {
        // One word in problem.cfn, whatever the chain is called.
        names.variables.push_back("pos_" + fileNameComponent(position.name));
        std::vector<std::string> values;
        for (const ConformerSet& set : position.sets)
        {
          for (std::size_t c = 0; c < set.conformers.size(); ++c)
          {
            values.push_back(valueName(set, c));
          }
        }
        names.values.push_back(std::move(values));
      }
      endStage("tables");
      start = Clock::now();
      const SolveOutcome outcome = [&] {
        try
        {
          return solveInParts(tables, names, out, solverSettingsOf(settings), toulbar2, control,
                              executor.concurrency());
        }
        catch (const PackError& error)
        {
          const std::string log = folder.keepSolverLog();
          throw PackError(std::string(error.what())
                          + (log.empty() ? "" : " (toulbar2's log: '" + log + "')"));
        }
      }();
      control.tell(fmt::format("solved in {:.2f} s: {}", since(start), outcome.status));
      endStage("solve");

      const auto writing = [&](std::uint64_t step, const char* what) {
        control.checkStop();
        control.report({"writing", step, 4, what});
      };
      writing(0, "the solution scored again");
      SolutionEnergy total;
      {
        const Heartbeat beat(control, "writing", "the solution scored again");
        restoreConformers(positions, outcome.choice);
        total.score = scoreSolution(structure, positions, outcome.choice, settings);
      }
      writing(1, "packed structure");
      total.proven_optimal = outcome.proven_optimal;
      total.solver_status = outcome.status;
      total.pruning = outcome.pruning;

      StagedFile packed(out + "/" + packed_name, "packed structure");
      {
        const Heartbeat beat(control, "writing", "packed structure");
        writePackedStructure(packed.path(), source, packed_format, settings.hydrogens, positions,
                             outcome.choice);
      }
      writing(2, "summary");
      StagedFile summary(out + "/summary.txt", "summary file");
      writeSummary(summary.path(), heading(settings, positions), positions, outcome.choice,
                   value_energies, total);
      writing(3, "summary data");
      StagedFile summary_data(out + "/summary.json", "summary data file");
      writeSummaryJson(summary_data.path(),
                       describe(settings, positions, packed_name), positions,
                       outcome.choice, value_energies, total);
      writing(4, "into place");
      packed.commit();
      summary.commit();
      summary_data.commit();
      finish();
      control.checkStop();
      {
        const Heartbeat beat(control, "writing", "files into place");
        folder.commit();
      }
      endStage("writing");

      result.positions = choices(positions, outcome.choice, value_energies);
      for (std::size_t p = 0; p < positions.size(); ++p)
      {
        result.positions[p].pairs = total.score.positions.at(p).pairs.sum();
      }
      result.energies_computed = true;
      result.unary = total.score.unary.sum();
      result.pairs = total.score.pair.sum();
      result.rotamer = total.score.rotamer;
      result.reference = total.score.reference;
      result.total = total.score.total();
      result.terms = std::move(total.score);
      result.proven_optimal = outcome.proven_optimal;
      result.lower_bound = outcome.lower_bound;
      result.solver_status = outcome.status;
      if (settings.keep_energies)
      {
        result.energies =
          ProblemEnergies{std::move(names.values), std::move(tables), outcome.choice};
      }
      return result;
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      throw PackError(shownOutputPaths(wrapBallMessage(error)));
    }
    catch (const PackError& error)
    {
      throw PackError(shownOutputPaths(error.what()));
    }
  }

  ScoreResult scoreStructure(const PackSettings& settings, const RunControl& control)
  {
    try
    {
      // BALL finds its data files (fragments, rotamers, parameters) for callers of the library too.
      BallData::ensureDataPath();
      checkStructureFile(settings.structure);
      BALL::FragmentDB fragments("");
      BALL::System structure;
      ReadingNotes reading;
      readStructureFile(settings.structure, settings.model, fragments, structure, reading);
      for (const std::string& text : reading)
      {
        control.tell(text);
      }
      PackSettings scoring = settings;
      scoring.request.input_only = true;
      std::vector<Position> positions;
      {
        RotamerLibraries libraries;
        std::vector<std::string> notes;
        positions = buildPositions(structure, scoring.request, fragments, libraries,
                                   settings.structure, notes);
        for (const std::string& text : notes)
        {
          control.tell(text);
        }
      }
      control.checkStop();
      if (positions.empty())
      {
        throw PackError("structure file '" + settings.structure
                        + "' has no residue with side-chain rotamers to score");
      }
      std::vector<std::string> environment_notes;
      ScoreResult score = scoreSolution(structure, positions,
                                        std::vector<std::size_t>(positions.size(), 0), scoring,
                                        &environment_notes);
      for (const std::string& note : environment_notes)
      {
        control.tell(note);
      }
      score.description = heading(scoring, positions);
      return score;
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      throw PackError(wrapBallMessage(error));
    }
  }

  void serveEnergyJobs(const PackSettings& settings, JobServer& server, const RunControl& control)
  {
    try
    {
      // BALL finds its data files (fragments, rotamers, parameters) for callers of the library too.
      BallData::ensureDataPath();
      checkStructureFile(settings.structure);
      RunInput input;
      readInput(settings, control, input, [] {});
      if (settings.baseline)
      {
        return;
      }
      control.checkStop();
      EnergyJobs energy_jobs(settings, energyTermsOf(settings), input, control);
      server.serve(energy_jobs.jobs, control);
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      throw PackError(wrapBallMessage(error));
    }
  }
}
