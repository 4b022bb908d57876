#ifndef CPAIR_PACK_ENERGYMODEL_H
#define CPAIR_PACK_ENERGYMODEL_H

// The energies of a packing problem computed in memory: conformer sets and the fixed
// environment taken from BALL once, into flat arrays, then unary energies and pair blocks
// from the energy library's pair loops. Everything after construction is free of BALL and
// const, so worker processes and threads may compute at once.

#include <atomPairTerms.h>
#include <atomParameterTable.h>
#include <packingPairTerms.h>

#include "conformerList.h"

#include <BALL/KERNEL/residue.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cpair::pack
{
  struct Point
  {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
  };

  /// A sphere holding a group of atoms; a negative radius holds none.
  struct Sphere
  {
    Point center;
    double radius = -1.0;
  };

  /// One entry of a pair block: a conformer of the rows' set and one of the columns' set.
  struct ConformerPair
  {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
  };

  /// The energy of one conformer with the fixed environment, kcal/mol.
  struct UnaryEnergy
  {
    double vdw = 0.0;
    double es = 0.0; ///< unweighted
  };

  /** The side-chain atoms (every atom but C, CA, N, H, O, HA, 1HA, 2HA, 3HA) of the conformers
      of one set, as the pair table scores them: parameters resolved on the first conformer,
      positions of every conformer in the layout of AtomPairTerms. */
  class ConformerAtoms
  {
  public:
    /** Throws PackError for an empty set, a conformer that lacks a side-chain atom of the first
        or has an atom that the first lacks (or one name twice), a position that is not finite,
        and an atom without parameters; the messages begin with `set_label` ("conformer set
        TYR of I:10"; empty: the set's first residue as BALL numbers it). */
    ConformerAtoms(const ConformerList& conformers, const AtomParameterTable& table,
                   bool neutral_ionic_groups = false, const std::string& set_label = "");
    /// The same of residues, each read by its atom names.
    ConformerAtoms(const std::vector<BALL::Residue>& conformers, const AtomParameterTable& table,
                   bool neutral_ionic_groups = false, const std::string& set_label = "");

    std::size_t atomCount() const { return parameters_.size(); }
    std::size_t conformerCount() const { return bounds_.size(); }
    const std::vector<AtomParameters>& parameters() const { return parameters_; }

    /// The side-chain atoms of one conformer: x, y, z blocks of AtomPairTerms::paddedCount().
    const double* positions(std::size_t conformer) const
    {
      return positions_.data() + conformer * 3 * padded_;
    }

    /// The same in single precision: x, y, z blocks of PackingPairTerms::floatPaddedCount().
    const float* floatPositions(std::size_t conformer) const
    {
      return float_positions_.data() + conformer * 3 * float_padded_;
    }

    /// The side-chain atoms of one conformer.
    const Sphere& bounds(std::size_t conformer) const { return bounds_[conformer]; }
    /// The side-chain atoms of every conformer.
    const Sphere& bounds() const { return all_; }

  private:
    std::size_t padded_ = 0;
    std::vector<AtomParameters> parameters_;
    std::vector<double> positions_;
    std::size_t float_padded_ = 0;
    std::vector<float> float_positions_;
    std::vector<Sphere> bounds_;
    Sphere all_;
  };

  /** A cell list over fixed points: a query visits the cells that the sphere touches, so it
      costs what lies near the sphere, not all points. */
  class PointGrid
  {
  public:
    PointGrid() = default;
    /// Points must be finite; `cell_size` <= 0 takes a default.
    PointGrid(const std::vector<Point>& points, double cell_size);

    /** The indices of the points p with |p - center|^2 <= radius^2 (computed as
        dx dx + dy dy + dz dz), ascending; every point for an infinite radius, none for a
        negative one. */
    void within(const Point& center, double radius, std::vector<std::uint32_t>& found) const;

  private:
    std::vector<Point> points_;
    Point origin_;
    double cell_ = 1.0;
    std::size_t dims_[3] = {0, 0, 0};
    std::vector<std::uint32_t> cell_start_; // per cell, into order_; one entry more
    std::vector<std::uint32_t> order_;      // point indices by cell
  };

  /** Whether atoms in the two spheres can come within `cutoff` of each other: always for a
      cutoff <= 0, never when either holds no atom; with a margin that rounding cannot cross. */
  bool spheresWithin(const Sphere& a, const Sphere& b, double cutoff);

  /// Residues and atoms of the environment that a query leaves out; both ascending.
  struct Exclusions
  {
    std::vector<std::uint32_t> residues;
    std::vector<std::uint32_t> atoms;
  };

  /// Environment atoms gathered for one conformer set, in the layout of AtomPairTerms.
  struct AtomList
  {
    std::vector<AtomParameters> parameters;
    std::vector<double> positions; ///< x, y, z blocks of AtomPairTerms::paddedCount()
  };

  /** The fixed part of a packing problem: every atom of the residues but the side chains of the
      packed ones, with the parameters of environmentParameters(). Parameters are resolved on
      each residue as it stands here (a packed residue
      by its backbone, a histidine among them named for the form its side chain had, HID, HIE
      or HIP), as the scoring-function path of `cpair pack` does. Residue k is residues[k]. */
  class FixedEnvironment
  {
  public:
    /** `cell_size` of the grid, best about the cutoff. Throws PackError for an atom without
        parameters or a position that is not finite. */
    FixedEnvironment(const std::vector<const BALL::Residue*>& residues,
                     const std::set<const BALL::Residue*>& packed, const AtomParameterTable& table,
                     double cell_size);

    /** As above; `resolved` then sees, once, the atoms in environment order as their
        parameters were resolved (a packed residue's atoms in a copy of its backbone, valid
        during the call only), so that other terms resolve theirs the same way. With
        `neutral_ionic_groups` the charges are those of ionicChargeShift(). */
    FixedEnvironment(const std::vector<const BALL::Residue*>& residues,
                     const std::set<const BALL::Residue*>& packed, const AtomParameterTable& table,
                     double cell_size,
                     const std::function<void(const std::vector<const BALL::Atom*>&)>& resolved,
                     bool neutral_ionic_groups = false);

    std::size_t atomCount() const { return positions_.size(); }
    /// The residues given generic (element-based) parameters: "ZYB A:1 (18 atoms)".
    const std::vector<std::string>& assumed() const { return assumed_; }
    const Point& position(std::uint32_t atom) const { return positions_[atom]; }
    const AtomParameters& parameters(std::uint32_t atom) const { return parameters_[atom]; }
    std::uint32_t residueOf(std::uint32_t atom) const { return residues_[atom]; }

    /** What the environment of a position at residue k leaves out: the residue's own atoms and
        the atoms of other residues bonded to it (the neighbours' C and N, a disulfide
        partner's SG). */
    Exclusions exclusionsOf(std::uint32_t residue) const;

    /// The atoms within `radius` of `center` (as PointGrid::within) that are not excluded.
    std::vector<std::uint32_t> within(const Point& center, double radius,
                                      const Exclusions& excluded) const;

    /// The atoms, in the given order, as one list for the pair loops.
    AtomList gather(const std::vector<std::uint32_t>& atoms) const;

  private:
    std::vector<Point> positions_;
    std::vector<AtomParameters> parameters_;
    std::vector<std::uint32_t> residues_;
    std::vector<std::vector<std::uint32_t>> bonded_; // per residue, ascending
    std::vector<std::string> assumed_;
    PointGrid grid_;
  };

  /** Unary energies and pair blocks with one set of options: the numbers of
      ConformerPairEnergyCalculator and of the scoring-function path, from the same loops;
      with a repulsion form, the van der Waals term of PackingPairTerms instead of the plain
      12-6 (the electrostatics unchanged). */
  class EnergyModel
  {
  public:
    EnergyModel(const PairTermSettings& settings, double es_weight,
                std::optional<RepulsionSettings> repulsion = std::nullopt);

    const PairTermSettings& settings() const { return settings_; }
    double esWeight() const { return es_weight_; }
    const std::optional<RepulsionSettings>& repulsion() const { return repulsion_; }

    /** Whether atoms in the two spheres can come within the cutoff of each other: always
        without a cutoff, never when either holds no atom. When false, every atom pair lies
        beyond the cutoff by a margin that rounding cannot cross, so the energy is exactly 0. */
    bool withinReach(const Sphere& a, const Sphere& b) const;

    /** The environment atoms that can come within the cutoff of the set's side chains (all
        without a cutoff), leaving out what `excluded` names, in environment order. */
    AtomList environmentOf(const ConformerAtoms& set, const FixedEnvironment& environment,
                           const Exclusions& excluded) const;

    /// Per conformer of the set, both terms with the environment atoms.
    std::vector<UnaryEnergy> unary(const ConformerAtoms& set, const AtomList& environment) const;

    /** vdW + es_weight x ES of every conformer pair, rows x columns floats, row-major
        (rows.conformerCount() x columns.conformerCount()). With the packing repulsion the
        loop runs in float lanes (PackingPairTerms::evaluateFloat): what the solver reads.
        `row_kept` / `column_kept`, when given (one flag per conformer), leave the pairs of a
        conformer not kept at 0 without computing them. */
    void pairBlock(const ConformerAtoms& rows, const ConformerAtoms& columns, float* totals,
                   const std::vector<char>* row_kept = nullptr,
                   const std::vector<char>* column_kept = nullptr,
                   const PackingPairTerms* prepared = nullptr) const;

    /** The entries `at` of pairBlock()'s block, the same numbers: `totals[k]` for `at[k]`.
        For a few conformer pairs of a block, without the block's work. */
    void pairsAt(const ConformerAtoms& rows, const ConformerAtoms& columns,
                 const std::vector<ConformerPair>& at, float* totals,
                 const PackingPairTerms* prepared = nullptr) const;

    /** The packing pair terms that pairBlock() builds for the two sets' atom parameters (null
        without a repulsion form). They depend on the parameters alone: a caller may build them
        once for all blocks whose sets have the same parameters and pass them as `prepared`. */
    std::unique_ptr<PackingPairTerms> pairTerms(const ConformerAtoms& rows,
                                                const ConformerAtoms& columns) const;

    /** The same block as two: vdW, and es_weight x ES (the table's components layout); in
        double lanes always, as a solution is scored. */
    void pairBlockComponents(const ConformerAtoms& rows, const ConformerAtoms& columns,
                             float* vdw, float* es) const;

  private:
    /// unary() with the packing terms: several conformers a pass, out-of-reach atoms skipped.
    void unaryInPasses(const PackingPairTerms& terms, const ConformerAtoms& set,
                       const AtomList& environment, std::vector<UnaryEnergy>& energies) const;
    template <typename Terms, typename Store>
    void forEachPair(const Terms& terms, const ConformerAtoms& rows,
                     const ConformerAtoms& columns, const Store& store, bool float_lanes,
                     const std::vector<char>* row_kept, const std::vector<char>* column_kept) const;
    template <typename Store>
    void forEachPair(const ConformerAtoms& rows, const ConformerAtoms& columns,
                     const Store& store, bool float_lanes,
                     const std::vector<char>* row_kept = nullptr,
                     const std::vector<char>* column_kept = nullptr,
                     const PackingPairTerms* prepared = nullptr) const;
    /// Conformer i of `rows` with conformer j of `columns` in double lanes, 0 out of reach.
    template <typename Terms>
    PairTerms pairOf(const Terms& terms, const ConformerAtoms& rows, std::size_t i,
                     const ConformerAtoms& columns, std::size_t j) const;

    PairTermSettings settings_;
    double es_weight_ = 1.0;
    std::optional<RepulsionSettings> repulsion_;
  };
}

#endif // CPAIR_PACK_ENERGYMODEL_H
