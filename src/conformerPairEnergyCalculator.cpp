#include "conformerPairEnergyCalculator.h"

#include "conformerFile.h"
#include "conformerPairESComponent.h"
#include "conformerPairScore.h"
#include "conformerPairVDWComponent.h"
#include "fixedPoint.h"
#include "pairTableError.h"
#include "sideChainAtoms.h"
#include "tableText.h"

#include <atomPairTerms.h>
#include <energyError.h>
#include <energyOptionNames.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/FORMAT/lineBasedFile.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/KERNEL/residue.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
  /** For one conformer: the position of each of its atoms and the scaffold atom of the same
      name. The positions are taken once: a table run reads every conformer of the second set
      for every row, and a flat list streams through the cache where the conformers' own atoms,
      spread over the heap, would not. */
  using Transfer = std::vector<std::pair<BALL::Vector3, BALL::Atom*>>;

  const BALL::Residue* firstResidue(const BALL::System& conformers, const BALL::String& file_name)
  {
    const auto residue = conformers.beginResidue();
    if (!+residue)
    {
      throw PairTableError(__FILE__, __LINE__,
                           "conformer file '" + std::string(file_name)
                             + "' holds no residue (is it a PDB file with ATOM records?)");
    }
    return &*residue;
  }

  std::string conformerLabel(const BALL::Residue& residue)
  {
    return std::string(residue.getName()) + "_" + std::string(residue.getID());
  }

  /** Resolves, once per call, the scaffold atom that each atom of each conformer moves; a
      conformer atom whose name the scaffold residue lacks cannot be placed, and one without a
      finite position would give energies that look valid and are not. */
  std::vector<Transfer> resolveTransfers(const BALL::System& conformers, BALL::Residue& scaffold,
                                         const BALL::String& file_name)
  {
    std::vector<Transfer> transfers;
    for (auto residue = conformers.beginResidue(); +residue; ++residue)
    {
      Transfer transfer;
      std::set<BALL::Atom*> placed;
      for (auto atom = residue->beginAtom(); +atom; ++atom)
      {
        BALL::Atom* target = scaffold.getAtom(atom->getName());
        if (target == nullptr)
        {
          throw PairTableError(__FILE__, __LINE__,
                               "conformer file '" + std::string(file_name) + "': conformer "
                                 + conformerLabel(*residue) + " has atom '"
                                 + std::string(atom->getName())
                                 + "', which the set's first conformer lacks");
        }
        // Two atoms of one name: conformers that ran together into one residue (alike
        // numbers, no TER between them); one position would silently overwrite the other.
        if (!placed.insert(target).second)
        {
          throw PairTableError(__FILE__, __LINE__,
                               "conformer file '" + std::string(file_name) + "': conformer "
                                 + conformerLabel(*residue) + " has atom '"
                                 + std::string(atom->getName()) + "' more than once");
        }
        const BALL::Vector3& position = atom->getPosition();
        if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
        {
          throw PairTableError(__FILE__, __LINE__,
                               "conformer file '" + std::string(file_name) + "': conformer "
                                 + conformerLabel(*residue) + ", atom '"
                                 + std::string(atom->getName()) + "' has no finite position");
        }
        // A PDB coordinate field holds -999.999 to 9999.999; XPLOR marks unknown positions 9999.0.
        const auto inRange = [](float c) { return c > -1000.0F && c < 9999.0F; };
        if (!inRange(position.x) || !inRange(position.y) || !inRange(position.z))
        {
          throw PairTableError(__FILE__, __LINE__,
                               "conformer file '" + std::string(file_name) + "': conformer "
                                 + conformerLabel(*residue) + ", atom '"
                                 + std::string(atom->getName())
                                 + "' has a position outside the PDB coordinate range");
        }
        transfer.emplace_back(position, target);
      }
      transfers.push_back(std::move(transfer));
    }
    return transfers;
  }

  void place(const Transfer& transfer)
  {
    for (const auto& [position, target] : transfer)
    {
      target->setPosition(position);
    }
  }

  /** One side of the row path: the scaffold atoms whose positions the components' side-chain
      lists receive (by rank, as their position synchronisation pairs them), and the
      parameters the components resolved for them: Lennard-Jones from the van der Waals
      component, charges from the electrostatics component. */
  struct RowSide
  {
    std::vector<const BALL::Atom*> scaffold_atoms;
    std::vector<AtomParameters> parameters;
  };

  RowSide rowSide(const ConformerPairVDWComponent& vdw, const ConformerPairESComponent& es,
                  const BALL::Molecule& scaffold, bool receptor)
  {
    using cpair::detail::TableAccess;
    const cpair::detail::SideChainAtoms vdw_side = TableAccess::sideChain(vdw, receptor);
    const cpair::detail::SideChainAtoms es_side = TableAccess::sideChain(es, receptor);
    if (vdw_side.ranks != es_side.ranks)
    {
      throw std::logic_error("the two components list different side-chain atoms");
    }
    std::vector<const BALL::Atom*> by_rank;
    for (auto atom = scaffold.beginAtom(); +atom; ++atom)
    {
      by_rank.push_back(&*atom);
    }
    RowSide side;
    side.parameters = vdw.resolvedParameters(vdw_side.atoms);
    const std::vector<AtomParameters> charges = es.resolvedParameters(es_side.atoms);
    for (std::size_t k = 0; k < vdw_side.ranks.size(); ++k)
    {
      // Synchronisation stops at the shorter walk; copies mirror their molecule, so it never does.
      if (vdw_side.ranks[k] >= by_rank.size())
      {
        throw std::logic_error("a working copy holds more atoms than its molecule");
      }
      side.scaffold_atoms.push_back(by_rank[vdw_side.ranks[k]]);
      side.parameters[k].charge = charges[k].charge;
    }
    return side;
  }

  /** The positions each conformer gives the side's atoms, conformer after conformer as x, y,
      z: the conformers are placed into the scaffold in set order, as the per-pair loop places
      them, so an atom a conformer lacks keeps the position it had before. */
  std::vector<float> placements(const std::vector<Transfer>& transfers, const RowSide& side)
  {
    std::vector<float> xyz;
    xyz.reserve(transfers.size() * side.scaffold_atoms.size() * 3);
    for (const Transfer& transfer : transfers)
    {
      place(transfer);
      for (const BALL::Atom* atom : side.scaffold_atoms)
      {
        const BALL::Vector3& position = atom->getPosition();
        xyz.push_back(position.x);
        xyz.push_back(position.y);
        xyz.push_back(position.z);
      }
    }
    return xyz;
  }

  [[noreturn]] void writeFailed(const BALL::String& file_name)
  {
    const int reason = errno;
    throw PairTableError(__FILE__, __LINE__,
                         "cannot write table file '" + std::string(file_name) + "'"
                           + (reason != 0 ? std::string(": ") + std::strerror(reason) : ""));
  }

  void checkWritten(const std::ostream& out, const BALL::String& file_name)
  {
    if (!out.good())
    {
      writeFailed(file_name);
    }
  }
}

