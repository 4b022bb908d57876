#ifndef CPAIR_TOOLS_COMMANDS_H
#define CPAIR_TOOLS_COMMANDS_H

// The subcommands of the cpair tool. Each takes the arguments after "cpair" (argv[0] is the
// subcommand's name) and returns the exit status.

namespace cpair::cli
{
  /// cpair table: the pair energy table of two conformer sets (tableCommand.cpp).
  int tableCommand(int argc, char** argv);

  /// cpair conformers: a conformer set of one residue from a rotamer library (conformersCommand.cpp).
  int conformersCommand(int argc, char** argv);

  /// cpair pack: side chains of a whole protein, or a sequence, chosen with toulbar2 (packCommand.cpp).
  int packCommand(int argc, char** argv);

  /// cpair score: the packing energy of a structure as it is, per position and term (scoreCommand.cpp).
  int scoreCommand(int argc, char** argv);

  /// cpair plot: a picture of a table or of a packing run, drawn in Python (plotCommand.cpp).
  int plotCommand(int argc, char** argv);

  /// cpair report: one HTML page of a packing run, made in Python (reportCommand.cpp).
  int reportCommand(int argc, char** argv);
}

#endif // CPAIR_TOOLS_COMMANDS_H
