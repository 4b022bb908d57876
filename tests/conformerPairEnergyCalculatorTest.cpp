// The pair energy table: its layout in both forms against an independent rebuild from
// ConformerPairScore on fresh molecules (labels, fields and widths exactly; the values, which
// the table computes row at a time in single precision, within 2e-5 max(|E|, 1 kcal/mol)),
// the electrostatic weight, the scaffold's carried-over positions, and the errors that must
// leave an existing table as it was.

#include "testStructures.h"

#include <backboneAtoms.h>
#include <conformerPairEnergyCalculator.h>
#include <conformerPairScore.h>
#include <ballData.h>
#include <pairTableError.h>

#include <BALL/FORMAT/parameterSection.h>
#include <BALL/FORMAT/parameters.h>
#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/chain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using testing_support::readFile;
using testing_support::rotamers;
using testing_support::writeConformers;

namespace
{
  using Conformers = std::vector<BALL::Residue>;

  // The total is kept in double while the components are narrowed to float, which matters once a
  // weight is applied: expectedTable then rebuilds the total from the two floats.
  struct Energies
  {
    double total;
    float vdw;
    float es;
  };

  /// ConformerPairScore on two freshly built molecules, no scaffold involved.
  Energies freshPair(const BALL::Residue& row, const BALL::Residue& column, const BALL::Options& options)
  {
    BALL::Molecule first;
    BALL::Molecule second;
    testing_support::isolate(row, first);
    testing_support::isolate(column, second);
    // The options parameter is const, so the score gets its own copy and the caller's options stay
    // the same for the next cell.
    BALL::Options copy(options);
    ConformerPairScore score(first, second, copy);
    // The score is calculated before the getters are read, and the three values come from one
    // score object, so they describe the same pair of molecules.
    const double total = score.calculateScore();
    return {total, static_cast<float>(score.getVDWScore()), static_cast<float>(score.getESScore())};
  }

  // The width is a minimum: 1234567.8 at width 10 gives the 12 characters 1234567.8000, nothing
  // cut off. A tiny negative value such as -1e-9 comes out as -0.0000, sign kept.
  std::string fixed(double value, int width)
  {
    std::ostringstream out;
    out << std::fixed << std::setprecision(4) << std::setw(width) << value;
    return out.str();
  }

