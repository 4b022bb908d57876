// cpair plot TABLE|OUTDIR -o PNG: a pair energy table as a heatmap, or a packing run's energies
// per position as bars. The pictures are drawn by the Python package cpair (matplotlib): this
// runs a fixed interpreter with a fixed program, the paths passed as arguments, no shell.

#include "commandLine.h"
#include "commands.h"
#include "interrupts.h"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace cpair_cli
{
  namespace
  {
    // Set by the build when it has the Python module (python/CMakeLists.txt).
#ifdef CPAIR_PYTHON_EXECUTABLE
    constexpr const char* python = CPAIR_PYTHON_EXECUTABLE;
    constexpr const char* package_in_build = CPAIR_PYTHON_PACKAGE_PARENT;
    constexpr const char* package_installed = CPAIR_PYTHON_INSTALL_DIR;
    constexpr const char* tool_in_build = CPAIR_TOOL_BUILD_DIR;
#else
    constexpr const char* python = "";
    constexpr const char* package_in_build = "";
    constexpr const char* package_installed = "";
    constexpr const char* tool_in_build = "";
#endif

    // sys.argv[1] is the folder holding the package; the paths follow it.
    constexpr const char* program =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "try:\n"
      "    from cpair.plotting import main\n"
      "except ImportError as error:\n"
      "    sys.exit('ERROR: cpair plot: %s' % error)\n"
      "sys.exit(main(sys.argv[2:]))\n";

    /** The folder holding the package cpair: the build tree's for the build tree's tool, or
        where `cmake --install` put it relative to the installed tool's own folder. */
    std::string packageParent()
    {
      std::error_code error;
      const fs::path tool = fs::canonical("/proc/self/exe", error);
      if (!error)
      {
        // The build tree's package only for the build tree's tool: an installed tool never
        // runs code from wherever it was built.
        const fs::path prefix = tool.parent_path().parent_path();
        const fs::path candidate =
          tool.parent_path() == fs::path(tool_in_build).lexically_normal()
            ? fs::path(package_in_build)
            : (fs::path(package_installed).is_absolute() ? fs::path(package_installed)
                                                         : prefix / package_installed);
        if (fs::is_regular_file(candidate / "cpair" / "plotting.py", error))
        {
          return candidate.string();
        }
      }
      throw CommandError("cannot find the Python package cpair that draws the pictures (it "
                         "is installed beside the libraries)");
    }

    int plot(const std::string& input, const std::string& output)
    {
      if (std::string(python).empty())
      {
        throw CommandError("this cpair was built without its Python module, which draws the "
                           "pictures (Debian packages pybind11-dev and python3-dev)");
      }
      if (!fs::exists(python))
      {
        throw CommandError(std::string("cpair plot needs the Python interpreter ") + python
                           + " (Debian package python3)");
      }
      std::error_code error;
      if (fs::is_directory(input, error))
      {
        refuseOutputOverInputs(output, {input + "/summary.txt"});
      }
      else
      {
        checkInputFile(input, "table file");
        refuseOutputOverInputs(output, {input});
      }
      const std::string parent = packageParent();
      std::vector<std::string> arguments = {python, "-I", "-c",  program,
                                            parent, input, "-o", output};
      std::vector<char*> argv;
      for (std::string& argument : arguments)
      {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);

      // Ctrl-C reaches the interpreter too, which removes its temporary file; we wait for it.
      const InterruptHandling interrupts;
      pid_t child = 0;
      const int spawned = ::posix_spawn(&child, python, nullptr, nullptr, argv.data(), environ);
      if (spawned != 0)
      {
        throw CommandError(std::string("cannot run ") + python + ": " + std::strerror(spawned));
      }
      int status = 0;
      while (::waitpid(child, &status, 0) < 0)
      {
        if (errno != EINTR)
        {
          throw CommandError(std::string("waiting for ") + python + ": " + std::strerror(errno));
        }
      }
      if (WIFSIGNALED(status))
      {
        return 128 + WTERMSIG(status);
      }
      if (receivedSignal() != 0)
      {
        return 128 + receivedSignal();
      }
      return WEXITSTATUS(status);
    }
  }

  int plotCommand(int argc, char** argv)
  {
    CLI::App app{"Draws a pair energy table as a heatmap (rows and columns labelled by conformer, "
                 "a colour scale in kcal/mol centred on 0 and clipped at the 2nd and 98th "
                 "percentile, clashes above it in magenta; vdW, ES and total side by side for "
                 "the components layout), or for the folder of a 'cpair pack' run each "
                 "position's unary energy and the sum of its pair energies in the solution as "
                 "bars along the sequence. Drawn with matplotlib (Debian package "
                 "python3-matplotlib) by the Python package cpair.",
                 "cpair plot"};
    configureApp(app);
    std::string input;
    std::string output;
    app.add_option("INPUT", input, "Pair energy table file, or the output folder of cpair pack")
      ->required()
      ->option_text("TABLE|OUTDIR");
    app.add_option("-o,--output", output, "PNG file to write; written completely or not at all")
      ->required()
      ->option_text("PNG");
    int status = exit_status::OK;
    const int parsed = runCommand(app, argc, argv, [&] { status = plot(input, output); });
    return parsed != exit_status::OK ? parsed : status;
  }
}
