#ifndef CPAIR_TESTS_CLI_PACKSUMMARY_H
#define CPAIR_TESTS_CLI_PACKSUMMARY_H

// The summary of 'cpair pack' (and the report of 'cpair score', written alike) as numbers.

#include <map>
#include <string>

namespace cli_testing
{
  /// One line of a summary's position table: its first three fields after the label, and its last.
  struct Choice
  {
    std::string residue;
    std::string rotamer; ///< pack: the conformer's number in its conformer file
    std::string from;    ///< pack: bbdep, bbind, none, input
    std::string pairs;   ///< the last field: the sum of the pair energies it takes part in
  };

  struct Summary
  {
    /// "total energy", "vdw unary", "es pair" ...: of each line before the table, its first
    /// word with each following word whose next is a number.
    std::map<std::string, double> totals;
    std::map<std::string, Choice> choices; ///< by position label (the score's pair lines skipped)
  };

  Summary readSummary(const std::string& path);
}

#endif // CPAIR_TESTS_CLI_PACKSUMMARY_H
