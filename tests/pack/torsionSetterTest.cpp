// Chi angles set by rotations about the chi bonds (TorsionSetter) against BALL's setRotamer:
// the same atoms in the same places, to float rounding, for every residue type of bpti and
// two side chains put on its backbone, and every rotamer of each.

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
}
