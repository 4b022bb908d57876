// cpair table through the built binary: the bytes the library writes for the same options, the
// table on standard output, the help's defaults, and every kind of error with its exit status,
// leaving an existing table as it was and no temporary file behind (also when interrupted).

#include "runCpair.h"
#include "testStructures.h"

#include <conformerPairEnergyCalculator.h>
#include <esScoringComponent.h>
#include <vdwComponent.h>

#include <BALL/DATATYPE/options.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using cli_testing::runCpair;
using testing_support::readFile;

namespace fs = std::filesystem;

namespace
{
  // Put in place of the output before a run that has to fail, so that any write to the output file
  // shows as a changed text.
  constexpr const char* previous_table = "previous table\n";

  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before cpair starts.
  void writeText(const std::string& path, const std::string& text)
  {
    std::ofstream(path, std::ios::binary) << text;
  }

  /// The two conformer sets of the tests: six ARG I:53 rotamers (rows), four ASP I:50 (columns).
  class TableCommand : public ::testing::Test
  {
  protected:
    // GoogleTest calls this once for each suite built on this class, so both TableCommand and
    // TableCommandSameBytes make their inputs anew. The suites run one after the other and can
    // therefore share the static pointer.
    static void SetUpTestSuite()
    {
      // Has to come first: first() and second() below dereference the pointer.
      inputs_ = new std::string(cli_testing::scratch("cli-table-inputs"));
      testing_support::writeConformers(testing_support::rotamers(53, 6), first());
      testing_support::writeConformers(testing_support::rotamers(50, 4), second());
    }
    static void TearDownTestSuite()
    {
      // The folder goes before the string that holds its path.
      fs::remove_all(*inputs_);
      delete inputs_;
      inputs_ = nullptr;
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, as the pointer is null outside
    // them.
    static std::string first() { return *inputs_ + "/arg53.pdb"; }
    static std::string second() { return *inputs_ + "/asp50.pdb"; }

    /// The table the library writes for these options, called directly.
    static std::string libraryTable(const BALL::Options& options, bool components,
                                    float es_weight)
    {
      // Each call uses the same file name and removes the file once it is read, so calls must
      // follow one another and not overlap.
      const std::string path = *inputs_ + "/library-table.txt";
      ConformerPairEnergyCalculator calculator(first(), second(), path, options);
      // The weight is an argument here and not one of the BALL options, which is why SameBytesCase
      // carries it, like `components`, in a field of its own.
      calculator.calculateEnergies(components, es_weight);
      std::string table = readFile(path);
      fs::remove(path);
      return table;
    }

    static std::string* inputs_;
  };

  std::string* TableCommand::inputs_ = nullptr;

  struct SameBytesCase
  {
    const char* name;
    // `arguments` on one side and `options`, `components` and `es_weight` on the other state the
    // same settings twice, for the program and for the library. A change to one side has to be
    // made on the other, or the tables differ.
    std::vector<std::string> arguments;
    std::function<void(BALL::Options&)> options; // the library options they stand for
    bool components;
    float es_weight;
  };

  // Cases print as their names in test listings.
  template <typename Case>
  void printCase(const Case& test, std::ostream* out)
  {
    *out << test.name;
  }

  // For cases that keep the library's defaults or change only what is passed beside the options.
  void noOptions(BALL::Options&) {}

