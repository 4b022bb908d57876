#include "sideChainAtoms.h"

#include "sideChainComponent.h"

#include <backboneAtoms.h>

namespace cpair::detail
{
  BALL::HashSet<BALL::String> backboneNames()
  {
    BALL::HashSet<BALL::String> names(4, 3);
    for (const std::string& name : cpair::energy::backboneAtomNames())
    {
      names.insert(name);
    }
    return names;
  }

  void SideChainSide::invalidate()
  {
    valid_ = false;
  }

  bool SideChainSide::isCurrent(const BALL::AtomContainer* molecule,
                                const BALL::AtomContainer* copy) const
  {
    // The pointers are compared before the stamps, since a stamp says nothing about a different
    // container. A null container has no stamp to compare.
    return valid_ && molecule == molecule_ && copy == copy_
           && (molecule == nullptr || molecule->getModificationTime() == molecule_stamp_)
           && (copy == nullptr || copy->getModificationTime() == copy_stamp_);
  }

  void SideChainSide::rebuild(const BALL::AtomContainer* molecule, BALL::AtomContainer* copy,
                              const BALL::HashSet<BALL::String>& backbone_names)
  {
    // Taken before the walks, so that a change made during them cannot pass as older.
    const BALL::PreciseTime started = BALL::PreciseTime::now();
    rank_pairs_.clear();
    side_chain_.clear();
    if (molecule != nullptr && copy != nullptr)
    {
      auto source = molecule->beginAtom();
      auto target = copy->beginAtom();
      // Pairs by rank and stops at the shorter walk; atoms beyond it keep the positions they have.
      for (; +source && +target; ++source, ++target)
      {
        rank_pairs_.emplace_back(&*source, &*target);
      }
    }
    // This walk is separate because the list must cover the whole copy, even when the molecule is
    // null or has fewer atoms.
    if (copy != nullptr)
    {
      for (auto atom = copy->beginAtom(); +atom; ++atom)
      {
        if (!backbone_names.has(atom->getName()))
        {
          side_chain_.push_back(&*atom);
        }
      }
    }
    molecule_ = molecule;
    copy_ = copy;
    molecule_stamp_ = molecule != nullptr ? molecule->getModificationTime() : BALL::PreciseTime();
    copy_stamp_ = copy != nullptr ? copy->getModificationTime() : BALL::PreciseTime();
    // Stamps have microsecond resolution: a change within the microsecond of a stamp might
    // carry the same stamp, so only stamps older than this walk are trusted.
    valid_ = (molecule == nullptr || molecule_stamp_ < started)
             && (copy == nullptr || copy_stamp_ < started);
  }

  const BALL::AtomVector& SideChainSide::update(const BALL::AtomContainer* molecule,
                                                BALL::AtomContainer* copy,
                                                const BALL::HashSet<BALL::String>& backbone_names)
  {
    if (!isCurrent(molecule, copy))
    {
      rebuild(molecule, copy, backbone_names);
    }
    // Runs on each call, also when the lists were kept, because the energy needs the current
    // positions. The returned reference is to a member that the next rebuild refills.
    for (const auto& [source, target] : rank_pairs_)
    {
      target->setPosition(source->getPosition());
    }
    return side_chain_;
  }
}

namespace cpair::detail
{
  namespace
  {
    SideChainAtoms sideChainOf(BALL::AtomContainer* copy,
                               const BALL::HashSet<BALL::String>& backbone_names)
    {
      SideChainAtoms side;
      if (copy == nullptr)
      {
        return side;
      }
      std::size_t rank = 0;
      // The rank advances for backbone atoms too: a copy with N, CA, CB, C, O, CG gives CB rank 2
      // and CG rank 5.
      for (auto atom = copy->beginAtom(); +atom; ++atom, ++rank)
      {
        if (!backbone_names.has(atom->getName()))
        {
          side.atoms.push_back(&*atom);
          side.ranks.push_back(rank);
        }
      }
      return side;
    }
  }

  template <typename Component>
  SideChainAtoms TableAccess::sideChain(const SideChainComponent<Component>& component,
                                        bool receptor)
  {
    return sideChainOf(receptor ? component.receptor_copy_.get() : component.ligand_copy_.get(),
                       component.backbone_names_);
  }

  template SideChainAtoms TableAccess::sideChain(const SideChainComponent<VDWComponent>&, bool);
  template SideChainAtoms TableAccess::sideChain(const SideChainComponent<ESScoringComponent>&,
                                                 bool);
}
