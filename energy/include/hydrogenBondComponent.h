#ifndef CPAIR_ENERGY_HYDROGENBONDCOMPONENT_H
#define CPAIR_ENERGY_HYDROGENBONDCOMPONENT_H

#include "energyExport.h"
#include "hydrogenBondSites.h"
#include "hydrogenBondTerm.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/DATATYPE/string.h>
#include <BALL/KERNEL/atomContainer.h>
#include <BALL/SCORING/COMMON/scoringComponent.h>

#include <memory>
#include <optional>
#include <vector>

/** Explicit hydrogen-bond energy (HydrogenBondTerm) between the two molecules of a scoring
    function, named "hydrogen-bonds": the polar hydrogens of each with the acceptors of the
    other, sites as HydrogenBondSites resolves them. kcal/mol. */
class CPAIR_ENERGY_EXPORT HydrogenBondComponent : public BALL::ScoringComponent
{
public:
  /// Option keys read from the scoring function's options.
  struct CPAIR_ENERGY_EXPORT Option
  {
    static const BALL::String WELL_DEPTH;           ///< "hbond_well_depth": D0, kcal/mol
    static const BALL::String EQUILIBRIUM_DISTANCE; ///< "hbond_equilibrium_distance": R0, A
    static const BALL::String SWITCH_ON;            ///< "hbond_switch_on", Angstrom
    static const BALL::String CUTOFF;               ///< "hbond_cutoff", Angstrom
  };

  /// Defaults of the keys above (those of HydrogenBondSettings).
  struct CPAIR_ENERGY_EXPORT DefaultOptions
  {
    static const float WELL_DEPTH;           ///< 8.0 kcal/mol
    static const float EQUILIBRIUM_DISTANCE; ///< 2.8 Angstrom
    static const float SWITCH_ON;            ///< 3.5 Angstrom
    static const float CUTOFF;               ///< 4.0 Angstrom
  };

  /** The settings the keys give (absent ones: defaults). Throws EnergyError for a value that
      is not a number or that HydrogenBondTerm refuses. */
  static HydrogenBondSettings readSettings(const BALL::Options& options);

  /// A component attached to no scoring function.
  HydrogenBondComponent();
  /// A component attached to `sf` (not inserted into it: the caller does that).
  explicit HydrogenBondComponent(BALL::ScoringFunction& sf);
  HydrogenBondComponent(const HydrogenBondComponent&) = delete;
  HydrogenBondComponent& operator=(const HydrogenBondComponent&) = delete;
  ~HydrogenBondComponent() override;

  /// Drops the working copies and the sites; the score becomes 0.
  void clear() override;

  /** Copies the two molecules, reads the options and resolves the sites of both. Throws
      EnergyError for an unusable option. */
  void setupLigand() override;

  /// Energy between the two molecules at their current positions.
  double updateScore() override;

protected:
  /// Working copies of the scoring function's molecules (receptor, ligand side); null: none.
  std::unique_ptr<BALL::AtomContainer> receptor_copy_;
  std::unique_ptr<BALL::AtomContainer> ligand_copy_;

private:
  std::optional<HydrogenBondTerm> term_;
  std::vector<HydrogenBondSiteAtoms> receptor_sites_;
  std::vector<HydrogenBondSiteAtoms> ligand_sites_;
};

#endif // CPAIR_ENERGY_HYDROGENBONDCOMPONENT_H
