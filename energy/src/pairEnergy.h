#ifndef CPAIR_ENERGY_PAIRENERGY_H
#define CPAIR_ENERGY_PAIRENERGY_H

// The two non-bonded terms between two lists of atoms whose parameters were resolved at
// set-up. Internal to the energy library.

#include "amberParameters.h"

#include <BALL/KERNEL/atom.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>

#include <unordered_map>
#include <vector>

namespace cpair_energy
{
  /// Parameters of one atom: charge (e), Lennard-Jones R* (Angstrom) and sqrt(epsilon).
  struct AtomTerms
  {
    double charge = 0.0;
    double r_star = 0.0;
    double sqrt_epsilon = 0.0;
  };

  /** Energies between two atom lists. The parameters are looked up, and combined per atom pair,
      once per pair of lists: as long as a call passes the same atoms as the call before, only
      positions are read again, and the loops over atom pairs run on flat arrays, four atom
      pairs at a time. */
  class PairEnergy
  {
  public:
    PairEnergy(const EnergySettings& settings, std::unordered_map<const BALL::Atom*, AtomTerms> terms);

    /// sum eps_ij ((R_ij/r)^12 - 2 (R_ij/r)^6), each pair capped in the softened method; kcal/mol.
    double lennardJones(const BALL::AtomVector& a, const BALL::AtomVector& b);

    /// sum 332.0637 q_i q_j / (eps(r) r), eps(r) = 4r or 1; kcal/mol.
    double coulomb(const BALL::AtomVector& a, const BALL::AtomVector& b);

    /// The pairs of atoms of a and b that lie within the cutoff (all pairs without one).
    void pairsWithinCutoff(const BALL::AtomVector& a, const BALL::AtomVector& b,
                           std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const;

    const EnergySettings& settings() const { return settings_; }

  private:
    /// Flat arrays of one atom list; the b side is padded to whole blocks of four.
    struct Side
    {
      std::vector<const BALL::Atom*> atoms;
      std::vector<AtomTerms> terms;
      std::vector<double> x, y, z;
    };

    /// Reads positions; returns true when the atoms differ from the last call's.
    bool load(const BALL::AtomVector& list, Side& side, std::size_t padded_size) const;
    /// Reads both lists and, when their atoms changed, the per-pair parameters.
    void prepare(const BALL::AtomVector& a, const BALL::AtomVector& b);

    EnergySettings settings_;
    std::unordered_map<const BALL::Atom*, AtomTerms> terms_;
    Side a_;
    Side b_;
    std::size_t b_blocks_ = 0; // blocks of four b atoms
    bool pairs_current_ = false;
    bool avx2_ = false; // the processor runs the loops' AVX2 form
    // Per atom pair (i, j), row-major over the padded b side: R_ij^2 (scaled), eps_ij, q_i q_j.
    // Padding pairs have zero parameters and so contribute exactly zero.
    std::vector<double> r_ij2_;
    std::vector<double> eps_ij_;
    std::vector<double> qq_ij_;
  };
}

#endif // CPAIR_ENERGY_PAIRENERGY_H
