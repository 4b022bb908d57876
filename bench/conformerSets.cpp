/*
 * Builds sets of side-chain conformers and writes them to PDB files. The constructor prepares the
 * protein and the rotamer library; make() then copies one residue per conformer, turns it into a
 * library rotamer, or one shifted by chiOffsets(), and writes the set. It finally reads the file
 * back and moves the in-memory residues onto the rounded coordinates, so file-based and in-memory
 * users see the same geometry.
 */
#include "conformerSets.h"

#include <ballData.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/protein.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

namespace cpair_bench
{
  namespace
  {
    constexpr float chi_step = 10.0F; // degrees

    /** Offsets (in steps) for `torsions` chi angles, at least `needed` of them, zero left out,
        smallest first: by largest step, then by total steps, then lexicographically. */
    std::vector<std::array<int, 4>> chiOffsets(std::size_t torsions, std::size_t needed)
    {
      int reach = 0;
      auto combinations = [&] {
        std::size_t n = 1;
        for (std::size_t t = 0; t < torsions; ++t)
        {
          n *= static_cast<std::size_t>(2 * reach + 1);
        }
        return n - 1;
      };
      // Finds the smallest reach whose grid is large enough: for 2 torsions and 20 offsets, reach
      // 1 gives 3 * 3 - 1 = 8 and reach 2 gives 5 * 5 - 1 = 24. At least one torsion is required
      // when needed is above 0, and at most 4, the size of the array.
      while (combinations() < needed)
      {
        ++reach;
      }
      std::vector<std::array<int, 4>> offsets;
      std::array<int, 4> current{0, 0, 0, 0};
      for (std::size_t t = 0; t < torsions; ++t)
      {
        current[t] = -reach;
      }
      // Counts like an odometer with the first torsion fastest: a digit at reach falls back to
      // -reach and carries, and a carry past the last torsion ends the loop. Torsions that are not
      // in use stay 0.
      while (true)
      {
        if (current != std::array<int, 4>{0, 0, 0, 0})
        {
          offsets.push_back(current);
        }
        std::size_t t = 0;
        while (t < torsions && current[t] == reach)
        {
          current[t] = -reach;
          ++t;
        }
        if (t == torsions)
        {
          break;
        }
        ++current[t];
      }
      auto key = [](const std::array<int, 4>& o) {
        int largest = 0;
        int total = 0;
        for (int k : o)
        {
          largest = std::max(largest, std::abs(k));
          total += std::abs(k);
        }
        // Orders {1, 1} as (1, 2) before {2, 0} as (2, 2). The offset itself comes last and
        // settles ties, so the order is the same in each run.
        return std::make_tuple(largest, total, o);
      };
      std::sort(offsets.begin(), offsets.end(),
                [&](const auto& a, const auto& b) { return key(a) < key(b); });
      return offsets;
    }
  }

  // References returned by residue() point into this system, so they are valid as long as the
  // factory lives.
  struct ConformerFactory::Data
  {
    BALL::FragmentDB fragments{""};
    BALL::System system;
    std::unique_ptr<BALL::RotamerLibrary> library;
  };

  ConformerFactory::ConformerFactory() : data_(std::make_unique<Data>())
  {
    BallData::ensureDataPath();
    BALL::PDBFile file(BallData::find("structures/bpti.pdb"), std::ios::in);
    file.read(data_->system);
    file.close();
    // Names are normalised first because adding hydrogens and bonds matches residues and atoms
    // against the fragment templates by name.
    data_->system.apply(data_->fragments.normalize_names);
    data_->system.apply(data_->fragments.add_hydrogens);
    data_->system.apply(data_->fragments.build_bonds);
    data_->library =
      std::make_unique<BALL::RotamerLibrary>("rotamers/bbind02.May.lib", data_->fragments);
    data_->library->sort();
  }

  ConformerFactory::~ConformerFactory() = default;

  const BALL::Residue& ConformerFactory::residue(int number) const
  {
    for (auto residue = data_->system.beginResidue(); +residue; ++residue)
    {
      const BALL::Chain* chain = residue->getChain();
      if (residue->getID() == BALL::String(number) && chain != nullptr && chain->getName() == "I")
      {
        return *residue;
      }
    }
    throw std::runtime_error("bpti.pdb has no residue I:" + std::to_string(number));
  }

