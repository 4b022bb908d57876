#ifndef CPAIR_TESTS_TESTSTRUCTURES_H
#define CPAIR_TESTS_TESTSTRUCTURES_H

// Real structures for the tests: BALL's bpti.pdb with hydrogens added, single residues cut
// out of it, and conformer sets made of its residues with BALL's rotamer library.

#include <ballData.h>

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/MATHS/vector3.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support
{
  /// The full path of a file of BALL's data folder, e.g. "structures/bpti.pdb".
  std::string dataFile(const std::string& name);

  /// BALL's bpti.pdb (chain I), names normalised, hydrogens added, bonds built.
  const BALL::System& bpti();

  /// The residue of bpti with this number (chain I).
  const BALL::Residue& bptiResidue(int number);

  /// Replaces the contents of `molecule` by one chain holding a deep copy of `residue`.
  void isolate(const BALL::Residue& residue, BALL::Molecule& molecule);

  /// A molecule of one chain and one residue with the given atoms (name, position).
  void buildResidue(BALL::Molecule& molecule, const std::string& residue_name,
                    const std::vector<std::pair<std::string, BALL::Vector3>>& atoms,
                    const std::string& residue_id = "1");

  /** Conformers of a bpti residue: the `count` most probable rotamers of BALL's
      backbone-independent library applied to copies of the residue, numbered 1..count. */
  std::vector<BALL::Residue> rotamers(int number, std::size_t count);

  /// Writes residues as one PDB file, each residue one conformer.
  void writeConformers(const std::vector<BALL::Residue>& conformers, const std::string& path);

  /// The residues of a PDB file, each one conformer, in file order (as writeConformers wrote).
  std::vector<BALL::Residue> readConformers(const std::string& path);

  /** A plain scoring function over two molecules holding one component of type Component
      (constructed from the function), set up; BALL's data path is found first. */
  template <typename Component>
  struct OneComponentFunction
  {
    OneComponentFunction(BALL::Molecule& first, BALL::Molecule& second, BALL::Options options)
      : function((BallData::ensureDataPath(), first), second, options)
    {
      auto owned = std::make_unique<Component>(function);
      component = owned.get();
      function.insertComponent(owned.release());
      component->setupLigand();
    }

    BALL::ScoringFunction function;
    Component* component = nullptr;
  };

  /// A fresh empty folder for one test's files, its name unique to this process.
  std::string scratchFolder(const std::string& name);

  /// The whole contents of a file.
  std::string readFile(const std::string& path);
}

#endif // CPAIR_TESTS_TESTSTRUCTURES_H
