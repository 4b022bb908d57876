#ifndef CPAIR_PACK_PACKINGENERGY_H
#define CPAIR_PACK_PACKINGENERGY_H

// How the packing energy of a value is put together from the raw terms of PackEnergies: the
// one place where the unary terms get their weights and the rotamer term and reference energy
// are added. The pair energies come weighted from PackEnergies, with the same PackEnergyTerms.

#include "packEnergy.h"
#include "packProblem.h"
#include "packScore.h"
#include "packSettings.h"

#include <cstddef>
#include <map>
#include <string>

namespace cpair::pack
{
  /// The energy of one value of one position, kcal/mol.
  struct ValueEnergy
  {
    double vdw = 0.0;
    double es = 0.0;     ///< times the electrostatics weight
    double solvation = 0.0;      ///< times its weight
    double hydrogen_bonds = 0.0; ///< times its weight
    double rotamer = 0.0;   ///< the rotamer term
    double reference = 0.0; ///< the type's reference energy

    double energy() const { return vdw + es + solvation + hydrogen_bonds; }
    double cost() const { return energy() + rotamer + reference; }
    /// The weighted physical terms alone.
    TermEnergies terms() const { return {vdw, es, solvation, hydrogen_bonds}; }
  };

  class PackingEnergy
  {
  public:
    /// With the weights, rotamer term and reference energies of `settings`.
    explicit PackingEnergy(const PackSettings& settings);

    /// What PackEnergies needs to compute the raw and the pair terms of the same energy.
    const PackEnergyTerms& terms() const { return terms_; }

    /// Conformer `conformer` of `set`, whose raw terms are `raw`, at a position of burial
    /// share `burial` (Position::burial).
    ValueEnergy valueEnergy(const RawTerms& raw, const ConformerSet& set, std::size_t conformer,
                            double burial) const;

  private:
    PackEnergyTerms terms_;
    double rotamer_weight_ = 0.0;
    double rotamer_cap_ = 0.0;
    std::map<std::string, double> rotamer_factors_;
    std::map<std::string, double> reference_energies_;
    std::map<std::string, double> buried_reference_energies_;
  };
}

#endif // CPAIR_PACK_PACKINGENERGY_H
