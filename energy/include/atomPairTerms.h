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
};

#endif // CPAIR_ENERGY_ATOMPAIRTERMS_H
