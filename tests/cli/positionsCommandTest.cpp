// Positions as users write them through the binary (ranges, exceptions, insertion codes, the
// blank chain, one-letter design lists, resfiles), 'cpair score' against the summary of the
// packing run whose structure it scores, and what standard error shows of BALL's messages.

#include "packSummary.h"
#include "runCpair.h"
#include "testStructures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using cli_testing::readSummary;
using cli_testing::runCpair;

namespace fs = std::filesystem;

namespace
{
  const std::string bpti_file = testing_support::dataFile("structures/bpti.pdb");

  /** Writes bpti with each ATOM/HETATM line passed through `edit` (which may empty it to drop
      the line) and the `extra` lines before END. */
  std::string writeVariant(const std::string& path,
                           const std::function<void(std::string&)>& edit,
                           const std::vector<std::string>& extra = {})
  {
    std::ifstream in(bpti_file);
    std::ofstream out(path);
    for (std::string line; std::getline(in, line);)
    {
      if (line.rfind("END", 0) == 0)
      {
        break;
      }
      if (line.rfind("ATOM", 0) == 0 || line.rfind("HETATM", 0) == 0)
      {
        edit(line);
        if (line.empty())
        {
          continue;
        }
      }
      out << line << '\n';
    }
    for (const std::string& line : extra)
    {
      out << line << '\n';
    }
    out << "END\n";
    return path;
  }

  /// bpti with a blank chain id and VAL 34 numbered 33A (after PHE 33).
  std::string blankChainWithInsertion(const std::string& folder)
  {
    return writeVariant(folder + "/blank.pdb", [](std::string& line) {
      line[21] = ' ';
      if (line.substr(22, 5) == "  34 ")
      {
        line.replace(22, 5, "  33A");
      }
    });
  }

  std::set<std::string> labels(const cli_testing::Summary& summary)
  {
    std::set<std::string> found;
    for (const auto& [label, choice] : summary.choices)
    {
      found.insert(label);
    }
    return found;
  }

  struct SelectionCase
  {
    const char* name;
    std::vector<std::string> arguments;
    std::set<std::string> positions;
    const char* designed = nullptr; ///< this position's residue must be one of `types`
    std::set<std::string> types;
  };

