#ifndef CPAIR_TOOLS_PACKSOLVER_H
#define CPAIR_TOOLS_PACKSOLVER_H

// toulbar2, the exact solver of cost function networks, run as a program.

#include <string>

namespace cpair_cli::pack
{
  /** The full path of `program` in the folders of PATH, or "" when none of them has it as an
      executable file. */
  std::string findOnPath(const std::string& program);

  /** Runs `toulbar2 PROBLEM -w=SOLUTION` (fork and exec of an argument vector, no shell), its
      standard output and error going to `log`. Throws CommandError when it cannot be started,
      fails or ends without an optimum (quoting the end of its log); Interrupted when a signal
      stopped the run (the solver is stopped too). Returns the optimum it reports. */
  double runToulbar2(const std::string& toulbar2, const std::string& problem,
                     const std::string& solution, const std::string& log);
}

#endif // CPAIR_TOOLS_PACKSOLVER_H
