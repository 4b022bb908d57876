#include "energyModel.h"

#include "environmentParameters.h"
#include "ionicGroups.h"
#include "packError.h"
#include "packProblem.h"
#include "rotamerSets.h"

#include <energyError.h>

#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/bond.h>

#include <algorithm>
#include <type_traits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace cpair::pack
{
  namespace
  {
    /** Added to the reach between spheres: far more than the rounding of distances and radii
        (1e-11 A at 1e4 A from the origin), so that a pair judged out of reach holds no atom
        pair that the loops could count within the cutoff. */
    constexpr double reach_margin = 1.0e-3;

    // Where the padding of a coordinate block sits; it adds nothing wherever it is.
    constexpr double padding_position = 1.0e6;

    constexpr double default_cell_size = 8.0;

    std::string residueLabel(const BALL::Residue& residue)
    {
      return std::string(residue.getName()) + ":" + std::string(residue.getID());
    }

    bool isFinite(const BALL::Vector3& position)
    {
      return std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z);
    }

    double squaredDistance(const Point& a, const Point& b)
    {
      const double dx = a.x - b.x;
      const double dy = a.y - b.y;
      const double dz = a.z - b.z;
      return dx * dx + dy * dy + dz * dz;
    }

    /// The centroid of the points and the largest distance from it; radius -1 for none.
    Sphere boundingSphere(const double* x, const double* y, const double* z, std::size_t count)
    {
      Sphere sphere;
      if (count == 0)
      {
        return sphere;
      }
      for (std::size_t k = 0; k < count; ++k)
      {
        sphere.center.x += x[k];
        sphere.center.y += y[k];
        sphere.center.z += z[k];
      }
      const double n = static_cast<double>(count);
      sphere.center = {sphere.center.x / n, sphere.center.y / n, sphere.center.z / n};
      double largest = 0.0;
      for (std::size_t k = 0; k < count; ++k)
      {
        largest = std::max(largest, squaredDistance(sphere.center, {x[k], y[k], z[k]}));
      }
      sphere.radius = std::sqrt(largest);
      return sphere;
    }

    /** Bit k set where side-chain atom k of conformer i of `rows` can come within `cutoff`
        of an atom in `other`; every bit without a cutoff or for more than 64 atoms. A clear
        bit: the atom is beyond the cutoff of all of them by reach_margin, so its atom pairs
        add exact zeros. */
    std::uint64_t atomsWithinReach(const ConformerAtoms& rows, std::size_t i, const Sphere& other,
                                   double cutoff)
    {
      const std::size_t count = rows.atomCount();
      if (cutoff <= 0.0 || count > 64)
      {
        return ~std::uint64_t{0};
      }
      const double reach = other.radius + cutoff + reach_margin;
      // The whole conformer within reach: no atom to skip (a bit set is never wrong).
      const Sphere& own = rows.bounds(i);
      if (std::sqrt(squaredDistance(own.center, other.center)) + own.radius <= reach)
      {
        return ~std::uint64_t{0};
      }
      const std::size_t padded = AtomPairTerms::paddedCount(count);
      const double* x = rows.positions(i);
      const double* y = x + padded;
      const double* z = y + padded;
      // Two plain loops, the first one in vector lanes.
      double distances[64];
      for (std::size_t k = 0; k < count; ++k)
      {
        const double dx = x[k] - other.center.x;
        const double dy = y[k] - other.center.y;
        const double dz = z[k] - other.center.z;
        distances[k] = dx * dx + dy * dy + dz * dz;
      }
      std::uint64_t within = 0;
      for (std::size_t k = 0; k < count; ++k)
      {
        within |= static_cast<std::uint64_t>(distances[k] <= reach * reach) << k;
      }
      return within;
    }

    /// The AMBER name of a histidine's form, from the ring hydrogens it carries.
    std::string histidineForm(const BALL::Residue& residue)
    {
      const bool delta = residue.getAtom("HD1") != nullptr;
      const bool epsilon = residue.getAtom("HE2") != nullptr;
      return delta && epsilon ? "HIP" : (delta ? "HID" : "HIE");
    }

  }

  ConformerAtoms::ConformerAtoms(const std::vector<BALL::Residue>& conformers,
                                 const AtomParameterTable& table, bool neutral_ionic_groups,
                                 const std::string& given_label)
    : ConformerAtoms(ConformerList(conformers), table, neutral_ionic_groups, given_label)
  {
  }

  ConformerAtoms::ConformerAtoms(const ConformerList& conformers, const AtomParameterTable& table,
                                 bool neutral_ionic_groups, const std::string& given_label)
  {
    if (conformers.empty())
    {
      throw PackError((given_label.empty() ? std::string("a conformer set") : given_label)
                      + " holds no conformer");
    }
    const BALL::Residue& first = conformers.front();
    // The set's residues are numbered 1..N: only a caller knows the position they stand for.
    const std::string set_label =
      given_label.empty() ? "conformer set of " + residueLabel(first) : given_label;
    std::vector<const BALL::Atom*> side_chain;
    std::vector<std::string> names;
    std::map<std::string, std::size_t> slot; // atom name -> side-chain index, or npos
    constexpr std::size_t backbone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> first_slots; // of each atom of the first, in its order
    for (auto atom = first.beginAtom(); +atom; ++atom)
    {
      const std::string name = atom->getName();
      const bool side = isSideChainAtom(name);
      if (!slot.emplace(name, side ? side_chain.size() : backbone).second)
      {
        throw PackError(set_label + ": conformer 1 has atom '" + name + "' more than once");
      }
      first_slots.push_back(side ? side_chain.size() : backbone);
      if (side)
      {
        side_chain.push_back(&*atom);
        names.push_back(name);
      }
    }
    try
    {
      parameters_ = table.lookup(side_chain);
    }
    catch (const EnergyError& error)
    {
      std::string message = error.what();
      if (!given_label.empty())
      {
        // The label names the position; BALL's numbering of the set's residue means nothing.
        const std::string internal = " for residue " + residueLabel(first);
        const auto at = message.find(internal);
        if (at != std::string::npos)
        {
          message.erase(at, internal.size());
        }
      }
      throw PackError(set_label + ": " + message);
    }
    if (neutral_ionic_groups)
    {
      for (std::size_t k = 0; k < names.size(); ++k)
      {
        parameters_[k].charge += ionicChargeShift(first, names[k]);
      }
    }

    const std::size_t count = side_chain.size();
    padded_ = AtomPairTerms::paddedCount(count);
    positions_.assign(conformers.size() * 3 * padded_, padding_position);
    bounds_.resize(conformers.size());
    std::vector<char> seen(count);
    for (std::size_t c = 0; c < conformers.size(); ++c)
    {
      double* x = positions_.data() + c * 3 * padded_;
      double* y = x + padded_;
      double* z = y + padded_;
      if (const BALL::Vector3* placed = conformers.placed(c))
      {
        // The first one's atoms, in its order.
        for (std::size_t a = 0; a < first_slots.size(); ++a)
        {
          const std::size_t k = first_slots[a];
          if (k == backbone)
          {
            continue;
          }
          if (!isFinite(placed[a]))
          {
            throw PackError(set_label + ": conformer " + std::to_string(c + 1) + ": atom '"
                            + names[k] + "' has no finite position");
          }
          x[k] = placed[a].x;
          y[k] = placed[a].y;
          z[k] = placed[a].z;
        }
        bounds_[c] = boundingSphere(x, y, z, count);
        continue;
      }
      const BALL::Residue& conformer = *conformers.whole(c);
      const std::string conformer_label =
        set_label + ": conformer " + std::to_string(c + 1)
        + (given_label.empty() ? " (" + residueLabel(conformer) + ")" : std::string());
      std::fill(seen.begin(), seen.end(), 0);
      std::set<std::string> backbone_seen;
      for (auto atom = conformer.beginAtom(); +atom; ++atom)
      {
        const std::string name = atom->getName();
        const auto found = slot.find(name);
        if (found == slot.end())
        {
          throw PackError(conformer_label + " has atom '" + name
                          + "', which the set's first conformer lacks");
        }
        const bool repeated = found->second == backbone ? !backbone_seen.insert(name).second
                                                        : seen[found->second] != 0;
        if (repeated)
        {
          throw PackError(conformer_label + " has atom '" + name + "' more than once");
        }
        if (found->second == backbone)
        {
          continue;
        }
        const BALL::Vector3& position = atom->getPosition();
        if (!isFinite(position))
        {
          throw PackError(conformer_label + ": atom '" + name + "' has no finite position");
        }
        const std::size_t k = found->second;
        seen[k] = 1;
        // BALL keeps floats: widening to double is exact, as when the table reads them.
        x[k] = position.x;
        y[k] = position.y;
        z[k] = position.z;
      }
      for (std::size_t k = 0; k < count; ++k)
      {
        if (seen[k] == 0)
        {
          throw PackError(conformer_label + " lacks the side-chain atom '" + names[k]
                          + "' of the set's first conformer");
        }
      }
      bounds_[c] = boundingSphere(x, y, z, count);
    }
    // The packing pair energies' float loop reads its own copy (BALL's floats, exactly).
    float_padded_ = PackingPairTerms::floatPaddedCount(count);
    float_positions_.assign(conformers.size() * 3 * float_padded_,
                            static_cast<float>(padding_position));
    for (std::size_t c = 0; c < conformers.size(); ++c)
    {
      for (std::size_t axis = 0; axis < 3; ++axis)
      {
        const double* from = positions_.data() + (c * 3 + axis) * padded_;
        float* to = float_positions_.data() + (c * 3 + axis) * float_padded_;
        for (std::size_t k = 0; k < count; ++k)
        {
          to[k] = static_cast<float>(from[k]);
        }
      }
    }

    // One sphere around the conformers' spheres.
    if (count > 0)
    {
      Point sum;
      for (const Sphere& sphere : bounds_)
      {
        sum.x += sphere.center.x;
        sum.y += sphere.center.y;
        sum.z += sphere.center.z;
      }
      const double n = static_cast<double>(bounds_.size());
      all_.center = {sum.x / n, sum.y / n, sum.z / n};
      all_.radius = 0.0;
      for (const Sphere& sphere : bounds_)
      {
        all_.radius = std::max(all_.radius, std::sqrt(squaredDistance(all_.center, sphere.center))
                                              + sphere.radius);
      }
    }
  }

  PointGrid::PointGrid(const std::vector<Point>& points, double cell_size) : points_(points)
  {
    cell_ = cell_size > 0.0 && std::isfinite(cell_size) ? cell_size : default_cell_size;
    if (points_.empty())
    {
      return;
    }
    Point low = points_.front();
    Point high = points_.front();
    for (const Point& p : points_)
    {
      low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
      high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
    origin_ = low;
    // Points spread thinly over a large box would make most cells empty: the cells grow
    // until there are at most a few per point.
    const double limit = 8.0 * static_cast<double>(points_.size()) + 64.0;
    while (true)
    {
      const double extents[3] = {high.x - low.x, high.y - low.y, high.z - low.z};
      double cells = 1.0;
      for (int d = 0; d < 3; ++d)
      {
        cells *= std::floor(extents[d] / cell_) + 1.0;
      }
      if (cells <= limit)
      {
        for (int d = 0; d < 3; ++d)
        {
          dims_[d] = static_cast<std::size_t>(std::floor(extents[d] / cell_)) + 1;
        }
        break;
      }
      cell_ *= std::max(1.1, std::cbrt(cells / limit));
    }
    const auto cellOf = [this](const Point& p) {
      const double coordinates[3] = {p.x - origin_.x, p.y - origin_.y, p.z - origin_.z};
      std::size_t index[3];
      for (int d = 0; d < 3; ++d)
      {
        const double at = std::floor(coordinates[d] / cell_);
        index[d] = static_cast<std::size_t>(
          std::clamp(at, 0.0, static_cast<double>(dims_[d] - 1)));
      }
      return (index[2] * dims_[1] + index[1]) * dims_[0] + index[0];
    };
    const std::size_t cell_count = dims_[0] * dims_[1] * dims_[2];
    cell_start_.assign(cell_count + 1, 0);
    std::vector<std::size_t> cell_of(points_.size());
    for (std::size_t k = 0; k < points_.size(); ++k)
    {
      cell_of[k] = cellOf(points_[k]);
      ++cell_start_[cell_of[k] + 1];
    }
    for (std::size_t c = 0; c < cell_count; ++c)
    {
      cell_start_[c + 1] += cell_start_[c];
    }
    order_.resize(points_.size());
    std::vector<std::uint32_t> next(cell_start_.begin(), cell_start_.end() - 1);
    for (std::size_t k = 0; k < points_.size(); ++k)
    {
      order_[next[cell_of[k]]++] = static_cast<std::uint32_t>(k);
    }
  }

  void PointGrid::within(const Point& center, double radius,
                         std::vector<std::uint32_t>& found) const
  {
    found.clear();
    if (points_.empty() || !(radius >= 0.0))
    {
      return;
    }
    if (std::isinf(radius))
    {
      for (std::size_t k = 0; k < points_.size(); ++k)
      {
        found.push_back(static_cast<std::uint32_t>(k));
      }
      return;
    }
    const double c[3] = {center.x - origin_.x, center.y - origin_.y, center.z - origin_.z};
    std::size_t low[3];
    std::size_t high[3];
    for (int d = 0; d < 3; ++d)
    {
      // One cell more on each side: a point on a cell border may round into either.
      const double top = static_cast<double>(dims_[d] - 1);
      const double from = std::floor((c[d] - radius) / cell_) - 1.0;
      const double to = std::floor((c[d] + radius) / cell_) + 1.0;
      if (!(to >= 0.0) || !(from <= top))
      {
        return; // also for a center that is not finite
      }
      low[d] = static_cast<std::size_t>(std::max(from, 0.0));
      high[d] = static_cast<std::size_t>(std::min(to, top));
    }
    const double radius2 = radius * radius;
    for (std::size_t iz = low[2]; iz <= high[2]; ++iz)
    {
      for (std::size_t iy = low[1]; iy <= high[1]; ++iy)
      {
        const std::size_t row = (iz * dims_[1] + iy) * dims_[0];
        for (std::uint32_t at = cell_start_[row + low[0]]; at < cell_start_[row + high[0] + 1];
             ++at)
        {
          const std::uint32_t k = order_[at];
          if (squaredDistance(points_[k], center) <= radius2)
          {
            found.push_back(k);
          }
        }
      }
    }
    std::sort(found.begin(), found.end());
  }

  FixedEnvironment::FixedEnvironment(const std::vector<const BALL::Residue*>& residues,
                                     const std::set<const BALL::Residue*>& packed,
                                     const AtomParameterTable& table, double cell_size)
    : FixedEnvironment(residues, packed, table, cell_size, {})
  {
  }

  FixedEnvironment::FixedEnvironment(
    const std::vector<const BALL::Residue*>& residues, const std::set<const BALL::Residue*>& packed,
    const AtomParameterTable& table, double cell_size,
    const std::function<void(const std::vector<const BALL::Atom*>&)>& resolved,
    bool neutral_ionic_groups)
  {
    // Parameters are resolved on what each residue holds here: a packed residue on a copy of
    // its backbone, so that its form follows from the atoms left.
    std::vector<std::unique_ptr<BALL::Residue>> copies;
    std::vector<const BALL::Atom*> resolved_on;
    std::unordered_map<const BALL::Atom*, std::uint32_t> index;
    for (std::size_t r = 0; r < residues.size(); ++r)
    {
      const BALL::Residue& residue = *residues[r];
      const bool stripped = packed.count(&residue) > 0;
      BALL::Residue* copy = nullptr;
      if (stripped)
      {
        copies.push_back(std::make_unique<BALL::Residue>(residue, false));
        copy = copies.back().get();
        if (residue.getName() == "HIS")
        {
          copy->setName(histidineForm(residue));
        }
      }
      for (auto atom = residue.beginAtom(); +atom; ++atom)
      {
        if (stripped && isSideChainAtom(std::string(atom->getName())))
        {
          continue;
        }
        const BALL::Vector3& position = atom->getPosition();
        if (!isFinite(position))
        {
          throw PackError("residue " + residueLabel(residue) + ", atom '"
                          + std::string(atom->getName()) + "' has no finite position");
        }
        index.emplace(&*atom, static_cast<std::uint32_t>(positions_.size()));
        positions_.push_back({position.x, position.y, position.z});
        residues_.push_back(static_cast<std::uint32_t>(r));
        if (copy != nullptr)
        {
          BALL::PDBAtom* atom_copy = copyAtom(*atom);
          copy->insert(*atom_copy);
          resolved_on.push_back(atom_copy);
        }
        else
        {
          resolved_on.push_back(&*atom);
        }
      }
    }
    try
    {
      parameters_ = environmentParameters(table, resolved_on, assumed_);
    }
    catch (const EnergyError& error)
    {
      throw PackError(std::string("fixed environment: ") + error.what());
    }
    if (neutral_ionic_groups)
    {
      // The groups follow from the whole residue, also where a copy of its backbone was used.
      for (std::size_t k = 0; k < parameters_.size(); ++k)
      {
        parameters_[k].charge +=
          ionicChargeShift(*residues[residues_[k]], std::string(resolved_on[k]->getName()));
      }
    }
    if (resolved)
    {
      resolved(resolved_on);
    }

    bonded_.resize(residues.size());
    for (std::size_t r = 0; r < residues.size(); ++r)
    {
      const BALL::Residue& residue = *residues[r];
      std::vector<std::uint32_t>& partners = bonded_[r];
      for (auto atom = residue.beginAtom(); +atom; ++atom)
      {
        for (auto bond = atom->beginBond(); +bond; ++bond)
        {
          const BALL::Atom* partner = bond->getPartner(*atom);
          if (partner == nullptr || partner->getResidue() == &residue)
          {
            continue;
          }
          const auto found = index.find(partner);
          if (found != index.end())
          {
            partners.push_back(found->second);
          }
        }
      }
      std::sort(partners.begin(), partners.end());
      partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    }
    grid_ = PointGrid(positions_, cell_size);
  }

  Exclusions FixedEnvironment::exclusionsOf(std::uint32_t residue) const
  {
    Exclusions excluded;
    excluded.residues.push_back(residue);
    if (residue < bonded_.size())
    {
      excluded.atoms = bonded_[residue];
    }
    return excluded;
  }

  std::vector<std::uint32_t> FixedEnvironment::within(const Point& center, double radius,
                                                      const Exclusions& excluded) const
  {
    std::vector<std::uint32_t> found;
    grid_.within(center, radius, found);
    const auto dropped = [&](std::uint32_t atom) {
      return std::binary_search(excluded.residues.begin(), excluded.residues.end(),
                                residues_[atom])
             || std::binary_search(excluded.atoms.begin(), excluded.atoms.end(), atom);
    };
    found.erase(std::remove_if(found.begin(), found.end(), dropped), found.end());
    return found;
  }

  AtomList FixedEnvironment::gather(const std::vector<std::uint32_t>& atoms) const
  {
    AtomList list;
    const std::size_t padded = AtomPairTerms::paddedCount(atoms.size());
    list.parameters.reserve(atoms.size());
    list.positions.assign(3 * padded, padding_position);
    for (std::size_t k = 0; k < atoms.size(); ++k)
    {
      const Point& p = positions_.at(atoms[k]);
      list.parameters.push_back(parameters_[atoms[k]]);
      list.positions[k] = p.x;
      list.positions[padded + k] = p.y;
      list.positions[2 * padded + k] = p.z;
    }
    return list;
  }

  EnergyModel::EnergyModel(const PairTermSettings& settings, double es_weight,
                           std::optional<RepulsionSettings> repulsion)
    : settings_(settings), es_weight_(es_weight), repulsion_(repulsion)
  {
    if (repulsion_)
    {
      // Refuses a form it cannot compute now, not in a worker.
      PackingPairTerms(settings_, *repulsion_, {}, {});
    }
  }

  bool spheresWithin(const Sphere& a, const Sphere& b, double cutoff)
  {
    if (a.radius < 0.0 || b.radius < 0.0)
    {
      return false;
    }
    if (cutoff <= 0.0)
    {
      return true;
    }
    const double reach = a.radius + b.radius + cutoff + reach_margin;
    return squaredDistance(a.center, b.center) <= reach * reach;
  }

  bool EnergyModel::withinReach(const Sphere& a, const Sphere& b) const
  {
    return spheresWithin(a, b, settings_.distance_cutoff);
  }

  AtomList EnergyModel::environmentOf(const ConformerAtoms& set,
                                      const FixedEnvironment& environment,
                                      const Exclusions& excluded) const
  {
    const Sphere& bounds = set.bounds();
    if (bounds.radius < 0.0)
    {
      return environment.gather({});
    }
    const double radius = settings_.distance_cutoff > 0.0
                            ? bounds.radius + settings_.distance_cutoff + reach_margin
                            : std::numeric_limits<double>::infinity();
    return environment.gather(environment.within(bounds.center, radius, excluded));
  }

  std::vector<UnaryEnergy> EnergyModel::unary(const ConformerAtoms& set,
                                              const AtomList& environment) const
  {
    std::vector<UnaryEnergy> energies(set.conformerCount());
    if (set.atomCount() == 0 || environment.parameters.empty())
    {
      return energies;
    }
    // The environment as the first list, as the scoring function has it (receptor first).
    const auto compute = [&](const auto& terms) {
      for (std::size_t k = 0; k < energies.size(); ++k)
      {
        const PairTerms energy = terms.evaluate(environment.positions.data(), set.positions(k));
        energies[k].vdw = energy.vdw;
        energies[k].es = energy.es;
      }
    };
    if (repulsion_)
    {
      unaryInPasses(
        PackingPairTerms(settings_, *repulsion_, environment.parameters, set.parameters(), false),
        set, environment, energies);
    }
    else
    {
      compute(AtomPairTerms(settings_, environment.parameters, set.parameters()));
    }
    return energies;
  }

  void EnergyModel::unaryInPasses(const PackingPairTerms& terms, const ConformerAtoms& set,
                                  const AtomList& environment,
                                  std::vector<UnaryEnergy>& energies) const
  {
    constexpr std::size_t at_once = PackingPairTerms::placements_at_once;
    const std::size_t count = environment.parameters.size();
    const std::size_t padded = AtomPairTerms::paddedCount(count);
    const double* x = environment.positions.data();
    const double* y = x + padded;
    const double* z = y + padded;
    const double cutoff = settings_.distance_cutoff;
    // The environment atoms within reach of any conformer of a pass, each taken with the
    // conformers it reaches; the others add zeros.
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> reached_by;
    rows.reserve(count);
    reached_by.reserve(count);
    const double* b_xyz[at_once];
    double reach2[at_once];
    PairTerms computed[at_once];
    for (std::size_t from = 0; from < energies.size(); from += at_once)
    {
      const std::size_t in_pass = std::min(at_once, energies.size() - from);
      for (std::size_t k = 0; k < in_pass; ++k)
      {
        b_xyz[k] = set.positions(from + k);
        const double reach = set.bounds(from + k).radius + cutoff + reach_margin;
        reach2[k] = reach * reach;
      }
      rows.clear();
      reached_by.clear();
      for (std::size_t i = 0; i < count; ++i)
      {
        unsigned reached = 0;
        for (std::size_t k = 0; k < in_pass; ++k)
        {
          const Point& center = set.bounds(from + k).center;
          const double dx = x[i] - center.x;
          const double dy = y[i] - center.y;
          const double dz = z[i] - center.z;
          const bool in_reach = cutoff <= 0.0 || dx * dx + dy * dy + dz * dz <= reach2[k];
          reached |= in_reach ? 1U << k : 0U;
        }
        if (reached != 0)
        {
          rows.push_back(static_cast<std::uint32_t>(i));
          reached_by.push_back(static_cast<std::uint8_t>(reached));
        }
      }
      terms.evaluate(x, b_xyz, in_pass, rows.data(), rows.size(), computed, reached_by.data());
      for (std::size_t k = 0; k < in_pass; ++k)
      {
        energies[from + k].vdw = computed[k].vdw;
        energies[from + k].es = computed[k].es;
      }
    }
  }

  std::unique_ptr<PackingPairTerms> EnergyModel::pairTerms(const ConformerAtoms& rows,
                                                           const ConformerAtoms& columns) const
  {
    if (!repulsion_)
    {
      return nullptr;
    }
    return std::make_unique<PackingPairTerms>(settings_, *repulsion_, rows.parameters(),
                                              columns.parameters());
  }

  template <typename Store>
  void EnergyModel::forEachPair(const ConformerAtoms& rows, const ConformerAtoms& columns,
                                const Store& store, bool float_lanes,
                                const std::vector<char>* row_kept,
                                const std::vector<char>* column_kept,
                                const PackingPairTerms* prepared) const
  {
    if (repulsion_ && prepared != nullptr)
    {
      forEachPair(*prepared, rows, columns, store, float_lanes, row_kept, column_kept);
    }
    else if (repulsion_)
    {
      forEachPair(PackingPairTerms(settings_, *repulsion_, rows.parameters(), columns.parameters()),
                  rows, columns, store, float_lanes, row_kept, column_kept);
    }
    else
    {
      forEachPair(AtomPairTerms(settings_, rows.parameters(), columns.parameters()), rows,
                  columns, store, float_lanes, row_kept, column_kept);
    }
  }

  template <typename Terms>
  PairTerms EnergyModel::pairOf(const Terms& terms, const ConformerAtoms& rows, std::size_t i,
                                const ConformerAtoms& columns, std::size_t j) const
  {
    return withinReach(rows.bounds(i), columns.bounds(j))
             ? terms.evaluate(rows.positions(i), columns.positions(j))
             : PairTerms{};
  }

  template <typename Terms, typename Store>
  void EnergyModel::forEachPair(const Terms& terms, const ConformerAtoms& rows,
                                const ConformerAtoms& columns, const Store& store,
                                bool float_lanes, const std::vector<char>* row_kept,
                                const std::vector<char>* column_kept) const
  {
    const std::size_t column_count = columns.conformerCount();
    const auto kept = [](const std::vector<char>* flags, std::size_t k) {
      return flags == nullptr || (*flags)[k] != 0;
    };
    // The float lanes take a row's conformer pairs several at a time.
    std::vector<const float*> a_xyz;
    std::vector<const float*> b_xyz;
    std::vector<std::size_t> reached;
    std::vector<std::uint64_t> atoms;
    std::vector<PairTerms> computed;
    for (std::size_t i = 0; i < rows.conformerCount(); ++i)
    {
      const std::size_t row = i * column_count;
      if (!kept(row_kept, i) || !withinReach(rows.bounds(i), columns.bounds()))
      {
        for (std::size_t j = 0; j < column_count; ++j)
        {
          store(row + j, PairTerms{});
        }
        continue;
      }
      if constexpr (std::is_same_v<Terms, PackingPairTerms>)
      {
        if (float_lanes)
        {
          reached.clear();
          b_xyz.clear();
          atoms.clear();
          for (std::size_t j = 0; j < column_count; ++j)
          {
            if (kept(column_kept, j) && withinReach(rows.bounds(i), columns.bounds(j)))
            {
              reached.push_back(j);
              b_xyz.push_back(columns.floatPositions(j));
              atoms.push_back(
                atomsWithinReach(rows, i, columns.bounds(j), settings_.distance_cutoff));
            }
          }
          a_xyz.assign(reached.size(), rows.floatPositions(i));
          computed.resize(reached.size());
          terms.evaluateFloat(a_xyz.data(), b_xyz.data(), reached.size(), atoms.data(),
                              computed.data());
          for (std::size_t j = 0, next = 0; j < column_count; ++j)
          {
            const bool is_next = next < reached.size() && reached[next] == j;
            store(row + j, is_next ? computed[next] : PairTerms{});
            next += is_next ? 1 : 0;
          }
          continue;
        }
      }
      for (std::size_t j = 0; j < column_count; ++j)
      {
        store(row + j, kept(column_kept, j) ? pairOf(terms, rows, i, columns, j)
                                            : PairTerms{});
      }
    }
  }

  void EnergyModel::pairBlock(const ConformerAtoms& rows, const ConformerAtoms& columns,
                              float* totals, const std::vector<char>* row_kept,
                              const std::vector<char>* column_kept,
                              const PackingPairTerms* prepared) const
  {
    forEachPair(
      rows, columns,
      [&](std::size_t at, const PairTerms& terms) {
        totals[at] = static_cast<float>(terms.vdw + es_weight_ * terms.es);
      },
      true, row_kept, column_kept, prepared);
  }

  void EnergyModel::pairsAt(const ConformerAtoms& rows, const ConformerAtoms& columns,
                            const std::vector<ConformerPair>& at, float* totals,
                            const PackingPairTerms* prepared) const
  {
    const auto total = [&](const PairTerms& energy) {
      return static_cast<float>(energy.vdw + es_weight_ * energy.es);
    };
    const auto reached = [&](const ConformerPair& pair) {
      return withinReach(rows.bounds(pair.row), columns.bounds())
             && withinReach(rows.bounds(pair.row), columns.bounds(pair.column));
    };
    const auto compute = [&](const PackingPairTerms& terms) {
      // As pairBlock: float lanes, several pairs at a time.
      std::vector<const float*> a_xyz;
      std::vector<const float*> b_xyz;
      std::vector<std::uint64_t> atoms;
      for (std::size_t k = 0; k < at.size(); ++k)
      {
        if (reached(at[k]))
        {
          a_xyz.push_back(rows.floatPositions(at[k].row));
          b_xyz.push_back(columns.floatPositions(at[k].column));
          atoms.push_back(atomsWithinReach(rows, at[k].row, columns.bounds(at[k].column),
                                           settings_.distance_cutoff));
        }
      }
      std::vector<PairTerms> computed(a_xyz.size());
      terms.evaluateFloat(a_xyz.data(), b_xyz.data(), a_xyz.size(), atoms.data(),
                          computed.data());
      for (std::size_t k = 0, next = 0; k < at.size(); ++k)
      {
        totals[k] = reached(at[k]) ? total(computed[next++]) : total(PairTerms{});
      }
    };
    if (at.empty())
    {
      return;
    }
    if (repulsion_ && prepared != nullptr)
    {
      compute(*prepared);
    }
    else if (repulsion_)
    {
      compute(PackingPairTerms(settings_, *repulsion_, rows.parameters(), columns.parameters()));
    }
    else
    {
      const AtomPairTerms terms(settings_, rows.parameters(), columns.parameters());
      for (std::size_t k = 0; k < at.size(); ++k)
      {
        totals[k] = reached(at[k]) ? total(terms.evaluate(rows.positions(at[k].row),
                                                          columns.positions(at[k].column)))
                                   : total(PairTerms{});
      }
    }
  }

  void EnergyModel::pairBlockComponents(const ConformerAtoms& rows, const ConformerAtoms& columns,
                                        float* vdw, float* es) const
  {
    forEachPair(rows, columns, [&](std::size_t at, const PairTerms& terms) {
      vdw[at] = static_cast<float>(terms.vdw);
      es[at] = static_cast<float>(es_weight_ * terms.es);
    },
      false);
  }
}
