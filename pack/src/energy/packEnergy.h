#ifndef CPAIR_PACK_PACKENERGY_H
#define CPAIR_PACK_PACKENERGY_H

// The energies of a packing run's conformers: each conformer's side chain with the fixed
// environment (unary) and the conformers of two positions with each other (pairs). Built
// once from the structure with BALL; the compute functions touch no BALL object, so forked
// workers and threads may call them.

#include "energyModel.h"
#include "packProblem.h"
#include "packScore.h"
#include "packSettings.h"

#include <packingPairTerms.h>

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/system.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <optional>
#include <vector>

namespace cpair::pack
{
  /// What the packing energy holds beside the pair energy of the table.
  struct PackEnergyTerms
  {
    float es_weight = 1.0F;
    /// Weights on the pair parts of EEF1 solvation and hydrogen bonds; 0 leaves a term out.
    double solvation_weight = 0.0;
    double hbond_weight = 0.0;
    /// Van der Waals with the packing repulsion (PackingPairTerms); none: the plain 12-6.
    std::optional<RepulsionSettings> repulsion;
    /// Electrostatics with the ionic groups neutral (ionicChargeShift()).
    bool neutral_ionic_groups = false;
    /// The structure's waters in the fixed environment; false: left out.
    bool waters = true;
  };

  /// The terms of a run: its electrostatics weight times the screening, and the rest as set.
  PackEnergyTerms energyTermsOf(const PackSettings& settings);

  /// A conformer's energy with the fixed environment of its position, every term unweighted,
  /// kcal/mol; solvation and hydrogen bonds are 0 for a term left out.
  struct RawTerms
  {
    double vdw = 0.0;
    double es = 0.0;
    double solvation = 0.0;       ///< the side chain's reference solvation and its desolvation
    double hydrogen_bonds = 0.0;
  };

  /** A unary job's result travels between processes as doubles, raw_terms_doubles per
      conformer in RawTerms' order; these two are the only readers and writers of that layout. */
  inline constexpr std::size_t raw_terms_doubles = 4;
  void storeRawTerms(const RawTerms& terms, std::size_t conformer, double* values);
  RawTerms loadRawTerms(const double* values, std::size_t conformer);

  class PackEnergies
  {
  public:
    /** Resolves the parameters of every side-chain atom of every conformer and of the fixed
        environment: every atom of the structure's residues (protein, caps, nucleic acids,
        waters, ions, ligands) but the side chains of the packed positions. Throws PackError naming the atom for one without parameters. */
    PackEnergies(const BALL::System& structure, const std::vector<Position>& positions,
                 const BALL::Options& options, float es_weight);

    /// With the terms of `terms` (PackEnergyTerms).
    PackEnergies(const BALL::System& structure, const std::vector<Position>& positions,
                 const BALL::Options& options, const PackEnergyTerms& terms);
    /** The energies of other conformers at the positions of `fixed_from` (the same residues in
        the same order; PackError otherwise), sharing its parameters and fixed environment:
        the numbers a new PackEnergies over the same structure and options would give, without
        reading and resolving all of that again. `fixed_from` may go before this one. */
    PackEnergies(const PackEnergies& fixed_from, const std::vector<Position>& positions);
    PackEnergies(const PackEnergies&) = delete;
    PackEnergies& operator=(const PackEnergies&) = delete;
    ~PackEnergies();

    /** What the user should know of the fixed environment: the ligands given generic
        parameters, and the residues left out with the reason (at most one line each). */
    std::vector<std::string> notes() const;

    /// The distance cutoff in force, Angstrom (<= 0: none).
    double cutoff() const;

    /// Doubles that unary() writes for a set: raw_terms_doubles per conformer.
    std::size_t unarySize(std::size_t position, std::size_t set) const;

    /** The RawTerms of every conformer of the set with the fixed environment of its position
        (all of it but the position's own residue and the atoms bonded to it), stored with
        storeRawTerms(); loadRawTerms() reads them back. */
    void unary(std::size_t position, std::size_t set, double* output) const;

    /** The pair energies (van der Waals + weighted electrostatics, as 'cpair table' writes
        them, plus the weighted packing terms) of every conformer of the first set with every
        one of the second, row-major. `first_kept` / `second_kept`, when given (a flag per
        conformer of the set), leave the pairs of the conformers not kept at 0 uncomputed. */
    void pairs(std::size_t first, std::size_t first_set, std::size_t second,
               std::size_t second_set, double* output,
               const std::vector<char>* first_kept = nullptr,
               const std::vector<char>* second_kept = nullptr) const;

    /** The entries `at` of pairs()' block, the same numbers: `output[k]` for `at[k]`. For a
        few conformer pairs of a block, without the block's work. */
    void pairsAt(std::size_t first, std::size_t first_set, std::size_t second,
                 std::size_t second_set, const std::vector<ConformerPair>& at,
                 double* output) const;

    /** Builds, once per kind of set pair (the atom parameters of both sets), the set-up that
        pairs() and pairsAt() would build for each of these blocks (position, set, position,
        set, the first as rows); they then share it. Not thread-safe: call it before the
        computing starts. */
    void prepareBlocks(const std::vector<std::array<std::size_t, 4>>& blocks);

    /** The same pair energies term by term, per conformer pair (row-major), each with its
        weight; they add up to what pairs() writes. */
    std::vector<TermEnergies> pairTerms(std::size_t first, std::size_t first_set,
                                        std::size_t second, std::size_t second_set) const;

  private:
    struct Fixed;
    struct Model;
    std::unique_ptr<Model> model_;
  };
}

#endif // CPAIR_PACK_PACKENERGY_H