ConformerPairEnergyCalculator::ConformerPairEnergyCalculator() = default;

ConformerPairEnergyCalculator::ConformerPairEnergyCalculator(const BALL::String& first_conformers,
                                                             const BALL::String& second_conformers,
                                                             const BALL::String& table_file,
                                                             const BALL::Options& options)
  : output_filename_(table_file), options_(options), first_file_name_(first_conformers),
    second_file_name_(second_conformers)
{
  for (const BALL::String* name : {&first_conformers, &second_conformers})
  {
    std::error_code error;
    const auto status = std::filesystem::status(std::string(*name), error);
    if (!std::filesystem::exists(status))
    {
      throw PairTableError(__FILE__, __LINE__,
                           "conformer file '" + std::string(*name) + "' does not exist");
    }
    if (std::filesystem::is_directory(status))
    {
      throw PairTableError(__FILE__, __LINE__,
                           "conformer file '" + std::string(*name) + "' is a folder, not a file");
    }
  }
  // BALL's exceptions on a file it cannot open or parse do not always say which file it was.
  const BALL::String* current = &first_conformers;
  try
  {
    BALL::PDBFile first(first_conformers, std::ios::in);
    current = &second_conformers;
    BALL::PDBFile second(second_conformers, std::ios::in);
    current = &first_conformers;
    cpair::detail::readConformers(first, first_conformers,
                                 cpair::detail::scanConformerFile(first_conformers), conformers1_);
    current = &second_conformers;
    cpair::detail::readConformers(second, second_conformers,
                                 cpair::detail::scanConformerFile(second_conformers), conformers2_);
    first.close();
    second.close();
  }
  catch (const PairTableError&)
  {
    throw; // names the file already
  }
  catch (const BALL::Exception::GeneralException& error)
  {
    // A conformer file's failure, whatever BALL calls it.
    throw PairTableError(__FILE__, __LINE__,
                         "conformer file '" + std::string(*current) + "': " + error.getMessage());
  }
}

