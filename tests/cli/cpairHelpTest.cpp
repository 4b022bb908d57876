// The top level of cpair: the subcommand list, which every listed subcommand answers, the
// version, and an unknown subcommand.

#include "runCpair.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using cli_testing::runCpair;

namespace
{
  /// The names of the "Subcommands:" block of the top-level help.
  std::vector<std::string> listedSubcommands(const std::string& help)
  {
    std::istringstream in(help);
    std::vector<std::string> names;
    bool inside = false;
    for (std::string line; std::getline(in, line);)
    {
      if (line == "Subcommands:")
      {
        inside = true;
      }
      else if (inside && line.rfind("  ", 0) == 0)
      {
        std::istringstream words(line);
        std::string name;
        words >> name;
        names.push_back(name);
      }
      else if (inside)
      {
        break;
      }
    }
    return names;
  }

  TEST(CpairHelp, ListsTheSubcommandsAndEachAnswersHelp)
  {
    for (const char* flag : {"--help", "-h"})
    {
      const cli_testing::Run run = runCpair({flag});
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<std::string> names = listedSubcommands(run.out);
      EXPECT_EQ(names,
                (std::vector<std::string>{"conformers", "table", "pack", "score", "plot", "report"}))
        << run.out;
      for (const std::string& name : names)
      {
        const cli_testing::Run sub = runCpair({name, "--help"});
        EXPECT_EQ(sub.status, 0) << name << ": " << sub.err;
        EXPECT_NE(sub.out.find("Usage: cpair " + name + " [OPTIONS]"), std::string::npos)
          << sub.out;
        EXPECT_EQ(sub.err, "");
      }
    }
  }

  TEST(CpairHelp, VersionAtTopLevelAndInSubcommands)
  {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, {"-V"}, {"table", "--version"},
          {"conformers", "-V"}})
    {
      const cli_testing::Run run = runCpair(arguments);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "cpair " CPAIR_VERSION "\n") << arguments.front();
    }
  }

  TEST(CpairHelp, UnknownOrMissingSubcommandIsAUsageError)
  {
    const cli_testing::Run unknown = runCpair({"tables"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "ERROR: unknown subcommand 'tables'\nTry 'cpair --help'\n");

    const cli_testing::Run none = runCpair({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(listedSubcommands(none.err),
              (std::vector<std::string>{"conformers", "table", "pack", "score", "plot", "report"}));
  }
}
