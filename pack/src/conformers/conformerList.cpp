#include "conformerList.h"

#include "packError.h"

#include <BALL/KERNEL/atom.h>

namespace cpair::pack
{
  ConformerList::ConformerList(const std::vector<BALL::Residue>& residues)
  {
    entries_.reserve(residues.size());
    for (const BALL::Residue& residue : residues)
    {
      addWhole(residue);
    }
  }

  ConformerList::ConformerList(const ConformerList& other)
    : placed_(other.placed_), atom_count_(other.atom_count_)
  {
    entries_.reserve(other.entries_.size());
    for (const Entry& entry : other.entries_)
    {
      entries_.push_back(
        {entry.whole ? std::make_unique<BALL::Residue>(*entry.whole, true) : nullptr, entry.offset});
    }
  }

  ConformerList& ConformerList::operator=(const ConformerList& other)
  {
    if (this != &other)
    {
      ConformerList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  const BALL::Residue& ConformerList::front() const
  {
    if (entries_.empty())
    {
      throw PackError("a conformer set holds no conformer");
    }
    return *entries_.front().whole;
  }

  BALL::Residue& ConformerList::front()
  {
    return const_cast<BALL::Residue&>(static_cast<const ConformerList&>(*this).front());
  }

  BALL::Residue& ConformerList::addWhole(const BALL::Residue& residue)
  {
    return addWhole(std::make_unique<BALL::Residue>(residue, true));
  }

  BALL::Residue& ConformerList::addWhole(std::unique_ptr<BALL::Residue> residue)
  {
    if (entries_.empty())
    {
      atom_count_ = residue->countAtoms();
    }
    entries_.push_back({std::move(residue), 0});
    return *entries_.back().whole;
  }

  void ConformerList::addPlaced(const std::vector<BALL::Vector3>& positions)
  {
    if (entries_.empty() || positions.size() != atom_count_)
    {
      throw PackError("a placed conformer of " + std::to_string(positions.size())
                      + " atoms does not fit its set's template");
    }
    entries_.push_back({nullptr, placed_.size()});
    placed_.insert(placed_.end(), positions.begin(), positions.end());
  }

  const BALL::Vector3* ConformerList::placed(std::size_t k) const
  {
    const Entry& entry = entries_.at(k);
    return entry.whole ? nullptr : placed_.data() + entry.offset;
  }

  std::vector<BALL::Vector3> ConformerList::positionsOf(std::size_t k) const
  {
    if (const BALL::Vector3* at = placed(k))
    {
      return std::vector<BALL::Vector3>(at, at + atom_count_);
    }
    std::vector<BALL::Vector3> positions;
    for (auto atom = entries_[k].whole->beginAtom(); +atom; ++atom)
    {
      positions.push_back(atom->getPosition());
    }
    return positions;
  }

  std::string ConformerList::id(std::size_t k) const
  {
    const Entry& entry = entries_.at(k);
    return entry.whole ? std::string(entry.whole->getID()) : std::to_string(k + 1);
  }

  std::string ConformerList::name(std::size_t k) const
  {
    const Entry& entry = entries_.at(k);
    return std::string(entry.whole ? entry.whole->getName() : front().getName());
  }

  std::unique_ptr<BALL::Residue> ConformerList::residue(std::size_t k) const
  {
    const Entry& entry = entries_.at(k);
    if (entry.whole)
    {
      return std::make_unique<BALL::Residue>(*entry.whole, true);
    }
    auto copy = std::make_unique<BALL::Residue>(front(), true);
    copy->setID(BALL::String(k + 1));
    const BALL::Vector3* at = placed_.data() + entry.offset;
    for (auto atom = copy->beginAtom(); +atom; ++atom)
    {
      atom->setPosition(*at++);
    }
    return copy;
  }

  void ConformerList::removeAtom(const std::string& atom_name, const std::string& role)
  {
    if (entries_.empty())
    {
      return;
    }
    // Its index in the template's order, before the template loses it.
    std::size_t index = 0;
    for (auto atom = front().beginAtom(); +atom && atom->getName() != atom_name; ++atom)
    {
      ++index;
    }
    for (std::size_t k = 0; k < entries_.size(); ++k)
    {
      BALL::Residue* conformer = entries_[k].whole.get();
      if (conformer == nullptr)
      {
        continue;
      }
      BALL::Atom* atom = conformer->getAtom(atom_name);
      if (atom == nullptr)
      {
        throw PackError(role + ": a histidine conformer lacks " + atom_name);
      }
      atom->destroyBonds();
      static_cast<BALL::AtomContainer&>(*conformer).remove(*atom);
      // Taken back from BALL once removed from the residue.
      std::unique_ptr<BALL::Atom> removed(atom);
    }
    std::vector<BALL::Vector3> kept;
    kept.reserve(placed_.size());
    for (Entry& entry : entries_)
    {
      if (entry.whole)
      {
        continue;
      }
      const std::size_t from = entry.offset;
      entry.offset = kept.size();
      for (std::size_t a = 0; a < atom_count_; ++a)
      {
        if (a != index)
        {
          kept.push_back(placed_[from + a]);
        }
      }
    }
    placed_ = std::move(kept);
    atom_count_ = front().countAtoms();
  }

  const BALL::Residue& ConformerView::at(std::size_t k)
  {
    if (const BALL::Residue* whole = conformers_.whole(k))
    {
      return *whole;
    }
    if (!scratch_)
    {
      scratch_ = std::make_unique<BALL::Residue>(conformers_.front(), true);
      for (auto atom = scratch_->beginAtom(); +atom; ++atom)
      {
        atoms_.push_back(&*atom);
      }
    }
    const BALL::Vector3* at = conformers_.placed(k);
    for (std::size_t a = 0; a < atoms_.size(); ++a)
    {
      atoms_[a]->setPosition(at[a]);
    }
    scratch_->setID(BALL::String(k + 1));
    return *scratch_;
  }
}
