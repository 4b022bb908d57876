#ifndef CPAIR_ENERGY_PACKINGKERNEL_H
#define CPAIR_ENERGY_PACKINGKERNEL_H

// The loop of the packing pair energy (PackingPairTerms): van der Waals with the linear
// repulsion below the onset, and the electrostatics, over flat arrays laid out as the table's
// loops have them (pairKernel.h). Two builds, chosen at run time as the table's loops are.
// Internal to the energy library.

#include <cstddef>
#include <cstdint>

namespace cpair::energy::packing_kernel
{
  /** Atoms closer than this (A) are taken as this far apart, in both terms. The table keeps
      exact energies down to a hundredth of an Angstrom; the packing energy caps the repulsion
      per atom pair, so below contact nothing would hold back the electrostatics of two
      opposite charges, which grows as 1/r^2: at 0.01 A the optimum of bpti became a heap of
      overlapping side chains at -1700 kcal/mol. */
  constexpr double minimum_distance = 0.5;

  /** The flat arrays one loop runs over, in double (Arrays) or in float (FloatArrays). The b
      side is padded to a whole number of blocks; the per-pair arrays are row-major over it. */
  template <typename Real>
  struct LaneArrays
  {
    const Real* ax;
    const Real* ay;
    const Real* az;
    std::size_t na;
    const Real* bx;
    const Real* by;
    const Real* bz;
    std::size_t stride;       // padded b side (AtomPairTerms::paddedCount in double, a
                              // multiple of float_block_size in float)
    const Real* r_ij2;        // R_ij^2
    const Real* inverse_r_ij; // 1 / R_ij; 0 where R_ij is 0
    const Real* eps_ij;       // 0 where R_ij is 0, and for padding pairs
    const Real* qq_ij;
    const Real* cap_ij;       // per atom pair: the repulsion's cap, or none (infinity)
  };

  using Arrays = LaneArrays<double>;

  struct Settings
  {
    double cutoff2;          // squared cutoff; infinity for none
    double onset;            // f
    double at_onset;         // f^-12 - 2 f^-6
    double slope;            // 12 (f^-13 - f^-7)
    bool distance_dependent; // eps(r) = 4r instead of 1
  };

  /// Raw sums: the van der Waals energy, and sum q_i q_j / r^2 (distance dependent) or / r.
  struct Result
  {
    double vdw = 0.0;
    double coulomb = 0.0;
  };

  Result runPortable(const Arrays& arrays, const Settings& settings);
  /// Only where pairKernel.h's avx2Available() holds (else the portable build).
  Result runAvx2(const Arrays& arrays, const Settings& settings);

  /// The float lanes' block: both sides of FloatArrays are padded to a multiple of it.
  constexpr std::size_t float_block_size = 8;

  /// Arrays as above in single precision, for the packing's many conformer pairs.
  using FloatArrays = LaneArrays<float>;

  /** The loop in float lanes, the lanes' sums added in double: within about 1e-6 of the
      double loop relative to the terms' magnitudes, at twice its lanes. */
  Result runFloatPortable(const FloatArrays& arrays, const Settings& settings);
  Result runFloatAvx2(const FloatArrays& arrays, const Settings& settings);

  /// How many placements the float loop takes at once.
  constexpr std::size_t many_placements = 4;

  /** Placements of the same two lists: list a at a_xyz[k] (x, y, z blocks of `a_padded`
      floats) with list b at b_xyz[k] (blocks of FloatArrays::stride), k < count. */
  struct FloatPlacements
  {
    const float* a_xyz[many_placements];
    const float* b_xyz[many_placements];
    std::size_t count;    // 1 to many_placements
    std::size_t a_padded; // a multiple of float_block_size
    /** Bit i clear: atom i of list a adds nothing in any placement (every atom of b beyond
        the cutoff), so the loop skips it. Only for lists a of up to 64 atoms. */
    std::uint64_t a_rows;
  };

  /** The float loop for each placement, `results[k]` bit for bit what runFloat*() gives for
      placement k alone; the per-pair arrays are read once for all. FloatArrays' positions are
      not read. */
  void runFloatManyPortable(const FloatArrays& arrays, const FloatPlacements& at,
                            const Settings& settings, Result* results);
  void runFloatManyAvx2(const FloatArrays& arrays, const FloatPlacements& at,
                        const Settings& settings, Result* results);

  /** Placements of list b against list a at one place (Arrays' a side; its b positions are
      not read): list b at b_xyz[k] (blocks of Arrays::stride doubles), k < count. Only the
      atoms of list a at `a_rows` (ascending, `a_row_count` of them) are taken, each in the
      placements whose bits are set in `a_row_placements[r]` (bit k for placement k), or in
      all where that is null: the others must add nothing (every atom of b beyond the
      cutoff). */
  struct Placements
  {
    const double* b_xyz[many_placements];
    std::size_t count; // 1 to many_placements
    const std::uint32_t* a_rows;
    std::size_t a_row_count;
    const std::uint8_t* a_row_placements;
  };

  /** The double loop for each placement, `results[k]` bit for bit what run*() gives for
      placement k alone; the per-pair arrays and list a are read once for all. */
  void runManyPortable(const Arrays& arrays, const Placements& at, const Settings& settings,
                       Result* results);
  void runManyAvx2(const Arrays& arrays, const Placements& at, const Settings& settings,
                   Result* results);
}

#endif // CPAIR_ENERGY_PACKINGKERNEL_H
