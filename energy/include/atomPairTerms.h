#ifndef CPAIR_ENERGY_ATOMPAIRTERMS_H
#define CPAIR_ENERGY_ATOMPAIRTERMS_H

#include "atomParameterTable.h"
#include "energyExport.h"

#include <cstddef>
#include <vector>

/// The two terms between two atom lists, kcal/mol.
struct PairTerms
{
  double vdw = 0.0; ///< Lennard-Jones
  double es = 0.0;  ///< electrostatics, unweighted
};

/** Many placements of an atom list (the b side of AtomPairTerms), laid out once for
    AtomPairTerms::evaluateRow(): in blocks of placements near one another in space, with the
    bounds of each block. Read only once built: any number of threads may evaluate rows
    against one placement set at once. */
class CPAIR_ENERGY_EXPORT RowPlacements
{
public:
  /** `count` placements of `atoms` atoms; `xyz`: placement after placement, each atom as
      x, y, z (Angstrom), so 3 x atoms x count floats (else std::invalid_argument). */
  RowPlacements(std::size_t atoms, std::size_t count, const std::vector<float>& xyz);

  std::size_t atomCount() const { return atoms_; }
  std::size_t count() const { return count_; }

private:
  friend class AtomPairTerms;
  std::size_t atoms_ = 0;
  std::size_t count_ = 0;
  std::size_t blocks_ = 0;
  std::vector<double> columns_; // blocks of placements, coordinate by coordinate
  std::vector<float> float_columns_; // the same in float (the positions are floats)
  std::vector<std::size_t> order_;   // the placement in each slot of the blocks
  std::vector<double> centres_;      // per block and atom: centre of its positions (x, y, z)
  std::vector<double> radii_;        // and their largest distance from it
  std::vector<double> block_centres_; // per block: the same over all its atoms
  std::vector<double> block_radii_;
};

/** The two terms of VDWComponent and ESScoringComponent between one atom list (a) and another
    (b), for many placements of the two: the pair parameters are combined once, and each
    evaluation runs the components' own loops over atom pairs, so that the same positions give
    the components' numbers bit for bit. Free of BALL; evaluate() may run on several threads
    at once.

    A placement of n atoms is one array of 3 paddedCount(n) doubles: the x of every atom, then
    the y, then the z, each block padded past the n atoms with any finite values (they add
    nothing):

    \code
    AtomPairTerms terms(table.settings(), side_chain, environment);
    const PairTerms energy = terms.evaluate(side_chain_xyz, environment_xyz);
    \endcode */
class CPAIR_ENERGY_EXPORT AtomPairTerms
{
public:
  /// The length of each coordinate block of a placement of `atoms` atoms.
  static std::size_t paddedCount(std::size_t atoms);

  /** Combines the parameters per atom pair: R_ij^2 with R_ij = (R*_i + R*_j) x radius scaling,
      eps_ij = sqrt(eps_i) sqrt(eps_j), q_i q_j. */
  AtomPairTerms(const PairTermSettings& settings, const std::vector<AtomParameters>& a,
                const std::vector<AtomParameters>& b);

  std::size_t aCount() const { return a_count_; }
  std::size_t bCount() const { return b_count_; }
  const PairTermSettings& settings() const { return settings_; }

  /// Both terms with list a at `a_xyz` and list b at `b_xyz` (layout above).
  PairTerms evaluate(const double* a_xyz, const double* b_xyz) const;

  /** Both terms with list a at `a_xyz` (x, y, z of each atom: 3 aCount() floats) and list b
      at each placement k of `b`, into vdw[k] and es[k] (b.count() each): a whole row of a
      table in one pass, in float lanes (8 per AVX2 register) but for the electrostatics of
      strongly charged atom pairs, which take double distances and double lanes. Every value
      is within 2e-5 max(|E|, 1 kcal/mol) of evaluate() at the same positions; the cutoff
      decides each atom pair exactly as evaluate() does (placements with an atom pair too near
      the cutoff for single precision are computed again by evaluate()). Throws
      std::invalid_argument when `b` has another atom count than list b. */
  void evaluateRow(const float* a_xyz, const RowPlacements& b, float* vdw, float* es) const;

private:
  PairTermSettings settings_;
  std::size_t a_count_ = 0;
  std::size_t b_count_ = 0;
  std::size_t a_padded_ = 0;
  std::size_t b_padded_ = 0;
  bool avx2_ = false; // the processor runs the loops' AVX2 form
  // Per atom pair (i, j), row-major over the padded b side; padding pairs are zero.
  std::vector<double> r_ij2_;
  std::vector<double> eps_ij_;
  std::vector<double> qq_ij_;
  // The same per atom pair in the row form, listed per a atom i at [i b_count, (i + 1)
  // b_count), its weak pairs (|q_i q_j| small) first: the b atom, eps_ij R_ij^12 and
  // 2 eps_ij R_ij^6 in single precision, q_i q_j with the Coulomb factor in double and float.
  std::vector<unsigned> partner_;
  std::vector<unsigned> weak_; // per a atom
  std::vector<float> c12_;
  std::vector<float> c6_;
  std::vector<double> cq_;
  std::vector<float> spread_; // c12, -c6 and cq in float, each in a whole register's lanes
};

#endif // CPAIR_ENERGY_ATOMPAIRTERMS_H
