#ifndef CPAIR_ENERGY_EEF1SOLVATIONCOMPONENT_H
#define CPAIR_ENERGY_EEF1SOLVATIONCOMPONENT_H

#include "energyExport.h"
#include "solvationPairTerm.h"

#include <BALL/SCORING/COMMON/scoringComponent.h>

#include <cstddef>
#include <optional>
#include <vector>

/** The EEF1 solvation energy (Lazaridis & Karplus, Proteins 35:133-152, 1999) between the two
    molecules of a scoring function, named "eef1-solvation": the pair part of SolvationPairTerm
    (its form, cutoff and switching) between every atom of the first molecule and every atom
    of the second, with the parameters of SolvationParameterTable.

    The reference part sum_i dG_ref_i is left out: it belongs to each molecule alone and does
    not change with their placement. Atoms of residues that are not amino acids (water, ions,
    ligands) carry no EEF1 parameters and count as zero; hydrogens count as zero.

    Options: the keys of SolvationParameterTable::Option ("eef1_param_file", "eef1_cutoff",
    "eef1_switch_on"). */
class CPAIR_ENERGY_EXPORT EEF1SolvationComponent : public BALL::ScoringComponent
{
public:
  /// A component attached to no scoring function.
  EEF1SolvationComponent();
  /// A component attached to `sf` (not inserted into it: the caller does that).
  explicit EEF1SolvationComponent(BALL::ScoringFunction& sf);
  EEF1SolvationComponent(const EEF1SolvationComponent&) = delete;
  EEF1SolvationComponent& operator=(const EEF1SolvationComponent&) = delete;
  ~EEF1SolvationComponent() override;

  /// Drops the resolved parameters; the score becomes 0.
  void clear() override;

  /** Reads the options and the parameter file and resolves the atoms of both molecules.
      Throws EnergyError for an unusable option, a missing file or a heavy atom of an amino
      acid without a param19 type. */
  void setupLigand() override;

  /** The energy (kcal/mol) at the molecules' current positions. Throws EnergyError when a
      molecule's atom count changed since setupLigand(). */
  double updateScore() override;

private:
  /// The atoms of one molecule that take part: their ranks in atom iteration.
  struct Side
  {
    std::size_t atom_count = 0;
    std::vector<std::size_t> ranks;
    std::vector<double> xyz; // SolvationPairTerm layout
  };

  void gather(const BALL::AtomContainer* molecule, Side& side, const char* which);

  Side receptor_;
  Side ligand_;
  std::optional<SolvationPairTerm> term_;
};

#endif // CPAIR_ENERGY_EEF1SOLVATIONCOMPONENT_H
