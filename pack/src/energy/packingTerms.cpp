#include "packingTerms.h"

#include "packError.h"

#include <energyError.h>
#include <hydrogenBondComponent.h>
#include <hydrogenBondSites.h>

#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

namespace cpair::pack
{
  namespace
  {
    // Far from everything: padding atoms of a coordinate block add nothing.
    constexpr double padding_position = 1.0e6;
    // Added to a search radius: more than the rounding of distances and radii.
    constexpr double reach_margin = 1.0e-3;

    /// The farthest a hydrogen-bond site (H or acceptor) can lie from its side chain's sphere
    /// and still count: the donor-acceptor cutoff plus an N-H or O-H bond.
    double siteReach(const HydrogenBondSettings& settings) { return settings.cutoff + 1.1; }

    /// Whether an atom counts for the polar contacts' wall: a nitrogen or an oxygen.
    bool isPolarHeavyAtom(const BALL::Atom& atom)
    {
      const BALL::Position number = atom.getElement().getAtomicNumber();
      return number == 7 || number == 8;
    }

    double squaredDistance(const Point& a, const Point& b)
    {
      const double dx = a.x - b.x;
      const double dy = a.y - b.y;
      const double dz = a.z - b.z;
      return dx * dx + dy * dy + dz * dz;
    }

    /// The pairs of `a` and `b` closer than sqrt(limit2).
    std::size_t contactsWithin(const Point* a, std::size_t a_count, const Point* b,
                               std::size_t b_count, double limit2)
    {
      std::size_t contacts = 0;
      for (std::size_t i = 0; i < a_count; ++i)
      {
        for (std::size_t j = 0; j < b_count; ++j)
        {
          contacts += squaredDistance(a[i], b[j]) < limit2 ? 1 : 0;
        }
      }
      return contacts;
    }

    std::vector<const BALL::Atom*> atomsOf(const BALL::Residue& residue)
    {
      std::vector<const BALL::Atom*> atoms;
      for (auto atom = residue.beginAtom(); +atom; ++atom)
      {
        atoms.push_back(&*atom);
      }
      return atoms;
    }

    /** The hydrogen-bond sites of one conformer set, resolved by names once: the sites depend
        on the residue's name and its atom names alone, so a conformer with the first one's
        names in the first one's order has the same sites at the same atom indices. Resolving
        per conformer was most of the parameters stage on large structures. */
    class SetSites
    {
    public:
      HydrogenBondSiteList siteList(const BALL::Residue& conformer,
                                    const std::vector<const BALL::Atom*>& side_chain)
      {
        const std::vector<const BALL::Atom*> atoms = atomsOf(conformer);
        if (!resolved_)
        {
          resolved_ = true;
          residue_name_ = conformer.getName();
          for (const BALL::Atom* atom : atoms)
          {
            names_.push_back(atom->getName());
          }
          for (const HydrogenBondSiteAtoms& site : HydrogenBondSites::resolve(side_chain))
          {
            sites_.push_back({site, {indexOf(atoms, site.atom), indexOf(atoms, site.partner),
                                     indexOf(atoms, site.second_partner),
                                     indexOf(atoms, site.plane)}});
          }
        }
        if (!sameNames(conformer, atoms))
        {
          return HydrogenBondSites::siteList(side_chain);
        }
        return movedSites(atoms);
      }

      /// The same of a conformer known to have the first one's atoms in its order.
      HydrogenBondSiteList placedSiteList(const BALL::Residue& conformer) const
      {
        return movedSites(atomsOf(conformer));
      }

    private:
      static constexpr std::size_t none = static_cast<std::size_t>(-1);

      HydrogenBondSiteList movedSites(const std::vector<const BALL::Atom*>& atoms) const
      {
        std::vector<HydrogenBondSiteAtoms> sites;
        for (const auto& [site, at] : sites_)
        {
          HydrogenBondSiteAtoms moved = site;
          moved.atom = atomAt(atoms, at[0]);
          moved.partner = atomAt(atoms, at[1]);
          moved.second_partner = atomAt(atoms, at[2]);
          moved.plane = atomAt(atoms, at[3]);
          sites.push_back(moved);
        }
        return HydrogenBondSites::positions(sites);
      }

