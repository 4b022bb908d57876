#include "packSolve.h"

#include "costNetwork.h"
#include "eliminationSolver.h"
#include "packError.h"
#include "pruning.h"
#include "runFiles.h"
#include "stagedFile.h"
#include "toulbar2Solver.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace cpair::pack
{
  namespace
  {
    // toulbar2 works on integers: 10^-3 kcal/mol keeps the optimum of the tables within a few
    // hundredths on networks of a thousand functions without widening its cost range.
    constexpr int network_decimals = 3;
    // Problems of this many values and more get a first pass within a unary window of this
    // width (kcal/mol). Measured on the energies without a rotamer term, the hardest case:
    // 1a0q (6106 values) proves its optimum in 9.8 s so against 11.9 s in one pass; 4zhl
    // (4148) in 18.8 s against 10.5 s; without the first pass toulbar2 finds no solution at
    // all within 30 s for 1A1F chain A with --expand 10.
    constexpr std::size_t first_pass_values = 5000;
    constexpr double first_pass_window = 30.0;
    // ... when the window leaves out at least 1 / first_pass_share of the values.
    constexpr std::size_t first_pass_share = 10;

    using Clock = std::chrono::steady_clock;
    // The first pass's budget of backtracks: it only has to find a good solution.
    constexpr std::uint64_t first_pass_backtracks = 100;
    // Design networks of this many values and more go to toulbar2's neighbourhood search
    // (designToulbar2Options()), which proves only what VAC closes at the root. Those measured
    // (every position of bpti designed: 6546 values; 4zhl's U:16-70: 7906; 5eep's every position
    // with --max 6: 8167) were not proven within the budget of backtracks, and the search finds
    // better solutions in a fraction of the time; smaller ones (16 positions of 1a0q: 3414, VAC
    // proves it at the root) keep the search that proves.
    constexpr std::size_t design_search_values = 5000;

    /** What ends a search besides proving the optimum: one deadline for the whole solve (every
        pass and its pruning), or a budget of backtracks per toulbar2 run; the seconds as the
        user gave them, for the status. */
    struct SearchLimit
    {
      std::optional<Clock::time_point> deadline;
      double given_seconds = 0.0;
      std::uint64_t backtracks = 0;
      /// A first pass, which only has to find a good solution soon.
      bool first_pass = false;

      static SearchLimit of(const SolverSettings& settings, Clock::time_point start)
      {
        SearchLimit limit;
        if (settings.time > 0.0 && settings.time <= unlimited_solver_time)
        {
          limit.deadline = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(settings.time));
          limit.given_seconds = settings.time;
        }
        else if (settings.time <= 0.0)
        {
          limit.backtracks = settings.backtracks;
        }
        return limit;
      }

      bool passed() const { return deadline && Clock::now() >= *deadline; }

      std::optional<double> secondsLeft() const
      {
        if (!deadline)
        {
          return std::nullopt;
        }
        return std::chrono::duration<double>(*deadline - Clock::now()).count();
      }

      std::string timeText() const
      {
        return fmt::format("the time limit of {:g} s", given_seconds);
      }
    };

    /** The best of each position's values with the others held, swept until nothing changes
        (at most `sweeps` times), from `start`. */
    std::vector<std::size_t> descend(const EnergyTables& tables, std::vector<std::size_t> choice,
                                     std::size_t sweeps)
    {
      const auto blocks = blocksByPosition(tables);
      for (std::size_t sweep = 0; sweep < sweeps; ++sweep)
      {
        bool changed = false;
        for (std::size_t p = 0; p < tables.unary.size(); ++p)
        {
          double best = valueCost(tables, blocks, choice, p, choice[p]);
          for (std::size_t v = 0; v < tables.unary[p].size(); ++v)
          {
            const double cost = valueCost(tables, blocks, choice, p, v);
            if (cost < best - 1e-9)
            {
              best = cost;
              choice[p] = v;
              changed = true;
            }
          }
        }
        if (!changed)
        {
          break;
        }
      }
      return choice;
    }

    SolveOutcome solveOnce(const EnergyTables& tables, const NetworkNames& names,
                           const std::string& folder, const SolverSettings& settings,
                           const PruningSettings& pruning, const SearchLimit& limit,
                           const std::string& toulbar2, const RunControl& control,
                           const std::vector<std::string>& toulbar2_options,
                           const std::vector<std::size_t>* hint, unsigned threads);

    PruningOptions pruningOptions(const PruningSettings& settings, unsigned threads)
    {
      // Both exact stages follow the one switch of the settings.
      return {settings.unary_window, settings.dead_end_elimination, settings.pair_threshold,
              settings.dead_end_elimination, threads};
    }

    /** toulbar2's input: a file of its own in `folder` named as toulbar2 recognises WCSP,
        removed when the solve is over. */
    class SolverInput
    {
    public:
      explicit SolverInput(const std::string& folder)
      {
        std::string pattern = folder + "/.toulbar2-input-XXXXXX.wcsp";
        const int descriptor = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
        if (descriptor < 0)
        {
          throw PackError("cannot create the solver's input in '" + folder
                          + "': " + std::strerror(errno));
        }
        ::close(descriptor);
        path_ = pattern;
      }
      SolverInput(const SolverInput&) = delete;
      SolverInput& operator=(const SolverInput&) = delete;
      ~SolverInput() { ::unlink(path_.c_str()); }

      const std::string& path() const { return path_; }

    private:
      std::string path_;
    };

    /** A position where another value, all others kept, lowers the energy of `choice` by more
        than `margin`, or nothing. */
    std::optional<std::size_t> improvablePosition(const EnergyTables& tables,
                                                  const std::vector<std::size_t>& choice,
                                                  double margin)
    {
      const auto blocks = blocksByPosition(tables);
      for (std::size_t p = 0; p < tables.unary.size(); ++p)
      {
        const auto cost = [&](std::size_t value) {
          return valueCost(tables, blocks, choice, p, value);
        };
        const double current = cost(choice[p]);
        for (std::size_t v = 0; v < tables.unary[p].size(); ++v)
        {
          if (cost(v) < current - margin)
          {
            return p;
          }
        }
      }
      return std::nullopt;
    }
  }

  SolveOutcome solvePacking(const EnergyTables& tables, const NetworkNames& names,
                            const std::string& folder, const SolverSettings& settings,
                            const std::string& toulbar2, const RunControl& control,
                            const std::vector<std::string>& toulbar2_options,
                            unsigned threads)
  {
    // One deadline for every pass, from here.
    const SearchLimit limit = SearchLimit::of(settings, Clock::now());
    if (settings.pruning.unary_window > 0.0)
    {
      SolveOutcome outcome = solveOnce(tables, names, folder, settings, settings.pruning, limit,
                                       toulbar2, control, toulbar2_options, nullptr, threads);
      // The unary window is a heuristic: a value it drops can be what saves a neighbour from
      // a clash. When the optimum within the window can be bettered by changing one position,
      // the window cut off a better solution, and the problem is solved again without it.
      if (outcome.window_removed && outcome.proven_optimal)
      {
        if (const auto position = improvablePosition(tables, outcome.choice, 0.01))
        {
          control.tell("the unary window left out a better value at " + names.variables[*position]
                       + ": solving again without the window");
          PruningSettings without = settings.pruning;
          without.unary_window = 0.0;
          SolveOutcome again = solveOnce(tables, names, folder, settings, without, limit, toulbar2,
                                         control, toulbar2_options, &outcome.choice, threads);
          again.pruning += "; the unary window (" + fmt::format("{:g}", settings.pruning.unary_window)
                           + " kcal/mol) was dropped: it left out a better value";
          return again;
        }
      }
      return outcome;
    }

    std::size_t values = 0;
    // What the first pass's window would leave out: when that is little, the first pass is
    // almost the whole problem and only doubles the work.
    std::size_t outside = 0;
    for (const auto& costs : tables.unary)
    {
      // Values left out before the pair energies (infinite cost) are not part of the problem.
      values += static_cast<std::size_t>(std::count_if(
        costs.begin(), costs.end(), [](double cost) { return !std::isinf(cost); }));
      const double lowest = *std::min_element(costs.begin(), costs.end());
      outside += static_cast<std::size_t>(std::count_if(costs.begin(), costs.end(), [&](double cost) {
        return !std::isinf(cost) && cost > lowest + first_pass_window;
      }));
    }
    if (values < first_pass_values || outside * first_pass_share < values
        || !settings.pruning.dead_end_elimination)
    {
      return solveOnce(tables, names, folder, settings, settings.pruning, limit, toulbar2,
                       control, toulbar2_options, nullptr, threads);
    }
    // A large problem: a first, fast pass within a unary window finds a good solution; its
    // energy bounds the optimum, which removes most of what the window would (exactly), and
    // it starts the search of the whole problem.
    // The first pass has a small budget of its own (within the deadline, if there is one),
    // so that its solution, and with it the whole search, does not depend on the machine.
    PruningSettings first = settings.pruning;
    first.unary_window = first_pass_window;
    SearchLimit first_limit = limit;
    first_limit.backtracks = first_pass_backtracks;
    first_limit.first_pass = true;
    control.tell(fmt::format("first pass within a unary window of {:g} kcal/mol", first_pass_window));
    const SolveOutcome start = solveOnce(tables, names, folder, settings, first, first_limit,
                                         toulbar2, control, toulbar2_options, nullptr, threads);
    control.tell("the whole problem, from the first pass's solution");
    SolveOutcome outcome = solveOnce(tables, names, folder, settings, settings.pruning, limit,
                                     toulbar2, control, toulbar2_options, &start.choice, threads);
    if (assignmentEnergy(tables, start.choice) < assignmentEnergy(tables, outcome.choice) - 1e-6)
    {
      // The search of the whole problem found nothing better in its time.
      outcome.choice = start.choice;
      outcome.proven_optimal = false;
    }
    return outcome;
  }

  SolveOutcome solveWithin(const EnergyTables& tables, const NetworkNames& names,
                           const std::string& folder, const SolverSettings& settings,
                           const std::string& toulbar2, const RunControl& control,
                           const std::vector<std::string>& toulbar2_options,
                           const std::vector<std::size_t>* hint, unsigned threads)
  {
    return solveOnce(tables, names, folder, settings, settings.pruning,
                     SearchLimit::of(settings, Clock::now()), toulbar2, control, toulbar2_options,
                     hint, threads);
  }

  namespace
  {
  SolveOutcome solveOnce(const EnergyTables& tables, const NetworkNames& names,
                         const std::string& folder, const SolverSettings& settings,
                         const PruningSettings& pruning, const SearchLimit& limit,
                         const std::string& toulbar2, const RunControl& control,
                         const std::vector<std::string>& toulbar2_options,
                         const std::vector<std::size_t>* hint, unsigned threads)
  {
    if (names.variables.size() != tables.unary.size() || names.values.size() != tables.unary.size())
    {
      throw PackError("the network's names do not match the positions");
    }
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&started] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    SolveOutcome outcome;
    std::optional<PrunedProblem> pruning_done;
    try
    {
      // Pruning a large problem takes seconds: a sign of life while it runs.
      auto last_report = std::chrono::steady_clock::time_point{};
      const auto asked = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report > std::chrono::milliseconds(200))
        {
          last_report = now;
          control.report({"solve", 0, 0, fmt::format("pruning, {:.1f} s", seconds())});
        }
        return control.stopRequested() || limit.passed();
      };
      pruning_done = prune(tables, pruningOptions(pruning, threads), asked, hint);
    }
    catch (const PackStopped&)
    {
      if (control.stopRequested() || !limit.passed())
      {
        throw;
      }
      // The deadline came during pruning: the best that is known without the solver.
      std::vector<std::size_t> choice;
      if (hint != nullptr && hint->size() == tables.unary.size())
      {
        choice = *hint;
      }
      else
      {
        for (const auto& costs : tables.unary)
        {
          choice.push_back(static_cast<std::size_t>(
            std::min_element(costs.begin(), costs.end()) - costs.begin()));
        }
      }
      control.report({"solve", 0, 0, "the time limit has passed"});
      outcome.choice = descend(tables, std::move(choice), 10);
      // The log says what happened, and replaces an earlier run's.
      StagedFile log(folder + "/" + run_files::solver_log, "solver log");
      {
        std::ofstream note(log.path());
        note << "toulbar2 not run: the time limit ended the solve during pruning\n";
        if (!note)
        {
          throw PackError("cannot write solver log '" + log.target() + "'");
        }
      }
      log.commit();
      outcome.status = fmt::format("not proven optimal: {} ended the solve during pruning "
                                   "(descent result, energy {:.3f} kcal/mol)",
                                   limit.timeText(), assignmentEnergy(tables, outcome.choice));
      outcome.pruning = "pruning not finished";
      return outcome;
    }
    const PrunedProblem& pruned = *pruning_done;
    outcome.pruning = pruned.stats.describe();
    control.tell(fmt::format("{} ({:.2f} s)", outcome.pruning, seconds()));

    // The hint in the pruned problem's values; where pruning removed its value (a dead end
    // tied with the one kept, say), the network's start search fills the position.
    std::vector<std::size_t> pruned_hint;
    if (hint != nullptr && hint->size() == tables.unary.size())
    {
      for (std::size_t p = 0; p < tables.unary.size(); ++p)
      {
        const auto& kept = pruned.original_values[p];
        const auto found = std::find(kept.begin(), kept.end(), (*hint)[p]);
        pruned_hint.push_back(found == kept.end() ? static_cast<std::size_t>(-1)
                                                  : static_cast<std::size_t>(found - kept.begin()));
      }
    }
    const CostNetwork network = buildCostNetwork(pruned.tables, network_decimals,
                                                 pruned_hint.empty() ? nullptr : &pruned_hint);
    control.tell(fmt::format("network of {} variables ({} positions fixed), {} pair functions "
                             "({} folded into unary costs, {} zero) at {:.2f} s",
                             network.variables.size(), network.positions - network.variables.size(),
                             network.pairs.size(), network.folded_pairs, network.zero_pairs,
                             seconds()));
    std::vector<std::vector<std::string>> value_names(tables.unary.size());
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      if (names.values[p].size() != tables.unary[p].size())
      {
        throw PackError("the network's value names do not match the values");
      }
      for (const std::size_t v : pruned.original_values[p])
      {
        value_names[p].push_back(names.values[p][v]);
      }
    }
    if (settings.write_problem)
    {
      StagedFile problem(folder + "/" + run_files::problem, "problem file");
      writeCostNetwork(problem.path(), network, names.variables, value_names);
      problem.commit();
    }
    control.checkStop();
    const bool window_removed = pruned.stats.removed_by_window > 0;
    outcome.window_removed = window_removed;
    const std::string scope = window_removed                      ? " for the values within the unary window"
                              : pruned.stats.removed_unscored > 0 ? " within the pair window"
                                                                  : "";
    const double slack = network.roundingSlack() + pruned.stats.dropped_pair_bound;

    if (network.variables.empty())
    {
      // The log still says what happened, and replaces an earlier run's.
      StagedFile log(folder + "/" + run_files::solver_log, "solver log");
      {
        std::ofstream note(log.path());
        note << "toulbar2 not run: pruning left one value at every position\n";
        if (!note)
        {
          throw PackError("cannot write solver log '" + log.target() + "'");
        }
      }
      log.commit();
      outcome.choice = pruned.originalAssignment(network.positionValues({}));
      outcome.proven_optimal = true;
      outcome.status = "proven optimal" + scope + " by pruning alone";
      return outcome;
    }

    // Most networks left by pruning are small or loosely joined: solved exactly here, with the
    // same integer costs toulbar2 would get, so the optimum is the same.
    EliminationLimits limits;
    limits.max_work = settings.elimination_work;
    if (const auto solved = settings.elimination_work > 0.0
                              ? solveByElimination(network, limits)
                              : std::nullopt)
    {
      StagedFile log(folder + "/" + run_files::solver_log, "solver log");
      {
        std::ofstream note(log.path());
        note << fmt::format("toulbar2 not run: {} variables solved in process by variable "
                            "elimination (at most {} variables in one table)\n",
                            network.variables.size(), solved->width);
        if (!note)
        {
          throw PackError("cannot write solver log '" + log.target() + "'");
        }
      }
      log.commit();
      const double best = static_cast<double>(network.constant + solved->cost) / network.scale();
      outcome.choice = pruned.originalAssignment(network.positionValues(solved->values));
      outcome.proven_optimal = true;
      outcome.lower_bound = best - slack;
      outcome.status = fmt::format("proven optimal{} (network cost {:.3f})", scope, best);
      control.tell(fmt::format("solved in process by variable elimination ({:.2f} s)", seconds()));
      return outcome;
    }

    StagedFile log(folder + "/" + run_files::solver_log, "solver log");
    StagedFile solution(folder + "/solution.txt", "solution file");
    const SolverInput input(folder);
    writeWcsp(input.path(), network);
    Toulbar2Job job;
    job.program = toulbar2;
    job.problem = input.path();
    job.solution = solution.path();
    job.log = log.path();
    job.variables = network.variables.size();
    job.wall_seconds = limit.secondsLeft();
    job.backtracks = limit.backtracks;
    job.options = toulbar2_options;
    std::size_t network_values = 0;
    for (const auto& costs : network.unary)
    {
      network_values += costs.size();
    }
    const bool neighbourhoods = settings.design && toulbar2_options.empty()
                                && network_values >= design_search_values && !limit.first_pass;
    if (neighbourhoods)
    {
      // It ends on its own limits, the same everywhere (toulbar2 1.1.1 aborts when a budget
      // of backtracks ends that search).
      job.options = designToulbar2Options();
      job.backtracks = 0;
    }
    if (job.wall_seconds && *job.wall_seconds <= 0.0)
    {
      // Nothing left for toulbar2: the network's start assignment (a local search) stands.
      control.report({"solve", 0, 0, "the time limit has passed"});
      {
        std::ofstream note(log.path());
        note << "toulbar2 not run: the time limit had passed\n";
      }
      log.commit();
      outcome.choice = pruned.originalAssignment(network.positionValues(network.start));
      outcome.status = fmt::format(
        "not proven optimal: {} ended the solve before toulbar2 ran (local search result, "
        "network cost {:.3f})",
        limit.timeText(),
        static_cast<double>(network.constant + network.cost(network.start)) / network.scale());
      return outcome;
    }
    Toulbar2Result result = [&] {
      try
      {
        return runToulbar2(job, control);
      }
      catch (const PackError&)
      {
        log.commit(); // what toulbar2 said is what the user needs to see why it failed
        throw;
      }
    }();
    // toulbar2's costs are the network's without the constant, in units.
    const auto kcal = [&network](std::optional<double>& units) {
      if (units)
      {
        units = (*units + static_cast<double>(network.constant)) / network.scale();
      }
    };
    kcal(result.best_cost);
    kcal(result.lower_bound);

    // Before toulbar2's first solution the network's start assignment (a local search) stands.
    const std::vector<std::size_t>& values = result.solution ? *result.solution : network.start;
    outcome.choice = pruned.originalAssignment(network.positionValues(values));
    outcome.proven_optimal = result.optimum;
    const double best = result.solution && result.best_cost
                          ? *result.best_cost
                          : static_cast<double>(network.constant + network.cost(values)) / network.scale();
    if (result.lower_bound)
    {
      // A bound on the tables' energies: the network's less its rounding and the weak pairs.
      outcome.lower_bound = std::min(*result.lower_bound, best) - slack;
    }
    if (result.optimum)
    {
      // No time here: the status goes into summary.txt, which must not change between runs.
      outcome.status = fmt::format("proven optimal{} (network cost {:.3f})", scope, best);
    }
    else
    {
      const std::string ended =
        result.budget_spent ? fmt::format("the search budget of {} backtracks", job.backtracks)
        : neighbourhoods && !(job.wall_seconds && result.seconds >= *job.wall_seconds)
          ? std::string("the neighbourhood search for design")
        : limit.deadline ? limit.timeText()
                         : std::string("toulbar2's own end");
      outcome.status = fmt::format("not proven optimal: {} ended the search{} (network cost {:.3f}",
                                   ended,
                                   result.solution ? "" : " before toulbar2's first solution: "
                                                          "local search result",
                                   best);
      outcome.status += result.lower_bound
                          ? fmt::format(", lower bound {:.3f}, gap {:.3f} kcal/mol)",
                                        *result.lower_bound, best - *result.lower_bound)
                          : ", no lower bound)";
    }
    log.commit();
    return outcome;
  }
  }
}
