#ifndef CPAIR_PACK_PACKINGTERMS_H
#define CPAIR_PACK_PACKINGTERMS_H

// The terms that packing adds to the pair energy of the table: EEF1 solvation (Lazaridis and
// Karplus 1999), explicit hydrogen bonds and the wall of polar contacts shorter than a hydrogen
// bond, each pairwise, so that they split into a unary part (a conformer with the fixed
// environment) and a pair part (two conformers). Built from BALL once; the compute functions
// touch no BALL object.

#include "energyModel.h"
#include "packProblem.h"

#include <hydrogenBondTerm.h>
#include <packingPairTerms.h>
#include <solvationPairTerm.h>
#include <solvationParameterTable.h>

#include <BALL/DATATYPE/options.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace cpair::pack
{
  /// The terms per conformer with the fixed environment, unweighted, kcal/mol.
  struct ExtraUnary
  {
    double solvation = 0.0; ///< the side chain's reference solvation plus its desolvation
    double hydrogen_bonds = 0.0;
    double polar_contacts = 0.0; ///< kcal/mol: polar_pair_cap per contact (part of the vdw)
  };

  /** Two N or O heavy atoms nearer than any hydrogen bond (RepulsionSettings::polar_contact)
      pay polar_pair_cap each; what `repulsion` sets (none, or polar_contact <= 0: no such
      term). Neither DNA nor waters are hydrogen-bond sites, so only this keeps a side chain's
      N or O off theirs. */
  struct PolarContactWall
  {
    double distance = 0.0; ///< Angstrom
    double penalty = 0.0;  ///< kcal/mol per contact

    static PolarContactWall of(const std::optional<RepulsionSettings>& repulsion);
    bool active() const { return distance > 0.0 && penalty > 0.0; }
  };

  /** The fixed environment's side of PackingTerms: the parameters read once from the options,
      the polar contacts' wall, and the environment atoms' solvation parameters, hydrogen-bond
      sites and N and O atoms. One serves the PackingTerms of any conformers at the same
      positions (a solution scored again). */
  class PackingEnvironment
  {
  public:
    explicit PackingEnvironment(const BALL::Options& options,
                                const PolarContactWall& polar_wall = {});

    const PolarContactWall& polarWall() const { return polar_wall_; }

    /// Takes the fixed environment's atoms, in its order (FixedEnvironment's hook).
    void take(const std::vector<const BALL::Atom*>& atoms);

  private:
    friend class PackingTerms;

    /// One environment site, with its atom in the environment and where it sits.
    struct Site
    {
      std::uint32_t atom = 0; ///< environment index: its residue decides what is left out
      Point at;
      HydrogenBondSiteList site; ///< one donor or one acceptor
    };

    SolvationParameterTable solvation_table_;
    HydrogenBondTerm hydrogen_bonds_;
    std::vector<SolvationParameters> solvation_; ///< per environment atom
    std::vector<Site> sites_;
    PolarContactWall polar_wall_;
    std::vector<char> polar_; ///< per environment atom: an N or an O
  };

  class PackingTerms
  {
  public:
    /** `sets[p][s]` are the conformer atoms of position p's set s as the energy model holds
        them (for their bounding spheres); `environment` has taken, or will take, the fixed
        environment's atoms. Throws PackError for a side-chain heavy atom without solvation
        parameters. */
    PackingTerms(const std::vector<Position>& positions,
                 const std::vector<std::vector<ConformerAtoms>>& sets,
                 std::shared_ptr<const PackingEnvironment> environment);

    /** The terms of every conformer of the set with the environment; `environment` as the
        energy model's (its grid and exclusions), `excluded` the position's. Without
        `with_solvation` (a weight of 0) the solvation is left at 0, uncomputed. */
    std::vector<ExtraUnary> unary(std::size_t position, std::size_t set,
                                  const FixedEnvironment& environment,
                                  const Exclusions& excluded, std::uint32_t own_residue,
                                  bool with_solvation = true) const;

    /** Adds `solvation_weight` x solvation + `hbond_weight` x hydrogen bonds of every conformer
        pair of the two sets to `totals` (row-major); the pairs of a conformer not kept (flags as
        EnergyModel::pairBlock takes them) stay as they are. */
    void addPairs(std::size_t first, std::size_t first_set, std::size_t second,
                  std::size_t second_set, double solvation_weight, double hbond_weight,
                  double* totals, const std::vector<char>* row_kept = nullptr,
                  const std::vector<char>* column_kept = nullptr) const;

    /// The same for the conformer pairs `at` only: `values[k]` gets the terms of `at[k]`.
    void addPairsAt(std::size_t first, std::size_t first_set, std::size_t second,
                    std::size_t second_set, double solvation_weight, double hbond_weight,
                    const std::vector<ConformerPair>& at, double* values) const;

    /** Adds the polar contacts' wall (PolarContactWall) of every conformer pair of the two
        sets to `totals`, as addPairs does; nothing when the wall is not active. */
    void addPolarContacts(std::size_t first, std::size_t first_set, std::size_t second,
                          std::size_t second_set, double* totals,
                          const std::vector<char>* row_kept = nullptr,
                          const std::vector<char>* column_kept = nullptr) const;

    /// The same for the conformer pairs `at` only: `values[k]` gets the wall of `at[k]`.
    void addPolarContactsAt(std::size_t first, std::size_t first_set, std::size_t second,
                            std::size_t second_set, const std::vector<ConformerPair>& at,
                            double* values) const;

  private:
    class PairExtra;

    /// The heavy side-chain atoms of a set that carry solvation parameters, and its sites.
    struct SetTerms
    {
      std::vector<SolvationParameters> parameters;
      std::size_t padded = 0;
      std::vector<double> positions; ///< per conformer x, y, z blocks of `padded`
      double reference = 0.0;        ///< sum of the atoms' reference solvation
      std::vector<HydrogenBondSiteList> sites; ///< per conformer
      std::size_t polar_count = 0;             ///< N and O side-chain atoms per conformer
      std::vector<Point> polar;                ///< per conformer, polar_count points
    };

    /// The wall of conformer r of the first set with conformer c of the second.
    double polarContacts(const ConformerAtoms& row_atoms, const ConformerAtoms& column_atoms,
                         const SetTerms& rows, const SetTerms& columns, std::size_t r,
                         std::size_t c) const;

    std::shared_ptr<const PackingEnvironment> environment_;
    const std::vector<std::vector<ConformerAtoms>>& sets_;
    std::vector<std::vector<SetTerms>> terms_;
  };
}

#endif // CPAIR_PACK_PACKINGTERMS_H
