// Names from a structure file in the file names of a run folder, and the run folder's paths
// in messages.

#include <runFolder.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
  using cpair::pack::fileNameComponent;
  using cpair::pack::shownOutputPaths;

  struct NameCase
  {
    std::string name;
    std::string safe;
  };

  class FileNameComponent : public ::testing::TestWithParam<NameCase>
  {
  };

  TEST_P(FileNameComponent, EscapesAllButASafeAlphabet)
  {
    EXPECT_EQ(fileNameComponent(GetParam().name), GetParam().safe);
  }

  INSTANTIATE_TEST_SUITE_P(
    Names, FileNameComponent,
    ::testing::Values(
      // What real structures hold stays as it was: the names of a normal run do not change.
      NameCase{"I_53", "I_53"}, NameCase{"ARG", "ARG"}, NameCase{"A_-3B", "A_-3B"},
      NameCase{"_+_12", "_+_12"},
      NameCase{"../../outside/C", "%2E%2E%2F%2E%2E%2Foutside%2FC"},
      NameCase{"/", "%2F"}, NameCase{".hidden", "%2Ehidden"}, NameCase{"a.b", "a%2Eb"},
      NameCase{"a b", "a%20b"}, NameCase{std::string("a\0b", 3), "a%00b"},
      NameCase{"\xc3\xa9", "%C3%A9"}, NameCase{"100%", "100%25"}, NameCase{"a\\b\n", "a%5Cb%0A"},
      NameCase{"", ""}));

  TEST(FileNameComponent, DifferentNamesGiveDifferentFileNames)
  {
    // '%' is escaped itself, so an escaped name cannot pass for another name.
    EXPECT_NE(fileNameComponent("%2F"), fileNameComponent("/"));
    EXPECT_NE(fileNameComponent("A%20"), fileNameComponent("A "));
  }

  TEST(ShownOutputPaths, NameTheFileInTheOutputFolder)
  {
    EXPECT_EQ(shownOutputPaths("cannot write unary energy file 'out/.cpair-staging.Ab12Cd/unary.txt': "
                               "No space left on device"),
              "cannot write unary energy file 'out/unary.txt': No space left on device");
    EXPECT_EQ(shownOutputPaths("cannot write problem file "
                               "'/runs/x/.cpair-staging.Ab12Cd/.problem.cfn.Zx81Qa'"),
              "cannot write problem file '/runs/x/problem.cfn'");
    EXPECT_EQ(shownOutputPaths("cannot write table file "
                               "'o/.cpair-staging.Ab12Cd/tables/.I_50_ASP-I_53_ARG.txt.u7Yt0p': "
                               "File too large"),
              "cannot write table file 'o/tables/I_50_ASP-I_53_ARG.txt': File too large");
    EXPECT_EQ(shownOutputPaths("cannot write summary file 'o/.cpair-staging.Ab12Cd/summary.txt': "
                               "cannot create a file in 'o/.cpair-staging.Ab12Cd': No space left"),
              "cannot write summary file 'o/summary.txt': cannot create a file in 'o': No space "
              "left");
    EXPECT_EQ(shownOutputPaths("structure file 'in/.x.pdb.abcdef' is empty"),
              "structure file 'in/.x.pdb.abcdef' is empty");
  }
}
