#ifndef CPAIR_ENERGY_SOLVATIONPAIRTERM_H
#define CPAIR_ENERGY_SOLVATIONPAIRTERM_H

#include "energyExport.h"
#include "solvationParameterTable.h"

#include <cstddef>
#include <vector>

/** The EEF1 solvation energy (Lazaridis & Karplus, Proteins 35:133-152, 1999) between one
    atom list (a) and another (b), for many placements of the two; free of BALL. Each atom i is
    desolvated by the volume of every atom j of the other list:

      E_ab = -sum_{i in a, j in b} (f_i(r) V_j + f_j(r) V_i),
      f_i(r) = dG_free_i / (2 pi^(3/2) lambda_i r^2) exp(-((r - R_i) / lambda_i)^2),

    with r = max(r_ij, minimum distance). Pairs beyond the cutoff add nothing; between
    switch_on and the cutoff the pair energy is multiplied by CHARMM's switching function
    (Brooks et al., J Comput Chem 4:187-217, 1983), so that pairs crossing the cutoff do not
    make the energy jump. A cutoff <= 0 means none; switch_on >= cutoff, a plain truncation.

    Bonded atoms: EEF1 leaves 1-2 and 1-3 pairs out of the sum, as the nonbonded exclusions of
    CHARMM; this term knows no bonds, so the caller builds its lists without such pairs.
    The reference part sum_i dG_ref_i of a list is referenceEnergy().

    Placements are laid out as for AtomPairTerms: 3 paddedCount(n) doubles, the x of every
    atom, then the y, then the z. Atoms that do not contribute (hydrogens) may be in the lists
    but cost time: leave them out. evaluate() may run on several threads at once.

    \code
    SolvationPairTerm term(table.settings(), side_chain, environment);
    const double energy = term.evaluate(side_chain_xyz, environment_xyz);
    \endcode */
class CPAIR_ENERGY_EXPORT SolvationPairTerm
{
public:
  /// The length of each coordinate block of a placement of `atoms` atoms (AtomPairTerms').
  static std::size_t paddedCount(std::size_t atoms);

  /// sum_i dG_ref_i over the list, kcal/mol: the reference part, independent of positions.
  static double referenceEnergy(const std::vector<SolvationParameters>& atoms);

  /// The pair energy of two atoms r Angstrom apart, kcal/mol (the form above, one pair).
  static double atomPair(const SolvationSettings& settings, const SolvationParameters& a,
                         const SolvationParameters& b, double r);

  /// Combines the parameters per atom pair: dG_free_i V_j / (2 pi^(3/2) lambda_i) both ways.
  SolvationPairTerm(const SolvationSettings& settings, const std::vector<SolvationParameters>& a,
                    const std::vector<SolvationParameters>& b);

  std::size_t aCount() const { return a_count_; }
  std::size_t bCount() const { return b_count_; }
  const SolvationSettings& settings() const { return settings_; }

  /// The energy with list a at `a_xyz` and list b at `b_xyz` (layout above), kcal/mol.
  double evaluate(const double* a_xyz, const double* b_xyz) const;

private:
  SolvationSettings settings_;
  std::size_t a_count_ = 0;
  std::size_t b_count_ = 0;
  std::size_t a_padded_ = 0;
  std::size_t b_padded_ = 0;
  // Per atom: R and 1/lambda (0 for an atom without dG_free).
  std::vector<double> a_radius_;
  std::vector<double> a_inverse_lambda_;
  std::vector<double> b_radius_;
  std::vector<double> b_inverse_lambda_;
  // Per atom pair (i, j), row-major: the prefactors of f_i V_j and f_j V_i.
  std::vector<double> a_by_b_;
  std::vector<double> b_by_a_;
};

#endif // CPAIR_ENERGY_SOLVATIONPAIRTERM_H
