// Positions as users write them: residue groups, design type lists, resfiles, and which
// residues a request packs with which types, over a small made-up structure.

#include <packError.h>
#include <positionSelection.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace
{
  using cpair::pack::PackError;
  using cpair::pack::PositionRequest;
  using cpair::pack::ResidueGroup;
  using cpair::pack::TypeChoice;

  // The separator goes in front of a word once the text holds something, so there is none at
  // either end: LYS and ARG give "LYS+ARG", and an empty list gives an empty text.
  std::string joined(const std::vector<std::string>& words, const char* separator = "+")
  {
    std::string text;
    for (const std::string& word : words)
    {
      text += (text.empty() ? "" : separator) + word;
    }
    return text;
  }

  /// The message of the PackError that `run` throws, or "" when it throws none.
  template <typename Run>
  std::string errorOf(const Run& run)
  {
    // Only PackError is caught. Another exception passes through and GoogleTest reports it as a
    // failure of the test.
    try
    {
      run();
    }
    catch (const PackError& error)
    {
      return error.what();
    }
    // Callers search the result for a non-empty message, so a run that wrongly succeeds fails
    // their check.
    return "";
  }

  // The kind decides which fields are compared: a range checks the chain at both ends and the two
  // numbers, a chain only its name, and "all" neither.
  struct GroupCase
  {
    const char* text;
    ResidueGroup::Kind kind;
    const char* chain; ///< of the chain, or of the range's ends
    // The number with its insertion code attached, as in "27A"; the parsed label holds the two
    // separately.
    const char* first;
    const char* last;
    const char* canonical; ///< text() of the parsed group
  };

  TEST(ResidueGroup, ParsesResiduesRangesChainsAndAll)
  {
    using Kind = ResidueGroup::Kind;
    // A single residue is a range whose ends are equal. In "B:-3--1" the first dash is a sign, the
    // second the separator and the third a sign again. An underscore stands for the blank chain:
    // it disappears from the canonical text of a residue, ":15", but stays in that of the whole
    // chain, "_".
    const GroupCase cases[] = {
      {"A:53", Kind::range, "A", "53", "53", "A:53"},
      {"A:35D", Kind::range, "A", "35D", "35D", "A:35D"},
      {"_:15", Kind::range, "", "15", "15", ":15"},
      {":15", Kind::range, "", "15", "15", ":15"},
      {"A:10-20", Kind::range, "A", "10", "20", "A:10-20"},
      {"A:27A-30", Kind::range, "A", "27A", "30", "A:27A-30"},
      {"B:-3--1", Kind::range, "B", "-3", "-1", "B:-3--1"},
      {"A", Kind::chain, "A", "", "", "A"},
      {"_", Kind::chain, "", "", "", "_"},
      {"all", Kind::every, "", "", "", "all"},
      {"ALL", Kind::every, "", "", "", "all"},
    };
    // Joins the two parts of a label for comparison. A blank insertion code means there is none,
    // so "27" stays "27" while "27" with 'A' becomes "27A".
    const auto number = [](const cpair::pack::ResidueLabel& label) {
      return label.number + (label.insertion_code == ' ' ? "" : std::string(1, label.insertion_code));
    };
    for (const GroupCase& test : cases)
    {
      const ResidueGroup group = cpair::pack::parseResidueGroup(test.text, "--positions");
      EXPECT_EQ(group.kind, test.kind) << test.text;
      if (test.kind == Kind::chain)
      {
        EXPECT_EQ(group.chain, test.chain) << test.text;
      }
      if (test.kind == Kind::range)
      {
        EXPECT_EQ(group.first.chain, test.chain) << test.text;
        EXPECT_EQ(group.last.chain, test.chain) << test.text;
        EXPECT_EQ(number(group.first), test.first) << test.text;
        EXPECT_EQ(number(group.last), test.last) << test.text;
      }
      EXPECT_EQ(group.text(), test.canonical) << test.text;
    }
    // A single label ('cpair conformers --residue') takes the blank chain alike.
    EXPECT_EQ(cpair::pack::parseResidueLabel("_:15", "--residue"),
              cpair::pack::parseResidueLabel(":15", "--residue"));
    // The equality above would also hold if both spellings kept a wrong chain, so the blank chain
    // is checked by itself.
    EXPECT_EQ(cpair::pack::parseResidueLabel("_:15", "--residue").chain, "");
    // Among these are a residue without a chain, a chain of two letters, a range with an open end,
    // one with three ends, and a residue with two insertion letters. The empty text is refused
    // too.
    for (const char* bad : {"53", "AB:5", "A:", "A:5-", "A:x", "A:5-6-7", "", "A:5 6", "A:5DD"})
    {
      const std::string message =
        errorOf([&] { cpair::pack::parseResidueGroup(bad, "--fixed"); });
      // rfind with start 0 can match only at the very beginning, so this checks that the message
      // starts with the option and the quoted text.
      EXPECT_EQ(message.rfind(std::string("--fixed: '") + bad + "' is not CHAIN:NUM", 0), 0U)
        << bad << ": " << message;
    }
  }

  TEST(TypeChoice, OneAndThreeLetterCodesAndShortcuts)
  {
    // The types come back in the parser's own order, so the expectations below fix the order as
    // well as the content.
    const auto types = [](const std::string& word) {
      const TypeChoice choice = cpair::pack::parseTypeChoice(word, "--design");
      EXPECT_EQ(choice.kind, TypeChoice::Kind::types) << word;
      return joined(choice.types);
    };
    EXPECT_EQ(types("KRE"), "LYS+ARG+GLU");
    // Case is ignored, and a repeated letter is dropped while the order of first appearance is
    // kept.
    EXPECT_EQ(types("kkr"), "LYS+ARG");
    EXPECT_EQ(types("ARG+lys"), "ARG+LYS");
    // A word that is a three-letter code is that residue, not three one-letter codes.
    EXPECT_EQ(types("ALA"), "ALA");
    EXPECT_EQ(types("gly"), "GLY");
    // The shortcuts list their types by one-letter code, here D E H K N Q R S T, unlike ALLAA,
    // which is sorted by three-letter name.
    EXPECT_EQ(types("POLAR"), "ASP+GLU+HIS+LYS+ASN+GLN+ARG+SER+THR");
    EXPECT_EQ(types("apolar"), "ALA+CYS+PHE+GLY+ILE+LEU+MET+PRO+VAL+TRP+TYR");
    const std::vector<std::string> all = cpair::pack::parseTypeChoice("ALLAA", "x").types;
    const std::vector<std::string> no_cys = cpair::pack::parseTypeChoice("ALLAAxc", "x").types;
    EXPECT_EQ(all.size(), 20U);
    EXPECT_EQ(no_cys.size(), 19U);
    // With the size of 19 this shows that cysteine is the one type removed.
    EXPECT_EQ(std::count(no_cys.begin(), no_cys.end(), "CYS"), 0);
    // POLAR and APOLAR split the twenty amino acids.
    std::vector<std::string> both = cpair::pack::parseTypeChoice("POLAR", "x").types;
    const std::vector<std::string> apolar = cpair::pack::parseTypeChoice("APOLAR", "x").types;
    both.insert(both.end(), apolar.begin(), apolar.end());
    // Sorting brings the 9 polar and 11 apolar types into the order of ALLAA, so one comparison
    // finds a type that is missing, doubled or foreign.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, all);
    // These two words are choices of their own kind and not lists of types, so only the kind is
    // compared.
    EXPECT_EQ(cpair::pack::parseTypeChoice("nataa", "x").kind, TypeChoice::Kind::native);
    EXPECT_EQ(cpair::pack::parseTypeChoice("NATRO", "x").kind, TypeChoice::Kind::fixed);

    // The third argument is the full text as the user wrote it. Messages quote it next to the part
    // at fault, as in 'X' in 'A:5=KXE'.
    const auto error = [](const std::string& word) {
      return errorOf([&] { cpair::pack::parseTypeChoice(word, "--design", "A:5=" + word); });
    };
    EXPECT_NE(error("KXE").find("--design: 'X' in 'A:5=KXE' is neither a one-letter"),
              std::string::npos)
      << error("KXE");
    EXPECT_NE(error("ARG+XYZ").find("'XYZ' in 'A:5=ARG+XYZ' is not an amino acid"),
              std::string::npos)
      << error("ARG+XYZ");
    EXPECT_NE(error("").find("no residue type"), std::string::npos);
  }

  // The text is read from memory; the file name only labels the messages and the origin of each
  // rule, and no such file is opened.
  cpair::pack::Resfile resfileOf(const std::string& text)
  {
    std::istringstream in(text);
    return cpair::pack::parseResfile(in, "design.resfile");
  }

  // One text mixes what a resfile may hold: comments on their own line and after a command, blank
  // lines, tabs, leading spaces, Windows line ends and commands in either case.
  TEST(Resfile, ReadsTheHeaderAndEveryKindOfLine)
  {
    const cpair::pack::Resfile resfile = resfileOf("# the interface only\n"
                                                   "NATRO   # the rest stays as it is\n"
                                                   "\r\n"
                                                   "Start\n"
                                                   "  53 I PIKAA kre\t# salt bridge\n"
                                                   "10 - 12 I nataa\n"
                                                   "* J ALLAAxc\n"
                                                   "35D I NOTAA CW\n"
                                                   "15 _ POLAR\r\n");
    // Checked with ASSERT because the next line dereferences the optional; the rule count below is
    // asserted for the same reason, as the rules are then indexed.
    ASSERT_TRUE(resfile.default_choice.has_value());
    EXPECT_EQ(resfile.default_choice->kind, TypeChoice::Kind::fixed);
    ASSERT_EQ(resfile.rules.size(), 5U);
    const auto& rules = resfile.rules;
    EXPECT_EQ(rules[0].where.text(), "I:53");
    EXPECT_EQ(joined(rules[0].choice.types), "LYS+ARG+GLU");
    // Comment lines and blank lines count: the rule is the fifth line of the text although it is
    // the first residue line.
    EXPECT_EQ(rules[0].where.origin, "resfile 'design.resfile' line 5");
    // Resfiles put the chain after the number and allow spaces around the dash; the parsed group
    // has the same form as one from the command line.
    EXPECT_EQ(rules[1].where.text(), "I:10-12");
    EXPECT_EQ(rules[1].choice.kind, TypeChoice::Kind::native);
    EXPECT_EQ(rules[2].where.kind, ResidueGroup::Kind::chain);
    EXPECT_EQ(rules[2].where.chain, "J");
    EXPECT_EQ(rules[2].choice.types.size(), 19U);
    EXPECT_EQ(rules[3].where.text(), "I:35D");
    // NOTAA starts from all twenty types and removes those named: 20 less C and W leaves 18.
    EXPECT_EQ(rules[3].choice.types.size(), 18U);
    EXPECT_EQ(std::count(rules[3].choice.types.begin(), rules[3].choice.types.end(), "TRP"), 0);
    EXPECT_EQ(rules[4].where.text(), ":15");
    EXPECT_EQ(rules[4].choice.types.size(), 9U);
    // A header without a command leaves the default empty instead of filling one in. Planning
    // depends on the difference, since such a resfile designs the residues it does not name.
    EXPECT_FALSE(resfileOf("start\n").default_choice.has_value());
  }

  TEST(Resfile, ErrorsNameTheLineAndTheWord)
  {
    const std::pair<const char*, const char*> cases[] = {
      {"start\n53 I FOO\n", "line 2: 'FOO' is not a command cpair knows"},
      {"start\n53 I PIKAA\n", "line 2: PIKAA needs one-letter amino-acid codes"},
      {"start\n\n53 I PIKAA KZ\n", "line 3: PIKAA: 'Z' in 'KZ' is not a one-letter"},
      {"start\n53 I NOTAA ACDEFGHIKLMNPQRSTVWY\n", "line 2: NOTAA ACDEFGHIKLMNPQRSTVWY leaves"},
      {"start\nx53 I NATAA\n", "line 2: 'x53' is not a residue number"},
      {"start\n53 IJ NATAA\n", "line 2: 'IJ' is not a chain"},
      {"start\n53 I NATAA EX 1\n", "line 2: 'EX' after NATAA: one command per line"},
      {"start\n53\n", "line 2: '53' is not 'NUM CHAIN COMMAND'"},
      {"NATAA\nALLAA\nstart\n", "line 2: 'ALLAA': the header holds one default command"},
      {"NATRO\nUSE_INPUT_SC\nstart\n",
       "line 2: 'USE_INPUT_SC' is not a command cpair knows (NATRO, NATAA, ALLAA, ALLAAxc, "
       "PIKAA, NOTAA, POLAR, APOLAR); cpair pack has --use-input-rotamers"},
      {"EX 1\nstart\n", "line 1: 'EX' is not a command cpair knows"},
      {"NATAA\n53 I PIKAA K\n", "line 2: '53': residue lines follow the 'start' line"},
      {"NATAA\n", "has no 'start' line"},
    };
    for (const auto& [text, expected] : cases)
    {
      const std::string message = errorOf([&] { resfileOf(text); });
      // The file name is looked for separately because the line number does not always follow it:
      // a missing 'start' belongs to no line.
      EXPECT_NE(message.find("resfile 'design.resfile'"), std::string::npos) << message;
      EXPECT_NE(message.find(expected), std::string::npos) << text << "-> " << message;
    }
  }

  /// Chain A with insertion codes, a glycine and alanine (no rotamers), a disulfide cysteine
  /// and a water; a blank chain after it.
  std::vector<cpair::pack::StructureResidue> structure()
  {
    const auto residue = [](const char* chain, const char* number, char insertion,
                            const char* name, bool has_rotamers = true,
                            bool disulfide = false) {
      cpair::pack::StructureResidue entry;
      entry.label.chain = chain;
      entry.label.number = number;
      entry.label.insertion_code = insertion;
      entry.name = name;
      entry.amino_acid = std::string(name) != "HOH";
      // Water is passed with the default of true but ends up without rotamers, since only amino
      // acids can have them.
      entry.has_rotamers = has_rotamers && entry.amino_acid;
      entry.disulfide = disulfide;
      return entry;
    };
    // The order matters: 27, 27A, 27B and 28 follow one another, and the ranges in the cases below
    // cover what stands between their ends. Planned positions refer to residues by their index in
    // this list.
    return {residue("A", "1", ' ', "MET"),         residue("A", "2", ' ', "GLY", false),
            residue("A", "3", ' ', "CYS", true, true), residue("A", "27", ' ', "LYS"),
            residue("A", "27", 'A', "SER"),        residue("A", "27", 'B', "THR"),
            residue("A", "28", ' ', "ARG"),        residue("A", "29", ' ', "ALA", false),
            residue("A", "101", ' ', "HOH"),       residue("", "15", ' ', "PHE"),
            residue("", "16", ' ', "LEU")};
  }

  // One request in the spelling of the command line, with the plan it should give. The error cases
  // reuse it and leave the name and the expected plan empty.
  struct PlanCase
  {
    const char* name;
    std::vector<const char*> positions;
    std::vector<const char*> fixed;
    std::vector<std::pair<const char*, const char*>> design;
    const char* resfile; ///< nullptr: none
    /// Per planned position "LABEL TYPES", '*' after the label when designed.
    std::vector<std::string> expected;
  };

  // Parses each list under the option it belongs to, because that option's name opens the error
  // messages. A text that cannot be parsed therefore throws here, before any planning.
  PositionRequest requestOf(const PlanCase& test)
  {
    PositionRequest request;
    for (const char* text : test.positions)
    {
      request.positions.push_back(cpair::pack::parseResidueGroup(text, "--positions"));
    }
    for (const char* text : test.fixed)
    {
      request.fixed.push_back(cpair::pack::parseResidueGroup(text, "--fixed"));
    }
    for (const auto& [where, types] : test.design)
    {
      request.design.emplace_back(cpair::pack::parseResidueGroup(where, "--design"),
                                  cpair::pack::parseTypeChoice(types, "--design"));
    }
    // A null pointer leaves the request without a resfile, which differs from a resfile that says
    // nothing: the latter still decides all positions.
    if (test.resfile != nullptr)
    {
      request.resfile = resfileOf(test.resfile);
    }
    return request;
  }

  // Writes each planned position as one line of text, such as "A:27* LYS+ARG", so that a whole
  // plan compares as a list. The index in a position is valid only for the residues that were
  // passed to planPositions, hence the local copy.
  std::vector<std::string> plan(const PlanCase& test)
  {
    const auto residues = structure();
    std::vector<std::string> planned;
    for (const auto& position : cpair::pack::planPositions(requestOf(test), residues, "s.pdb"))
    {
      planned.push_back(residues[position.residue].label.text() + (position.designed ? "* " : " ")
                        + joined(position.types));
    }
    return planned;
  }

  // Groups such as a chain, or no selection at all, skip the disulfide cysteine, the water, and
  // the glycine and alanine that have no rotamers. A design choice still reaches the last two,
  // since the types it brings may have rotamers.
  TEST(PlanPositions, GroupsTakeWhatCanBePackedAndTheMostSpecificWins)
  {
    // A single residue outranks a range, and a range outranks a chain. In ResfileLevels the chain
    // line gives A:1 its own type, the range turns 27 to 28 into LYS+ARG, and the line for 27A
    // takes that residue out again; the blank chain follows the NATRO default. Fixing beats
    // designing: A:27-27B removes three of the four residues in the design range and leaves A:28.
    // A range ending at 27 stops before 27A, which ResfileWithFixed therefore still packs.
    const PlanCase cases[] = {
      {"Default", {}, {}, {}, nullptr,
       {"A:1 MET", "A:27 LYS", "A:27A SER", "A:27B THR", "A:28 ARG", ":15 PHE", ":16 LEU"}},
      {"RangeOverInsertionCodes", {"A:27-28"}, {}, {}, nullptr,
       {"A:27 LYS", "A:27A SER", "A:27B THR", "A:28 ARG"}},
      {"ChainWithExceptions", {"A"}, {"A:27A", "A:1"}, {}, nullptr,
       {"A:27 LYS", "A:27B THR", "A:28 ARG"}},
      {"BlankChainAndAll", {"_:15", "all"}, {"A"}, {}, nullptr, {":15 PHE", ":16 LEU"}},
      // Named by itself, a residue is taken as named (and the run says what it can't do).
      {"NamedDisulfideAndGlycine", {"A:3", "A:2"}, {}, {}, nullptr, {"A:2 GLY", "A:3 CYS"}},
      {"DesignedChainWithNativeException", {"_"}, {}, {{"A", "POLAR"}, {"A:28", "NATAA"}},
       nullptr,
       {"A:1* ASP+GLU+HIS+LYS+ASN+GLN+ARG+SER+THR", "A:2* ASP+GLU+HIS+LYS+ASN+GLN+ARG+SER+THR",
        "A:27* ASP+GLU+HIS+LYS+ASN+GLN+ARG+SER+THR", "A:27A* ASP+GLU+HIS+LYS+ASN+GLN+ARG+SER+THR",
        "A:27B* ASP+GLU+HIS+LYS+ASN+GLN+ARG+SER+THR", "A:28 ARG",
        "A:29* ASP+GLU+HIS+LYS+ASN+GLN+ARG+SER+THR", ":15 PHE", ":16 LEU"}},
      {"OwnTypeOfAlanineAndDesignedGlycine", {"A:1"}, {}, {{"A:29", "NATAA"}, {"A:2", "AG"}},
       nullptr, {"A:1 MET", "A:2* ALA+GLY"}},
      {"FixedWinsOverDesign", {"A:1"}, {"A:27-27B"}, {{"A:27-28", "KR"}}, nullptr,
       {"A:1 MET", "A:28* LYS+ARG"}},
      {"ResfileLevels", {}, {}, {},
       "NATRO\nstart\n* A NATAA\n27 - 28 A PIKAA KR\n27A A NATRO\n",
       {"A:1 MET", "A:27* LYS+ARG", "A:27B* LYS+ARG", "A:28* LYS+ARG"}},
      {"ResfileWithFixed", {}, {"A:1-27"}, {}, "NATAA\nstart\n16 _ PIKAA W\n",
       {"A:27A SER", "A:27B THR", "A:28 ARG", ":15 PHE", ":16* TRP"}},
    };
    for (const PlanCase& test : cases)
    {
      EXPECT_EQ(plan(test), test.expected) << test.name;
    }

    // A resfile without a default designs every residue it does not name, as in Rosetta;
    // disulfide cysteines and non-amino acids excepted.
    const PlanCase no_default = {"NoDefault", {}, {}, {}, "start\n15 _ NATRO\n", {}};
    // The expected list stays empty because plan() does not read it; the loop below checks the
    // lines instead of comparing them with twenty types written out.
    const std::vector<std::string> designed = plan(no_default);
    // Of the 11 residues, the disulfide A:3, the water A:101 and the fixed :15 drop out, which
    // leaves 8. The count is asserted so that back() below has an element.
    ASSERT_EQ(designed.size(), 8U) << joined(designed, ", ");
    for (const std::string& position : designed)
    {
      // The star marks a designed position, and the three types are the start of the full list in
      // alphabetical order.
      EXPECT_NE(position.find("* ALA+ARG+ASN"), std::string::npos) << position;
    }
    // The last position is :16, so :15 was kept out by its own line.
    EXPECT_EQ(designed.back().rfind(":16*", 0), 0U);
  }

  TEST(PlanPositions, ErrorsNameWhatTheStructureLacks)
  {
    // Two groups of the same rank may not share a residue: the ranges A:27-28 and A:27A-27B both
    // claim A:27A, and neither is the more specific. The same holds for two resfile lines on one
    // residue, where the message names the second of them. A range counts as reversed by the order
    // of its ends, so A:28-27 is an error and not an empty selection.
    const std::pair<PlanCase, const char*> cases[] = {
      {{"", {"A:1", "A:99"}, {}, {}, nullptr, {}},
       "--positions: structure file 's.pdb' has no residue A:99"},
      {{"", {"B"}, {}, {}, nullptr, {}}, "--positions: structure file 's.pdb' has no chain B"},
      {{"", {}, {"A:27C"}, {}, nullptr, {}}, "--fixed: structure file 's.pdb' has no residue A:27C"},
      {{"", {"A:101"}, {}, {}, nullptr, {}}, "residue A:101 (HOH) of 's.pdb' is not an amino acid"},
      {{"", {"A:28-27"}, {}, {}, nullptr, {}}, "range A:28-27 ends before it starts"},
      {{"", {}, {}, {{"A:27-28", "KR"}, {"A:27A-27B", "E"}}, nullptr, {}},
       "--design: position A:27A is given twice"},
      {{"", {}, {}, {}, "start\n27 A NATAA\n  27 A PIKAA K\n", {}},
       "resfile 'design.resfile' line 3: position A:27 is given twice"},
      {{"", {"A:1"}, {}, {}, "start\n", {}}, "a resfile decides the positions alone"},
    };
    for (const auto& [test, expected] : cases)
    {
      // The plan itself is discarded. Errors from parsing the request and from planning it both
      // arrive here, as plan() does the two in turn.
      const std::string message = errorOf([&] { plan(test); });
      EXPECT_NE(message.find(expected), std::string::npos) << expected << " -> " << message;
    }
  }
}
