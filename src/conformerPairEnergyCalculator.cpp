#include "conformerPairEnergyCalculator.h"

#include "conformerFile.h"
#include "conformerPairScore.h"
#include "fixedPoint.h"
#include "pairTableError.h"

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

void ConformerPairEnergyCalculator::calculateEnergies(bool write_components, float es_weight)
{
  const BALL::Residue* first_row = firstResidue(conformers1_, first_file_name_);
  const BALL::Residue* first_column = firstResidue(conformers2_, second_file_name_);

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
  const std::vector<Transfer> rows = resolveTransfers(conformers1_, first_residue, first_file_name_);
  const std::vector<Transfer> columns =
    resolveTransfers(conformers2_, second_residue, second_file_name_);

  std::optional<ConformerPairScore> scoring;
  try
  {
    scoring.emplace(first_molecule, second_molecule, options_);
  }
  catch (EnergyError& error)
  {
    // The parameters belong to one set's first conformer: say which file it came from.
    const bool first_fails = [&] {
      try
      {
        ConformerPairScore first_alone(first_molecule, first_molecule, options_);
        return false;
      }
      catch (const EnergyError&)
      {
        return true;
      }
    }();
    const BALL::Residue& culprit = first_fails ? *first_row : *first_column;
    error.setMessage("conformer file '"
                     + std::string(first_fails ? first_file_name_ : second_file_name_)
                     + "' (first conformer " + conformerLabel(culprit) + "): " + error.getMessage());
    throw;
  }
  ConformerPairScore& score = *scoring;

  errno = 0;
  BALL::LineBasedFile table(output_filename_, std::ios::out, false);
  checkWritten(table, output_filename_);
  const BALL::String column_name = first_column->getName();

  const BALL::Size column_count = conformers2_.countResidues();
  for (BALL::Size k = 1; k <= column_count; ++k)
  {
    if (write_components)
    {
      table << '\t' << column_name << '_' << k << "_vdW\t\t" << column_name << '_' << k
            << "_ES\t";
    }
    else
    {
      table << '\t' << column_name << '_' << k << "_Total\t";
    }
  }
  table << '\n';
  table.flush();
  checkWritten(table, output_filename_);

  std::size_t row_index = 0;
  std::string line;
  for (auto row = conformers1_.beginResidue(); +row; ++row, ++row_index)
  {
    line.assign(row->getName()).append("_").append(row->getID());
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
      line += ' ';
      if (write_components)
      {
        cpair_detail::appendFixed4(line, vdw, 10);
        line += ' ';
        cpair_detail::appendFixed4(line, es, 10);
      }
      else
      {
        cpair_detail::appendFixed4(line, total, 11);
      }
    }
    line += '\n';
    table.write(line.data(), static_cast<std::streamsize>(line.size()));
    checkWritten(table, output_filename_);
  }
  table.flush();
  checkWritten(table, output_filename_);
  table.close();
  if (table.fail())
  {
    writeFailed(output_filename_);
  }
}
