// Throughput of the pair energy table, in conformer pairs per second, on conformer sets of
// real side chains (BALL's bpti.pdb):
//
//   e2e      ConformerPairEnergyCalculator on two PDB files, table written
//   cli      the `cpair table` process as a whole, start-up included
//   score    the scoring loop alone: one ConformerPairScore, positions copied, calculateScore()
//   kernel   the two terms as plain float loops over flat arrays (the ceiling)
//   model    the packing library's in-memory EnergyModel::pairBlock on conformers taken once
//   amberff  BALL's AmberFF over the two residues, non-bonded term only
//   memory   peak resident memory of table runs in a fresh child process
//
// All cases run in one process so that their ratios come from one machine state. After the
// runs a summary with the ratios is printed and written to --results=FILE (markdown).
//
//   cpair_bench [--results=FILE] [--quick] [--cli=PATH|none] [--skip-checks]
//               [--min-time=SECONDS] [--repetitions=N] [benchmark flags]
//   cpair_bench --table-child FIRST SECOND TABLE [--components]   (used for the memory runs)

#include "amberTable.h"
#include "bareKernel.h"
#include "benchBuildInfo.h"
#include "conformerSets.h"

#include <atomPairTerms.h>
#include <atomParameterTable.h>
#include <ballData.h>
#include <conformerPairEnergyCalculator.h>
#include <conformerPairScore.h>
#include <energyModel.h>

#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/KERNEL/protein.h>
#include <BALL/MOLMEC/AMBER/amber.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. runChild() hands it to posix_spawn() so that
// children inherit the environment.
extern char** environ;

namespace
{
  using namespace cpair_bench;

  constexpr float cutoff = 10.0F; // Angstrom, the library's default distance cutoff
  constexpr const char* numpy_python = "/usr/bin/python3"; // Debian's, with python3-numpy

  // ---------------------------------------------------------------------------------------
  // Cases

  struct ResiduePair
  {
    const char* name; ///< "ARG53xLYS46"
    int first;        ///< rows
    int second;       ///< columns
  };

  // ARG 53 - LYS 46 is the closest lysine to ARG 53 in chain I (LYS 15 lies 28 A away, beyond
  // the cutoff, so every pair would be 0); PHE 22 - PHE 33 touch; ASP 50 - ARG 53 is a salt
  // bridge.
  const std::vector<ResiduePair> residue_pairs = {
    {"ARG53xLYS46", 53, 46}, {"PHE22xPHE33", 22, 33}, {"ASP50xARG53", 50, 53}};

  // Shared inputs of the checks and benchmarks. prepare() fills the sets and parameters before
  // anything reads them, and they stay unchanged during the runs, so cases can hold references
  // into the maps. The keys are residue numbers, with the set size added where the data depends on
  // it. The index lists hold ranks among all atoms of a residue and select the side chain from a
  // ConformerSet's positions.
  struct Workspace
  {
    std::string folder;
    bool quick = false;
    std::map<std::pair<int, std::size_t>, ConformerSet> sets; // (residue, size)
    std::map<int, std::vector<std::size_t>> side_chain_indices;
    std::map<int, std::vector<cpair_bench::AtomParameters>> side_chain_parameters;
    std::map<std::pair<int, std::size_t>, KernelSet> kernel_sets;
    std::map<std::pair<int, int>, PairParameters> pair_parameters;
    /// The library's parameters with default options, as the calculator resolves them.
    std::unique_ptr<AtomParameterTable> model_parameters;
    std::map<std::pair<int, std::size_t>, std::unique_ptr<cpair::pack::ConformerAtoms>> model_sets;
    std::string cli;          ///< path of the cpair binary, empty: none
    std::string cli_missing;  ///< why there is none
    std::string self;         ///< path of this binary
  };

  Workspace workspace;

  /** The set sizes of a case: the table-throughput shapes for ARG53xLYS46 (60x60, 600x600 and
      2000x2000 with the start-up bound 6x6), 1000x1000 as the largest for the others. */
  std::vector<std::size_t> sizesOf(const ResiduePair& pair)
  {
    // Quick mode ends at 60, so code that asks for the largest size gets 60 there, and cases that
    // need 600 or more are not registered. This reads workspace.quick, which prepare() must have
    // set.
    if (workspace.quick)
    {
      return {6, 60};
    }
    // The pair is recognised by its residue numbers rather than its address, so a copy of it gets
    // the same sizes.
    return pair.first == residue_pairs.front().first && pair.second == residue_pairs.front().second
             ? std::vector<std::size_t>{6, 60, 600, 2000}
             : std::vector<std::size_t>{6, 60, 1000};
  }

  /// The pair of the throughput shapes.
  const ResiduePair& throughputPair() { return residue_pairs.front(); }

  // A size that prepare() did not build makes at() throw std::out_of_range rather than create an
  // empty set.
  const ConformerSet& set(int residue, std::size_t size)
  {
    return workspace.sets.at({residue, size});
  }

  std::string shape(std::size_t rows, std::size_t columns)
  {
    return std::to_string(rows) + "x" + std::to_string(columns);
  }

  // ---------------------------------------------------------------------------------------
  // Child processes

  struct ChildResult
  {
    // The status stays -1 until a report has been read. Callers test error: it is empty when the
    // child ran and exited with 0, and otherwise holds text ready for the summary.
    int status = -1;
    double seconds = 0.0;
    long max_rss_kb = 0;
    std::string error;
  };

