#include "conformerPairEnergyCalculator.h"

#include "conformerFile.h"
#include "conformerPairScore.h"
#include "fixedPoint.h"
#include "pairTableError.h"
#include "tableText.h"

#include <energyError.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/FORMAT/lineBasedFile.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/KERNEL/residue.h>

#include <cerrno>
#include <cstring>
#include <cmath>
#include <optional>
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
  // BALL's exceptions on a file it cannot open or parse do not always say which file it was.
  const BALL::String* current = &first_conformers;
  try
  {
    BALL::PDBFile first(first_conformers, std::ios::in);
    current = &second_conformers;
    BALL::PDBFile second(second_conformers, std::ios::in);
    current = &first_conformers;
    cpair_detail::readConformers(first, first_conformers,
                                 cpair_detail::scanConformerFile(first_conformers), conformers1_);
    current = &second_conformers;
    cpair_detail::readConformers(second, second_conformers,
                                 cpair_detail::scanConformerFile(second_conformers), conformers2_);
    first.close();
    second.close();
  }
  catch (const PairTableError&)
  {
    throw; // names the file already
  }
  catch (BALL::Exception::GeneralException& error)
  {
    error.setMessage("conformer file '" + std::string(*current) + "': " + error.getMessage());
    throw;
  }
}

ConformerPairEnergyCalculator::~ConformerPairEnergyCalculator() = default;

namespace
{
  /** Scores every pair of the two sets on a scaffold of copies of their first conformers, as
      the table holds them: `sink.begin(column_name)` once the scoring function is set up,
      then per row `sink.row(label)`, per cell `sink.cell(total, vdw, es)` (es weighted) and
      `sink.endRow()`. */
  template <typename Sink>
  void scorePairs(const BALL::System& conformers1, const BALL::System& conformers2,
                  const BALL::String& first_file_name, const BALL::String& second_file_name,
                  const BALL::Options& options, float es_weight, Sink& sink)
  {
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

    sink.begin(std::string(first_column->getName()));
    std::size_t row_index = 0;
    for (auto row = conformers1.beginResidue(); +row; ++row, ++row_index)
    {
      sink.row(conformerLabel(*row));
      place(rows[row_index]);
      for (const Transfer& column : columns)
      {
        place(column);
        double total = score.calculateScore();
        float es = static_cast<float>(score.getESScore());
        const float vdw = static_cast<float>(score.getVDWScore());
        if (es_weight != 1.0F)
        {
          es = es * es_weight;
          total = static_cast<double>(vdw) + static_cast<double>(es);
        }
        sink.cell(total, vdw, es);
      }
      sink.endRow();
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
      const std::string header = cpair_detail::tableHeader(column_name, columns_, components_);
      table_->write(header.data(), static_cast<std::streamsize>(header.size()));
      table_->flush();
      checkWritten(*table_, file_name_);
    }

    void row(const std::string& label) { line_ = label; }

    void cell(double total, float vdw, float es)
    {
      if (components_)
      {
        cpair_detail::appendComponentCell(line_, vdw, es);
      }
      else
      {
        cpair_detail::appendTotalCell(line_, total);
      }
    }

    void endRow()
    {
      line_ += '\n';
      table_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
      checkWritten(*table_, file_name_);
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
    std::string line_;
  };

  /// Keeps every number in memory.
  struct TableSink
  {
    PairEnergyTable& table;

    void begin(const std::string& column_name) { table.column_name = column_name; }
    void row(const std::string& label) { table.row_labels.push_back(label); }
    void cell(double total, float vdw, float es)
    {
      table.total.push_back(total);
      table.vdw.push_back(vdw);
      table.es.push_back(es);
    }
    void endRow() {}
  };
}

void ConformerPairEnergyCalculator::calculateEnergies(bool write_components, float es_weight)
{
  TableFileSink sink(output_filename_, conformers2_.countResidues(), write_components);
  scorePairs(conformers1_, conformers2_, first_file_name_, second_file_name_, options_, es_weight,
             sink);
  sink.finish();
}

PairEnergyTable ConformerPairEnergyCalculator::computeEnergies(float es_weight) const
{
  PairEnergyTable table;
  for (auto column = conformers2_.beginResidue(); +column; ++column)
  {
    table.column_labels.push_back(conformerLabel(*column));
  }
  const std::size_t cells = conformers1_.countResidues() * table.column_labels.size();
  table.total.reserve(cells);
  table.vdw.reserve(cells);
  table.es.reserve(cells);
  TableSink sink{table};
  scorePairs(conformers1_, conformers2_, first_file_name_, second_file_name_, options_, es_weight,
             sink);
  return table;
}