ConformerPairEnergyCalculator::~ConformerPairEnergyCalculator() = default;

namespace
{
  /** Scores every pair of the two sets, as the table holds them: a ConformerPairScore set up on
      a scaffold of copies of their first conformers gives the parameters, and each row is one
      pass of the energy library's flat engine. `sink.begin(column_name)` once the scoring
      function is set up; then per block of rows `sink.startBlock(count)`, for each row of the
      block `sink.prepareRow(k, row, label, total, vdw, es)` (es weighted; the tasks of
      `run_rows`, possibly on several threads at once, each with its own row) and
      `sink.commitBlock()`, in row order. */
  template <typename Sink>
  void scorePairs(const BALL::System& conformers1, const BALL::System& conformers2,
                  const BALL::String& first_file_name, const BALL::String& second_file_name,
                  const BALL::Options& options, float es_weight,
                  const ConformerPairEnergyCalculator::RowRunner& run_rows, Sink& sink)
  {
    if (!std::isfinite(es_weight) || std::fabs(es_weight) > largest_energy_weight)
    {
      throw PairTableError(__FILE__, __LINE__,
                           "the electrostatics weight " + std::to_string(es_weight)
                             + " is not a number of size at most 1e6");
    }
    const BALL::Residue* first_row = firstResidue(conformers1, first_file_name);
    const BALL::Residue* first_column = firstResidue(conformers2, second_file_name);

    BALL::System scaffold;
    BALL::Molecule first_molecule;
    BALL::Molecule second_molecule;
    BALL::Chain first_chain;
    BALL::Chain second_chain;
    BALL::Residue first_residue(*first_row, true);
    BALL::Residue second_residue(*first_column, true);
    first_residue.setID("1");
    second_residue.setID("1");
    first_chain.insert(first_residue);
    second_chain.insert(second_residue);
    first_molecule.insert(first_chain);
    second_molecule.insert(second_chain);
    scaffold.insert(first_molecule);
    scaffold.insert(second_molecule);

    // Every conformer is checked against its scaffold residue before anything is written.
    const std::vector<Transfer> rows =
      resolveTransfers(conformers1, first_residue, first_file_name);
    const std::vector<Transfer> columns =
      resolveTransfers(conformers2, second_residue, second_file_name);

    BALL::Options scoring_options = options;
    std::optional<ConformerPairScore> scoring;
    try
    {
      scoring.emplace(first_molecule, second_molecule, scoring_options);
    }
    catch (EnergyError& error)
    {
      // The parameters belong to one set's first conformer: say which file it came from.
      const bool first_fails = [&] {
        try
        {
          ConformerPairScore first_alone(first_molecule, first_molecule, scoring_options);
          return false;
        }
        catch (const EnergyError&)
        {
          return true;
        }
      }();
      const BALL::Residue& culprit = first_fails ? *first_row : *first_column;
      error.setMessage("conformer file '"
                       + std::string(first_fails ? first_file_name : second_file_name)
                       + "' (first conformer " + conformerLabel(culprit)
                       + "): " + error.getMessage());
      throw;
    }
    ConformerPairScore& score = *scoring;

    // The row path: the scoring function's own parameters, per side-chain atom, into the energy
    // library's flat engine, and every conformer's positions taken once. Each cell is what
    // calculateScore() gives for the pair within 2e-5 max(|E|, 1 kcal/mol).
    const auto* vdw_component =
      dynamic_cast<const ConformerPairVDWComponent*>(score.getComponent("van-der-Waals"));
    const auto* es_component =
      dynamic_cast<const ConformerPairESComponent*>(score.getComponent("amber-electrostatics"));
    if (vdw_component == nullptr || es_component == nullptr)
    {
      throw std::logic_error("ConformerPairScore holds no side-chain components");
    }
    const RowSide row_side = rowSide(*vdw_component, *es_component, first_molecule, true);
    const RowSide column_side = rowSide(*vdw_component, *es_component, second_molecule, false);
    const AtomPairTerms terms(vdw_component->pairTermSettings(), row_side.parameters,
                              column_side.parameters);
    const std::vector<float> row_xyz = placements(rows, row_side);
    const RowPlacements column_placements(column_side.scaffold_atoms.size(), columns.size(),
                                          placements(columns, column_side));
    std::vector<std::string> row_labels;
    for (auto row = conformers1.beginResidue(); +row; ++row)
    {
      row_labels.push_back(conformerLabel(*row));
    }
    std::vector<std::string> column_labels;
    for (auto column = conformers2.beginResidue(); +column; ++column)
    {
      column_labels.push_back(conformerLabel(*column));
    }

    sink.begin(std::string(first_column->getName()));
    // Whole blocks of rows at a time: the tasks read only the flat arrays above and the labels,
    // so a runner may spread them over threads; about 2^18 pairs a block keeps the block's
    // text small and the tasks long against the cost of starting them.
    const std::size_t column_total = columns.size();
    const std::size_t block_rows =
      std::max<std::size_t>(1, (std::size_t{1} << 18) / std::max<std::size_t>(1, column_total));
    for (std::size_t first = 0; first < rows.size(); first += block_rows)
    {
      const std::size_t count = std::min(block_rows, rows.size() - first);
      sink.startBlock(count);
      run_rows(count, [&](std::size_t k) {
        const std::size_t row = first + k;
        std::vector<float> vdw(column_total);
        std::vector<float> es(column_total);
        std::vector<double> total(column_total);
        terms.evaluateRow(row_xyz.data() + row * 3 * terms.aCount(), column_placements,
                          vdw.data(), es.data());
        for (std::size_t c = 0; c < column_total; ++c)
        {
          if (es_weight != 1.0F)
          {
            es[c] = es[c] * es_weight;
          }
          total[c] = static_cast<double>(vdw[c]) + static_cast<double>(es[c]);
          if (!std::isfinite(total[c]))
          {
            // Parameters far outside the force field's (a radius of tens of Angstrom): no
            // table holds inf or NaN.
            throw PairTableError(__FILE__, __LINE__,
                                 "conformer pair " + row_labels[row] + " x " + column_labels[c]
                                   + " has no finite energy (van der Waals "
                                   + std::to_string(vdw[c]) + ", electrostatics "
                                   + std::to_string(es[c])
                                   + "): the parameters give energies beyond single precision");
          }
        }
        sink.prepareRow(k, row, row_labels[row], total.data(), vdw.data(), es.data());
      });
      sink.commitBlock();
    }
  }

