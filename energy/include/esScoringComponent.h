#ifndef CPAIR_ENERGY_ESSCORINGCOMPONENT_H
#define CPAIR_ENERGY_ESSCORINGCOMPONENT_H

#include "atomParameterTable.h"
#include "energyExport.h"

#include <BALL/DATATYPE/string.h>
#include <BALL/KERNEL/atomContainer.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>
#include <BALL/SCORING/COMMON/scoringComponent.h>

#include <memory>
#include <utility>
#include <vector>

namespace cpair_energy
{
  class PairEnergy;
  struct ComponentAccess;
}

/** AMBER electrostatic energy between the two molecules of a scoring function, named
    "amber-electrostatics".

    E = sum_ij 332.0637 q_i q_j / (eps(r) r) in kcal/mol, q in e (section [ChargesAndTypeNames]
    of CHARGES_FILE), r in Angstrom; eps(r) = 4r with DISTANCE_DEPENDENT_DIELECTRIC, else 1.
    Atom pairs farther apart than VDWComponent::Option::DISTANCE_CUTOFF are left out; atoms closer
    than 0.01 Angstrom count as 0.01 Angstrom apart (as in VDWComponent). */
class CPAIR_ENERGY_EXPORT ESScoringComponent : public BALL::ScoringComponent
{
public:
  /// Option keys read from the scoring function's options.
  struct CPAIR_ENERGY_EXPORT Option
  {
    /// "distance_dependent_dielectric": eps(r) = 4r when true, 1 when false
    static const BALL::String DISTANCE_DEPENDENT_DIELECTRIC;
    /// "charges_file": section [ChargesAndTypeNames], column q
    static const BALL::String CHARGES_FILE;
  };

  /// Defaults of the keys above.
  struct CPAIR_ENERGY_EXPORT DefaultOptions
  {
    static const bool DISTANCE_DEPENDENT_DIELECTRIC; ///< true
    static const BALL::String CHARGES_FILE;          ///< "Amber/amber96.ini"
  };

  /// A component attached to no scoring function.
  ESScoringComponent();
  /// A component attached to `sf` (not inserted into it: the caller does that).
  explicit ESScoringComponent(BALL::ScoringFunction& sf);
  ESScoringComponent(const ESScoringComponent&) = delete;
  ESScoringComponent& operator=(const ESScoringComponent&) = delete;
  ~ESScoringComponent() override;

  /// Drops the working copies and the resolved parameters; the score becomes 0.
  void clear() override;

  /** Makes the working copies of the scoring function's two molecules, reads the options and
      the charges file and resolves every atom's charge. Throws EnergyError for an unusable
      option, a missing file or an atom without a charge. */
  void setupLigand() override;

  /// Energy between all atoms of the two working copies at the molecules' current positions.
  double updateScore() override;

  /// Appends the pairs (a_i, b_j) that lie within the distance cutoff.
  virtual void getInterMoleculeAtomPairs(
    const BALL::AtomVector& receptor_atoms, const BALL::AtomVector& ligand_atoms,
    std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const;

  /** Electrostatic energy (kcal/mol) between two lists of atoms of the working copies, at the
      positions they hold now. Either list may be empty. */
  double calculateBindingESEnergy(const BALL::AtomVector& receptor_atoms,
                                  const BALL::AtomVector& ligand_atoms);

  /** The parameters resolved at set-up for atoms of the working copies, in list order: the
      charges; R* and sqrt(epsilon) too when the same file holds them (terms this component
      does not hold are 0). With pairTermSettings(), what
      AtomPairTerms needs to compute the same energy without BALL. Throws EnergyError before
      setupLigand() or for an atom that is not in the working copies. */
  std::vector<AtomParameters> resolvedParameters(const BALL::AtomVector& atoms) const;

  /// The settings read from the options at set-up (defaults before it).
  PairTermSettings pairTermSettings() const;

protected:
  /// Working copy of the scoring function's first molecule (receptor side); null: none.
  std::unique_ptr<BALL::AtomContainer> receptor_copy_;
  /// Working copy of the second molecule (ligand side); null: none.
  std::unique_ptr<BALL::AtomContainer> ligand_copy_;

private:
  friend struct cpair_energy::ComponentAccess; // the other component finds what they share
  std::unique_ptr<cpair_energy::PairEnergy> energy_;
};

#endif // CPAIR_ENERGY_ESSCORINGCOMPONENT_H
