#include "pythonProgram.h"

#include "commandLine.h"
#include "interrupts.h"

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

namespace cpair::cli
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

    // sys.argv[1] is the folder holding the package, sys.argv[2] the module; the paths follow.
    constexpr const char* program =
      "import importlib, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "try:\n"
      "    main = importlib.import_module('cpair.' + sys.argv[2]).main\n"
      "except ImportError as error:\n"
      "    sys.exit('ERROR: %s' % error)\n"
      "sys.exit(main(sys.argv[3:]))\n";

    /** The folder holding the package cpair: the build tree's for the build tree's tool, or
        where `cmake --install` put it relative to the installed tool's own folder. */
    std::string packageParent(const std::string& what)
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
        if (fs::is_regular_file(candidate / "cpair" / "__init__.py", error))
        {
          return candidate.string();
        }
      }
      throw CommandError("cannot find the Python package cpair that " + what
                         + " (it is installed beside the libraries)");
    }
  }

  int runPythonMain(const std::string& module, const std::vector<std::string>& paths,
                    const std::string& what)
  {
    if (std::string(python).empty())
    {
      throw CommandError("this cpair was built without its Python module, which " + what
                         + " (Debian packages pybind11-dev and python3-dev)");
    }
    if (!fs::exists(python))
    {
      throw CommandError(std::string("cpair needs the Python interpreter ") + python
                         + " (Debian package python3)");
    }
    const std::string parent = packageParent(what);
    std::vector<std::string> arguments = {python, "-I", "-c", program, parent, module};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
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