  /// Streams the table to its file, a row at a time.
  class TableFileSink
  {
  public:
    TableFileSink(const BALL::String& file_name, std::size_t columns, bool components)
      : file_name_(file_name), columns_(columns), components_(components)
    {
    }

    void begin(const std::string& column_name)
    {
      errno = 0;
      table_.emplace(file_name_, std::ios::out, false);
      checkWritten(*table_, file_name_);
      const std::string header = cpair::detail::tableHeader(column_name, columns_, components_);
      table_->write(header.data(), static_cast<std::streamsize>(header.size()));
      table_->flush();
      checkWritten(*table_, file_name_);
    }

    void startBlock(std::size_t count) { lines_.resize(count); }

    void prepareRow(std::size_t k, std::size_t, const std::string& label, const double* total,
                    const float* vdw, const float* es)
    {
      std::string& line = lines_[k];
      line = label;
      line.reserve(line.size() + columns_ * (components_ ? 22 : 12) + 1);
      for (std::size_t c = 0; c < columns_; ++c)
      {
        if (components_)
        {
          cpair::detail::appendComponentCell(line, vdw[c], es[c]);
        }
        else
        {
          cpair::detail::appendTotalCell(line, total[c]);
        }
      }
      line += '\n';
    }

    void commitBlock()
    {
      for (const std::string& line : lines_)
      {
        table_->write(line.data(), static_cast<std::streamsize>(line.size()));
        checkWritten(*table_, file_name_);
      }
    }