  /// The table as its format prescribes, from energies computed per cell by `cell`.
  std::string expectedTable(const Conformers& rows, const Conformers& columns, bool components,
                            float es_weight,
                            const std::function<Energies(std::size_t, std::size_t)>& cell)
  {
    std::ostringstream out;
    // Column labels take their name from the first column residue, so columns must not be empty.
    // Row labels below use each row's own name and ID instead.
    const std::string name = columns.front().getName();
    // Column numbers start at 1 and count positions, not residue IDs. With tabs on both sides of a
    // label, two ASP columns give a tab, ASP_1_Total, two tabs, ASP_2_Total and a tab.
    for (std::size_t k = 1; k <= columns.size(); ++k)
    {
      out << (components ? "\t" + name + "_" + std::to_string(k) + "_vdW\t\t" + name + "_"
                             + std::to_string(k) + "_ES\t"
                         : "\t" + name + "_" + std::to_string(k) + "_Total\t");
    }
    out << '\n';
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
      out << rows[r].getName() << '_' << rows[r].getID();
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        Energies e = cell(r, c);
        // A weight of exactly 1 keeps the double total as it was calculated. Any other weight, NaN
        // included because NaN compares unequal to 1, scales the float component first and then
        // adds the two floats in double. With weight 0 and finite energies the total is the van
        // der Waals part alone.
        if (es_weight != 1.0F)
        {
          e.es = e.es * es_weight;
          e.total = static_cast<double>(e.vdw) + static_cast<double>(e.es);
        }
        // The space before each field is written outside its width, so fields stay apart even when
        // a value outgrows its 10 or 11 characters.
        out << ' ' << (components ? fixed(e.vdw, 10) + " " + fixed(e.es, 10) : fixed(e.total, 11));
      }
      out << '\n';
    }
    return out.str();
  }

  /** How far a written table is from the expected one: the largest cell deviation in units of
      its allowance, 2e-5 max(|E|, 1 kcal/mol) plus the 1e-4 that rounding both to four
      decimals may add. Everything else (header, labels, number and width of the fields) must
      be the same; a difference there is reported in `layout`. */
  double tableDeviation(const std::string& written, const std::string& expected,
                        std::string& layout)
  {
    // The caller passes an empty layout, since it is written only on a difference. When a missing
    // line or a wrong length ends the comparison early, the returned deviation covers just the
    // cells read until then.
    std::istringstream written_lines(written);
    std::istringstream expected_lines(expected);
    std::string got;
    std::string want;
    double worst = 0.0;
    for (std::size_t line = 0; std::getline(expected_lines, want); ++line)
    {
      if (!std::getline(written_lines, got))
      {
        layout = "line " + std::to_string(line) + " missing";
        return worst;
      }
      // The header must match byte for byte. A data line is compared by length here, because its
      // last digits may differ within the allowance while a change of field width must still show
      // up.
      if (line == 0 ? got != want : got.size() != want.size())
      {
        layout = "line " + std::to_string(line) + ": '" + got + "' for '" + want + "'";
        return worst;
      }
      std::istringstream got_fields(got);
      std::istringstream want_fields(want);
      std::string got_field;
      std::string want_field;
      for (std::size_t field = 0; want_fields >> want_field; ++field)
      {
        got_fields >> got_field;
        // Field 0 of a data line is the row label and is compared as text. A wrong label is noted
        // in layout but does not end the scan, so the worst deviation still takes in the cells
        // after it.
        if (field == 0 || line == 0)
        {
          if (got_field != want_field)
          {
            layout = "line " + std::to_string(line) + ": field '" + got_field + "' for '"
                     + want_field + "'";
          }
          continue;
        }
        const double e = std::stod(want_field);
        // For E = -100 the allowance is 2e-5 * 100 + 1e-4 = 0.0021. For E = 0.3 the floor of 1
        // applies and it is 0.00012. A deviation of 1.0 is therefore exactly at the limit,
        // whatever the size of the energy.
        const double allowance = 2e-5 * std::max(std::fabs(e), 1.0) + 1e-4;
        const double deviation = std::fabs(std::stod(got_field) - e) / allowance;
        // Two NaN cells agree and leave the worst value alone. A NaN on one side only counts as
        // infinitely far off, and so does an infinite cell: with an infinite expectation the
        // quotient is itself NaN, though neither field need be. The result can thus never be NaN,
        // which would slip through the comparison in tablesAgree.
        worst = std::isnan(deviation) ? (std::isnan(e) && std::isnan(std::stod(got_field))
                                           ? worst
                                           : INFINITY)
                                      : std::max(worst, deviation);
      }
    }
    // The loop above runs over the expected lines only, so surplus lines in the written table have
    // to be looked for separately.
    if (std::getline(written_lines, got))
    {
      layout = "extra line '" + got + "'";
    }
    return worst;
  }

  ::testing::AssertionResult tablesAgree(const std::string& written, const std::string& expected)
  {
    std::string layout;
    const double deviation = tableDeviation(written, expected, layout);
    // Either finding is enough to fail: a layout difference with perfect numbers, or one cell
    // beyond its allowance in a perfect layout. Both tables go into the failure message.
    if (!layout.empty() || deviation > 1.0)
    {
      return ::testing::AssertionFailure()
             << (layout.empty() ? "" : layout + "\n") << "worst cell at " << deviation
             << " of its allowance\n"
             << written << "expected\n"
             << expected;
    }
    return ::testing::AssertionSuccess();
  }

  // Shared ground of the table tests. Conformers are written with write(), which also aligns the
  // vectors in memory with the files, then table() runs a calculation on those files. Expected
  // values must be computed after write(), or they would rest on unrounded positions.
  class TableFixture : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // The folder is named after the running test, which for a parameterized test includes the
      // suffix of its case, so that files of different tests do not mix.
      folder_ = testing_support::scratchFolder(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    /// Writes the conformers and replaces them by what the file holds (PDB rounds positions).
    std::string write(Conformers& conformers, const std::string& name)
    {
      const std::string path = folder_ + "/" + name;
      writeConformers(conformers, path);
      // PDB coordinates have three decimals, so a position of 1.23456 comes back as 1.235. Steep
      // repulsion at short distances would turn that difference into a visible energy error if the
      // expectation used the original.
      conformers = testing_support::readConformers(path);
      return path;
    }

    // Every call writes the same table.txt and returns its text. A test that compares two runs has
    // to hold on to the returned string, as the file holds the latest run alone.
    std::string table(const std::string& first, const std::string& second, bool components,
                      float es_weight, const BALL::Options& options = BALL::Options())
    {
      const std::string path = folder_ + "/table.txt";
      ConformerPairEnergyCalculator calculator(first, second, path, options);
      calculator.calculateEnergies(components, es_weight);
      return readFile(path);
    }

    std::string folder_;
  };

  // One combination of layout and weight; the test below runs in full for each.
  struct LayoutCase
  {
    bool components;
    float es_weight;
  };
}

