// cpair pack on structure files that are damaged, ambiguous or written by hand: each row a small
// file made from BALL's bpti.pdb, and what the run must do with it. A file that cannot be read
// as it stands is refused with one ERROR line naming the file, where in it (line or atom_site
// row) and the residue as written; a file that can is packed with every record accounted for in
// packed.pdb and in the energy.

#include "packSummary.h"
#include "runCpair.h"
#include "testStructures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using cli_testing::runCpair;

namespace fs = std::filesystem;

namespace
{
  using Lines = std::vector<std::string>;

  Lines linesOf(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    Lines lines;
    for (std::string line; std::getline(in, line);)
    {
      lines.push_back(line);
    }
    return lines;
  }

  std::string join(const Lines& lines)
  {
    std::string text;
    for (const std::string& line : lines)
    {
      text += line + "\n";
    }
    return text;
  }

  void write(const std::string& path, const std::string& text)
  {
    std::ofstream(path, std::ios::binary) << text;
  }

  const Lines& bpti()
  {
    static const Lines lines = linesOf(testing_support::dataFile("structures/bpti.pdb"));
    return lines;
  }

  bool isAtom(const std::string& line)
  {
    return line.rfind("ATOM  ", 0) == 0 || line.rfind("HETATM", 0) == 0;
  }

  bool isAtomOf(const std::string& line, int number, const std::string& name)
  {
    return isAtom(line) && std::stoi(line.substr(22, 4)) == number
           && (name.empty() || line.substr(12, 4) == name);
  }

  /// The line (from 0) of bpti's atom `name` (4 columns) of residue `number`.
  std::size_t at(int number, const std::string& name)
  {
    for (std::size_t k = 0; k < bpti().size(); ++k)
    {
      if (isAtomOf(bpti()[k], number, name))
      {
        return k;
      }
    }
    throw std::runtime_error("bpti has no atom " + name);
  }

  /// "line N" of bpti's line k (from 0), as the messages write it.
  std::string lineText(std::size_t k) { return "line " + std::to_string(k + 1); }

  /// bpti's line `k` with columns [from, from + text's length) replaced (from 0).
  Lines withColumns(std::size_t k, std::size_t from, const std::string& text)
  {
    Lines lines = bpti();
    lines[k].replace(from, text.size(), text);
    return lines;
  }

  Lines withInserted(std::size_t before, const std::string& line)
  {
    Lines lines = bpti();
    lines.insert(lines.begin() + static_cast<long>(before), line);
    return lines;
  }

  /// A HETATM record of a one-atom residue at (x, y, z).
  std::string hetatm(int serial, const std::string& name, const std::string& residue, int number,
                     double x, double y, double z, const std::string& element)
  {
    char line[96];
    std::snprintf(line, sizeof line, "HETATM%5d %-4s %3s I%4d    %8.3f%8.3f%8.3f  1.00  0.00          %2s",
                  serial, name.size() < 4 ? (" " + name).c_str() : name.c_str(), residue.c_str(),
                  number, x, y, z, element.c_str());
    return line;
  }

  /// bpti's I:15 LYS NZ, where the ions and waters of the rows sit near.
  std::vector<double> lysineNz()
  {
    const std::string& line = bpti()[at(15, " NZ ")];
    return {std::stod(line.substr(30, 8)), std::stod(line.substr(38, 8)),
            std::stod(line.substr(46, 8))};
  }

  /// bpti with `extra` (HETATM records) before its final END.
  Lines withHetatms(const Lines& extra)
  {
    Lines lines = bpti();
    lines.insert(lines.end() - 1, extra.begin(), extra.end());
    return lines;
  }