      static std::size_t indexOf(const std::vector<const BALL::Atom*>& atoms,
                                 const BALL::Atom* atom)
      {
        for (std::size_t k = 0; atom != nullptr && k < atoms.size(); ++k)
        {
          if (atoms[k] == atom)
          {
            return k;
          }
        }
        return none;
      }

      static const BALL::Atom* atomAt(const std::vector<const BALL::Atom*>& atoms, std::size_t k)
      {
        return k == none ? nullptr : atoms[k];
      }

      bool sameNames(const BALL::Residue& conformer,
                     const std::vector<const BALL::Atom*>& atoms) const
      {
        if (conformer.getName() != residue_name_ || atoms.size() != names_.size())
        {
          return false;
        }
        for (std::size_t k = 0; k < atoms.size(); ++k)
        {
          if (atoms[k]->getName() != names_[k])
          {
            return false;
          }
        }
        return true;
      }

      bool resolved_ = false;
      BALL::String residue_name_;
      std::vector<BALL::String> names_;
      /// Each site of the first conformer with the indices of its atom, partner, second
      /// partner and plane atom among the residue's atoms (`none`: no such atom).
      std::vector<std::pair<HydrogenBondSiteAtoms, std::array<std::size_t, 4>>> sites_;
    };
  }

  PolarContactWall PolarContactWall::of(const std::optional<RepulsionSettings>& repulsion)
  {
    if (!repulsion || !(repulsion->polar_contact > 0.0))
    {
      return {};
    }
    return {repulsion->polar_contact,
            std::max({repulsion->polar_pair_cap, repulsion->polar_cap, repulsion->cap})};
  }

  PackingEnvironment::PackingEnvironment(const BALL::Options& options,
                                         const PolarContactWall& polar_wall)
    : solvation_table_(options), hydrogen_bonds_(HydrogenBondComponent::readSettings(options)),
      polar_wall_(polar_wall)
  {
  }