class TableLayouts : public TableFixture, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(TableLayouts, EqualsFreshScoresCellByCell)
{
  const auto [components, es_weight] = GetParam();
  Conformers arg = rotamers(53, 4);
  Conformers asp = rotamers(50, 3);
  BALL::Options options;
  options.set("distance_cutoff", "8");
  // Both write() calls finish before table() starts, and the expectation is built in a later
  // statement, so it sees the positions as rounded in the files.
  const std::string written =
    table(write(arg, "arg.pdb"), write(asp, "asp.pdb"), components, es_weight, options);
  const std::string expected = expectedTable(arg, asp, components, es_weight, [&](std::size_t r, std::size_t c) {
    return freshPair(arg[r], asp[c], options);
  });
  EXPECT_TRUE(tablesAgree(written, expected));

  // The same numbers in memory, and a file read back, write the same bytes.
  const ConformerPairEnergyCalculator calculator(folder_ + "/arg.pdb", folder_ + "/asp.pdb", "",
                                                 options);
  const PairEnergyTable computed = calculator.computeEnergies(es_weight);
  // Labels in memory are the bare residue name and number. The endings _vdW, _ES and _Total belong
  // to the written header, where the layout chosen for writing decides them.
  EXPECT_EQ(computed.column_labels, (std::vector<std::string>{"ASP_1", "ASP_2", "ASP_3"}));
  const std::string copy = folder_ + "/copy.txt";
  writePairEnergyTable(computed, components, copy);
  // Byte equality is asked for here, unlike the tolerance above: both files come from the
  // calculator's own numbers, so no rounding difference is allowed between calculating to a file
  // and writing a computed table.
  EXPECT_EQ(readFile(copy), written);
  const PairEnergyTable read = readPairEnergyTable(folder_ + "/table.txt");
  // The reader has to recognise the layout from the text, since it is given nothing but the path.
  EXPECT_EQ(read.components, components);
  EXPECT_EQ(read.row_labels, computed.row_labels);
  // This overwrites the copy, so the last comparison tests the table that was read. Its values
  // hold four decimals only, and printing them again must reproduce the same digits.
  writePairEnergyTable(read, components, copy);
  EXPECT_EQ(readFile(copy), written);
}

// Weight 1 is run in both layouts, because it takes the unweighted path; the other weights take
// the weighted one. With 0 the electrostatic part drops out of the totals.
INSTANTIATE_TEST_SUITE_P(ConformerPairEnergyCalculator, TableLayouts,
                         ::testing::Values(LayoutCase{false, 1.0F}, LayoutCase{true, 1.0F},
                                           LayoutCase{false, 0.5F}, LayoutCase{true, 0.25F},
                                           LayoutCase{false, 0.0F}));

namespace
{
  /// Whitespace-separated fields of each line of a table.
  std::vector<std::size_t> fieldCounts(const std::string& text)
  {
    // Runs of tabs and spaces count as one separator, so the doubled tabs of the header add no
    // fields. A blank line gives 0.
    std::vector<std::size_t> counts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
      std::istringstream fields(line);
      std::string field;
      std::size_t n = 0;
      while (fields >> field)
      {
        ++n;
      }
      counts.push_back(n);
    }
    return counts;
  }
}

