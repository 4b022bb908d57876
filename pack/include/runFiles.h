#ifndef CPAIR_PACK_RUNFILES_H
#define CPAIR_PACK_RUNFILES_H

// The files of a packing run's output folder by name: for the run that writes them, the folder
// that keeps a failed run's solver log, and the tool that refuses to write them over the inputs.

#include <string>
#include <vector>

namespace cpair::pack::run_files
{
  constexpr const char* packed_pdb = "packed.pdb";
  constexpr const char* packed_cif = "packed.cif";
  constexpr const char* summary = "summary.txt";
  constexpr const char* summary_data = "summary.json";
  constexpr const char* unary = "unary.txt";
  constexpr const char* solver_log = "toulbar2.log";
  constexpr const char* problem = "problem.cfn";
  constexpr const char* report = "report.html";

  /// The files a run may write at the top of its folder: both packed forms, and the problem
  /// with `write_problem`.
  inline std::vector<std::string> outputs(bool write_problem)
  {
    std::vector<std::string> names = {packed_pdb, packed_cif, summary,
                                      summary_data, unary,    solver_log};
    if (write_problem)
    {
      names.push_back(problem);
    }
    return names;
  }
}

#endif // CPAIR_PACK_RUNFILES_H
