#ifndef CPAIR_ENERGY_PAIRKERNEL_H
#define CPAIR_ENERGY_PAIRKERNEL_H

// The loops over atom pairs: both terms in one pass over flat arrays. Two builds of the same
// loops, chosen at run time: one for any x86-64 (two doubles per SSE2 register) and one for
// processors with AVX2 and FMA (four doubles per register). Internal to the energy library.

#include <cstddef>

namespace cpair_energy::kernel
{
  /// Which terms a loop computes (bit set).
  enum Terms : unsigned
  {
    lennard_jones_term = 1U,
    coulomb_term = 2U,
  };

  /** The flat arrays one loop runs over. The b side is padded to a whole number of blocks of
      four atoms; the per-pair arrays are row-major over the padded b side, and padding pairs
      have zero parameters. */
  struct PairArrays
  {
    const double* ax;
    const double* ay;
    const double* az;
    std::size_t na;
    const double* bx;
    const double* by;
    const double* bz;
    std::size_t stride;  // padded b side, a multiple of block_size
    const double* r_ij2; // (R*_i + R*_j)^2, scaled; read with lennard_jones_term
    const double* eps_ij; // sqrt(eps_i eps_j); read with lennard_jones_term
    const double* qq_ij; // q_i q_j; read with coulomb_term
  };

  struct LoopSettings
  {
    double cutoff2;         // squared cutoff; infinity for none
    double limit;           // cap per atom pair of the Lennard-Jones energy; infinity for none
    bool distance_dependent; // eps(r) = 4r instead of 1
  };

  /// Raw sums: sum eps_ij ((R_ij/r)^12 - 2 (R_ij/r)^6), and sum q_i q_j / r^2 (distance
  /// dependent) or sum q_i q_j / r; terms not asked for are 0.
  struct LoopResult
  {
    double lennard_jones = 0.0;
    double coulomb = 0.0;
  };

  constexpr std::size_t block_size = 4;

  // Atoms closer than this (Angstrom) count as this far apart, so that coinciding atoms (two
  // rotamers of one position share their CB) give a huge but finite energy, not inf or NaN.
  constexpr double minimum_distance = 0.5;

  LoopResult runPortable(const PairArrays& arrays, const LoopSettings& settings, unsigned terms);

  /// True when this build has the AVX2 loops and the processor runs them.
  bool avx2Available();
  LoopResult runAvx2(const PairArrays& arrays, const LoopSettings& settings, unsigned terms);
}

#endif // CPAIR_ENERGY_PAIRKERNEL_H