  PackingTerms::PackingTerms(const std::vector<Position>& positions,
                             const std::vector<std::vector<ConformerAtoms>>& sets,
                             std::shared_ptr<const PackingEnvironment> environment)
    : environment_(std::move(environment)), sets_(sets)
  {
    const SolvationParameterTable& solvation_table = environment_->solvation_table_;
    for (const Position& position : positions)
    {
      std::vector<SetTerms> position_terms;
      for (const ConformerSet& set : position.sets)
      {
        SetTerms terms;
        const std::string role = "conformer set " + set.residue_name + " of " + position.label.text();
        std::vector<std::string> heavy; // names, in the first conformer's order
        std::vector<std::string> polar; // N and O side-chain atoms, in that order
        SetSites set_sites;
        ConformerView view(set.conformers);
        std::vector<std::size_t> heavy_index; // of each of `heavy` in the first's atom order
        std::vector<std::size_t> polar_index; // of each of `polar` in the first's atom order
        for (std::size_t c = 0; c < set.conformers.size(); ++c)
        {
          const BALL::Residue& conformer = view.at(c);
          // The first one's atoms in its order: read by index, not by name.
          const BALL::Vector3* placed = set.conformers.placed(c);
          std::vector<const BALL::Atom*> side_chain;
          for (auto atom = conformer.beginAtom(); placed == nullptr && +atom; ++atom)
          {
            if (isSideChainAtom(std::string(atom->getName())))
            {
              side_chain.push_back(&*atom);
            }
          }
          if (c == 0)
          {
            try
            {
              // The atoms share one residue: whether it has parameters at all is decided by its
              // name, and the list form works out its form (termini, histidine) once, not per
              // atom, with the same parameters.
              if (!side_chain.empty() && !solvation_table.lookup(*side_chain.front()))
              {
                throw PackError(role + ": atom '" + std::string(side_chain.front()->getName())
                                + "' has no solvation parameters");
              }
              const std::vector<SolvationParameters> found = solvation_table.lookup(side_chain);
              for (std::size_t k = 0; k < side_chain.size(); ++k)
              {
                if (found[k].contributes())
                {
                  terms.parameters.push_back(found[k]);
                  heavy.push_back(side_chain[k]->getName());
                }
              }
            }
            catch (const EnergyError& error)
            {
              throw PackError(role + ": " + error.what());
            }
            for (const BALL::Atom* atom : side_chain)
            {
              if (isPolarHeavyAtom(*atom))
              {
                polar.push_back(atom->getName());
              }
            }
            terms.polar_count = polar.size();
            terms.reference = SolvationPairTerm::referenceEnergy(terms.parameters);
            terms.padded = SolvationPairTerm::paddedCount(terms.parameters.size());
            terms.positions.assign(set.conformers.size() * 3 * terms.padded, padding_position);
            // Where the first conformer has each named atom, in its atom order.
            const auto indexOfName = [&conformer](const std::string& name) {
              std::size_t index = 0;
              for (auto atom = conformer.beginAtom(); +atom && atom->getName() != name; ++atom)
              {
                ++index;
              }
              return index;
            };
            std::transform(heavy.begin(), heavy.end(), std::back_inserter(heavy_index), indexOfName);
            std::transform(polar.begin(), polar.end(), std::back_inserter(polar_index), indexOfName);
          }
          double* x = terms.positions.data() + c * 3 * terms.padded;
          if (placed != nullptr)
          {
            for (std::size_t k = 0; k < heavy.size(); ++k)
            {
              const BALL::Vector3& at = placed[heavy_index[k]];
              x[k] = at.x;
              x[terms.padded + k] = at.y;
              x[2 * terms.padded + k] = at.z;
            }
            for (const std::size_t index : polar_index)
            {
              terms.polar.push_back({placed[index].x, placed[index].y, placed[index].z});
            }
            terms.sites.push_back(set_sites.placedSiteList(conformer));
            continue;
          }
          for (std::size_t k = 0; k < heavy.size(); ++k)
          {
            const BALL::Atom* atom = conformer.getAtom(heavy[k]);
            if (atom == nullptr)
            {
              throw PackError(role + ": conformer " + std::to_string(c + 1) + " lacks atom '"
                              + heavy[k] + "'");
            }
            x[k] = atom->getPosition().x;
            x[terms.padded + k] = atom->getPosition().y;
            x[2 * terms.padded + k] = atom->getPosition().z;
          }
          for (const std::string& name : polar)
          {
            const BALL::Atom* atom = conformer.getAtom(name);
            if (atom == nullptr)
            {
              throw PackError(role + ": conformer " + std::to_string(c + 1) + " lacks atom '"
                              + name + "'");
            }
            terms.polar.push_back({atom->getPosition().x, atom->getPosition().y,
                                   atom->getPosition().z});
          }
          terms.sites.push_back(set_sites.siteList(conformer, side_chain));
        }
        position_terms.push_back(std::move(terms));
      }
      terms_.push_back(std::move(position_terms));
    }
  }

  void PackingEnvironment::take(const std::vector<const BALL::Atom*>& atoms)
  {
    solvation_ = solvation_table_.lookup(atoms, SolvationParameterTable::OtherAtoms::ignore);
    polar_.assign(atoms.size(), 0);
    // Atom by atom: the list form of resolve() keeps only the sites, so its indices are not
    // the environment's.
    for (std::size_t k = 0; k < atoms.size(); ++k)
    {
      polar_[k] = isPolarHeavyAtom(*atoms[k]) ? 1 : 0;
      const HydrogenBondSiteAtoms resolved = HydrogenBondSites::resolve(*atoms[k]);
      if (resolved.role == HydrogenBondRole::none)
      {
        continue;
      }
      Site site;
      site.atom = static_cast<std::uint32_t>(k);
      const BALL::Vector3& at = atoms[k]->getPosition();
      site.at = {at.x, at.y, at.z};
      site.site = HydrogenBondSites::positions({resolved});
      if (!site.site.donors.empty() || !site.site.acceptors.empty())
      {
        sites_.push_back(std::move(site));
      }
    }
  }

