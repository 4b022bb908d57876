#include "packRun.h"

#include "energyTables.h"
#include "clashes.h"
#include "fragmentDatabase.h"
#include "packEnergy.h"
#include "packError.h"
#include "packOutput.h"
#include "packingEnergy.h"
#include "packProblem.h"
#include "packSolve.h"
#include "partSolve.h"
#include "progressThrottle.h"
#include "pruning.h"
#include "runFiles.h"
#include "runFolder.h"
#include "solutionScore.h"
#include "stagedFile.h"
#include "structureFile.h"
#include "summaryJson.h"
#include "threadedWork.h"

#include <BALL/COMMON/exception.h>

#include <ballData.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace cpair::pack
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    std::string counted(std::size_t count, const std::string& noun)
    {
      return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
    }

    /// Seconds since `start`, for the stage times.
    double since(Clock::time_point start)
    {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }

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
      if (S_ISREG(status.st_mode) && status.st_size == 0)
      {
        throw PackError("structure file '" + path + "' is empty");
      }
    }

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
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        struct stat status = {};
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

    std::string valueName(const ConformerSet& set, std::size_t conformer)
    {
      return set.residue_name + "_" + set.conformers.id(conformer);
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

    /// A pair energy above this (kcal/mol) in a solution is a clash that a conformer left out
    /// by the pair window might resolve together with the other side's.
    constexpr double clash_energy = 5.0;

    /// An energy job: the pair energies of two sets.
    struct Work
    {
      std::size_t position = 0;
      std::size_t set = 0;
      std::size_t other_position = 0;
      std::size_t other_set = 0;
    };

    /// The summary's first line: the command, the structure and the weights in force.
    std::string heading(const PackSettings& settings, const std::vector<Position>& positions)
    {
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

    /// The summary's line on clash refinement: empty when no position was refined.
    std::string refinementLine(const std::vector<Position>& positions,
                               const std::map<ResidueLabel, unsigned>& refinement)
    {
      std::string listed;
      for (const Position& position : positions) // in structure order
      {
        const auto found = refinement.find(position.label);
        if (found != refinement.end())
        {
          listed += fmt::format("{}{} (level {})", listed.empty() ? "" : ", ",
                                position.label.text(), found->second);
        }
      }
      return listed.empty() ? ""
                            : fmt::format("refined for clashes: {}: {}",
                                          counted(refinement.size(), "position"), listed);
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
        chosen.rotamer = set->conformers.id(k);
        chosen.library =
          set->last_is_input && k + 1 == set->conformers.size() ? "input" : set->library;
        chosen.probability = set->probabilities[k];
        chosen.chi = chiAngles(*set, k);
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
      FragmentDatabase fragment_database;
      BALL::FragmentDB& fragments = fragment_database.get();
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
          notes, {}, [&](std::size_t done, std::size_t total) {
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

    /** The energies of a run: every set's unary energies, computed here (on `threads`
        threads), then as jobs the pair blocks of two sets of positions within reach, largest
        first so that the last jobs to finish are small ones, without the conformers that the
        pair window leaves out. The same input gives the same list in every process. Not
        movable: `jobs.run` points into it. With `last_unary` (the unary energies of a round
        before, per position and set) and `changed` (a flag per position), the positions not
        changed take theirs from it, and the jobs are only the blocks of a changed position;
        `work` holds every block all the same, for takeIn(). */
    struct EnergyJobs
    {
      EnergyJobs(const PackSettings& settings, const PackingEnergy& packing, const RunInput& input,
                 const RunControl& control, unsigned threads,
                 std::vector<std::vector<std::vector<double>>>* last_unary = nullptr,
                 const std::vector<bool>& changed = {})
        : positions(input.positions)
      {
        const auto computed = [&](std::size_t p) { return last_unary == nullptr || changed.at(p); };
        const Clock::time_point start = Clock::now();
        {
          const Heartbeat beat(control, "parameters", "energy model of the fixed part");
          energies = std::make_unique<PackEnergies>(input.structure, positions, settings.options,
                                                    packing.terms());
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
        computeUnary(control, threads, last_unary, changed);
        keepWithinWindow(settings, packing);
        for (const PositionPair& pair : pairs)
        {
          for (std::size_t a = 0; a < positions[pair.first].sets.size(); ++a)
          {
            for (std::size_t b = 0; b < positions[pair.second].sets.size(); ++b)
            {
              work.push_back({pair.first, a, pair.second, b});
            }
          }
        }
        std::stable_sort(work.begin(), work.end(), [&](const Work& a, const Work& b) {
          return keptPairs(a) > keptPairs(b);
        });
        for (std::size_t k = 0; k < work.size(); ++k)
        {
          if (computed(work[k].position) || computed(work[k].other_position))
          {
            scheduled.push_back(k);
          }
        }
        for (const std::size_t k : scheduled)
        {
          const Work& w = work[k];
          jobs.sizes.push_back(rows(w) * columns(w));
          jobs.weights.push_back(std::max<std::uint64_t>(1, keptPairs(w)));
          total_pairs += keptPairs(w);
        }
        jobs.unit = "pair-equivalents";
        // Pair energies go into the network as floats; tables are written from the doubles.
        if (!settings.write_tables)
        {
          jobs.single.assign(scheduled.size(), true);
        }
        jobs.run = [this](std::size_t k, double* output) { runWork(work[scheduled[k]], output); };
        jobs.describe = [this](std::size_t k) {
          const Work& w = work[scheduled[k]];
          const auto name = [&](std::size_t p, std::size_t s) {
            return positions[p].label.text() + " " + positions[p].sets[s].residue_name;
          };
          return "pair block " + name(w.position, w.set) + " x "
                 + name(w.other_position, w.other_set);
        };
      }
      EnergyJobs(const EnergyJobs&) = delete;
      EnergyJobs& operator=(const EnergyJobs&) = delete;

      /** Builds the pair set-up that the blocks of `work` share (PackEnergies::prepareBlocks);
          before any worker starts, which then shares it. */
      void prepareBlocks()
      {
        std::vector<std::array<std::size_t, 4>> blocks;
        for (const Work& w : work)
        {
          blocks.push_back({w.position, w.set, w.other_position, w.other_set});
        }
        energies->prepareBlocks(blocks);
      }

      /// The pair energies of block `w` within the window.
      void runWork(const Work& w, double* output) const
      {
        energies->pairs(w.position, w.set, w.other_position, w.other_set, output,
                        &kept[w.position][w.set], &kept[w.other_position][w.other_set]);
      }

      /** Copies into `tables` (its blocks made, at `block_of`) the pair energies of `last`'s
          blocks between two positions not `changed`, those of conformers within this round's
          window only: each of them was computed in that round (the same unary energies, the
          same window), and the others are 0 as a new computation leaves them. */
      void keepBlocks(const EnergyTables& last, const std::vector<bool>& changed,
                      const std::map<std::pair<std::size_t, std::size_t>, std::size_t>& block_of,
                      EnergyTables& tables) const
      {
        const auto keptValues = [&](std::size_t p) {
          std::vector<char> flags;
          for (const std::vector<char>& set : kept[p])
          {
            flags.insert(flags.end(), set.begin(), set.end());
          }
          return flags;
        };
        for (const PairBlock& old : last.pairs)
        {
          const auto found = block_of.find({old.first, old.second});
          if (found == block_of.end() || changed.at(old.first) || changed.at(old.second))
          {
            continue;
          }
          PairBlock& block = tables.pairs[found->second];
          if (block.rows != old.rows || block.columns != old.columns)
          {
            throw PackError("internal error: an unrefined position's conformers changed "
                            "between refinement rounds");
          }
          const std::vector<char> rows_kept = keptValues(old.first);
          const std::vector<char> columns_kept = keptValues(old.second);
          const std::size_t stride = block.storedColumns();
          for (std::size_t r = 0; r < block.rows; ++r)
          {
            for (std::size_t c = 0; c < block.columns && rows_kept[r] != 0; ++c)
            {
              if (columns_kept[c] != 0)
              {
                block.energies[block.rowSlot(r) * stride + block.columnSlot(c)] = old.at(r, c);
              }
            }
          }
        }
      }

      std::size_t rows(const Work& w) const
      {
        return positions[w.position].sets[w.set].conformers.size();
      }
      std::size_t columns(const Work& w) const
      {
        return positions[w.other_position].sets[w.other_set].conformers.size();
      }
      std::uint64_t keptPairs(const Work& w) const
      {
        return kept_count[w.position][w.set] * kept_count[w.other_position][w.other_set];
      }

      /// Per position: the set, and the conformer in that set, of value `choice[p]`.
      std::vector<std::pair<std::size_t, std::size_t>> setsOf(
        const std::vector<std::size_t>& choice) const
      {
        std::vector<std::pair<std::size_t, std::size_t>> chosen(positions.size());
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          std::size_t value = choice[p];
          std::size_t set = 0;
          while (value >= positions[p].sets[set].conformers.size())
          {
            value -= positions[p].sets[set++].conformers.size();
          }
          chosen[p] = {set, value};
        }
        return chosen;
      }

      /// Whether the pair window left out a conformer of position p.
      bool leavesOut(std::size_t p) const
      {
        for (std::size_t s = 0; s < kept_count[p].size(); ++s)
        {
          if (kept_count[p][s] < kept[p][s].size())
          {
            return true;
          }
        }
        return false;
      }

      /** Per value of position p: its cost `costs[p][v]` plus its pair energies with the values
          of `choice` at the other positions; for a left-out conformer computed here, for those
          conformer pairs only (each once in a run), for the others read from `tables`. Without
          `every_kept`, of the kept values only choice[p]'s (the others hold their cost alone). */
      std::vector<double> withOthers(const EnergyTables& tables,
                                     const std::vector<std::vector<const PairBlock*>>& blocks,
                                     const std::vector<std::vector<double>>& costs,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& chosen,
                                     const std::vector<std::size_t>& choice, std::size_t p,
                                     bool every_kept = true)
      {
        std::vector<double> with(costs[p].size(), 0.0);
        for (std::size_t s = 0, offset = 0; s < positions[p].sets.size(); ++s)
        {
          const std::vector<char>& flags = kept[p][s];
          std::vector<char> left_out(flags.size());
          for (std::size_t c = 0; c < flags.size(); ++c)
          {
            left_out[c] = flags[c] == 0 ? 1 : 0;
            const bool from_tables = flags[c] != 0 && (every_kept || offset + c == choice[p]);
            with[offset + c] = from_tables ? valueCost(tables, blocks, choice, p, offset + c)
                                           : costs[p][offset + c];
          }
          if (std::find(left_out.begin(), left_out.end(), 1) == left_out.end())
          {
            offset += flags.size();
            continue;
          }
          for (const PairBlock* block : blocks[p])
          {
            const std::size_t q = block->first == p ? block->second : block->first;
            const auto [q_set, q_conformer] = chosen[q];
            // The same left-out conformers against the same conformer give the same
            // numbers: each such column is computed once in a run.
            std::vector<float>& column = left_out_pairs_[{p, s, q, choice[q]}];
            if (column.empty())
            {
              // Only these pairs of the block, each as the block would have it.
              std::vector<ConformerPair> at;
              for (std::size_t c = 0; c < flags.size(); ++c)
              {
                if (left_out[c] != 0)
                {
                  const auto mine = static_cast<std::uint32_t>(c);
                  const auto theirs = static_cast<std::uint32_t>(q_conformer);
                  at.push_back(block->first == p ? ConformerPair{mine, theirs}
                                                 : ConformerPair{theirs, mine});
                }
              }
              std::vector<double> values(at.size());
              if (block->first == p)
              {
                energies->pairsAt(p, s, q, q_set, at, values.data());
              }
              else
              {
                energies->pairsAt(q, q_set, p, s, at, values.data());
              }
              column.assign(flags.size(), 0.0F);
              for (std::size_t k = 0; k < at.size(); ++k)
              {
                column[block->first == p ? at[k].row : at[k].column] =
                  static_cast<float>(values[k]);
              }
            }
            for (std::size_t c = 0; c < flags.size(); ++c)
            {
              if (left_out[c] != 0)
              {
                with[offset + c] += static_cast<double>(column[c]);
              }
            }
          }
          offset += flags.size();
        }
        return with;
      }

      /** The positions where a conformer left out by the pair window would lower the energy
          of `choice` (value indices per position), all others kept, by more than `margin`;
          then, when there is none, the two positions of each pair clashing by more than
          `clash` kcal/mol in `choice` where changing both, to a left-out conformer at one of
          them at least, would. */
      std::vector<std::size_t> betterLeftOut(const EnergyTables& tables,
                                             const std::vector<std::vector<double>>& costs,
                                             const std::vector<std::size_t>& choice,
                                             double margin, double clash,
                                             const RunControl& control)
      {
        const auto blocks = blocksByPosition(tables);
        const auto chosen = setsOf(choice);
        std::vector<std::size_t> better;
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          // On thousands of positions a pass takes seconds: Ctrl-C is looked at on the way.
          if (p % 64 == 0)
          {
            control.checkStop();
          }
          if (!leavesOut(p))
          {
            continue;
          }
          // Only the current value and the left-out ones are compared.
          const std::vector<double> with =
            withOthers(tables, blocks, costs, chosen, choice, p, false);
          const double current = with[choice[p]];
          for (std::size_t s = 0, offset = 0; s < positions[p].sets.size(); ++s)
          {
            for (std::size_t c = 0; c < kept[p][s].size(); ++c)
            {
              if (kept[p][s][c] == 0 && with[offset + c] < current - margin)
              {
                better.push_back(p);
                s = positions[p].sets.size() - 1;
                break;
              }
            }
            offset += kept[p][s].size();
          }
        }
        if (!better.empty())
        {
          return better;
        }
        std::vector<char> taken(positions.size(), 0);
        std::size_t blocks_seen = 0;
        for (const PairBlock& block : tables.pairs)
        {
          if (++blocks_seen % 1024 == 0)
          {
            control.checkStop();
          }
          const std::size_t p = block.first;
          const std::size_t q = block.second;
          const double between = block.at(choice[p], choice[q]);
          if (between <= clash || (!leavesOut(p) && !leavesOut(q)))
          {
            continue;
          }
          // Each side with the rest of `choice`, less what it has with the other side.
          std::vector<double> with_p = withOthers(tables, blocks, costs, chosen, choice, p);
          std::vector<double> with_q = withOthers(tables, blocks, costs, chosen, choice, q);
          const std::vector<float> both = wholeBlock(p, q);
          const std::size_t columns = with_q.size();
          for (std::size_t v = 0; v < with_p.size(); ++v)
          {
            with_p[v] -= static_cast<double>(both[v * columns + choice[q]]);
          }
          for (std::size_t w = 0; w < columns; ++w)
          {
            with_q[w] -= static_cast<double>(both[choice[p] * columns + w]);
          }
          const double current = with_p[choice[p]] + with_q[choice[q]] + between;
          const auto left = [&](std::size_t position, std::size_t value) {
            const auto [set, conformer] = setsOf(position, value);
            return kept[position][set][conformer] == 0;
          };
          bool found = false;
          for (std::size_t v = 0; v < with_p.size() && !found; ++v)
          {
            for (std::size_t w = 0; w < columns && !found; ++w)
            {
              if ((left(p, v) || left(q, w))
                  && with_p[v] + with_q[w] + static_cast<double>(both[v * columns + w])
                       < current - margin)
              {
                found = true;
              }
            }
          }
          if (found)
          {
            taken[p] = leavesOut(p) ? 1 : taken[p];
            taken[q] = leavesOut(q) ? 1 : taken[q];
          }
        }
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          if (taken[p] != 0)
          {
            better.push_back(p);
          }
        }
        return better;
      }

      /// The set and the conformer in it of value `value` of position p.
      std::pair<std::size_t, std::size_t> setsOf(std::size_t p, std::size_t value) const
      {
        std::size_t set = 0;
        while (value >= positions[p].sets[set].conformers.size())
        {
          value -= positions[p].sets[set++].conformers.size();
        }
        return {set, value};
      }

      /// Every conformer pair of positions p < q, left-out ones too: values of p by values of q.
      std::vector<float> wholeBlock(std::size_t p, std::size_t q) const
      {
        const std::size_t rows = positions[p].valueCount();
        const std::size_t columns = positions[q].valueCount();
        std::vector<float> whole(rows * columns, 0.0F);
        for (std::size_t a = 0, row0 = 0; a < positions[p].sets.size(); ++a)
        {
          const std::size_t n_a = positions[p].sets[a].conformers.size();
          for (std::size_t b = 0, column0 = 0; b < positions[q].sets.size(); ++b)
          {
            const std::size_t n_b = positions[q].sets[b].conformers.size();
            std::vector<double> values(n_a * n_b);
            energies->pairs(p, a, q, b, values.data());
            for (std::size_t r = 0; r < n_a; ++r)
            {
              for (std::size_t c = 0; c < n_b; ++c)
              {
                whole[(row0 + r) * columns + column0 + c] = static_cast<float>(values[r * n_b + c]);
              }
            }
            column0 += n_b;
          }
          row0 += n_a;
        }
        return whole;
      }

      /** Takes every conformer of the positions `better` into the problem: their unary costs
          from `costs`, their pair blocks computed again (here, on BALL-free data). */
      void takeIn(const std::vector<std::size_t>& better, const std::vector<std::vector<double>>& costs,
                  EnergyTables& tables, const RunControl& control)
      {
        std::vector<char> changed(positions.size(), 0);
        for (const std::size_t p : better)
        {
          changed[p] = 1;
          for (std::size_t s = 0; s < kept[p].size(); ++s)
          {
            std::fill(kept[p][s].begin(), kept[p][s].end(), 1);
            kept_count[p][s] = kept[p][s].size();
          }
          tables.unary[p] = costs[p];
          storeValuesOf(p);
        }
        // Their blocks are stored again in full along their side.
        for (PairBlock& block : tables.pairs)
        {
          if (changed[block.first] != 0 || changed[block.second] != 0)
          {
            block = PairBlock{block.first, block.second, block.rows, block.columns, {},
                              stored[block.first], stored[block.second], {}, {}, 0};
          }
        }
        // Every block of theirs, with the positions a refinement round left unchanged too.
        std::vector<const Work*> redone;
        for (const Work& w : work)
        {
          if (changed[w.position] != 0 || changed[w.other_position] != 0)
          {
            redone.push_back(&w);
          }
        }
        // On the run's threads (BALL-free data); each block goes to its own place, whatever
        // the order.
        std::mutex lock;
        runOnThreads(
          redone.size(), threads_, [&control] { return control.stopRequested(); },
          [&](std::size_t k) {
            const Work& w = *redone[k];
            std::vector<double> values(rows(w) * columns(w), 0.0);
            runWork(w, values.data());
            const std::lock_guard<std::mutex> storing(lock);
            store(w, values.data());
          });
        control.checkStop();
        for (PairBlock& block : tables.pairs)
        {
          if (changed[block.first] != 0 || changed[block.second] != 0)
          {
            block.trim();
          }
        }
      }

      /** Every set's unary energies (RawTerms), on up to `threads` threads over BALL-free data;
          with `last_unary`, those of the positions not `changed` are taken from it. */
      void computeUnary(const RunControl& control, unsigned threads,
                        std::vector<std::vector<std::vector<double>>>* last_unary,
                        const std::vector<bool>& changed)
      {
        std::vector<std::pair<std::size_t, std::size_t>> sets;
        unary_values.resize(positions.size());
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          if (last_unary != nullptr && !changed.at(p))
          {
            unary_values[p] = std::move(last_unary->at(p));
            bool same = unary_values[p].size() == positions[p].sets.size();
            for (std::size_t s = 0; s < positions[p].sets.size() && same; ++s)
            {
              same = unary_values[p][s].size() == energies->unarySize(p, s);
            }
            if (!same)
            {
              throw PackError("internal error: an unrefined position's conformers changed "
                              "between refinement rounds");
            }
            continue;
          }
          unary_values[p].resize(positions[p].sets.size());
          for (std::size_t s = 0; s < positions[p].sets.size(); ++s)
          {
            unary_values[p][s].assign(energies->unarySize(p, s), 0.0);
            sets.emplace_back(p, s);
          }
        }
        // Under MPI the executor's concurrency counts every rank's workers: this node has its
        // own cores only.
        const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
        threads_ = std::clamp(threads, 1U, cores);
        runOnThreads(
          sets.size(), threads_, [&control] { return control.stopRequested(); },
          [&](std::size_t k) {
            const auto [p, s] = sets[k];
            energies->unary(p, s, unary_values[p][s].data());
          });
        control.checkStop();
      }

      /// The conformers whose pair energies are computed: per set, those within the window.
      void keepWithinWindow(const PackSettings& settings, const PackingEnergy& packing)
      {
        // Written tables hold every conformer pair.
        const double window = settings.write_tables ? 0.0 : settings.pair_window;
        kept.resize(positions.size());
        kept_count.resize(positions.size());
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          for (std::size_t s = 0; s < positions[p].sets.size(); ++s)
          {
            const ConformerSet& set = positions[p].sets[s];
            std::vector<double> costs;
            for (std::size_t c = 0; c < set.conformers.size(); ++c)
            {
              costs.push_back(
                packing.valueEnergy(loadRawTerms(unary_values[p][s].data(), c), set, c,
                                    positions[p].burial)
                  .cost());
            }
            const double best = costs.empty() ? 0.0 : *std::min_element(costs.begin(), costs.end());
            std::vector<char> flags(costs.size(), 1);
            if (window > 0.0)
            {
              for (std::size_t c = 0; c < costs.size(); ++c)
              {
                flags[c] = costs[c] <= best + window ? 1 : 0;
              }
            }
            kept_count[p].push_back(static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), 1)));
            kept[p].push_back(std::move(flags));
          }
        }
        stored.resize(positions.size());
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          storeValuesOf(p);
        }
      }

      /// Which values of position p its blocks store: those kept (none: every value).
      void storeValuesOf(std::size_t p)
      {
        stored[p].reset();
        if (!leavesOut(p))
        {
          return;
        }
        auto values = std::make_shared<StoredValues>();
        for (const std::vector<char>& flags : kept[p])
        {
          for (const char flag : flags)
          {
            values->slot.push_back(flag != 0 ? values->count++ : StoredValues::left_out);
          }
        }
        stored[p] = std::move(values);
      }

      const std::vector<Position>& positions;
      std::unique_ptr<PackEnergies> energies;
      std::vector<PositionPair> pairs;
      std::vector<Work> work;
      /// The indices in `work` of the blocks that `jobs` computes.
      std::vector<std::size_t> scheduled;
      /// Per block of the round's tables: its jobs still to deliver (setUpPairBlocks).
      std::vector<std::size_t> pending;
      /// Takes a block's pair energies (rows by columns of `w`), from `jobs` or takeIn().
      std::function<void(const Work& w, const double* values)> store;
      /// Per position, per set: the RawTerms of its conformers (storeRawTerms' layout).
      std::vector<std::vector<std::vector<double>>> unary_values;
      /// Per position, per set, per conformer: whether its pair energies are computed.
      std::vector<std::vector<std::vector<char>>> kept;
      std::vector<std::vector<std::uint64_t>> kept_count;
      /// Per position: the values its pair blocks store (none: every value).
      std::vector<std::shared_ptr<const StoredValues>> stored;
      /// betterLeftOut's pair energies: per (position, set, neighbour, the neighbour's value),
      /// those of the set's left-out conformers (0 for the others) with that value.
      std::map<std::array<std::size_t, 4>, std::vector<float>> left_out_pairs_;
      std::uint64_t total_pairs = 0;
      JobList jobs;
      /// Threads of this node for the work done here (the unary energies, takeIn()).
      unsigned threads_ = 1;
    };

    /** What a run builds and keeps to its end, in one place so that a caller may take it over
        (PackSettings::hand_over_run_data) instead of having it freed. */
    struct RunData
    {
      RunInput input;
      std::unique_ptr<EnergyJobs> energy_jobs;
    };

    /// One round of a run: its problem, its solution, and the unary energies (RawTerms per
    /// position and set) that a later refinement round keeps.
    struct PackRound
    {
      std::vector<std::vector<ValueEnergy>> value_energies;
      EnergyTables tables;
      NetworkNames names;
      SolveOutcome outcome;
      std::vector<std::vector<std::vector<double>>> unary_values;
      /// Its energy set-up, kept for PackSettings::hand_over_run_data.
      std::unique_ptr<EnergyJobs> energy_jobs;
    };

    /// What every round of a run works with.
    struct RoundContext
    {
      const PackSettings& settings;
      const PackingEnergy& packing;
      RunInput& input;
      const RunControl& control;
      Executor& executor;
      RunFolder& folder;
      const std::string& out;
      const std::string& toulbar2;
      std::function<void(const char*)> endStage;
    };

    /// Where a set's conformers start among its position's values.
    std::size_t setOffset(const Position& position, std::size_t set)
    {
      std::size_t offset = 0;
      for (std::size_t s = 0; s < set; ++s)
      {
        offset += position.sets[s].conformers.size();
      }
      return offset;
    }

    using BlockIndex = std::map<std::pair<std::size_t, std::size_t>, std::size_t>;

    /// A block's zeroed storage, when it has none yet.
    void makeStorage(PairBlock& block)
    {
      if (block.energies.empty())
      {
        block.energies.assign(block.storedRows() * block.storedColumns(), 0.0F);
      }
    }

    /// One block per position pair in `tables` (the sets' blocks side by side); with `last`,
    /// zeroed, and the blocks of unchanged positions come over from it. Otherwise a block gets
    /// its storage when its first energies arrive (makeStorage): storage made before the
    /// workers fork stays mapped in each of them, so every page the run then fills is copied,
    /// which held the zeros twice at the peak (1.1 GB more on 4zhl with U:16-70 designed).
    BlockIndex setUpPairBlocks(EnergyJobs& energy_jobs, const std::vector<Position>& positions,
                               PackRound* last, const std::vector<bool>& changed,
                               EnergyTables& tables)
    {
      BlockIndex block_of;
      for (const PositionPair& pair : energy_jobs.pairs)
      {
        PairBlock block;
        block.first = pair.first;
        block.second = pair.second;
        block.rows = positions[pair.first].valueCount();
        block.columns = positions[pair.second].valueCount();
        block.row_values = energy_jobs.stored[pair.first];
        block.column_values = energy_jobs.stored[pair.second];
        if (last != nullptr)
        {
          makeStorage(block);
        }
        block_of[{pair.first, pair.second}] = tables.pairs.size();
        tables.pairs.push_back(std::move(block));
      }
      if (last != nullptr)
      {
        energy_jobs.keepBlocks(last->tables, changed, block_of, tables);
        last->tables = EnergyTables();
      }
      energy_jobs.pending.assign(tables.pairs.size(), 0);
      for (const std::size_t k : energy_jobs.scheduled)
      {
        const Work& w = energy_jobs.work[k];
        ++energy_jobs.pending[block_of.at({w.position, w.other_position})];
      }
      return block_of;
    }

    /// The pair energies are kept as they arrive, in the form the network needs: in single
    /// precision in their position pair's block, and with --write-tables each table written
    /// out. `block_of` and `tables` must outlive the energies' computation.
    void deliverPairEnergies(const RoundContext& context, EnergyJobs& energy_jobs,
                             const BlockIndex& block_of, EnergyTables& tables)
    {
      const PackSettings& settings = context.settings;
      const RunControl& control = context.control;
      const std::string& out = context.out;
      const std::vector<Position>& positions = context.input.positions;
      energy_jobs.store = [&settings, &control, &out, &positions, &energy_jobs, &block_of,
                           &tables](const Work& w, const double* values) {
        const std::size_t b = block_of.at({w.position, w.other_position});
        PairBlock& block = tables.pairs[b];
        const std::size_t n_rows = energy_jobs.rows(w);
        const std::size_t n_columns = energy_jobs.columns(w);
        if (block.energies.empty() && energy_jobs.pending[b] == 1 && n_rows == block.rows
            && n_columns == block.columns)
        {
          // The block's only job: stored trimmed at once.
          --energy_jobs.pending[b];
          const auto valuesOf = [](const std::shared_ptr<const StoredValues>& stored,
                                   std::size_t count) {
            std::vector<std::size_t> value;
            for (std::size_t v = 0; v < count; ++v)
            {
              if (!stored || stored->slot[v] != StoredValues::left_out)
              {
                value.push_back(v);
              }
            }
            return value;
          };
          const std::vector<std::size_t> row_value = valuesOf(block.row_values, n_rows);
          const std::vector<std::size_t> column_value = valuesOf(block.column_values, n_columns);
          block.storeTrimmed([&](std::size_t i, std::size_t j) {
            return static_cast<float>(values[row_value[i] * n_columns + column_value[j]]);
          });
        }
        else
        {
          makeStorage(block);
          const std::size_t row0 = setOffset(positions[w.position], w.set);
          const std::size_t column0 = setOffset(positions[w.other_position], w.other_set);
          const std::size_t stride = block.storedColumns();
          // The pairs of a value not stored are not computed (0).
          for (std::size_t r = 0; r < n_rows; ++r)
          {
            const std::size_t i = block.rowSlot(row0 + r);
            for (std::size_t c = 0; c < n_columns && i != StoredValues::left_out; ++c)
            {
              const std::size_t j = block.columnSlot(column0 + c);
              if (j != StoredValues::left_out)
              {
                block.energies[i * stride + j] = static_cast<float>(values[r * n_columns + c]);
              }
            }
          }
          // A whole block is trimmed at once, so that the storage it frees is taken again by
          // the next ones.
          if (energy_jobs.pending[b] > 0 && --energy_jobs.pending[b] == 0)
          {
            block.trim();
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
      energy_jobs.jobs.deliver = [&energy_jobs](std::size_t k, const double* values) {
        energy_jobs.store(energy_jobs.work[energy_jobs.scheduled[k]], values);
      };
    }

    void computePairEnergies(const RoundContext& context, EnergyJobs& energy_jobs)
    {
      const RunControl& control = context.control;
      Executor& executor = context.executor;
      const std::size_t computed = energy_jobs.scheduled.size();
      control.tell(fmt::format("computing {} ({} conformer pairs) with {}",
                               counted(computed, "pair block"), energy_jobs.total_pairs,
                               counted(std::min<std::size_t>(executor.concurrency(), computed),
                                       "worker")));
      const Clock::time_point start = Clock::now();
      energy_jobs.prepareBlocks();
      executor.run(energy_jobs.jobs, control);
      const double energy_time = since(start);
      control.tell(fmt::format("energies {:.2f} s", energy_time));
    }

    /// Unary energies per position and value, with the rotamer term, and the network's unary
    /// costs in `tables`.
    std::vector<std::vector<ValueEnergy>> unaryEnergies(const PackingEnergy& packing,
                                                        const std::vector<Position>& positions,
                                                        const EnergyJobs& energy_jobs,
                                                        EnergyTables& tables)
    {
      std::vector<std::vector<ValueEnergy>> value_energies(positions.size());
      for (std::size_t p = 0; p < positions.size(); ++p)
      {
        std::vector<double> costs;
        for (std::size_t s = 0; s < positions[p].sets.size(); ++s)
        {
          const ConformerSet& set = positions[p].sets[s];
          for (std::size_t c = 0; c < set.conformers.size(); ++c)
          {
            value_energies[p].push_back(
              packing.valueEnergy(loadRawTerms(energy_jobs.unary_values[p][s].data(), c), set, c,
                                  positions[p].burial));
            // Left out by the pair window: not a value of the problem (its pairs are 0).
            costs.push_back(energy_jobs.kept[p][s][c] != 0
                              ? value_energies[p].back().cost()
                              : std::numeric_limits<double>::infinity());
          }
        }
        tables.unary.push_back(std::move(costs));
      }
      return value_energies;
    }

    void writeUnaryEnergies(const std::string& out, const std::vector<Position>& positions,
                            const std::vector<std::vector<ValueEnergy>>& value_energies)
    {
      StagedFile unary_file(out + "/" + run_files::unary, "unary energy file");
      writeUnaryFile(unary_file.path(), positions, value_energies);
      unary_file.commit();
    }

    NetworkNames networkNames(const std::vector<Position>& positions)
    {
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
      return names;
    }

    /// One search of the round's problem; again from a known solution: one pass, bounded and
    /// started by it.
    SolveOutcome solveOnce(const RoundContext& context, EnergyTables& tables,
                           const NetworkNames& names, const std::vector<std::size_t>* from)
    {
      const PackSettings& settings = context.settings;
      const unsigned concurrency = context.executor.concurrency();
      try
      {
        return from == nullptr
                 ? solveInParts(tables, names, context.out, solverSettingsOf(settings),
                                context.toulbar2, context.control, concurrency)
                 : solveWithin(tables, names, context.out, solverSettingsOf(settings),
                               context.toulbar2, context.control, {}, from, concurrency);
      }
      catch (const PackError& error)
      {
        const std::string log = context.folder.keepSolverLog();
        throw PackError(std::string(error.what())
                        + (log.empty() ? "" : " (toulbar2's log: '" + log + "')"));
      }
    }

    /** The round's search within the pair window's guard. The pair window is a heuristic: a
        conformer of poor unary cost can be what keeps two side chains apart. Where one would
        better an assignment by changing its position alone, its position's conformers all
        join the problem: first against a descent's assignment, which finds most such
        positions before the search, then against the solution, which is solved again when
        one is found. */
    SolveOutcome solveGuarded(const RoundContext& context, EnergyJobs& energy_jobs,
                              EnergyTables& tables, const NetworkNames& names,
                              const std::vector<std::vector<ValueEnergy>>& value_energies,
                              const std::vector<std::size_t>* hint)
    {
      const PackSettings& settings = context.settings;
      const RunControl& control = context.control;
      const std::size_t position_count = context.input.positions.size();
      const Clock::time_point start = Clock::now();
      std::vector<std::vector<double>> costs(position_count);
      for (std::size_t p = 0; p < position_count; ++p)
      {
        for (const ValueEnergy& energy : value_energies[p])
        {
          costs[p].push_back(energy.cost());
        }
      }
      for (std::size_t round = 0; round < 5; ++round)
      {
        // On thousands of positions the guard's pass takes seconds: a line now and then.
        const Heartbeat beat(control, "solve", "the pair window's guard");
        const std::vector<std::size_t> better =
          energy_jobs.betterLeftOut(tables, costs, descentAssignment(tables), 0.01, clash_energy,
                                    control);
        if (better.empty())
        {
          break;
        }
        control.tell(fmt::format("the pair window left out a better conformer at {} for a "
                                 "descent: every conformer there joins the problem",
                                 counted(better.size(), "position")));
        energy_jobs.takeIn(better, costs, tables, control);
      }
      SolveOutcome outcome = [&] {
        // A refinement round starts from the last round's solution, without a first pass.
        if (hint == nullptr || settings.pruning.unary_window > 0.0)
        {
          return solveOnce(context, tables, names, nullptr);
        }
        // A hinted value that the window left out (an infinite cost) gives way to its
        // position's best.
        std::vector<std::size_t> start_from = *hint;
        for (std::size_t p = 0; p < position_count; ++p)
        {
          const std::vector<double>& unary = tables.unary[p];
          if (!std::isfinite(unary.at(start_from[p])))
          {
            start_from[p] = static_cast<std::size_t>(
              std::min_element(unary.begin(), unary.end()) - unary.begin());
          }
        }
        return solveOnce(context, tables, names, &start_from);
      }();
      for (std::vector<std::size_t> better =
             energy_jobs.betterLeftOut(tables, costs, outcome.choice, 0.01, clash_energy, control);
           !better.empty();
           better =
             energy_jobs.betterLeftOut(tables, costs, outcome.choice, 0.01, clash_energy, control))
      {
        control.tell(fmt::format("the pair window left out a better conformer at {}: solving "
                                 "again with every conformer there",
                                 counted(better.size(), "position")));
        energy_jobs.takeIn(better, costs, tables, control);
        const std::vector<std::size_t> known = outcome.choice;
        outcome = solveOnce(context, tables, names, &known);
        if (assignmentEnergy(tables, known) < assignmentEnergy(tables, outcome.choice) - 1e-6)
        {
          // The search found nothing better within its budget.
          outcome.choice = known;
          outcome.proven_optimal = false;
          outcome.status = fmt::format("not proven optimal: the search with every conformer at "
                                       "those positions found nothing better than {:.3f} kcal/mol",
                                       assignmentEnergy(tables, known));
        }
      }
      control.tell(fmt::format("solved in {:.2f} s: {}", since(start), outcome.status));
      return outcome;
    }

    /** One round's energies and solve: the unary energies, the pair blocks within the pair
        window, the guard that takes left-out conformers back in, the search. With `last`
        (the round before, given up to this one), the positions not `changed` keep its unary
        energies and their pair blocks with each other: the problem is the one a new
        computation would give. `hint`, values of this round, starts the search. */
    PackRound packRound(const RoundContext& context, PackRound* last,
                        const std::vector<bool>& changed, const std::vector<std::size_t>* hint)
    {
      const std::vector<Position>& positions = context.input.positions;
      const auto& endStage = context.endStage;
      PackRound solved;
      solved.energy_jobs = std::make_unique<EnergyJobs>(
        context.settings, context.packing, context.input, context.control,
        context.executor.concurrency(), last != nullptr ? &last->unary_values : nullptr, changed);
      EnergyJobs& energy_jobs = *solved.energy_jobs;
      endStage("parameters");

      EnergyTables& tables = solved.tables;
      const BlockIndex block_of = setUpPairBlocks(energy_jobs, positions, last, changed, tables);
      deliverPairEnergies(context, energy_jobs, block_of, tables);
      computePairEnergies(context, energy_jobs);
      for (PairBlock& block : tables.pairs)
      {
        makeStorage(block); // a block no job delivered to
        block.trim();
      }
      endStage("energies");

      solved.value_energies = unaryEnergies(context.packing, positions, energy_jobs, tables);
      // A later refinement round keeps those of the positions it does not refine.
      solved.unary_values = std::move(energy_jobs.unary_values);
      energy_jobs.unary_values.clear();
      writeUnaryEnergies(context.out, positions, solved.value_energies);

      solved.names = networkNames(positions);
      endStage("tables");
      solved.outcome =
        solveGuarded(context, energy_jobs, tables, solved.names, solved.value_energies, hint);
      endStage("solve");
      return solved;
    }

    /// The toulbar2 a run solves with; a baseline run needs none.
    std::string toulbar2Program(const PackSettings& settings)
    {
      if (settings.baseline)
      {
        return {};
      }
      std::string toulbar2 = findOnPath(settings.toulbar2.empty() ? "toulbar2" : settings.toulbar2);
      if (toulbar2.empty())
      {
        throw PackError("toulbar2 is not on PATH: cpair pack solves the problem with it "
                        "(Debian package toulbar2), or use --baseline");
      }
      return toulbar2;
    }

    /// The files a run writes into its folder.
    void claimOutputs(const PackSettings& settings, const RunControl& control, RunFolder& folder,
                      const std::string& packed_name)
    {
      if (settings.baseline)
      {
        folder.claim({packed_name, run_files::summary, run_files::summary_data});
      }
      else
      {
        folder.claim({packed_name, run_files::summary, run_files::summary_data, run_files::unary,
                      run_files::solver_log});
        if (settings.write_problem)
        {
          folder.claim({run_files::problem});
        }
      }
      folder.claim(control.finishing_outputs);
    }

    /// Where a run's outputs go and in what form.
    struct RunOutputs
    {
      RunFolder& folder;
      const std::string& out; // the folder's staging folder
      const StructureSource& source;
      StructureFormat packed_format;
      const std::string& packed_name;
      std::function<void()> finish; // the caller's own outputs, before the folder's commit
    };

    /// The baseline: every position's first conformer, written without energies.
    void writeBaseline(const PackSettings& settings, const RunControl& control,
                       const RunOutputs& outputs, const std::vector<Position>& positions,
                       const std::vector<std::size_t>& choice)
    {
      const std::string& out = outputs.out;
      StagedFile packed(out + "/" + outputs.packed_name, "packed structure");
      writePackedStructure(packed.path(), outputs.source, outputs.packed_format,
                           settings.hydrogens, positions, choice);
      StagedFile summary(out + "/" + run_files::summary, "summary file");
      writeSummary(summary.path(), heading(settings, positions), positions, choice, {},
                   std::nullopt);
      StagedFile summary_data(out + "/" + run_files::summary_data, "summary data file");
      writeSummaryJson(summary_data.path(), describe(settings, positions, outputs.packed_name),
                       positions, choice, {}, std::nullopt);
      control.checkStop();
      packed.commit();
      summary.commit();
      summary_data.commit();
      outputs.finish();
      control.checkStop();
      outputs.folder.commit();
    }

    /// The positions in clashes in `choice` get one level finer in `refinement` (up to `done`
    /// and the finest level); the labels of those raised.
    std::set<ResidueLabel> raiseClashLevels(const PackSettings& settings,
                                            const BALL::System& structure,
                                            std::vector<Position>& positions,
                                            const std::vector<std::size_t>& choice,
                                            unsigned done,
                                            std::map<ResidueLabel, unsigned>& refinement)
    {
      std::set<ResidueLabel> raised;
      for (const Clash& clash : findClashes(structure, positions, choice, settings.waters))
      {
        if ((settings.refinement_scope == ClashScope::fixed && clash.other_position)
            || (settings.refinement_scope == ClashScope::partners && !clash.partner
                && !clash.metal_bond_lost))
        {
          continue;
        }
        for (const std::optional<std::size_t> p :
             {std::optional<std::size_t>(clash.position), clash.other_position})
        {
          // Designed positions multiply their types' rotamers already: they are not refined.
          if (!p || positions[*p].designed)
          {
            continue;
          }
          unsigned& level = refinement[positions[*p].label];
          if (level < max_refinement_level && level < done)
          {
            ++level;
            raised.insert(positions[*p].label);
          }
        }
      }
      return raised;
    }

    /// Each position's choice as its set and the conformer in it: sets only grow.
    std::vector<std::pair<std::size_t, std::size_t>>
    choiceInSets(const std::vector<Position>& positions, const std::vector<std::size_t>& choice)
    {
      std::vector<std::pair<std::size_t, std::size_t>> in_sets;
      for (std::size_t p = 0; p < positions.size(); ++p)
      {
        const auto [set, k] = positions[p].value(choice.at(p));
        in_sets.emplace_back(static_cast<std::size_t>(set - positions[p].sets.data()), k);
      }
      return in_sets;
    }

    /// The positions built again at their refinement levels.
    void rebuildPositions(const PackSettings& settings, const RunControl& control,
                          RunInput& input, const std::map<ResidueLabel, unsigned>& refinement,
                          unsigned done)
    {
      std::vector<Position>& positions = input.positions;
      const Clock::time_point rebuilt = Clock::now();
      RotamerLibraries libraries;
      std::vector<std::string> notes; // told in the first round
      positions.clear();
      positions = buildPositions(input.structure, settings.request, input.fragments, libraries,
                                 settings.structure, notes, refinement);
      control.tell(fmt::format("refinement round {}: {} ({:.2f} s)", done,
                               counted(conformerCount(positions), "conformer"), since(rebuilt)));
    }

    /// How a refinement round starts: the last round's solution in its values, and the
    /// positions whose energies change.
    struct RoundStart
    {
      std::vector<std::size_t> hint;
      std::vector<bool> changed;
    };

    /// The last round's solution in this round's values starts its search: any assignment
    /// is a sound start, the search proves its optimum all the same.
    RoundStart roundStart(const std::vector<Position>& positions,
                          const std::vector<std::pair<std::size_t, std::size_t>>& last,
                          const std::set<ResidueLabel>& raised)
    {
      RoundStart start{std::vector<std::size_t>(positions.size(), 0),
                       std::vector<bool>(positions.size(), false)};
      for (std::size_t p = 0; p < positions.size(); ++p)
      {
        std::size_t offset = 0;
        for (std::size_t s = 0; s < last[p].first && s < positions[p].sets.size(); ++s)
        {
          offset += positions[p].sets[s].conformers.size();
        }
        start.hint[p] = std::min(offset + last[p].second, positions[p].valueCount() - 1);
        start.changed[p] = raised.count(positions[p].label) > 0;
      }
      return start;
    }

    /// The first round, then refinement rounds while clashes raise a position's level.
    PackRound packRounds(const PackSettings& settings, const RoundContext& context,
                         std::map<ResidueLabel, unsigned>& refinement)
    {
      RunInput& input = context.input;
      PackRound round = packRound(context, nullptr, {}, nullptr);
      for (unsigned done = 1; done <= settings.refinement_rounds; ++done)
      {
        // The positions in clashes get one level finer; none that can: the rounds end.
        const std::set<ResidueLabel> raised = raiseClashLevels(
          settings, input.structure, input.positions, round.outcome.choice, done, refinement);
        if (raised.empty())
        {
          break;
        }
        const std::vector<std::pair<std::size_t, std::size_t>> last =
          choiceInSets(input.positions, round.outcome.choice);
        rebuildPositions(settings, context.control, input, refinement, done);
        const RoundStart start = roundStart(input.positions, last, raised);
        // Without reuse, every energy is computed again: the same problem, for comparison.
        const bool reuse = settings.reuse_round_energies;
        round = packRound(context, reuse ? &round : nullptr, start.changed, &start.hint);
      }
      return round;
    }

    void writeConformerFiles(const RunControl& control, RunFolder& folder, const std::string& out,
                             std::vector<Position>& positions)
    {
      folder.makeStagedFolder("conformers");
      for (Position& position : positions)
      {
        for (ConformerSet& set : position.sets)
        {
          control.checkStop();
          StagedFile staged(out + "/" + set.file, "conformer file");
          const std::string chain = position.label.chain.empty() ? "A" : position.label.chain;
          writeConformerFile(set.conformers, chain, staged.path(), staged.target());
          staged.commit();
        }
      }
    }

    void tellWriting(const RunControl& control, std::uint64_t step, const char* what)
    {
      control.checkStop();
      control.report({"writing", step, 4, what});
    }

    /// The solution scored again with its conformers back in place, on the parameters and
    /// the fixed environment of the run's energies (`run_energies`, when given).
    SolutionEnergy scoreOutcome(const PackSettings& settings, const RunControl& control,
                                const BALL::System& structure, std::vector<Position>& positions,
                                const SolveOutcome& outcome,
                                const std::map<ResidueLabel, unsigned>& refinement,
                                const PackEnergies* run_energies)
    {
      tellWriting(control, 0, "the solution scored again");
      SolutionEnergy total;
      {
        const Heartbeat beat(control, "writing", "the solution scored again");
        total.score =
          scoreSolution(structure, positions, outcome.choice, settings, nullptr, run_energies,
                        &control);
      }
      tellWriting(control, 1, "packed structure");
      total.proven_optimal = outcome.proven_optimal;
      total.solver_status = outcome.status;
      total.pruning = outcome.pruning;
      total.refinement = refinementLine(positions, refinement);
      return total;
    }

    /// The packed structure and the summaries, then the folder into place.
    void writeSolution(const PackSettings& settings, const RunControl& control,
                       const RunOutputs& outputs, const std::vector<Position>& positions,
                       const SolveOutcome& outcome,
                       const std::vector<std::vector<ValueEnergy>>& value_energies,
                       const SolutionEnergy& total,
                       const std::map<ResidueLabel, unsigned>& refinement)
    {
      const std::string& out = outputs.out;
      StagedFile packed(out + "/" + outputs.packed_name, "packed structure");
      {
        const Heartbeat beat(control, "writing", "packed structure");
        writePackedStructure(packed.path(), outputs.source, outputs.packed_format,
                             settings.hydrogens, positions, outcome.choice);
      }
      tellWriting(control, 2, "summary");
      StagedFile summary(out + "/" + run_files::summary, "summary file");
      writeSummary(summary.path(), heading(settings, positions), positions, outcome.choice,
                   value_energies, total);
      tellWriting(control, 3, "summary data");
      StagedFile summary_data(out + "/" + run_files::summary_data, "summary data file");
      RunDescription run = describe(settings, positions, outputs.packed_name);
      for (const Position& position : positions)
      {
        const auto found = refinement.find(position.label);
        if (found != refinement.end())
        {
          run.refined.emplace_back(position.label.text(), found->second);
        }
      }
      writeSummaryJson(summary_data.path(), run, positions, outcome.choice, value_energies,
                       total);
      tellWriting(control, 4, "into place");
      packed.commit();
      summary.commit();
      summary_data.commit();
      outputs.finish();
      control.checkStop();
      {
        const Heartbeat beat(control, "writing", "files into place");
        outputs.folder.commit();
      }
    }

    /// The result of a solved run; with keep_energies it takes the round's problem over.
    void fillResult(const PackSettings& settings, const std::vector<Position>& positions,
                    PackRound& round, SolutionEnergy& total, PackResult& result)
    {
      const SolveOutcome& outcome = round.outcome;
      result.positions = choices(positions, outcome.choice, round.value_energies);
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
          ProblemEnergies{std::move(round.names.values), std::move(round.tables), outcome.choice};
      }
    }
  }

  const std::vector<std::string>& packingTermNames()
  {
    static const std::vector<std::string> names = {
      "vdw", "repulsion", "es", "screening", "rotamer", "reference", "solvation", "hbond"};
    return names;
  }

  void keepTerms(const std::vector<std::string>& terms, PackSettings& settings)
  {
    const auto named = [&](const std::string& term) {
      return std::find(terms.begin(), terms.end(), term) != terms.end();
    };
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
    if (!named("vdw"))
    {
      throw PackError("vdw is always part of the energy; name it too");
    }
    if (!named("repulsion"))
    {
      settings.repulsion.reset();
    }
    if (!named("screening"))
    {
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
      settings.buried_reference_energies.clear();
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
      const std::string toulbar2 = toulbar2Program(settings);
      std::vector<std::string> inputs = settings.inputs;
      inputs.push_back(settings.structure);
      inputs.push_back(toulbar2);
      // An existing folder is checked (and locked) before the work starts; a new one is made
      // only once the request has proven sound.
      std::optional<RunFolder> run_folder;
      std::vector<std::string> outputs = run_files::outputs(settings.write_problem);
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
      // A stage run again (a refinement round) adds to its time.
      const auto endStage = [&](const char* stage) {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - stage_start).count();
        const auto same = std::find_if(result.stage_times.begin(), result.stage_times.end(),
                                       [&](const auto& entry) { return entry.first == stage; });
        if (same == result.stage_times.end())
        {
          result.stage_times.emplace_back(stage, seconds);
        }
        else
        {
          same->second += seconds;
        }
        stage_start = now;
      };
      const auto data = std::make_shared<RunData>();
      RunInput& input = data->input;
      const auto handOver = [&] {
        if (settings.hand_over_run_data)
        {
          if (data->energy_jobs)
          {
            // They refer to locals of the round that made them.
            data->energy_jobs->jobs.deliver = nullptr;
            data->energy_jobs->store = nullptr;
          }
          result.run_data = data;
        }
      };
      readInput(settings, control, input, [&] { endStage("reading"); });
      if (!run_folder)
      {
        openFolder();
      }
      RunFolder& folder = *run_folder;
      // The run writes into the staging folder; commit() puts it in place at the end.
      const std::string out = folder.staging();
      std::vector<Position>& positions = input.positions;
      const StructureFormat packed_format =
        settings.output_format.value_or(input.source->format());
      const std::string packed_name = std::string("packed") + formatExtension(packed_format);
      result.packed_file = packed_name;
      claimOutputs(settings, control, folder, packed_name);
      const RunOutputs run_outputs{folder, out, *input.source, packed_format, packed_name, [&] {
                                     if (control.finishing)
                                     {
                                       control.finishing(out, result.stage_times);
                                     }
                                   }};
      if (settings.baseline)
      {
        const std::vector<std::size_t> choice(positions.size(), 0);
        writeBaseline(settings, control, run_outputs, positions, choice);
        endStage("writing");
        result.positions = choices(positions, choice, {});
        result.solver_status = "not run (baseline)";
        handOver();
        return result;
      }

      endStage("conformers");
      // The pair energies and the unary costs with the same weights.
      const PackingEnergy packing(settings);
      if (settings.write_tables)
      {
        folder.makeStagedFolder("tables");
      }
      const RoundContext context{settings, packing, input, control, executor,
                                 folder,   out,     toulbar2, endStage};
      // Positions refined so far and their level; each round packs the whole problem again.
      std::map<ResidueLabel, unsigned> refinement;
      PackRound round = packRounds(settings, context, refinement);
      if (settings.write_conformers)
      {
        writeConformerFiles(control, folder, out, positions);
      }
      round.unary_values.clear();
      data->energy_jobs = std::move(round.energy_jobs);

      SolutionEnergy total =
        scoreOutcome(settings, control, input.structure, positions, round.outcome, refinement,
                     data->energy_jobs ? data->energy_jobs->energies.get() : nullptr);
      writeSolution(settings, control, run_outputs, positions, round.outcome,
                    round.value_energies, total, refinement);
      endStage("writing");
      fillResult(settings, positions, round, total, result);
      handOver();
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
      FragmentDatabase fragment_database;
      BALL::FragmentDB& fragments = fragment_database.get();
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
      // The same unary energies and window as rank 0, so that the job lists are the same.
      const PackingEnergy packing(settings);
      EnergyJobs energy_jobs(settings, packing, input, control, 1);
      server.serve(energy_jobs.jobs, control);
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      throw PackError(wrapBallMessage(error));
    }
  }
}
