// cpair table on conformer files as other programs, other naming conventions and hand edits
// leave them, and on outputs that fail. Input that is merely unusual gives the table of its
// clean equivalent; input that is wrong is refused with one ERROR line naming the file and the
// fault, an existing table left as it was and no temporary file left behind. The conformer sets
// are written by `cpair conformers` from BALL's bpti.pdb and edited line by line here.

#include "runCpair.h"
#include "testStructures.h"

#include <ballData.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using cli_testing::runCpair;
using testing_support::readFile;

namespace fs = std::filesystem;

namespace
{
  using Lines = std::vector<std::string>;

  constexpr const char* previous_table = "previous table\n";

  Lines splitLines(const std::string& text)
  {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
      lines.push_back(line);
    }
    return lines;
  }

  std::string joinLines(const Lines& lines)
  {
    std::string text;
    for (const std::string& line : lines)
    {
      text += line + '\n';
    }
    return text;
  }

  void writeText(const std::string& path, const std::string& text)
  {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string substitute(std::string text, const std::map<std::string, std::string>& values)
  {
    for (const auto& [key, value] : values)
    {
      for (auto at = text.find(key); at != std::string::npos;
           at = text.find(key, at + value.size()))
      {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  /// Every file of a folder with its contents: what a failed run must leave as it was.
  std::map<std::string, std::string> snapshot(const std::string& folder)
  {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
    {
      files[entry.path().filename().string()] =
        entry.is_regular_file() ? readFile(entry.path().string()) : "(not a regular file)";
    }
    return files;
  }

  /// The names of the files that differ between two snapshots: changed, appeared or vanished.
  std::vector<std::string> changedFiles(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after)
  {
    std::vector<std::string> changed;
    for (const auto& [name, contents] : after)
    {
      const auto old = before.find(name);
      if (old == before.end() || old->second != contents)
      {
        changed.push_back(name);
      }
    }
    for (const auto& [name, contents] : before)
    {
      if (after.count(name) == 0)
      {
        changed.push_back(name);
      }
    }
    return changed;
  }

  /** A refusal: `status`, nothing on standard output, on standard error one ERROR line that
      names `file` and holds `fragment` (and the help hint for usage errors). */
  void expectOneErrorLine(const cli_testing::Run& run, int status, const std::string& file,
                          const std::string& fragment)
  {
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_EQ(run.out, "");
    const Lines lines = splitLines(run.err);
    ASSERT_EQ(lines.size(), status == 2 ? 2U : 1U) << run.err;
    EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0U) << lines[0];
    EXPECT_NE(lines[0].find("'" + file + "'"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(fragment), std::string::npos) << lines[0];
  }

  // ---- PDB records, columns as the format numbers them (from 1) ----

  bool isAtomRecord(const std::string& line)
  {
    return line.rfind("ATOM  ", 0) == 0 || line.rfind("HETATM", 0) == 0;
  }

  bool isResidueRecord(const std::string& line)
  {
    return isAtomRecord(line) || line.rfind("TER", 0) == 0;
  }

  std::string trimmed(const std::string& text)
  {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
  }

  std::string atomName(const std::string& record) { return trimmed(record.substr(12, 4)); }

  int residueNumber(const std::string& record) { return std::stoi(record.substr(22, 4)); }

  void setField(std::string& record, std::size_t column, const std::string& text)
  {
    record.replace(column - 1, text.size(), text);
  }

  std::string formatted(const char* format, double value)
  {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
  }

  std::string formatted(const char* format, int value)
  {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
  }

  /// The index of the ATOM record of `atom` in conformer (residue number) `conformer`.
  std::size_t recordIndex(const Lines& lines, int conformer, const std::string& atom)
  {
    for (std::size_t k = 0; k < lines.size(); ++k)
    {
      if (isAtomRecord(lines[k]) && residueNumber(lines[k]) == conformer
          && atomName(lines[k]) == atom)
      {
        return k;
      }
    }
    return lines.size();
  }

  void forEachAtomRecord(Lines& lines, const std::function<void(std::string&)>& change)
  {
    for (std::string& line : lines)
    {
      if (isAtomRecord(line))
      {
        change(line);
      }
    }
  }

  /** One MODEL per conformer, as RDKit or Open Babel write the conformers of a molecule;
      `number` > 0 gives every conformer that residue number. */
  Lines oneModelPerConformer(const Lines& lines, int number)
  {
    Lines models;
    int current = 0;
    int count = 0;
    for (std::string line : lines)
    {
      if (line.rfind("MASTER", 0) == 0 || line.rfind("END", 0) == 0)
      {
        continue;
      }
      if (isAtomRecord(line) && residueNumber(line) != current)
      {
        if (count > 0)
        {
          models.emplace_back("ENDMDL");
        }
        current = residueNumber(line);
        models.push_back(formatted("MODEL     %4d", ++count));
      }
      if (number > 0 && isResidueRecord(line))
      {
        setField(line, 23, formatted("%4d", number));
      }
      models.push_back(line);
    }
    models.emplace_back("ENDMDL");
    models.emplace_back("END");
    return models;
  }

  /// PDB version 2 hydrogen names ("1HB", "2HH1") in version 3 spelling ("HB2", "HH12").
  void toVersion3Names(Lines& lines)
  {
    forEachAtomRecord(lines, [](std::string& record) {
      const std::string field = record.substr(12, 4);
      if (!std::isdigit(static_cast<unsigned char>(field[0])))
      {
        return;
      }
      const std::string rest = trimmed(field.substr(1));
      const bool numbered = std::isdigit(static_cast<unsigned char>(rest.back())) != 0;
      const std::string name = numbered ? rest + field[0] : rest + char(field[0] + 1);
      setField(record, 13, name.size() < 4 ? (" " + name + "   ").substr(0, 4) : name);
    });
  }

  /** Every atom given one residue number, without TER records, repeated to 10,000 atoms:
      conformers numbered alike run together into one huge residue. */
  void oneHugeResidue(Lines& lines)
  {
    Lines atoms;
    for (std::string line : lines)
    {
      if (isAtomRecord(line))
      {
        setField(line, 23, "  53");
        atoms.push_back(line);
      }
    }
    Lines huge;
    int serial = 0;
    while (serial < 10000)
    {
      for (std::string atom : atoms)
      {
        setField(atom, 7, formatted("%5d", ++serial));
        huge.push_back(atom);
      }
    }
    huge.emplace_back("END");
    lines = huge;
  }

  // ---- The clean conformer sets ----

  /// Conformer sets written by `cpair conformers` and their table, made once per process.
  struct CleanSets
  {
    std::string first;  // ARG I:53, 4 rotamers: the rows
    std::string second; // ASP I:50, 4 rotamers: the columns
    std::string table;
    std::string problem; // why they could not be made
  };

  /// Writes `count` rotamers (0: all) of the bpti residue `residue` to `path`; "" or a problem.
  std::string writeRotamers(const std::string& residue, int count, const std::string& path)
  {
    BallData::ensureDataPath();
    std::vector<std::string> arguments = {"conformers", BallData::find("structures/bpti.pdb"),
                                          "--residue", residue, "-o", path};
    if (count > 0)
    {
      arguments.insert(arguments.end(), {"--max", std::to_string(count)});
    }
    const cli_testing::Run run = runCpair(arguments);
    return run.status == 0 ? "" : "cpair conformers " + residue + ": " + run.err;
  }

  const CleanSets& cleanSets()
  {
    static const cli_testing::ScratchFolder folder("cli-bad-clean");
    static const CleanSets sets = [] {
      CleanSets made{folder.path() + "/arg53.pdb", folder.path() + "/asp50.pdb",
                     folder.path() + "/table.txt", ""};
      made.problem = writeRotamers("I:53", 4, made.first) + writeRotamers("I:50", 4, made.second);
      if (made.problem.empty())
      {
        const cli_testing::Run run = runCpair({"table", made.first, made.second, "-o", made.table});
        made.problem = run.status == 0 ? "" : "cpair table on the clean sets: " + run.err;
      }
      return made;
    }();
    return sets;
  }

  // ---- Edited conformer files ----

  enum class Side
  {
    First,
    Second
  };

  enum class Expect
  {
    SameTable,    // the table of the clean sets, byte for byte
    SameEnergies, // the clean table's header and energies; row labels as the file numbers them
    Refused       // exit status 1, one ERROR line naming the edited file and the fault
  };

  struct ConformerFileCase
  {
    const char* name;
    Side side;     // the set edited; the other stays clean
    int conformer; // with `atom`: the record the edit aims at; {LINE} is its line number
    const char* atom;
    std::function<void(Lines&, std::size_t)> edit; // the file's lines, the aimed record
    Expect expect;
    const char* message;        // Refused: part of the ERROR line
    const char* library_change; // not null: the behaviour waits for this library change
  };

  void PrintTo(const ConformerFileCase& test, std::ostream* out) { *out << test.name; }

  void setX(Lines& lines, std::size_t at, const char* text) { setField(lines[at], 31, text); }


  const ConformerFileCase conformer_file_cases[] = {
    // Merely unusual: the table of the clean equivalent.
    {"CrlfLineEnds", Side::First, 0, "",
     [](Lines& lines, std::size_t) {
       for (std::string& line : lines)
       {
         line += '\r';
       }
     },
     Expect::SameTable, "", nullptr},
    {"NoElementColumn", Side::Second, 0, "",
     [](Lines& lines, std::size_t) {
       forEachAtomRecord(lines,
                         [](std::string& record) { record = trimmed(record.substr(0, 76)); });
     },
     Expect::SameTable, "", nullptr},
    {"HetatmRecords", Side::Second, 0, "",
     [](Lines& lines, std::size_t) {
       forEachAtomRecord(lines, [](std::string& record) { setField(record, 1, "HETATM"); });
     },
     Expect::SameTable, "", nullptr},
    {"PdbVersion3HydrogenNames", Side::First, 0, "",
     [](Lines& lines, std::size_t) { toVersion3Names(lines); }, Expect::SameTable, "", nullptr},
    {"OneModelPerConformer", Side::Second, 0, "",
     [](Lines& lines, std::size_t) { lines = oneModelPerConformer(lines, 0); }, Expect::SameTable,
     "", nullptr},
    {"OneModelPerConformerNumberedAlike", Side::First, 0, "",
     [](Lines& lines, std::size_t) { lines = oneModelPerConformer(lines, 53); },
     Expect::SameEnergies, "", nullptr},

    // Wrong: refused.
    {"TruncatedRecord", Side::First, 1, "NH1",
     [](Lines& lines, std::size_t at) { lines[at].resize(40); }, Expect::Refused,
     "line {LINE}: ATOM record cut short", nullptr},
    {"MistypedCoordinate", Side::First, 2, "CZ",
     [](Lines& lines, std::size_t at) { setX(lines, at, "  -1.0O8"); }, Expect::Refused,
     "line {LINE}: coordinate '-1.0O8' is not a number", nullptr},
    {"NulBytesAfterACrash", Side::First, 3, "N",
     [](Lines& lines, std::size_t at) {
       std::size_t size = 0;
       for (std::size_t k = at; k < lines.size(); ++k)
       {
         size += lines[k].size() + 1;
       }
       lines.resize(at);
       lines.emplace_back(size - 1, '\0');
     },
     Expect::Refused, "line {LINE}: NUL bytes", nullptr},
    {"AlternateLocations", Side::First, 1, "NH1",
     [](Lines& lines, std::size_t at) {
       std::string other = lines[at];
       setField(lines[at], 17, "A");
       setField(lines[at], 55, "  0.60");
       setField(other, 17, "B");
       setField(other, 55, "  0.40");
       setField(other, 31, formatted("%8.3f", std::stod(other.substr(30, 8)) + 0.5));
       lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, other);
     },
     Expect::Refused, "line {LINE}: atom 'NH1' has an alternate location", nullptr},
    {"NanCoordinate", Side::First, 1, "NH1",
     [](Lines& lines, std::size_t at) { setX(lines, at, "     nan"); }, Expect::Refused,
     "conformer ARG_1, atom 'NH1' has no finite position", nullptr},
    {"HugeCoordinate", Side::Second, 2, "OD1",
     [](Lines& lines, std::size_t at) { setX(lines, at, "    1e30"); }, Expect::Refused,
     "conformer ASP_2, atom 'OD1' has a position outside the PDB coordinate range", nullptr},
    {"XplorUnknownPosition", Side::First, 2, "NH1",
     [](Lines& lines, std::size_t at) { setField(lines[at], 31, "9999.0009999.0009999.000"); },
     Expect::Refused,
     "conformer ARG_2, atom 'NH1' has a position outside the PDB coordinate range", nullptr},
    {"AtomUnknownToTheForceField", Side::First, 0, "",
     [](Lines& lines, std::size_t) {
       forEachAtomRecord(lines, [](std::string& record) {
         if (atomName(record) == "NH1")
         {
           setField(record, 13, " QQ ");
         }
       });
     },
     Expect::Refused, "no AMBER type and charge for atom 'QQ'", nullptr},
    {"UnknownResidueName", Side::Second, 0, "",
     [](Lines& lines, std::size_t) {
       for (std::string& line : lines)
       {
         if (isResidueRecord(line))
         {
           setField(line, 18, "XYZ");
         }
       }
     },
     Expect::Refused, "no AMBER template 'XYZ'", nullptr},
    {"AtomTheFirstConformerLacks", Side::First, 2, "NE",
     [](Lines& lines, std::size_t at) {
       std::string extra = lines[at];
       setField(extra, 13, " CX ");
       lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, extra);
     },
     Expect::Refused, "conformer ARG_2 has atom 'CX', which the set's first conformer lacks",
     nullptr},
    {"TenThousandAtomResidue", Side::First, 0, "",
     [](Lines& lines, std::size_t) { oneHugeResidue(lines); }, Expect::Refused,
     "conformer ARG_53 has atom 'N' more than once", nullptr},
  };

  /// The table without its row labels: the header and the energies.
  std::string energies(const std::string& table)
  {
    Lines lines = splitLines(table);
    for (std::size_t k = 1; k < lines.size(); ++k)
    {
      lines[k] = lines[k].substr(lines[k].find(' '));
    }
    return joinLines(lines);
  }

  class ConformerFiles : public ::testing::TestWithParam<ConformerFileCase>
  {
  };

  TEST_P(ConformerFiles, GiveTheCleanTableOrAreRefused)
  {
    const ConformerFileCase& test = GetParam();
    if (test.library_change != nullptr)
    {
      GTEST_SKIP() << "needs library change: " << test.library_change;
    }
    const CleanSets& clean = cleanSets();
    ASSERT_EQ(clean.problem, "");

    const cli_testing::ScratchFolder scratch(std::string("cli-bad-") + test.name);
    const std::string& folder = scratch.path();
    const bool first_edited = test.side == Side::First;
    const std::string edited = folder + (first_edited ? "/first.pdb" : "/second.pdb");
    const std::string original = readFile(first_edited ? clean.first : clean.second);
    Lines lines = splitLines(original);
    std::size_t at = 0;
    if (*test.atom != '\0')
    {
      at = recordIndex(lines, test.conformer, test.atom);
      ASSERT_LT(at, lines.size()) << "no atom " << test.atom << " in conformer " << test.conformer;
    }
    test.edit(lines, at);
    const std::string text = joinLines(lines);
    ASSERT_NE(text, original) << "the edit changed nothing";
    writeText(edited, text);
    const std::string table = folder + "/table.txt";
    writeText(table, previous_table);
    const auto before = snapshot(folder);

    const cli_testing::Run run = runCpair({"table", first_edited ? edited : clean.first,
                                           first_edited ? clean.second : edited, "-o", table});

    if (test.expect == Expect::Refused)
    {
      const std::string message = substitute(test.message, {{"{LINE}", std::to_string(at + 1)}});
      expectOneErrorLine(run, 1, edited, message);
      EXPECT_EQ(changedFiles(before, snapshot(folder)), std::vector<std::string>{});
      return;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    if (test.expect == Expect::SameTable)
    {
      EXPECT_EQ(readFile(table), readFile(clean.table));
    }
    else
    {
      EXPECT_EQ(energies(readFile(table)), energies(readFile(clean.table)));
    }
    EXPECT_EQ(cli_testing::filesBesides(folder, {"first.pdb", "second.pdb", "table.txt"}),
              std::vector<std::string>{});
  }

  INSTANTIATE_TEST_SUITE_P(Cases, ConformerFiles, ::testing::ValuesIn(conformer_file_cases),
                           [](const auto& instance) { return std::string(instance.param.name); });

  // ---- Files that are no conformer sets, outputs that cannot be written ----

  struct FileCase
  {
    const char* name;
    std::vector<std::string> arguments; // after "table"; {FIRST} {SECOND} {FOLDER} {TABLE} {FULL}
    int status;
    const char* file;    // the file the ERROR line names
    const char* message; // part of the ERROR line
    rlim_t size_limit;   // bytes a file of the run may grow to; 0: no limit
  };

  void PrintTo(const FileCase& test, std::ostream* out) { *out << test.name; }

  const FileCase file_cases[] = {
    {"MissingFile", {"{FOLDER}/none.pdb", "{SECOND}", "-o", "{TABLE}"}, 1, "{FOLDER}/none.pdb",
     "does not exist", 0},
    {"Folder", {"{FIRST}", "{FOLDER}", "-o", "{TABLE}"}, 1, "{FOLDER}", "is a folder", 0},
    {"EmptyFile", {"{FOLDER}/empty.pdb", "{SECOND}", "-o", "{TABLE}"}, 1, "{FOLDER}/empty.pdb",
     "is empty", 0},
    {"BinaryFile", {"{FIRST}", "{FOLDER}/binary.pdb", "-o", "{TABLE}"}, 1, "{FOLDER}/binary.pdb",
     "NUL bytes", 0},
    {"OutputIsAnInput", {"{FIRST}", "{SECOND}", "-o", "{SECOND}"}, 2, "{SECOND}",
     "refusing to overwrite an input", 0},
    {"OutputOnAFullDisk", {"{FIRST}", "{SECOND}", "-o", "{FULL}"}, 1, "{FULL}",
     "No space left on device", 0},
    {"OutputFillsTheDiskMidTable", {"{FIRST}", "{SECOND}", "-o", "{TABLE}"}, 1, "{TABLE}",
     "cannot write table file", 200},
  };

  /// The device /dev/full: a private node of it when we may make one, else /dev/full itself.
  std::string fullDevice(const std::string& folder)
  {
    const std::string node = folder + "/full";
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
    {
      return node;
    }
    return "/dev/full";
  }

  /// Starts cpair with every file it writes limited to `limit` bytes (0: as we are).
  cli_testing::Run runLimited(const std::vector<std::string>& arguments, rlim_t limit)
  {
    if (limit == 0)
    {
      return runCpair(arguments);
    }
    rlimit saved = {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = limit;
    // A write beyond the limit then fails with EFBIG, as on a full disk, instead of a signal.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    cli_testing::Child child(arguments);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    return child.wait();
  }

  class FilesAndOutputs : public ::testing::TestWithParam<FileCase>
  {
  };

  TEST_P(FilesAndOutputs, AreRefusedAndLoseNothing)
  {
    const FileCase& test = GetParam();
    const CleanSets& clean = cleanSets();
    ASSERT_EQ(clean.problem, "");
    const cli_testing::ScratchFolder scratch(std::string("cli-bad-file-") + test.name);
    const cli_testing::ScratchFolder temporary(std::string("cli-bad-tmp-") + test.name);
    const std::string& folder = scratch.path();
    const std::map<std::string, std::string> paths = {
      {"{FIRST}", folder + "/first.pdb"}, {"{SECOND}", folder + "/second.pdb"},
      {"{TABLE}", folder + "/table.txt"}, {"{FOLDER}", folder}, {"{FULL}", fullDevice(folder)}};
    fs::copy_file(clean.first, paths.at("{FIRST}"));
    fs::copy_file(clean.second, paths.at("{SECOND}"));
    writeText(folder + "/empty.pdb", "");
    std::string binary;
    for (int k = 0; k < 4096; ++k)
    {
      binary += static_cast<char>((k * 151 + 7) % 256);
    }
    writeText(folder + "/binary.pdb", binary);
    writeText(paths.at("{TABLE}"), previous_table);
    const auto before = snapshot(folder);

    std::vector<std::string> arguments = {"table"};
    for (const std::string& argument : test.arguments)
    {
      arguments.push_back(substitute(argument, paths));
    }
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const cli_testing::Run run = runLimited(arguments, test.size_limit);
    old_tmpdir != nullptr ? ::setenv("TMPDIR", saved_tmpdir.c_str(), 1) : ::unsetenv("TMPDIR");

    expectOneErrorLine(run, test.status, substitute(test.file, paths), test.message);
    EXPECT_EQ(changedFiles(before, snapshot(folder)), std::vector<std::string>{});
    EXPECT_EQ(cli_testing::filesBesides(temporary.path(), {}), std::vector<std::string>{})
      << "a temporary file stays behind";
    if (substitute(test.file, paths) == paths.at("{FULL}"))
    {
      EXPECT_TRUE(fs::is_character_file(paths.at("{FULL}"))) << "the device was replaced";
    }
  }

  INSTANTIATE_TEST_SUITE_P(Cases, FilesAndOutputs, ::testing::ValuesIn(file_cases),
                           [](const auto& instance) { return std::string(instance.param.name); });

  // ---- Interrupted while writing ----

  TEST(InterruptedTable, KeepsTheOldTableAndLeavesNoTemporaryFile)
  {
    const cli_testing::ScratchFolder scratch("cli-bad-interrupted");
    const std::string& folder = scratch.path();
    const std::string rotamers = folder + "/rotamers.pdb";
    ASSERT_EQ(writeRotamers("I:53", 0, rotamers), "");
    // Eight numbered copies of all ARG rotamers: a table of some 400,000 pairs, about a second.
    Lines atoms;
    for (const std::string& line : splitLines(readFile(rotamers)))
    {
      if (isAtomRecord(line))
      {
        atoms.push_back(line);
      }
    }
    ASSERT_GT(atoms.size(), 0U);
    const int per_copy = residueNumber(atoms.back());
    Lines many;
    for (int copy = 0; copy < 8; ++copy)
    {
      for (std::string atom : atoms)
      {
        setField(atom, 23, formatted("%4d", residueNumber(atom) + copy * per_copy));
        many.push_back(atom);
      }
    }
    many.emplace_back("END");
    const std::string set = folder + "/many.pdb";
    writeText(set, joinLines(many));
    fs::remove(rotamers);
    const std::string table = folder + "/table.txt";
    writeText(table, previous_table);

    cli_testing::Child child({"table", set, set, "-o", table});
    // Wait for the table to be under way: its temporary file holds the header.
    bool writing = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing && std::chrono::steady_clock::now() < give_up)
    {
      for (const std::string& name : cli_testing::filesBesides(folder, {"many.pdb", "table.txt"}))
      {
        std::error_code error;
        writing = writing || fs::file_size(folder + "/" + name, error) > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(writing) << "the table was never started";
    ::kill(child.pid(), SIGINT);
    const cli_testing::Run run = child.wait();

    EXPECT_EQ(run.status, 130) << "not interrupted mid-table: " << run.err;
    EXPECT_EQ(readFile(table), previous_table);
    EXPECT_EQ(cli_testing::filesBesides(folder, {"many.pdb", "table.txt"}),
              std::vector<std::string>{});
  }
}
