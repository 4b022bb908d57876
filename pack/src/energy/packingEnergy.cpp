#include "packingEnergy.h"

#include "residueTypeTerms.h"

namespace cpair::pack
{
  PackingEnergy::PackingEnergy(const PackSettings& settings)
    : terms_(energyTermsOf(settings)),
      rotamer_weight_(settings.rotamer_weight),
      rotamer_cap_(settings.rotamer_cap),
      rotamer_factors_(settings.rotamer_factors),
      reference_energies_(settings.reference_energies),
      buried_reference_energies_(settings.buried_reference_energies)
  {
  }

  ValueEnergy PackingEnergy::valueEnergy(const RawTerms& raw, const ConformerSet& set,
                                         std::size_t conformer, double burial) const
  {
    ValueEnergy energy;
    energy.vdw = raw.vdw;
    energy.es = raw.es * terms_.es_weight;
    energy.solvation = raw.solvation * terms_.solvation_weight;
    energy.hydrogen_bonds = raw.hydrogen_bonds * terms_.hbond_weight;
    // Relative to the type's best rotamer here, so that the term does not favour one type.
    energy.rotamer = rotamerTerm(set.probabilities.at(conformer), set.best_probability,
                                 rotamer_weight_
                                   * rotamerTypeFactor(rotamer_factors_, set.residue_name),
                                 rotamer_cap_);
    energy.reference = referenceEnergy(reference_energies_, buried_reference_energies_,
                                       set.residue_name, burial);
    return energy;
  }
}