  /** Runs `arguments` (argv[0] is the program path) through cpair_bench_peak, standard
      output and error sent to `log`; waits and returns exit status, wall time (the child's
      own, measured by cpair_bench_peak) and the child's peak RSS. */
  ChildResult runChild(const std::vector<std::string>& arguments, const std::string& log)
  {
    const std::string report = log + ".report";
    std::vector<std::string> full = {CPAIR_BENCH_PEAK_PATH, report};
    full.insert(full.end(), arguments.begin(), arguments.end());
    // posix_spawn() wants mutable char pointers ended by a null pointer. They point into the
    // strings of full, so full must not change or go away before the spawn.
    std::vector<char*> argv;
    for (const std::string& argument : full)
    {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: standard output is opened on the log first, then standard error becomes a
    // duplicate of it. Both then share one file offset and do not overwrite each other's text.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ChildResult result;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself, so the message is made from that value and
    // not from errno.
    if (spawned != 0)
    {
      result.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
      return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(report);
    // Two exit statuses are in play. The one from waitpid() belongs to cpair_bench_peak, while the
    // first number in its report belongs to the program it measured. If the report cannot be read
    // or the wrapper itself did not exit with 0, the figures cannot be used and the status goes
    // back to -1.
    if (!(in >> result.status >> result.seconds >> result.max_rss_kb)
        || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
      result.status = -1;
      result.error = "cpair_bench_peak failed for " + arguments[0];
      return result;
    }
    // The measured program failed although the wrapper worked. Its log becomes the message, with
    // line breaks turned into blanks and the text cut to 300 characters, because it ends up in one
    // line of the markdown summary.
    if (result.status != 0)
    {
      std::ifstream log_in(log);
      std::stringstream text;
      text << log_in.rdbuf();
      std::string message = text.str();
      std::replace(message.begin(), message.end(), '\n', ' ');
      result.error = arguments[0] + " exited with " + std::to_string(result.status) + ": "
                     + message.substr(0, 300);
    }
    return result;
  }

  // Runs one job in a process of its own, so its peak memory holds none of the benchmark's sets.
  // The return value is the exit status: 0 for success, 1 for an exception, 2 for missing
  // arguments. main() calls this after it has seen argv[1], so reading argv[1] here is valid.
  int tableChild(int argc, char** argv)
  {
    // --table-child FIRST SECOND TABLE [--components]; --idle-child: libraries loaded only
    try
    {
      if (std::string(argv[1]) == "--idle-child")
      {
        // Stops after the data path is set, which gives the memory figure that the table runs can
        // be compared with.
        BallData::ensureDataPath();
        return 0;
      }
      // Five entries are needed: the program, the flag and the three paths.
      if (argc < 5)
      {
        std::cerr << "usage: --table-child FIRST SECOND TABLE [--components]\n";
        return 2;
      }
      const bool components = argc > 5 && std::string(argv[5]) == "--components";
      BallData::ensureDataPath();
      BALL::Options options;
      ConformerPairEnergyCalculator calculator(argv[2], argv[3], argv[4], options);
      calculator.calculateEnergies(components, 1.0F);
      return 0;
    }
    catch (const std::exception& error)
    {
      std::cerr << "ERROR: " << error.what() << '\n';
      return 1;
    }
  }

  // ---------------------------------------------------------------------------------------
  // The scaffold of the scoring loop: as ConformerPairEnergyCalculator builds it.

  struct Scaffold
  {
    // Owns both molecules and everything inserted under them, which is why the raw pointers are
    // not deleted. As the first member it is destroyed last, after the score that was built on its
    // molecules.
    BALL::System system;
    BALL::Molecule* first = new BALL::Molecule;
    BALL::Molecule* second = new BALL::Molecule;
    std::vector<BALL::Atom*> first_atoms;
    std::vector<BALL::Atom*> second_atoms;
    std::unique_ptr<ConformerPairScore> score;
    BALL::Options options;

    // Builds one residue per side from conformer 0. The other conformers have the same atoms in
    // the same order, so they need no structures of their own: place() moves these atoms to the
    // wanted positions, and the score is built once.
    Scaffold(const ConformerSet& rows, const ConformerSet& columns)
    {
      for (auto [molecule, source, atoms] :
           {std::make_tuple(first, &rows, &first_atoms), std::make_tuple(second, &columns, &second_atoms)})
      {
        auto* chain = new BALL::Chain;
        auto* residue = new BALL::Residue(*source->residues[0], true);
        residue->setID("1");
        chain->insert(*residue);
        molecule->insert(*chain);
        system.insert(*molecule);
        // The pointers are collected in atom iteration order, the order in which ConformerSet
        // stores positions, so index k means the same atom in both.
        for (auto atom = residue->beginAtom(); +atom; ++atom)
        {
          atoms->push_back(&*atom);
        }
      }
      score = std::make_unique<ConformerPairScore>(*first, *second, options);
    }

    // Moves the k-th atom to the k-th position. The list must hold at least as many positions as
    // there are atoms, which is so for conformers of the set the scaffold was built from.
    static void place(const std::vector<BALL::Vector3>& positions, std::vector<BALL::Atom*>& atoms)
    {
      for (std::size_t k = 0; k < atoms.size(); ++k)
      {
        atoms[k]->setPosition(positions[k]);
      }
    }
  };

  // The AmberFF peer: a system of the two residues (each its own protein and chain), AMBER's
  // bonded terms removed, non-bonded term only.
  struct AmberPeer
  {
    // Owns the two proteins. It is declared before the force field so that the force field, which
    // works on these atoms, is destroyed first.
    BALL::System system;
    std::vector<BALL::Atom*> first_atoms;
    std::vector<BALL::Atom*> second_atoms;
    std::unique_ptr<BALL::AmberFF> amber;

    AmberPeer(const ConformerSet& rows, const ConformerSet& columns)
    {
      for (auto [source, atoms] : {std::make_pair(&rows, &first_atoms), std::make_pair(&columns, &second_atoms)})
      {
        auto* protein = new BALL::Protein;
        auto* chain = new BALL::Chain;
        auto* residue = new BALL::Residue(*source->residues[0], true);
        chain->insert(*residue);
        protein->insert(*chain);
        system.insert(*protein);
        for (auto atom = residue->beginAtom(); +atom; ++atom)
        {
          atoms->push_back(&*atom);
        }
      }
      BALL::Options options;
      // Must be set before the force field is built. It gives the Coulomb term the 1/r^2 form that
      // the library and the bare kernels use, so the peer does comparable work.
      options.setBool(BALL::AmberFF::Option::DISTANCE_DEPENDENT_DIELECTRIC, true);
      amber = std::make_unique<BALL::AmberFF>(system, options);
      if (!amber->isValid())
      {
        throw std::runtime_error("AmberFF set-up failed");
      }
      for (const char* name : {"Amber Stretch", "Amber Bend", "Amber Torsion"})
      {
        amber->removeComponent(BALL::String(name));
      }
      // The count confirms that the three names matched. A bonded term left in would add its own
      // cost and energy to each updateEnergy() call.
      if (amber->countComponents() != 1)
      {
        throw std::runtime_error("AmberFF: expected only Amber NonBonded to remain");
      }
    }
  };

  // ---------------------------------------------------------------------------------------
  // Checks, run before the benchmarks; their outcome goes into the summary.

  struct Check
  {
    std::string what;
    std::string outcome;
    bool ok = true;
  };
  // Most entries come from the checks before the runs, but numpyPeer() adds its own during them.
  // summary() prints the list, and main() returns 1 if an entry is not ok.
  std::vector<Check> checks;

  // Both lists are stored row by row: the pair of row r and column c is at r * columns + c.
  struct Energies
  {
    std::vector<double> vdw;
    std::vector<double> es;
  };

  // Computes the reference energies by the scoring loop: the first row_count rows against all
  // columns. The row's atoms are placed once, then the column's atoms move for each pair.
  // row_count must not exceed the number of rows; callers pass 2 for large sets to bound the time.
  Energies libraryEnergies(const ConformerSet& rows, const ConformerSet& columns,
                           std::size_t row_count)
  {
    Scaffold scaffold(rows, columns);
    Energies e;
    for (std::size_t r = 0; r < row_count; ++r)
    {
      Scaffold::place(rows.positions[r], scaffold.first_atoms);
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        Scaffold::place(columns.positions[c], scaffold.second_atoms);
        scaffold.score->calculateScore();
        e.vdw.push_back(scaffold.score->getVDWScore());
        e.es.push_back(scaffold.score->getESScore());
      }
    }
    return e;
  }

  /** Largest deviation relative to max(|E|, 1 kcal/mol): relative for energies of a kcal/mol
      and more, absolute (kcal/mol) below, where float sums of terms that cancel dominate. */
  struct Deviation
  {
    double worst = 0.0;
    double value = 0.0;
    double reference = 0.0;
    void add(double v, double r)
    {
      // For a reference of 0.2 and a value of 0.2001 the divisor is 1 and the result 1e-4. For -50
      // against -50.005 the divisor is 50, and the result is 1e-4 again.
      const double d = std::fabs(v - r) / std::max(std::fabs(r), 1.0);
      // The comparison is strict and worst starts at 0, so exact agreement leaves all three
      // numbers at 0.
      if (d > worst)
      {
        worst = d;
        value = v;
        reference = r;
      }
    }
    std::string text() const
    {
      char buffer[128];
      std::snprintf(buffer, sizeof buffer, "%.1e (%.6g vs %.6g)", worst, value, reference);
      return buffer;
    }
  };

  using RowKernel = void (*)(const KernelSet&, std::size_t, const KernelSet&,
                             const PairParameters&, float, float*, float*);

  // Runs the four kernel forms over the same rows and compares both terms with one set of
  // reference energies. The kernels take positions and parameters from the workspace, parsed by
  // AmberTable, so agreement covers the parameter look-up as well as the arithmetic.
  void checkKernels(const ResiduePair& pair, std::size_t size, std::size_t row_count)
  {
    const ConformerSet& rows = set(pair.first, size);
    const ConformerSet& columns = set(pair.second, size);
    const Energies library = libraryEnergies(rows, columns, row_count);
    const KernelSet& a = workspace.kernel_sets.at({pair.first, size});
    const KernelSet& b = workspace.kernel_sets.at({pair.second, size});
    const PairParameters& p = workspace.pair_parameters.at({pair.first, pair.second});
    const std::vector<std::pair<const char*, RowKernel>> kernels = {
      {"pair kernel", portable::rowByPairs},
      {"row kernel", portable::rowByColumns},
      {"pair kernel -march=native", native::rowByPairs},
      {"row kernel -march=native", native::rowByColumns}};
    // Counts pairs with an energy other than 0. Two side chains beyond the cutoff would agree at 0
    // everywhere, so the check below also asks for at least one such pair.
    std::size_t nonzero = 0;
    for (std::size_t k = 0; k < library.vdw.size(); ++k)
    {
      nonzero += (library.vdw[k] != 0.0 || library.es[k] != 0.0) ? 1 : 0;
    }
    for (const auto& [name, kernel] : kernels)
    {
      Deviation vdw;
      Deviation es;
      std::vector<float> v(columns.size());
      std::vector<float> e(columns.size());
      for (std::size_t r = 0; r < row_count; ++r)
      {
        // The kernels compare squared distances, so the cutoff is passed as 10 * 10 = 100.
        kernel(a, r, b, p, cutoff * cutoff, v.data(), e.data());
        for (std::size_t c = 0; c < columns.size(); ++c)
        {
          vdw.add(v[c], library.vdw[r * columns.size() + c]);
          es.add(e[c], library.es[r * columns.size() + c]);
        }
      }
      Check check;
      check.what = std::string(name) + " = library, " + pair.name + " " + shape(row_count, size)
                   + " (" + std::to_string(nonzero) + " pairs non-zero)";
      check.outcome = "max abs(dE)/max(abs(E), 1 kcal/mol): vdW " + vdw.text() + ", ES " + es.text();
      // The larger deviation of the two terms decides, so a good van der Waals term cannot hide a
      // poor electrostatic one.
      check.ok = std::max(vdw.worst, es.worst) <= 1e-4 && nonzero > 0;
      checks.push_back(check);
    }
  }

  /// Reads a table written with components: rows of "NAME_ID vdw es vdw es ...".
  std::vector<double> readComponents(const std::string& file)
  {
    // Returns the numbers in file order, row after row, without labels. It does not look at how
    // many numbers belong to a pair, so it reads the total layout too, where each pair has one. A
    // file that cannot be opened gives an empty list, which the callers' count tests turn into a
    // failed check.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line); // header
    std::vector<double> values;
    while (std::getline(in, line))
    {
      std::istringstream fields(line);
      std::string label;
      fields >> label;
      double value = 0.0;
      while (fields >> value)
      {
        values.push_back(value);
      }
    }
    return values;
  }

  // Compares the table that the calculator writes from the two PDB files with the scoring loop run
  // in memory. If there is a command-line tool, its table is then compared with the calculator's,
  // so the tool is tied to the same reference.
  void checkTables(const ResiduePair& pair)
  {
    const ConformerSet& rows = set(pair.first, 60);
    const ConformerSet& columns = set(pair.second, 60);
    const Energies library = libraryEnergies(rows, columns, rows.size());
    const std::string table = workspace.folder + "/check_" + pair.name + ".txt";
    BALL::Options options;
    ConformerPairEnergyCalculator calculator(rows.file, columns.file, table, options);
    calculator.calculateEnergies(true, 1.0F);
    const std::vector<double> written = readComponents(table);
    Check check;
    check.what = std::string("e2e table (components) = scoring loop, ") + pair.name + " 60x60";
    double worst = 0.0;
    // Two numbers per pair are expected, 7200 for 60x60. With another count the loop is not
    // entered, because written[2 * k + 1] might lie past the end.
    check.ok = written.size() == 2 * library.vdw.size();
    for (std::size_t k = 0; check.ok && k < library.vdw.size(); ++k)
    {
      for (const auto& [value, reference] :
           {std::make_pair(written[2 * k], library.vdw[k]), std::make_pair(written[2 * k + 1], library.es[k])})
      {
        const double d = std::fabs(value - static_cast<float>(reference));
        worst = std::max(worst, d);
        // The table has four decimals, so rounding alone may shift a number by 5e-5; the relative
        // part allows for float precision. 12.34567 is written as 12.3457, a deviation of 3e-5,
        // and passes.
        check.ok = check.ok && d <= 5.1e-5 + 1e-6 * std::fabs(reference);
      }
    }
    check.outcome = std::to_string(written.size()) + " numbers, max deviation "
                    + std::to_string(worst) + " (4 decimals written)";
    checks.push_back(check);

    if (!workspace.cli.empty())
    {
      const std::string cli_table = workspace.folder + "/check_cli_" + pair.name + ".txt";
      const ChildResult run = runChild(
        {workspace.cli, "table", rows.file, columns.file, "-o", cli_table, "--components"},
        workspace.folder + "/check_cli.log");
      Check cli;
      cli.what = std::string("cpair table --components = e2e table, ") + pair.name + " 60x60";
      if (!run.error.empty())
      {
        cli.ok = false;
        cli.outcome = run.error;
      }
      else
      {
        std::ifstream x(table);
        std::ifstream y(cli_table);
        std::stringstream tx;
        std::stringstream ty;
        tx << x.rdbuf();
        ty << y.rdbuf();
        // Compares the whole text, so labels, layout and digits must all match and no tolerance
        // applies.
        cli.ok = tx.str() == ty.str();
        cli.outcome = cli.ok ? "identical files" : "files differ";
      }
      checks.push_back(cli);
    }
  }

  // Tests whether the AmberFF peer may leave out update() between conformers. One force field
  // never gets the call and the other gets it for each pair. They are separate objects, so
  // updating one cannot refresh the other's pair list. The outcome decides which amberff column
  // the summary recommends.
  void checkAmberUpdate(const ResiduePair& pair)
  {
    const ConformerSet& rows = set(pair.first, 60);
    const ConformerSet& columns = set(pair.second, 60);
    AmberPeer plain(rows, columns);
    AmberPeer updated(rows, columns);
    double worst = 0.0;
    double largest = 0.0;
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        // Both peers must stand in the same geometry before either energy is taken, or the
        // difference would show the conformers and not the effect of update().
        for (AmberPeer* peer : {&plain, &updated})
        {
          Scaffold::place(rows.positions[r], peer->first_atoms);
          Scaffold::place(columns.positions[c], peer->second_atoms);
        }
        const double e1 = plain.amber->updateEnergy();
        updated.amber->update();
        const double e2 = updated.amber->updateEnergy();
        worst = std::max(worst, std::fabs(e1 - e2));
        largest = std::max(largest, std::fabs(e2));
      }
    }
    Check check;
    // amberVerdict() finds this check by the word AmberFF at the start of the label, so the label
    // must keep beginning with it.
    check.what = std::string("AmberFF updateEnergy() alone = update() + updateEnergy(), ")
                 + pair.name + " 60x60";
    // The allowance grows with the largest energy seen: 1e-6 kJ/mol for small energies, 0.005
    // kJ/mol when the largest is 5000.
    check.ok = worst <= 1e-6 * std::max(1.0, largest);
    char buffer[160];
    std::snprintf(buffer, sizeof buffer,
                  "max difference %.3g kJ/mol (largest abs(E) %.3g kJ/mol)%s", worst, largest,
                  check.ok ? ": the pair list built at set-up stays valid"
                           : ": update() needed");
    check.outcome = buffer;
    checks.push_back(check);
  }

  /** How far the energy model's numbers lie from a reference, against what the packer may
      differ by: 1e-4 kcal/mol + 1e-5 |reference|. */
  struct Agreement
  {
    double worst_difference = 0.0; ///< largest |dE|, kcal/mol
    double difference_at = 0.0;    ///< the reference there: large |dE| come from large |E|
    double worst_share = 0.0;      ///< largest |dE| / allowed; at most 1 passes
    double value = 0.0;            ///< at the largest share
    double reference = 0.0;
    std::size_t count = 0;

    void add(double v, double r)
    {
      const double difference = std::fabs(v - r);
      // At a reference of 100 the allowed difference is 1e-4 + 1e-3 = 0.0011, so a difference of
      // 0.00055 has a share of 0.5.
      const double share = difference / (1.0e-4 + 1.0e-5 * std::fabs(r));
      if (difference > worst_difference)
      {
        worst_difference = difference;
        difference_at = r;
      }
      // The first number is recorded even at share 0, so that text() shows a real value and
      // reference when everything agrees exactly.
      if (share > worst_share || count == 0)
      {
        worst_share = std::max(worst_share, share);
        value = v;
        reference = r;
      }
      ++count;
    }
    // Merges another case into this one. The test for count == 0 relies on the old count, so the
    // counts are added last.
    void add(const Agreement& other)
    {
      if (other.worst_difference > worst_difference)
      {
        worst_difference = other.worst_difference;
        difference_at = other.difference_at;
      }
      // An empty Agreement is passed over here, so its zeros do not replace a recorded value and
      // reference.
      if (other.count > 0 && (other.worst_share > worst_share || count == 0))
      {
        worst_share = other.worst_share;
        value = other.value;
        reference = other.reference;
      }
      count += other.count;
    }
    std::string text() const
    {
      char buffer[200];
      std::snprintf(buffer, sizeof buffer,
                    "%zu numbers, at most %.2g of the allowed 1e-4 + 1e-5 abs(E) (%.6g vs "
                    "%.6g); max abs(dE) %.2g kcal/mol (at E = %.3g)",
                    count, worst_share, value, reference, worst_difference, difference_at);
      return buffer;
    }
  };
  Agreement model_agreement; ///< over every model check, for the summary

  const cpair::pack::ConformerAtoms& modelSet(int residue, std::size_t size)
  {
    return *workspace.model_sets.at({residue, size});
  }

  /** The model's pair blocks (both layouts) against the scoring loop on the first `row_count`
      rows, and on 60x60 the total layout against the table the calculator writes. */
  void checkModel(const ResiduePair& pair, std::size_t size, std::size_t row_count)
  {
    // The model fills whole tables while the reference may cover the first rows alone. Both are
    // stored row by row with the same number of columns, so index k names the same pair in both
    // for as long as the reference lasts.
    const ConformerSet& rows = set(pair.first, size);
    const ConformerSet& columns = set(pair.second, size);
    const Energies library = libraryEnergies(rows, columns, row_count);
    const cpair::pack::ConformerAtoms& a = modelSet(pair.first, size);
    const cpair::pack::ConformerAtoms& b = modelSet(pair.second, size);
    const cpair::pack::EnergyModel model(workspace.model_parameters->settings(), 1.0);
    const std::size_t n = a.conformerCount() * b.conformerCount();
    std::vector<float> vdw(n);
    std::vector<float> es(n);
    std::vector<float> totals(n);
    model.pairBlockComponents(a, b, vdw.data(), es.data());
    model.pairBlock(a, b, totals.data());

    Agreement loop;
    std::size_t nonzero = 0;
    // With other set sizes, index k would name another pair or lie past the end. The comparison is
    // then left out and the check fails with its own message.
    const bool shapes_match = a.conformerCount() == rows.size() && b.conformerCount() == columns.size();
    for (std::size_t k = 0; shapes_match && k < library.vdw.size(); ++k)
    {
      loop.add(vdw[k], library.vdw[k]);
      loop.add(es[k], library.es[k]);
      // The total has to match the sum of the reference terms, which also ties pairBlock() to
      // pairBlockComponents().
      loop.add(totals[k], library.vdw[k] + library.es[k]);
      nonzero += (library.vdw[k] != 0.0 || library.es[k] != 0.0) ? 1 : 0;
    }
    Check check;
    check.what = std::string("model pairBlock, pairBlockComponents = scoring loop, ") + pair.name
                 + " " + shape(row_count, size) + " (" + std::to_string(nonzero)
                 + " pairs non-zero)";
    check.outcome = shapes_match ? loop.text() : "the model's sets differ in size from the bench's";
    check.ok = shapes_match && nonzero > 0 && loop.worst_share <= 1.0;
    checks.push_back(check);
    model_agreement.add(loop);

    // The comparison with a written table needs every row, so it runs on the full 60x60 case and
    // not on the larger sets, which are checked on a few rows.
    if (size != 60 || row_count != size)
    {
      return;
    }
    const std::string table = workspace.folder + "/check_model_" + pair.name + ".txt";
    BALL::Options options;
    ConformerPairEnergyCalculator calculator(rows.file, columns.file, table, options);
    calculator.calculateEnergies(false, 1.0F);
    const std::vector<double> written = readComponents(table); // one number per pair here
    Agreement file;
    Check against_table;
    against_table.what = std::string("model pairBlock = e2e table (total), ") + pair.name + " 60x60";
    // One number per pair is expected, 3600 here. Any other count fails the check without entering
    // the loop.
    against_table.ok = written.size() == n;
    for (std::size_t k = 0; against_table.ok && k < n; ++k)
    {
      file.add(totals[k], written[k]);
    }
    against_table.ok = against_table.ok && file.worst_share <= 1.0;
    against_table.outcome = written.size() == n ? file.text() + " (4 decimals written)"
                                                : std::to_string(written.size()) + " numbers in the table";
    checks.push_back(against_table);
    model_agreement.add(file);
  }

  /// Worst deviation of the table's single-precision rows from the double loops, all cases.
  Deviation row_precision;
  std::size_t row_precision_pairs = 0;

  /** The table's row path (AtomPairTerms::evaluateRow, float lanes) against the double loops
      the scoring components run (AtomPairTerms::evaluate), every pair of the largest table. */
  void checkRowPrecision(const ResiduePair& pair, std::size_t size)
  {
    // Here each pair of the two sets is compared, not a few rows: a float error that matters can
    // sit in a single close contact. The atoms, the parameters and both coordinate layouts are
    // built from the same index lists, so the k-th parameter belongs to the k-th position
    // throughout.
    const ConformerSet& rows = set(pair.first, size);
    const ConformerSet& columns = set(pair.second, size);
    const auto sideChain = [](const ConformerSet& conformers, int residue) {
      std::vector<const BALL::Atom*> all;
      for (auto atom = conformers.residues.front()->beginAtom(); +atom; ++atom)
      {
        all.push_back(&*atom);
      }
      std::vector<const BALL::Atom*> atoms;
      // Follows the index list rather than testing names again, which keeps the atoms in the order
      // used for the coordinates below.
      for (std::size_t k : workspace.side_chain_indices.at(residue))
      {
        atoms.push_back(all[k]);
      }
      return atoms;
    };
    const std::vector<std::size_t>& a_index = workspace.side_chain_indices.at(pair.first);
    const std::vector<std::size_t>& b_index = workspace.side_chain_indices.at(pair.second);
    const AtomParameterTable& table = *workspace.model_parameters;
    const AtomPairTerms terms(table.settings(), table.lookup(sideChain(rows, pair.first)),
                              table.lookup(sideChain(columns, pair.second)));
    // Layout of the row path: x, y and z of one atom next to each other, atom after atom, without
    // padding.
    const auto flat = [](const std::vector<BALL::Vector3>& positions,
                         const std::vector<std::size_t>& index) {
      std::vector<float> xyz;
      for (std::size_t k : index)
      {
        xyz.insert(xyz.end(), {positions[k].x, positions[k].y, positions[k].z});
      }
      return xyz;
    };
    // Layout of the double loops: a block of all x, then all y, then all z, each as long as the
    // padded count. With a padded count of 8, atom 2 has its x at 2, y at 10 and z at 18. Unused
    // places hold 1e6, far beyond the cutoff from any real atom.
    const auto padded = [](const std::vector<BALL::Vector3>& positions,
                           const std::vector<std::size_t>& index) {
      const std::size_t n = AtomPairTerms::paddedCount(index.size());
      std::vector<double> xyz(3 * n, 1.0e6);
      for (std::size_t i = 0; i < index.size(); ++i)
      {
        xyz[i] = positions[index[i]].x;
        xyz[n + i] = positions[index[i]].y;
        xyz[2 * n + i] = positions[index[i]].z;
      }
      return xyz;
    };
    // The columns are converted once before the row loop, since each row meets all of them. The
    // float positions of all conformers follow one another in one array, while each padded
    // conformer has its own.
    std::vector<float> column_xyz;
    std::vector<std::vector<double>> column_padded;
    for (const auto& positions : columns.positions)
    {
      const std::vector<float> one = flat(positions, b_index);
      column_xyz.insert(column_xyz.end(), one.begin(), one.end());
      column_padded.push_back(padded(positions, b_index));
    }
    const RowPlacements placements(b_index.size(), columns.size(), column_xyz);
    Deviation deviation;
    std::vector<float> vdw(columns.size());
    std::vector<float> es(columns.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
      // The temporary made by flat() lives until the call has returned, so the pointer into it
      // stays valid while it is used.
      terms.evaluateRow(flat(rows.positions[r], a_index).data(), placements, vdw.data(),
                        es.data());
      const std::vector<double> row_padded = padded(rows.positions[r], a_index);
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        const PairTerms exact = terms.evaluate(row_padded.data(), column_padded[c].data());
        deviation.add(vdw[c], exact.vdw);
        deviation.add(es[c], exact.es);
        // The same numbers go into the deviation over all cases, which the summary prints next to
        // the number of pairs counted below.
        row_precision.add(vdw[c], exact.vdw);
        row_precision.add(es[c], exact.es);
      }
    }
    row_precision_pairs += rows.size() * columns.size();
    Check check;
    check.what = "table rows (float lanes, double electrostatics of charged pairs) = double "
                 "loops, "
                 + std::string(pair.name) + " " + shape(rows.size(), columns.size())
                 + ", every pair, both terms";
    check.outcome = "max abs(dE)/max(abs(E), 1 kcal/mol) " + deviation.text();
    // The same bound, 2e-5, is written into the summary's precision paragraph, so a change here
    // has to be made there too.
    check.ok = deviation.worst <= 2e-5;
    checks.push_back(check);
  }

  // ---------------------------------------------------------------------------------------
  // Benchmarks

  void setPairs(benchmark::State& state, double pairs)
  {
    // The library divides a kIsRate counter by the measured time, so callers pass the pairs of all
    // iterations together. Three iterations of a 60x60 table give 10800 pairs; in 0.5 s that is
    // 21600 pairs/s.
    state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
  }

  // Setting up the calculator is part of the timed loop, as the case measures a complete table
  // run. Each iteration writes to the same path, so the temporary folder does not grow with the
  // number of iterations.
  void endToEnd(benchmark::State& state, ResiduePair pair, std::size_t size, bool components)
  {
    const ConformerSet& rows = set(pair.first, size);
    const ConformerSet& columns = set(pair.second, size);
    const std::string table = workspace.folder + "/e2e.txt";
    for (auto _ : state)
    {
      BALL::Options options;
      ConformerPairEnergyCalculator calculator(rows.file, columns.file, table, options);
      calculator.calculateEnergies(components, 1.0F);
    }
    setPairs(state, static_cast<double>(state.iterations()) * rows.size() * columns.size());
  }

  // Times the command-line tool as a child process. The time comes from the child's report and not
  // from this process, so the case must be registered with UseManualTime(). Besides the rate it
  // reports peak memory, pairs and conformers for the memory table.
  void commandLine(benchmark::State& state, ResiduePair pair, std::size_t size, bool components,
                   unsigned threads)
  {
    if (workspace.cli.empty())
    {
      // The reason is stored as the error of this case and printed in the summary. After
      // SkipWithError() the loop below runs zero times.
      state.SkipWithError(workspace.cli_missing.c_str());
      for (auto _ : state)
      {
      }
      return;
    }
    const ConformerSet& rows = set(pair.first, size);
    const ConformerSet& columns = set(pair.second, size);
    std::vector<std::string> arguments = {workspace.cli, "table", rows.file, columns.file, "-o",
                                          workspace.folder + "/cli.txt"};
    if (components)
    {
      arguments.emplace_back("--components");
    }
    arguments.insert(arguments.end(), {"--threads", std::to_string(threads)});
    long peak = 0;
    for (auto _ : state)
    {
      // The first failure ends the case. The loop must be left by hand here, since SkipWithError()
      // does not leave it.
      const ChildResult run = runChild(arguments, workspace.folder + "/cli.log");
      if (!run.error.empty())
      {
        state.SkipWithError(run.error.c_str());
        break;
      }
      state.SetIterationTime(run.seconds);
      // Keeps the highest peak of the iterations, since memory is reported as an upper figure and
      // not as an average.
      peak = std::max(peak, run.max_rss_kb);
    }
    setPairs(state, static_cast<double>(state.iterations()) * rows.size() * columns.size());
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["pairs"] = static_cast<double>(rows.size() * columns.size());
    // Counts conformers read, rows plus columns, because the summary relates memory to this
    // number: a 600x600 run reads 1200.
    state.counters["conformers"] = static_cast<double>(rows.size() + columns.size());
  }

  /// Rows of the table the numpy peer computes per run: its rate does not depend on how many.
  constexpr std::size_t numpy_rows = 100;

  /** Writes what the numpy peer reads: a header line (rows, columns, atoms per side, cutoff),
      then per side the atoms' charge, R* and epsilon and every conformer's side-chain
      positions, as text. */
  std::string writeNumpyInput(const ResiduePair& pair, std::size_t size)
  {
    // The positions come from the kernel sets and the parameters from the workspace, so the peer
    // gets the same side-chain atoms in the same order as the bare kernels.
    const std::string path = workspace.folder + "/numpy-" + pair.name + ".txt";
    std::ofstream out(path);
    const KernelSet& a = workspace.kernel_sets.at({pair.first, size});
    const KernelSet& b = workspace.kernel_sets.at({pair.second, size});
    out << a.conformers << ' ' << b.conformers << ' ' << a.atoms << ' ' << b.atoms << ' '
        << cutoff << '\n';
    // Nine significant digits are enough to restore any float exactly, so writing text costs no
    // precision.
    out.precision(9);
    for (const auto* side : {&a, &b})
    {
      // Comparing addresses tells the sides apart. This works because the two residues of a pair
      // differ and so have separate entries in the map.
      const int residue = side == &a ? pair.first : pair.second;
      for (const auto& p : workspace.side_chain_parameters.at(residue))
      {
        out << p.charge << ' ' << p.r_star << ' ' << p.epsilon << '\n';
      }
      for (std::size_t c = 0; c < side->conformers; ++c)
      {
        for (std::size_t k = 0; k < side->atoms; ++k)
        {
          // Steps by the stride but stops at the real atom count, so the padding dummies do not
          // reach the file.
          const std::size_t at = c * side->stride + k;
          out << side->x[at] << ' ' << side->y[at] << ' ' << side->z[at] << '\n';
        }
      }
    }
    return path;
  }

  /** The numpy peer (bench/numpyPeer.py, Debian's python3 with numpy): the same two terms over
      the same atoms, all pairs of a row vectorised; its own timer around the computation, so
      neither Python's start-up nor reading the input counts against it. */
  void numpyPeer(benchmark::State& state, ResiduePair pair, std::size_t size)
  {
    // Tests for the interpreter alone. If Python starts but numpy is missing, the case is skipped
    // further down, when the run fails or leaves no timing.
    if (access(numpy_python, X_OK) != 0)
    {
      state.SkipWithError("no /usr/bin/python3");
      for (auto _ : state)
      {
      }
      return;
    }
    const std::string input = writeNumpyInput(pair, size);
    const std::string output = workspace.folder + "/numpy-out.txt";
    std::size_t pairs = 0;
    for (auto _ : state)
    {
      const ChildResult run = runChild({numpy_python, CPAIR_BENCH_NUMPY_PEER, input,
                                        std::to_string(numpy_rows), output},
                                       workspace.folder + "/numpy.log");
      std::ifstream in(output);
      double seconds = 0.0;
      // The output starts with the seconds and the number of pairs computed. The pair count is
      // taken from the peer rather than derived from numpy_rows, so the rate matches the work it
      // reports.
      if (!run.error.empty() || !(in >> seconds >> pairs))
      {
        state.SkipWithError(run.error.empty() ? "numpy peer wrote no timing (python3-numpy?)"
                                              : run.error.c_str());
        break;
      }
      state.SetIterationTime(seconds);
    }
    setPairs(state, static_cast<double>(state.iterations()) * static_cast<double>(pairs));
    // The peer computes what the library computes: its first two rows against the scoring loop.
    std::ifstream in(output);
    // Reads the last output again from the start: the two header numbers first, then vdw and es
    // for each pair. This happens after the timing loop, so it does not count as benchmark time.
    double seconds = 0.0;
    std::size_t counted = 0;
    if (in >> seconds >> counted)
    {
      const Energies library =
        libraryEnergies(set(pair.first, size), set(pair.second, size), 2);
      Deviation deviation;
      double vdw = 0.0;
      double es = 0.0;
      // The reference holds two rows, so reading ends after two rows of numbers even if the peer
      // wrote more.
      for (std::size_t k = 0; k < library.vdw.size() && in >> vdw >> es; ++k)
      {
        deviation.add(vdw, library.vdw[k]);
        deviation.add(es, library.es[k]);
      }
      Check check;
      check.what = std::string("numpy peer = scoring loop, ") + pair.name + " 2x"
                   + std::to_string(size);
      check.outcome = "max abs(dE)/max(abs(E), 1 kcal/mol) " + deviation.text();
      check.ok = deviation.worst <= 1e-4;
      // The entry is added while the benchmarks run, once per call of this function, so
      // repetitions each leave their own line in the summary.
      checks.push_back(check);
    }
  }

  // Measures the scoring loop without files: placing the atoms and scoring are timed, building the
  // scaffold is not. The energies are summed and passed to DoNotOptimize(), so the compiler cannot
  // drop the work as unused.
  void scoringLoop(benchmark::State& state, ResiduePair pair, std::size_t size)
  {
    const ConformerSet& rows = set(pair.first, size);
    const ConformerSet& columns = set(pair.second, size);
    Scaffold scaffold(rows, columns);
    ConformerPairScore& score = *scaffold.score;
    std::size_t row = 0;
    double sum = 0.0;
    for (auto _ : state)
    {
      // One iteration is one table row, as ConformerPairEnergyCalculator walks it.
      Scaffold::place(rows.positions[row], scaffold.first_atoms);
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        Scaffold::place(columns.positions[c], scaffold.second_atoms);
        score.calculateScore();
        sum += score.getVDWScore() + score.getESScore();
      }
      // Wraps to the first row, because the library chooses the number of iterations and may ask
      // for more than there are rows. Going through the rows also averages over near and far
      // conformers.
      row = (row + 1) % rows.size();
    }
    benchmark::DoNotOptimize(sum);
    setPairs(state, static_cast<double>(state.iterations()) * columns.size());
  }

  // One body serves all four kernel forms, passed as a function pointer, so they differ in the
  // kernel alone. An iteration is one table row.
  void kernel(benchmark::State& state, ResiduePair pair, std::size_t size, RowKernel row_kernel)
  {
    const KernelSet& a = workspace.kernel_sets.at({pair.first, size});
    const KernelSet& b = workspace.kernel_sets.at({pair.second, size});
    const PairParameters& p = workspace.pair_parameters.at({pair.first, pair.second});
    std::vector<float> vdw(b.conformers);
    std::vector<float> es(b.conformers);
    std::size_t row = 0;
    for (auto _ : state)
    {
      row_kernel(a, row, b, p, cutoff * cutoff, vdw.data(), es.data());
      // Nothing reads the two arrays afterwards. These calls make their contents count as used and
      // written to memory, so the row cannot be optimised away.
      benchmark::DoNotOptimize(vdw.data());
      benchmark::DoNotOptimize(es.data());
      benchmark::ClobberMemory();
      row = (row + 1) % a.conformers;
    }
    setPairs(state, static_cast<double>(state.iterations()) * b.conformers);
    // A plain number and not a rate: the real atom pairs per conformer pair, padding left out. The
    // summary uses it to turn pairs per second into time per atom pair.
    state.counters["atom_pairs"] = static_cast<double>(a.atoms * b.atoms);
  }

  // The model and the output array are made once before the loop; what is timed is filling the
  // table from conformers already in memory. The pairs per iteration are therefore the whole table
  // and not one row as in the kernel cases.
  void modelBlock(benchmark::State& state, ResiduePair pair, std::size_t size)
  {
    const cpair::pack::ConformerAtoms& rows = modelSet(pair.first, size);
    const cpair::pack::ConformerAtoms& columns = modelSet(pair.second, size);
    const cpair::pack::EnergyModel model(workspace.model_parameters->settings(), 1.0);
    std::vector<float> totals(rows.conformerCount() * columns.conformerCount());
    for (auto _ : state)
    {
      // The whole table per iteration, as the packer asks for one pair table: the atom pair
      // parameters are combined inside, once per block.
      model.pairBlock(rows, columns, totals.data());
      benchmark::DoNotOptimize(totals.data());
      benchmark::ClobberMemory();
    }
    setPairs(state, static_cast<double>(state.iterations()) * static_cast<double>(totals.size()));
  }

  // Runs the same row walk as the scoring loop on BALL's own force field. with_update selects
  // whether each pair also pays for update(); checkAmberUpdate() tells whether the cheaper form
  // gives the same energies.
  void amberFF(benchmark::State& state, ResiduePair pair, std::size_t size, bool with_update)
  {
    const ConformerSet& rows = set(pair.first, size);
    const ConformerSet& columns = set(pair.second, size);
    AmberPeer peer(rows, columns);
    std::size_t row = 0;
    double sum = 0.0;
    for (auto _ : state)
    {
      Scaffold::place(rows.positions[row], peer.first_atoms);
      for (std::size_t c = 0; c < columns.size(); ++c)
      {
        Scaffold::place(columns.positions[c], peer.second_atoms);
        if (with_update)
        {
          peer.amber->update();
        }
        sum += peer.amber->updateEnergy();
      }
      row = (row + 1) % rows.size();
    }
    benchmark::DoNotOptimize(sum);
    setPairs(state, static_cast<double>(state.iterations()) * columns.size());
  }

  // Starts this binary again as a child, because the peak of a process cannot go down: earlier
  // cases in this process would hide what one table run needs. A row size of 0 selects the idle
  // child. The time is not used, and no pair rate is set.
  void memory(benchmark::State& state, ResiduePair pair, std::size_t rows_size,
              std::size_t columns_size)
  {
    std::vector<std::string> arguments = {workspace.self};
    if (rows_size == 0)
    {
      arguments.emplace_back("--idle-child");
    }
    else
    {
      arguments.insert(arguments.end(),
                       {"--table-child", set(pair.first, rows_size).file,
                        set(pair.second, columns_size).file, workspace.folder + "/memory.txt"});
    }
    // Declared outside the loop since the counters are taken from it afterwards. If the child
    // could not be measured, the peak stays 0.
    ChildResult run;
    for (auto _ : state)
    {
      run = runChild(arguments, workspace.folder + "/memory.log");
      if (!run.error.empty())
      {
        state.SkipWithError(run.error.c_str());
        break;
      }
    }
    state.counters["peak_MB"] = static_cast<double>(run.max_rss_kb) / 1024.0;
    state.counters["pairs"] = static_cast<double>(rows_size * columns_size);
    state.counters["conformers"] = static_cast<double>(rows_size + columns_size);
  }

  // ---------------------------------------------------------------------------------------
  // Summary

  struct Result
  {
    // The fields are copied from the counters of a run, and a counter that the case does not set
    // leaves 0. An error text that is not empty marks a skipped case, whose numbers value() and
    // rate() ignore.
    double rate = 0.0;   ///< pairs/s
    double peak_mb = 0.0;
    double atom_pairs = 0.0;
    double pairs = 0.0;      ///< table size of a memory or cli run
    long conformers = 0;     ///< conformers read by a memory or cli run
    std::string error;
  };
  std::map<std::string, Result> results;
  std::vector<std::string> result_order; ///< names in the order they ran

  // Prints like the console reporter and also stores one result per case for the summary. It
  // depends on repeated(), which adds the max statistic to cases that run more than once.
  class CollectingReporter : public benchmark::ConsoleReporter
  {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& run : runs)
      {
        // Cases with repetitions count by their best one, the others by their one run.
        const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "max";
        // A case without repetitions has no max statistic, so its single run counts. A failed run
        // is taken as well, even when repetitions were asked for, so that its message reaches the
        // summary.
        const bool single = run.run_type == Run::RT_Iteration
                            && (run.repetitions <= 1 || run.error_occurred);
        if (!best && !single)
        {
          continue;
        }
        // function_name is the name as registered, without the suffixes the library adds for
        // iterations or the kind of time. The summary builds the same names to look results up.
        if (results.count(run.run_name.function_name) == 0)
        {
          result_order.push_back(run.run_name.function_name);
        }
        Result& r = results[run.run_name.function_name];
        r.error = run.error_occurred ? run.error_message : "";
        const auto get = [&](const char* name) {
          const auto found = run.counters.find(name);
          return found == run.counters.end() ? 0.0 : found->second.value;
        };
        r.rate = get("pairs/s");
        r.peak_mb = get("peak_MB");
        r.atom_pairs = get("atom_pairs");
        r.pairs = get("pairs");
        r.conformers = static_cast<long>(get("conformers"));
      }
    }
  };

  // Shortens a rate for the tables: 2345678 becomes 2.35M, 12345 becomes 12.3k and 950 stays 950.
  // A dash means the case did not run, for instance because a filter left it out; a case that ran
  // into an error reads skipped.
  std::string rate(const std::string& key)
  {
    const auto found = results.find(key);
    if (found == results.end())
    {
      return "-";
    }
    if (!found->second.error.empty())
    {
      return "skipped";
    }
    const double v = found->second.rate;
    char buffer[32];
    if (v >= 1e6)
    {
      std::snprintf(buffer, sizeof buffer, "%.2fM", v / 1e6);
    }
    else if (v >= 1e3)
    {
      std::snprintf(buffer, sizeof buffer, "%.1fk", v / 1e3);
    }
    else
    {
      std::snprintf(buffer, sizeof buffer, "%.0f", v);
    }
    return buffer;
  }

  // Returns 0 both for a case that did not run and for a skipped one. ratio() turns such a 0 into
  // a dash, so callers can divide without testing first.
  double value(const std::string& key)
  {
    const auto found = results.find(key);
    return found == results.end() || !found->second.error.empty() ? 0.0 : found->second.rate;
  }

  // Gives more decimals to smaller ratios: 12.4 becomes 12, 0.35 stays 0.35 and 0.042 stays 0.042.
  // The target is compared with the unrounded ratio, so 0.2996 against 0.3 prints as 0.30 (not
  // met). A target of 0 means that no verdict is added.
  std::string ratio(double numerator, double denominator, double target = 0.0)
  {
    if (numerator <= 0.0 || denominator <= 0.0)
    {
      return "-";
    }
    char buffer[48];
    const double r = numerator / denominator;
    if (r >= 10.0)
    {
      std::snprintf(buffer, sizeof buffer, "%.0f", r);
    }
    else if (r >= 0.1)
    {
      std::snprintf(buffer, sizeof buffer, "%.2f", r);
    }
    else
    {
      std::snprintf(buffer, sizeof buffer, "%.3f", r);
    }
    std::string text = buffer;
    if (target > 0.0)
    {
      text += r >= target ? " (met)" : " (not met)";
    }
    return text;
  }

  /// What the checks say about the AmberFF peer's updateEnergy() without update().
  std::string amberVerdict()
  {
    // The two flags separate three outcomes: no such check ran, all of them passed, or at least
    // one failed. Without the first flag, a run with --skip-checks would read as a pass.
    bool checked = false;
    bool enough = true;
    for (const Check& check : checks)
    {
      if (check.what.rfind("AmberFF", 0) == 0)
      {
        checked = true;
        enough = enough && check.ok;
      }
    }
    if (!checked)
    {
      return "not checked in this run (--skip-checks)";
    }
    return enough ? "which the checks show to be enough here"
                  : "but the checks show that update() is needed: use the +update() column";
  }

  // Turns the collected results into markdown. Names are put together from the case, shape and
  // form exactly as registerAll() does; a name that differs would show up as a dash and not as an
  // error, so the two must be changed together. It also reads the workspace and the checks, so it
  // has to run after the benchmarks and before the program ends.
  std::string summary(const std::string& context)
  {
    std::ostringstream out;
    out << "# cpair benchmark results\n\n" << context << "\n";
    out << "Conformer pairs per second (k = 10^3, M = 10^6), best repetition of each case in "
           "one run of `bench/run` (short cases: 5 x 0.1 s, table runs of 600x600 and more: 2 x 1 "
           "table; repetitions of all cases interleaved in random order). e2e: "
           "ConformerPairEnergyCalculator on two PDB files, table written (total | components "
           "layout); cli: `cpair table` process incl. start-up; score: scoring loop "
           "(ConformerPairScore, positions copied, no file); kernel: bare float kernel, "
           "library's flags (pair = per conformer pair, SIMD over atoms; rows = one table row "
           "at once, SIMD over conformers); model: the packing library's in-memory "
           "EnergyModel::pairBlock, whole table per call on conformers taken once (one core); "
           "native: the same kernels with -march=native; amberff: "
           "BALL AmberFF non-bonded only, updateEnergy() per pair (+update(): update() too).\n\n";
    out << "| case | shape | e2e total | e2e comp. | cli total | cli comp. | score | kernel pair "
           "| kernel rows | model | native pair | native rows | amberff | amberff +update() |\n";
    out << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const ResiduePair& pair : residue_pairs)
    {
      for (std::size_t size : sizesOf(pair))
      {
        const std::string tail = std::string("/") + pair.name + "/" + shape(size, size);
        out << "| " << pair.name << " | " << shape(size, size) << " | "
            << rate("e2e" + tail + "/total") << " | " << rate("e2e" + tail + "/components")
            << " | " << rate("cli" + tail + "/total") << " | "
            << rate("cli" + tail + "/components") << " | " << rate("score" + tail) << " | "
            << rate("kernel" + tail + "/pair") << " | " << rate("kernel" + tail + "/rows")
            << " | " << rate("model" + tail) << " | " << rate("kernel" + tail + "/native_pair") << " | "
            << rate("kernel" + tail + "/native_rows") << " | " << rate("amberff" + tail)
            << " | " << rate("amberff" + tail + "/update") << " |\n";
      }
    }

    {
      const ResiduePair& pair = throughputPair();
      out << "\n## Table throughput, " << pair.name
          << "\n\nThe whole `cpair table` process (start-up, BALL's PDB reader, set-up, rows, "
             "output; wall time as the child measured it), on one thread and on 15 "
             "(`--threads`), against the bench's best row kernel (native rows: the bare float "
             "kernel with -march=native) and the numpy peer (bench/numpyPeer.py, Debian's "
             "python3-numpy: the same two terms over the same atoms, all pairs of a row "
             "vectorised; timed on "
          << numpy_rows
          << " rows of the 2000x2000 table, its computation alone). Pairs per second.\n\n"
             "| shape | cli 1 thread | cli 1 thread comp. | cli 15 threads | 15 / 1 thread "
             "(target >= 6) | native rows | cli/native rows (target >= 0.4) | numpy | cli/numpy "
             "(target >= 10) | score |\n|---|---|---|---|---|---|---|---|---|---|\n";
      // The peer is registered for one size at most, and value() gives 0 for the others, so the
      // maximum picks out the one measured rate.
      double numpy = 0.0;
      for (std::size_t size : sizesOf(pair))
      {
        numpy = std::max(numpy, value("numpy/" + std::string(pair.name) + "/" + shape(size, size)));
      }
      for (std::size_t size : sizesOf(pair))
      {
        // Shapes below 60 are left out here, because start-up dominates them and would hide the
        // throughput.
        if (size < 60)
        {
          continue;
        }
        const std::string tail = std::string("/") + pair.name + "/" + shape(size, size);
        // The targets and the numpy columns apply to the largest shape. The smaller rows show the
        // same ratios without a verdict.
        const bool largest_shape = size == sizesOf(pair).back();
        const double one = value("cli" + tail + "/total");
        const double many = value("cli" + tail + "/total/threads15");
        const double native_rows = value("kernel" + tail + "/native_rows");
        out << "| " << shape(size, size) << " | " << rate("cli" + tail + "/total") << " | "
            << rate("cli" + tail + "/components") << " | "
            << rate("cli" + tail + "/total/threads15") << " | "
            << ratio(many, one, largest_shape ? 6.0 : 0.0) << " | "
            << rate("kernel" + tail + "/native_rows") << " | "
            << ratio(one, native_rows, largest_shape ? 0.4 : 0.0) << " | "
            << (largest_shape ? rate("numpy" + tail) : std::string("-")) << " | "
            << (largest_shape ? ratio(one, numpy, 10.0) : std::string("-")) << " | "
            << rate("score" + tail) << " |\n";
      }
      // Left out when the row check did not run, since a worst deviation of 0 over 0 pairs would
      // look like a perfect result.
      if (row_precision_pairs > 0)
      {
        out << "\nPrecision: the table's rows (float lanes, the electrostatics of atom pairs with "
               "|q_i q_j| >= 0.1 in double lanes) against the double loops of the scoring "
               "components, every pair "
               "of the largest table of each case ("
            << row_precision_pairs
            << " pairs, both terms): worst max abs(dE)/max(abs(E), 1 kcal/mol) "
            << row_precision.text() << ", allowed 2e-5 ("
            << (row_precision.worst <= 2e-5 ? "met" : "NOT met") << ").\n";
      }
    }

    out << "\n## Ratios against the targets\n\n"
           "Each ratio divides pairs/s of the same case and shape. The scoring loop evaluates one "
           "pair per call, so it is set against the pair kernel; the table run may evaluate a "
           "row at once, so e2e and cli are set against the faster of the two kernel forms built "
           "with the library's flags. In brackets: against the fastest kernel measured, "
           "-march=native included. AmberFF runs on 60x60 (its cost per pair does not depend on "
           "the set size); its figure is updateEnergy() alone, "
        << amberVerdict()
        << ". 6x6 tables are start-up bound, so no target applies there.\n\n";
    out << "| case | shape | e2e/kernel (target >= 0.3) | cli/kernel | score/pair kernel (target "
           ">= 0.5) | score/amberff (target >= 20) | e2e/amberff | model/kernel rows |\n";
    out << "|---|---|---|---|---|---|---|---|\n";
    for (const ResiduePair& pair : residue_pairs)
    {
      // AmberFF is measured at 60x60, so all shapes of a case are divided by that one rate.
      const std::string amber = std::string("amberff/") + pair.name + "/60x60";
      for (std::size_t size : sizesOf(pair))
      {
        const std::string tail = std::string("/") + pair.name + "/" + shape(size, size);
        const double pair_kernel = value("kernel" + tail + "/pair");
        // Takes the faster form built with the library's flags. The figures in square brackets use
        // a second maximum that adds the two native forms, so that one is at least as large and
        // its ratio at most as high.
        const double portable_best = std::max(pair_kernel, value("kernel" + tail + "/rows"));
        double best = portable_best;
        for (const char* form : {"/native_pair", "/native_rows"})
        {
          best = std::max(best, value("kernel" + tail + form));
        }
        const double e2e = value("e2e" + tail + "/total");
        const double cli = value("cli" + tail + "/total");
        const double score = value("score" + tail);
        // Small tables get a target of 0, which prints the ratio without a verdict.
        const bool e2e_target = size >= 60;
        out << "| " << pair.name << " | " << shape(size, size) << " | "
            << ratio(e2e, portable_best, e2e_target ? 0.3 : 0.0) << " [" << ratio(e2e, best)
            << "] | " << ratio(cli, portable_best) << " [" << ratio(cli, best) << "] | "
            << ratio(score, pair_kernel, 0.5) << " [" << ratio(score, best) << "] | "
            << ratio(score, value(amber), 20.0) << " | " << ratio(e2e, value(amber)) << " | "
            << ratio(value("model" + tail), value("kernel" + tail + "/rows")) << " [e2e/model "
            << ratio(e2e, value("model" + tail)) << "] |\n";
      }
    }

    out << "\n## In-memory energy model\n\n"
           "`model/` runs the packer's pair energies: EnergyModel::pairBlock over ConformerAtoms "
           "built once from the same conformers (double sums, the scoring loop's own pair loops, "
           "one core), a whole table per call; model/kernel rows above sets it against the bare "
           "float rows kernel of the same run, e2e/model the table run against it. ";
    // A count of 0 means that no comparison took place, and printing the zeros would claim perfect
    // agreement.
    if (model_agreement.count == 0)
    {
      out << "Its agreement was not checked in this run (--skip-checks).\n";
    }
    else
    {
      out << "Agreement with the scoring loop (both layouts, totals) and with the table the "
             "calculator writes (60x60, total layout), worst over the bench cases: "
          << model_agreement.text() << " (" << (model_agreement.worst_share <= 1.0 ? "met" : "NOT met")
          << ").\n";
    }

    out << "\n## Bare kernel cost per atom pair\n\n"
           "| case | side-chain atoms | shape | pair kernel ns/atom pair | rows kernel | native "
           "pair | native rows |\n|---|---|---|---|---|---|---|\n";
    for (const ResiduePair& pair : residue_pairs)
    {
      for (std::size_t size : sizesOf(pair))
      {
        const std::string tail = std::string("/") + pair.name + "/" + shape(size, size);
        const auto found = results.find("kernel" + tail + "/pair");
        // A kernel case that did not run has no atom pair count to divide by, so its row is left
        // out.
        if (found == results.end())
        {
          continue;
        }
        const double atom_pairs = found->second.atom_pairs;
        const std::size_t na = workspace.kernel_sets.at({pair.first, size}).atoms;
        const std::size_t nb = workspace.kernel_sets.at({pair.second, size}).atoms;
        out << "| " << pair.name << " | " << na << " x " << nb << " | " << shape(size, size);
        for (const char* form : {"/pair", "/rows", "/native_pair", "/native_rows"})
        {
          const double v = value("kernel" + tail + form);
          char buffer[32];
          // 1e9 divided by atom pairs per second gives nanoseconds: 1e7 conformer pairs/s with 100
          // atom pairs each make 1e9 atom pairs/s, or 1.00 ns. A skipped case has rate 0 and
          // prints 0.00 instead of dividing by it.
          std::snprintf(buffer, sizeof buffer, "%.2f", v > 0 ? 1e9 / (v * atom_pairs) : 0.0);
          out << " | " << buffer;
        }
        out << " |\n";
      }
    }

    out << "\n## Peak resident memory of table runs\n\n"
           "Each run is a fresh child process: this binary in --table-child mode "
           "(ConformerPairEnergyCalculator, total layout), or the `cpair table` runs above; "
           "peak RSS of the child from wait4(). The idle process loads the same libraries and "
           "does nothing.\n\n"
           "| run | conformers read | pairs | peak RSS MB |\n|---|---|---|---|\n";
    // Memory runs by size, then the cli runs by case and size (runs come interleaved).
    std::vector<std::string> memory_runs;
    for (const char* kind : {"memory/", "cli/"})
    {
      std::vector<std::string> of_kind;
      for (const std::string& name : result_order)
      {
        if (name.rfind(kind, 0) == 0)
        {
          of_kind.push_back(name);
        }
      }
      const bool by_case = std::string(kind) == "cli/";
      std::stable_sort(of_kind.begin(), of_kind.end(), [by_case](const std::string& a, const std::string& b) {
        const Result& ra = results.at(a);
        const Result& rb = results.at(b);
        // The search starts at position 4, behind the prefix cli/, and finds the slash after the
        // case name: cli/ARG53xLYS46/60x60/total gives cli/ARG53xLYS46. Memory runs get an empty
        // key and are sorted by size alone.
        const std::string case_a = by_case ? a.substr(0, a.find('/', 4)) : std::string();
        const std::string case_b = by_case ? b.substr(0, b.find('/', 4)) : std::string();
        // The full name comes last in the key, so runs of equal size keep a fixed order although
        // they finish in random order.
        return std::make_tuple(case_a, ra.pairs, ra.conformers, a)
               < std::make_tuple(case_b, rb.pairs, rb.conformers, b);
      });
      memory_runs.insert(memory_runs.end(), of_kind.begin(), of_kind.end());
    }
    for (const std::string& name : memory_runs)
    {
      const Result& r = results.at(name);
      // A cli run without a peak was skipped, and its reason appears in the list of skipped cases.
      // A skipped memory run stays here, with its reason in the last column.
      if (name.rfind("cli/", 0) == 0 && r.peak_mb <= 0)
      {
        continue;
      }
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.1f", r.peak_mb);
      out << "| " << name << " | " << r.conformers << " | " << static_cast<long>(r.pairs)
          << " | " << (r.error.empty() ? std::string(buffer) : "skipped: " + r.error) << " |\n";
    }

    {
      const std::string base = std::string("memory/") + residue_pairs.front().name + "/";
      // Returns -1 for a run that is missing or was skipped. The paragraph needs all four peaks,
      // so it is left out in quick mode, where the sets of 2000 do not exist.
      const auto peak = [&](const char* dims) {
        const auto found = results.find(base + dims);
        return found == results.end() || !found->second.error.empty() ? -1.0 : found->second.peak_mb;
      };
      const double small = peak("60x60");
      const double tall = peak("2000x60");
      const double wide = peak("60x2000");
      const double large = peak("2000x2000");
      if (small > 0 && tall > 0 && wide > 0 && large > 0)
      {
        char buffer[512];
        // The two long runs read 2060 conformers each against 120 for 60x60, so together 2 * 1940
        // = 3880 more. With peaks of 50, 60 and 62 MB, the 22 MB added come to 5.8 kB per
        // conformer. For 2000x2000 both additions are put on top of the small run: 50 + 10 + 12 =
        // 72 MB.
        std::snprintf(buffer, sizeof buffer,
                      "\nFlat in the number of pairs: 2000x60 and 60x2000 (120,000 pairs) against "
                      "60x60 add %.1f and %.1f MB, i.e. %.1f kB per conformer read; 2000x2000 "
                      "(4,000,000 pairs) needs %.1f MB, the sum of both additions predicts %.1f MB. "
                      "Memory follows the conformers read, not the pairs.\n",
                      tall - small, wide - small, 1024.0 * (tall + wide - 2 * small) / 3880.0,
                      large, tall + wide - small);
        out << buffer;
      }
    }

    out << "\n## Checks\n\n";
    if (checks.empty())
    {
      out << "Checks skipped (--skip-checks).\n";
    }
    out << "| check | outcome | ok |\n|---|---|---|\n";
    for (const Check& check : checks)
    {
      out << "| " << check.what << " | " << check.outcome << " | " << (check.ok ? "yes" : "NO")
          << " |\n";
    }
    // Skipped cases, grouped by their reason.
    std::vector<std::pair<std::string, std::vector<std::string>>> skipped;
    // Goes through the cases in the order they ran, so the groups are listed by their first case.
    // Grouping keeps one common reason, such as a missing tool, from filling the summary with
    // equal lines.
    for (const std::string& name : result_order)
    {
      const std::string& error = results.at(name).error;
      if (error.empty())
      {
        continue;
      }
      auto group = std::find_if(skipped.begin(), skipped.end(),
                                [&](const auto& g) { return g.first == error; });
      if (group == skipped.end())
      {
        skipped.emplace_back(error, std::vector<std::string>());
        // emplace_back() may move the vector's storage and makes the old iterator invalid, so it
        // is set again to the new last element.
        group = skipped.end() - 1;
      }
      group->second.push_back(name);
    }
    if (!skipped.empty())
    {
      out << "\n## Skipped\n\n";
      for (const auto& [error, names] : skipped)
      {
        out << "- " << names.size() << (names.size() == 1 ? " case" : " cases") << " ("
            << names.front() << (names.size() > 1 ? ", ..." : "") << "): " << error << "\n";
      }
    }
    return out.str();
  }

  // ---------------------------------------------------------------------------------------
  // Set-up

  void prepare(bool quick)
  {
    // mkdtemp() writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal. main() removes the folder at the end, also after an exception.
    char folder[] = "/tmp/cpair-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr)
    {
      throw std::runtime_error("cannot create a temporary folder");
    }
    workspace.folder = folder;
    workspace.quick = quick;
    // A residue can belong to two pairs with different sizes. In a full run residue 53 needs 6,
    // 60, 600 and 2000 for one pair and 1000 for the other; the set collects them without building
    // a size twice.
    std::map<int, std::set<std::size_t>> sizes_of_residue;
    for (const ResiduePair& pair : residue_pairs)
    {
      for (std::size_t size : sizesOf(pair))
      {
        sizes_of_residue[pair.first].insert(size);
        sizes_of_residue[pair.second].insert(size);
      }
    }

    ConformerFactory factory;
    AmberTable amber;
    workspace.model_parameters = std::make_unique<AtomParameterTable>(BALL::Options());
    // This list must name each residue used in residue_pairs. One that is missing would have no
    // sets, and at() would throw at its first use.
    for (int residue : {53, 46, 22, 33, 50})
    {
      std::vector<std::size_t> indices;
      // The indices come from the original residue but hold for all conformers, since these are
      // copies of it with the same atoms in the same order.
      workspace.side_chain_parameters[residue] = amber.sideChain(factory.residue(residue), indices);
      workspace.side_chain_indices[residue] = indices;
      for (std::size_t size : sizes_of_residue.at(residue))
      {
        ConformerSet conformers = factory.make(residue, size, workspace.folder);
        std::vector<std::vector<float>> side_chains;
        for (const auto& positions : conformers.positions)
        {
          std::vector<float> xyz;
          for (std::size_t k : indices)
          {
            // Keeps the side-chain atoms alone, in the order of the parameters, so that entry k of
            // both lists belongs to one atom.
            xyz.insert(xyz.end(), {positions[k].x, positions[k].y, positions[k].z});
          }
          side_chains.push_back(std::move(xyz));
        }
        workspace.kernel_sets[{residue, size}] = makeKernelSet(side_chains);
        // The model takes its own copies of the conformers, once, as the packer does per set.
        std::vector<BALL::Residue> copies;
        // The space is reserved up front so that the vector does not move its residues, which
        // would copy them, while it grows.
        copies.reserve(conformers.size());
        for (const auto& conformer : conformers.residues)
        {
          copies.emplace_back(*conformer, true);
        }
        workspace.model_sets[{residue, size}] =
          std::make_unique<cpair::pack::ConformerAtoms>(copies, *workspace.model_parameters);
        // Comes last because it moves the set away; the kernel arrays and the model's copies above
        // still read it.
        workspace.sets.emplace(std::make_pair(residue, size), std::move(conformers));
      }
    }
    for (const ResiduePair& pair : residue_pairs)
    {
      // The parameters depend on the atoms and not on the number of conformers. The stride is the
      // same for all sizes of a residue, so it is taken from size 6, which every case has in both
      // modes.
      workspace.pair_parameters[{pair.first, pair.second}] =
        makePairParameters(workspace.side_chain_parameters.at(pair.first),
                           workspace.side_chain_parameters.at(pair.second),
                           workspace.kernel_sets.at({pair.second, 6}).stride);
    }
  }

  /** How long and how often each case runs. The summary takes the best repetition (largest
      pairs/s, the "max" statistic): on a shared machine other work only ever slows a run down,
      and every case gets the same treatment. */
  struct Timing
  {
    double min_time = 0.1;  ///< seconds per repetition of a short case
    int repetitions = 5;    ///< of a short case; a 1000x1000 table run runs once per repetition
    int large_repetitions = 2;
  };
  // main() overwrites these defaults from the command line before registerAll() reads them.
  Timing timing;

  // The statistic behind the name max. The library applies it to the counters as well as the
  // times: for pairs/s the maximum is the best repetition, while for the times it would be the
  // slowest one, so the summary reads the counters.
  double largest(const std::vector<double>& values)
  {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
  }

  // Sets how often a case runs. A large one does exactly one iteration per repetition, with at
  // most large_repetitions of them; a short one runs until min_time is reached. With a single
  // repetition no statistic is added, and the reporter then takes the run itself.
  benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b, bool large = false)
  {
    const int repetitions = large ? std::min(timing.repetitions, timing.large_repetitions)
                                  : timing.repetitions;
    if (large)
    {
      b->Iterations(1);
    }
    else
    {
      b->MinTime(timing.min_time);
    }
    if (repetitions > 1)
    {
      // The reporter looks for exactly this name, max. Renaming it would leave repeated cases
      // without a result.
      b->Repetitions(repetitions)->ComputeStatistics("max", largest)->DisplayAggregatesOnly(true);
    }
    return b;
  }

  // Registers the cases under names made of kind, pair, shape and form, which are also the keys of
  // the summary. prepare() must have run before, because sizesOf() depends on the quick flag.
  void registerAll()
  {
    using benchmark::RegisterBenchmark;
    for (const ResiduePair& pair : residue_pairs)
    {
      for (std::size_t size : sizesOf(pair))
      {
        const std::string tail = std::string("/") + pair.name + "/" + shape(size, size);
        const bool large = size >= 600;
        for (bool components : {false, true})
        {
          const std::string layout = components ? "/components" : "/total";
          auto* e2e = RegisterBenchmark(("e2e" + tail + layout).c_str(), endToEnd, pair, size,
                                        components);
          auto* cli = RegisterBenchmark(("cli" + tail + layout).c_str(), commandLine, pair, size,
                                        components, 1U);
          // Work in files or in another process does not show fully in this thread's CPU time, so
          // rates are based on elapsed time.
          e2e->UseRealTime();
          // The child's wall time as cpair_bench_peak measured it, start-up included.
          cli->UseManualTime();
          for (auto* b : {e2e, cli})
          {
            repeated(b, large)->Unit(benchmark::kMillisecond);
          }
        }
        // Comparing addresses is enough here, because pair refers to an element of residue_pairs
        // and throughputPair() returns a reference to the first one.
        if (&pair == &throughputPair() && size >= 60)
        {
          // All cores of this machine (15): how far the rows spread over threads.
          repeated(RegisterBenchmark(("cli" + tail + "/total/threads15").c_str(), commandLine,
                                     pair, size, false, 15U),
                   large)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        }
        // The last condition leaves the numpy case out of quick mode, whose largest size is 60.
        if (&pair == &throughputPair() && size == sizesOf(pair).back() && size >= 600)
        {
          repeated(RegisterBenchmark(("numpy" + tail).c_str(), numpyPeer, pair, size), true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        }
        // Never registered as large: one iteration is a single row, which is short even for a set
        // of 2000, so the time limit can govern it.
        repeated(RegisterBenchmark(("score" + tail).c_str(), scoringLoop, pair, size))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
        const std::vector<std::pair<const char*, RowKernel>> kernels = {
          {"/pair", portable::rowByPairs},
          {"/rows", portable::rowByColumns},
          {"/native_pair", native::rowByPairs},
          {"/native_rows", native::rowByColumns}};
        for (const auto& [form, row_kernel] : kernels)
        {
          repeated(RegisterBenchmark(("kernel" + tail + form).c_str(), kernel, pair, size, row_kernel))
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        }
        // One iteration is a whole table here, so the large sizes do run a single iteration.
        repeated(RegisterBenchmark(("model" + tail).c_str(), modelBlock, pair, size), large)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      }
      // One shape is enough for AmberFF, and 60x60 exists for all pairs in both modes.
      const std::string tail = std::string("/") + pair.name + "/60x60";
      repeated(RegisterBenchmark(("amberff" + tail).c_str(), amberFF, pair, 60, false))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
      repeated(RegisterBenchmark(("amberff" + tail + "/update").c_str(), amberFF, pair, 60, true))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    }
    const ResiduePair& pair = residue_pairs.front();
    // The shape {0, 0} stands for the idle process, which memory() recognises by its row size of
    // 0.
    std::vector<std::pair<std::size_t, std::size_t>> shapes = {{0, 0}, {6, 6}, {60, 60}};
    if (!workspace.quick)
    {
      // These shapes need the sets of 2000 conformers, which are not built in quick mode.
      shapes.insert(shapes.end(), {{60, 2000}, {2000, 60}, {2000, 2000}});
    }
    for (const auto& [r, c] : shapes)
    {
      const std::string name = r == 0 ? std::string("memory/idle-process")
                                      : std::string("memory/") + pair.name + "/" + shape(r, c);
      // Runs once and without repeated(), so there is no statistic, and the reporter takes the
      // single run.
      RegisterBenchmark(name.c_str(), memory, pair, r, c)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    }
  }

  // Looks for the tool in a fixed order: the command line, then the environment, then the path set
  // at build time; the first that is not empty wins. An empty result means there is no tool, and
  // cli_missing then holds the reason that the skipped cases report.
  std::string findCli(const std::string& given)
  {
    std::string path = given;
    if (path.empty())
    {
      const char* env = std::getenv("CPAIR_CLI");
      path = env != nullptr ? env : "";
    }
#ifdef CPAIR_BENCH_CLI_PATH
    if (path.empty())
    {
      path = CPAIR_BENCH_CLI_PATH;
    }
#endif
    // The word none is tested after all three sources, so each of them can switch the cli cases
    // off.
    if (path == "none")
    {
      workspace.cli_missing = "the cpair command-line tool (target cpair_cli) did not build in "
                              "this run; bench/run names the build log";
      return {};
    }
    if (path.empty())
    {
      workspace.cli_missing = "the cpair command-line tool is not part of this build (no target "
                              "cpair_cli); pass --cli=PATH to measure one";
      return {};
    }
    // Tested once here, so a wrong path gives one clear reason instead of a failed start in each
    // case.
    if (access(path.c_str(), X_OK) != 0)
    {
      workspace.cli_missing = "cpair command-line tool '" + path + "' not found or not executable";
      return {};
    }
    return path;
  }

  // Describes the run for the top of the summary: time, processor, build flags and sources, and
  // how many atoms of each residue take part. It reads the sets, so prepare() must have succeeded.
  std::string context()
  {
    std::ostringstream out;
    std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    std::string cpu;
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line))
    {
      if (line.rfind("model name", 0) == 0)
      {
        // The line has the form "model name : text", and the 2 steps over the colon and the blank
        // behind it. The first processor's line is enough. On a system without such a line the
        // name stays empty.
        cpu = line.substr(line.find(':') + 2);
        break;
      }
    }
    out << "Run " << date << " on " << cpu << " (" << sysconf(_SC_NPROCESSORS_ONLN)
        << " CPUs, shared machine: compare ratios within this run, not absolute figures "
           "across runs). Library build: " CPAIR_BENCH_BUILD_FLAGS;
    const char* source = std::getenv("CPAIR_BENCH_SOURCE");
    out << ", sources " << (source != nullptr ? source : "(not given)") << ".\n";
    out << "Conformer sets from structures/bpti.pdb chain I (normalize_names, add_hydrogens, "
           "build_bonds), bbind02 rotamers sorted by probability, then chi angles turned in "
           "10-degree steps; side-chain atoms per conformer: ";
    // Residue 50 must stay last in this list, because the test below ends the sentence at that
    // number.
    for (int residue : {53, 46, 22, 33, 50})
    {
      // Size 6 exists in both modes, and the atom counts are the same in all sizes.
      out << set(residue, 6).label << " " << workspace.side_chain_parameters.at(residue).size()
          << " of " << set(residue, 6).positions[0].size() << (residue == 50 ? ".\n" : ", ");
    }
    return out.str();
  }
}

