// Scores the side chains of two residues of a real structure with ConformerPairScore:
// by default ARG I:53 against ASP I:50 of BALL's bpti.pdb, a salt bridge.
//
//   score_pair [STRUCTURE.pdb CHAIN:NUM CHAIN:NUM]

#include <ballData.h>
#include <conformerPairScore.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <iostream>
#include <string>

namespace
{
  // Splits the label at its first colon: "I:53" gives chain "I" and number "53", while "53" leaves
  // the chain empty and matches the first residue 53 of any chain. IDs are compared as text, so
  // "053" does not find "53". The result points into the system, which must outlive it, and is
  // never null because a miss throws.
  const BALL::Residue* findResidue(const BALL::System& system, const std::string& label)
  {
    const auto colon = label.find(':');
    const std::string chain = colon == std::string::npos ? "" : label.substr(0, colon);
    const std::string number = colon == std::string::npos ? label : label.substr(colon + 1);
    for (auto residue = system.beginResidue(); +residue; ++residue)
    {
      const BALL::Chain* parent = residue->getChain();
      if (residue->getID() == number && (chain.empty() || (parent && parent->getName() == chain)))
      {
        return &*residue;
      }
    }
    throw std::runtime_error("no residue " + label);
  }

  /// A molecule holding one chain that holds a copy of the residue.
  void isolate(const BALL::Residue& residue, BALL::Molecule& molecule)
  {
    // Chain and residue are allocated on the heap because a BALL parent deletes its inserted
    // children when it is destroyed.
    auto* chain = new BALL::Chain;
    chain->insert(*new BALL::Residue(residue, true));
    molecule.insert(*chain);
  }
}

int main(int argc, char** argv)
{
  try
  {
    const std::string structure = argc > 1 ? argv[1] : CPAIR_EXAMPLE_STRUCTURE;
    const std::string first_label = argc > 2 ? argv[2] : "I:53";
    const std::string second_label = argc > 3 ? argv[3] : "I:50";

    BALL::System system;
    BALL::PDBFile file(structure, std::ios::in);
    file.read(system);
    // The data path has to be in place before the fragment database is built, since that loads its
    // templates from BALL's data files.
    BallData::ensureDataPath();
    BALL::FragmentDB fragments("");
    // Names are normalized first because the next two steps look up atoms by their template names.
    system.apply(fragments.normalize_names);
    system.apply(fragments.add_hydrogens);
    system.apply(fragments.build_bonds);

    BALL::Molecule first;
    BALL::Molecule second;
    // Copying happens after the preparation above, so each isolated residue already has its added
    // hydrogens.
    isolate(*findResidue(system, first_label), first);
    isolate(*findResidue(system, second_label), second);

    BALL::Options options;
    // Declared after both molecules, the score is destroyed before them.
    ConformerPairScore score(first, second, options);
    // This must precede the getters below, which report the last evaluation.
    const double total = score.calculateScore();
    std::printf("%s: side chains of %s and %s (kcal/mol)\n", structure.c_str(),
                first_label.c_str(), second_label.c_str());
    std::printf("van der Waals  %10.4f\nelectrostatic  %10.4f\ntotal          %10.4f\n",
                score.getVDWScore(), score.getESScore(), total);
    return 0;
  }
  catch (const BALL::Exception::GeneralException& error)
  {
    std::cerr << "ERROR: " << error.getMessage() << '\n';
    return 1;
  }
  catch (const std::exception& error)
  {
    std::cerr << "ERROR: " << error.what() << '\n';
    return 1;
  }
}