TEST_F(TableFixture, FormatEdgesThroughTheWeight)
{
  // The weight scales the electrostatic value into the ranges where the format matters:
  // fields widened by large values, the digits of the single-precision value, negative zero.
  Conformers arg = rotamers(53, 2);
  Conformers asp = rotamers(50, 2);
  const std::string first = write(arg, "arg.pdb");
  const std::string second = write(asp, "asp.pdb");
  // The lambda holds references to the conformers and is called after they were written, so it
  // scores the rounded positions. It returns unweighted energies; expectedTable applies the
  // weight.
  const auto fresh = [&](std::size_t r, std::size_t c) { return freshPair(arg[r], asp[c], BALL::Options()); };
  // An electrostatic value of -20 times 1e6 prints as -20000000.0000, 14 characters in a field of
  // 10. The negative weight turns attraction into large positive values, and 1e-9 pushes values
  // below the fourth decimal.
  for (const float weight : {1e6F, -3e5F, 1e-9F, 7.5F})
  {
    for (const bool components : {false, true})
    {
      const std::string text = table(first, second, components, weight);
      EXPECT_TRUE(tablesAgree(text, expectedTable(arg, asp, components, weight, fresh)))
        << "weight " << weight << " components " << components;
      // However wide a value, a cell never runs into its neighbour.
      EXPECT_EQ(fieldCounts(text), (std::vector<std::size_t>{components ? 4U : 2U,
                                                              components ? 5U : 3U,
                                                              components ? 5U : 3U}));
    }
  }
  // ARG53 with ASP50 is a salt bridge: its ES times 1e-9 is a tiny negative value.
  EXPECT_NE(table(first, second, true, 1e-9F).find(" -0.0000"), std::string::npos);
  // The labels contain no lower-case e, so any hit in the search below could come only from a
  // number.
  const std::string wide = table(first, second, true, 1e6F);
  EXPECT_EQ(wide.find('e'), std::string::npos); // fixed-point only, never an exponent
}

// No table holds inf or NaN: a weight that is not a finite number of sensible size, or
// parameters that take a close contact beyond single precision, fail before a row is written.
TEST_F(TableFixture, NoCellIsInfiniteOrNotANumber)
{
  Conformers arg = rotamers(53, 2);
  const std::string arg_file = write(arg, "arg.pdb");
  for (const float weight : {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), 1e30F})
  {
    SCOPED_TRACE(weight);
    EXPECT_THROW(table(arg_file, arg_file, false, weight), PairTableError);
  }

  // amber96.ini with CT's R* at 40 A: the CB atoms that two rotamers share overflow.
  std::ifstream amber(BallData::find("Amber/amber96.ini"));
  std::ofstream wide(folder_ + "/wide.ini");
  bool in_lennard_jones = false;
  for (std::string line; std::getline(amber, line);)
  {
    if (!line.empty() && line[0] == '[')
    {
      in_lennard_jones = line == "[LennardJones]";
    }
    std::istringstream fields(line);
    std::string version;
    std::string type;
    fields >> version >> type;
    if (in_lennard_jones && type == "CT")
    {
      std::string radius;
      std::string rest;
      fields >> radius;
      std::getline(fields, rest);
      line = version + " CT 40.0" + rest;
    }
    wide << line << '\n';
  }
  wide.close();
  BALL::Options options;
  options.set("ff_param_file", folder_ + "/wide.ini");
  try
  {
    table(arg_file, arg_file, false, 1.0F, options);
    ADD_FAILURE() << "a table of infinite energies was written";
  }
  catch (const PairTableError& error)
  {
    EXPECT_NE(std::string(error.getMessage()).find("ARG_1 x ARG_1 has no finite energy"),
              std::string::npos)
      << error.getMessage();
  }
  const std::string written = readFile(folder_ + "/table.txt");
  EXPECT_EQ(written.find("inf"), std::string::npos) << written;
  EXPECT_EQ(written.find("nan"), std::string::npos) << written;
}

TEST_F(TableFixture, SameFileTwiceGivesASymmetricSquareTable)
{
  Conformers lys = rotamers(15, 4);
  // One file serves as rows and columns, so the diagonal pairs a conformer with itself, each atom
  // at distance zero from its counterpart. Those cells must still be finite.
  const std::string path = write(lys, "lys.pdb");
  std::istringstream text(table(path, path, false, 1.0F));
  std::string header;
  std::getline(text, header);
  EXPECT_EQ(header, "\tLYS_1_Total\t\tLYS_2_Total\t\tLYS_3_Total\t\tLYS_4_Total\t");
  std::vector<std::vector<double>> cells;
  std::string line;
  while (std::getline(text, line))
  {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    EXPECT_EQ(label, "LYS_" + std::to_string(cells.size() + 1));
    cells.emplace_back();
    double value = 0.0;
    // Extraction stops at the end of the line or at text it cannot read as a number. The size
    // check further down catches a row that ended early.
    while (fields >> value)
    {
      cells.back().push_back(value);
    }
  }
  ASSERT_EQ(cells.size(), 4U);
  for (std::size_t i = 0; i < 4; ++i)
  {
    ASSERT_EQ(cells[i].size(), 4U);
    for (std::size_t j = 0; j < 4; ++j)
    {
      EXPECT_TRUE(std::isfinite(cells[i][j])) << i << "," << j;
      // E(i,j) = E(j,i), to the four decimals written
      EXPECT_NEAR(cells[i][j], cells[j][i], 1e-4 + 1e-6 * std::fabs(cells[i][j])) << i << "," << j;
    }
  }
}

