/*
 * Supplies the tests with molecules and conformer files, either cut from one shared protein, built
 * atom by atom, or read back from disk. The protein, the fragment database and the rotamer library
 * are loaded on first use and then kept for the life of the process, so references into the
 * protein stay valid. BALL's data path is set before its data files are opened, whichever helper a
 * test calls first. New chains, residues and atoms are held by a unique_ptr until they are
 * inserted, when the parent container takes ownership.
 */
#include "testStructures.h"

#include <ballData.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/protein.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace testing_support
{
  namespace
  {
    const BALL::FragmentDB& fragments()
    {
      // The lambda runs once, on the first call. It sets the data path before the constructor
      // needs to find its files.
      static const BALL::FragmentDB database = [] {
        BallData::ensureDataPath();
        return BALL::FragmentDB("");
      }();
      return database;
    }
  }

  std::string dataFile(const std::string& name)
  {
    BallData::ensureDataPath();
    return BallData::find(name);
  }

  const BALL::System& bpti()
  {
    static const BALL::System system = [] {
      BallData::ensureDataPath();
      BALL::System loaded;
      BALL::PDBFile file(dataFile("structures/bpti.pdb"), std::ios::in);
      file.read(loaded);
      auto& database = const_cast<BALL::FragmentDB&>(fragments());
      // The order counts: hydrogens are placed by matching atom names against fragment templates,
      // so names are normalised first, and bonds come last so that the added hydrogens are bonded
      // too.
      loaded.apply(database.normalize_names);
      loaded.apply(database.add_hydrogens);
      loaded.apply(database.build_bonds);
      return loaded;
    }();
    return system;
  }

  const BALL::Residue& bptiResidue(int number)
  {
    for (auto residue = bpti().beginResidue(); +residue; ++residue)
    {
      // IDs are strings in BALL, so the number is converted and compared as text. The first match
      // in file order wins.
      if (residue->getID() == BALL::String(number))
      {
        return *residue;
      }
    }
    throw std::runtime_error("bpti has no residue " + std::to_string(number));
  }

  void isolate(const BALL::Residue& residue, BALL::Molecule& molecule)
  {
    // The old contents go before the copy is made, so `residue` must not belong to `molecule`.
    molecule.destroy();
    auto chain = std::make_unique<BALL::Chain>();
    chain->insert(*std::make_unique<BALL::Residue>(residue, true).release());
    molecule.insert(*chain.release());
  }

  void buildResidue(BALL::Molecule& molecule, const std::string& residue_name,
                    const std::vector<std::pair<std::string, BALL::Vector3>>& atoms,
                    const std::string& residue_id)
  {
    molecule.destroy();
    auto residue = std::make_unique<BALL::Residue>(residue_name, residue_id);
    // Atoms are inserted in list order, which fixes the ranks that tests rely on. Only name and
    // position are set here, and no bonds are built.
    for (const auto& [name, position] : atoms)
    {
      auto atom = std::make_unique<BALL::PDBAtom>();
      atom->setName(name);
      atom->setPosition(position);
      residue->insert(*atom.release());
    }
    auto chain = std::make_unique<BALL::Chain>();
    chain->insert(*residue.release());
    molecule.insert(*chain.release());
  }

  std::vector<BALL::Residue> rotamers(int number, std::size_t count)
  {
    static BALL::RotamerLibrary library = [] {
      // The argument fragments() is evaluated before the constructor runs, so the data path is
      // already set when the relative library name is looked up.
      BALL::RotamerLibrary loaded("rotamers/bbind02.May.lib", fragments());
      // Sorting puts the most probable rotamers first, so indices 0 to count - 1 below select the
      // top ones.
      loaded.sort();
      return loaded;
    }();
    const BALL::Residue& original = bptiResidue(number);
    BALL::ResidueRotamerSet* set = library.getRotamerSet(original);
    // A residue type without rotamers yields a null set, and a short set would make the index
    // below run past its end; both end in an exception.
    if (set == nullptr || set->getNumberOfRotamers() < count)
    {
      throw std::runtime_error("too few rotamers for residue " + std::to_string(number));
    }
    std::vector<BALL::Residue> result;
    for (std::size_t k = 0; k < count; ++k)
    {
      // Each rotamer starts from a new deep copy, so no torsion carries over from the previous one
      // and the shared protein stays unchanged.
      BALL::Residue copy(original, true);
      if (!set->setRotamer(copy, set->getRotamer(static_cast<BALL::Position>(k))))
      {
        throw std::runtime_error("cannot apply rotamer to residue " + std::to_string(number));
      }
      // Index 0 becomes ID "1", index 1 becomes "2", which keeps conformers distinct in a file
      // although they come from one residue.
      copy.setID(BALL::String(static_cast<unsigned>(k + 1)));
      result.push_back(copy);
    }
    return result;
  }

  void writeConformers(const std::vector<BALL::Residue>& conformers, const std::string& path)
  {
    BALL::System system;
    auto protein = std::make_unique<BALL::Protein>();
    auto chain = std::make_unique<BALL::Chain>("A");
    for (const BALL::Residue& conformer : conformers)
    {
      // The system owns and later deletes its residues, so it gets deep copies and the caller's
      // vector is left alone.
      chain->insert(*std::make_unique<BALL::Residue>(conformer, true).release());
    }
    protein->insert(*chain.release());
    system.insert(*protein.release());
    BALL::PDBFile file(path, std::ios::out);
    file << system;
    file.close();
  }

  std::vector<BALL::Residue> readConformers(const std::string& path)
  {
    BALL::System system;
    BALL::PDBFile file(path, std::ios::in);
    file.read(system);
    std::vector<BALL::Residue> conformers;
    for (auto residue = system.beginResidue(); +residue; ++residue)
    {
      // The local system is destroyed on return, so each residue has to be copied out with its
      // atoms.
      conformers.emplace_back(*residue, true);
    }
    return conformers;
  }

  std::string scratchFolder(const std::string& name)
  {
    // One folder per process: test binaries may run side by side.
    const auto folder = std::filesystem::temp_directory_path()
                        / ("cpair-tests-" + name + "-" + std::to_string(::getpid()));
    // A second call with the same name in one process empties the folder again.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
  }

  std::string readFile(const std::string& path)
  {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }
}