  ConformerSet ConformerFactory::make(int number, std::size_t count, const std::string& folder)
  {
    const BALL::Residue& original = residue(number);
    BALL::ResidueRotamerSet* rotamers = data_->library->getRotamerSet(original);
    if (rotamers == nullptr || rotamers->getNumberOfRotamers() == 0)
    {
      throw std::runtime_error("no rotamers for " + std::string(original.getName()));
    }
    const std::size_t library_count = rotamers->getNumberOfRotamers();
    const std::size_t torsions = rotamers->getNumberOfTorsions();
    const std::size_t extra = count > library_count ? count - library_count : 0;
    // One offset serves a full pass over the library, so the division rounds up: 60 conformers
    // from 27 rotamers leave 33, and (33 + 26) / 27 = 2 offsets.
    const auto offsets = chiOffsets(torsions, (extra + library_count - 1) / library_count);

    ConformerSet set;
    set.label = std::string(original.getName()) + std::to_string(number);
    set.file = folder + "/" + set.label + "_" + std::to_string(count) + ".pdb";

    BALL::System out_system;
    // The system owns the protein, the chain and the residues inserted below, and deletes them
    // with itself.
    auto* protein = new BALL::Protein;
    auto* chain = new BALL::Chain("A");
    protein->insert(*chain);
    out_system.insert(*protein);
    for (std::size_t c = 0; c < count; ++c)
    {
      BALL::Rotamer rotamer = rotamers->getRotamer(static_cast<BALL::Position>(c % library_count));
      if (c >= library_count)
      {
        // With 27 library rotamers, conformers 27 to 53 take offsets[0] and 54 to 80 take
        // offsets[1].
        const auto& offset = offsets[(c - library_count) / library_count];
        rotamer = BALL::Rotamer(rotamer.P, rotamer.chi1 + chi_step * static_cast<float>(offset[0]),
                                rotamer.chi2 + chi_step * static_cast<float>(offset[1]),
                                rotamer.chi3 + chi_step * static_cast<float>(offset[2]),
                                rotamer.chi4 + chi_step * static_cast<float>(offset[3]));
      }
      auto residue = std::make_unique<BALL::Residue>(original, true);
      if (!rotamers->setRotamer(*residue, rotamer))
      {
        throw std::runtime_error("cannot set rotamer " + std::to_string(c) + " of " + set.label);
      }
      residue->setID(BALL::String(static_cast<unsigned>(c + 1)));
      // The chain gets its own deep copy, because the residue in the set must outlive out_system.
      chain->insert(*new BALL::Residue(*residue, true));
      set.residues.push_back(std::move(residue));
    }
    BALL::PDBFile out(set.file, std::ios::out);
    out << out_system;
    out.close();

    // Every case works on the coordinates as the file holds them (three decimals).
    BALL::System read_back;
    BALL::PDBFile in(set.file, std::ios::in);
    in.read(read_back);
    in.close();
    auto written = read_back.beginResidue();
    for (auto& residue : set.residues)
    {
      if (!+written)
      {
        throw std::runtime_error(set.file + " holds fewer residues than written");
      }
      std::vector<BALL::Vector3> positions;
      auto atom = residue->beginAtom();
      auto read = written->beginAtom();
      // Both iterators advance together, and the names are compared so that a changed atom order
      // is reported rather than giving positions to the wrong atoms.
      for (; +atom && +read; ++atom, ++read)
      {
        if (atom->getName() != read->getName())
        {
          throw std::runtime_error(set.file + ": atoms read back in another order");
        }
        atom->setPosition(read->getPosition());
        positions.push_back(read->getPosition());
      }
      // An iterator that still points at an atom means one side has more atoms than the other.
      if (+atom || +read)
      {
        throw std::runtime_error(set.file + ": atoms read back differ in number");
      }
      set.positions.push_back(std::move(positions));
      ++written;
    }
    return set;
  }
}
