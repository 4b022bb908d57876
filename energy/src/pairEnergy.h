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

  /** Energies between two atom lists. The per-atom parameters are looked up once per list: as
      long as a call passes the same atoms as the call before, only positions are read again. */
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
    /// Flat arrays of one atom list.
    struct Side
    {
      std::vector<const BALL::Atom*> atoms;
      std::vector<double> x, y, z, charge, r_star, sqrt_epsilon;
    };

    void load(const BALL::AtomVector& list, Side& side) const;

    EnergySettings settings_;
    std::unordered_map<const BALL::Atom*, AtomTerms> terms_;
    Side a_;
    Side b_;
  };
}

#endif // CPAIR_ENERGY_PAIRENERGY_H
