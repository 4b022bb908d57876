// cpair pack through the built binary: the files of a run and what they hold, the solver's
// choice against a brute-force search over the energies the run wrote, the unary energy as the
// sum of its parts, the baseline and the rotamer expansion against the library, and the errors
// and signals that must leave nothing half-written behind.

#include "packSummary.h"
#include "runCpair.h"
#include "testStructures.h"


#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/MATHS/analyticalGeometry.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using cli_testing::runCpair;

namespace fs = std::filesystem;

namespace
{
  using testing_support::dataFile;

  const std::string bpti_file = dataFile("structures/bpti.pdb");

  using cli_testing::Choice;
  using cli_testing::readSummary;
  using cli_testing::Summary;

  struct UnaryRow
  {
    std::string conformer; ///< "ARG_3"
    double energy = 0.0;
    double probability = 0.0;
    double rotamer_term = 0.0;
    double reference = 0.0;

    std::string type() const { return conformer.substr(0, conformer.find('_')); }
    double cost() const { return energy + rotamer_term + reference; }
  };

  /// unary.txt by position label, in the order of the file (the values of the network).
  std::map<std::string, std::vector<UnaryRow>> readUnary(const std::string& path)
  {
    std::map<std::string, std::vector<UnaryRow>> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "position\tconformer\tenergy\tvdW\tES\tsolvation\thbond\tprobability\trotamer_term\treference");
    while (std::getline(in, line))
    {
      std::istringstream fields(line);
      std::string position;
      UnaryRow row;
      double vdw = 0.0;
      double es = 0.0;
      double solvation = 0.0;
      double hbond = 0.0;
      fields >> position >> row.conformer >> row.energy >> vdw >> es >> solvation >> hbond
        >> row.probability >> row.rotamer_term >> row.reference;
      EXPECT_TRUE(fields) << line;
      EXPECT_NEAR(row.energy, vdw + es + solvation + hbond, 3e-4) << line;
      rows[position].push_back(row);
    }
    return rows;
  }

  /// A pair table read the plain way: values by row label and column label ("ASP_4").
  std::map<std::string, std::map<std::string, double>> readTable(const std::string& path)
  {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::istringstream header(line);
    std::vector<std::string> columns;
    for (std::string label; header >> label;)
    {
      columns.push_back(label.substr(0, label.rfind("_Total")));
    }
    std::map<std::string, std::map<std::string, double>> table;
    while (std::getline(in, line))
    {
      std::istringstream fields(line);
      std::string row;
      fields >> row;
      for (const std::string& column : columns)
      {
        fields >> table[row][column];
      }
      EXPECT_TRUE(fields) << path << ": " << line;
    }
    return table;
  }

  std::vector<BALL::Residue> readResidues(const std::string& path)
  {
    BALL::System system;
    BALL::PDBFile file(path, std::ios::in);
    file.read(system);
    std::vector<BALL::Residue> residues;
    for (auto residue = system.beginResidue(); +residue; ++residue)
    {
      residues.emplace_back(*residue, true);
    }
    return residues;
  }

  const BALL::Residue* residueOf(const std::vector<BALL::Residue>& residues, const std::string& id)
  {
    for (const BALL::Residue& residue : residues)
    {
      if (std::string(residue.getID()) == id)
      {
        return &residue;
      }
    }
    return nullptr;
  }

  float chi(const BALL::Residue& residue, const std::vector<std::string>& names)
  {
    std::vector<BALL::Vector3> p;
    for (const std::string& name : names)
    {
      const BALL::Atom* atom = residue.getAtom(name);
      if (atom == nullptr)
      {
        throw std::runtime_error("no atom " + name);
      }
      p.push_back(atom->getPosition());
    }
    return static_cast<float>(BALL::getTorsionAngle(p[0].x, p[0].y, p[0].z, p[1].x, p[1].y, p[1].z,
                                                    p[2].x, p[2].y, p[2].z, p[3].x, p[3].y, p[3].z)
                                .toDegree());
  }

  float angleDifference(float a, float b)
  {
    const float d = std::fmod(std::fabs(a - b), 360.0F);
    return std::min(d, 360.0F - d);
  }

  using cli_testing::EnvironmentSetting;
  using cli_testing::hiddenFiles;

  TEST(PackCommandRun, WritesEveryFileAndThePackedStructureHoldsTheChosenConformers)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-run");
    const std::string out = scratch.path() + "/out";
    // I:1 is the chain start: no phi, so its rotamers come from the backbone-independent library.
    const cli_testing::Run run =
      runCpair({"pack", bpti_file, "-o", out, "--positions", "I:1,I:50,I:53", "--max", "3",
                "--expand-sd", "buried", "--write-tables", "--write-conformers",
                "--write-problem", "--hydrogens", "all"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // Not a terminal: plain lines, no bar redrawn in place.
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_FALSE(cli_testing::linesStartingWith(run.err, "pack: ").empty());

    for (const char* file :
         {"conformers/I_1_ARG.pdb", "conformers/I_50_ASP.pdb", "conformers/I_53_ARG.pdb",
          "tables/I_50_ASP-I_53_ARG.txt", "unary.txt", "problem.cfn", "toulbar2.log",
          "packed.pdb", "summary.txt"})
    {
      EXPECT_TRUE(fs::is_regular_file(out + "/" + file)) << file;
    }
    EXPECT_EQ(hiddenFiles(out), std::vector<std::string>{});

    const Summary summary = readSummary(out + "/summary.txt");
    ASSERT_EQ(summary.choices.size(), 3U);
    EXPECT_EQ(summary.choices.at("I:1").from, "bbind");
    EXPECT_EQ(summary.choices.at("I:50").from, "bbdep");
    EXPECT_EQ(summary.choices.at("I:53").residue, "ARG");
    EXPECT_EQ(summary.totals.count("total energy"), 1U);

    // Each packed residue is its chosen conformer; every other atom is where the input has it.
    BALL::FragmentDB fragments("");
    const std::vector<BALL::Residue> packed = readResidues(out + "/packed.pdb");
    const std::vector<BALL::Residue> input = readResidues(bpti_file);
    for (const auto& [label, choice] : summary.choices)
    {
      const std::string number = label.substr(2);
      const std::vector<BALL::Residue> set =
        readResidues(out + "/conformers/I_" + number + "_" + choice.residue + ".pdb");
      EXPECT_EQ(set.size(), 3U) << label;
      const BALL::Residue* conformer = residueOf(set, choice.rotamer);
      const BALL::Residue* written = residueOf(packed, number);
      ASSERT_TRUE(conformer != nullptr && written != nullptr) << label;
      // The packed structure names new hydrogens as PDB version 3 does (HB2, HB3), BALL's
      // conformer files in its own older form (1HB, 2HB): compared in BALL's.
      BALL::Residue normalised(*written, true);
      normalised.apply(fragments.normalize_names);
      const BALL::Residue* result = &normalised;
      EXPECT_EQ(result->countAtoms(), conformer->countAtoms()) << label;
      for (auto atom = conformer->beginAtom(); +atom; ++atom)
      {
        const BALL::Atom* placed = result->getAtom(atom->getName());
        ASSERT_NE(placed, nullptr) << label << " " << atom->getName();
        EXPECT_LT(placed->getPosition().getDistance(atom->getPosition()), 2e-3F)
          << label << " " << atom->getName();
      }
    }
    for (const BALL::Residue& original : input)
    {
      const std::string number = original.getID();
      if (summary.choices.count("I:" + number) > 0)
      {
        continue;
      }
      const BALL::Residue* result = residueOf(packed, number);
      ASSERT_NE(result, nullptr) << number;
      for (auto atom = original.beginAtom(); +atom; ++atom)
      {
        const BALL::Atom* kept = result->getAtom(atom->getName());
        ASSERT_NE(kept, nullptr) << number << " " << atom->getName();
        EXPECT_LT(kept->getPosition().getDistance(atom->getPosition()), 2e-3F);
      }
    }

    // Run again into the same folder without the optional files: none of the first run's is
    // left to be mistaken for this run's.
    const cli_testing::Run again =
      runCpair({"pack", bpti_file, "-o", out, "--positions", "I:50,I:53", "--max", "3"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(out + "/tables"));
    EXPECT_FALSE(fs::exists(out + "/conformers"));
    EXPECT_FALSE(fs::exists(out + "/problem.cfn"));
    for (const char* file : {"unary.txt", "toulbar2.log", "packed.pdb", "summary.txt"})
    {
      EXPECT_TRUE(fs::is_regular_file(out + "/" + file)) << file;
    }
    EXPECT_EQ(hiddenFiles(out), std::vector<std::string>{});
    EXPECT_EQ(readSummary(out + "/summary.txt").choices.size(), 2U);
  }

  /// The cost of one assignment: unary costs plus the pair tables of the positions' sets.
  class Network
  {
  public:
    explicit Network(const std::string& out) : out_(out), unary_(readUnary(out + "/unary.txt"))
    {
      for (const auto& entry : unary_)
      {
        positions_.push_back(entry.first);
      }
      // Structure order is numeric order here (one chain).
      std::sort(positions_.begin(), positions_.end(),
                [](const std::string& a, const std::string& b) {
                  return std::stoi(a.substr(2)) < std::stoi(b.substr(2));
                });
      for (std::size_t a = 0; a < positions_.size(); ++a)
      {
        for (std::size_t b = a + 1; b < positions_.size(); ++b)
        {
          for (const UnaryRow& first : unary_.at(positions_[a]))
          {
            for (const UnaryRow& second : unary_.at(positions_[b]))
            {
              pairs_[{a, b}][{first.conformer, second.conformer}] =
                pairEnergy(positions_[a], first.conformer, positions_[b], second.conformer);
            }
          }
        }
      }
    }

    const std::vector<std::string>& positions() const { return positions_; }
    const std::vector<UnaryRow>& values(std::size_t p) const { return unary_.at(positions_[p]); }
    std::size_t tablesRead() const { return tables_.size(); }

    double cost(const std::vector<std::size_t>& choice, bool with_pairs) const
    {
      double total = 0.0;
      for (std::size_t p = 0; p < choice.size(); ++p)
      {
        total += values(p)[choice[p]].cost();
        for (std::size_t q = p + 1; with_pairs && q < choice.size(); ++q)
        {
          total += pairs_.at({p, q}).at(
            {values(p)[choice[p]].conformer, values(q)[choice[q]].conformer});
        }
      }
      return total;
    }

    /// The pair energies of position p's choice with the other positions' choices, summed.
    double pairSum(const std::vector<std::size_t>& choice, std::size_t p) const
    {
      double sum = 0.0;
      for (std::size_t q = 0; q < choice.size(); ++q)
      {
        if (q != p)
        {
          const std::size_t a = std::min(p, q);
          const std::size_t b = std::max(p, q);
          sum += pairs_.at({a, b}).at({values(a)[choice[a]].conformer, values(b)[choice[b]].conformer});
        }
      }
      return sum;
    }

    /// The assignment of lowest cost, by trying every one.
    std::vector<std::size_t> bruteForce(bool with_pairs) const
    {
      std::vector<std::size_t> choice(positions_.size(), 0);
      std::vector<std::size_t> best = choice;
      double lowest = std::numeric_limits<double>::infinity();
      for (;;)
      {
        const double value = cost(choice, with_pairs);
        if (value < lowest)
        {
          lowest = value;
          best = choice;
        }
        std::size_t p = 0;
        while (p < choice.size() && ++choice[p] == values(p).size())
        {
          choice[p++] = 0;
        }
        if (p == choice.size())
        {
          return best;
        }
      }
    }

  private:
    double pairEnergy(const std::string& first, const std::string& first_value,
                      const std::string& second, const std::string& second_value)
    {
      const auto type = [](const std::string& value) { return value.substr(0, value.find('_')); };
      const std::string file = out_ + "/tables/I_" + first.substr(2) + "_" + type(first_value)
                               + "-I_" + second.substr(2) + "_" + type(second_value) + ".txt";
      auto found = tables_.find(file);
      if (found == tables_.end())
      {
        if (!fs::exists(file))
        {
          return 0.0; // the two positions cannot come within the cutoff
        }
        found = tables_.emplace(file, readTable(file)).first;
      }
      return found->second.at(first_value).at(second_value);
    }

    std::string out_;
    std::map<std::string, std::vector<UnaryRow>> unary_;
    std::vector<std::string> positions_;
    std::map<std::string, std::map<std::string, std::map<std::string, double>>> tables_;
    std::map<std::pair<std::size_t, std::size_t>,
             std::map<std::pair<std::string, std::string>, double>>
      pairs_;
  };

  // Hydrogens placed by address-dependent code, sums taken in the order workers finish or a
  // stale table would each make two runs differ.
  TEST(PackCommandDeterminism, TwoRunsWriteTheSameFilesWhateverTheWorkers)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-same");
    const auto run = [&](const std::string& name, const char* threads) {
      const std::string out = scratch.path() + "/" + name;
      const cli_testing::Run result =
        runCpair({"pack", bpti_file, "-o", out, "--threads", threads, "--write-tables",
                  "--write-problem"});
      EXPECT_EQ(result.status, 0) << result.err;
      return cli_testing::runFolderFiles(out);
    };
    const auto one = run("one", "1");
    const auto four = run("four", "4");
    ASSERT_GT(one.size(), 100U) << "tables, unary.txt, problem.cfn, packed.pdb, summary.txt";
    ASSERT_EQ(one.size(), four.size());
    for (const auto& [name, text] : one)
    {
      const auto other = four.find(name);
      ASSERT_NE(other, four.end()) << name;
      EXPECT_TRUE(other->second == text) << name << " differs";
    }
  }

  // A design list may keep a position's own type even when it has no rotamers (ALA, GLY): the
  // one conformer of that type is the residue's own side chain. Cysteines at the chain ends
  // (I:1, I:58) have their thiol hydrogen under another name in the charge file.
  TEST(PackCommandDesign, KeepsAlanineAndGlycineAndPlacesCysteinesAtChainEnds)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-design-ala");
    const std::string out = scratch.path() + "/out";
    const cli_testing::Run run =
      runCpair({"pack", bpti_file, "-o", out, "--design", "I:25=ALA+GLY+SER,I:12=GLY+ALA,I:1=ARG+CYS,I:58=ALA+CYS",
                "--max", "3", "--write-conformers"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Summary summary = readSummary(out + "/summary.txt");
    EXPECT_NE(std::string("ALA GLY SER").find(summary.choices.at("I:25").residue), std::string::npos);
    EXPECT_NE(std::string("GLY ALA").find(summary.choices.at("I:12").residue), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(out + "/conformers/I_1_CYS.pdb"));
    EXPECT_TRUE(fs::is_regular_file(out + "/conformers/I_58_CYS.pdb"));

    BALL::System input;
    BALL::PDBFile(bpti_file) >> input;
    BALL::System kept;
    BALL::PDBFile(out + "/conformers/I_25_ALA.pdb") >> kept;
    const auto cb = [](const BALL::System& system, const std::string& id) -> const BALL::Atom* {
      for (auto residue = system.beginResidue(); +residue; ++residue)
      {
        if (residue->getID() == id || id.empty())
        {
          return residue->getAtom("CB");
        }
      }
      return nullptr;
    };
    ASSERT_NE(cb(input, "25"), nullptr);
    ASSERT_NE(cb(kept, ""), nullptr);
    EXPECT_LT(cb(input, "25")->getPosition().getDistance(cb(kept, "")->getPosition()), 1e-3);
  }

  // --terms vdw,es packs with the pair energy of the table alone: the plain 12-6 and the
  // table's electrostatics, no rotamer term, no reference energies, no hydrogen bonds,
  // whatever their weights.
  TEST(PackCommandTerms, TableEnergyAloneLeavesTheOtherTermsOut)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-terms");
    const std::vector<std::string> common = {"pack", bpti_file, "--design", "I:53=ARG+LYS",
                                             "--positions", "I:46,I:50", "--max", "4"};
    const auto runWith = [&](const std::string& name, std::vector<std::string> extra) {
      std::vector<std::string> arguments = common;
      arguments.push_back("-o");
      arguments.push_back(scratch.path() + "/" + name);
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      const cli_testing::Run run = runCpair(arguments);
      EXPECT_EQ(run.status, 0) << run.err;
      return readSummary(scratch.path() + "/" + name + "/summary.txt");
    };
    const Summary terms = runWith("terms", {"--terms", "vdw,es", "--rotamer-weight", "5"});
    const Summary explicitly =
      runWith("explicit", {"--rotamer-weight", "0", "--reference-energies", "none", "--repulsion",
                           "lj", "--es-screening", "1", "--hbond-weight", "0"});
    const Summary all = runWith("all", {});
    EXPECT_NEAR(terms.totals.at("total energy"), explicitly.totals.at("total energy"), 1e-6);
    EXPECT_EQ(terms.totals.at("rotamer term"), 0.0);
    EXPECT_EQ(terms.totals.at("reference energy"), 0.0);
    // By default the design's reference energies are in.
    EXPECT_NE(all.totals.at("reference energy"), 0.0);
    for (const auto& [position, rows] : readUnary(scratch.path() + "/terms/unary.txt"))
    {
      for (const UnaryRow& row : rows)
      {
        EXPECT_EQ(row.rotamer_term, 0.0) << position << " " << row.conformer;
      }
    }
  }

  TEST(PackCommandNetwork, ToulbarFindsTheBruteForceOptimumOfTheWrittenEnergies)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-network");
    const std::string out = scratch.path() + "/out";
    // Salt bridges around ARG 53, which may also become LYS: the pairs decide the optimum.
    const double weight = 0.5;
    const double cap = 2.0;
    // Type factors of 1, so that the rotamer term is weight x min(-ln(P / Pmax), cap).
    const std::string factors = scratch.path() + "/factors.txt";
    std::ofstream(factors) << "ARG 1\nLYS 1\nGLU 1\nASP 1\n";
    const cli_testing::Run run =
      runCpair({"pack", bpti_file, "-o", out, "--positions", "I:46,I:49,I:50", "--design",
                "I:53=ARG+LYS", "--max", "4", "--rotamer-weight", "0.5", "--rotamer-cap", "2",
                "--rotamer-factors", factors, "--threads", "2", "--write-tables",
                "--unary-window", "0"});
    ASSERT_EQ(run.status, 0) << run.err;

    const Network network(out);
    ASSERT_EQ(network.positions(), (std::vector<std::string>{"I:46", "I:49", "I:50", "I:53"}));
    EXPECT_EQ(network.values(3).size(), 8U); // four ARG and four LYS rotamers
    EXPECT_GE(network.tablesRead(), 4U);
    // The rotamer term counts from the most probable rotamer of the same type at the position.
    bool capped = false;
    for (std::size_t p = 0; p < network.positions().size(); ++p)
    {
      std::map<std::string, double> best;
      for (const UnaryRow& row : network.values(p))
      {
        best[row.type()] = std::max(best[row.type()], std::max(row.probability, 1e-4));
      }
      for (const UnaryRow& row : network.values(p))
      {
        const double relative = -std::log(std::max(row.probability, 1e-4) / best.at(row.type()));
        capped = capped || relative > cap;
        EXPECT_NEAR(row.rotamer_term, weight * std::min(relative, cap), 1e-3) << row.conformer;
      }
    }
    EXPECT_TRUE(capped) << "no rotamer reaches the cap: the case does not test it";

    const std::vector<std::size_t> optimum = network.bruteForce(true);
    // The test means something only if the pairs change the choice.
    ASSERT_NE(optimum, network.bruteForce(false));

    const Summary summary = readSummary(out + "/summary.txt");
    std::vector<std::size_t> chosen;
    for (std::size_t p = 0; p < network.positions().size(); ++p)
    {
      const Choice& choice = summary.choices.at(network.positions()[p]);
      const std::string name = choice.residue + "_" + choice.rotamer;
      std::size_t index = 0;
      while (index < network.values(p).size() && network.values(p)[index].conformer != name)
      {
        ++index;
      }
      ASSERT_LT(index, network.values(p).size()) << name;
      chosen.push_back(index);
    }
    // Each position's pair sum is that of the tables; together they count every pair twice.
    double pair_sums = 0.0;
    for (std::size_t p = 0; p < chosen.size(); ++p)
    {
      const double written = std::stod(summary.choices.at(network.positions()[p]).pairs);
      EXPECT_NEAR(written, network.pairSum(chosen, p), 1e-3) << network.positions()[p];
      pair_sums += written;
    }
    EXPECT_NEAR(pair_sums, 2.0 * summary.totals.at("pair energy"), 1e-3);
    EXPECT_GT(std::abs(summary.totals.at("pair energy")), 0.1) << "no pair energy to sum";
    // Costs are written with four decimals: ties within that are the same optimum.
    const double best = network.cost(optimum, true);
    EXPECT_NEAR(network.cost(chosen, true), best, 2e-3);
    EXPECT_NEAR(summary.totals.at("total energy") + summary.totals.at("rotamer term")
                  + summary.totals.at("reference energy"),
                best, 2e-3);
  }

  // A factor file scales the rotamer term of the types it names and of no other.
  TEST(PackCommandRotamerFactors, ScaleOnlyTheirOwnTypesRotamerTerm)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-factors");
    const auto pack = [&](const std::string& name, std::vector<std::string> extra) {
      const std::string out = scratch.path() + "/" + name;
      std::vector<std::string> arguments = {"pack", bpti_file, "-o", out, "--positions",
                                            "I:46,I:53", "--max", "4", "--threads", "2"};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      const cli_testing::Run run = runCpair(arguments);
      EXPECT_EQ(run.status, 0) << run.err;
      return readUnary(out + "/unary.txt");
    };
    const std::string one = scratch.path() + "/one.txt";
    std::ofstream(one) << "ARG 1\n";
    const std::string file = scratch.path() + "/factors.txt";
    std::ofstream(file) << "# ARG scaled up\nARG 2.5\n";
    const auto plain = pack("plain", {"--rotamer-factors", one});
    const auto scaled = pack("scaled", {"--rotamer-factors", file});
    bool nonzero = false;
    for (const auto& [position, rows] : scaled)
    {
      ASSERT_EQ(rows.size(), plain.at(position).size());
      for (std::size_t k = 0; k < rows.size(); ++k)
      {
        const double factor = rows[k].type() == "ARG" ? 2.5 : 1.0;
        // unary.txt holds four decimals.
        EXPECT_NEAR(rows[k].rotamer_term, factor * plain.at(position)[k].rotamer_term, 3e-4)
          << position << " " << rows[k].conformer;
        nonzero = nonzero || plain.at(position)[k].rotamer_term > 0.0;
      }
    }
    EXPECT_TRUE(nonzero);
  }

  TEST(PackCommandNetwork, ReferenceEnergiesAreInTheCostsAndMoveTheDesign)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-reference");
    const auto pack = [&](const std::string& name, std::vector<std::string> extra) {
      const std::string out = scratch.path() + "/" + name;
      std::vector<std::string> arguments = {"pack", bpti_file, "-o", out, "--positions", "I:46",
                                            "--design", "I:53=ARG+LYS+GLN", "--max", "3",
                                            "--threads", "2", "--unary-window", "0"};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      const cli_testing::Run run = runCpair(arguments);
      EXPECT_EQ(run.status, 0) << run.err;
      return out;
    };
    const auto designed = [](const std::string& out) {
      return readSummary(out + "/summary.txt").choices.at("I:53").residue;
    };

    const std::string plain = pack("none", {"--reference-energies", "none"});
    const std::string native_choice = designed(plain);
    for (const auto& [position, rows] : readUnary(plain + "/unary.txt"))
    {
      for (const UnaryRow& row : rows)
      {
        EXPECT_EQ(row.reference, 0.0) << position << " " << row.conformer;
      }
    }

    // The type chosen without them made dearer: the design must move to another type.
    const std::string file = scratch.path() + "/energies.txt";
    std::ofstream(file) << "# test\n" << native_choice << " 25.5\nALA -1\n";
    const std::string shifted = pack("file", {"--reference-energies", file});
    EXPECT_NE(designed(shifted), native_choice);
    const std::map<std::string, std::vector<UnaryRow>> plain_rows = readUnary(plain + "/unary.txt");
    const std::map<std::string, std::vector<UnaryRow>> shifted_rows = readUnary(shifted + "/unary.txt");
    for (const auto& [position, rows] : shifted_rows)
    {
      ASSERT_EQ(rows.size(), plain_rows.at(position).size());
      for (std::size_t k = 0; k < rows.size(); ++k)
      {
        const double expected = rows[k].type() == native_choice ? 25.5 : 0.0;
        EXPECT_NEAR(rows[k].reference, expected, 1e-9) << position << " " << rows[k].conformer;
        EXPECT_NEAR(rows[k].cost() - plain_rows.at(position)[k].cost(), expected, 2e-4);
      }
    }
    EXPECT_NEAR(readSummary(shifted + "/summary.txt").totals.at("reference energy"), 0.0, 1e-9);

    // With --design the built-in table is the default; without, none is.
    const auto references = [](const std::string& out) {
      std::vector<double> values;
      for (const auto& [position, rows] : readUnary(out + "/unary.txt"))
      {
        for (const UnaryRow& row : rows)
        {
          values.push_back(row.reference);
        }
      }
      return values;
    };
    const std::vector<double> builtin = references(pack("builtin", {"--reference-energies", "builtin"}));
    EXPECT_EQ(references(pack("default", {})), builtin);
    EXPECT_TRUE(std::any_of(builtin.begin(), builtin.end(), [](double v) { return v != 0.0; }));
    const std::string repacked = scratch.path() + "/repacked";
    const cli_testing::Run run = runCpair({"pack", bpti_file, "-o", repacked, "--positions",
                                           "I:46,I:53", "--max", "3", "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const double value : references(repacked))
    {
      EXPECT_EQ(value, 0.0);
    }
  }

  // bpti's I:15 has 10 virtual-CB neighbours within 10 A (exposed), I:21 24 (buried), I:10 17
  // (halfway).
  TEST(PackCommandNetwork, ReferenceEnergiesFollowTheBurialOfEachPosition)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-burial");
    const std::string file = scratch.path() + "/energies.txt";
    std::ofstream(file) << "LEU 1 3\nALA -0.5\n";
    const std::string out = scratch.path() + "/run";
    const cli_testing::Run run =
      runCpair({"pack", bpti_file, "-o", out, "--design", "I:15=LEU+ALA", "--design",
                "I:21=LEU+ALA", "--design", "I:10=LEU+ALA", "--max", "2", "--threads", "2",
                "--reference-energies", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, double> leucine = {{"I:15", 1.0}, {"I:21", 3.0}, {"I:10", 2.0}};
    std::size_t seen = 0;
    for (const auto& [position, rows] : readUnary(out + "/unary.txt"))
    {
      if (leucine.count(position) == 0)
      {
        continue; // repacked around the designed ones
      }
      for (const UnaryRow& row : rows)
      {
        const double expected = row.type() == "LEU" ? leucine.at(position) : -0.5;
        EXPECT_NEAR(row.reference, expected, 1e-9) << position << " " << row.conformer;
        ++seen;
      }
    }
    EXPECT_GE(seen, 6U);
  }

  TEST(PackCommandUnary, AFixedNeighboursSideChainCountsAsItsPairTableDoes)
  {
    // Packing I:53 alone, ASP 50's side chain is part of the fixed environment; packing both
    // with the input side chains among the conformers, the same interaction is in their table.
    const cli_testing::ScratchFolder scratch("cli-pack-unary");
    const std::string alone = scratch.path() + "/alone";
    const std::string both = scratch.path() + "/both";
    ASSERT_EQ(
      runCpair({"pack", bpti_file, "-o", alone, "--positions", "I:53", "--max", "4",
                "--expand-sd", "buried"})
        .status,
      0);
    const cli_testing::Run run =
      runCpair({"pack", bpti_file, "-o", both, "--positions", "I:50,I:53", "--max", "4",
                "--expand-sd", "buried", "--use-input-rotamers", "--write-tables"});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::vector<UnaryRow> fixed = readUnary(alone + "/unary.txt").at("I:53");
    const auto unary = readUnary(both + "/unary.txt");
    const std::vector<UnaryRow>& packed = unary.at("I:53");
    ASSERT_EQ(fixed.size(), 4U);
    ASSERT_EQ(packed.size(), 5U); // four rotamers and the input side chain
    const std::string input_asp = unary.at("I:50").back().conformer;
    EXPECT_EQ(input_asp, "ASP_5");
    const auto table = readTable(both + "/tables/I_50_ASP-I_53_ARG.txt");
    for (std::size_t k = 0; k < fixed.size(); ++k)
    {
      ASSERT_EQ(packed[k].conformer, fixed[k].conformer);
      const double pair = table.at(input_asp).at(fixed[k].conformer);
      // Conformer files keep three decimals of the coordinates, and BALL places some hydrogens
      // a few thousandths of an Angstrom differently from run to run: a clash, going with
      // r^-12, may differ by a percent.
      EXPECT_NEAR(fixed[k].energy, packed[k].energy + pair, 0.01 + 1e-2 * std::fabs(pair))
        << fixed[k].conformer << ": pair " << pair;
    }
  }

  // OpenMM writes MODEL 0; NMR files hold many models: the first is packed, and said to be.
  TEST(PackCommandStructure, TheFirstModelIsPackedWhateverItsNumber)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-models");
    std::string atoms;
    {
      std::ifstream in(bpti_file);
      for (std::string line; std::getline(in, line);)
      {
        if (line.rfind("ATOM", 0) == 0 || line.rfind("TER", 0) == 0)
        {
          atoms += line + "\n";
        }
      }
    }
    struct ModelCase
    {
      const char* name;
      std::vector<int> models;
      bool noted;
    };
    for (const ModelCase& test : {ModelCase{"zero", {0}, false}, ModelCase{"two", {1, 2}, true}})
    {
      SCOPED_TRACE(test.name);
      const std::string file = scratch.path() + "/" + test.name + ".pdb";
      {
        std::ofstream out(file);
        for (const int model : test.models)
        {
          out << "MODEL     " << std::setw(4) << model << "\n" << atoms << "ENDMDL\n";
        }
        out << "END\n";
      }
      const std::string out = scratch.path() + "/" + test.name;
      const cli_testing::Run run =
        runCpair({"pack", file, "-o", out, "--positions", "I:50,I:53", "--max", "3"});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err.find("models: the first") != std::string::npos, test.noted) << run.err;
      const Summary summary = readSummary(out + "/summary.txt");
      EXPECT_EQ(summary.choices.size(), 2U);
    }
  }

  // BALL's fragment database protonates every histidine on both ring nitrogens; the packer
  // offers the three states and writes the chosen one's hydrogens.
  TEST(PackCommandStructure, HistidinesComeInTheirThreeStates)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-histidine");
    const std::string lysozyme = std::string(CPAIR_TEST_STRUCTURES) + "/1dpx.pdb";
    const auto ringHydrogens = [](const std::string& path, const std::string& residue_number) {
      std::set<std::string> found;
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);)
      {
        if (line.rfind("ATOM", 0) == 0 && line.size() > 26 && line.substr(17, 3) == "HIS"
            && (residue_number.empty() || std::stoi(line.substr(22, 4)) == std::stoi(residue_number)))
        {
          const std::string name = line.substr(12, 4);
          for (const char* ring : {"HD1", "HE2"})
          {
            if (name.find(ring) != std::string::npos)
            {
              found.insert(ring);
            }
          }
        }
      }
      return found;
    };

    const std::string out = scratch.path() + "/states";
    const cli_testing::Run run =
      runCpair({"pack", lysozyme, "-o", out, "--positions", "A:15", "--max", "3",
                "--write-conformers", "--hydrogens", "all"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, std::set<std::string>> expected = {
      {"HID", {"HD1"}}, {"HIE", {"HE2"}}, {"HIP", {"HD1", "HE2"}}};
    for (const auto& [state, hydrogens] : expected)
    {
      EXPECT_EQ(ringHydrogens(out + "/conformers/A_15_" + state + ".pdb", ""), hydrogens) << state;
    }
    const std::string chosen = readSummary(out + "/summary.txt").choices.at("A:15").residue;
    ASSERT_EQ(expected.count(chosen), 1U) << chosen;
    EXPECT_EQ(ringHydrogens(out + "/packed.pdb", "15"), expected.at(chosen));
    std::set<std::string> states;
    for (const auto& [position, rows] : readUnary(out + "/unary.txt"))
    {
      for (const UnaryRow& row : rows)
      {
        states.insert(row.conformer.substr(0, 3));
      }
    }
    EXPECT_EQ(states, (std::set<std::string>{"HID", "HIE", "HIP"}));

    const std::string hip = scratch.path() + "/hip";
    const cli_testing::Run hip_run =
      runCpair({"pack", lysozyme, "-o", hip, "--positions", "A:15", "--max", "3", "--hip-only",
                "--hydrogens", "all"});
    ASSERT_EQ(hip_run.status, 0) << hip_run.err;
    EXPECT_EQ(readSummary(hip + "/summary.txt").choices.at("A:15").residue, "HIS");
    EXPECT_EQ(ringHydrogens(hip + "/packed.pdb", "15"), (std::set<std::string>{"HD1", "HE2"}));
  }

  /// The atom records of a PDB file: residue name, chain, number, atom name, position.
  struct AtomRecord
  {
    std::string residue;
    char chain = ' ';
    std::string number;
    std::string name;
    BALL::Vector3 position;
  };

  std::vector<AtomRecord> atomRecords(const std::string& path)
  {
    std::vector<AtomRecord> records;
    std::ifstream in(path);
    const auto field = [](const std::string& line, std::size_t at, std::size_t size) {
      std::string text = line.substr(at, size);
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      return text;
    };
    for (std::string line; std::getline(in, line);)
    {
      if ((line.rfind("ATOM", 0) == 0 || line.rfind("HETATM", 0) == 0) && line.size() >= 54)
      {
        records.push_back({field(line, 17, 3), line[21], field(line, 22, 5), field(line, 12, 4),
                           BALL::Vector3(std::stof(line.substr(30, 8)), std::stof(line.substr(38, 8)),
                                         std::stof(line.substr(46, 8)))});
      }
    }
    return records;
  }

  bool isHydrogenName(const std::string& name)
  {
    return name[0] == 'H' || (std::isdigit(static_cast<unsigned char>(name[0])) != 0 && name.size() > 1 && name[1] == 'H');
  }

  // 1A1F: three zinc fingers on DNA. With the DNA, the zincs and the waters in the energy, no
  // packed side chain clashes with the DNA and every zinc ligand stays on its zinc.
  TEST(PackCommandPartners, SideChainsStayOffTheDnaAndOnTheirZinc)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-partners");
    const std::string complex = dataFile("structures/1A1F.pdb");
    const std::string out = scratch.path() + "/out";
    const std::set<std::string> dna = {"A", "C", "G", "T", "DA", "DC", "DG", "DT"};
    const std::set<std::string> backbone = {"N", "CA", "C", "O", "CB"};
    const std::vector<AtomRecord> crystal = atomRecords(complex);
    // The side chains within 5 A of the DNA or a zinc in the crystal are packed, the rest kept.
    std::set<std::string> near;
    for (const AtomRecord& atom : crystal)
    {
      if (atom.chain != 'A' || atom.residue == "ZN" || atom.residue == "ALA" || atom.residue == "GLY"
          || backbone.count(atom.name) > 0 || isHydrogenName(atom.name))
      {
        continue;
      }
      for (const AtomRecord& other : crystal)
      {
        if ((dna.count(other.residue) > 0 || other.residue == "ZN")
            && atom.position.getDistance(other.position) < 5.0)
        {
          near.insert("A:" + atom.number);
        }
      }
    }
    std::string positions;
    for (const std::string& label : near)
    {
      positions += (positions.empty() ? "" : ",") + label;
    }
    ASSERT_GE(near.size(), 20U);
    const cli_testing::Run run =
      // The default packing energy: with the polar pairs' wall capped as low as the softened
      // pairs' (10 kcal/mol), ARG 174 NH1 sat 2.30 A from T 5 O4.
      runCpair({"pack", complex, "-o", out, "--expand-sd", "all", "--positions", positions});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("left out of the energy"), std::string::npos) << run.err;

    const std::vector<AtomRecord> packed = atomRecords(out + "/packed.pdb");
    std::vector<const AtomRecord*> nucleic;
    for (const AtomRecord& atom : packed)
    {
      if (dna.count(atom.residue) > 0 && !isHydrogenName(atom.name))
      {
        nucleic.push_back(&atom);
      }
    }
    ASSERT_FALSE(nucleic.empty());
    double closest = 1e9;
    std::string closest_pair;
    for (const AtomRecord& atom : packed)
    {
      if (dna.count(atom.residue) > 0 || atom.residue == "HOH" || atom.residue == "ZN"
          || backbone.count(atom.name) > 0 || isHydrogenName(atom.name))
      {
        continue;
      }
      for (const AtomRecord* other : nucleic)
      {
        const double distance = atom.position.getDistance(other->position);
        if (distance < closest)
        {
          closest = distance;
          closest_pair = atom.residue + " " + atom.number + " " + atom.name + " - " + other->residue
                         + " " + other->number + " " + other->name;
        }
      }
    }
    // Before the DNA was in the energy: 15-18 heavy-atom contacts under 2.6 A, the closest
    // 0.76 A. What is left is one short hydrogen bond of HIS 153 ND1 to a phosphate (2.53 A).
    EXPECT_GE(closest, 2.5) << closest_pair;

    std::map<std::string, BALL::Vector3> packed_atoms;
    for (const AtomRecord& atom : packed)
    {
      packed_atoms[std::string(1, atom.chain) + atom.number + ":" + atom.name] = atom.position;
    }
    std::size_t ligands = 0;
    for (const AtomRecord& zinc : crystal)
    {
      if (zinc.residue != "ZN")
      {
        continue;
      }
      for (const AtomRecord& atom : crystal)
      {
        const bool ligand_atom = (atom.residue == "CYS" && atom.name == "SG")
                                 || (atom.residue == "HIS" && (atom.name == "NE2" || atom.name == "ND1"));
        if (!ligand_atom || atom.position.getDistance(zinc.position) > 2.6)
        {
          continue;
        }
        ++ligands;
        const std::string key = std::string(1, atom.chain) + atom.number + ":" + atom.name;
        ASSERT_EQ(packed_atoms.count(key), 1U) << key;
        EXPECT_NEAR(packed_atoms.at(key).getDistance(zinc.position),
                    atom.position.getDistance(zinc.position), 0.5)
          << atom.residue << " " << key;
      }
    }
    EXPECT_EQ(ligands, 11U); // three sites: 2 CYS + 2 HIS, 2 + 2, 2 + 2 less one HIS ND1
  }

  /// The side-chain heavy atoms of `packed` within `limit` of a DNA heavy atom, as text.
  std::vector<std::string> dnaContacts(const std::vector<AtomRecord>& packed, double limit,
                                       bool hydrogen_bonds_too)
  {
    const std::set<std::string> dna = {"A", "C", "G", "T", "DA", "DC", "DG", "DT"};
    const std::set<std::string> backbone = {"N", "CA", "C", "O", "OXT"};
    const auto polar = [](const AtomRecord& atom) {
      return atom.name[0] == 'N' || atom.name[0] == 'O';
    };
    std::vector<std::string> contacts;
    for (const AtomRecord& atom : packed)
    {
      if (dna.count(atom.residue) > 0 || atom.residue == "HOH" || atom.residue == "ZN"
          || backbone.count(atom.name) > 0 || isHydrogenName(atom.name))
      {
        continue;
      }
      for (const AtomRecord& other : packed)
      {
        if (dna.count(other.residue) == 0 || isHydrogenName(other.name))
        {
          continue;
        }
        const double distance = atom.position.getDistance(other.position);
        // A donor and an acceptor at hydrogen-bond distance are no clash.
        if (distance < limit && (hydrogen_bonds_too || !(polar(atom) && polar(other))))
        {
          std::ostringstream text;
          text << atom.residue << ' ' << atom.number << ' ' << atom.name << " - " << other.residue
               << ' ' << other.number << ' ' << other.name << ' ' << std::fixed
               << std::setprecision(2) << distance;
          contacts.push_back(text.str());
        }
      }
    }
    return contacts;
  }

  /// 1A1F packed whole with `options`: no side chain on the DNA, every zinc ligand on its zinc.
  void expectWholeComplexOffTheDnaAndOnItsZincs(const std::string& folder,
                                                const std::vector<std::string>& options)
  {
    const cli_testing::ScratchFolder scratch(folder);
    const std::string complex = dataFile("structures/1A1F.pdb");
    const std::string out = scratch.path() + "/out";
    std::vector<std::string> arguments = {"pack", complex, "-o", out};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const cli_testing::Run run = runCpair(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<AtomRecord> packed = atomRecords(out + "/packed.pdb");
    // No contact under 2.6 A but a donor and an acceptor, and nothing at all under 2.5 A.
    EXPECT_EQ(dnaContacts(packed, 2.6, false), std::vector<std::string>{});
    EXPECT_EQ(dnaContacts(packed, 2.5, true), std::vector<std::string>{});

    const std::vector<AtomRecord> crystal = atomRecords(complex);
    std::map<std::string, BALL::Vector3> packed_atoms;
    for (const AtomRecord& atom : packed)
    {
      packed_atoms[std::string(1, atom.chain) + atom.number + ":" + atom.name] = atom.position;
    }
    std::size_t ligands = 0;
    for (const AtomRecord& zinc : crystal)
    {
      for (const AtomRecord& atom : crystal)
      {
        if (zinc.residue != "ZN" || (atom.residue != "CYS" && atom.residue != "HIS")
            || isHydrogenName(atom.name) || atom.position.getDistance(zinc.position) > 2.6)
        {
          continue;
        }
        ++ligands;
        const std::string key = std::string(1, atom.chain) + atom.number + ":" + atom.name;
        ASSERT_EQ(packed_atoms.count(key), 1U) << key;
        EXPECT_NEAR(packed_atoms.at(key).getDistance(zinc.position),
                    atom.position.getDistance(zinc.position), 0.5)
          << atom.residue << " " << key;
      }
    }
    EXPECT_EQ(ligands, 11U);
  }

  // 1A1F packed whole with one round of clash refinement: the library's rotamers alone leave
  // HIS 153 ND1 2.07 A from a phosphate O, ARG 174 NH2 2.51 A from a sugar C2' and three zinc
  // ligands 0.6-2.1 A off their zinc.
  TEST(PackCommandPartners, WholeComplexRefinedKeepsOffTheDnaAndOnItsZincs)
  {
    expectWholeComplexOffTheDnaAndOnItsZincs(
      "cli-pack-whole-complex", {"--refine-clashes", "1", "--refine-clashes-with", "all"});
  }

  // The defaults refine only what clashes with the DNA or lost its zinc: without that round
  // HIS 149 ND1 sat 2.29 A from a thymine's methyl C and ARG 174 NH2 2.51 A from a C2'.
  TEST(PackCommandPartners, WholeComplexWithTheDefaultsKeepsOffTheDnaAndOnItsZincs)
  {
    expectWholeComplexOffTheDnaAndOnItsZincs("cli-pack-whole-complex-defaults", {});
  }

  std::string fileText(const std::string& path)
  {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The refined positions of 1A1F: HIS 153, whose ND1 the library's rotamers put 2.07 A from a
  // phosphate O, and HIS 125, whose NE2 they take 0.9 A off its zinc, among them; summary.txt
  // and summary.json name the same ones, and a run without refinement has neither.
  TEST(PackCommandPartners, SummaryNamesThePositionsRefinedForClashes)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-refined");
    const std::string complex = dataFile("structures/1A1F.pdb");
    for (const char* rounds : {"0", "1"})
    {
      const std::string out = scratch.path() + "/out" + rounds;
      // The sampling the refined positions below were found with.
      const cli_testing::Run run = runCpair(
        {"pack", complex, "-o", out, "--expand-sd", "buried", "--refine-clashes", rounds});
      ASSERT_EQ(run.status, 0) << run.err;
      const std::string summary = fileText(out + "/summary.txt");
      const std::string json = fileText(out + "/summary.json");
      const std::size_t list = json.find("\"refined\": [");
      ASSERT_NE(list, std::string::npos);
      const std::string refined = json.substr(list, json.find(']', list) - list);
      std::set<std::string> in_json;
      for (std::size_t at = refined.find("\"position\": \""); at != std::string::npos;
           at = refined.find("\"position\": \"", at + 1))
      {
        const std::size_t start = at + std::string("\"position\": \"").size();
        in_json.insert(refined.substr(start, refined.find('"', start) - start));
      }
      const std::size_t line = summary.find("\nrefined for clashes: ");
      if (std::string(rounds) == "0")
      {
        EXPECT_EQ(line, std::string::npos) << summary;
        EXPECT_TRUE(in_json.empty()) << refined;
        continue;
      }
      ASSERT_NE(line, std::string::npos) << summary;
      const std::string text = summary.substr(line + 1, summary.find('\n', line + 1) - line - 1);
      std::set<std::string> in_text;
      for (std::size_t at = text.find("A:"); at != std::string::npos; at = text.find("A:", at + 1))
      {
        in_text.insert(text.substr(at, text.find(' ', at) - at));
      }
      EXPECT_EQ(in_text, in_json) << text;
      EXPECT_EQ(in_text.count("A:153"), 1U) << text;
      EXPECT_EQ(in_text.count("A:125"), 1U) << text;
      EXPECT_NE(text.find(std::to_string(in_text.size()) + " positions"), std::string::npos) << text;
    }
  }

  /// The positions summary.json of the run in `out` lists as refined.
  std::set<std::string> refinedPositions(const std::string& out)
  {
    const std::string json = fileText(out + "/summary.json");
    const std::size_t list = json.find("\"refined\": [");
    EXPECT_NE(list, std::string::npos);
    const std::string refined = json.substr(list, json.find(']', list) - list);
    std::set<std::string> positions;
    const std::string key = "\"position\": \"";
    for (std::size_t at = refined.find(key); at != std::string::npos; at = refined.find(key, at + 1))
    {
      const std::size_t start = at + key.size();
      positions.insert(refined.substr(start, refined.find('"', start) - start));
    }
    return positions;
  }

  // Each scope refines what the narrower one does and more: in 1A1F, side chains against
  // waters or backbones (fixed) and against each other (all) besides the DNA and the zincs.
  TEST(PackCommandPartners, RefinementScopesNest)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-refine-scopes");
    const std::string complex = dataFile("structures/1A1F.pdb");
    std::map<std::string, std::set<std::string>> refined;
    for (const char* scope : {"partners", "fixed", "all"})
    {
      const std::string out = scratch.path() + "/" + scope;
      // The sampling whose clashes are known: HIS 153 ND1 on a phosphate O, HIS 125 off its zinc.
      const cli_testing::Run run = runCpair({"pack", complex, "-o", out, "--expand-sd", "buried",
                                             "--refine-clashes-with", scope});
      ASSERT_EQ(run.status, 0) << run.err;
      refined[scope] = refinedPositions(out);
    }
    const auto within = [](const std::set<std::string>& inner, const std::set<std::string>& outer) {
      return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
    };
    EXPECT_EQ(refined["partners"].count("A:153"), 1U);
    EXPECT_EQ(refined["partners"].count("A:125"), 1U);
    EXPECT_TRUE(within(refined["partners"], refined["fixed"]));
    EXPECT_TRUE(within(refined["fixed"], refined["all"]));
    EXPECT_LT(refined["partners"].size(), refined["fixed"].size());
    EXPECT_LT(refined["fixed"].size(), refined["all"].size());
  }

  /// A structure made from another, and what its packing must show.
  struct ChemistryCase
  {
    const char* name;
    std::function<void(const std::string& path)> make; ///< writes the structure file
    std::vector<std::string> options;
    /// Given the run and its output folder.
    std::function<void(const cli_testing::Run& run, const std::string& out)> check;
  };

  /// Writes the lines of `source` that `keep` accepts, changed as it returns them.
  void filterLines(const std::string& source, const std::string& target,
                   const std::function<bool(std::string&)>& keep)
  {
    std::ifstream in(source);
    std::ofstream out(target);
    for (std::string line; std::getline(in, line);)
    {
      if (keep(line))
      {
        out << line << '\n';
      }
    }
  }

  bool hasAtom(const std::vector<AtomRecord>& atoms, const std::string& residue,
               const std::string& number, const std::string& name)
  {
    return std::any_of(atoms.begin(), atoms.end(), [&](const AtomRecord& atom) {
      return atom.residue == residue && atom.number == number && atom.name == name;
    });
  }

  /** Whether the conformers of a set (`out`/conformers/SET.pdb, written with
      --write-conformers: whole residues, backbone hydrogens and OXT as the structure holds
      them) have an atom of this name; fails the test when the set was not written. */
  bool conformersHave(const std::string& out, const std::string& set, const std::string& name)
  {
    const std::string path = out + "/conformers/" + set + ".pdb";
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    const std::vector<AtomRecord> atoms = atomRecords(path);
    return std::any_of(atoms.begin(), atoms.end(),
                       [&](const AtomRecord& atom) { return atom.name == name; });
  }

  const std::string structures = CPAIR_TEST_STRUCTURES;

  const ChemistryCase chemistry_cases[] = {
    {"Caps",
     // bpti residues 2-8 between an ACE made of residue 1 (CA as CH3) and an NME of residue 9.
     [](const std::string& path) {
       filterLines(bpti_file, path, [](std::string& line) {
         if (line.rfind("ATOM", 0) != 0)
         {
           return false;
         }
         const int number = std::stoi(line.substr(22, 4));
         const std::string name = line.substr(12, 4);
         if (number == 1 || number == 9)
         {
           const bool kept = name == " CA " || (number == 1 ? name == " C  " || name == " O  " : name == " N  ");
           if (name == " CA ")
           {
             line.replace(12, 4, " CH3");
           }
           line.replace(17, 3, number == 1 ? "ACE" : "NME");
           return kept;
         }
         return number >= 2 && number <= 8;
       });
     },
     {"--write-conformers"},
     // The run itself shows the caps' forms: amber96's ACE and NME-C templates have no OXT
     // and no amine hydrogens, which would stop the energy with an error.
     [](const cli_testing::Run&, const std::string& out) {
       // PRO 2 follows ACE: an internal proline, no NH2+; PRO 8 precedes NME: no OXT.
       EXPECT_FALSE(conformersHave(out, "I_2_PRO", "1H"));
       EXPECT_FALSE(conformersHave(out, "I_2_PRO", "2H"));
       EXPECT_FALSE(conformersHave(out, "I_8_PRO", "OXT"));
     }},
    {"NoSsbondRecords",
     [](const std::string& path) {
       filterLines(bpti_file, path, [](std::string& line) { return line.rfind("SSBOND", 0) != 0; });
     },
     {"--positions", "I:5,I:14,I:30", "--max", "3", "--write-conformers"},
     [](const cli_testing::Run& run, const std::string& out) {
       EXPECT_NE(run.err.find("forms a disulfide bond"), std::string::npos) << run.err;
       for (const char* set : {"I_5_CYS", "I_14_CYS", "I_30_CYS"})
       {
         EXPECT_FALSE(conformersHave(out, set, "HG")) << set;
       }
     }},
    {"TerminalCysteine",
     // Residues 5-20 of bpti: a chain that begins with CYS 5.
     [](const std::string& path) {
       filterLines(bpti_file, path, [](std::string& line) {
         return line.rfind("ATOM", 0) == 0 && std::stoi(line.substr(22, 4)) >= 5
                && std::stoi(line.substr(22, 4)) <= 20;
       });
     },
     {"--positions", "I:5,I:20", "--max", "3", "--write-conformers"},
     [](const cli_testing::Run&, const std::string& out) {
       EXPECT_TRUE(conformersHave(out, "I_5_CYS", "HG"));
       EXPECT_TRUE(conformersHave(out, "I_5_CYS", "1H"));
       EXPECT_TRUE(conformersHave(out, "I_20_ARG", "OXT"));
     }},
    {"ChainBreak",
     // bpti without residues 21-29, in one chain: 20 and 30 are termini.
     [](const std::string& path) {
       filterLines(bpti_file, path, [](std::string& line) {
         return line.rfind("ATOM", 0) != 0 || std::stoi(line.substr(22, 4)) < 21
                || std::stoi(line.substr(22, 4)) > 29;
       });
     },
     {"--positions", "I:19,I:20,I:30,I:31", "--max", "3", "--write-conformers"},
     [](const cli_testing::Run&, const std::string& out) {
       EXPECT_TRUE(conformersHave(out, "I_20_ARG", "OXT"));
       EXPECT_FALSE(conformersHave(out, "I_19_ILE", "OXT"));
       for (const char* hydrogen : {"1H", "2H", "3H"})
       {
         EXPECT_TRUE(conformersHave(out, "I_30_CYS", hydrogen)) << hydrogen;
         EXPECT_FALSE(conformersHave(out, "I_31_GLN", hydrogen)) << hydrogen;
       }
       EXPECT_FALSE(conformersHave(out, "I_30_CYS", "H"));
       EXPECT_TRUE(conformersHave(out, "I_31_GLN", "H"));
     }},
    {"NamedHistidineStatePacked",
     // Lysozyme's HIS 15 named HIE: packed in that state alone.
     [](const std::string& path) {
       filterLines(structures + "/1dpx.pdb", path, [](std::string& line) {
         if (line.rfind("ATOM", 0) == 0 && line.substr(17, 9) == "HIS A  15")
         {
           line.replace(17, 3, "HIE");
         }
         return true;
       });
     },
     {"--positions", "A:15", "--max", "3", "--write-conformers"},
     [](const cli_testing::Run&, const std::string& out) {
       EXPECT_TRUE(conformersHave(out, "A_15_HIE", "HE2"));
       EXPECT_FALSE(conformersHave(out, "A_15_HIE", "HD1"));
       EXPECT_FALSE(fs::exists(out + "/conformers/A_15_HID.pdb"));
       EXPECT_FALSE(fs::exists(out + "/conformers/A_15_HIP.pdb"));
       EXPECT_NE(readSummary(out + "/summary.txt").choices.at("A:15").residue.find("HIE"),
                 std::string::npos);
     }},
    {"LigandBondedResidue",
     // A one-atom ligand 1.45 A from ASN 24's ND2, as a sugar on a glycosylated asparagine.
     [](const std::string& path) {
       std::string nitrogen;
       filterLines(bpti_file, path, [&nitrogen](std::string& line) {
         if (line.rfind("ATOM", 0) == 0 && line.substr(12, 14) == " ND2 ASN I  24")
         {
           nitrogen = line;
         }
         return line.rfind("END", 0) != 0;
       });
       ASSERT_FALSE(nitrogen.empty());
       std::ofstream out(path, std::ios::app);
       out << "HETATM 9999  C1  LIG I 100    "
           << std::fixed << std::setprecision(3) << std::setw(8)
           << std::stod(nitrogen.substr(30, 8)) + 1.45 << nitrogen.substr(38, 16)
           << "  1.00 20.00           C\nEND\n";
     },
     {"--max", "2"},
     [](const cli_testing::Run& run, const std::string&) {
       EXPECT_NE(run.err.find("residues bonded to a ligand keep their side chains: ASN I:24 (LIG)"),
                 std::string::npos)
         << run.err;
       EXPECT_NE(run.err.find("LIG I:100 (1 atom)"), std::string::npos) << run.err;
     }},
    {"MetalSiteDesign",
     // The zinc-bound CYS 107 (a thiolate) and HIS 125 (HID) of 1A1F in design lists.
     [](const std::string& path) { fs::copy_file(dataFile("structures/1A1F.pdb"), path); },
     {"--design", "A:107=CYS+SER,A:125=HIS+ALA", "--positions", "A:129", "--max", "3",
      "--write-conformers"},
     [](const cli_testing::Run&, const std::string& out) {
       EXPECT_FALSE(conformersHave(out, "A_107_CYS", "HG"));
       EXPECT_FALSE(conformersHave(out, "A_125_HID", "HE2"));
       EXPECT_FALSE(fs::exists(out + "/conformers/A_129_HIE.pdb"));
       EXPECT_FALSE(conformersHave(out, "A_129_HID", "HE2"));
     }},
    {"Selenomethionine",
     // bpti with MET 52 as a selenomethionine HETATM (SD as SE): fixed, with parameters.
     [](const std::string& path) {
       filterLines(bpti_file, path, [](std::string& line) {
         if (line.rfind("ATOM", 0) == 0 && line.substr(17, 3) == "MET")
         {
           line.replace(0, 6, "HETATM");
           line.replace(17, 3, "MSE");
           if (line.substr(12, 4) == " SD ")
           {
             line.replace(12, 4, "SE  ");
             if (line.size() >= 78)
             {
               line.replace(76, 2, "SE");
             }
           }
         }
         return true;
       });
     },
     {"--positions", "I:53,I:50", "--max", "2", "--no-waters"},
     [](const cli_testing::Run& run, const std::string& out) {
       EXPECT_EQ(run.err.find("steric obstacles"), std::string::npos) << run.err;
       EXPECT_EQ(run.err.find("left out"), std::string::npos) << run.err;
       EXPECT_TRUE(hasAtom(atomRecords(out + "/packed.pdb"), "MSE", "52", "SE"));
     }},
    {"Waters",
     [](const std::string& path) { fs::copy_file(dataFile("structures/1A1F.pdb"), path); },
     {"--positions", "A:123", "--max", "2", "--no-waters"},
     [](const cli_testing::Run& run, const std::string&) {
       EXPECT_NE(run.err.find("left out of the energy: 88 HOH: waters (--no-waters)"),
                 std::string::npos)
         << run.err;
     }},
    {"UnknownLigand",
     [](const std::string& path) { fs::copy_file(structures + "/4cup.pdb", path); },
     {"--max", "1"},
     [](const cli_testing::Run& run, const std::string&) {
       EXPECT_NE(run.err.find("steric obstacles"), std::string::npos) << run.err;
       EXPECT_NE(run.err.find("ZYB A:"), std::string::npos) << run.err;
     }},
  };

  class PackCommandChemistry : public testing::TestWithParam<ChemistryCase>
  {
  };

  TEST_P(PackCommandChemistry, BuildsTheFormsTheStructureHolds)
  {
    const ChemistryCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-pack-chemistry-") + test.name);
    const std::string input = scratch.path() + "/input.pdb";
    test.make(input);
    std::vector<std::string> arguments = {"pack", input, "-o", scratch.path() + "/out"};
    arguments.insert(arguments.end(), test.options.begin(), test.options.end());
    const cli_testing::Run run = runCpair(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    test.check(run, scratch.path() + "/out");
  }

  INSTANTIATE_TEST_SUITE_P(Cases, PackCommandChemistry, ::testing::ValuesIn(chemistry_cases),
                           [](const testing::TestParamInfo<ChemistryCase>& param_info) {
                             return std::string(param_info.param.name);
                           });

  TEST(PackCommandBaseline, TakesTheMostProbableBackboneDependentRotamerWithoutASolver)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-baseline");
    const std::string out = scratch.path() + "/out";
    const std::string expected = scratch.path() + "/arg53.pdb";
    ASSERT_EQ(runCpair({"conformers", bpti_file, "--residue", "I:53", "--library", "bbdep",
                        "--max", "1", "-o", expected})
                .status,
              0);
    cli_testing::Run run;
    {
      const EnvironmentSetting no_solver("PATH", scratch.path());
      run = runCpair({"pack", bpti_file, "-o", out, "--positions", "I:53,I:50", "--baseline"});
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const Summary summary = readSummary(out + "/summary.txt");
    EXPECT_EQ(summary.totals.count("total energy"), 0U);
    for (const auto& [label, choice] : summary.choices)
    {
      EXPECT_EQ(choice.rotamer, "1") << label;
    }
    const std::vector<BALL::Residue> packed = readResidues(out + "/packed.pdb");
    const std::vector<BALL::Residue> library = readResidues(expected);
    const BALL::Residue* placed = residueOf(packed, "53");
    ASSERT_NE(placed, nullptr);
    ASSERT_EQ(library.size(), 1U);
    const BALL::Residue& most_probable = library[0];
    const std::vector<std::vector<std::string>> torsions = {
      {"N", "CA", "CB", "CG"}, {"CA", "CB", "CG", "CD"}, {"CB", "CG", "CD", "NE"},
      {"CG", "CD", "NE", "CZ"}};
    for (const auto& torsion : torsions)
    {
      EXPECT_LT(angleDifference(chi(*placed, torsion), chi(most_probable, torsion)), 0.5F)
        << torsion[3];
    }
    EXPECT_FALSE(fs::exists(out + "/problem.cfn"));
  }

  /// A rotamer of BALL's text library bbdep02.May.lib: probability, chi1/chi2 means and SDs.
  struct LibraryRotamer
  {
    double probability = 0.0;
    float chi[2] = {0.0F, 0.0F};
    float sd[2] = {0.0F, 0.0F};
  };

  /// The rotamers of a residue type at the bin of bpti residue `number`, most probable first.
  std::vector<LibraryRotamer> textLibraryRotamers(const std::string& residue, int number)
  {
    const BALL::Residue& found = testing_support::bptiResidue(number);
    int bin[2] = {0, 0};
    const double angles[2] = {found.getTorsionPhi().toDegree(), found.getTorsionPsi().toDegree()};
    for (int k = 0; k < 2; ++k)
    {
      bin[k] = static_cast<int>(std::lround(angles[k] / 10.0)) * 10;
      // Away from a bin edge, where rounding conventions would matter.
      EXPECT_LT(std::fabs(angles[k] - bin[k]), 4.9) << residue << " " << number;
    }
    std::ifstream in(dataFile("rotamers/bbdep02.May.lib"));
    std::vector<LibraryRotamer> rotamers;
    for (std::string line; std::getline(in, line);)
    {
      if (line.compare(0, 3, residue) != 0)
      {
        continue;
      }
      std::istringstream fields(line);
      std::string name;
      int phi = 0;
      int psi = 0;
      int count = 0;
      int r[4] = {0, 0, 0, 0};
      float chi[4] = {0.0F, 0.0F, 0.0F, 0.0F};
      LibraryRotamer rotamer;
      fields >> name >> phi >> psi >> count >> r[0] >> r[1] >> r[2] >> r[3] >> rotamer.probability
        >> chi[0] >> chi[1] >> chi[2] >> chi[3] >> rotamer.sd[0] >> rotamer.sd[1];
      if (fields && phi == bin[0] && psi == bin[1])
      {
        rotamer.chi[0] = chi[0];
        rotamer.chi[1] = chi[1];
        rotamers.push_back(rotamer);
      }
    }
    std::stable_sort(rotamers.begin(), rotamers.end(),
                     [](const LibraryRotamer& a, const LibraryRotamer& b) {
                       return a.probability > b.probability;
                     });
    return rotamers;
  }

  /// How the rotamers of one conformer set are expanded.
  enum class Steps
  {
    none,
    fixed12,   ///< --expand 12
    library_sd ///< the rotamer's own standard deviations
  };

  struct ExpandedSet
  {
    int number;          ///< bpti residue
    std::string residue; ///< its type
    Steps steps;
    /// Steps::library_sd: only rotamers at least this share as probable as the most probable
    /// of the type are expanded.
    double least_share = 0.05;
    /// Each chi moved by one standard deviation takes exp(-1/2) off the rotamer's probability.
    bool density_weighted = false;
  };

  struct ExpansionCase
  {
    const char* name;
    std::vector<std::string> options;
    std::vector<ExpandedSet> sets;
  };

  void PrintTo(const ExpansionCase& test, std::ostream* out)
  {
    *out << test.name;
  }

  class PackCommandExpansion : public ::testing::TestWithParam<ExpansionCase>
  {
  };

  TEST_P(PackCommandExpansion, AddsTheLibraryRotamersWithChi1AndChi2MovedBothWays)
  {
    const ExpansionCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-pack-expand-") + test.name);
    const std::string out = scratch.path() + "/out";
    constexpr std::size_t kept = 2;
    std::string positions;
    for (const ExpandedSet& set : test.sets)
    {
      positions += (positions.empty() ? "I:" : ",I:") + std::to_string(set.number);
    }
    std::vector<std::string> command = {"pack",    bpti_file, "-o",  out, "--positions",
                                        positions, "--max",   "2",   "--write-conformers"};
    command.insert(command.end(), test.options.begin(), test.options.end());
    const cli_testing::Run run = runCpair(command);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, std::vector<UnaryRow>> unary = readUnary(out + "/unary.txt");

    bool share_left_some_out = false;
    for (const ExpandedSet& set : test.sets)
    {
      const std::string where = set.residue + " " + std::to_string(set.number);
      const bool has_chi2 = set.residue != "SER" && set.residue != "THR";
      const std::vector<std::string> chi1 = {"N", "CA", "CB",
                                             set.residue == "SER"   ? "OG"
                                             : set.residue == "THR" ? "OG1"
                                                                    : "CG"};
      const std::vector<std::string> chi2 = {
        "CA", "CB", "CG", set.residue == "ARG" || set.residue == "LYS" ? "CD" : "CD1"};
      const std::vector<LibraryRotamer> library = textLibraryRotamers(set.residue, set.number);
      ASSERT_GE(library.size(), kept) << where;
      const auto expanded = [&](std::size_t k) {
        return set.steps == Steps::fixed12
               || (set.steps == Steps::library_sd
                   && library[k].probability >= set.least_share * library[0].probability);
      };
      if (set.least_share > 0.05 && !expanded(kept - 1))
      {
        share_left_some_out = true;
      }

      // Every conformer expected: the kept rotamers at their means, then their variants.
      struct Expected
      {
        float first;  ///< chi1
        float second; ///< chi2
        double probability;
      };
      std::vector<Expected> expected;
      for (std::size_t k = 0; k < kept; ++k)
      {
        expected.push_back({library[k].chi[0], library[k].chi[1], library[k].probability});
      }
      for (std::size_t k = 0; k < kept; ++k)
      {
        if (!expanded(k))
        {
          continue;
        }
        const float step1 = set.steps == Steps::fixed12 ? 12.0F : library[k].sd[0];
        const float step2 = set.steps == Steps::fixed12 ? 12.0F : library[k].sd[1];
        for (int m1 : {-1, 0, 1})
        {
          for (int m2 : {-1, 0, 1})
          {
            if ((m1 != 0 || m2 != 0) && (has_chi2 || m2 == 0))
            {
              const int moved = (m1 != 0 ? 1 : 0) + (m2 != 0 ? 1 : 0);
              expected.push_back(
                {library[k].chi[0] + static_cast<float>(m1) * step1,
                 library[k].chi[1] + static_cast<float>(m2) * step2,
                 library[k].probability * (set.density_weighted ? std::exp(-0.5 * moved) : 1.0)});
            }
          }
        }
      }
      const std::vector<BALL::Residue> conformers = readResidues(
        out + "/conformers/I_" + std::to_string(set.number) + "_" + set.residue + ".pdb");
      ASSERT_EQ(conformers.size(), expected.size()) << where;
      std::map<std::string, double> probabilities;
      for (const UnaryRow& row : unary.at("I:" + std::to_string(set.number)))
      {
        probabilities[row.conformer] = row.probability;
      }
      std::vector<bool> matched(expected.size(), false);
      for (const BALL::Residue& conformer : conformers)
      {
        const float measured1 = chi(conformer, chi1);
        const float measured2 = has_chi2 ? chi(conformer, chi2) : 0.0F;
        bool found = false;
        for (std::size_t e = 0; e < expected.size() && !found; ++e)
        {
          if (!matched[e] && angleDifference(measured1, expected[e].first) < 0.3F
              && (!has_chi2 || angleDifference(measured2, expected[e].second) < 0.3F))
          {
            matched[e] = found = true;
            // unary.txt holds six decimals.
            EXPECT_NEAR(probabilities.at(set.residue + "_" + std::string(conformer.getID())),
                        expected[e].probability, 1e-6 + 1e-5 * expected[e].probability)
              << where << ": conformer " << conformer.getID();
          }
        }
        EXPECT_TRUE(found) << where << ": conformer " << conformer.getID() << " at chi1 "
                           << measured1 << ", chi2 " << measured2;
      }
    }
    // Else the case could not tell a share from the whole expansion.
    const bool share_case = std::any_of(test.sets.begin(), test.sets.end(),
                                        [](const ExpandedSet& set) { return set.least_share > 0.05; });
    EXPECT_EQ(share_left_some_out, share_case) << "no kept rotamer is below the share";
  }

  // Burial from the input: I:11 and I:45 have 20 neighbours (buried), I:54 has 19.
  const ExpansionCase expansion_cases[] = {
    {"fixed",
     {"--expand", "12", "--expand-sd", "buried"},
     {{53, "ARG", Steps::fixed12}, {47, "SER", Steps::fixed12}}},
    {"sd-all", {"--expand-sd", "all"}, {{53, "ARG", Steps::library_sd}, {47, "SER", Steps::library_sd}}},
    {"sd-buried",
     {"--expand-sd", "buried"},
     {{11, "THR", Steps::library_sd}, {45, "PHE", Steps::library_sd}, {54, "THR", Steps::none}}},
    {"sd-none", {"--expand-sd", "none"}, {{45, "PHE", Steps::none}}},
    // Graded: positions with fewer than 18 neighbours expand only their likeliest rotamers,
    // each moved chi at the normal density's share of its rotamer's probability; the others
    // (I:54 with 19 too) their rotamers of at least 0.1 of the best, at the rotamer's.
    {"sd-graded",
     {"--expand-sd", "graded"},
     {{15, "LYS", Steps::library_sd, 0.5, true},
      {47, "SER", Steps::library_sd, 0.5, true},
      {53, "ARG", Steps::library_sd, 0.5, true},
      {54, "THR", Steps::library_sd, 0.1},
      {45, "PHE", Steps::library_sd, 0.1}}},
    {"sd-graded-share",
     {"--expand-sd", "graded", "--expand-sd-exposed", "1"},
     {{15, "LYS", Steps::library_sd, 1.0, true}, {53, "ARG", Steps::library_sd, 1.0, true}}},
    {"sd-buried-share", {"--expand-sd", "buried", "--expand-sd-exposed", "0.2"},
     {{15, "LYS", Steps::none}, {54, "THR", Steps::none}, {45, "PHE", Steps::library_sd}}},
    {"sd-all-share", {"--expand-sd", "all", "--expand-sd-exposed", "0.5"},
     {{15, "LYS", Steps::library_sd}, {47, "SER", Steps::library_sd}}},
  };

  INSTANTIATE_TEST_SUITE_P(Cases, PackCommandExpansion, ::testing::ValuesIn(expansion_cases),
                           [](const ::testing::TestParamInfo<ExpansionCase>& case_info) {
                             std::string name = case_info.param.name;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                           });

  TEST(PackCommandHydroxyls, TurnTheHydrogenOfEachConformerAndMoveNoOtherAtom)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-hydroxyl");
    const std::vector<std::string> common = {"pack", bpti_file, "--positions", "I:47,I:11,I:10",
                                             "--max", "2", "--expand-sd", "none",
                                             "--write-conformers"};
    std::vector<std::string> plain = common;
    plain.insert(plain.end(), {"-o", scratch.path() + "/plain"});
    std::vector<std::string> turned = common;
    turned.insert(turned.end(), {"-o", scratch.path() + "/turned", "--hydroxyl-rotamers"});
    const cli_testing::Run plain_run = runCpair(plain);
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    const cli_testing::Run turned_run = runCpair(turned);
    ASSERT_EQ(turned_run.status, 0) << turned_run.err;

    struct Hydroxyl
    {
      std::string file;
      std::vector<std::string> dihedral; ///< H, O, C, C
      std::vector<float> angles;
    };
    const std::vector<Hydroxyl> hydroxyls = {
      {"I_47_SER", {"HG", "OG", "CB", "CA"}, {60.0F, 180.0F, -60.0F}},
      {"I_11_THR", {"HG1", "OG1", "CB", "CA"}, {60.0F, 180.0F, -60.0F}},
      {"I_10_TYR", {"HH", "OH", "CZ", "CE1"}, {0.0F, 180.0F}}};
    for (const Hydroxyl& hydroxyl : hydroxyls)
    {
      const std::string& hydrogen = hydroxyl.dihedral[0];
      const std::vector<BALL::Residue> originals =
        readResidues(scratch.path() + "/plain/conformers/" + hydroxyl.file + ".pdb");
      const std::vector<BALL::Residue> conformers =
        readResidues(scratch.path() + "/turned/conformers/" + hydroxyl.file + ".pdb");
      ASSERT_EQ(originals.size(), 2U) << hydroxyl.file;
      ASSERT_EQ(conformers.size(), originals.size() * hydroxyl.angles.size()) << hydroxyl.file;
      for (std::size_t c = 0; c < conformers.size(); ++c)
      {
        const BALL::Residue& original = originals[c / hydroxyl.angles.size()];
        const BALL::Residue& conformer = conformers[c];
        const std::string where = hydroxyl.file + " conformer " + std::to_string(c + 1);
        EXPECT_LT(angleDifference(chi(conformer, hydroxyl.dihedral),
                                  hydroxyl.angles[c % hydroxyl.angles.size()]),
                  0.5F)
          << where;
        ASSERT_EQ(conformer.countAtoms(), original.countAtoms()) << where;
        auto atom = conformer.beginAtom();
        for (auto expected = original.beginAtom(); +expected; ++expected, ++atom)
        {
          ASSERT_EQ(atom->getName(), expected->getName()) << where;
          if (atom->getName() != hydrogen)
          {
            EXPECT_LT(atom->getPosition().getDistance(expected->getPosition()), 2e-3F)
              << where << " " << atom->getName();
          }
        }
        // The O-H bond and the C-O-H angle as the template placed them.
        const auto position = [](const BALL::Residue& residue, const std::string& name) {
          return residue.getAtom(name)->getPosition();
        };
        const std::string& oxygen = hydroxyl.dihedral[1];
        const std::string& carbon = hydroxyl.dihedral[2];
        EXPECT_NEAR(position(conformer, hydrogen).getDistance(position(conformer, carbon)),
                    position(original, hydrogen).getDistance(position(original, carbon)), 5e-3)
          << where;
        EXPECT_NEAR(position(conformer, hydrogen).getDistance(position(conformer, oxygen)),
                    position(original, hydrogen).getDistance(position(original, oxygen)), 5e-3)
          << where;
      }
    }
  }

  // A flip turns the amide (ASN, GLN) or ring (HIS) half a turn about the last chi's bond: the
  // last chi moves by 180 degrees, every other atom stays, each hydrogen keeps its bond, and
  // the packed structure holds one of the conformers with its names.
  TEST(PackCommandFlips, TurnTheLastGroupWithItsHydrogensAndNothingElse)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-flips");
    const std::string lysozyme = std::string(CPAIR_TEST_STRUCTURES) + "/1dpx.pdb";
    const std::vector<std::string> common = {"pack",  lysozyme, "--positions", "A:15,A:19,A:41",
                                             "--max", "2", "--expand-sd", "buried",
                                             "--write-conformers", "--hip-only"};
    std::vector<std::string> plain = common;
    plain.insert(plain.end(), {"-o", scratch.path() + "/plain", "--flips", "off"});
    std::vector<std::string> flipped = common;
    flipped.insert(flipped.end(), {"-o", scratch.path() + "/flipped", "--flips", "on"});
    const cli_testing::Run plain_run = runCpair(plain);
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    const cli_testing::Run flipped_run = runCpair(flipped);
    ASSERT_EQ(flipped_run.status, 0) << flipped_run.err;

    struct Flip
    {
      std::string file;
      std::vector<std::string> last_chi;
      std::set<std::string> moving;
      std::vector<std::pair<std::string, std::string>> bonds; ///< hydrogen, its heavy atom
    };
    const std::vector<Flip> flips = {
      {"A_19_ASN", {"CA", "CB", "CG", "OD1"}, {"OD1", "ND2", "1HD2", "2HD2"},
       {{"1HD2", "ND2"}, {"2HD2", "ND2"}}},
      {"A_41_GLN", {"CB", "CG", "CD", "OE1"}, {"OE1", "NE2", "1HE2", "2HE2"},
       {{"1HE2", "NE2"}, {"2HE2", "NE2"}}},
      {"A_15_HIS", {"CA", "CB", "CG", "ND1"},
       {"ND1", "CD2", "CE1", "NE2", "HD1", "HD2", "HE1", "HE2"},
       {{"HD1", "ND1"}, {"HD2", "CD2"}, {"HE1", "CE1"}, {"HE2", "NE2"}}}};
    const std::vector<BALL::Residue> packed = readResidues(scratch.path() + "/flipped/packed.pdb");
    for (const Flip& flip : flips)
    {
      const std::vector<BALL::Residue> originals =
        readResidues(scratch.path() + "/plain/conformers/" + flip.file + ".pdb");
      const std::vector<BALL::Residue> conformers =
        readResidues(scratch.path() + "/flipped/conformers/" + flip.file + ".pdb");
      ASSERT_EQ(originals.size(), 2U) << flip.file;
      ASSERT_EQ(conformers.size(), 2 * originals.size()) << flip.file;
      for (std::size_t c = 0; c < conformers.size(); ++c)
      {
        const BALL::Residue& original = originals[c % originals.size()];
        const BALL::Residue& conformer = conformers[c];
        const bool turned = c >= originals.size();
        const std::string where = flip.file + " conformer " + std::to_string(c + 1);
        EXPECT_LT(angleDifference(chi(conformer, flip.last_chi),
                                  chi(original, flip.last_chi) + (turned ? 180.0F : 0.0F)),
                  0.5F)
          << where;
        ASSERT_EQ(conformer.countAtoms(), original.countAtoms()) << where;
        auto atom = conformer.beginAtom();
        for (auto expected = original.beginAtom(); +expected; ++expected, ++atom)
        {
          ASSERT_EQ(atom->getName(), expected->getName()) << where;
          const bool moves = turned && flip.moving.count(std::string(atom->getName())) > 0;
          const float moved = atom->getPosition().getDistance(expected->getPosition());
          if (moves)
          {
            EXPECT_GT(moved, 0.5F) << where << " " << atom->getName();
          }
          else
          {
            EXPECT_LT(moved, 2e-3F) << where << " " << atom->getName();
          }
        }
        for (const auto& [hydrogen, heavy] : flip.bonds)
        {
          const auto length = [&](const BALL::Residue& residue) {
            return residue.getAtom(hydrogen)->getPosition().getDistance(
              residue.getAtom(heavy)->getPosition());
          };
          EXPECT_NEAR(length(conformer), length(original), 5e-3) << where << " " << hydrogen;
          EXPECT_LT(length(conformer), 1.1F) << where << " " << hydrogen;
        }
      }
      // The packed residue is one of the conformers, heavy atom by heavy atom under the same
      // names (packed.pdb writes hydrogens only where the input had them).
      const std::string number = flip.file.substr(2, 2);
      const BALL::Residue* chosen = residueOf(packed, number);
      ASSERT_NE(chosen, nullptr) << flip.file;
      bool matched = false;
      for (const BALL::Residue& conformer : conformers)
      {
        bool same = true;
        for (auto atom = conformer.beginAtom(); same && +atom; ++atom)
        {
          const std::string name = atom->getName();
          if (name[0] == 'H' || (name.size() > 1 && std::isdigit(name[0]) && name[1] == 'H'))
          {
            continue;
          }
          const BALL::Atom* written = chosen->getAtom(atom->getName());
          same = written != nullptr
                 && written->getPosition().getDistance(atom->getPosition()) < 2e-3F;
        }
        matched = matched || same;
      }
      EXPECT_TRUE(matched) << flip.file;
    }
  }

  /// Runs a program (no shell) to its end; its standard output, or "" when it failed.
  std::string outputOf(const std::vector<std::string>& command)
  {
    const cli_testing::Run run = cli_testing::runProgram(command);
    return run.status == 0 ? run.out : "";
  }

  TEST(PackCommandRecovery, ScriptMeasuresTheChiAnglesBallDoes)
  {
    // scripts/recovery.py computes the reported recovery: its chi angles of the packed and of
    // the crystal side chains are those BALL measures (the summary's; the input's here).
    if (std::string(CPAIR_PYTHON).empty())
    {
      GTEST_SKIP() << "no Python 3";
    }
    const cli_testing::ScratchFolder scratch("cli-pack-recovery");
    const std::string out = scratch.path() + "/out";
    ASSERT_EQ(runCpair({"pack", bpti_file, "-o", out, "--positions", "I:4,I:34,I:50,I:53",
                        "--max", "3"})
                .status,
              0);
    const std::string report =
      outputOf({CPAIR_PYTHON, CPAIR_RECOVERY_SCRIPT, bpti_file, out + "/packed.pdb", "--summary",
                out + "/summary.txt", "--per-residue"});
    ASSERT_FALSE(report.empty());

    const Summary summary = readSummary(out + "/summary.txt");
    std::map<std::string, std::vector<float>> summary_chis;
    {
      std::ifstream in(out + "/summary.txt");
      for (std::string line; std::getline(in, line);)
      {
        std::istringstream fields(line);
        std::string label, residue, rotamer, from, probability;
        fields >> label >> residue >> rotamer >> from >> probability;
        if (summary.choices.count(label) == 0)
        {
          continue;
        }
        for (std::string angle; fields >> angle && angle != "-" && summary_chis[label].size() < 4;)
        {
          summary_chis[label].push_back(std::stof(angle));
        }
      }
    }
    const std::map<std::string, std::vector<std::vector<std::string>>> torsions = {
      {"PHE", {{"N", "CA", "CB", "CG"}, {"CA", "CB", "CG", "CD1"}}},
      {"VAL", {{"N", "CA", "CB", "CG1"}}},
      {"ASP", {{"N", "CA", "CB", "CG"}, {"CA", "CB", "CG", "OD1"}}},
      {"ARG", {{"N", "CA", "CB", "CG"}, {"CA", "CB", "CG", "CD"}, {"CB", "CG", "CD", "NE"},
               {"CG", "CD", "NE", "CZ"}}}};
    const std::vector<BALL::Residue> input = readResidues(bpti_file);
    std::size_t checked = 0;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
    {
      // "I:53 ARG  reference a b c d  packed a b c d  +-+-"
      std::istringstream fields(line);
      std::string label, residue, word;
      fields >> label >> residue >> word;
      if (word != "reference")
      {
        continue;
      }
      std::vector<float> reference, packed;
      for (std::vector<float>* angles : {&reference, &packed})
      {
        for (std::size_t t = 0; t < torsions.at(residue).size(); ++t)
        {
          float angle = 0.0F;
          fields >> angle;
          angles->push_back(angle);
        }
        fields >> word;
      }
      const BALL::Residue* crystal = residueOf(input, label.substr(2));
      ASSERT_NE(crystal, nullptr);
      for (std::size_t t = 0; t < torsions.at(residue).size(); ++t)
      {
        EXPECT_LT(angleDifference(reference[t], chi(*crystal, torsions.at(residue)[t])), 0.1F)
          << label << " chi" << t + 1;
        EXPECT_LT(angleDifference(packed[t], summary_chis.at(label).at(t)), 0.1F)
          << label << " chi" << t + 1;
      }
      ++checked;
    }
    EXPECT_EQ(checked, 4U) << report;
  }

  TEST(PackCommandHelp, PhysicsOptionsReadAsInTable)
  {
    const cli_testing::Run table = runCpair({"table", "--help"});
    const cli_testing::Run pack = runCpair({"pack", "--help"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    // Every option of 'cpair table' but its input and output ones, with the same help lines.
    const auto optionBlock = [](const std::string& help, const std::string& option) {
      const auto start = help.find("\n  " + option + " ");
      if (start == std::string::npos)
      {
        return std::string("<missing>");
      }
      auto end = help.find("\n  -", start + 1);
      return help.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    for (const char* option : {"--es-weight", "--vdw-method", "--softening-limit", "--cutoff",
                               "--radius-scaling", "--dielectric", "--ff-params", "--atom-types",
                               "--charges", "--option"})
    {
      EXPECT_EQ(optionBlock(pack.out, option), optionBlock(table.out, option)) << option;
    }
  }

  struct ErrorCase
  {
    const char* name;
    std::vector<std::string> arguments; // after "pack STRUCTURE -o FOLDER/out"
    int status;
    const char* message;
    const char* path = nullptr; // PATH for the run, if not the test's own
  };

  const ErrorCase error_cases[] = {
    {"UnknownPosition", {"--positions", "I:53,I:99"}, 1, "has no residue I:99"},
    {"GlyPosition", {"--positions", "I:37"}, 1, "has no rotamers of GLY"},
    {"AlaPosition", {"--positions", "I:16,I:53"}, 1, "has no rotamers of ALA"},
    {"BadPosition", {"--positions", "53"}, 2, "--positions: '53' is not CHAIN:NUM"},
    {"UnknownDesignType", {"--design", "I:53=ARG+XYZ"}, 2,
     "'XYZ' in 'I:53=ARG+XYZ' is not an amino acid"},
    {"DesignWithoutTypes", {"--design", "I:53"}, 2, "'I:53' is not CHAIN:NUM=RES1+RES2"},
    {"DesignTwice", {"--design", "I:53=ARG,I:53=LYS"}, 2, "position I:53 is given twice"},
    {"BadOneLetterCode", {"--design", "I:53=KXE"}, 2, "--design: 'X' in 'I:53=KXE' is neither"},
    {"UnknownChain", {"--positions", "A"}, 1, "--positions: structure file"},
    {"RangeBackwards", {"--positions", "I:20-10"}, 1, "range I:20-10 ends before it starts"},
    {"ResfileWithPositions", {"--resfile", bpti_file, "--positions", "I:53"}, 2,
     "--resfile decides every position"},
    {"MisspelledOption", {"--option", "distance_cutof=5"}, 2,
     "--option: no energy component knows the key 'distance_cutof'; the nearest known key is "
     "'distance_cutoff'"},
    {"BaselineWithDesign", {"--baseline", "--design", "I:53=LYS"}, 2, "--baseline"},
    {"BadLibrary", {"--library", "bbx"}, 2, "{bbdep,bbind}"},
    {"TermsWithoutVdw", {"--terms", "es,rotamer"}, 2, "--terms: vdw is always part of the energy"},
    {"UnknownTerm", {"--terms", "vdw,solv"}, 2, "--terms: solv not in"},
    {"MissingReferenceEnergies", {"--reference-energies", "/nonexistent/energies.txt"}, 2,
     "--reference-energies: reference energy file '/nonexistent/energies.txt' cannot be read"},
    // A structure is no reference energy file: its first line is not 'RES ENERGY'.
    {"BadReferenceEnergies", {"--reference-energies", bpti_file}, 2, "line 1: not 'RES ENERGY'"},
    {"BadRotamerFactors", {"--rotamer-factors", bpti_file}, 2,
     "--rotamer-factors: rotamer factor file"},
    {"BadRepulsionOnset", {"--repulsion-onset", "1"}, 2, "--repulsion-onset"},
    {"NoToulbar2", {"--positions", "I:53"}, 1, "toulbar2 is not on PATH", "/nonexistent"},
  };

  void PrintTo(const ErrorCase& test, std::ostream* out) { *out << test.name; }

  class PackCommandErrors : public ::testing::TestWithParam<ErrorCase>
  {
  };

  TEST_P(PackCommandErrors, OneLineExitStatusAndNoOutputFolder)
  {
    const ErrorCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-pack-") + test.name);
    const std::string out = scratch.path() + "/out";
    std::vector<std::string> arguments = {"pack", bpti_file, "-o", out};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    cli_testing::Run run;
    {
      std::unique_ptr<EnvironmentSetting> path;
      if (test.path != nullptr)
      {
        path = std::make_unique<EnvironmentSetting>("PATH", test.path);
      }
      run = runCpair(arguments);
    }
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(run.out, "");
    const auto errors = cli_testing::linesStartingWith(run.err, "ERROR: ");
    ASSERT_EQ(errors.size(), 1U) << run.err;
    EXPECT_NE(errors[0].find(test.message), std::string::npos) << errors[0];
    EXPECT_EQ(run.err.find("Try 'cpair pack --help'") != std::string::npos, test.status == 2)
      << run.err;
    EXPECT_FALSE(fs::exists(out));
  }

  INSTANTIATE_TEST_SUITE_P(Cases, PackCommandErrors, ::testing::ValuesIn(error_cases),
                           [](const auto& instance) { return std::string(instance.param.name); });

  struct SignalCase
  {
    const char* name;
    int signal_number;
    int status;
  };

  class PackCommandInterrupted : public ::testing::TestWithParam<SignalCase>
  {
  };

  TEST_P(PackCommandInterrupted, StopsTheWorkersAndLeavesNoTemporaryFile)
  {
    const SignalCase& test = GetParam();
    const cli_testing::ScratchFolder scratch(std::string("cli-pack-signal-") + test.name);
    const std::string out = scratch.path() + "/out";
    // The whole of bpti with expanded rotamers and two workers: the energies take seconds.
    cli_testing::Child child({"pack", bpti_file, "-o", out, "--threads", "2", "--expand", "10",
                              "--write-tables"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < give_up)
    {
      started = fs::exists(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(started) << "the run did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(child.pid(), test.signal_number);
    const cli_testing::Run run = child.wait();

    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(hiddenFiles(out), std::vector<std::string>{});
    for (const char* file : {"problem.cfn", "packed.pdb", "summary.txt"})
    {
      EXPECT_FALSE(fs::exists(out + "/" + file)) << file;
    }
  }

  /// The IDs of the processes whose command line holds `text`.
  std::vector<pid_t> processesWith(const std::string& text)
  {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos)
      {
        continue;
      }
      std::string command;
      try
      {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        command.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      catch (const std::exception&)
      {
        continue; // the process ended while we read
      }
      std::replace(command.begin(), command.end(), '\0', ' ');
      if (command.find(text) != std::string::npos)
      {
        found.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return found;
  }

  // A batch scheduler ends a job with SIGKILL: nothing can be cleaned up, but the solver must
  // not run on, orphaned. The stand-in solver sleeps until it is killed.
  TEST(PackCommandKilled, TheSolverDoesNotOutliveIt)
  {
    const cli_testing::ScratchFolder scratch("cli-pack-killed");
    const std::string bin = scratch.path() + "/bin";
    fs::create_directories(bin);
    {
      // One process (a shell script would leave its own child behind), named by its script.
      std::ofstream script(bin + "/toulbar2");
      script << "#!/usr/bin/python3\nimport time\ntime.sleep(600)\n";
    }
    fs::permissions(bin + "/toulbar2", fs::perms::owner_all);
    const std::string out = scratch.path() + "/out";
    std::unique_ptr<cli_testing::Child> child;
    {
      const EnvironmentSetting path("PATH", bin + ":/usr/bin:/bin");
      // The whole protein: pruning alone does not solve it.
      child = std::make_unique<cli_testing::Child>(
        std::vector<std::string>{"pack", bpti_file, "-o", out});
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pid_t> solver;
    while (solver.empty() && std::chrono::steady_clock::now() < give_up)
    {
      solver = processesWith(bin + "/toulbar2");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(solver.empty()) << "the solver did not start";
    ::kill(child->pid(), SIGKILL);
    const cli_testing::Run run = child->wait();
    EXPECT_EQ(run.status, -SIGKILL);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processesWith(bin + "/toulbar2").empty() && std::chrono::steady_clock::now() < deadline)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(processesWith(bin + "/toulbar2"), std::vector<pid_t>{});
    for (const pid_t pid : processesWith(bin + "/toulbar2"))
    {
      ::kill(pid, SIGKILL);
    }
  }

  INSTANTIATE_TEST_SUITE_P(Signals, PackCommandInterrupted,
                           ::testing::Values(SignalCase{"Interrupt", SIGINT, 130},
                                             SignalCase{"Terminate", SIGTERM, 143}),
                           [](const auto& instance) { return std::string(instance.param.name); });
}
