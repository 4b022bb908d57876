#ifndef CPAIR_ENERGY_PACKINGPAIRTERMS_H
#define CPAIR_ENERGY_PACKINGPAIRTERMS_H

#include "atomPairTerms.h"
#include "energyExport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/** The van der Waals form for packing rigid, discrete rotamers: the 12-6 potential from
    `onset` x R_ij outward (its attraction kept whole), and below that the potential's tangent
    at the onset, a linear repulsion, each atom pair capped at `cap`. With u = r / R_ij and
    f = onset:

      E(r) = eps_ij (u^-12 - 2 u^-6)                                  for u >= f
      E(r) = min(cap, eps_ij (f^-12 - 2 f^-6 + 12 (f^-13 - f^-7) (f - u)))   for u < f

    Pairs with a polar atom (a hydrogen of R* below 1 A: AMBER's H, HO, HS; or a charge of
    0.3 e or more either way: N, O, carbonyl and guanidinium C) keep the plain 12-6 below the
    onset too, capped at `polar_cap`: between them the electrostatics would pull the pair
    through a softened wall. Continuous with its
    first derivative at the onset. The plain 12-6 punishes a ring a few
    degrees off its crystal place with several kcal/mol per atom pair; a rotamer library only
    samples every few degrees, so packers soften the repulsion below contact (SCWRL and FASPR:
    linear, capped per pair). */
struct RepulsionSettings
{
  double onset = 0.8; ///< fraction of R_ij below which the repulsion is linear, in (0, 1)
  /// per atom pair, kcal/mol; > 0 (with the table's softened method, the lower of the two)
  double cap = 10.0;
  /** per atom pair that keeps the plain wall, kcal/mol; > 0. Higher than `cap`: capped at 10,
      a guanidinium N went to 2.30 A of a thymine O4 in 1A1F, its electrostatics paying for the
      wall; at 30 no side-chain heavy atom comes within 2.5 A of the DNA (pooled chi1 / chi1+2
      over the structure set: 0.843 / 0.720 at 10, 0.838 / 0.710 at 30, 0.835 / 0.705 at 100).
      The lower of the two caps is not used: a plain wall is never softer than a softened one. */
  double polar_cap = 30.0;
  /** per atom pair of two polar atoms (a polar hydrogen and an acceptor, two of N and O),
      kcal/mol; > 0. Such a pair closer than any hydrogen bond (ND1 of a histidine 2.07 A from
      a DNA phosphate O in 1A1F, its hydrogen 1 A from the O) then costs more than a rotamer
      that avoids it, which at 30 the electrostatics and a metal's pull could pay for. */
  double polar_pair_cap = 100.0;
  /** Angstrom: two N or O heavy atoms closer than this, nearer than any hydrogen bond, pay
      polar_pair_cap on top of their wall; the packer adds it outside the pair loops
      (PackingTerms). <= 0: none. The wall alone let an ARG NH1 sit 2.30 A from a thymine O4
      and 2.37 A from a water in 1A1F (a guanidinium's other rotamers cost more in rotamer
      term and neighbours). At 2.5 the crystals' own short contacts (2.2-2.5 A, 0-15 per
      structure of the recovery set) lost rotamers: pooled chi1 0.855 against 0.859 at 2.4
      and 2.3 (--expand-sd graded); at 2.2 the O4 contact came back. */
  double polar_contact = 2.4;
};

/** The pair energy of packing between one atom list (a) and another (b): van der Waals in the
    form of RepulsionSettings and the electrostatics of AtomPairTerms (the same cutoff,
    dielectric and radius scaling from PairTermSettings), for many placements of the two.
    Placements are laid out as for AtomPairTerms; free of BALL; evaluate() may run on several
    threads at once.

    \code
    PackingPairTerms terms(table.settings(), RepulsionSettings{}, side_chain, environment);
    const PairTerms energy = terms.evaluate(side_chain_xyz, environment_xyz);
    \endcode */
class CPAIR_ENERGY_EXPORT PackingPairTerms
{
public:
  /** The van der Waals energy of two atoms r Angstrom apart, kcal/mol: the form above with
      R_ij = (R*_i + R*_j) x radius scaling and eps_ij = sqrt(eps_i) sqrt(eps_j), r at least
      the loops' minimum distance; 0 beyond the cutoff. */
  static double atomPair(const PairTermSettings& settings, const RepulsionSettings& repulsion,
                         const AtomParameters& a, const AtomParameters& b, double r);