TEST_F(TableFixture, OneColumnAndResiduesOfOtherNames)
{
  Conformers arg = rotamers(53, 3);
  Conformers asp = rotamers(50, 1);
  const std::string single = table(write(arg, "arg.pdb"), write(asp, "asp.pdb"), true, 1.0F);
  EXPECT_TRUE(tablesAgree(single, expectedTable(arg, asp, true, 1.0F, [&](std::size_t r, std::size_t c) {
                            return freshPair(arg[r], asp[c], BALL::Options());
                          })));
  EXPECT_EQ(single.substr(0, single.find('\n')), "\tASP_1_vdW\t\tASP_1_ES\t");

  // Every residue is a conformer whatever its name: it is scored on its set's first residue, so
  // with that residue's names and parameters; labels of columns take the first residue's name.
  Conformers renamed = arg;
  // The new name and ID reach the calculator through the file. Row 2 is then labelled ARN_2 and
  // row 3 ARG_42, while the columns remain ARG_1 to ARG_3, numbered by position.
  renamed[1].setName("ARN");
  renamed[2].setID("42");
  const std::string path = write(renamed, "renamed.pdb");
  const std::string text = table(path, path, false, 1.0F);
  // Labels are expected from the renamed residues but energies from arg, where all three are still
  // named ARG. A parameter lookup under the name ARN would show up as a difference in row or
  // column 2.
  EXPECT_TRUE(tablesAgree(text, expectedTable(renamed, renamed, false, 1.0F, [&](std::size_t r, std::size_t c) {
                            return freshPair(arg[r], arg[c], BALL::Options());
                          })));
  EXPECT_EQ(text.substr(0, text.find('\n')), "\tARG_1_Total\t\tARG_2_Total\t\tARG_3_Total\t");
  EXPECT_NE(text.find("\nARN_2 "), std::string::npos);
  EXPECT_NE(text.find("\nARG_42 "), std::string::npos);
}

TEST_F(TableFixture, MissingAtomsKeepTheirLastPositions)
{
  // The second column conformer lacks OD1: the scaffold keeps that atom where the first column
  // conformer put it, so the cell equals a fresh pair with OD1 at that place.
  Conformers arg = rotamers(53, 2);
  Conformers asp = rotamers(50, 2);
  const std::string rows = write(arg, "arg.pdb");
  // This file is not used by the calculation. Writing it gives asp the rounded positions from
  // which both column sets below are built.
  write(asp, "asp-full.pdb");
  const BALL::String dropped = "OD1";
  // A deep copy, so that asp[1] keeps its OD1 for the comparison that must fail at the end.
  BALL::Residue shorter(asp[1], true);
  BALL::Atom* atom = shorter.getAtom(dropped);
  ASSERT_NE(atom, nullptr);
  // The atom is detached from the residue and its bonds before its memory is released; the residue
  // must not keep a pointer to it.
  atom->destroy();
  delete atom;
  BALL::Residue as_placed(asp[1], true);
  as_placed.getAtom(dropped)->setPosition(asp[0].getAtom(dropped)->getPosition());

  // The complete conformer has to come first: it defines the atoms of the set and supplies the OD1
  // position that the second one inherits. In the reverse order OD1 would be an atom the first
  // conformer lacks, which is an error.
  Conformers columns = {asp[0], shorter};
  const Conformers placed = {asp[0], as_placed};
  const std::string text = table(rows, write(columns, "asp.pdb"), true, 1.0F);
  EXPECT_TRUE(tablesAgree(text, expectedTable(arg, placed, true, 1.0F, [&](std::size_t r, std::size_t c) {
                            return freshPair(arg[r], placed[c], BALL::Options());
                          })));
  // ... and differs from the table with OD1 where this conformer had it.
  EXPECT_FALSE(tablesAgree(text, expectedTable(arg, asp, true, 1.0F, [&](std::size_t r, std::size_t c) {
                             return freshPair(arg[r], asp[c], BALL::Options());
                           })));
}

