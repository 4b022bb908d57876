#ifndef CPAIR_TOOLS_PYTHONPROGRAM_H
#define CPAIR_TOOLS_PYTHONPROGRAM_H

// Subcommands whose work is done by the Python package cpair (pictures, report pages) run a
// fixed interpreter with a fixed program: the module's main() with the paths as arguments,
// no shell.

#include <string>
#include <vector>

namespace cpair::cli
{
  /** Runs `cpair.MODULE.main(arguments)` in the interpreter the build found, with the package
      of this tool (the build tree's, or the installed one beside the libraries); `what` names
      the work in messages ("draws the pictures"). Returns the program's exit status (128 + N
      when signal N ended it); throws CommandError when it cannot run. */
  int runPythonMain(const std::string& module, const std::vector<std::string>& arguments,
                    const std::string& what);
}

#endif // CPAIR_TOOLS_PYTHONPROGRAM_H
