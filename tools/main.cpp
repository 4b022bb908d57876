// cpair: side-chain conformer sets and their pair energy tables, one subcommand per task.
//
//   cpair SUBCOMMAND [OPTIONS]     cpair --help     cpair SUBCOMMAND --help     cpair --version

#include "commandLine.h"
#include "commands.h"

#include <cstdio>
#include <cstring>

namespace
{
  struct Command
  {
    const char* name;
    // Receives the arguments from the subcommand's name onwards and returns the exit status of the
    // process.
    int (*run)(int argc, char** argv);
    const char* summary;
  };

  // The one list of subcommands: dispatch and the help text both read it.
  constexpr Command commands[] = {
    {"conformers", cpair::cli::conformersCommand,
     "builds a residue's side-chain rotamers from BALL's rotamer library"},
    {"table", cpair::cli::tableCommand,
     "writes the side-chain pair energy table of two conformer sets"},
    {"pack", cpair::cli::packCommand,
     "places the side chains of a protein, or designs its sequence, with toulbar2"},
    {"score", cpair::cli::scoreCommand,
     "the packing energy of a structure as it is, per residue and term"},
    {"plot", cpair::cli::plotCommand,
     "draws a pair energy table as a heatmap, or a packing run's energies per position"},
    {"report", cpair::cli::reportCommand,
     "writes one self-contained HTML page of a packing run: 3D view, positions, energies"},
  };

  void printUsage(std::FILE* out)
  {
    std::fprintf(out,
                 "cpair " CPAIR_VERSION ": side-chain conformer pair energies with BALL\n"
                 "Usage: cpair [--version] [--help] SUBCOMMAND [ARGS...]\n"
                 "\nSubcommands:\n");
    for (const Command& command : commands)
    {
      // Names are padded to 12 columns, so "conformers" with its 10 letters still has two spaces
      // before its summary. A name of 12 or more would touch it.
      std::fprintf(out, "  %-12s%s\n", command.name, command.summary);
    }
    std::fprintf(out, "\nRun 'cpair SUBCOMMAND --help' for the options of one subcommand.\n");
  }

  bool is(const char* argument, const char* short_form, const char* long_form)
  {
    return std::strcmp(argument, short_form) == 0 || std::strcmp(argument, long_form) == 0;
  }
}

int main(int argc, char** argv)
{
  if (argc < 2)
  {
    printUsage(stderr);
    return cpair::cli::exit_status::USAGE;
  }
  const char* name = argv[1];
  if (is(name, "-h", "--help"))
  {
    printUsage(stdout);
    return cpair::cli::exit_status::OK;
  }
  if (is(name, "-V", "--version"))
  {
    std::printf("cpair " CPAIR_VERSION "\n");
    return cpair::cli::exit_status::OK;
  }
  for (const Command& command : commands)
  {
    if (std::strcmp(name, command.name) == 0)
    {
      return command.run(argc - 1, argv + 1);
    }
  }
  std::fprintf(stderr, "ERROR: unknown subcommand '%s'\nTry 'cpair --help'\n", name);
  return cpair::cli::exit_status::USAGE;
}