  std::vector<ExtraUnary> PackingTerms::unary(std::size_t position, std::size_t set,
                                              const FixedEnvironment& environment,
                                              const Exclusions& excluded,
                                              std::uint32_t own_residue,
                                              bool with_solvation) const
  {
    const SetTerms& terms = terms_.at(position).at(set);
    const ConformerAtoms& atoms = sets_.at(position).at(set);
    const std::size_t count = atoms.conformerCount();
    std::vector<ExtraUnary> energies(count);
    const std::vector<SolvationParameters>& environment_solvation = environment_->solvation_;
    const HydrogenBondTerm& hydrogen_bonds = environment_->hydrogen_bonds_;

    // Solvation: the heavy environment atoms within the cutoff of the set's sphere.
    const SolvationSettings& settings = environment_->solvation_table_.settings();
    const Sphere& sphere = atoms.bounds();
    if (!with_solvation)
    {
      // Weighted by 0 wherever it is used: nothing to compute (its exponentials cost).
    }
    else if (!terms.parameters.empty() && sphere.radius >= 0.0)
    {
      const double radius = settings.cutoff > 0.0 ? sphere.radius + settings.cutoff + reach_margin
                                                  : std::numeric_limits<double>::infinity();
      std::vector<std::uint32_t> near;
      for (const std::uint32_t k : environment.within(sphere.center, radius, excluded))
      {
        if (environment_solvation[k].contributes())
        {
          near.push_back(k);
        }
      }
      std::vector<SolvationParameters> parameters;
      for (const std::uint32_t k : near)
      {
        parameters.push_back(environment_solvation[k]);
      }
      const std::size_t padded = SolvationPairTerm::paddedCount(near.size());
      std::vector<double> xyz(3 * padded, padding_position);
      for (std::size_t i = 0; i < near.size(); ++i)
      {
        const Point& p = environment.position(near[i]);
        xyz[i] = p.x;
        xyz[padded + i] = p.y;
        xyz[2 * padded + i] = p.z;
      }
      const SolvationPairTerm term(settings, terms.parameters, parameters);
      for (std::size_t c = 0; c < count; ++c)
      {
        energies[c].solvation =
          terms.reference
          + (near.empty() ? 0.0 : term.evaluate(terms.positions.data() + c * 3 * terms.padded, xyz.data()));
      }
    }
    else
    {
      for (ExtraUnary& energy : energies)
      {
        energy.solvation = terms.reference;
      }
    }

    // Hydrogen bonds: the environment's sites near the set, its own residue left out.
    HydrogenBondSiteList near_sites;
    const double site_radius = sphere.radius + siteReach(hydrogen_bonds.settings());
    for (const PackingEnvironment::Site& site : environment_->sites_)
    {
      if (environment.residueOf(site.atom) == own_residue || sphere.radius < 0.0)
      {
        continue;
      }
      const double dx = site.at.x - sphere.center.x;
      const double dy = site.at.y - sphere.center.y;
      const double dz = site.at.z - sphere.center.z;
      if (dx * dx + dy * dy + dz * dz <= site_radius * site_radius)
      {
        near_sites.donors.insert(near_sites.donors.end(), site.site.donors.begin(),
                                 site.site.donors.end());
        near_sites.acceptors.insert(near_sites.acceptors.end(), site.site.acceptors.begin(),
                                    site.site.acceptors.end());
      }
    }
    if (!near_sites.donors.empty() || !near_sites.acceptors.empty())
    {
      for (std::size_t c = 0; c < count; ++c)
      {
        energies[c].hydrogen_bonds = hydrogen_bonds.evaluate(terms.sites[c], near_sites);
      }
    }

    // Polar contacts: the environment's N and O within reach of the set's.
    const PolarContactWall& polar_wall = environment_->polar_wall_;
    if (polar_wall.active() && terms.polar_count > 0 && sphere.radius >= 0.0)
    {
      std::vector<Point> near_polar;
      for (const std::uint32_t k : environment.within(
             sphere.center, sphere.radius + polar_wall.distance + reach_margin, excluded))
      {
        if (environment_->polar_[k] != 0 && environment.residueOf(k) != own_residue)
        {
          near_polar.push_back(environment.position(k));
        }
      }
      const double limit2 = polar_wall.distance * polar_wall.distance;
      for (std::size_t c = 0; c < count && !near_polar.empty(); ++c)
      {
        energies[c].polar_contacts =
          polar_wall.penalty
          * static_cast<double>(contactsWithin(terms.polar.data() + c * terms.polar_count,
                                               terms.polar_count, near_polar.data(),
                                               near_polar.size(), limit2));
      }
    }
    return energies;
  }