  // The last two cases cover --option KEY=VALUE: it must reach the same settings as the named
  // options, and where both set the cutoff, to 4 and to 6, the table must be the one for 6.
  const SameBytesCase same_bytes_cases[] = {
    {"Defaults", {}, noOptions, false, 1.0F},
    {"ComponentsWeighted", {"--components", "--es-weight", "0.5"}, noOptions, true, 0.5F},
    {"TotalsWeighted", {"--es-weight", "2"}, noOptions, false, 2.0F},
    {"Physics",
     {"--vdw-method", "softened", "--softening-limit", "2", "--cutoff", "4", "--radius-scaling",
      "1.1", "--dielectric", "constant"},
     [](BALL::Options& options) {
       // Method 1 is what the word "softened" on the command line stands for; 0 is "plain".
       options.setInteger(VDWComponent::Option::VDW_METHOD, 1);
       options.setReal(VDWComponent::Option::VDW_SOFTENING_LIMIT, 2.0);
       options.setReal(VDWComponent::Option::DISTANCE_CUTOFF, 4.0);
       options.setReal(VDWComponent::Option::VDW_RADIUS_SCALING, 1.1);
       options.setBool(ESScoringComponent::Option::DISTANCE_DEPENDENT_DIELECTRIC, false);
     },
     false, 1.0F},
    {"AnyKey", {"--option", "distance_cutoff=4", "--option", "vdw_method=1"},
     [](BALL::Options& options) {
       options.setReal(VDWComponent::Option::DISTANCE_CUTOFF, 4.0);
       options.setInteger(VDWComponent::Option::VDW_METHOD, 1);
     },
     false, 1.0F},
    {"NamedOptionWinsOverAnyKey", {"--option", "distance_cutoff=4", "--cutoff", "6"},
     [](BALL::Options& options) { options.setReal(VDWComponent::Option::DISTANCE_CUTOFF, 6.0); },
     false, 1.0F},
  };

  // GoogleTest finds PrintTo through the namespace of its argument, so each case type needs its
  // own overload here, next to the type.
  void PrintTo(const SameBytesCase& test, std::ostream* out) { printCase(test, out); }

  // Takes the input files from TableCommand and adds the parameter. WithParamInterface is used
  // because TableCommand is already a ::testing::Test, and TestWithParam would bring in a second
  // one.
  class TableCommandSameBytes : public TableCommand,
                                public ::testing::WithParamInterface<SameBytesCase>
  {
  };

  TEST_P(TableCommandSameBytes, WritesTheBytesOfTheLibrary)
  {
    const SameBytesCase& test = GetParam();
    BALL::Options options;
    test.options(options);
    const std::string expected = libraryTable(options, test.components, test.es_weight);
    if (test.arguments.size() > 0)
    {
      // Otherwise the case could not tell a dropped option from a passed one.
      ASSERT_NE(expected, libraryTable(BALL::Options(), false, 1.0F)) << "options without effect";
    }

    const cli_testing::ScratchFolder scratch(std::string("cli-same-") + test.name);
    const std::string& folder = scratch.path();
    const std::string output = folder + "/table.txt";
    std::vector<std::string> arguments = {"table", first(), second(), "-o", output};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    const cli_testing::Run run = runCpair(arguments);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(output), expected);
    // Anything else in the folder would be a temporary file left behind.
    EXPECT_EQ(cli_testing::filesBesides(folder, {"table.txt"}), std::vector<std::string>{});
    // A new file's permissions, not those of a private temporary file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can only be read by setting it, so it was set to 0 and put back at once. With a
    // mask of 022 the expected mode is 0666 & ~022 = 0644.
    EXPECT_EQ(static_cast<mode_t>(fs::status(output).permissions()), 0666 & ~mask);
  }

  INSTANTIATE_TEST_SUITE_P(Options, TableCommandSameBytes, ::testing::ValuesIn(same_bytes_cases),
                           [](const auto& instance) { return std::string(instance.param.name); });

