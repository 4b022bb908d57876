#include "sideChainAtoms.h"

namespace cpair_detail
{
  BALL::HashSet<BALL::String> backboneNames()
  {
    BALL::HashSet<BALL::String> names(4, 3);
    for (const char* name : {"C", "CA", "N", "H", "O", "HA", "1HA", "2HA", "3HA"})
    {
      names.insert(name);
    }
    return names;
  }

  void synchronizePositions(const BALL::AtomContainer* molecule, BALL::AtomContainer* copy)
  {
    if (molecule == nullptr || copy == nullptr)
    {
      return;
    }
    auto source = molecule->beginAtom();
    auto target = copy->beginAtom();
    while (+source && +target)
    {
      target->setPosition(source->getPosition());
      ++source;
      ++target;
    }
  }

  BALL::AtomVector sideChainAtoms(BALL::AtomContainer* copy,
                                  const BALL::HashSet<BALL::String>& backbone_names)
  {
    BALL::AtomVector atoms;
    if (copy != nullptr)
    {
      for (auto atom = copy->beginAtom(); +atom; ++atom)
      {
        if (!backbone_names.has(atom->getName()))
        {
          atoms.push_back(&*atom);
        }
      }
    }
    return atoms;
  }
}
