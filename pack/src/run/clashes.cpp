#include "clashes.h"

#include "environmentParameters.h"
#include "hydrogens.h"
#include "residueKinds.h"

#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/residue.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace cpair::pack
{
  namespace
  {
    double bondiRadius(const std::string& element)
    {
      static const std::map<std::string, double> radii = {
        {"C", 1.70}, {"N", 1.55}, {"O", 1.52}, {"S", 1.80}, {"P", 1.80}, {"SE", 1.90}};
      std::string upper = element;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      const auto found = radii.find(upper);
      return found == radii.end() ? 1.70 : found->second;
    }

    bool isPolar(const std::string& element) { return element == "N" || element == "O"; }

    struct HeavyAtom
    {
      BALL::Vector3 at;
      std::string element;
      std::string name;
    };

    std::string elementOf(const BALL::Atom& atom)
    {
      return std::string(atom.getElement().getSymbol());
    }

    /** Indices of points by cubic cells: the points within one cell's size of a point are
        among those of the 27 cells around its own. */
    class PointCells
    {
    public:
      explicit PointCells(float cell_size) : cell_size_(cell_size) {}

      void add(const BALL::Vector3& at, std::size_t index)
      {
        cells_[keyOf(cellOf(at))].push_back(index);
      }

      /// The indices of the 27 cells around the one of `at`, in increasing order.
      std::vector<std::size_t> near(const BALL::Vector3& at) const
      {
        std::vector<std::size_t> found;
        const std::array<std::int64_t, 3> cell = cellOf(at);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
        {
          for (std::int64_t dy = -1; dy <= 1; ++dy)
          {
            for (std::int64_t dz = -1; dz <= 1; ++dz)
            {
              const auto hit = cells_.find(keyOf({cell[0] + dx, cell[1] + dy, cell[2] + dz}));
              if (hit != cells_.end())
              {
                found.insert(found.end(), hit->second.begin(), hit->second.end());
              }
            }
          }
        }
        std::sort(found.begin(), found.end());
        return found;
      }

    private:
      std::array<std::int64_t, 3> cellOf(const BALL::Vector3& at) const
      {
        const auto cell = [this](float coordinate) {
          return static_cast<std::int64_t>(std::floor(coordinate / cell_size_));
        };
        return {cell(at.x), cell(at.y), cell(at.z)};
      }
      static std::uint64_t keyOf(const std::array<std::int64_t, 3>& cell)
      {
        // 21 bits a coordinate: a million cells each way.
        const auto part = [](std::int64_t c) {
          return static_cast<std::uint64_t>(c + (std::int64_t{1} << 20)) & 0x1FFFFFU;
        };
        return (part(cell[0]) << 42) | (part(cell[1]) << 21) | part(cell[2]);
      }

      float cell_size_;
      std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
    };

    std::string describe(const BALL::Residue& residue, const std::string& atom)
    {
      const BALL::Chain* chain = residue.getChain();
      std::string chain_name = chain == nullptr ? "" : std::string(chain->getName());
      if (chain_name == " ")
      {
        chain_name.clear();
      }
      return std::string(residue.getName()) + " " + chain_name + ":"
             + std::string(residue.getID()) + " " + atom;
    }
  }

  double clashDistance(const std::string& element, const std::string& other_element)
  {
    if (isPolar(element) && isPolar(other_element))
    {
      return polar_clash_distance;
    }
    return clash_radius_share * (bondiRadius(element) + bondiRadius(other_element));
  }

  std::vector<Clash> findClashes(const BALL::System& structure,
                                 const std::vector<Position>& positions,
                                 const std::vector<std::size_t>& choice, bool waters)
  {
    std::set<const BALL::Residue*> packed;
    for (const Position& position : positions)
    {
      packed.insert(position.residue);
    }
    // The fixed heavy atoms, with the residue each belongs to.
    std::vector<std::pair<const BALL::Residue*, const BALL::Atom*>> fixed;
    for (auto residue = structure.beginResidue(); +residue; ++residue)
    {
      if (isIon(*residue) || (!waters && residue->hasProperty(BALL::Residue::PROPERTY__WATER)))
      {
        continue;
      }
      const bool replaced = packed.count(&*residue) > 0;
      for (auto atom = residue->beginAtom(); +atom; ++atom)
      {
        if (atom->getElement() == BALL::PTE[BALL::Element::H]
            || (replaced && isSideChainAtom(std::string(atom->getName()))))
        {
          continue;
        }
        fixed.emplace_back(&*residue, &*atom);
      }
    }
    // Each position's chosen side-chain heavy atoms.
    std::vector<std::vector<HeavyAtom>> chosen(positions.size());
    std::vector<bool> proline(positions.size(), false);
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      const auto [set, k] = positions[p].value(choice.at(p));
      proline[p] = set->residue_name == "PRO";
      // A conformer not kept whole has the template's atoms at its own positions.
      const ConformerList& conformers = set->conformers;
      const BALL::Residue* whole = conformers.whole(k);
      const BALL::Vector3* placed = conformers.placed(k);
      std::size_t a = 0;
      for (auto atom = (whole != nullptr ? *whole : conformers.front()).beginAtom(); +atom;
           ++atom, ++a)
      {
        if (atom->getElement() != BALL::PTE[BALL::Element::H]
            && isSideChainAtom(std::string(atom->getName())))
        {
          chosen[p].push_back({whole != nullptr ? atom->getPosition() : placed[a],
                               elementOf(*atom), std::string(atom->getName())});
        }
      }
    }
    // The metal cations, whose bonds to packed side chains in the input are to be kept.
    std::vector<std::pair<const BALL::Residue*, const BALL::Atom*>> metals;
    for (auto residue = structure.beginResidue(); +residue; ++residue)
    {
      if (isMetalIon(*residue))
      {
        metals.emplace_back(&*residue, &*residue->beginAtom());
      }
    }
    constexpr double largest_limit = 2.0 * 1.90 * clash_radius_share;
    // The fixed atoms by cells as large as the largest reach of a position: each position
    // looks only at those around it, in the order of the structure all the same.
    float largest_near = 1.0F;
    for (const Position& position : positions)
    {
      largest_near = std::max(largest_near, position.reach + static_cast<float>(largest_limit));
    }
    PointCells fixed_cells(largest_near);
    for (std::size_t f = 0; f < fixed.size(); ++f)
    {
      fixed_cells.add(fixed[f].second->getPosition(), f);
    }
    std::vector<Clash> clashes;
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      const Position& position = positions[p];
      const BALL::Residue* previous =
        position.residue->getPrevious(BALL::RTTI::getDefault<BALL::Residue>());
      const float near = position.reach + static_cast<float>(largest_limit);
      for (const std::size_t f : fixed_cells.near(position.center))
      {
        const auto& [residue, other] = fixed[f];
        if (residue == position.residue
            || other->getPosition().getSquareDistance(position.center) > near * near)
        {
          continue;
        }
        const std::string other_element = elementOf(*other);
        for (const HeavyAtom& atom : chosen[p])
        {
          if (proline[p] && atom.name == "CD" && residue == previous && other->getName() == "C")
          {
            continue; // proline's ring closes on N, which is bonded to that C
          }
          const double distance = atom.at.getDistance(other->getPosition());
          if (distance < clashDistance(atom.element, other_element))
          {
            clashes.push_back({p, atom.name, std::nullopt,
                               describe(*residue, std::string(other->getName())), distance,
                               false,
                               !isAminoAcid(*residue)
                                 && !residue->hasProperty(BALL::Residue::PROPERTY__WATER)});
          }
        }
      }
      for (const auto& [metal_residue, metal] : metals)
      {
        for (const HeavyAtom& atom : chosen[p])
        {
          const BALL::Atom* input = position.residue->getAtom(atom.name);
          if (input == nullptr)
          {
            continue;
          }
          const double bond = input->getPosition().getDistance(metal->getPosition());
          const double distance = atom.at.getDistance(metal->getPosition());
          if (bond <= metal_ligand_limit && distance > bond + metal_bond_stretch)
          {
            clashes.push_back({p, atom.name, std::nullopt,
                               describe(*metal_residue, std::string(metal->getName())), distance,
                               true});
          }
        }
      }
      for (std::size_t q = p + 1; q < positions.size(); ++q)
      {
        const double reach = position.reach + positions[q].reach + largest_limit;
        if (position.center.getDistance(positions[q].center) > reach)
        {
          continue;
        }
        for (const HeavyAtom& atom : chosen[p])
        {
          for (const HeavyAtom& other : chosen[q])
          {
            const double distance = atom.at.getDistance(other.at);
            if (distance < clashDistance(atom.element, other.element))
            {
              clashes.push_back({p, atom.name, q, describe(*positions[q].residue, other.name),
                                 distance});
            }
          }
        }
      }
    }
    return clashes;
  }
}
