#include "partSolve.h"

#include "packError.h"
#include "pruning.h"
#include "stagedFile.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace cpair::pack
{
  namespace
  {
    // A group of positions with fewer values than this is no part of its own: it joins the
    // first part. An ordinary structure (one protein with a few isolated surface residues)
    // stays one problem and is solved as it always was.
    constexpr std::size_t part_values = 1000;

    using Clock = std::chrono::steady_clock;

    float largestSize(const PairBlock& block)
    {
      float largest = 0.0F;
      for (const float e : block.energies)
      {
        largest = std::max(largest, std::fabs(e));
      }
      return largest;
    }

    class UnionFind
    {
    public:
      explicit UnionFind(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
      std::size_t root(std::size_t x)
      {
        while (parent_[x] != x)
        {
          parent_[x] = parent_[parent_[x]];
          x = parent_[x];
        }
        return x;
      }
      void join(std::size_t a, std::size_t b)
      {
        a = root(a);
        b = root(b);
        if (a != b)
        {
          parent_[std::max(a, b)] = std::min(a, b);
        }
      }

    private:
      std::vector<std::size_t> parent_;
    };

    /// One part: its positions (indices of the whole), its own tables and names.
    struct Part
    {
      std::vector<std::size_t> positions;
      std::vector<std::size_t> blocks; ///< indices into the whole's blocks
      EnergyTables tables;
      NetworkNames names;
      std::string folder;
      SolveOutcome outcome;
      std::exception_ptr failure;
      std::size_t values = 0;
    };

    /// The parts' folders, removed however the solve ends.
    class PartFolders
    {
    public:
      explicit PartFolders(std::vector<Part>& parts) : parts_(parts) {}
      PartFolders(const PartFolders&) = delete;
      PartFolders& operator=(const PartFolders&) = delete;
      ~PartFolders()
      {
        for (const Part& part : parts_)
        {
          std::error_code ignored;
          fs::remove_all(part.folder, ignored);
        }
      }

    private:
      std::vector<Part>& parts_;
    };

    /// The blocks go back to the whole's tables however the solve ends.
    class LentBlocks
    {
    public:
      LentBlocks(EnergyTables& tables, std::vector<Part>& parts) : tables_(tables), parts_(parts) {}
      LentBlocks(const LentBlocks&) = delete;
      LentBlocks& operator=(const LentBlocks&) = delete;
      ~LentBlocks()
      {
        for (Part& part : parts_)
        {
          for (std::size_t b = 0; b < part.blocks.size() && b < part.tables.pairs.size(); ++b)
          {
            PairBlock& block = part.tables.pairs[b];
            PairBlock& home = tables_.pairs[part.blocks[b]];
            home.energies = std::move(block.energies);
            home.row_at = std::move(block.row_at);
            home.column_at = std::move(block.column_at);
          }
        }
      }

    private:
      EnergyTables& tables_;
      std::vector<Part>& parts_;
    };

    std::string readText(const std::string& path)
    {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }

  std::vector<std::vector<std::size_t>> independentParts(const EnergyTables& tables,
                                                         double threshold)
  {
    const std::size_t n = tables.unary.size();
    UnionFind groups(n);
    for (const PairBlock& block : tables.pairs)
    {
      if (threshold <= 0.0 || largestSize(block) >= threshold)
      {
        groups.join(block.first, block.second);
      }
    }
    std::vector<std::size_t> values(n, 0);
    for (std::size_t p = 0; p < n; ++p)
    {
      values[groups.root(p)] += tables.unary[p].size();
    }
    // Groups by their first position (a root is its group's lowest position).
    std::vector<std::vector<std::size_t>> parts;
    std::vector<std::size_t> part_of(n, n);
    std::vector<std::size_t> small;
    for (std::size_t p = 0; p < n; ++p)
    {
      const std::size_t root = groups.root(p);
      if (values[root] < part_values)
      {
        small.push_back(p);
        continue;
      }
      if (part_of[root] == n)
      {
        part_of[root] = parts.size();
        parts.emplace_back();
      }
      parts[part_of[root]].push_back(p);
    }
    if (parts.empty())
    {
      parts.push_back(std::move(small));
    }
    else if (!small.empty())
    {
      std::vector<std::size_t>& first = parts.front();
      first.insert(first.end(), small.begin(), small.end());
      std::sort(first.begin(), first.end());
    }
    return parts;
  }

  SolveOutcome solveInParts(EnergyTables& tables, const NetworkNames& names,
                            const std::string& folder, const SolverSettings& settings,
                            const std::string& toulbar2, const RunControl& control,
                            unsigned threads)
  {
    const auto groups = settings.write_problem
                          ? std::vector<std::vector<std::size_t>>{}
                          : independentParts(tables, settings.pruning.pair_threshold);
    if (groups.size() <= 1)
    {
      return solvePacking(tables, names, folder, settings, toulbar2, control, {}, threads);
    }
    const Clock::time_point start = Clock::now();
    const std::size_t n = tables.unary.size();
    std::vector<std::size_t> part_of(n, 0);
    std::vector<std::size_t> index_in_part(n, 0);
    std::vector<Part> parts(groups.size());
    for (std::size_t k = 0; k < groups.size(); ++k)
    {
      Part& part = parts[k];
      part.positions = groups[k];
      for (std::size_t i = 0; i < part.positions.size(); ++i)
      {
        const std::size_t p = part.positions[i];
        part_of[p] = k;
        index_in_part[p] = i;
        part.tables.unary.push_back(tables.unary[p]);
        part.names.variables.push_back(names.variables[p]);
        part.names.values.push_back(names.values[p]);
        part.values += tables.unary[p].size();
      }
      part.folder = fmt::format("{}/.part-{}", folder, k + 1);
    }
    std::size_t between = 0;
    double between_bound = 0.0;
    for (std::size_t b = 0; b < tables.pairs.size(); ++b)
    {
      const PairBlock& block = tables.pairs[b];
      if (part_of[block.first] != part_of[block.second])
      {
        ++between;
        between_bound += largestSize(block);
      }
    }
    PartFolders folders(parts);
    for (Part& part : parts)
    {
      fs::create_directory(part.folder);
    }
    LentBlocks lent(tables, parts);
    for (std::size_t b = 0; b < tables.pairs.size(); ++b)
    {
      PairBlock& block = tables.pairs[b];
      if (part_of[block.first] != part_of[block.second])
      {
        continue;
      }
      Part& part = parts[part_of[block.first]];
      part.blocks.push_back(b);
      part.tables.pairs.push_back({index_in_part[block.first], index_in_part[block.second],
                                   block.rows, block.columns, std::move(block.energies),
                                   block.row_values, block.column_values,
                                   std::move(block.row_at), std::move(block.column_at),
                                   block.trimmed_columns});
    }

    // The largest parts first, so that the last to finish are small ones.
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&parts](std::size_t a, std::size_t b) {
      return parts[a].values > parts[b].values;
    });
    const unsigned running = static_cast<unsigned>(
      std::min<std::size_t>(std::max(1U, threads), parts.size()));
    const unsigned threads_each = std::max(1U, threads / running);
    control.tell(fmt::format("solving {} independent parts (largest {} values), {} at a time",
                             parts.size(), parts[order.front()].values, running));

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const auto work = [&] {
      RunControl part_control;
      part_control.stop_requested = [&stop] { return stop.load(); };
      for (std::size_t k = next++; k < order.size() && !stop; k = next++)
      {
        Part& part = parts[order[k]];
        try
        {
          SolverSettings part_settings = settings;
          if (settings.time > 0.0 && settings.time <= unlimited_solver_time)
          {
            // One limit for the whole solve: a part started late gets what is left of it.
            const double used = std::chrono::duration<double>(Clock::now() - start).count();
            part_settings.time = std::max(settings.time - used, 1e-3);
          }
          part.outcome = solvePacking(part.tables, part.names, part.folder, part_settings,
                                      toulbar2, part_control, {}, threads_each);
        }
        catch (...)
        {
          part.failure = std::current_exception();
          stop = true;
        }
        ++done;
      }
    };
    {
      std::vector<std::thread> helpers;
      for (unsigned t = 0; t < running; ++t)
      {
        helpers.emplace_back(work);
      }
      // Only this thread asks the caller's callbacks: they need not be thread-safe.
      while (done.load() < parts.size() && !stop.load())
      {
        if (control.stopRequested())
        {
          stop = true;
          break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        control.report({"solve", done.load(), parts.size(),
                        fmt::format("{}/{} parts, {:.1f} s", done.load(), parts.size(), seconds)});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (std::thread& helper : helpers)
      {
        helper.join();
      }
    }
    control.checkStop();
    for (const Part& part : parts)
    {
      if (part.failure)
      {
        try
        {
          std::rethrow_exception(part.failure);
        }
        catch (const PackStopped&)
        {
          throw;
        }
        catch (const std::exception&)
        {
          // The failing part's log is the one that tells why.
          std::error_code ignored;
          fs::rename(part.folder + "/toulbar2.log", folder + "/toulbar2.log", ignored);
          throw;
        }
      }
    }

    SolveOutcome outcome;
    outcome.choice.assign(n, 0);
    outcome.proven_optimal = true;
    double energy = 0.0;
    double lower_bound = 0.0;
    bool bounded = true;
    std::size_t unproven = 0;
    const Part* first_unproven = nullptr;
    std::string log_text;
    for (std::size_t k = 0; k < parts.size(); ++k)
    {
      const Part& part = parts[k];
      for (std::size_t i = 0; i < part.positions.size(); ++i)
      {
        outcome.choice[part.positions[i]] = part.outcome.choice.at(i);
      }
      const double part_energy = assignmentEnergy(part.tables, part.outcome.choice);
      energy += part_energy;
      if (part.outcome.lower_bound)
      {
        lower_bound += *part.outcome.lower_bound;
      }
      else if (part.outcome.proven_optimal)
      {
        lower_bound += part_energy;
      }
      else
      {
        bounded = false;
      }
      if (!part.outcome.proven_optimal)
      {
        outcome.proven_optimal = false;
        ++unproven;
        first_unproven = first_unproven == nullptr ? &part : first_unproven;
      }
      outcome.window_removed = outcome.window_removed || part.outcome.window_removed;
      log_text += fmt::format("== part {} of {}: {} positions from {}, {} values: {}\n", k + 1,
                              parts.size(), part.positions.size(), part.names.variables.front(),
                              part.values, part.outcome.status);
      log_text += readText(part.folder + "/toulbar2.log");
    }
    // Between the parts only weak pairs, which count in the bound like the ones pruning drops.
    if (bounded)
    {
      outcome.lower_bound = lower_bound - between_bound;
    }
    const Part& largest = parts[order.front()];
    outcome.pruning = fmt::format("{} independent parts ({} weak position pairs between them left "
                                  "out, changing energies by at most {:.4f} kcal/mol); the "
                                  "largest: {}",
                                  parts.size(), between, between_bound, largest.outcome.pruning);
    if (outcome.proven_optimal)
    {
      outcome.status = fmt::format("proven optimal in {} independent parts (energy {:.3f})",
                                   parts.size(), energy);
    }
    else
    {
      outcome.status = fmt::format("not proven optimal: {} of {} independent parts unproven "
                                   "(energy {:.3f}{}); the first: {}",
                                   unproven, parts.size(), energy,
                                   bounded ? fmt::format(", lower bound {:.3f}, gap {:.3f} kcal/mol",
                                                         *outcome.lower_bound,
                                                         energy - *outcome.lower_bound)
                                           : std::string(", no lower bound"),
                                   first_unproven->outcome.status);
    }
    StagedFile log(folder + "/toulbar2.log", "solver log");
    {
      std::ofstream out(log.path(), std::ios::binary);
      out << log_text;
      if (!out)
      {
        throw PackError("cannot write solver log '" + log.target() + "'");
      }
    }
    log.commit();
    control.tell(fmt::format("{} parts solved in {:.2f} s", parts.size(),
                             std::chrono::duration<double>(Clock::now() - start).count()));
    return outcome;
  }
}