  TEST(PackPositions, RangesExceptionsInsertionCodesBlankChainDesignAndResfiles)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-positions");
    const std::string structure = blankChainWithInsertion(scratch.path());
    const std::string resfile = scratch.path() + "/design.resfile";
    std::ofstream(resfile) << "# only the loop\nNATRO\nstart\n"
                              "33A _ PIKAA fw   # one of two aromatics\n"
                              "29 - 32 _ NATAA\n";
    // CYS 30 is in a disulfide bond: a range leaves it out.
    const SelectionCase cases[] = {
      {"RangeWithException", {"--baseline", "--positions", "_:29-35", "--fixed", ":33"},
       {":29", ":31", ":32", ":33A", ":35"}, nullptr, {}},
      {"InsertionCode", {"--baseline", "--positions", "_:33A"}, {":33A"}, nullptr, {}},
      {"OneLetterDesign", {"--design", "_:33A=FW", "--positions", ":35"}, {":33A", ":35"},
       ":33A", {"PHE", "TRP"}},
      {"Resfile", {"--resfile", resfile}, {":29", ":31", ":32", ":33A"}, ":33A", {"PHE", "TRP"}},
    };
    for (const SelectionCase& test : cases)
    {
      const std::string out = scratch.path() + "/" + test.name;
      std::vector<std::string> arguments = {"pack", structure, "-o", out, "--threads", "2"};
      arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
      const cli_testing::Run run = runCpair(arguments);
      ASSERT_EQ(run.status, 0) << test.name << ": " << run.err;
      const cli_testing::Summary summary = readSummary(out + "/summary.txt");
      EXPECT_EQ(labels(summary), test.positions) << test.name;
      if (test.designed != nullptr)
      {
        EXPECT_EQ(test.types.count(summary.choices.at(test.designed).residue), 1U)
          << test.name << ": " << summary.choices.at(test.designed).residue;
      }
    }
  }

  TEST(PackPositions, ResfileErrorsNameTheLineAndTheWord)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-resfile-errors");
    const std::pair<std::string, std::string> cases[] = {
      {"NATAA\nstart\n53 I PIKAA KZ\n", "line 3: PIKAA: 'Z' in 'KZ' is not a one-letter"},
      {"NATAA\nstart\n53 I EX 1\n", "line 3: 'EX' is not a command cpair knows"},
      {"start\n99 I NATAA\n", "line 2: structure file '" + bpti_file + "' has no residue I:99"},
    };
    for (const auto& [text, expected] : cases)
    {
      const std::string resfile = scratch.path() + "/bad.resfile";
      std::ofstream(resfile) << text;
      const std::string out = scratch.path() + "/out";
      const cli_testing::Run run =
        runCpair({"pack", bpti_file, "-o", out, "--resfile", resfile});
      EXPECT_NE(run.status, 0) << text;
      const auto errors = cli_testing::linesStartingWith(run.err, "ERROR: ");
      ASSERT_EQ(errors.size(), 1U) << run.err;
      EXPECT_NE(errors[0].find("resfile '" + resfile + "' " + expected), std::string::npos)
        << errors[0];
      EXPECT_FALSE(fs::exists(out));
    }
  }

  TEST(ScoreCommand, ScoringThePackedStructureGivesTheEnergiesOfItsSummary)
  {
    const cli_testing::ScratchFolder scratch("cli-score-packed");
    const std::string out = scratch.path() + "/run";
    // Every term on, and a design, so that the reference energies count as well.
    const std::vector<std::string> energy = {"--radius-scaling", "0.9", "--solvation-weight",
                                             "0.5",  "--hbond-weight", "1",
                                             "--reference-energies", "builtin"};
    // With --expand-sd buried: under graded's conformers a close contact moved the rounded
    // coordinates' unary energy by 0.8 kcal/mol, beyond the tolerance below.
    std::vector<std::string> pack = {"pack", bpti_file, "-o", out, "--design", "I:39=KRE",
                                     "--threads", "4", "--expand-sd", "buried"};
    pack.insert(pack.end(), energy.begin(), energy.end());
    const cli_testing::Run packed = runCpair(pack);
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::vector<std::string> score = {"score", out + "/packed.pdb", "-o",
                                      scratch.path() + "/score.txt"};
    score.insert(score.end(), energy.begin(), energy.end());
    const cli_testing::Run scored = runCpair(score);
    ASSERT_EQ(scored.status, 0) << scored.err;
    EXPECT_EQ(scored.out, "");

    const cli_testing::Summary expected = readSummary(out + "/summary.txt");
    const cli_testing::Summary found = readSummary(scratch.path() + "/score.txt");
    EXPECT_EQ(labels(found), labels(expected));
    for (const auto& [label, choice] : expected.choices)
    {
      EXPECT_EQ(found.choices.count(label) ? found.choices.at(label).residue : "", choice.residue)
        << label;
    }
    // packed.pdb holds coordinates to 1e-3 A: energies of close contacts move by up to a few
    // tenths of a kcal/mol; the rotamer term and reference energies do not move.
    const std::pair<const char*, double> totals[] = {
      {"total energy", 0.3},  {"unary energy", 0.3},  {"pair energy", 0.3},
      {"rotamer term", 1e-3}, {"reference energy", 1e-3}, {"vdw unary", 0.3},
      {"vdw pair", 0.3},      {"es unary", 0.1},      {"es pair", 0.1},
      {"solvation unary", 0.1}, {"solvation pair", 0.1}, {"hbond unary", 0.1},
      {"hbond pair", 0.1}};
    for (const auto& [name, tolerance] : totals)
    {
      ASSERT_EQ(expected.totals.count(name), 1U) << name;
      ASSERT_EQ(found.totals.count(name), 1U) << name;
      EXPECT_NEAR(found.totals.at(name), expected.totals.at(name), tolerance) << name;
    }
    // Each term is there, so that a term left out would show.
    for (const char* name : {"vdw pair", "es unary", "solvation unary", "hbond unary",
                             "reference energy", "rotamer term"})
    {
      EXPECT_GT(std::fabs(expected.totals.at(name)), 0.1) << name;
    }
  }

  TEST(ScoreCommand, ErrorsAreOneLineAndWriteNothing)
  {
    const cli_testing::ScratchFolder scratch("cli-score-errors");
    const std::string out = scratch.path() + "/score.txt";
    const struct
    {
      std::vector<std::string> arguments;
      int status;
      std::string message;
    } cases[] = {
      {{"--option", "hbond_cutof=3"}, 2, "the nearest known key is 'hbond_cutoff'"},
      {{"--fixed", "all"}, 1, "has no residue with side-chain rotamers to score"},
      {{"--positions", "I:16"}, 1, "has no rotamers of ALA"},
      {{"--positions", "I:1-"}, 2, "--positions: 'I:1-' is not CHAIN:NUM"},
    };
    for (const auto& test : cases)
    {
      std::vector<std::string> arguments = {"score", bpti_file, "-o", out};
      arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
      const cli_testing::Run run = runCpair(arguments);
      EXPECT_EQ(run.status, test.status) << run.err;
      const auto errors = cli_testing::linesStartingWith(run.err, "ERROR: ");
      ASSERT_EQ(errors.size(), 1U) << run.err;
      EXPECT_NE(errors[0].find(test.message), std::string::npos) << errors[0];
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(cli_testing::filesBesides(scratch.path(), {}), std::vector<std::string>{});
    }
    // The structure is no place for the scores.
    const std::string copy = scratch.path() + "/bpti.pdb";
    fs::copy_file(bpti_file, copy);
    const cli_testing::Run over = runCpair({"score", copy, "-o", copy});
    EXPECT_EQ(over.status, 2) << over.err;
    EXPECT_EQ(testing_support::readFile(copy), testing_support::readFile(bpti_file));
  }

  TEST(BallMessages, StandardErrorShowsOnlyWhatTheUserCanActOn)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-ball-messages");
    // Residue 3 renamed to a type BALL does not know and without its C, so that PHE 4 has no
    // phi; a zinc ion, for which BALL has no naming table.
    const std::string structure = writeVariant(
      scratch.path() + "/odd.pdb",
      [](std::string& line) {
        if (line.substr(17, 9) == "ASP I   3")
        {
          line.replace(17, 3, "XYZ");
          if (line.substr(12, 4) == " C  ")
          {
            line.clear();
          }
        }
      },
      {"HETATM 9999 ZN    ZN I 100      30.000  90.000  10.000  1.00  0.00          ZN"});
    const std::string out = scratch.path() + "/out";
    const cli_testing::Run run =
      runCpair({"pack", structure, "-o", out, "--positions", "I:4", "--baseline"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
    {
      EXPECT_EQ(line.rfind("pack: ", 0), 0U) << line;
      EXPECT_EQ(line.find("0x"), std::string::npos) << line;
    }
    EXPECT_EQ(run.err.find("FragmentDB"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Atoms not found"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no template of residue XYZ (first XYZ:3)"), std::string::npos)
      << run.err;
    // Without phi the backbone-dependent library has nothing to say: bbind, as at a chain end.
    EXPECT_EQ(readSummary(out + "/summary.txt").choices.at("I:4").from, "bbind");
  }
}
