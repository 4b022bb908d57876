#include "workingCopies.h"

#include "energyError.h"

#include <BALL/MOLMEC/COMMON/atomVector.h>

#include <string>

namespace cpair::energy
{
  std::unique_ptr<BALL::AtomContainer> deepCopy(const BALL::AtomContainer* source)
  {
    if (source == nullptr)
    {
      return nullptr;
    }
    // create() keeps the dynamic type (Molecule, Protein, System ...) of the source.
    return std::unique_ptr<BALL::AtomContainer>(
      static_cast<BALL::AtomContainer*>(source->create(true, false)));
  }

  void copyPositions(const BALL::AtomContainer* from, BALL::AtomContainer* to)
  {
    if (from == nullptr || to == nullptr)
    {
      return;
    }
    auto source = from->beginAtom();
    auto target = to->beginAtom();
    // With 3 source and 5 target atoms, the first three targets are moved and the last two keep
    // their old positions, without an error.
    for (; +source && +target; ++source, ++target)
    {
      target->setPosition(source->getPosition());
    }
  }

  BALL::ScoringFunction& owningScoringFunction(const BALL::ScoringComponent& component,
                                               const char* component_class)
  {
    BALL::ScoringFunction* function = component.getScoringFunction();
    if (function == nullptr)
    {
      throw EnergyError(__FILE__, __LINE__,
                        std::string(component_class) + " belongs to no scoring function");
    }
    return *function;
  }

  BALL::AtomVector allAtoms(BALL::AtomContainer* container)
  {
    // The vector does not own the atoms; its pointers hold only while the container keeps them.
    BALL::AtomVector atoms;
    if (container != nullptr)
    {
      for (auto atom = container->beginAtom(); +atom; ++atom)
      {
        atoms.push_back(&*atom);
      }
    }
    return atoms;
  }
}
