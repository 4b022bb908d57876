// cpair report OUTDIR -o report.html: one self-contained page of a packing run (the structure in
// a 3D viewer, the positions, their energies, a design's sequence), made by the Python package
// cpair from the run folder's summary.json and structure files.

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
  int reportCommand(int argc, char** argv)
  {
    CLI::App app{"Writes one HTML page of a 'cpair pack' run that opens from disk with nothing "
                 "else: the packed structure in a 3D viewer (3Dmol.js, npm package 3dmol, "
                 "embedded), side chains coloured by their energy, the input's side chain in "
                 "grey where the packed one differs, remaining clashes marked; a sortable table "
                 "of the positions (open report.html#I:53 for one), a design's sequence beside "
                 "the native one, and the pair energies as a matrix. The same run folder gives "
                 "the same file.",
                 "cpair report"};
    configureApp(app);
    std::string folder;
    std::string output;
    app.add_option("OUTDIR", folder, "Output folder of cpair pack (with its summary.json)")
      ->required();
    app.add_option("-o,--output", output, "HTML file to write; written completely or not at all")
      ->required()
      ->option_text("HTML");
    int status = exit_status::OK;
    const int parsed = runCommand(app, argc, argv, [&] {
      std::error_code error;
      if (!fs::is_directory(folder, error))
      {
        throw CommandError("'" + folder + "' is not the output folder of a cpair pack run");
      }
      refuseOutputOverInputs(output, {folder + "/summary.json"});
      status = runPythonMain("reporting", {folder, "-o", output}, "writes the report");
    });
    return parsed != exit_status::OK ? parsed : status;
  }
}
