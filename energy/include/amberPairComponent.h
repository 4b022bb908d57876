#ifndef CPAIR_ENERGY_AMBERPAIRCOMPONENT_H
#define CPAIR_ENERGY_AMBERPAIRCOMPONENT_H

#include "atomParameterTable.h"
#include "energyExport.h"

#include <BALL/KERNEL/atomContainer.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>
#include <BALL/SCORING/COMMON/scoringComponent.h>

#include <memory>
#include <utility>
#include <vector>

namespace cpair::energy
{
  class PairEnergy;
  struct ComponentAccess;
}

/** What VDWComponent and ESScoringComponent share: one AMBER pair term between the two
    molecules of a scoring function, computed on working copies of them. The two components of
    one scoring function read the parameter files once between them; see those classes for the
    terms and their options. */
class CPAIR_ENERGY_EXPORT AmberPairComponent : public BALL::ScoringComponent
{
public:
  AmberPairComponent(const AmberPairComponent&) = delete;
  AmberPairComponent& operator=(const AmberPairComponent&) = delete;
  ~AmberPairComponent() override;

  /// Drops the working copies and the resolved parameters; the score becomes 0.
  void clear() override;

  /** Makes the working copies of the scoring function's two molecules, reads the options and
      the parameter files and resolves every atom's parameters for the term. Throws
      EnergyError for an unusable option, a missing file or an atom without parameters. */
  void setupLigand() override;

  /// Energy between all atoms of the two working copies at the molecules' current positions.
  double updateScore() override;

  /// Appends the pairs (a_i, b_j) that lie within the distance cutoff.
  virtual void getInterMoleculeAtomPairs(
    const BALL::AtomVector& receptor_atoms, const BALL::AtomVector& ligand_atoms,
    std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const;

  /** The parameters resolved at set-up for atoms of the working copies, in list order: those
      of the component's term, and the other term's too when the same files hold them (terms
      not resolved are 0). With pairTermSettings(), what AtomPairTerms needs to compute the same
      energy without BALL. Throws EnergyError before setupLigand() or for an atom that is not
      in the working copies. */
  std::vector<AtomParameters> resolvedParameters(const BALL::AtomVector& atoms) const;

  /// The settings read from the options at set-up (defaults before it).
  PairTermSettings pairTermSettings() const;

protected:
  /// The term a component computes.
  enum class Term
  {
    lennard_jones,
    coulomb
  };

  /** A component for `term`, attached to no scoring function; `class_name` names it in
      errors, `name` and `type_name` are BALL's component name and type name. */
  AmberPairComponent(Term term, const char* class_name, const char* name, const char* type_name);
  /// The same, attached to `sf` (not inserted into it: the caller does that).
  AmberPairComponent(BALL::ScoringFunction& sf, Term term, const char* class_name,
                     const char* name, const char* type_name);

  /** The term's energy (kcal/mol) between two lists of atoms of the working copies, at the
      positions they hold now. Either list may be empty; otherwise EnergyError before set-up. */
  double bindingEnergy_(const BALL::AtomVector& receptor_atoms,
                        const BALL::AtomVector& ligand_atoms);

  /// Working copy of the scoring function's first molecule (receptor side); null: none.
  std::unique_ptr<BALL::AtomContainer> receptor_copy_;
  /// Working copy of the second molecule (ligand side); null: none.
  std::unique_ptr<BALL::AtomContainer> ligand_copy_;

private:
  friend struct cpair::energy::ComponentAccess; // the other component finds what they share
  Term term_;
  const char* class_name_;
  std::unique_ptr<cpair::energy::PairEnergy> energy_;
};

#endif // CPAIR_ENERGY_AMBERPAIRCOMPONENT_H
