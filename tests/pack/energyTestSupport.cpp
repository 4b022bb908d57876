#include "energyTestSupport.h"

#include "../testStructures.h"

#include <backboneAtoms.h>
#include <ballData.h>

#include <BALL/KERNEL/bond.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace pack_testing
{
  // Throws when the library has no set for the residue, fewer than `count` rotamers, or torsions
  // that cannot be set up, so a caller never gets a shorter list than it asked for.
  Conformers conformersOf(int number, std::size_t count)
  {
    static const BALL::FragmentDB fragments = [] {
      BallData::ensureDataPath();
      return BALL::FragmentDB("");
    }();
    // Loaded on the first call and shared by later ones. It is built from `fragments`, so that
    // static has to be initialised first, and sorting here lets the loop below take the leading
    // rotamers by index.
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
    // Works on a copy, because setting the template residue changes the set and the library
    // outlives this call.
    BALL::ResidueRotamerSet set(*found);
    if (!set.setTemplateResidue(residue, found->getNumberOfTorsions()))
    {
      throw std::runtime_error("no side-chain torsions for residue " + std::to_string(number));
    }
    Conformers conformers;
    for (std::size_t k = 0; k < count; ++k)
    {
      // A fresh deep copy for every rotamer, so each starts from the original coordinates and not
      // from the previous rotamer's.
      BALL::Residue conformer(residue, true);
      if (!set.setRotamer(conformer, set.getRotamer(static_cast<BALL::Position>(k))))
      {
        throw std::runtime_error("cannot apply a rotamer to residue " + std::to_string(number));
      }
      // IDs start at 1: k = 0 gives "1". placeSideChain() quotes this ID when an atom is missing.
      conformer.setID(BALL::String(static_cast<unsigned>(k + 1)));
      conformers.push_back(std::move(conformer));
    }
    return conformers;
  }

  cpair::pack::ConformerList placedConformers(const Conformers& conformers)
  {
    cpair::pack::ConformerList list;
    for (const BALL::Residue& conformer : conformers)
    {
      if (list.empty())
      {
        list.addWhole(conformer);
        continue;
      }
      std::vector<BALL::Vector3> positions;
      for (auto atom = conformer.beginAtom(); +atom; ++atom)
      {
        positions.push_back(atom->getPosition());
      }
      list.addPlaced(positions);
    }
    return list;
  }

  bool isSideChainAtom(const std::string& name)
  {
    return !cpair::energy::isBackboneAtomName(name);
  }

  // The caller owns the returned atom until it inserts it into a residue.
  BALL::PDBAtom* copyAtom(const BALL::Atom& atom)
  {
    if (const auto* pdb_atom = dynamic_cast<const BALL::PDBAtom*>(&atom))
    {
      return new BALL::PDBAtom(*pdb_atom, false);
    }
    auto* copy = new BALL::PDBAtom;
    // The cast selects the assignment of the base class, since the source has no PDB fields to
    // copy; those of the new atom keep their defaults.
    static_cast<BALL::Atom&>(*copy) = atom;
    return copy;
  }

  namespace
  {
    // HD1 and HE2 together give HIP and HD1 alone gives HID; everything else, even a ring with
    // neither hydrogen, gives HIE.
    std::string histidineForm(const BALL::Residue& residue)
    {
      const bool delta = residue.getAtom("HD1") != nullptr;
      const bool epsilon = residue.getAtom("HE2") != nullptr;
      return delta && epsilon ? "HIP" : (delta ? "HID" : "HIE");
    }

    // Collects atoms across both peptide bonds as well as disulfides: for CYS 5 these are C of
    // residue 4, N of residue 6 and SG of CYS 55.
    std::set<const BALL::Atom*> bondedNeighbours(const BALL::Residue& residue)
    {
      std::set<const BALL::Atom*> neighbours;
      for (auto atom = residue.beginAtom(); +atom; ++atom)
      {
        for (auto bond = atom->beginBond(); +bond; ++bond)
        {
          const BALL::Atom* partner = bond->getPartner(*atom);
          if (partner != nullptr && partner->getResidue() != &residue)
          {
            neighbours.insert(partner);
          }
        }
      }
      return neighbours;
    }
  }

  // Whole residues: the charges of a residue cut to the atoms in reach move by a few
  // hundredths of kcal/mol.
  void buildEnvironment(const std::vector<const BALL::Residue*>& residues,
                        const std::set<const BALL::Residue*>& packed, const BALL::Residue& own,
                        BondedAtoms keep_bonded, BALL::Molecule& environment)
  {
    // With BondedAtoms::keep the set is empty, so the test in the atom loop excludes nothing on
    // account of bonds.
    const std::set<const BALL::Atom*> bonded = keep_bonded == BondedAtoms::drop
                                                 ? bondedNeighbours(own)
                                                 : std::set<const BALL::Atom*>();
    std::map<const BALL::Chain*, BALL::Chain*> chains;
    for (const BALL::Residue* residue : residues)
    {
      if (residue == &own)
      {
        continue;
      }
      const bool stripped = packed.count(residue) > 0;
      std::vector<const BALL::Atom*> kept;
      for (auto atom = residue->beginAtom(); +atom; ++atom)
      {
        if ((stripped && isSideChainAtom(atom->getName())) || bonded.count(&*atom) > 0)
        {
          continue;
        }
        kept.push_back(&*atom);
      }
      // Checked before anything is created, so a residue left without atoms adds neither an empty
      // residue nor an empty chain.
      if (kept.empty())
      {
        continue;
      }
      auto copy = std::make_unique<BALL::Residue>(*residue, false);
      if (stripped && residue->getName() == "HIS")
      {
        // The form is read from the original residue, because the copy has lost the ring hydrogens
        // that tell the forms apart.
        copy->setName(histidineForm(*residue));
      }
      for (const BALL::Atom* atom : kept)
      {
        copy->insert(*copyAtom(*atom));
      }
      // A reference into the map, so the assignment below is remembered for later residues of the
      // same source chain. Residues without a chain share the null key and end up in one chain
      // named "A".
      BALL::Chain*& chain = chains[residue->getChain()];
      if (chain == nullptr)
      {
        const BALL::Chain* source = residue->getChain();
        auto created = std::make_unique<BALL::Chain>(source != nullptr ? source->getName() : "A");
        chain = created.get();
        environment.insert(*created.release());
      }
      chain->insert(*copy.release());
    }
  }

  // The returned pointers follow the atom order of `conformer` and belong to `molecule`, so they
  // are valid only as long as it lives.
  std::vector<BALL::Atom*> buildSideChain(const BALL::Residue& conformer, BALL::Molecule& molecule,
                                          const std::set<std::string>& also)
  {
    auto chain = std::make_unique<BALL::Chain>("A");
    auto residue = std::make_unique<BALL::Residue>(conformer, false);
    std::vector<BALL::Atom*> atoms;
    for (auto atom = conformer.beginAtom(); +atom; ++atom)
    {
      const std::string name = atom->getName();
      if (isSideChainAtom(name) || also.count(name) > 0)
      {
        BALL::PDBAtom* copy = copyAtom(*atom);
        atoms.push_back(copy);
        residue->insert(*copy);
      }
    }
    chain->insert(*residue.release());
    molecule.insert(*chain.release());
    return atoms;
  }

  // Changes positions only. If an atom is missing it throws midway, with the atoms before it
  // already moved.
  void placeSideChain(const std::vector<BALL::Atom*>& atoms, const BALL::Residue& conformer)
  {
    for (BALL::Atom* atom : atoms)
    {
      const BALL::Atom* source = conformer.getAtom(atom->getName());
      if (source == nullptr)
      {
        throw std::runtime_error("conformer " + std::string(conformer.getID()) + " lacks atom "
                                 + std::string(atom->getName()));
      }
      atom->setPosition(source->getPosition());
    }
  }

  // An empty list yields options with nothing set, which is how the Defaults case is run.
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
