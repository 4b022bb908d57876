#include "packEnergy.h"

#include "energyModel.h"
#include "environmentParameters.h"
#include "rotamerSets.h"
#include "packError.h"
#include "packingTerms.h"

#include <atomParameterTable.h>
#include <energyError.h>

#include <algorithm>
#include <map>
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

  struct PackEnergies::Model
  {
    Model(const BALL::System& structure, const std::vector<Position>& positions,
          const BALL::Options& options, const PackEnergyTerms& with)
      : table(options),
        energy(table.settings(), with.es_weight, with.repulsion),
        residues(energyResidues(structure, with.waters, left_out)),
        sets(conformerAtoms(positions, table, with.neutral_ionic_groups)),
        solvation_weight(with.solvation_weight),
        hbond_weight(with.hbond_weight),
        terms(solvation_weight != 0.0 || hbond_weight != 0.0
                  || PolarContactWall::of(with.repulsion).active()
                ? std::make_unique<PackingTerms>(positions, sets, options,
                                                 PolarContactWall::of(with.repulsion))
                : nullptr),
        environment(residues, packedResidues(positions), table,
                    table.settings().distance_cutoff > 0.0 ? table.settings().distance_cutoff
                                                           : cell_size_without_cutoff,
                    [this](const std::vector<const BALL::Atom*>& atoms) {
                      if (terms)
                      {
                        terms->takeEnvironment(atoms);
                      }
                    },
                    with.neutral_ionic_groups)
    {
      for (const Position& position : positions)
      {
        const auto found = std::find(residues.begin(), residues.end(), position.residue);
        if (found == residues.end())
        {
          throw PackError("residue " + position.label.text() + " is not an amino acid of the structure");
        }
        own.push_back(static_cast<std::uint32_t>(found - residues.begin()));
        excluded.push_back(environment.exclusionsOf(own.back()));
      }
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

    std::map<std::string, std::vector<std::string>> left_out; // by reason
    AtomParameterTable table;
    EnergyModel energy;
    std::vector<const BALL::Residue*> residues;
    std::vector<std::vector<ConformerAtoms>> sets; // per position and set
    double solvation_weight = 0.0;
    double hbond_weight = 0.0;
    std::unique_ptr<PackingTerms> terms; // null when both weights are 0 and no polar wall
    FixedEnvironment environment;
    std::vector<Exclusions> excluded; // per position
    std::vector<std::uint32_t> own;   // per position, its residue in `residues`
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

  PackEnergies::~PackEnergies() = default;

  std::vector<std::string> PackEnergies::notes() const
  {
    std::vector<std::string> notes;
    const std::vector<std::string>& assumed = model_->environment.assumed();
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
    for (const auto& [reason, names] : model_->left_out)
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

  double PackEnergies::cutoff() const { return model_->table.settings().distance_cutoff; }

  std::size_t PackEnergies::unarySize(std::size_t position, std::size_t set) const
  {
    return raw_terms_doubles * model_->sets.at(position).at(set).conformerCount();
  }

  void PackEnergies::unary(std::size_t position, std::size_t set, double* output) const
  {
    const ConformerAtoms& atoms = model_->sets.at(position).at(set);
    const AtomList around =
      model_->energy.environmentOf(atoms, model_->environment, model_->excluded.at(position));
    const std::vector<UnaryEnergy> energies = model_->energy.unary(atoms, around);
    std::vector<ExtraUnary> extra(energies.size());
    if (model_->terms)
    {
      extra = model_->terms->unary(position, set, model_->environment,
                                   model_->excluded.at(position), model_->own.at(position),
                                   model_->solvation_weight != 0.0);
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
    model_->energy.pairBlock(rows, columns, totals.data(), first_kept, second_kept);
    std::copy(totals.begin(), totals.end(), output);
    if (model_->terms)
    {
      model_->terms->addPairs(first, first_set, second, second_set, model_->solvation_weight,
                              model_->hbond_weight, output, first_kept, second_kept);
      model_->terms->addPolarContacts(first, first_set, second, second_set, output, first_kept,
                                      second_kept);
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
    model_->energy.pairBlockComponents(rows, columns, vdw.data(), es.data());
    std::vector<double> solvation(count, 0.0);
    std::vector<double> hydrogen_bonds(count, 0.0);
    std::vector<double> polar_contacts(count, 0.0);
    if (model_->terms)
    {
      model_->terms->addPolarContacts(first, first_set, second, second_set,
                                      polar_contacts.data());
      model_->terms->addPairs(first, first_set, second, second_set, model_->solvation_weight,
                              0.0, solvation.data());
      model_->terms->addPairs(first, first_set, second, second_set, 0.0, model_->hbond_weight,
                              hydrogen_bonds.data());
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