int main(int argc, char** argv)
{
  // Child mode is decided before anything else, so the child builds no sets and does not start the
  // benchmark library, and its memory peak shows the table run.
  if (argc > 1 && (std::string(argv[1]) == "--table-child" || std::string(argv[1]) == "--idle-child"))
  {
    return tableChild(argc, argv);
  }
  std::string results_file;
  std::string cli;
  bool quick = false;
  bool skip_checks = false;
  // Collects the arguments this program does not know for the benchmark library. The program name
  // stays first, as in a normal argument list.
  std::vector<char*> rest = {argv[0]};
  for (int k = 1; k < argc; ++k)
  {
    const std::string argument = argv[k];
    if (argument.rfind("--results=", 0) == 0)
    {
      // 10 is the length of the prefix, and the offsets in the branches below are the lengths of
      // theirs.
      results_file = argument.substr(10);
    }
    else if (argument.rfind("--cli=", 0) == 0)
    {
      cli = argument.substr(6);
    }
    else if (argument.rfind("--min-time=", 0) == 0)
    {
      timing.min_time = std::atof(argument.c_str() + 11);
    }
    else if (argument.rfind("--repetitions=", 0) == 0)
    {
      // At least one repetition is kept, also for text that is not a number, which atoi() reads as
      // 0.
      timing.repetitions = std::max(1, std::atoi(argument.c_str() + 14));
    }
    else if (argument == "--quick")
    {
      quick = true;
    }
    else if (argument == "--skip-checks")
    {
      skip_checks = true;
    }
    else
    {
      rest.push_back(argv[k]);
    }
  }
  // Repetitions of different cases run interleaved in random order, so that a burst of
  // load on the shared machine hits repetitions of several cases, not every one of one case.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool interleave_given = false;
  // A setting given by the user wins, whether it turns interleaving on or off.
  for (char* argument : rest)
  {
    interleave_given = interleave_given
                       || std::string(argument).rfind("--benchmark_enable_random_interleaving", 0) == 0;
  }
  if (!interleave_given)
  {
    // The pointer leads into the string above, which has to stay alive and unchanged while the
    // library reads its arguments.
    rest.push_back(interleave.data());
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  // Initialize() takes out the flags it knows and lowers the count. What is left is a mistyped or
  // unknown flag, and the program stops before the long set-up.
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data()))
  {
    return 2;
  }

  int status = 0;
  try
  {
    BallData::ensureDataPath();
    // Resolved to a real path, because memory() starts this binary again and argv[0] may be a bare
    // name.
    workspace.self = std::filesystem::read_symlink("/proc/self/exe");
    // Comes before the checks, since checkTables() compares the tool's table when there is one.
    workspace.cli = findCli(cli);
    if (workspace.cli.empty())
    {
      std::cerr << "note: " << workspace.cli_missing << "; the cli cases are skipped\n";
    }
    const auto start = std::chrono::steady_clock::now();
    prepare(quick);
    if (!skip_checks)
    {
      for (const ResiduePair& pair : residue_pairs)
      {
        checkKernels(pair, 60, 60);
        if (!quick)
        {
          // The reference loop scores one pair per call, so the large sets are checked on two
          // rows: 2 x 2000 pairs instead of 2000 x 2000.
          checkKernels(pair, sizesOf(pair).back(), 2);
        }
        checkTables(pair);
        checkModel(pair, 60, 60);
        if (!quick)
        {
          checkModel(pair, sizesOf(pair).back(), 2);
        }
        checkAmberUpdate(pair);
        // Covers the largest table in full, unlike the two-row checks above.
        checkRowPrecision(pair, sizesOf(pair).back());
      }
    }
    std::cerr << "set-up and checks: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s\n";
    for (const Check& check : checks)
    {
      // A failed check is reported but does not stop the run; it changes the exit status at the
      // end.
      std::cerr << (check.ok ? "ok   " : "FAIL ") << check.what << ": " << check.outcome << "\n";
    }

    registerAll();
    // bench/profile starts perf disabled and lets it sample only the runs (perf --control).
    const char* control = std::getenv("CPAIR_BENCH_PERF_CONTROL");
    if (control != nullptr)
    {
      // The temporary stream is flushed and closed at the end of the statement, so the command has
      // been sent before the first case starts.
      std::ofstream(control) << "enable" << std::endl;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (control != nullptr)
    {
      std::ofstream(control) << "disable" << std::endl;
    }
    benchmark::Shutdown();

    // Built after the runs, so that the checks added by numpyPeer() are included.
    const std::string text = summary(context());
    std::cout << "\n" << text;
    if (!results_file.empty())
    {
      std::ofstream out(results_file);
      out << text;
      // The state of the stream is tested after writing, which catches a file that could not be
      // opened as well as a failed write. The summary has already gone to standard output by then.
      if (!out)
      {
        std::cerr << "cannot write " << results_file << "\n";
        status = 1;
      }
    }
    // Goes through the checks after the runs for the same reason. One failure sets the status to
    // 1, and a later pass does not reset it.
    for (const Check& check : checks)
    {
      status = check.ok ? status : 1;
    }
  }
  catch (const std::exception& error)
  {
    std::cerr << "ERROR: " << error.what() << '\n';
    status = 1;
  }
  std::error_code ignored;
  // The name is empty if the program failed before the folder was made, and there is nothing to
  // remove then. The overload with an error code does not throw for file system errors, so a
  // failed clean-up leaves the exit status as it is.
  if (!workspace.folder.empty())
  {
    std::filesystem::remove_all(workspace.folder, ignored);
  }
  return status;
}
