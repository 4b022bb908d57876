// The packing energy splits into unary and pair parts: their sum over the chosen conformers
// is the energy of the packed structure itself, summed here atom pair by atom pair.

#include "packProblem.h"
#include "packRun.h"
#include "positionSelection.h"
#include "../testStructures.h"

#include <atomParameterTable.h>
#include <packingPairTerms.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace
{
  /** The packed side chains' energy with everything else and with each other: every pair of a
      side-chain atom of a packed residue with an atom of another residue not bonded to its
      own, each pair of two packed side chains once. */
  double wholeStructureEnergy(const BALL::System& structure, const std::vector<int>& packed,
                              const PairTermSettings& settings,
                              const std::optional<RepulsionSettings>& repulsion,
                              double es_weight)
  {
    const AtomParameterTable table{BALL::Options()};
    std::vector<const BALL::Atom*> atoms;
    std::vector<int> residue_of; // the residue's number
    for (const BALL::Residue* residue : cpair::pack::proteinResidues(structure))
    {
      for (auto atom = residue->beginAtom(); +atom; ++atom)
      {
        atoms.push_back(&*atom);
        residue_of.push_back(residue->getID().toInt());
      }
    }
    const std::vector<AtomParameters> parameters = table.lookup(atoms);
    const auto isPacked = [&](int number) {
      return std::find(packed.begin(), packed.end(), number) != packed.end();
    };
    const auto side = [&](std::size_t k) {
      return cpair::pack::isSideChainAtom(std::string(atoms[k]->getName()));
    };
    const auto bondedToResidue = [&](std::size_t k, int number) {
      for (auto bond = atoms[k]->beginBond(); +bond; ++bond)
      {
        const BALL::Atom* partner = bond->getPartner(*atoms[k]);
        if (partner != nullptr && partner->getResidue() != nullptr
            && partner->getResidue()->getID().toInt() == number)
        {
          return true;
        }
      }
      return false;
    };
    double total = 0.0;
    for (std::size_t i = 0; i < atoms.size(); ++i)
    {
      if (!side(i) || !isPacked(residue_of[i]))
      {
        continue;
      }
      for (std::size_t j = 0; j < atoms.size(); ++j)
      {
        const bool other_side_chain = side(j) && isPacked(residue_of[j]);
        if (residue_of[j] == residue_of[i] || bondedToResidue(j, residue_of[i])
            || (other_side_chain && residue_of[j] < residue_of[i]))
        {
          continue;
        }
        const double r = atoms[i]->getPosition().getDistance(atoms[j]->getPosition());
        if (r > settings.distance_cutoff)
        {
          continue;
        }
        const double vdw =
          repulsion ? PackingPairTerms::atomPair(settings, *repulsion, parameters[i], parameters[j], r)
                    : parameters[i].sqrt_epsilon * parameters[j].sqrt_epsilon
                        * (std::pow((parameters[i].r_star + parameters[j].r_star) / r, 12)
                           - 2.0 * std::pow((parameters[i].r_star + parameters[j].r_star) / r, 6));
        total += vdw + es_weight * 332.0637 * parameters[i].charge * parameters[j].charge / (4.0 * r * r);
      }
    }
    return total;
  }
}

TEST(PackingDecomposition, UnaryAndPairPartsAddUpToThePackedStructure)
{
  // A packed cluster around TYR 35 and neighbours on either side of fixed residues.
  const std::vector<int> packed = {4, 15, 17, 18, 20, 21, 23, 33, 35, 39, 42, 44, 45, 46};
  cpair::pack::PackSettings settings;
  settings.structure = testing_support::dataFile("structures/bpti.pdb");
  settings.output = testing_support::scratchFolder("pack-decomposition");
  for (int number : packed)
  {
    settings.request.selection.positions.push_back(
      cpair::pack::parseResidueGroup("I:" + std::to_string(number), "test"));
  }
  settings.request.max_rotamers = 5;
  // Library rotamers only: a few of them clash under the plain 12-6, which tells the forms
  // apart below.
  settings.request.sd_expansion = cpair::pack::SdExpansion::none;
  // bpti.pdb has no hydrogens: the packed side chains are written with theirs, the fixed
  // residues get them below as the run placed them, from BALL's fragment database.
  settings.hydrogens = cpair::pack::HydrogenOutput::all;
  // The sum below runs over amino acids: the crystal waters stay out of the energy.
  settings.waters = false;
  cpair::pack::SerialExecutor executor;
  const cpair::pack::PackResult result = cpair::pack::runPack(settings, executor, {});
  ASSERT_TRUE(result.proven_optimal);
  // The energy, without the rotamer term and reference energies.
  const double energy = result.total;

  BallData::ensureDataPath();
  BALL::System structure;
  BALL::PDBFile file(settings.output + "/packed.pdb", std::ios::in);
  file.read(structure);
  BALL::FragmentDB database("");
  structure.apply(database.normalize_names);
  structure.apply(database.add_hydrogens);
  structure.apply(database.build_bonds);
  const PairTermSettings table_settings;
  const double es_weight = settings.es_weight * settings.es_screening;
  const double whole =
    wholeStructureEnergy(structure, packed, table_settings, settings.repulsion, es_weight);
  // packed.pdb holds coordinates to 1e-3 A and the pair blocks floats; the fixed residues'
  // hydrogens are placed again here by BALL's add_hydrogens, not by the run's own placement,
  // which moves some of them: about 1 kcal/mol of the sum.
  const double tolerance = 1.5 + 1e-2 * std::fabs(whole);
  EXPECT_NEAR(energy, whole, tolerance);
  // The same sum with the plain 12-6 is far off: the check tells the forms apart.
  const double plain = wholeStructureEnergy(structure, packed, table_settings, std::nullopt, es_weight);
  EXPECT_GT(std::fabs(plain - whole), 10.0 * tolerance) << plain;
}