    void finish()
    {
      table_->flush();
      checkWritten(*table_, file_name_);
      table_->close();
      if (table_->fail())
      {
        writeFailed(file_name_);
      }
    }

  private:
    BALL::String file_name_;
    std::size_t columns_;
    bool components_;
    std::optional<BALL::LineBasedFile> table_;
    std::vector<std::string> lines_; // the text of the block's rows
  };

  /// Keeps every number in memory, each row in its own place.
  struct TableSink
  {
    PairEnergyTable& table;
    std::size_t columns;

    void begin(const std::string& column_name) { table.column_name = column_name; }
    void startBlock(std::size_t) {}
    void prepareRow(std::size_t, std::size_t row, const std::string& label, const double* total,
                    const float* vdw, const float* es)
    {
      table.row_labels[row] = label;
      std::copy(total, total + columns, table.total.begin() + static_cast<std::ptrdiff_t>(row * columns));
      std::copy(vdw, vdw + columns, table.vdw.begin() + static_cast<std::ptrdiff_t>(row * columns));
      std::copy(es, es + columns, table.es.begin() + static_cast<std::ptrdiff_t>(row * columns));
    }
    void commitBlock() {}
  };

  void runInOrder(std::size_t count, const std::function<void(std::size_t)>& task)
  {
    for (std::size_t k = 0; k < count; ++k)
    {
      task(k);
    }
  }
}

void ConformerPairEnergyCalculator::calculateEnergies(bool write_components, float es_weight)
{
  calculateEnergies(write_components, es_weight, runInOrder);
}

void ConformerPairEnergyCalculator::calculateEnergies(bool write_components, float es_weight,
                                                      const RowRunner& run_rows)
{
  TableFileSink sink(output_filename_, conformers2_.countResidues(), write_components);
  scorePairs(conformers1_, conformers2_, first_file_name_, second_file_name_, options_, es_weight,
             run_rows, sink);
  sink.finish();
}

PairEnergyTable ConformerPairEnergyCalculator::computeEnergies(float es_weight) const
{
  PairEnergyTable table;
  for (auto column = conformers2_.beginResidue(); +column; ++column)
  {
    table.column_labels.push_back(conformerLabel(*column));
  }
  const std::size_t rows = conformers1_.countResidues();
  const std::size_t cells = rows * table.column_labels.size();
  table.row_labels.resize(rows);
  table.total.resize(cells);
  table.vdw.resize(cells);
  table.es.resize(cells);
  TableSink sink{table, table.column_labels.size()};
  scorePairs(conformers1_, conformers2_, first_file_name_, second_file_name_, options_, es_weight,
             runInOrder, sink);
  return table;
}