TEST_F(TableFixture, RowRunnerChangesNothingButWhereRowsAreComputed)
{
  // A runner may take the rows of a block in any order (threads do): the file stays the same.
  Conformers arg = rotamers(53, 12);
  Conformers asp = rotamers(50, 5);
  const std::string first = write(arg, "arg.pdb");
  const std::string second = write(asp, "asp.pdb");
  // The text of the serial run is kept in memory because the calculator below writes to the same
  // path.
  const std::string serial = table(first, second, true, 0.5F);
  const std::string path = folder_ + "/table.txt";
  ConformerPairEnergyCalculator calculator(first, second, path, BALL::Options());
  std::size_t tasks = 0;
  calculator.calculateEnergies(
    true, 0.5F, [&](std::size_t count, const std::function<void(std::size_t)>& task) {
      // The index counts down from count - 1 to 0, the reverse of the natural order. Testing
      // before decrementing keeps the unsigned index from wrapping into the body, and a count of 0
      // runs no task.
      for (std::size_t k = count; k-- > 0;)
      {
        task(k);
        ++tasks;
      }
    });
  // The counter adds up over all calls of the runner, so 12 means that each of the 12 rows was
  // handed out, however they were divided into blocks.
  EXPECT_EQ(tasks, arg.size());
  EXPECT_EQ(readFile(path), serial);

  // A runner's exception reaches the caller, the header written and flushed before it.
  const std::string totals = table(first, second, false, 1.0F);
  // The same calculator is used again after a complete run, now with the other layout, so the
  // header on disk must be the new one and not a remnant of the components table.
  EXPECT_THROW(calculator.calculateEnergies(
                 false, 1.0F,
                 [](std::size_t, const std::function<void(std::size_t)>&) {
                   throw std::runtime_error("no threads to be had");
                 }),
               std::runtime_error);
  // The expected content is the first line of the totals table with its newline, and no part of
  // any row.
  EXPECT_EQ(readFile(path), totals.substr(0, totals.find('\n') + 1));
}

