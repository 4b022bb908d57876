#include "hydrogens.h"

#include "packError.h"

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/bond.h>
#include <BALL/KERNEL/fragment.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/MATHS/matrix44.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/structureMapper.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cpair::pack
{
  namespace
  {
    std::string label(const BALL::Fragment& fragment)
    {
      const auto* residue = dynamic_cast<const BALL::Residue*>(&fragment);
      return std::string(fragment.getName())
             + (residue == nullptr ? std::string() : " " + std::string(residue->getID()));
    }

    /// Template atoms, asked only whether they hold an atom (never iterated: addresses).
    using TemplateAtoms = std::unordered_set<const BALL::Atom*>;

    /// Atoms of a fragment by name (the template's names, after normalize_names).
    using AtomsByName = std::map<std::string, BALL::Atom*>;

    /** The first two present template atoms that a breadth-first search from `center` meets
        (the template's bonds in their order, present atoms only), as BALL's
        ReconstructFragmentProcessor::getTwoReferenceAtoms chooses them. Ours, so that the
        choice visibly depends on nothing but the template and the set's contents. */
    std::vector<const BALL::Atom*> referenceAtoms(const BALL::Atom& center,
                                                  const TemplateAtoms& present)
    {
      std::vector<const BALL::Atom*> queue = {&center};
      std::vector<const BALL::Atom*> found;
      for (std::size_t next = 0; next < queue.size() && found.size() < 2; ++next)
      {
        const BALL::Atom& atom = *queue[next];
        for (BALL::Position k = 0; k < atom.countBonds() && found.size() < 2; ++k)
        {
          const BALL::Atom* partner = atom.getBond(k)->getPartner(atom);
          if (present.count(partner) > 0
              && std::find(queue.begin(), queue.end(), partner) == queue.end())
          {
            queue.push_back(partner);
            found.push_back(partner);
          }
        }
      }
      return found;
    }

    /** Where the template atom `target` goes given the atoms present, or nothing while none
        of its template neighbours is present. */
    std::optional<BALL::Vector3> placement(const BALL::Atom& target,
                                           const TemplateAtoms& present,
                                           const AtomsByName& fragment_atoms)
    {
      const BALL::Atom* center = nullptr;
      for (BALL::Position k = 0; k < target.countBonds() && center == nullptr; ++k)
      {
        const BALL::Atom* partner = target.getBond(k)->getPartner(target);
        if (present.count(partner) > 0)
        {
          center = partner;
        }
      }
      if (center == nullptr)
      {
        return std::nullopt;
      }
      const auto counterpart = [&](const BALL::Atom& atom) -> const BALL::Vector3& {
        return fragment_atoms.at(atom.getName())->getPosition();
      };
      const auto references = referenceAtoms(*center, present);
      if (references.size() < 2)
      {
        // Too few references (a water's oxygen alone): translated only, as BALL does.
        return target.getPosition() + (counterpart(*center) - center->getPosition());
      }
      const BALL::Matrix4x4 superposition = BALL::StructureMapper::matchPoints(
        center->getPosition(), references[0]->getPosition(), references[1]->getPosition(),
        counterpart(*center), counterpart(*references[0]), counterpart(*references[1]));
      return superposition * target.getPosition();
    }

    void placeInsertedAtoms(BALL::Fragment& fragment, const BALL::Fragment& tplate,
                            const std::unordered_set<const BALL::Atom*>& inserted)
    {
      AtomsByName fragment_atoms;
      std::set<std::string> missing;
      for (auto atom = fragment.beginAtom(); +atom; ++atom)
      {
        fragment_atoms.emplace(atom->getName(), &*atom);
        if (inserted.count(&*atom) > 0)
        {
          missing.insert(atom->getName());
        }
      }
      std::map<std::string, const BALL::Atom*> template_atoms;
      TemplateAtoms present; // template atoms whose counterparts are placed
      for (auto atom = tplate.beginAtom(); +atom; ++atom)
      {
        template_atoms.emplace(atom->getName(), &*atom);
        if (fragment_atoms.count(atom->getName()) > 0 && missing.count(atom->getName()) == 0)
        {
          present.insert(&*atom);
        }
      }
      for (const std::string& name : missing)
      {
        if (template_atoms.count(name) == 0)
        {
          throw PackError("BALL added atom " + name + " to " + label(fragment)
                          + ", which its template " + std::string(tplate.getName())
                          + " lacks");
        }
      }
      // Rounds: an atom is placed from atoms present when its round began, so that the order
      // within a round does not matter.
      while (!missing.empty())
      {
        std::vector<std::pair<std::string, BALL::Vector3>> round;
        for (const std::string& name : missing)
        {
          if (const auto position = placement(*template_atoms.at(name), present, fragment_atoms))
          {
            round.emplace_back(name, *position);
          }
        }
        if (round.empty())
        {
          break; // no bond path to a present atom: BALL's search cannot reach it either
        }
        for (const auto& [name, position] : round)
        {
          fragment_atoms.at(name)->setPosition(position);
          present.insert(template_atoms.at(name));
          missing.erase(name);
        }
      }
    }
  }

  namespace
  {
    /** The peptide bond's C of the residue before, bonded to this residue's N, or null. */
    const BALL::Atom* previousCarbon(const BALL::Atom& nitrogen)
    {
      for (BALL::Position k = 0; k < nitrogen.countBonds(); ++k)
      {
        const BALL::Atom* partner = nitrogen.getBond(k)->getPartner(nitrogen);
        if (partner != nullptr && partner->getFragment() != nitrogen.getFragment()
            && partner->getName() == "C")
        {
          return partner;
        }
      }
      return nullptr;
    }

    /** Moves each added amide H onto the bisector of C(i-1)-N-CA, in the peptide plane, at
        the template's N-H distance. The template fit sees only its own residue, so it turns
        the H about N-CA at random: C(i-1)-N-H angles of 20-75 degrees instead of about 120. */
    void placeAmideHydrogens(BALL::System& structure,
                             const std::unordered_set<const BALL::Atom*>& inserted)
    {
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        BALL::Atom* hydrogen = residue->getAtom("H");
        const BALL::Atom* nitrogen = residue->getAtom("N");
        const BALL::Atom* alpha = residue->getAtom("CA");
        if (hydrogen == nullptr || nitrogen == nullptr || alpha == nullptr
            || inserted.count(hydrogen) == 0)
        {
          continue;
        }
        const BALL::Atom* carbon = previousCarbon(*nitrogen);
        if (carbon == nullptr)
        {
          continue;
        }
        const BALL::Vector3& n = nitrogen->getPosition();
        BALL::Vector3 from_carbon = n - carbon->getPosition();
        BALL::Vector3 from_alpha = n - alpha->getPosition();
        if (from_carbon.getSquareLength() == 0.0F || from_alpha.getSquareLength() == 0.0F)
        {
          continue;
        }
        from_carbon.normalize();
        from_alpha.normalize();
        BALL::Vector3 direction = from_carbon + from_alpha;
        if (direction.getSquareLength() < 1e-6F)
        {
          continue;
        }
        direction.normalize();
        hydrogen->setPosition(n + direction * hydrogen->getPosition().getDistance(n));
      }
    }
  }

  void completeStructure(BALL::System& structure, BALL::FragmentDB& fragments)
  {
    structure.apply(fragments.normalize_names);
    structure.apply(fragments.add_hydrogens);
    const std::list<BALL::Atom*>& added = fragments.add_hydrogens.getInsertedAtoms();
    // Membership only: positions never depend on the order of this set.
    const std::unordered_set<const BALL::Atom*> inserted(added.begin(), added.end());
    if (!inserted.empty())
    {
      for (auto fragment = structure.beginFragment(); +fragment; ++fragment)
      {
        bool completed = false;
        for (auto atom = fragment->beginAtom(); +atom && !completed; ++atom)
        {
          completed = inserted.count(&*atom) > 0;
        }
        if (!completed)
        {
          continue;
        }
        const BALL::Fragment* tplate = fragments.getReferenceFragment(*fragment);
        if (tplate == nullptr)
        {
          throw PackError("BALL added atoms to " + label(*fragment)
                          + ", which has no template in its fragment database");
        }
        placeInsertedAtoms(*fragment, *tplate, inserted);
      }
    }
    structure.apply(fragments.build_bonds);
    placeAmideHydrogens(structure, inserted);
  }
}