  TEST_F(TableCommand, DashWritesTheTableToStandardOutputOnly)
  {
    const cli_testing::ScratchFolder scratch("cli-stdout");
    const std::string& folder = scratch.path();
    const char* old_tmpdir = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may no longer be valid after setenv.
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    // The child inherits TMPDIR, so a temporary copy made there lands in the empty scratch folder,
    // where a leftover can be seen.
    const cli_testing::Run run = runCpair({"table", first(), second(), "-o", "-", "--components"});
    // Put back before the first ASSERT, which could leave the test early and let later tests run
    // with the changed variable. A variable that was not set is removed again and not set to "".
    old_tmpdir ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, libraryTable(BALL::Options(), true, 1.0F));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(cli_testing::filesBesides(folder, {}), std::vector<std::string>{})
      << "the temporary copy stays behind";
    // "-" must not be taken for the name of a file in the working directory.
    EXPECT_FALSE(fs::exists("-"));
  }

  /// The help block of one option: the words of its line and of the wrapped lines below.
  std::string optionHelp(const std::string& help, const std::string& flag)
  {
    std::istringstream in(help);
    std::string block;
    bool inside = false;
    for (std::string line; std::getline(in, line);)
    {
      // A new option is recognised by two blanks and a dash; other lines belong to the option
      // above them.
      const bool starts_option = line.rfind("  -", 0) == 0;
      if (starts_option)
      {
        // The blank after the flag keeps a longer flag with the same beginning from matching.
        inside = line.rfind("  " + flag + " ", 0) == 0;
      }
      std::istringstream words(line);
      for (std::string word; inside && words >> word;)
      {
        // Words are joined by single blanks, so a phrase such as "(default 1.1)" is found even
        // where the help wraps it over two lines. A flag that is not in the help gives "".
        block += word + " ";
      }
    }
    return block;
  }

  // Default stream formatting writes 2.0F as "2" and 1.1F as "1.1", the form looked for in the
  // help; std::to_string would give "2.000000".
  std::string text(float value)
  {
    std::ostringstream out;
    out << value;
    return out.str();
  }

  TEST(TableCommandThreads, WriteTheFileOfOneThread)
  {
    // 648 x 648 pairs: two blocks of rows, each spread over the threads.
    const cli_testing::ScratchFolder scratch("cli-table-threads");
    const std::string& folder = scratch.path();
    std::vector<BALL::Residue> many;
    const std::vector<BALL::Residue> arginines = testing_support::rotamers(53, 81);
    for (int copy = 0; copy < 8; ++copy)
    {
      // Eight copies of 81 rotamers make the 648 conformers, used for both rows and columns.
      many.insert(many.end(), arginines.begin(), arginines.end());
    }
    const std::string set = folder + "/many.pdb";
    testing_support::writeConformers(many, set);
    for (const bool components : {false, true})
    {
      std::string one_thread;
      // The empty string stands for a run without --threads. "1" has to come first, because the
      // first table becomes the reference for the others.
      for (const char* threads : {"1", "3", ""})
      {
        const std::string output = folder + "/table-" + threads + ".txt";
        std::vector<std::string> arguments = {"table", set, set, "-o", output};
        if (*threads != '\0')
        {
          arguments.insert(arguments.end(), {"--threads", threads});
        }
        if (components)
        {
          arguments.emplace_back("--components");
        }
        const cli_testing::Run run = runCpair(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string table = readFile(output);
        if (one_thread.empty())
        {
          one_thread = table;
          // 648 rows and one line more. The check on the reference also rules out that two empty
          // or cut-off tables pass as equal.
          ASSERT_EQ(std::count(table.begin(), table.end(), '\n'), 649);
        }
        else
        {
          // Compares inside EXPECT_TRUE, since EXPECT_EQ would print both large tables on a
          // difference.
          EXPECT_TRUE(table == one_thread) << "--threads '" << threads << "' components "
                                           << components;
        }
      }
    }
  }

  TEST(TableHelp, ShowsTheLibraryDefaults)
  {
    using Defaults = VDWComponent::DefaultOptions;
    using ESDefaults = ESScoringComponent::DefaultOptions;
    // Built from the library's constants, so a default changed there without the help following
    // makes this test fail. The weight is not among those options, hence the literal "1".
    const std::map<std::string, std::string> defaults = {
      {"--vdw-method", Defaults::VDW_METHOD == 0 ? "plain" : "softened"},
      {"--softening-limit", text(Defaults::VDW_SOFTENING_LIMIT)},
      {"--cutoff", text(Defaults::DISTANCE_CUTOFF)},
      {"--radius-scaling", text(Defaults::VDW_RADIUS_SCALING)},
      {"--dielectric", ESDefaults::DISTANCE_DEPENDENT_DIELECTRIC ? "distance" : "constant"},
      {"--ff-params", Defaults::FF_PARAM_FILE},
      {"--atom-types", Defaults::ATOM_TYPES_FILE},
      {"--charges", ESDefaults::CHARGES_FILE},
      {"--es-weight", "1"},
    };
    const cli_testing::Run run = runCpair({"table", "--help"});
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: cpair table"), std::string::npos) << run.out;
    for (const auto& [flag, value] : defaults)
    {
      const std::string block = optionHelp(run.out, flag);
      ASSERT_NE(block, "") << flag << " is not in the help:\n" << run.out;
      // The closing parenthesis is part of the search, so a default of "2" does not match
      // "(default 20)".
      EXPECT_NE(block.find("(default " + value + ")"), std::string::npos) << block;
    }
    EXPECT_NE(optionHelp(run.out, "--cutoff").find("Angstrom"), std::string::npos);
    EXPECT_NE(optionHelp(run.out, "--softening-limit").find("kcal/mol"), std::string::npos);
  }

  struct ErrorCase
  {
    const char* name;
    std::vector<std::string> arguments; // {FIRST}, {SECOND}, {FOLDER} stand for the paths
    // 1 when the work itself fails, as with a missing file, 2 when the command line is refused.
    // With 2 the test also expects the hint to --help.
    int status;
    const char* message; // part of the one ERROR line
  };

  const ErrorCase error_cases[] = {
    {"MissingInput", {"{FOLDER}/none.pdb", "{SECOND}", "-o", "{FOLDER}/table.txt"}, 1,
     "conformer file '{FOLDER}/none.pdb' does not exist"},
    {"EmptyInput", {"{FIRST}", "{FOLDER}/empty.pdb", "-o", "{FOLDER}/table.txt"}, 1,
     "'{FOLDER}/empty.pdb' is empty"},
    {"BinaryInput", {"{FOLDER}/binary.pdb", "{SECOND}", "-o", "{FOLDER}/table.txt"}, 1,
     "'{FOLDER}/binary.pdb': line 1: NUL bytes"},
    {"FolderAsInput", {"{FOLDER}", "{SECOND}", "-o", "{FOLDER}/table.txt"}, 1,
     "'{FOLDER}' is a folder"},
    {"UnknownAtom", {"{FOLDER}/unknown-atom.pdb", "{SECOND}", "-o", "{FOLDER}/table.txt"}, 1,
     "QQ"},
    {"MissingChargesFile",
     {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--charges", "{FOLDER}/none.ini"}, 1,
     "{FOLDER}/none.ini"},
    {"MissingParameterFile",
     {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--ff-params", "{FOLDER}/none.ini"}, 1,
     "{FOLDER}/none.ini"},
    {"MissingAtomTypesFile",
     {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--atom-types", "{FOLDER}/none.ini"}, 1,
     "{FOLDER}/none.ini"},
    {"OutputIsAnInput", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/./second.pdb"}, 2, "is the input file '{SECOND}'"},
    {"OutputLinksToAnInput", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/link.pdb"}, 2,
     "is the input file '{FIRST}'"},
    {"OutputFolderMissing", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/none/table.txt"}, 1,
     "'{FOLDER}/none'"},
    {"OutputUnderAFile", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/empty.pdb/table.txt"}, 1,
     "Not a directory"},
    {"OutputIsAFolder", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}"}, 1, "is a folder"},
    {"UnknownOption", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--bogus"}, 2,
     "--bogus"},
    {"BadNumber", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--cutoff", "4A"}, 2,
     "--cutoff: '4A' is not a number"},
    {"NotFiniteNumber", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--es-weight", "inf"},
     2, "--es-weight: 'inf' is not a finite number"},
    {"NumberOutOfRange",
     {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--radius-scaling", "0"}, 2,
     "--radius-scaling: '0' is not a number greater than 0 and at most 2"},
    {"BadChoice", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--vdw-method", "soft"}, 2,
     "{plain,softened}"},
    {"BadSetting", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--option", "cutoff"}, 2,
     "'cutoff' is not KEY=VALUE"},
    {"NoOutput", {"{FIRST}", "{SECOND}"}, 2, "--output is required"},
    {"NoThreads", {"{FIRST}", "{SECOND}", "-o", "{FOLDER}/table.txt", "--threads", "0"}, 2,
     "--threads: '0' is not a whole number greater than 0"},
  };

  std::string substitute(std::string text, const std::map<std::string, std::string>& paths)
  {
    for (const auto& [key, value] : paths)
    {
      // Goes on searching behind the inserted value, so a path that happened to contain a
      // placeholder would not be replaced again without end.
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  void PrintTo(const ErrorCase& test, std::ostream* out) { printCase(test, out); }

  class TableCommandErrors : public ::testing::TestWithParam<ErrorCase>
  {
  };

  TEST_P(TableCommandErrors, OneLineExitStatusAndNothingWritten)
  {
    const ErrorCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-error-") + test.name);
    const std::string& folder = scratch.path();
    // The names are fixed: the case OutputIsAnInput reaches the second file as
    // "{FOLDER}/./second.pdb", a different spelling of the same path.
    const std::string first = folder + "/first.pdb";
    const std::string second = folder + "/second.pdb";
    testing_support::writeConformers(testing_support::rotamers(53, 2), first);
    testing_support::writeConformers(testing_support::rotamers(50, 2), second);
    writeText(folder + "/empty.pdb", "");
    std::string binary;
    for (int k = 0; k < 4096; ++k)
    {
      binary += static_cast<char>((k * 37) % 256);
    }
    writeText(folder + "/binary.pdb", binary);
    std::string unknown = readFile(first);
    // Old and new text are both five characters, so the columns behind the name stay in place. The
    // new text does not match the search, so starting again at the same position moves on.
    for (auto at = unknown.find(" NH1 "); at != std::string::npos; at = unknown.find(" NH1 ", at))
    {
      unknown.replace(at, 5, " QQ  ");
    }
    writeText(folder + "/unknown-atom.pdb", unknown);
    // Writing through this link would overwrite first.pdb, which the case OutputLinksToAnInput
    // must see refused.
    fs::create_symlink(first, folder + "/link.pdb");
    writeText(folder + "/table.txt", previous_table);

    // Name and content of each file before the run. link.pdb is read through to its target, so a
    // write through the link would change two entries.
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(folder))
    {
      before[entry.path().filename().string()] = readFile(entry.path().string());
    }

    const std::map<std::string, std::string> paths = {
      {"{FIRST}", first}, {"{SECOND}", second}, {"{FOLDER}", folder}};
    std::vector<std::string> arguments = {"table"};
    for (const std::string& argument : test.arguments)
    {
      arguments.push_back(substitute(argument, paths));
    }
    const cli_testing::Run run = runCpair(arguments);

    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(run.out, "");
    const auto errors = cli_testing::linesStartingWith(run.err, "ERROR: ");
    ASSERT_EQ(errors.size(), 1U) << run.err;
    EXPECT_NE(errors[0].find(substitute(test.message, paths)), std::string::npos) << errors[0];
    const bool hints = run.err.find("Try 'cpair table --help'") != std::string::npos;
    // The hint to --help has to appear for status 2 and must be absent for status 1.
    EXPECT_EQ(hints, test.status == 2) << run.err;

    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(folder))
    {
      after[entry.path().filename().string()] = readFile(entry.path().string());
    }
    // One comparison of the two maps covers a changed input, a lost or overwritten table and a
    // temporary file left behind.
    EXPECT_EQ(after, before) << "files changed, appeared or vanished";
  }

  INSTANTIATE_TEST_SUITE_P(Cases, TableCommandErrors, ::testing::ValuesIn(error_cases),
                           [](const auto& instance) { return std::string(instance.param.name); });

  TEST(TableCommandPermissions, UnwritableOutputFolderIsAFailure)
  {
    // Permission bits do not hold root back, so the run would succeed and the test would fail for
    // no reason.
    if (::geteuid() == 0)
    {
      GTEST_SKIP() << "root writes into any folder";
    }
    const cli_testing::ScratchFolder scratch("cli-read-only");
    const std::string& folder = scratch.path();
    const std::string first = folder + "/first.pdb";
    testing_support::writeConformers(testing_support::rotamers(53, 2), first);
    writeText(folder + "/table.txt", previous_table);
    // Without the write bit no file can be created or renamed in the folder. Read and execute
    // stay, so that cpair can still open first.pdb in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

    const cli_testing::Run run = runCpair({"table", first, first, "-o", folder + "/table.txt"});
    // Put back before the checks, so that the folder can be emptied again whatever they find.
    fs::permissions(folder, fs::perms::owner_all);

    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(folder + "/table.txt"), previous_table);
    EXPECT_EQ(cli_testing::filesBesides(folder, {"first.pdb", "table.txt"}),
              std::vector<std::string>{});
  }

  struct SignalCase
  {
    const char* name;
    int signal_number;
    // The shell's convention of 128 plus the signal's number: SIGINT is 2, giving 130, and SIGTERM
    // 15, giving 143.
    int status;
  };

  void PrintTo(const SignalCase& test, std::ostream* out) { printCase(test, out); }

  class TableCommandInterrupted : public ::testing::TestWithParam<SignalCase>
  {
  };

  TEST_P(TableCommandInterrupted, RemovesItsTemporaryFileAndKeepsTheTable)
  {
    const SignalCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-signal-") + test.name);
    const std::string& folder = scratch.path();
    // Big enough sets that the run, on all cores, lasts well beyond the moment its temporary
    // file appears.
    std::vector<BALL::Residue> many;
    const std::vector<BALL::Residue> arginines = testing_support::rotamers(53, 81);
    for (int copy = 0; copy < 24; ++copy)
    {
      // 24 copies of 81 rotamers are 1944 conformers, about 3.8 million pairs with the set against
      // itself.
      many.insert(many.end(), arginines.begin(), arginines.end());
    }
    const std::string set = folder + "/many.pdb";
    testing_support::writeConformers(many, set);
    writeText(folder + "/table.txt", previous_table);

    // Runs beside the test, which has to watch the folder and send the signal while the command is
    // still at work.
    cli_testing::Child child({"table", set, set, "-o", folder + "/table.txt"});
    bool seen = false;
    // The steady clock is not moved by changes to the system time. The limit of 20 seconds keeps
    // the loop from running forever if no file appears.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < give_up)
    {
      // The input set and the old table are the only files the test put there, so any other name
      // is the run's temporary file.
      seen = !cli_testing::filesBesides(folder, {"many.pdb", "table.txt"}).empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen) << "no temporary file appeared";
    // Lets the run get further past the creation of the file, so that the signal does not arrive
    // at that very moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(child.pid(), test.signal_number);
    // Collects the exit status; the folder may be checked only after the process has ended, since
    // it removes its file on the way out.
    const cli_testing::Run run = child.wait();

    EXPECT_EQ(run.status, test.status) << run.err;
    // The old text must still be complete: an interrupted run may have written to its temporary
    // file, but not to the table.
    EXPECT_EQ(readFile(folder + "/table.txt"), previous_table);
    EXPECT_EQ(cli_testing::filesBesides(folder, {"many.pdb", "table.txt"}),
              std::vector<std::string>{});
  }

  INSTANTIATE_TEST_SUITE_P(Signals, TableCommandInterrupted,
                           ::testing::Values(SignalCase{"Interrupt", SIGINT, 130},
                                             SignalCase{"Terminate", SIGTERM, 143}),
                           [](const auto& instance) { return std::string(instance.param.name); });
}
