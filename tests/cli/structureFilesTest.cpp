// cpair pack on structure files as they come (CRLF, gzip, mmCIF, models, alternate
// locations, names of simulation programs, blank chain ids, insertion codes, waters), each made
// from BALL's structures, and the packed structure as the input with new side chains: every
// record of an unpacked residue as it was (scripts/check_packed.py), loadable by OpenMM.

#include "runCpair.h"
#include "testStructures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using cli_testing::runCpair;

namespace fs = std::filesystem;

namespace
{
  using testing_support::dataFile;

  // Cuts at '\n' alone and reads in binary mode, so the '\r' of a CRLF line stays as its last
  // character, which the crlf case tests for. A path that cannot be opened gives an empty list.
  std::vector<std::string> linesOf(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
      lines.push_back(line);
    }
    return lines;
  }

  // Copies the bytes as they are, with no conversion of line ends. A file that cannot be opened
  // gives "".
  std::string textOf(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Replaces what the file held. The unnamed stream closes at the end of the statement, so the
  // bytes are written out before a program started afterwards opens the file.
  void write(const std::string& path, const std::string& text)
  {
    std::ofstream(path, std::ios::binary) << text;
  }

  // rfind with position 0 tests the prefix only. Code that cuts columns out of a line calls this
  // first, because a TER record may be too short for substr.
  bool isAtom(const std::string& line)
  {
    return line.rfind("ATOM", 0) == 0 || line.rfind("HETATM", 0) == 0;
  }

  /// bpti's ATOM records with each line passed through `edit` (dropped when it returns "").
  std::string bptiWith(const std::function<std::string(const std::string&)>& edit)
  {
    std::string text;
    for (const std::string& line : linesOf(dataFile("structures/bpti.pdb")))
    {
      // Drops headers, CONECT and the file's own END, so the END added at the bottom is the only
      // one in the text.
      if (isAtom(line) || line.rfind("TER", 0) == 0)
      {
        const std::string edited = edit(line);
        if (!edited.empty())
        {
          // `edit` may return two records joined by a newline, as the alternate locations case
          // does; the newline added here ends the last of them.
          text += edited + "\n";
        }
      }
    }
    // The text ends in exactly the four characters "END\n". writeTwoModels and the GROMACS case
    // cut the END off by that length, so a change here has to be made there too.
    return text + "END\n";
  }

  // Columns 23-26 without the insertion code in column 27. It throws std::out_of_range on a line
  // shorter than 22 characters.
  std::string residueNumber(const std::string& line) { return line.substr(22, 4); }

  bool inResidue(const std::string& line, int number)
  {
    // The && keeps std::stoi away from records that are not atoms, where it could throw. Chain and
    // insertion code are not looked at, so residue 52A counts as 52 here.
    return isAtom(line) && std::stoi(residueNumber(line)) == number;
  }

  // Keeps the padding of columns 13-16, so names are compared with their blanks: " CA " is an
  // alpha carbon, while "CA  " would be calcium.
  std::string atomName(const std::string& line) { return line.substr(12, 4); }

  /// A water (oxygen and two hydrogens) far from the protein, in GROMACS' names or the PDB's.
  std::string water(int serial, int number, bool gromacs)
  {
    // Four-column names with their padding: the first of each pair is the GROMACS spelling, the
    // second the PDB's.
    const char* names[3][2] = {{" OW ", " O  "}, {" HW1", " H1 "}, {" HW2", " H2 "}};
    // Both O-H distances are about 0.96 A: the second is sqrt(0.24^2 + 0.93^2) = 0.960, and the
    // angle's cosine is -0.24 / 0.96 = -0.25, about 104.5 degrees.
    const double offsets[3][3] = {{0, 0, 0}, {0.96, 0, 0}, {-0.24, 0.93, 0}};
    std::string text;
    for (int k = 0; k < 3; ++k)
    {
      // A record has 78 columns plus newline and terminating null, 80 bytes in all, as long as the
      // serial has at most five digits and the residue number at most four. The chain column stays
      // blank.
      char line[82];
      std::snprintf(line, sizeof line,
                    "HETATM%5d %s %3s  %4d    %8.3f%8.3f%8.3f  1.00  0.00          %2s\n",
                    serial + k, names[k][gromacs ? 0 : 1], gromacs ? "SOL" : "HOH", number,
                    60.0 + offsets[k][0], 60.0 + offsets[k][1], 60.0 + offsets[k][2],
                    k == 0 ? "O" : "H");
      text += line;
    }
    return text;
  }

  /// bpti as mmCIF: one atom_site row a line.
  std::string bptiCif()
  {
    // The order of these 17 tags is the order of the words in each row below. cifRows and the
    // mmcif case count on it: word 3 is the atom name, 9 to 11 the coordinates, 13 the B-factor,
    // 14 the author's residue number and 15 the author's chain.
    std::string text = "data_bpti\n#\nloop_\n_atom_site.group_PDB\n_atom_site.id\n"
                       "_atom_site.type_symbol\n_atom_site.label_atom_id\n_atom_site.label_alt_id\n"
                       "_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
                       "_atom_site.label_seq_id\n_atom_site.pdbx_PDB_ins_code\n"
                       "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
                       "_atom_site.occupancy\n_atom_site.B_iso_or_equiv\n"
                       "_atom_site.auth_seq_id\n_atom_site.auth_asym_id\n"
                       "_atom_site.pdbx_PDB_model_num\n";
    for (const std::string& line : linesOf(dataFile("structures/bpti.pdb")))
    {
      if (!isAtom(line))
      {
        continue;
      }
      // Columns 31-54 hold three coordinates of eight columns each. Extraction splits them at
      // blanks, so it needs a blank between neighbours; two numbers that fill their columns would
      // run together.
      std::istringstream fields(line.substr(30, 24));
      double x = 0;
      double y = 0;
      double z = 0;
      fields >> x >> y >> z;
      std::string name = line.substr(12, 4);
      // The trimmed name also supplies the element as its first letter, "CA" giving "C". That
      // holds for names that start with a one-letter element, not for one such as "1HB".
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      const std::string number = std::to_string(std::stoi(residueNumber(line)));
      // The label chain is A but the author's chain is I, so "--positions I:50" finds its residue
      // only by the author's name. Each row gets the B-factor 10.00, which lets the mmcif case
      // tell rows taken over from rows newly built.
      text += "ATOM " + line.substr(6, 5) + " " + name.substr(0, 1) + " " + name + " . "
              + line.substr(17, 3) + " A " + number + " ? " + std::to_string(x) + " "
              + std::to_string(y) + " " + std::to_string(z) + " 1.00 10.00 " + number
              + " I 1\n";
    }
    return text + "#\n";
  }

  /// The whitespace-split rows of atom_site of residue `number` (auth_seq_id, column 15).
  std::vector<std::vector<std::string>> cifRows(const std::string& path, int number)
  {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : linesOf(path))
    {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string word; in >> word;)
      {
        words.push_back(word);
      }
      // The word count and the first word leave out tags, "loop_" and "#" lines, which also keeps
      // words[14] within bounds.
      if (words.size() >= 17 && (words[0] == "ATOM" || words[0] == "HETATM")
          && words[14] == std::to_string(number))
      {
        // Coordinates as numbers: the writer may format them otherwise.
        for (std::size_t c = 9; c < 12; ++c)
        {
          // std::to_string writes six decimals, so "1.5" and "1.500" both become "1.500000" and
          // compare equal.
          words[c] = std::to_string(std::stod(words[c]));
        }
        rows.push_back(words);
      }
    }
    return rows;
  }

  std::string python()
  {
    return std::string(CPAIR_PYTHON).empty() ? std::string("/usr/bin/python3") : CPAIR_PYTHON;
  }

  /// scripts/check_packed.py on a run: its complaint, or "" when all is as it should be.
  std::string packedFaults(const std::string& input, const std::string& out,
                           const std::vector<std::string>& options = {})
  {
    // The script gets the run's output folder, not a file in it, and further options such as
    // "--model 2" after both paths.
    std::vector<std::string> command = {python(), CPAIR_CHECK_PACKED_SCRIPT, input, out};
    command.insert(command.end(), options.begin(), options.end());
    const cli_testing::Run run = cli_testing::runProgram(command);
    // The exit status alone decides. Returning the output instead of a bool makes a failing
    // EXPECT_EQ(packedFaults(...), "") print what the script complained about.
    return run.status == 0 ? "" : run.out + run.err;
  }

  /// bpti as two models, model 2 being model 1 moved by 10 A along x.
  void writeTwoModels(const std::string& path)
  {
    const std::string one = bptiWith([](const std::string& line) { return line; });
    const std::string two = bptiWith([](const std::string& line) {
      if (!isAtom(line))
      {
        // A TER record has no coordinates and may end before column 31, where substr would throw.
        return line;
      }
      char x[9];
      // Rewrites columns 31-38 at the same width, so the later columns stay in place: "  12.500"
      // becomes "  22.500". The buffer holds the eight characters and the terminating null.
      std::snprintf(x, sizeof x, "%8.3f", std::stod(line.substr(30, 8)) + 10.0);
      return line.substr(0, 30) + x + line.substr(38);
    });
    // Cutting four characters takes the END off each copy. Without that an END would stand inside
    // each model, ahead of its ENDMDL.
    write(path, "MODEL        1\n" + one.substr(0, one.size() - 4) + "ENDMDL\nMODEL        2\n"
                  + two.substr(0, two.size() - 4) + "ENDMDL\nEND\n");
  }

  /// One kind of input file: how it is made, how it is packed, what the run must show.
  struct InputCase
  {
    // Printed when a case fails, and turned into the test's name at the bottom of the table, so
    // two names must still differ after their blanks and punctuation have become underscores.
    const char* name;
    const char* file; ///< name of the made input in the scratch folder
    // Gets the full path of the input and has to leave a file there. An ASSERT in `make` or
    // `check` returns from that function only, not from the test that called it.
    std::function<void(const std::string& path)> make;
    // Appended after "pack INPUT -o OUT".
    std::vector<std::string> options;
    const char* note; ///< on standard error; "" for none asked
    std::function<void(const std::string& input, const std::string& out)> check;
  };

  // GoogleTest prints a parameter through this operator; without one it would fall back on the
  // bytes of the struct.
  std::ostream& operator<<(std::ostream& out, const InputCase& test) { return out << test.name; }

  // Has to be defined before input_cases, which copies it: objects of one source file are
  // initialised in the order of their definition, so further down it would still be empty when
  // copied.
  const std::vector<std::string> two_positions = {"--positions", "I:50,I:53", "--max", "3"};

  // Takes `options` by value, so adding to two_positions for one case leaves the shared list as it
  // was for the others.
  std::vector<std::string> with(std::vector<std::string> options,
                                const std::vector<std::string>& more)
  {
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }

  // Has the signature of InputCase::check, so a case that asks for nothing more names it directly.
  void expectFaithful(const std::string& input, const std::string& out)
  {
    EXPECT_EQ(packedFaults(input, out), "");
  }

  const std::vector<InputCase> input_cases = {
    {"crlf", "crlf.pdb",
     [](const std::string& path) {
       std::string text;
       for (const char c : bptiWith([](const std::string& line) { return line; }))
       {
         text += c == '\n' ? std::string("\r\n") : std::string(1, c);
       }
       write(path, text);
     },
     two_positions, "",
     [](const std::string& input, const std::string& out) {
       expectFaithful(input, out);
       for (const std::string& line : linesOf(out + "/packed.pdb"))
       {
         // '\r' is what linesOf leaves at the end of a CRLF line. The ASSERT stops at the first
         // line without it, where an EXPECT would report each one.
         ASSERT_EQ(line.back(), '\r') << line; // new lines too
       }
     }},
    {"gzip", "bpti.pdb.gz",
     [](const std::string& path) {
       // The path ends in ".gz". Cutting three characters gives "bpti.pdb", which gzip then
       // replaces by "bpti.pdb.gz", the very path that the test hands to cpair.
       write(path.substr(0, path.size() - 3), textOf(dataFile("structures/bpti.pdb")));
       ASSERT_EQ(cli_testing::runProgram({"/bin/gzip", "-f", path.substr(0, path.size() - 3)})
                   .status,
                 0);
     },
     two_positions, "",
     [](const std::string&, const std::string& out) {
       // Compares with the plain source, since the input itself holds compressed bytes.
       expectFaithful(dataFile("structures/bpti.pdb"), out);
     }},
    {"mmcif", "bpti.cif", [](const std::string& path) { write(path, bptiCif()); },
     two_positions, "",
     [](const std::string& input, const std::string& out) {
       // Without --format the output takes the format of the input: mmCIF in, packed.cif out, and
       // no PDB file beside it.
       ASSERT_TRUE(fs::is_regular_file(out + "/packed.cif"));
       EXPECT_FALSE(fs::exists(out + "/packed.pdb"));
       // The two ends of the chain, and the neighbours 49 and 52 of the packed residues 50 and 53.
       // Whole rows are compared, serials included, so the ids of residue 58 must not shift
       // although side chains before it were rebuilt.
       for (const int number : {1, 49, 52, 58})
       {
         EXPECT_EQ(cifRows(out + "/packed.cif", number), cifRows(input, number)) << number;
       }
       // The packed residue: its backbone rows, then a new side chain without B-factors.
       const auto rows = cifRows(out + "/packed.cif", 53);
       // The residue keeps its type, so the new side chain must have as many rows as the old one.
       // ASSERT, because the loop below would pass on an empty list.
       ASSERT_EQ(rows.size(), cifRows(input, 53).size());
       for (const auto& row : rows)
       {
         // 10.00 is what bptiCif gave each row, so it marks an atom taken over from the input and
         // 0.00 one that was built. CB counts as side chain here.
         EXPECT_EQ(row[13], row[3] == "N" || row[3] == "CA" || row[3] == "C" || row[3] == "O"
                              ? "10.00"
                              : "0.00")
           << row[3];
         EXPECT_EQ(row[15], "I");
       }
     }},
    {"model 0", "model0.pdb",
     [](const std::string& path) {
       write(path, "MODEL        0\n" + bptiWith([](const std::string& line) { return line; })
                     + "ENDMDL\n");
     },
     two_positions, "", expectFaithful},
    {"NMR models", "nmr.pdb", writeTwoModels,
     with(two_positions, {"--model", "2"}), "holds 2 models: the one asked for (MODEL 2)",
     [](const std::string& input, const std::string& out) {
       // The script is told the model too, so that it compares with the coordinates that were
       // packed and not with those of model 1.
       EXPECT_EQ(packedFaults(input, out, {"--model", "2"}), "");
       for (const std::string& line : linesOf(out + "/packed.pdb"))
       {
         // Only the chosen model may reach the output. linesOf has removed the newline, so the
         // comparison is with the whole record.
         EXPECT_NE(line, "MODEL        1");
       }
     }},
    {"alternate locations", "altloc.pdb",
     [](const std::string& path) {
       // ARG 53 (packed) and LYS 46 (not) in two locations, B the more occupied one of ARG.
       write(path, bptiWith([](const std::string& line) {
               if (!inResidue(line, 53) && !inResidue(line, 46))
               {
                 return line;
               }
               const bool arg = inResidue(line, 53);
               // Columns 55-60 hold the occupancy and column 17 the location. ARG 53 gets 0.40 at
               // A and 0.60 at B, so B is read, the "I:53 B" of the note; LYS 46 has 0.50 at both,
               // a tie that goes to A. Together they are the note's 2 residues.
               std::string a = line.substr(0, 54) + (arg ? "  0.40" : "  0.50") + line.substr(60);
               std::string b = line.substr(0, 54) + (arg ? "  0.60" : "  0.50") + line.substr(60);
               a[16] = 'A';
               b[16] = 'B';
               // The two locations of an atom follow each other directly and share its serial
               // number.
               return a + "\n" + b;
             }));
     },
     two_positions, "alternate locations in 2 residues: each read at its location of highest "
                    "occupancy (A on ties), which is not the first at I:53 B",
     expectFaithful},
    {"GROMACS names", "gromacs.pdb",
     [](const std::string& path) {
       std::string text = bptiWith([](const std::string& line) {
         std::string edited = line;
         if (inResidue(line, 58) && atomName(line) == " O  ")
         {
           edited.replace(12, 4, " OC1");
         }
         if (inResidue(line, 58) && atomName(line) == " OXT")
         {
           edited.replace(12, 4, " OC2");
         }
         // isAtom comes first because cutting out the residue name would throw on a short TER
         // record.
         if (isAtom(line) && line.substr(17, 3) == "ILE" && atomName(line) == " CD1")
         {
           edited.replace(12, 4, " CD ");
         }
         return edited;
       });
       // The waters have to stand before END, so the one from bptiWith goes and a new one is
       // written after them.
       text.resize(text.size() - 4); // END
       write(path, text + water(900, 901, true) + water(903, 902, true) + "END\n");
     },
     {"--positions", "I:18,I:50", "--max", "3"}, "names of other programs read as the PDB's",
     [](const std::string& input, const std::string& out) {
       expectFaithful(input, out);
       std::map<std::string, int> names;
       for (const std::string& line : linesOf(out + "/packed.pdb"))
       {
         if (isAtom(line) && (line.substr(17, 3) == "SOL" || inResidue(line, 18)))
         {
           // The key is the residue name followed by the four-column atom name, for example "SOL"
           // + " OW " = "SOL OW ". Residue 18 is an ILE and one of the two packed positions.
           ++names[line.substr(17, 3) + atomName(line)];
         }
       }
       // No second copy of a water; the packed ILE keeps the input's spelling of CD1.
       EXPECT_EQ(names, (std::map<std::string, int>{
                          {"SOL OW ", 2}, {"SOL HW1", 2}, {"SOL HW2", 2}, {"ILE N  ", 1},
                          {"ILE CA ", 1}, {"ILE C  ", 1}, {"ILE O  ", 1}, {"ILE CB ", 1},
                          {"ILE CG1", 1}, {"ILE CG2", 1}, {"ILE CD ", 1}}));
     }},
    {"blank chain id", "blank.pdb",
     [](const std::string& path) {
       write(path, bptiWith([](const std::string& line) {
               // Only column 22 changes and the length stays the same. TER records pass through as
               // they are. A position in a chain without a name is written with nothing before the
               // colon, ":50".
               return isAtom(line) ? line.substr(0, 21) + " " + line.substr(22) : line;
             }));
     },
     {"--positions", ":50,:53", "--max", "3"}, "",
     [](const std::string& input, const std::string& out) {
       expectFaithful(input, out);
       for (const std::string& line : linesOf(out + "/packed.pdb"))
       {
         if (isAtom(line))
         {
           // The blank must come back as a blank, with no chain name put in its place, for rebuilt
           // atoms as well.
           ASSERT_EQ(line[21], ' ') << line;
         }
       }
     }},
    {"insertion code", "insertion.pdb",
     [](const std::string& path) {
       // ARG 53 becomes 52A.
       write(path, bptiWith([](const std::string& line) {
               // Five columns are replaced by five: the number 52 right-aligned in columns 23-26,
               // then the insertion code A in column 27. The input then has a residue 52 and a
               // residue 52A.
               return inResidue(line, 53) ? line.substr(0, 22) + "  52A" + line.substr(27) : line;
             }));
     },
     {"--positions", "I:50,I:52A", "--max", "3"}, "",
     [](const std::string& input, const std::string& out) {
       expectFaithful(input, out);
       std::size_t side_chain = 0;
       for (const std::string& line : linesOf(out + "/packed.pdb"))
       {
         // Compares number and insertion code together; inResidue would take 52 and 52A for the
         // same residue. NH2 is at the far end of an arginine side chain, so a count of one shows
         // that the new one was written and the old one is gone.
         if (isAtom(line) && line.substr(22, 5) == "  52A" && atomName(line) == " NH2")
         {
           ++side_chain;
         }
       }
       EXPECT_EQ(side_chain, 1U);
     }},
    {"waters, DNA, zinc, CONECT", "1A1F.pdb",
     [](const std::string& path) { write(path, textOf(dataFile("structures/1A1F.pdb"))); },
     {"--max", "2"}, "", expectFaithful}, // every protein residue packed
  };

  class PackInputFiles : public ::testing::TestWithParam<InputCase>
  {
  };

  TEST_P(PackInputFiles, ArePackedAndWrittenBackAsTheyWere)
  {
    const InputCase& test = GetParam();
    const cli_testing::ScratchFolder scratch("cli-pack-inputs");
    const std::string input = scratch.path() + "/" + test.file;
    // The input must exist before the command runs.
    test.make(input);
    std::vector<std::string> command = {"pack", input, "-o", scratch.path() + "/out"};
    command.insert(command.end(), test.options.begin(), test.options.end());
    const cli_testing::Run run = runCpair(command);
    // A failed run may have left no output to look at, so the test stops here and shows standard
    // error.
    ASSERT_EQ(run.status, 0) << run.err;
    // An empty note is found at position 0, so such a case passes whatever standard error holds;
    // it does not ask for silence.
    EXPECT_NE(run.err.find(test.note), std::string::npos) << run.err;
    // Passes the folder and not a file, because the name of the packed file depends on its format.
    test.check(input, scratch.path() + "/out");
  }

  INSTANTIATE_TEST_SUITE_P(Cases, PackInputFiles, ::testing::ValuesIn(input_cases),
                           [](const ::testing::TestParamInfo<InputCase>& case_info) {
                             std::string name;
                             for (const char c : std::string(case_info.param.name))
                             {
                               // GoogleTest allows only letters, digits and underscores here: "NMR
                               // models" becomes "NMR_models". The cast is needed because
                               // std::isalnum is undefined for negative char values.
                               name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                           });

  // cpair conformers reads structures the same way: the model asked for, and says which.
  TEST(ConformersInput, ReadTheModelAskedFor)
  {
    const cli_testing::ScratchFolder scratch("cli-conformers-model");
    const std::string input = scratch.path() + "/nmr.pdb";
    writeTwoModels(input);
    std::map<std::string, double> alpha_x; // model -> x of CA of the first conformer
    for (const std::string model : {"1", "2"})
    {
      const std::string set = scratch.path() + "/arg53-" + model + ".pdb";
      const cli_testing::Run run = runCpair({"conformers", input, "--residue", "I:53", "-o",
                                             set, "--max", "1", "--model", model});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.err.find("holds 2 models: the one asked for (MODEL " + model + ") is read"),
                std::string::npos)
        << run.err;
      for (const std::string& line : linesOf(set))
      {
        if (isAtom(line) && atomName(line) == " CA ")
        {
          // A later CA would overwrite an earlier one, so this is the first conformer's value only
          // because --max 1 asks for a single one.
          alpha_x[model] = std::stod(line.substr(30, 8));
        }
      }
    }
    // Without this check operator[] below would insert 0.0 for a model whose CA was not found.
    ASSERT_EQ(alpha_x.size(), 2U);
    // writeTwoModels moved model 2 by 10 A along x, so the same difference in CA shows that each
    // run read its own model. The tolerance is one unit of the last of the three decimals in a PDB
    // coordinate.
    EXPECT_NEAR(alpha_x["2"] - alpha_x["1"], 10.0, 1e-3);
  }

  // --hydrogens: a packed side chain has hydrogens where its input residue had them (input),
  // on every packed residue (all), or on none.
  TEST(PackOutput, HydrogensOfPackedSideChainsFollowTheOption)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-hydrogens");
    const std::string with_hydrogens = std::string(CPAIR_TEST_STRUCTURES) + "/2erl.pdb";
    const std::string without = dataFile("structures/bpti.pdb");
    struct HydrogenCase
    {
      std::string input;
      std::string position; ///< chain and number, as in the file's columns 22-26
      std::string mode;
      // Whether hydrogens of the side chain are expected at all; their number is not checked.
      bool hydrogens;
      // The backbone's N, CA, C and O are included: GLU has 4 + 5 = 9 heavy atoms, ARG 4 + 7 = 11.
      std::size_t heavy; ///< GLU 9, ARG 11: heavy atoms written once, whatever the mode
    };
    // Both structures go through the three modes. "none" and "all" give the same answer for both;
    // "input" is the one that tells them apart, true for the file with hydrogens and false for
    // bpti.
    for (const HydrogenCase& test :
         {HydrogenCase{with_hydrogens, "    4", "input", true, 9},
          HydrogenCase{with_hydrogens, "    4", "none", false, 9},
          HydrogenCase{with_hydrogens, "    4", "all", true, 9},
          HydrogenCase{without, "I  53", "input", false, 11},
          HydrogenCase{without, "I  53", "none", false, 11},
          HydrogenCase{without, "I  53", "all", true, 11}})
    {
      SCOPED_TRACE(test.input + " " + test.mode);
      // The chain column is part of the folder's name, so the runs of the two structures in one
      // mode do not share a folder.
      const std::string out = scratch.path() + "/" + test.mode + test.position.substr(0, 1);
      // Turns columns into an argument of --positions: "I  53" becomes "I:53", and "    4", whose
      // chain is blank, becomes ":4". std::stoi skips the leading blanks.
      const std::string label =
        (test.position[0] == ' ' ? std::string(":") : test.position.substr(0, 1) + ":")
        + std::to_string(std::stoi(test.position.substr(1)));
      const cli_testing::Run run = runCpair({"pack", test.input, "-o", out, "--positions", label,
                                             "--max", "2", "--hydrogens", test.mode});
      ASSERT_EQ(run.status, 0) << run.err;
      std::size_t side_chain_hydrogens = 0;
      std::size_t heavy = 0;
      for (const std::string& line : linesOf(out + "/packed.pdb"))
      {
        if (isAtom(line) && line.substr(21, 5) == test.position)
        {
          const std::string name = atomName(line);
          // Takes the element from columns 77-78 where the line reaches that far. Otherwise an H
          // in the first or second column of the name decides, as in "HH11" and " HB2".
          const bool hydrogen = line.size() >= 78 ? line.substr(76, 2) == " H"
                                                  : name.find('H') == 0 || name.find('H') == 1;
          // The backbone's H and HA are left out, so hydrogens kept with the backbone do not count
          // as side chain hydrogens in mode "none".
          side_chain_hydrogens += hydrogen && name != " H  " && name != " HA " ? 1 : 0;
          heavy += hydrogen ? 0 : 1;
        }
      }
      EXPECT_EQ(heavy, test.heavy);
      EXPECT_EQ(side_chain_hydrogens > 0, test.hydrogens) << side_chain_hydrogens;
    }
  }

  // Of the structure set in tests/data: every record of an unpacked residue as it was.
  TEST(PackOutput, RealStructuresKeepEveryRecordOfTheirUnpackedResidues)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-faithful");
    for (const char* name : {"1dpx", "2erl", "4cup"})
    {
      SCOPED_TRACE(name);
      const std::string input = std::string(CPAIR_TEST_STRUCTURES) + "/" + name + ".pdb";
      const std::string out = scratch.path() + "/" + name;
      const cli_testing::Run run = runCpair({"pack", input, "-o", out, "--max", "4"});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(packedFaults(input, out), "");
    }
  }

  // The other format on request, and a model that the file lacks.
  // An mmCIF file of more chains than BALL's one-letter chain names (62): two copies of bpti,
  // 100 A apart, each residue a chain of its own (X1..X116). The two copies are packed alike,
  // each under its own chain names.
  TEST(PackInput, MmcifWithMoreChainsThanLettersKeepsEveryChainName)
  {
    const cli_testing::ScratchFolder scratch("many-chains");
    const std::string input = scratch.path() + "/copies.cif";
    std::string text = "data_copies\n#\nloop_\n_atom_site.group_PDB\n_atom_site.id\n"
                       "_atom_site.type_symbol\n_atom_site.label_atom_id\n"
                       "_atom_site.label_alt_id\n_atom_site.label_comp_id\n"
                       "_atom_site.label_asym_id\n_atom_site.label_seq_id\n"
                       "_atom_site.pdbx_PDB_ins_code\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
                       "_atom_site.Cartn_z\n_atom_site.occupancy\n_atom_site.B_iso_or_equiv\n"
                       "_atom_site.auth_seq_id\n_atom_site.auth_asym_id\n"
                       "_atom_site.pdbx_PDB_model_num\n";
    int serial = 0;
    for (int copy = 0; copy < 2; ++copy)
    {
      for (const std::string& line : linesOf(dataFile("structures/bpti.pdb")))
      {
        if (!isAtom(line))
        {
          continue;
        }
        std::istringstream fields(line.substr(30, 24));
        double x = 0;
        double y = 0;
        double z = 0;
        fields >> x >> y >> z;
        std::string name = line.substr(12, 4);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        const int number = std::stoi(residueNumber(line));
        const std::string chain = "X" + std::to_string(copy * 58 + number);
        text += "ATOM " + std::to_string(++serial) + " " + name.substr(0, 1) + " " + name
                + " . " + line.substr(17, 3) + " " + chain + " " + std::to_string(number)
                + " ? " + std::to_string(x + 100.0 * copy) + " " + std::to_string(y) + " "
                + std::to_string(z) + " 1.00 10.00 " + std::to_string(number) + " " + chain
                + " 1\n";
      }
    }
    write(input, text + "#\n");
    const std::string out = scratch.path() + "/out";
    const cli_testing::Run run = runCpair({"pack", input, "-o", out, "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Every position of the first copy and its twin of the second: the same residue, rotamer,
    // library, probability and chi angles (the energies differ in the last digit: float
    // coordinates 100 A further out), each under its own chain.
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string& line : linesOf(out + "/summary.txt"))
    {
      std::istringstream words(line);
      std::vector<std::string> row{std::istream_iterator<std::string>(words),
                                   std::istream_iterator<std::string>()};
      if (row.size() > 2 && row[0].rfind('X', 0) == 0 && row[0].find(':') != std::string::npos)
      {
        rows[row[0]] = std::vector<std::string>(row.begin() + 1, row.end() - 2);
      }
    }
    std::size_t twins = 0;
    for (int number = 1; number <= 58; ++number)
    {
      const auto first = rows.find("X" + std::to_string(number) + ":" + std::to_string(number));
      const auto second =
        rows.find("X" + std::to_string(number + 58) + ":" + std::to_string(number));
      ASSERT_EQ(first == rows.end(), second == rows.end()) << number;
      if (first != rows.end())
      {
        EXPECT_EQ(first->second, second->second) << number;
        ++twins;
      }
    }
    EXPECT_GT(twins, 30U) << textOf(out + "/summary.txt");
    std::set<std::string> chains;
    for (const auto& row : cifRows(out + "/packed.cif", 53))
    {
      chains.insert(row[15]);
    }
    EXPECT_EQ(chains, (std::set<std::string>{"X53", "X111"}));
  }

  // The other format on request, and a model that the file lacks.
  TEST(PackOutput, FormatOptionAndMissingModel)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-format");
    const std::string bpti = dataFile("structures/bpti.pdb");
    const cli_testing::Run run = runCpair({"pack", bpti, "-o", scratch.path() + "/cif",
                                           "--positions", "I:53", "--max", "2", "--format",
                                           "mmcif"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string cif = textOf(scratch.path() + "/cif/packed.cif");
    // An mmCIF file begins with its data block, so "data_" has to be at position 0.
    EXPECT_EQ(cif.rfind("data_", 0), 0U);
    EXPECT_NE(cif.find("_atom_site.Cartn_x"), std::string::npos);
    EXPECT_FALSE(fs::exists(scratch.path() + "/cif/packed.pdb"));

    // bpti.pdb has no MODEL records, so asking for number 3 has to fail with status 1 and say what
    // the file does hold.
    const cli_testing::Run missing =
      runCpair({"pack", bpti, "-o", scratch.path() + "/none", "--model", "3", "--baseline"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("has no model 3 (it has one, without MODEL records)"),
              std::string::npos)
      << missing.err;
  }

  // OpenMM builds a system from the packed structure of a protein that it protonated itself:
  // every atom name, hydrogen and bond of the packed side chains is one its templates know.
  TEST(PackOutput, OpenMMBuildsASystemFromThePackedStructure)
  {
    std::string interpreter;
    // Takes the first interpreter that can import openmm: the configured one, then the system's.
    // If both are the same path it is merely tried twice.
    for (const std::string& candidate : {python(), std::string("/usr/bin/python3")})
    {
      if (cli_testing::runProgram({candidate, "-c", "import openmm"}).status == 0)
      {
        interpreter = candidate;
        break;
      }
    }
    if (interpreter.empty())
    {
      GTEST_SKIP() << "OpenMM's Python module is not installed (Debian package python3-simtk)";
    }
    const cli_testing::ScratchFolder scratch("cli-pack-openmm");
    const std::string protonated = scratch.path() + "/bpti-h.pdb";
    // One script with two uses. With -c, sys.argv[0] is "-c", so the mode is sys.argv[1]:
    // "protonate" reads argv[2] and writes argv[3], and another word builds a system from argv[2]
    // and prints its particle count. A residue without a matching template raises an exception,
    // which ends Python with a nonzero status.
    const std::string script =
      "import sys\n"
      "from openmm.app import PDBFile, Modeller, ForceField\n"
      "ff = ForceField('amber14-all.xml')\n"
      "if sys.argv[1] == 'protonate':\n"
      "    pdb = PDBFile(sys.argv[2])\n"
      "    m = Modeller(pdb.topology, pdb.positions)\n"
      "    m.addHydrogens(ff)\n"
      "    PDBFile.writeFile(m.topology, m.positions, open(sys.argv[3], 'w'))\n"
      "else:\n"
      "    print(ff.createSystem(PDBFile(sys.argv[2]).topology).getNumParticles())\n";
    ASSERT_EQ(cli_testing::runProgram({interpreter, "-c", script, "protonate",
                                       dataFile("structures/bpti.pdb"), protonated})
                .status,
              0);
    const std::string out = scratch.path() + "/out";
    // ARG 53 made LYS (OpenMM names the chain A): a type the input lacks, its hydrogens named
    // by the packer.
    const cli_testing::Run run =
      runCpair({"pack", protonated, "-o", out, "--max", "4", "--design", "A:53=LYS"});
    ASSERT_EQ(run.status, 0) << run.err;
    const cli_testing::Run system =
      cli_testing::runProgram({interpreter, "-c", script, "check", out + "/packed.pdb"});
    ASSERT_EQ(system.status, 0) << system.err;
    std::size_t atoms = 0;
    for (const std::string& line : linesOf(protonated))
    {
      atoms += isAtom(line) ? 1 : 0;
    }
    // ARG has 11 heavy atoms and 13 hydrogens, LYS 9 and 13, so the packed system must have two
    // particles fewer than the protonated input has atoms. A missing or doubled hydrogen would
    // change the count.
    EXPECT_EQ(system.out, std::to_string(atoms - 24 + 22) + "\n"); // ARG's 24 atoms, LYS's 22
    // The reference is the protonated file that was packed, not bpti.pdb, which lacks the
    // hydrogens.
    EXPECT_EQ(packedFaults(protonated, out), "");
  }
}
