// Chi angles set by rotations about the chi bonds (TorsionSetter) against BALL's setRotamer:
// the same atoms in the same places, to float rounding, for every residue type of bpti and
// two side chains put on its backbone, and every rotamer of each.
// Also phi and psi as BALL gives them, for every residue of the test structures.

#include "packError.h"
#include "rotamerSets.h"

#include "../testStructures.h"

#include <BALL/KERNEL/residue.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
  /// The largest distance between an atom placed by BALL and the same atom placed by the setter.
  double worstDeviation(const BALL::Residue& template_residue,
                        const cpair::pack::RotamerLibraries::Rotamers& rotamers,
                        const std::string& where, std::size_t& compared)
  {
    const cpair::pack::TorsionSetter setter(rotamers.set, template_residue, where);
    BALL::ResidueRotamerSet ball(rotamers.set);
    double worst = 0.0;
    for (std::size_t k = 0; k < rotamers.set.getNumberOfRotamers(); ++k)
    {
      const BALL::Rotamer& rotamer = rotamers.set.getRotamer(static_cast<BALL::Position>(k));
      BALL::Residue expected(template_residue, true);
      BALL::Residue placed(template_residue, true);
      EXPECT_TRUE(ball.setRotamer(expected, rotamer)) << where;
      setter.apply(placed, rotamer);
      // The positions alone, as the packing keeps a set's conformers: exactly apply()'s.
      const std::vector<BALL::Vector3> positions = setter.place(rotamer);
      EXPECT_EQ(positions.size(), placed.countAtoms()) << where;
      if (positions.size() != placed.countAtoms())
      {
        continue;
      }
      std::size_t index = 0;
      auto other = placed.beginAtom();
      for (auto atom = expected.beginAtom(); +atom; ++atom, ++other, ++index)
      {
        EXPECT_EQ(atom->getName(), other->getName()) << where;
        EXPECT_EQ(positions[index], other->getPosition()) << where << " " << atom->getName();
        worst = std::max(worst, static_cast<double>(
                                  atom->getPosition().getDistance(other->getPosition())));
        ++compared;
      }
    }
    return worst;
  }

  TEST(TorsionSetter, PlacesEveryRotamerWhereBallDoes)
  {
    cpair::pack::RotamerLibraries libraries;
    const BALL::System& bpti = testing_support::bpti();
    std::set<std::string> types;
    std::size_t compared = 0;
    for (auto residue = bpti.beginResidue(); +residue; ++residue)
    {
      const std::string name = residue->getName();
      if (!libraries.hasRotamers("bbdep", name) || !types.insert(name).second)
      {
        continue;
      }
      const std::string where = name + std::string(residue->getID());
      const auto rotamers = libraries.rotamers(*residue, *residue, "bbdep", true, where);
      // BALL turns in float, the setter in double: they differ by up to about 1.4e-4 A;
      // a wrong sense or axis would move atoms by Angstroms.
      EXPECT_LT(worstDeviation(*residue, rotamers, where, compared), 1e-3) << where;
    }
    EXPECT_GE(types.size(), 14U);

    const BALL::FragmentDB fragments("");
    const BALL::Residue& found = testing_support::bptiResidue(23);
    for (const std::string type : {"TRP", "HIS"})
    {
      const BALL::Residue mutant = cpair::pack::replaceSideChain(found, type, fragments, type);
      const auto rotamers = libraries.rotamers(found, mutant, "bbdep", true, type);
      EXPECT_LT(worstDeviation(mutant, rotamers, type, compared), 1e-3) << type;
    }
    EXPECT_GT(compared, 5000U);
  }

  TEST(TorsionSetter, RefusesAResidueThatIsNotACopyOfItsTemplate)
  {
    cpair::pack::RotamerLibraries libraries;
    const BALL::Residue& arg = testing_support::bptiResidue(53);
    const auto rotamers = libraries.rotamers(arg, arg, "bbdep", true, "ARG53");
    const cpair::pack::TorsionSetter setter(rotamers.set, arg, "ARG53");
    BALL::Residue other(testing_support::bptiResidue(46), true); // LYS: other atoms
    EXPECT_THROW(setter.apply(other, rotamers.set.getRotamer(0)), cpair::pack::PackError);
  }

  /// Whether BALL itself gives the residue phi and psi, with the backbone atoms they need.
  bool ballHasBackboneTorsions(const BALL::Residue& residue)
  {
    if (!residue.hasTorsionPhi() || !residue.hasTorsionPsi())
    {
      return false;
    }
    const BALL::Residue* previous = residue.getPrevious(BALL::RTTI::getDefault<BALL::Residue>());
    const BALL::Residue* next = residue.getNext(BALL::RTTI::getDefault<BALL::Residue>());
    return previous != nullptr && next != nullptr && previous->getAtom("C") != nullptr
           && residue.getAtom("N") != nullptr && residue.getAtom("CA") != nullptr
           && residue.getAtom("C") != nullptr && next->getAtom("N") != nullptr;
  }

  TEST(BackboneTorsions, AreBallsOwnForEveryResidueOfTheTestStructures)
  {
    std::size_t with = 0;
    std::size_t without = 0;
    const auto check = [&](const BALL::System& structure, const std::string& name) {
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        const std::string where = name + " " + std::string(residue->getName())
                                  + std::string(residue->getID());
        const bool expected = ballHasBackboneTorsions(*residue);
        ASSERT_EQ(cpair::pack::hasBackboneTorsions(*residue), expected) << where;
        if (!expected)
        {
          ++without;
          continue;
        }
        ++with;
        const auto [phi, psi] = cpair::pack::backboneTorsions(*residue);
        EXPECT_EQ(phi.toDegree(), residue->getTorsionPhi().toDegree()) << where;
        EXPECT_EQ(psi.toDegree(), residue->getTorsionPsi().toDegree()) << where;
      }
    };
    // Chain ends, a chain break, ligands, waters and ions among them.
    for (const std::string& path :
         {testing_support::dataFile("structures/bpti.pdb"),
          std::string(CPAIR_TEST_STRUCTURES) + "/1dpx.pdb",
          std::string(CPAIR_TEST_STRUCTURES) + "/2erl.pdb",
          std::string(CPAIR_TEST_STRUCTURES) + "/4cup.pdb"})
    {
      BALL::FragmentDB fragments("");
      BALL::System structure;
      cpair::pack::readStructure(path, fragments, structure);
      check(structure, path);
    }
    // A chain that begins with a residue that is no amino acid (as a cap), whose next one is
    // then the N terminus although a C comes before it, and one such inside the chain.
    BALL::System capped(testing_support::bpti());
    std::size_t index = 0;
    for (auto residue = capped.beginResidue(); +residue; ++residue, ++index)
    {
      if (index == 0 || index == 9)
      {
        residue->clearProperty(BALL::Residue::PROPERTY__AMINO_ACID);
      }
    }
    check(capped, "bpti, residues 1 and 10 no amino acids");
    EXPECT_GT(with, 100U);
    EXPECT_GT(without, 8U);
    // The first residue has no residue before it.
    EXPECT_THROW(cpair::pack::backboneTorsions(*testing_support::bpti().beginResidue()),
                 cpair::pack::PackError);
  }
}