  /// The weighted terms of one conformer pair of two sets, set up once per block.
  class PackingTerms::PairExtra
  {
  public:
    PairExtra(const PackingTerms& terms, std::size_t first, std::size_t first_set,
              std::size_t second, std::size_t second_set, double solvation_weight,
              double hbond_weight)
      : terms_(terms), rows_(terms.terms_.at(first).at(first_set)),
        columns_(terms.terms_.at(second).at(second_set)),
        row_atoms_(terms.sets_.at(first).at(first_set)),
        column_atoms_(terms.sets_.at(second).at(second_set)),
        solvation_weight_(solvation_weight), hbond_weight_(hbond_weight),
        solvation_(solvation_weight != 0.0 && !rows_.parameters.empty()
                   && !columns_.parameters.empty()),
        bonds_(hbond_weight != 0.0),
        site_cutoff_(2.0 * 1.1 + terms.environment_->hydrogen_bonds_.settings().cutoff)
    {
      if (solvation_)
      {
        solvation_term_.emplace(terms.environment_->solvation_table_.settings(), rows_.parameters,
                                columns_.parameters);
      }
    }

    /// Whether any term is computed; without one every pair adds 0.
    bool any() const { return solvation_ || bonds_; }

    double operator()(std::size_t r, std::size_t c) const
    {
      double extra = 0.0;
      if (solvation_
          && spheresWithin(row_atoms_.bounds(r), column_atoms_.bounds(c),
                           terms_.environment_->solvation_table_.settings().cutoff))
      {
        extra += solvation_weight_
                 * solvation_term_->evaluate(rows_.positions.data() + r * 3 * rows_.padded,
                                             columns_.positions.data() + c * 3 * columns_.padded);
      }
      if (bonds_ && spheresWithin(row_atoms_.bounds(r), column_atoms_.bounds(c), site_cutoff_))
      {
        extra += hbond_weight_ * terms_.environment_->hydrogen_bonds_.evaluate(rows_.sites[r], columns_.sites[c]);
      }
      return extra;
    }

  private:
    const PackingTerms& terms_;
    const SetTerms& rows_;
    const SetTerms& columns_;
    const ConformerAtoms& row_atoms_;
    const ConformerAtoms& column_atoms_;
    double solvation_weight_;
    double hbond_weight_;
    bool solvation_;
    bool bonds_;
    double site_cutoff_;
    std::optional<SolvationPairTerm> solvation_term_;
  };

