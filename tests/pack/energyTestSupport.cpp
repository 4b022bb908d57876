#include "energyTestSupport.h"

#include "../testStructures.h"

#include <ballData.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <memory>
#include <stdexcept>

namespace pack_testing
{
  Conformers conformersOf(int number, std::size_t count)
  {
    static const BALL::FragmentDB fragments = [] {
      BallData::ensureDataPath();
      return BALL::FragmentDB("");
    }();
    static BALL::RotamerLibrary library = [] {
      BALL::RotamerLibrary loaded("rotamers/bbind02.May.lib", fragments);
      loaded.sort();
      return loaded;
    }();
    const BALL::Residue& residue = testing_support::bptiResidue(number);
    const BALL::ResidueRotamerSet* found = library.getRotamerSet(residue.getName());
    if (found == nullptr || found->getNumberOfRotamers() < count)
    {
      throw std::runtime_error("too few rotamers for residue " + std::to_string(number));
    }
    BALL::ResidueRotamerSet set(*found);
    if (!set.setTemplateResidue(residue, found->getNumberOfTorsions()))
    {
      throw std::runtime_error("no side-chain torsions for residue " + std::to_string(number));
    }
    Conformers conformers;
    for (std::size_t k = 0; k < count; ++k)
    {
      BALL::Residue conformer(residue, true);
      if (!set.setRotamer(conformer, set.getRotamer(static_cast<BALL::Position>(k))))
      {
        throw std::runtime_error("cannot apply a rotamer to residue " + std::to_string(number));
      }
      conformer.setID(BALL::String(static_cast<unsigned>(k + 1)));
      conformers.push_back(std::move(conformer));
    }
    return conformers;
  }

  Conformers readConformerFile(const std::string& path)
  {
    BALL::System system;
    BALL::PDBFile file(path, std::ios::in);
    file.read(system);
    Conformers conformers;
    for (auto residue = system.beginResidue(); +residue; ++residue)
    {
      conformers.emplace_back(*residue, true);
    }
    return conformers;
  }

  BALL::Options optionsOf(const std::vector<std::pair<std::string, std::string>>& values)
  {
    BALL::Options options;
    for (const auto& [key, value] : values)
    {
      options.set(key, value);
    }
    return options;
  }
}
