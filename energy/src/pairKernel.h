#ifndef CPAIR_ENERGY_PAIRKERNEL_H
#define CPAIR_ENERGY_PAIRKERNEL_H

// The loops over atom pairs: both terms in one pass over flat arrays. Two builds of the same
// loops, chosen at run time: one for any x86-64 (two doubles per SSE2 register) and one for
// processors with AVX2 and FMA (four doubles per register). Internal to the energy library.

#include <cstddef>

namespace cpair::energy::kernel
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
  // Above it every term is the exact formula. At 0.01 A the largest AMBER pair of protein
  // atoms (two sulphurs, eps 0.25, R_ij 4 A) gives 4e30 kcal/mol, so even a whole side chain of
  // coinciding pairs stays finite in single precision (3.4e38), in which the table path
  // computes its van der Waals term and writes its components; at 0.002 A that pair alone
  // would not.
  constexpr double minimum_distance = 0.01;

  /// Copies of each weak pair's parameters, so that the loops read them as whole registers.
  constexpr std::size_t spread_lanes = 8;

  /// Placements of the b side that one row pass takes at once.
  constexpr std::size_t row_block = 16;

  /** The flat arrays of one row pass: one placement of the a side against many placements of
      the b side. The b placements come in blocks of row_block: block q, atom j, coordinate c,
      placement l at columns[((q nb + j) 3 + c) row_block + l], in double and in float.

      The atom pairs of each a atom i are listed at [i nb, (i + 1) nb): first the weak pairs
      (weak[i] of them), then the others, each with the b atom's index and its parameters.
      Weak pairs run in float lanes throughout, the others with double distances and double
      electrostatics (see rowLoop). */
  struct RowArrays
  {
    const double* ax;
    const double* ay;
    const double* az;
    const float* fax;
    const float* fay;
    const float* faz;
    std::size_t na;
    std::size_t nb;
    const double* columns;
    const float* fcolumns;
    const double* centres; // per block q and b atom j: the centre of its placements (x, y, z)
    const double* radii;   // and the largest distance of one of them from it
    const double* block_centres; // per block q: the same over all its atoms (x, y, z)
    const double* block_radii;
    std::size_t blocks;
    const unsigned* partner; // the b atom of each listed pair
    const unsigned* weak;    // per a atom: its weak pairs, listed first
    const float* c12;  // eps_ij R_ij^12
    const float* c6;   // 2 eps_ij R_ij^6
    const double* cq;  // q_i q_j times the Coulomb factor: 332.0637/4 (over r^2) or 332.0637
    const float* spread; // per listed pair: c12, -c6, cq in float, each spread_lanes times
    float* vdw;        // out: blocks x row_block sums
    double* es;
    float* near;       // out: per placement, the least (r^2 - cutoff^2)^2 of the weak pairs of
                       // it and of the placements that share its lane (float)
  };

  struct RowSettings
  {
    double cutoff2;          // the double loops' squared cutoff; infinity for none
    float limit;             // cap per atom pair of the Lennard-Jones energy; infinity for none
    bool distance_dependent; // es sums cq / r^2, else cq / r
  };

  void rowPortable(const RowArrays& arrays, const RowSettings& settings);
  void rowAvx2(const RowArrays& arrays, const RowSettings& settings);

  LoopResult runPortable(const PairArrays& arrays, const LoopSettings& settings, unsigned terms);

  /// True when this build has the AVX2 loops and the processor runs them.
  bool avx2Available();
  LoopResult runAvx2(const PairArrays& arrays, const LoopSettings& settings, unsigned terms);
}

#endif // CPAIR_ENERGY_PAIRKERNEL_H
