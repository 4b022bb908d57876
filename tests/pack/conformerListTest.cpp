// A conformer set kept as its first residue and the others' atom positions (ConformerList):
// each conformer made whole again is the residue it was built from, also after an atom is
// removed from all (the histidine forms) and in a copy of the set.

#include "conformerList.h"
#include "packError.h"

#include "energyTestSupport.h"

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
  using cpair::pack::ConformerList;

  /// The residue's atoms as (name, position), in its order; `without` left out.
  std::vector<std::pair<std::string, BALL::Vector3>> atomsOf(const BALL::Residue& residue,
                                                             const std::string& without = "")
  {
    std::vector<std::pair<std::string, BALL::Vector3>> atoms;
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      if (atom->getName() != without)
      {
        atoms.emplace_back(atom->getName(), atom->getPosition());
      }
    }
    return atoms;
  }

  /// Every conformer of `list`, whole and through a view, against `expected` without `without`.
  void expectConformers(const ConformerList& list, const pack_testing::Conformers& expected,
                        const std::string& without)
  {
    ASSERT_EQ(list.size(), expected.size());
    cpair::pack::ConformerView view(list);
    for (std::size_t k = 0; k < expected.size(); ++k)
    {
      SCOPED_TRACE("conformer " + std::to_string(k + 1) + " without '" + without + "'");
      const auto wanted = atomsOf(expected[k], without);
      EXPECT_EQ(atomsOf(*list.residue(k)), wanted);
      EXPECT_EQ(atomsOf(view.at(k)), wanted);
      EXPECT_EQ(list.residue(k)->getID(), std::to_string(k + 1));
      EXPECT_EQ(list.id(k), std::to_string(k + 1));
      EXPECT_EQ(list.name(k), std::string(expected[k].getName()));
    }
  }

  TEST(ConformerList, PlacedConformersComeBackAsTheResiduesTheyWereBuiltFrom)
  {
    const pack_testing::Conformers arg = pack_testing::conformersOf(53, 6);
    const ConformerList list = pack_testing::placedConformers(arg);
    EXPECT_NE(list.whole(0), nullptr);
    for (std::size_t k = 1; k < list.size(); ++k)
    {
      EXPECT_EQ(list.whole(k), nullptr) << k;
      EXPECT_NE(list.placed(k), nullptr) << k;
    }
    expectConformers(list, arg, "");
  }

  TEST(ConformerList, RemovingAnAtomKeepsTheOthersInPlaceAndACopyWhole)
  {
    const pack_testing::Conformers arg = pack_testing::conformersOf(53, 6);
    ConformerList list = pack_testing::placedConformers(arg);
    // One kept whole after the placed ones, as an input side chain is.
    BALL::Residue& input = list.addWhole(arg.back());
    input.setID(BALL::String(list.size()));
    pack_testing::Conformers expected = arg;
    expected.emplace_back(arg.back(), true);
    expected.back().setID(BALL::String(expected.size()));
    const ConformerList copy = list;
    // Atoms before, inside and at the end of the side chain.
    const std::string last = atomsOf(arg.front()).back().first;
    for (const std::string& atom : {std::string("CB"), std::string("NE"), last})
    {
      ConformerList removed = copy;
      removed.removeAtom(atom, "ARG 53");
      EXPECT_EQ(removed.atomCount(), copy.atomCount() - 1);
      expectConformers(removed, expected, atom);
    }
    expectConformers(copy, expected, "");
    EXPECT_THROW(list.removeAtom("XX", "ARG 53"), cpair::pack::PackError);
  }

  TEST(ConformerList, RefusesPositionsThatDoNotFitTheTemplate)
  {
    ConformerList list;
    EXPECT_THROW(list.addPlaced({}), cpair::pack::PackError);
    const pack_testing::Conformers arg = pack_testing::conformersOf(53, 1);
    list.addWhole(arg.front());
    std::vector<BALL::Vector3> positions = list.positionsOf(0);
    positions.pop_back();
    EXPECT_THROW(list.addPlaced(positions), cpair::pack::PackError);
  }
}
