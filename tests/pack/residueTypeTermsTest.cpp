// Reference energies by burial: the burial share, the interpolation between a type's exposed and
// buried energies, and the file of one or two columns.

#include <packError.h>
#include <residueTypeTerms.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace
{
  using cpair::pack::burialShare;
  using cpair::pack::referenceEnergy;

  TEST(ResidueTypeTerms, BurialShareIsLinearBetweenExposedAndBuriedCounts)
  {
    const std::vector<std::pair<double, double>> cases = {
      {0.0, 0.0}, {10.0, 0.0}, {11.0, 1.0 / 14.0}, {17.0, 0.5}, {24.0, 1.0}, {60.0, 1.0}};
    for (const auto& [neighbours, share] : cases)
    {
      EXPECT_DOUBLE_EQ(burialShare(neighbours), share) << neighbours;
    }
  }

  TEST(ResidueTypeTerms, ReferenceEnergyMovesFromExposedToBuried)
  {
    const std::map<std::string, double> exposed = {{"LEU", 1.0}, {"HIS", -2.0}, {"ASP", 0.5}};
    const std::map<std::string, double> buried = {{"LEU", 3.0}, {"HIS", 2.0}, {"GLY", 4.0}};
    struct Case
    {
      const char* residue;
      double burial;
      double expected;
    };
    const std::vector<Case> cases = {
      {"LEU", 0.0, 1.0}, {"LEU", 1.0, 3.0}, {"LEU", 0.25, 1.5},
      // An AMBER name finds its amino acid in both tables.
      {"HID", 0.5, 0.0},
      // Left out of the buried table: the exposed energy at every burial.
      {"ASP", 1.0, 0.5},
      // Left out of the exposed table: 0 there.
      {"GLY", 0.5, 2.0},
      {"TRP", 1.0, 0.0}};
    for (const Case& test : cases)
    {
      EXPECT_DOUBLE_EQ(referenceEnergy(exposed, buried, test.residue, test.burial), test.expected)
        << test.residue << " at " << test.burial;
    }
  }

  class EnergyFile : public ::testing::Test
  {
  protected:
    std::string write(const std::string& text)
    {
      std::ofstream(path_) << text;
      return path_;
    }
    void TearDown() override { std::remove(path_.c_str()); }

  private:
    // ctest runs the cases of this file at once: each writes a file of its own.
    std::string path_ = ::testing::TempDir() + "reference-energies-"
                        + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-"
                        + std::to_string(::getpid()) + ".txt";
  };

  TEST_F(EnergyFile, OneOrTwoColumnsPerType)
  {
    const cpair::pack::ReferenceEnergyTable table =
      cpair::pack::readReferenceEnergyTable(write("LEU 1.5 -2\n# note\nASP 0.25 # flat\n"));
    EXPECT_EQ(table.exposed, (std::map<std::string, double>{{"ASP", 0.25}, {"LEU", 1.5}}));
    EXPECT_EQ(table.buried, (std::map<std::string, double>{{"LEU", -2.0}}));
    EXPECT_EQ(cpair::pack::readReferenceEnergies(write("LEU 1.5 -2\n")),
              (std::map<std::string, double>{{"LEU", 1.5}}));
  }

  TEST_F(EnergyFile, BadLinesNameTheLine)
  {
    const std::vector<std::pair<std::string, std::string>> cases = {
      {"LEU 1 2 3\n", "line 1: not 'RES ENERGY' or 'RES EXPOSED BURIED'"},
      {"ALA 0\nLEU 1 x\n", "line 2: not 'RES ENERGY'"},
      {"LEU 1e999\n", "line 1: not 'RES ENERGY'"},
      {"LEU\n", "line 1: not 'RES ENERGY'"},
      {"HID 1 2\n", "'HID' is not one of the twenty"},
      {"LEU 1\nLEU 2 3\n", "line 2: LEU is given twice"}};
    for (const auto& [text, message] : cases)
    {
      try
      {
        cpair::pack::readReferenceEnergyTable(write(text));
        ADD_FAILURE() << "accepted: " << text;
      }
      catch (const cpair::pack::PackError& error)
      {
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos)
          << text << ": " << error.what();
      }
    }
    // Rotamer factors keep one column.
    EXPECT_THROW(cpair::pack::readRotamerFactors(write("LEU 1 2\n")), cpair::pack::PackError);
  }
}
