#ifndef CPAIR_PACK_TOULBAR2SOLVER_H
#define CPAIR_PACK_TOULBAR2SOLVER_H

// toulbar2 as a child process: no shell, stdin from /dev/null, its output in a log file that
// is read while it runs (progress, the best solution so far, the lower bound), a wall-clock
// limit, and no way for it to outlive us or a stop request.

#include "runControl.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cpair::pack
{
  struct Toulbar2Job
  {
    std::string program = "/usr/bin/toulbar2";
    std::string problem;  ///< the .cfn file
    std::string solution; ///< written by toulbar2 (-w)
    std::string log;      ///< its standard output and error
    std::size_t variables = 0;
    /// The wall-clock limit (toulbar2's -timer, then SIGINT); none: no limit.
    std::optional<double> wall_seconds = 60.0;
    /// toulbar2's budget of backtracks (-bt); 0: none.
    std::uint64_t backtracks = 0;
    std::vector<std::string> options; ///< empty: default_toulbar2_options
  };

  /// Search options for packing networks (see toulbar2Solver.cpp for the measurements).
  std::vector<std::string> defaultToulbar2Options();
  /// Search options for large design networks: a good solution and a lower bound, no proof.
  std::vector<std::string> designToulbar2Options();

  struct Toulbar2Result
  {
    /// Per variable, a value index; none when the time limit came before the first solution.
    std::optional<std::vector<std::size_t>> solution;
    std::optional<double> best_cost;   ///< of the solution, as toulbar2 printed it
    std::optional<double> lower_bound; ///< the best toulbar2 printed
    bool optimum = false;   ///< toulbar2 proved it
    bool timed_out = false; ///< the wall-clock limit ended the search
    bool budget_spent = false; ///< the budget of backtracks ended the search
    double seconds = 0.0;
  };

  /** Runs the job. Throws PackStopped (after killing toulbar2 and waiting for it) when a stop
      is requested, PackError when it cannot be started or ends by itself without a solution. Reports
      stage "solve" about every 150 ms. */
  Toulbar2Result runToulbar2(const Toulbar2Job& job, const RunControl& control);

  /// What a toulbar2 log says so far (complete lines only).
  struct Toulbar2Log
  {
    std::optional<std::vector<std::size_t>> solution;
    std::optional<double> best_cost;
    std::optional<double> lower_bound;
    bool optimum = false;

    /// Reads the next complete lines of `text` from `offset` on, advancing it.
    void read(const std::string& text, std::size_t& offset, std::size_t variables);

  private:
    bool expecting_values_ = false; ///< the line after "New solution:" holds its values
  };
}

#endif // CPAIR_PACK_TOULBAR2SOLVER_H