  void PackingTerms::addPairs(std::size_t first, std::size_t first_set, std::size_t second,
                              std::size_t second_set, double solvation_weight,
                              double hbond_weight, double* totals,
                              const std::vector<char>* row_kept,
                              const std::vector<char>* column_kept) const
  {
    const PairExtra extra(*this, first, first_set, second, second_set, solvation_weight,
                          hbond_weight);
    if (!extra.any())
    {
      return;
    }
    const std::size_t n_rows = sets_.at(first).at(first_set).conformerCount();
    const std::size_t n_columns = sets_.at(second).at(second_set).conformerCount();
    for (std::size_t r = 0; r < n_rows; ++r)
    {
      if (row_kept != nullptr && (*row_kept)[r] == 0)
      {
        continue;
      }
      for (std::size_t c = 0; c < n_columns; ++c)
      {
        if (column_kept == nullptr || (*column_kept)[c] != 0)
        {
          totals[r * n_columns + c] += extra(r, c);
        }
      }
    }
  }

  void PackingTerms::addPairsAt(std::size_t first, std::size_t first_set, std::size_t second,
                                std::size_t second_set, double solvation_weight,
                                double hbond_weight, const std::vector<ConformerPair>& at,
                                double* values) const
  {
    const PairExtra extra(*this, first, first_set, second, second_set, solvation_weight,
                          hbond_weight);
    if (!extra.any())
    {
      return;
    }
    for (std::size_t k = 0; k < at.size(); ++k)
    {
      values[k] += extra(at[k].row, at[k].column);
    }
  }

  double PackingTerms::polarContacts(const ConformerAtoms& row_atoms,
                                     const ConformerAtoms& column_atoms, const SetTerms& rows,
                                     const SetTerms& columns, std::size_t r, std::size_t c) const
  {
    const PolarContactWall& polar_wall = environment_->polar_wall_;
    if (!spheresWithin(row_atoms.bounds(r), column_atoms.bounds(c), polar_wall.distance))
    {
      return 0.0;
    }
    const std::size_t contacts =
      contactsWithin(rows.polar.data() + r * rows.polar_count, rows.polar_count,
                     columns.polar.data() + c * columns.polar_count, columns.polar_count,
                     polar_wall.distance * polar_wall.distance);
    return polar_wall.penalty * static_cast<double>(contacts);
  }

  void PackingTerms::addPolarContacts(std::size_t first, std::size_t first_set,
                                      std::size_t second, std::size_t second_set, double* totals,
                                      const std::vector<char>* row_kept,
                                      const std::vector<char>* column_kept) const
  {
    const SetTerms& rows = terms_.at(first).at(first_set);
    const SetTerms& columns = terms_.at(second).at(second_set);
    if (!environment_->polar_wall_.active() || rows.polar_count == 0 || columns.polar_count == 0)
    {
      return;
    }
    const ConformerAtoms& row_atoms = sets_.at(first).at(first_set);
    const ConformerAtoms& column_atoms = sets_.at(second).at(second_set);
    const std::size_t n_rows = row_atoms.conformerCount();
    const std::size_t n_columns = column_atoms.conformerCount();
    for (std::size_t r = 0; r < n_rows; ++r)
    {
      if (row_kept != nullptr && (*row_kept)[r] == 0)
      {
        continue;
      }
      for (std::size_t c = 0; c < n_columns; ++c)
      {
        if (column_kept == nullptr || (*column_kept)[c] != 0)
        {
          totals[r * n_columns + c] += polarContacts(row_atoms, column_atoms, rows, columns, r, c);
        }
      }
    }
  }

  void PackingTerms::addPolarContactsAt(std::size_t first, std::size_t first_set,
                                        std::size_t second, std::size_t second_set,
                                        const std::vector<ConformerPair>& at,
                                        double* values) const
  {
    const SetTerms& rows = terms_.at(first).at(first_set);
    const SetTerms& columns = terms_.at(second).at(second_set);
    if (!environment_->polar_wall_.active() || rows.polar_count == 0 || columns.polar_count == 0)
    {
      return;
    }
    const ConformerAtoms& row_atoms = sets_.at(first).at(first_set);
    const ConformerAtoms& column_atoms = sets_.at(second).at(second_set);
    for (std::size_t k = 0; k < at.size(); ++k)
    {
      values[k] += polarContacts(row_atoms, column_atoms, rows, columns, at[k].row, at[k].column);
    }
  }
}