TEST_F(TableFixture, ExistingTableIsReplaced)
{
  Conformers arg = rotamers(53, 1);
  Conformers asp = rotamers(50, 1);
  const std::string path = folder_ + "/table.txt";
  // The old content is far longer than the new table, so writing over it without truncating would
  // leave x characters behind. The temporary stream closes at the end of the statement, before the
  // calculation opens the file.
  std::ofstream(path) << std::string(100000, 'x') << '\n';
  const std::string text = table(write(arg, "arg.pdb"), write(asp, "asp.pdb"), false, 1.0F);
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

namespace
{
  // One faulty input. The files are made by a function rather than in advance, because the scratch
  // folder is known only once the test is running.
  struct ErrorCase
  {
    // Used as the suffix of the test name, so it must be unique within the suite and consist of
    // characters GoogleTest accepts there.
    const char* name;
    /// Writes the inputs into the folder; returns (first, second) conformer files.
    std::function<std::pair<std::string, std::string>(const std::string& folder)> inputs;
    std::vector<std::string> message_parts;
  };

  // The first set is a plain pair of ARG conformers, which leaves the second file as the one the
  // error has to name.
  std::pair<std::string, std::string> twoSets(const std::string& folder, const Conformers& second)
  {
    writeConformers(rotamers(53, 2), folder + "/arg.pdb");
    writeConformers(second, folder + "/second.pdb");
    return {folder + "/arg.pdb", folder + "/second.pdb"};
  }
}

class TableErrors : public TableFixture, public ::testing::WithParamInterface<ErrorCase>
{
};

TEST_P(TableErrors, RefusedBeforeTheTableIsTouched)
{
  const ErrorCase& c = GetParam();
  const auto [first, second] = c.inputs(folder_);
  const std::string path = folder_ + "/table.txt";
  const std::string old_table = "an existing table\n";
  std::ofstream(path) << old_table;
  // Construction and calculation are both inside the block: an input may be refused at either
  // point, and the old table has to survive in both cases.
  try
  {
    ConformerPairEnergyCalculator calculator(first, second, path, BALL::Options());
    calculator.calculateEnergies(false, 1.0F);
    // This records a failure without leaving the test, so the check of the old table below still
    // runs. An exception of an unrelated type is not caught here and fails the test as well.
    ADD_FAILURE() << "no exception";
  }
  catch (const BALL::Exception::GeneralException& error)
  {
    const std::string message = error.getMessage();
    for (const std::string& part : c.message_parts)
    {
      EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' not in: " << message;
    }
  }
  EXPECT_EQ(readFile(path), old_table);
}

INSTANTIATE_TEST_SUITE_P(
  ConformerPairEnergyCalculator, TableErrors,
  ::testing::Values(
    ErrorCase{"EmptySecondSet",
              [](const std::string& folder) {
                std::ofstream(folder + "/empty.pdb") << "";
                writeConformers(rotamers(53, 1), folder + "/arg.pdb");
                return std::make_pair(folder + "/arg.pdb", folder + "/empty.pdb");
              },
              {"empty.pdb", "no residue"}},
    ErrorCase{"EmptyFirstSet",
              [](const std::string& folder) {
                // Unlike the zero-byte file above, this one has valid records but no atoms, and it
                // stands in the row position, so the two cases cover both sets.
                std::ofstream(folder + "/empty.pdb") << "REMARK nothing here\nEND\n";
                writeConformers(rotamers(53, 1), folder + "/arg.pdb");
                return std::make_pair(folder + "/empty.pdb", folder + "/arg.pdb");
              },
              {"empty.pdb", "no residue"}},
    ErrorCase{"AtomTheFirstConformerLacks",
              [](const std::string& folder) {
                Conformers lys = rotamers(15, 3);
                auto* extra = new BALL::PDBAtom;
                extra->setName("XX");
                // The residue takes ownership of the heap atom on insertion. It is the third
                // conformer, hence LYS_3 in the message. An atom beyond those of the first
                // conformer is refused, whereas a missing one is tolerated and keeps its last
                // position.
                lys[2].insert(*extra);
                return twoSets(folder, lys);
              },
              {"second.pdb", "LYS_3", "'XX'"}},
    ErrorCase{"NonFinitePosition",
              [](const std::string& folder) {
                Conformers lys = rotamers(15, 2);
                // One NaN coordinate is enough; the other two are ordinary numbers. Index 1 is the
                // second conformer, reported as LYS_2.
                lys[1].getAtom("CE")->setPosition(BALL::Vector3(std::nanf(""), 0.0F, 0.0F));
                return twoSets(folder, lys);
              },
              {"second.pdb", "LYS_2", "'CE'", "finite"}},
    ErrorCase{"MissingConformerFile",
              [](const std::string& folder) {
                writeConformers(rotamers(53, 1), folder + "/arg.pdb");
                return std::make_pair(folder + "/arg.pdb", folder + "/missing.pdb");
              },
              {"missing.pdb"}}),
  [](const ::testing::TestParamInfo<ErrorCase>& param_info) { return std::string(param_info.param.name); });

TEST(ConformerPairEnergyCalculator, DefaultConstructedRefusesToCalculate)
{
  ConformerPairEnergyCalculator calculator;
  EXPECT_THROW(calculator.calculateEnergies(false, 1.0F), PairTableError);
}

TEST_F(TableFixture, UnwritableTableIsAnError)
{
  Conformers arg = rotamers(53, 2);
  Conformers asp = rotamers(50, 2);
  const std::string first = write(arg, "arg.pdb");
  const std::string second = write(asp, "asp.pdb");
  // The first path fails when it is opened, as its folder does not exist. On Linux /dev/full opens
  // normally but refuses every write for lack of space, so that error appears only when buffered
  // output is flushed.
  for (const std::string& path : {folder_ + "/no/such/folder/table.txt", std::string("/dev/full")})
  {
    ConformerPairEnergyCalculator calculator(first, second, path, BALL::Options());
    try
    {
      calculator.calculateEnergies(false, 1.0F);
      ADD_FAILURE() << "no exception for " << path;
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      EXPECT_NE(std::string(error.getMessage()).find(path), std::string::npos) << error.getMessage();
    }
  }
}

namespace
{
  /// Side-chain energies of one pair the plainest way: AMBER parameters read straight from
  /// amber96.ini by BALL's own names (the bpti residues carry them), every atom pair visited.
  class PlainPairEnergy
  {
  public:
    PlainPairEnergy()
    {
      BALL::Parameters parameters(BallData::find("Amber/amber96.ini"));
      charges_.extractSection(parameters, "ChargesAndTypeNames");
      lennard_jones_.extractSection(parameters, "LennardJones");
    }

    std::pair<double, double> operator()(const BALL::Residue& first, const BALL::Residue& second,
                                         double cutoff) const
    {
      double vdw = 0.0;
      double es = 0.0;
      for (auto a = first.beginAtom(); +a; ++a)
      {
        for (auto b = second.beginAtom(); +b; ++b)
        {
          if (cpair::energy::isBackboneAtomName(a->getName())
              || cpair::energy::isBackboneAtomName(b->getName()))
          {
            continue;
          }
          const double r = a->getPosition().getDistance(b->getPosition());
          if (r > cutoff)
          {
            continue;
          }
          const auto [qa, ra, ea] = parameters(first.getName(), a->getName());
          const auto [qb, rb, eb] = parameters(second.getName(), b->getName());
          const double r_ij = ra + rb;
          vdw += std::sqrt(ea * eb) * (std::pow(r_ij / r, 12) - 2.0 * std::pow(r_ij / r, 6));
          es += 332.0637 * qa * qb / (4.0 * r * r);
        }
      }
      return {vdw, es};
    }

  private:
    std::tuple<double, double, double> parameters(const BALL::String& residue, const BALL::String& atom) const
    {
      // The lookup has two steps: a key such as ASP:OD1 gives the charge and the atom type, and
      // the type then gives radius and well depth. The type is trimmed because surrounding blanks
      // would make it a different key in the second section.
      const BALL::String key = residue + ":" + atom;
      const BALL::String type = charges_.getValue(key, "type").trim();
      return {charges_.getValue(key, "q").toDouble(), lennard_jones_.getValue(type, "R").toDouble(),
              lennard_jones_.getValue(type, "epsilon").toDouble()};
    }

    mutable BALL::ParameterSection charges_;
    mutable BALL::ParameterSection lennard_jones_;
  };
}

TEST_F(TableFixture, ComponentsMatchAPlainLoopOverAtomPairs)
{
  // Both layouts at two cutoffs against the plain loop, to 1e-5 relative (the cells hold the
  // single-precision components, printed to four decimals).
  Conformers arg = rotamers(53, 12);
  Conformers asp = rotamers(50, 6);
  const std::string first = write(arg, "arg.pdb");
  const std::string second = write(asp, "asp.pdb");
  // Built once before the loops, so the parameter file is read a single time for all cells and
  // both cutoffs.
  const PlainPairEnergy plain;
  for (const double cutoff : {10.0, 6.0})
  {
    BALL::Options options;
    options.setReal("distance_cutoff", cutoff);
    std::istringstream text(table(first, second, true, 1.0F, options));
    std::string line;
    std::getline(text, line);
    for (const BALL::Residue& row : arg)
    {
      std::getline(text, line);
      std::istringstream fields(line);
      std::string label;
      fields >> label;
      for (const BALL::Residue& column : asp)
      {
        double vdw = 0.0;
        double es = 0.0;
        // Stops the test when a row is missing or short; going on would compare zeros or values
        // shifted by a column.
        ASSERT_TRUE(fields >> vdw >> es) << line;
        const auto [expected_vdw, expected_es] = plain(row, column, cutoff);
        // Rounding to four decimals accounts for 5e-5 of the fixed part. For an energy of -2 the
        // tolerance is 2e-5 + 6e-5 = 8e-5.
        EXPECT_NEAR(vdw, expected_vdw, 1e-5 * std::fabs(expected_vdw) + 6e-5) << label;
        EXPECT_NEAR(es, expected_es, 1e-5 * std::fabs(expected_es) + 6e-5) << label;
      }
    }
  }
}

TEST(ConformerPairEnergyCalculator, FuzzFindingsEndInATableOrAnErrorNamingTheFile)
{
  // Inputs the fuzzer found; each must give a table or an exception that names the file.
  const std::string folder = testing_support::scratchFolder("fuzz-findings");
  Conformers asp = rotamers(50, 2);
  writeConformers(asp, folder + "/asp.pdb");
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CPAIR_TEST_DATA_DIR "/fuzz"))
  {
    ++inputs;
    const std::string input = entry.path().string();
    // Each input is tried as the row set and as the column set, since the two play different roles
    // in the calculation. The partner file is well formed, so an error has to concern the input.
    for (const bool input_first : {true, false})
    {
      try
      {
        ConformerPairEnergyCalculator calculator(input_first ? input : folder + "/asp.pdb",
                                                 input_first ? folder + "/asp.pdb" : input,
                                                 folder + "/table.txt", BALL::Options());
        calculator.calculateEnergies(true, 1.0F);
        // A finished table ends its last row with a newline; the values are not judged here.
        EXPECT_EQ(readFile(folder + "/table.txt").back(), '\n') << input;
      }
      catch (const BALL::Exception::GeneralException& error)
      {
        // Only the file name is looked for, so the message may give the path in any form.
        EXPECT_NE(std::string(error.getMessage()).find(entry.path().filename().string()),
                  std::string::npos)
          << error.getMessage();
      }
    }
  }
  // With an empty folder the loop would pass without testing anything.
  EXPECT_GT(inputs, 0U);
}