  /** Throws EnergyError for an onset outside (0, 1) or a cap that is not positive. Without
      `float_lanes` only the double forms may be called (the float tables are not built). */
  PackingPairTerms(const PairTermSettings& settings, const RepulsionSettings& repulsion,
                   const std::vector<AtomParameters>& a, const std::vector<AtomParameters>& b,
                   bool float_lanes = true);

  /// How many placements the many-placement forms compute in one pass.
  static constexpr std::size_t placements_at_once = 4;

  std::size_t aCount() const { return a_count_; }
  std::size_t bCount() const { return b_count_; }

  /// Both terms with list a at `a_xyz` and list b at `b_xyz` (AtomPairTerms' layout).
  PairTerms evaluate(const double* a_xyz, const double* b_xyz) const;

  /** evaluate() of `count` placements, list a at `a_xyz` with list b at b_xyz[k], into
      terms[k]: each the very number evaluate() gives for it, placements_at_once at a time.
      Only the atoms of list a at `a_rows` (ascending, `a_row_count` of them) are taken: every
      other one must be beyond the cutoff of every atom of list b in each placement of the
      same pass by more than rounding can cross (such atoms add exact zeros). Where
      `a_row_placements` is given, row r is taken only in the placements of the pass whose
      bit (k - the pass's first) is set in a_row_placements[r]: in the others it must be as
      far. */
  void evaluate(const double* a_xyz, const double* const* b_xyz, std::size_t count,
                const std::uint32_t* a_rows, std::size_t a_row_count, PairTerms* terms,
                const std::uint8_t* a_row_placements = nullptr) const;

  /// The padded count of the float layout: AtomPairTerms' layout in blocks of 8 floats.
  static std::size_t floatPaddedCount(std::size_t atoms);

  /** evaluate() in single precision, twice the lanes: positions in the float layout, each
      term within about 1e-6 of evaluate()'s relative to the magnitudes of its atom pairs. */
  PairTerms evaluateFloat(const float* a_xyz, const float* b_xyz) const;

  /** evaluateFloat() of `count` placements, list a at a_xyz[k] with list b at b_xyz[k], into
      terms[k]: each the very number evaluateFloat() gives for it, computed several at a
      time. */
  void evaluateFloat(const float* const* a_xyz, const float* const* b_xyz, std::size_t count,
                     PairTerms* terms) const;

  /** The same, where `a_rows[k]` (for a list a of up to 64 atoms) has bit i clear only where
      atom i of list a at a_xyz[k] is beyond the cutoff of every atom of list b at b_xyz[k] by
      more than rounding can cross: such atoms, which add exact zeros, are skipped. */
  void evaluateFloat(const float* const* a_xyz, const float* const* b_xyz, std::size_t count,
                     const std::uint64_t* a_rows, PairTerms* terms) const;

private:
  PairTermSettings settings_;
  RepulsionSettings repulsion_;
  std::size_t a_count_ = 0;
  std::size_t b_count_ = 0;
  std::size_t a_padded_ = 0;
  std::size_t b_padded_ = 0;
  bool avx2_ = false; // the processor runs the loop's AVX2 form
  // The 12-6 and its slope at the onset (units of eps): constants of the loop, computed once.
  double plain_at_onset_ = 0.0;
  double slope_at_onset_ = 0.0;
  std::size_t b_float_padded_ = 0;
  std::size_t a_float_padded_ = 0;
  // The tables below in single precision, over the float layout's padded b side.
  std::vector<float> float_tables_; // r_ij2, inverse_r_ij, eps_ij, qq_ij, cap_ij, each a x b
  // Per atom pair (i, j), row-major over the padded b side; padding pairs are zero.
  std::vector<double> r_ij2_;
  std::vector<double> inverse_r_ij_;
  std::vector<double> eps_ij_;
  std::vector<double> qq_ij_;
  std::vector<double> cap_ij_;
};

#endif // CPAIR_ENERGY_PACKINGPAIRTERMS_H
