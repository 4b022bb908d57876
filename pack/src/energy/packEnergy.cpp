#include "packEnergy.h"

#include "energyModel.h"
#include "environmentParameters.h"
#include "rotamerSets.h"
#include "packError.h"
#include "packingTerms.h"

#include <atomParameterTable.h>
#include <energyError.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace cpair::pack
{
  namespace
  {
    // Cells about the size of the cutoff keep a query to the 27 cells around a side chain;
    // without a cutoff every atom is in reach anyway.
    constexpr double cell_size_without_cutoff = 10.0;
  }

  /// What does not depend on the conformers: the parameters, the fixed environment and each
  /// position's place in it. Read-only once built, so that other conformers at the same
  /// positions can share it.
  struct PackEnergies::Fixed
  {
    Fixed(const BALL::System& structure, const BALL::Options& options,
          const PackEnergyTerms& with)
      : table(options),
        energy(table.settings(), with.es_weight, with.repulsion),
        residues(energyResidues(structure, with.waters, left_out)),
        solvation_weight(with.solvation_weight),
        hbond_weight(with.hbond_weight),
        neutral_ionic_groups(with.neutral_ionic_groups)
    {
    }

    /// The fixed environment of `positions` and each one's place in it; last, so that a
    /// conformer's fault is reported before the environment's.
    void place(const std::vector<Position>& positions)
    {
      environment.emplace(residues, packedResidues(positions), table,
                          table.settings().distance_cutoff > 0.0
                            ? table.settings().distance_cutoff
                            : cell_size_without_cutoff,
                          [this](const std::vector<const BALL::Atom*>& atoms) {
                            if (terms)
                            {
                              terms->take(atoms);
                            }
                          },
                          neutral_ionic_groups);
      for (const Position& position : positions)
      {
        const auto found = std::find(residues.begin(), residues.end(), position.residue);
        if (found == residues.end())
        {
          throw PackError("residue " + position.label.text() + " is not an amino acid of the structure");
        }
        own.push_back(static_cast<std::uint32_t>(found - residues.begin()));
        excluded.push_back(environment->exclusionsOf(own.back()));
      }
    }

    static std::set<const BALL::Residue*> packedResidues(const std::vector<Position>& positions)
    {
      std::set<const BALL::Residue*> packed;
      for (const Position& position : positions)
      {
        packed.insert(position.residue);
      }
      return packed;
    }

    /// Every residue of the structure but those `left_out` names with the reason.
    static std::vector<const BALL::Residue*> energyResidues(const BALL::System& structure,
                                                            bool waters,
                                                            std::map<std::string, std::vector<std::string>>& left_out)
    {
      std::vector<const BALL::Residue*> residues;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        if (!waters && (residue->hasProperty(BALL::Residue::PROPERTY__WATER)
                        || AtomParameterTable::isWaterName(std::string(residue->getName()))))
        {
          left_out["waters (--no-waters)"].push_back(std::string(residue->getName()));
        }
        else if (!isAminoAcid(*residue) && !isIon(*residue) && !hasGenericParameters(*residue))
        {
          left_out["an atom of unknown element"].push_back(std::string(residue->getName()) + " "
                                                           + labelOf(*residue).text());
        }
        else
        {
          residues.push_back(&*residue);
        }
      }
      return residues;
    }

    /// Whether `positions` are this part's positions: the same residues in the same order.
    bool holds(const std::vector<Position>& positions) const
    {
      if (positions.size() != own.size())
      {
        return false;
      }
      for (std::size_t p = 0; p < positions.size(); ++p)
      {
        if (residues[own[p]] != positions[p].residue)
        {
          return false;
        }
      }
      return true;
    }

    std::map<std::string, std::vector<std::string>> left_out; // by reason
    AtomParameterTable table;
    EnergyModel energy;
    std::vector<const BALL::Residue*> residues;
    double solvation_weight = 0.0;
    double hbond_weight = 0.0;
    bool neutral_ionic_groups = false;
    std::shared_ptr<PackingEnvironment> terms; // null when both weights are 0 and no polar wall
    std::optional<FixedEnvironment> environment; // set by place()
    std::vector<Exclusions> excluded; // per position
    std::vector<std::uint32_t> own;   // per position, its residue in `residues`
  };

  struct PackEnergies::Model
  {
    Model(const BALL::System& structure, const std::vector<Position>& positions,
          const BALL::Options& options, const PackEnergyTerms& with)
    {
      const auto building = std::make_shared<Fixed>(structure, options, with);
      sets = conformerAtoms(positions, building->table, building->neutral_ionic_groups);
      const PolarContactWall polar_wall = PolarContactWall::of(with.repulsion);
      if (building->solvation_weight != 0.0 || building->hbond_weight != 0.0
          || polar_wall.active())
      {
        building->terms = std::make_shared<PackingEnvironment>(options, polar_wall);
        terms = std::make_unique<PackingTerms>(positions, sets, building->terms);
      }
      building->place(positions);
      fixed = building;
      kinds = parameterKinds(sets);
    }

    Model(std::shared_ptr<const Fixed> fixed_part, const std::vector<Position>& positions)
      : fixed(std::move(fixed_part)),
        sets(conformerAtoms(positions, fixed->table, fixed->neutral_ionic_groups)),
        terms(fixed->terms ? std::make_unique<PackingTerms>(positions, sets, fixed->terms)
                           : nullptr),
        kinds(parameterKinds(sets))
    {
    }

    static std::vector<std::vector<ConformerAtoms>> conformerAtoms(
      const std::vector<Position>& positions, const AtomParameterTable& table,
      bool neutral_ionic_groups)
    {
      std::vector<std::vector<ConformerAtoms>> sets;
      for (const Position& position : positions)
      {
        std::vector<ConformerAtoms> position_sets;
        for (const ConformerSet& set : position.sets)
        {
          position_sets.emplace_back(set.conformers, table, neutral_ionic_groups,
                                     "conformer set " + set.residue_name + " of "
                                       + position.label.text());
        }
        sets.push_back(std::move(position_sets));
      }
      return sets;
    }

    /// Per position and set: the first set (in order) with exactly its atom parameters.
    static std::vector<std::vector<std::size_t>> parameterKinds(
      const std::vector<std::vector<ConformerAtoms>>& sets)
    {
      const auto same = [](const std::vector<AtomParameters>& a,
                           const std::vector<AtomParameters>& b) {
        // Bit for bit: the shared set-up must be the very one each block would build.
        return a.size() == b.size()
               && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
      };
      std::vector<const std::vector<AtomParameters>*> distinct;
      std::vector<std::vector<std::size_t>> kinds(sets.size());
      for (std::size_t p = 0; p < sets.size(); ++p)
      {
        for (const ConformerAtoms& set : sets[p])
        {
          std::size_t k = 0;
          while (k < distinct.size() && !same(*distinct[k], set.parameters()))
          {
            ++k;
          }
          if (k == distinct.size())
          {
            distinct.push_back(&set.parameters());
          }
          kinds[p].push_back(k);
        }
      }
      return kinds;
    }

    /// The shared pair terms of a block, or null where prepareBlocks() built none.
    const PackingPairTerms* preparedFor(std::size_t first, std::size_t first_set,
                                        std::size_t second, std::size_t second_set) const
    {
      const auto found =
        prepared.find({kinds.at(first).at(first_set), kinds.at(second).at(second_set)});
      return found == prepared.end() ? nullptr : found->second.get();
    }

    std::shared_ptr<const Fixed> fixed;
    std::vector<std::vector<ConformerAtoms>> sets; // per position and set
    std::unique_ptr<PackingTerms> terms; // null when both weights are 0 and no polar wall
    std::vector<std::vector<std::size_t>> kinds;   // per position and set (parameterKinds)
    /// The pair terms by the kinds of the rows' and the columns' set (prepareBlocks).
    std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<PackingPairTerms>> prepared;
  };

  PackEnergies::PackEnergies(const BALL::System& structure, const std::vector<Position>& positions,
                             const BALL::Options& options, float es_weight)
    : PackEnergies(structure, positions, options, [es_weight] {
        PackEnergyTerms terms;
        terms.es_weight = es_weight;
        return terms;
      }())
  {
  }

  PackEnergies::PackEnergies(const BALL::System& structure, const std::vector<Position>& positions,
                             const BALL::Options& options, const PackEnergyTerms& terms)
  {
    try
    {
      model_ = std::make_unique<Model>(structure, positions, options, terms);
    }
    catch (const EnergyError& error)
    {
      throw PackError(error.what());
    }
  }

  PackEnergies::PackEnergies(const PackEnergies& fixed_from, const std::vector<Position>& positions)
  {
    if (!fixed_from.model_->fixed->holds(positions))
    {
      throw PackError("energies of other conformers need the same positions in the same order");
    }
    try
    {
      model_ = std::make_unique<Model>(fixed_from.model_->fixed, positions);
    }
    catch (const EnergyError& error)
    {
      throw PackError(error.what());
    }
  }

  PackEnergies::~PackEnergies() = default;

  std::vector<std::string> PackEnergies::notes() const
  {
    std::vector<std::string> notes;
    const std::vector<std::string>& assumed = model_->fixed->environment->assumed();
    if (!assumed.empty())
    {
      std::string list;
      for (const std::string& residue : assumed)
      {
        list += (list.empty() ? "" : ", ") + residue;
      }
      notes.push_back("ligands in the energy as steric obstacles, UFF Lennard-Jones by element "
                      "with the file's formal charges (0 where it gives none): " + list);
    }
    std::string left;
    for (const auto& [reason, names] : model_->fixed->left_out)
    {
      std::map<std::string, std::size_t> counts;
      for (const std::string& name : names)
      {
        ++counts[name];
      }
      std::string list;
      for (const auto& [name, n] : counts)
      {
        list += (list.empty() ? "" : ", ") + (n == 1 ? name : std::to_string(n) + " " + name);
      }
      left += (left.empty() ? "" : "; ") + list + ": " + reason;
    }
    if (!left.empty())
    {
      notes.push_back("left out of the energy: " + left);
    }
    return notes;
  }

  PackEnergyTerms energyTermsOf(const PackSettings& settings)
  {
    PackEnergyTerms terms;
    terms.es_weight = static_cast<float>(settings.es_weight * settings.es_screening);
    terms.solvation_weight = settings.solvation_weight;
    terms.hbond_weight = settings.hbond_weight;
    terms.repulsion = settings.repulsion;
    terms.neutral_ionic_groups = settings.neutral_ionic_groups;
    terms.waters = settings.waters;
    return terms;
  }

  void storeRawTerms(const RawTerms& terms, std::size_t conformer, double* values)
  {
    double* at = values + raw_terms_doubles * conformer;
    at[0] = terms.vdw;
    at[1] = terms.es;
    at[2] = terms.solvation;
    at[3] = terms.hydrogen_bonds;
  }

  RawTerms loadRawTerms(const double* values, std::size_t conformer)
  {
    const double* at = values + raw_terms_doubles * conformer;
    RawTerms terms;
    terms.vdw = at[0];
    terms.es = at[1];
    terms.solvation = at[2];
    terms.hydrogen_bonds = at[3];
    return terms;
  }

  double PackEnergies::cutoff() const { return model_->fixed->table.settings().distance_cutoff; }

  std::size_t PackEnergies::unarySize(std::size_t position, std::size_t set) const
  {
    return raw_terms_doubles * model_->sets.at(position).at(set).conformerCount();
  }

  void PackEnergies::unary(std::size_t position, std::size_t set, double* output) const
  {
    const Fixed& fixed = *model_->fixed;
    const ConformerAtoms& atoms = model_->sets.at(position).at(set);
    const AtomList around =
      fixed.energy.environmentOf(atoms, *fixed.environment, fixed.excluded.at(position));
    const std::vector<UnaryEnergy> energies = fixed.energy.unary(atoms, around);
    std::vector<ExtraUnary> extra(energies.size());
    if (model_->terms)
    {
      extra = model_->terms->unary(position, set, *fixed.environment, fixed.excluded.at(position),
                                   fixed.own.at(position), fixed.solvation_weight != 0.0);
    }
    for (std::size_t c = 0; c < energies.size(); ++c)
    {
      // The polar contacts' wall is part of the van der Waals wall.
      storeRawTerms({energies[c].vdw + extra[c].polar_contacts, energies[c].es,
                     extra[c].solvation, extra[c].hydrogen_bonds},
                    c, output);
    }
  }

  void PackEnergies::pairs(std::size_t first, std::size_t first_set, std::size_t second,
                           std::size_t second_set, double* output,
                           const std::vector<char>* first_kept,
                           const std::vector<char>* second_kept) const
  {
    const ConformerAtoms& rows = model_->sets.at(first).at(first_set);
    const ConformerAtoms& columns = model_->sets.at(second).at(second_set);
    std::vector<float> totals(rows.conformerCount() * columns.conformerCount());
    model_->fixed->energy.pairBlock(rows, columns, totals.data(), first_kept, second_kept,
                                    model_->preparedFor(first, first_set, second, second_set));
    std::copy(totals.begin(), totals.end(), output);
    if (model_->terms)
    {
      model_->terms->addPairs(first, first_set, second, second_set,
                              model_->fixed->solvation_weight, model_->fixed->hbond_weight,
                              output, first_kept, second_kept);
      model_->terms->addPolarContacts(first, first_set, second, second_set, output, first_kept,
                                      second_kept);
    }
  }

  void PackEnergies::pairsAt(std::size_t first, std::size_t first_set, std::size_t second,
                             std::size_t second_set, const std::vector<ConformerPair>& at,
                             double* output) const
  {
    const ConformerAtoms& rows = model_->sets.at(first).at(first_set);
    const ConformerAtoms& columns = model_->sets.at(second).at(second_set);
    std::vector<float> totals(at.size());
    model_->fixed->energy.pairsAt(rows, columns, at, totals.data(),
                                  model_->preparedFor(first, first_set, second, second_set));
    std::copy(totals.begin(), totals.end(), output);
    if (model_->terms)
    {
      model_->terms->addPairsAt(first, first_set, second, second_set,
                                model_->fixed->solvation_weight, model_->fixed->hbond_weight, at,
                                output);
      model_->terms->addPolarContactsAt(first, first_set, second, second_set, at, output);
    }
  }

  void PackEnergies::prepareBlocks(const std::vector<std::array<std::size_t, 4>>& blocks)
  {
    for (const auto& [first, first_set, second, second_set] : blocks)
    {
      const std::pair<std::size_t, std::size_t> kind{model_->kinds.at(first).at(first_set),
                                                     model_->kinds.at(second).at(second_set)};
      if (model_->prepared.count(kind) == 0)
      {
        std::unique_ptr<PackingPairTerms> terms = model_->fixed->energy.pairTerms(
          model_->sets[first][first_set], model_->sets[second][second_set]);
        if (!terms)
        {
          return; // the plain 12-6: nothing to share
        }
        model_->prepared.emplace(kind, std::move(terms));
      }
    }
  }

  std::vector<TermEnergies> PackEnergies::pairTerms(std::size_t first, std::size_t first_set,
                                                    std::size_t second,
                                                    std::size_t second_set) const
  {
    const ConformerAtoms& rows = model_->sets.at(first).at(first_set);
    const ConformerAtoms& columns = model_->sets.at(second).at(second_set);
    const std::size_t count = rows.conformerCount() * columns.conformerCount();
    std::vector<float> vdw(count);
    std::vector<float> es(count);
    model_->fixed->energy.pairBlockComponents(rows, columns, vdw.data(), es.data());
    std::vector<double> solvation(count, 0.0);
    std::vector<double> hydrogen_bonds(count, 0.0);
    std::vector<double> polar_contacts(count, 0.0);
    if (model_->terms)
    {
      model_->terms->addPolarContacts(first, first_set, second, second_set,
                                      polar_contacts.data());
      model_->terms->addPairs(first, first_set, second, second_set,
                              model_->fixed->solvation_weight, 0.0, solvation.data());
      model_->terms->addPairs(first, first_set, second, second_set, 0.0,
                              model_->fixed->hbond_weight, hydrogen_bonds.data());
    }
    std::vector<TermEnergies> output(count);
    for (std::size_t k = 0; k < count; ++k)
    {
      output[k].vdw = vdw[k] + polar_contacts[k];
      output[k].es = es[k];
      output[k].solvation = solvation[k];
      output[k].hydrogen_bonds = hydrogen_bonds[k];
    }
    return output;
  }
}