  std::string gzipped(const std::string& path, const std::string& text)
  {
    write(path.substr(0, path.size() - 3), text);
    const cli_testing::Run run =
      cli_testing::runProgram({"/bin/gzip", "-f", "-n", path.substr(0, path.size() - 3)});
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  /// bpti as mmCIF, chain `chain` (written as given, quoted when not a plain word).
  std::string bptiCif(const std::string& chain, const std::function<void(std::string&, int)>& edit = {})
  {
    std::string text = "data_bpti\nloop_\n_atom_site.group_PDB\n_atom_site.id\n"
                       "_atom_site.type_symbol\n_atom_site.label_atom_id\n"
                       "_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
                       "_atom_site.label_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
                       "_atom_site.Cartn_z\n_atom_site.occupancy\n_atom_site.auth_seq_id\n"
                       "_atom_site.auth_asym_id\n_atom_site.pdbx_PDB_model_num\n";
    int row = 0;
    for (const std::string& line : bpti())
    {
      if (!isAtom(line))
      {
        continue;
      }
      std::string name = line.substr(12, 4);
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      const std::string number = std::to_string(std::stoi(line.substr(22, 4)));
      std::string x = line.substr(30, 8);
      x.erase(0, x.find_first_not_of(' '));
      std::string y = line.substr(38, 8);
      y.erase(0, y.find_first_not_of(' '));
      std::string z = line.substr(46, 8);
      z.erase(0, z.find_first_not_of(' '));
      std::string row_text = "ATOM " + std::to_string(++row) + " " + name.substr(0, 1) + " " + name
                             + " " + line.substr(17, 3) + " A " + number + " " + x + " " + y + " "
                             + z + " 1.00 " + number + " '" + chain + "' 1";
      if (edit)
      {
        edit(row_text, row);
      }
      text += row_text + "\n";
    }
    return text + "#\n";
  }

  /// One hostile input: how it is made, how it is packed, what the run must show.
  struct HostileCase
  {
    const char* name;
    const char* file;
    std::function<void(const std::string& path)> make;
    std::vector<std::string> options;
    /// A refusal: exit 1 and one ERROR line naming the file and holding all of these.
    std::vector<std::string> error;
    /// Otherwise: what the packed run must show (input, run folder, the run).
    std::function<void(const std::string&, const std::string&, const cli_testing::Run&)> check;
  };

  std::ostream& operator<<(std::ostream& out, const HostileCase& test) { return out << test.name; }

  std::string bptiTotal()
  {
    static const std::string total = [] {
      const cli_testing::ScratchFolder scratch("cli-hostile-plain");
      const cli_testing::Run run =
        runCpair({"pack", testing_support::dataFile("structures/bpti.pdb"), "-o",
                  scratch.path() + "/run", "--threads", "2"});
      EXPECT_EQ(run.status, 0) << run.err;
      return std::to_string(
        cli_testing::readSummary(scratch.path() + "/run/summary.txt").totals.at("total energy"));
    }();
    return total;
  }

  /// A residue numbered like a protein residue: its record is in packed.pdb as it was read,
  /// and the energy is that of the same file with the residue numbered apart (and not that of
  /// bpti without it).
  void expectKeptLikeApart(const std::string& input, const std::string& out,
                           const std::string& record, const std::string& apart_text)
  {
    const Lines packed = linesOf(out + "/packed.pdb");
    EXPECT_NE(std::find(packed.begin(), packed.end(), record), packed.end()) << record;
    const std::string apart = out + "-apart.pdb";
    write(apart, apart_text);
    const cli_testing::Run run = runCpair({"pack", apart, "-o", out + "-apart", "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const double total = cli_testing::readSummary(out + "/summary.txt").totals.at("total energy");
    EXPECT_DOUBLE_EQ(total, cli_testing::readSummary(out + "-apart/summary.txt")
                              .totals.at("total energy"));
    EXPECT_NE(std::to_string(total), bptiTotal()) << input;
  }

  bool isBackbone(const std::string& line)
  {
    const std::string name = line.substr(12, 4);
    return name == " N  " || name == " CA " || name == " C  " || name == " O  ";
  }

  /** bpti with I:20 ARG at location A (occupancy 0.40) and LYS at location B (0.60), its
      backbone at both locations or, with `shared_backbone`, at none (named ARG). */
  Lines microheterogeneity(bool shared_backbone)
  {
    Lines lines;
    Lines arginine;
    for (const std::string& line : bpti())
    {
      if (isAtomOf(line, 20, ""))
      {
        arginine.push_back(line);
        continue;
      }
      if (!arginine.empty())
      {
        for (const std::string& atom : arginine)
        {
          if (shared_backbone && isBackbone(atom))
          {
            lines.push_back(atom);
          }
        }
        for (const std::string& atom : arginine)
        {
          if (!shared_backbone || !isBackbone(atom))
          {
            lines.push_back(atom.substr(0, 16) + "A" + atom.substr(17, 37) + "  0.40" + atom.substr(60));
          }
        }
        for (const std::string& atom : arginine)
        {
          std::string name = atom.substr(12, 4);
          if (name == " NH1" || name == " NH2" || (shared_backbone && isBackbone(atom)))
          {
            continue;
          }
          name = name == " NE " ? " CE " : name == " CZ " ? " NZ " : name;
          lines.push_back(atom.substr(0, 12) + name + "BLYS" + atom.substr(20, 34) + "  0.60"
                          + atom.substr(60));
        }
        arginine.clear();
      }
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<HostileCase> hostileCases()
  {
    const std::size_t lys_n = at(15, " N  ");
    const std::size_t lys_c = at(15, " C  ");
    const std::size_t lys_cb = at(15, " CB ");
    const std::size_t lys_nz = at(15, " NZ ");
    const std::vector<double> nz = lysineNz();
    std::vector<HostileCase> cases;

    // ---- the file is not whole ----
    cases.push_back({"TruncatedGzip", "bpti.pdb.gz",
                     [](const std::string& path) {
                       write(path, gzipped(path, join(bpti())).substr(0, 8000));
                     },
                     {}, {"cannot read structure file", "unexpected end of file"}, {}});
    cases.push_back({"CorruptGzip", "bpti.pdb.gz",
                     [](const std::string& path) {
                       std::string bytes = gzipped(path, join(bpti()));
                       bytes.replace(3000, 200, std::string(200, 'x'));
                       write(path, bytes);
                     },
                     {}, {"cannot read structure file"}, {}});
    {
      const std::string text = join(bpti()).substr(0, 8000);
      const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      cases.push_back({"CutMidLine", "cut.pdb",
                       [text](const std::string& path) { write(path, text); },
                       {}, {lineText(line) + ": the ATOM record ends at column", "cut short"}, {}});
    }
    cases.push_back({"LastLineCutInsideAField", "cut.pdb",
                     [lys_c](const std::string& path) {
                       Lines lines(bpti().begin(), bpti().begin() + static_cast<long>(lys_c) + 1);
                       std::string text = join(lines);
                       text.resize(text.size() - 1 - (lines.back().size() - 57)); // "  1.0" of 1.00
                       write(path, text);
                     },
                     {}, {lineText(lys_c) + ": the ATOM record of LYS I:15 ends at column 57", "inside a field"}, {}});

    // ---- fields that are not numbers, or do not fit ----
    const struct
    {
      const char* name;
      std::size_t column;
      const char* text;
      const char* message;
    } fields[] = {
      {"CoordinateWithALetter", 30, "-1.0O8  ", "coordinate x '-1.0O8' is not a number"},
      {"CoordinateAWord", 38, "     abc", "coordinate y 'abc' is not a number"},
      {"CoordinateNan", 46, "     nan", "coordinate z 'nan' is not a number"},
      {"CoordinateTooLargeForPdb", 30, "   1e+09", "coordinate x 1e+09 does not fit the PDB columns"},
      {"OccupancyAWord", 54, "  x.yz", "occupancy 'x.yz' is not a number"},
      {"ResidueNumberAWord", 22, " 15x", "atom C of LYS has residue number '15x', which is not a number"},
    };
    for (const auto& field : fields)
    {
      const std::string message = field.column == 22 ? std::string(field.message)
                                                     : "atom C of LYS I:15: " + std::string(field.message);
      cases.push_back({field.name, "bad.pdb",
                       [lys_c, field](const std::string& path) {
                         write(path, join(withColumns(lys_c, field.column, field.text)));
                       },
                       {}, {lineText(lys_c) + ": " + message}, {}});
    }
    cases.push_back({"BlankResidueNumber", "bad.pdb",
                     [lys_c](const std::string& path) {
                       write(path, join(withColumns(lys_c, 22, "    ")));
                     },
                     {}, {lineText(lys_c) + ": atom C of LYS in chain I has a blank residue number"}, {}});

    cases.push_back({"NonAsciiChainInPdb", "bad.pdb",
                     [lys_c](const std::string& path) {
                       Lines lines = bpti();
                       lines[lys_c].replace(21, 1, "\xc3\x84"); // a UTF-8 letter: two bytes
                       write(path, join(lines));
                     },
                     {}, {lineText(lys_c) + ": the atom record holds a byte that is not printable ASCII"}, {}});

    // ---- records that clash ----
    cases.push_back({"SameAtomTwice", "bad.pdb",
                     [lys_c](const std::string& path) {
                       write(path, join(withInserted(lys_c + 1, bpti()[lys_c])));
                     },
                     {}, {lineText(lys_c + 1) + ": atom C of LYS I:15 appears twice (first at "
                          + lineText(lys_c) + ")"}, {}});
    cases.push_back({"DuplicatedResidueNumber", "bad.pdb",
                     [](const std::string& path) {
                       Lines lines = bpti();
                       for (std::string& line : lines)
                       {
                         if (isAtomOf(line, 16, ""))
                         {
                           line.replace(22, 4, "  15");
                         }
                       }
                       write(path, join(lines));
                     },
                     {}, {lineText(at(16, " N  ")) + ": ATOM ALA I:15 has the chain, number and "
                          "insertion code of ATOM LYS I:15 at " + lineText(lys_n)
                          + " (a duplicated residue number)"}, {}});
    cases.push_back({"InterleavedResidues", "bad.pdb",
                     [lys_cb, nz](const std::string& path) {
                       write(path, join(withInserted(lys_cb + 1, hetatm(9001, "O", "HOH", 15, nz[0] + 3,
                                                                        nz[1], nz[2], "O"))));
                     },
                     {}, {lineText(lys_cb + 2) + ": ATOM LYS I:15 continues after HETATM HOH I:15",
                          "interleave"}, {}});
    {
      const std::string zinc = hetatm(9001, "ZN", " ZN", 15, nz[0] + 3.0, nz[1], nz[2], "ZN");
      cases.push_back({"ZincNumberedLikeALysine", "zn.pdb",
                       [lys_nz, zinc](const std::string& path) {
                         write(path, join(withInserted(lys_nz + 1, zinc)));
                       },
                       {}, {},
                       [lys_nz, nz](const std::string& input, const std::string& out,
                                    const cli_testing::Run&) {
                         const std::string record = hetatm(9001, "ZN", " ZN", 15, nz[0] + 3.0,
                                                           nz[1], nz[2], "ZN");
                         expectKeptLikeApart(
                           input, out, record,
                           join(withInserted(lys_nz + 1, hetatm(9001, "ZN", " ZN", 99, nz[0] + 3.0,
                                                                nz[1], nz[2], "ZN"))));
                       }});
    }
    cases.push_back({"WaterNumberedLikeALysine", "hoh.pdb",
                     [nz](const std::string& path) {
                       write(path, join(withHetatms({hetatm(9001, "O", "HOH", 15, nz[0] + 2.8,
                                                            nz[1], nz[2], "O")})));
                     },
                     {}, {},
                     [nz](const std::string& input, const std::string& out, const cli_testing::Run&) {
                       expectKeptLikeApart(input, out,
                                           hetatm(9001, "O", "HOH", 15, nz[0] + 2.8, nz[1], nz[2], "O"),
                                           join(withHetatms({hetatm(9001, "O", "HOH", 99, nz[0] + 2.8,
                                                                    nz[1], nz[2], "O")})));
                     }});

    cases.push_back({"WaterNumberComingBack", "wrapped.pdb",
                     [nz](const std::string& path) {
                       write(path, join(withHetatms({hetatm(9001, "O", "HOH", 101, nz[0] + 2.8, nz[1], nz[2], "O"),
                                                     hetatm(9002, "O", "HOH", 102, 60, 60, 60, "O"),
                                                     hetatm(9003, "O", "HOH", 101, nz[0], nz[1] + 2.8, nz[2], "O")})));
                     },
                     {}, {},
                     [nz](const std::string& input, const std::string& out, const cli_testing::Run&) {
                       expectKeptLikeApart(
                         input, out, hetatm(9003, "O", "HOH", 101, nz[0], nz[1] + 2.8, nz[2], "O"),
                         join(withHetatms({hetatm(9001, "O", "HOH", 101, nz[0] + 2.8, nz[1], nz[2], "O"),
                                           hetatm(9002, "O", "HOH", 102, 60, 60, 60, "O"),
                                           hetatm(9003, "O", "HOH", 103, nz[0], nz[1] + 2.8, nz[2], "O")})));
                     }});
    cases.push_back({"AminoAcidNumberComingBack", "bad.pdb",
                     [](const std::string& path) {
                       Lines alanine;
                       for (const std::string& line : bpti())
                       {
                         if (isAtomOf(line, 16, ""))
                         {
                           alanine.push_back(line.substr(0, 22) + "  15" + line.substr(26));
                         }
                       }
                       write(path, join(withHetatms(alanine)));
                     },
                     {}, {lineText(bpti().size() - 1) + ": ATOM ALA I:15 has the chain, number and "
                          "insertion code of ATOM LYS I:15 at " + lineText(lys_n)}, {}});

    // ---- residues that are not whole, or not one ----
    const auto without_n = [lys_n](const std::string& path) {
      Lines lines = bpti();
      lines.erase(lines.begin() + static_cast<long>(lys_n));
      write(path, join(lines));
    };
    cases.push_back({"MissingBackboneNitrogen", "break.pdb", without_n, {}, {},
                     [](const std::string& input, const std::string& out, const cli_testing::Run& run) {
                       std::size_t notes = 0;
                       for (std::size_t at = run.err.find("chain break"); at != std::string::npos;
                            at = run.err.find("chain break", at + 1))
                       {
                         ++notes;
                       }
                       EXPECT_EQ(notes, 1U) << run.err;
                       EXPECT_NE(run.err.find("LYS I:15 (N)"), std::string::npos) << run.err;
                       const cli_testing::Summary summary = cli_testing::readSummary(out + "/summary.txt");
                       EXPECT_EQ(summary.choices.count("I:15"), 0U);
                       EXPECT_EQ(summary.choices.count("I:14") + summary.choices.count("I:16"), 0U);
                       EXPECT_EQ(summary.choices.count("I:17"), 1U);
                       // Its records as they were read, and no N made up.
                       Lines read;
                       for (const std::string& line : linesOf(input))
                       {
                         if (isAtomOf(line, 15, ""))
                         {
                           read.push_back(line);
                         }
                       }
                       Lines written;
                       for (const std::string& line : linesOf(out + "/packed.pdb"))
                       {
                         if (isAtomOf(line, 15, ""))
                         {
                           written.push_back(line);
                         }
                       }
                       EXPECT_EQ(written, read);
                     }});
    cases.push_back({"MissingBackboneNitrogenAskedFor", "break.pdb", without_n, {"--positions", "I:15"},
                     {"residue I:15 (LYS)", "lacks the backbone atom N inside its chain"}, {}});
    const auto microheterogeneity_check = [](const std::string&, const std::string& out,
                                             const cli_testing::Run&) {
      std::size_t records = 0;
      for (const std::string& line : linesOf(out + "/packed.pdb"))
      {
        if (isAtomOf(line, 20, ""))
        {
          EXPECT_EQ(line.substr(16, 4), " LYS") << line;
          ++records;
        }
      }
      EXPECT_GE(records, 9U);
      const cli_testing::Summary summary = cli_testing::readSummary(out + "/summary.txt");
      ASSERT_EQ(summary.choices.count("I:20"), 1U);
      EXPECT_EQ(summary.choices.at("I:20").residue, "LYS");
    };
    for (const bool shared_backbone : {false, true})
    {
      cases.push_back({shared_backbone ? "MicroheterogeneityWithASharedBackbone" : "Microheterogeneity",
                       "micro.pdb",
                       [shared_backbone](const std::string& path) {
                         write(path, join(microheterogeneity(shared_backbone)));
                       },
                       {}, {}, microheterogeneity_check});
    }
    cases.push_back({"RidingHydrogenOnAnNTerminus", "riding.pdb",
                     [](const std::string& path) {
                       // bpti from ALA 16 on, its N-terminal N carrying one riding H.
                       Lines lines;
                       for (const std::string& line : bpti())
                       {
                         if (isAtom(line) && std::stoi(line.substr(22, 4)) < 16)
                         {
                           continue;
                         }
                         lines.push_back(line);
                         if (isAtomOf(line, 16, " CB "))
                         {
                           lines.push_back("ATOM   1755  H   ALA I  16      12.900  74.500  16.500"
                                           "  1.00  0.00           H");
                         }
                       }
                       write(path, join(lines));
                     },
                     {"--hydrogens", "input"}, {},
                     [](const std::string&, const std::string& out, const cli_testing::Run& run) {
                       EXPECT_NE(run.err.find("N-terminal amide H read as the first"), std::string::npos)
                         << run.err;
                       EXPECT_NE(run.err.find("ALA I:16"), std::string::npos) << run.err;
                       const Lines packed = linesOf(out + "/packed.pdb");
                       EXPECT_NE(std::find(packed.begin(), packed.end(),
                                           "ATOM   1755  H   ALA I  16      12.900  74.500  16.500"
                                           "  1.00  0.00           H"),
                                 packed.end());
                     }});

    {
      const std::string hydrogen =
        "ATOM   1750  HN9 LYS I  15      19.900  70.000  20.400  1.00  0.00           H";
      cases.push_back({"HydrogenTheTemplateLacks", "riding.pdb",
                       [lys_nz, hydrogen](const std::string& path) {
                         write(path, join(withInserted(lys_nz + 1, hydrogen)));
                       },
                       {"--fixed", "I:15"}, {},
                       [hydrogen](const std::string&, const std::string& out, const cli_testing::Run& run) {
                         EXPECT_NE(run.err.find("1 hydrogen of the file that BALL's templates lack "
                                                "left out, the templates' own built instead: LYS I:15 HN9"),
                                   std::string::npos)
                           << run.err;
                         const Lines packed = linesOf(out + "/packed.pdb");
                         EXPECT_NE(std::find(packed.begin(), packed.end(), hydrogen), packed.end());
                       }});
    }

    // ---- mmCIF ----
    cases.push_back({"CifCoordinateNotANumber", "bad.cif",
                     [](const std::string& path) {
                       write(path, bptiCif("I", [](std::string& row, int number) {
                               if (number == 5)
                               {
                                 const auto from = row.find(" 1.00 ");
                                 const auto z = row.rfind(' ', from - 1);
                                 row.replace(z + 1, from - z - 1, "4.5.6");
                               }
                             }));
                     },
                     {}, {"atom_site row 5: atom CB of ARG I:1: coordinate z '4.5.6' is not a number"}, {}});
    cases.push_back({"CifLongChainAsPdb", "long.cif",
                     [](const std::string& path) { write(path, bptiCif("ABC")); },
                     {"--format", "pdb"},
                     {"atom_site row 1: chain 'ABC' of ARG ABC:1 is longer than the two characters",
                      "--format mmcif"}, {}});
    cases.push_back({"CifNonAsciiChainAsPdb", "utf8.cif",
                     [](const std::string& path) { write(path, bptiCif("\xc3\x84")); },
                     {"--format", "pdb"}, {"is not printable ASCII"}, {}});
    return cases;
  }

  class HostileInput : public testing::TestWithParam<HostileCase>
  {
  };

  TEST_P(HostileInput, IsRefusedInOneLineOrKeptWhole)
  {
    const HostileCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-hostile-") + test.name);
    const std::string input = scratch.path() + "/" + test.file;
    test.make(input);
    const std::string out = scratch.path() + "/run";
    std::vector<std::string> arguments = {"pack", input, "-o", out, "--threads", "2"};
    arguments.insert(arguments.end(), test.options.begin(), test.options.end());
    const cli_testing::Run run = runCpair(arguments);
    if (!test.error.empty())
    {
      EXPECT_EQ(run.status, 1) << run.err;
      const auto errors = cli_testing::linesStartingWith(run.err, "ERROR: ");
      ASSERT_EQ(errors.size(), 1U) << run.err;
      EXPECT_NE(errors[0].find("'" + input + "'"), std::string::npos) << errors[0];
      for (const std::string& part : test.error)
      {
        EXPECT_NE(errors[0].find(part), std::string::npos) << errors[0] << "\nlacks: " << part;
      }
      // Refused while reading: no conformer was built, no energy computed.
      EXPECT_EQ(run.err.find("conformers ("), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(out + "/packed.pdb"));
      return;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(cli_testing::linesStartingWith(run.err, "ERROR: "), std::vector<std::string>{});
    test.check(input, out, run);
  }

  INSTANTIATE_TEST_SUITE_P(Rows, HostileInput, testing::ValuesIn(hostileCases()),
                           [](const testing::TestParamInfo<HostileCase>& row) {
                             return std::string(row.param.name);
                           });

  TEST(HistidineState, ScoringThePackedFileFindsTheStateOfTheSummary)
  {
    // 1dpx has no hydrogens; its HIS 15 is packed as HID. With the default --hydrogens input
    // its packed.pdb must still say HID (its ring hydrogen HD1), or the score takes it as HIP.
    const cli_testing::ScratchFolder scratch("cli-hostile-histidine");
    const std::string out = scratch.path() + "/run";
    const cli_testing::Run packed =
      // The sampling under which HIS 15 is HID.
      runCpair({"pack", std::string(CPAIR_TEST_STRUCTURES) + "/1dpx.pdb", "-o", out, "--threads", "4",
                "--expand-sd", "buried"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const cli_testing::Run scored =
      runCpair({"score", out + "/packed.pdb", "-o", scratch.path() + "/score.txt"});
    ASSERT_EQ(scored.status, 0) << scored.err;
    const cli_testing::Summary expected = cli_testing::readSummary(out + "/summary.txt");
    const cli_testing::Summary found = cli_testing::readSummary(scratch.path() + "/score.txt");
    std::size_t histidines = 0;
    for (const auto& [label, choice] : expected.choices)
    {
      ASSERT_EQ(found.choices.count(label), 1U) << label;
      EXPECT_EQ(found.choices.at(label).residue, choice.residue) << label;
      histidines += choice.residue == "HID" || choice.residue == "HIE" ? 1 : 0;
    }
    EXPECT_GE(histidines, 1U);
    // packed.pdb holds coordinates to 1e-3 A: close contacts move the total a little.
    EXPECT_NEAR(found.totals.at("total energy"), expected.totals.at("total energy"), 0.3);
  }
}
