// cpair plot TABLE|OUTDIR -o PNG: a pair energy table as a heatmap, or a packing run's energies
// per position as bars. The pictures are drawn by the Python package cpair (matplotlib): this
// runs a fixed interpreter with a fixed program, the paths passed as arguments, no shell.

#include "commandLine.h"
#include "commands.h"
#include "pythonProgram.h"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace cpair::cli
{
  namespace
  {
    int plot(const std::string& input, const std::string& output)
    {
      std::error_code error;
      if (fs::is_directory(input, error))
      {
        refuseOutputOverInputs(output, {input + "/summary.json"});
      }
      else
      {
        checkInputFile(input, "table file");
        refuseOutputOverInputs(output, {input});
      }
      return runPythonMain("plotting", {input, "-o", output}, "draws the pictures");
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
