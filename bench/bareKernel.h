#ifndef CPAIR_BENCH_BAREKERNEL_H
#define CPAIR_BENCH_BAREKERNEL_H

// The two energy terms of the library written as plain float loops over flat arrays: the
// ceiling for what one conformer pair can cost. AMBER Lennard-Jones
// eps_ij ((R_ij/r)^12 - 2 (R_ij/r)^6) with R_ij = R*_i + R*_j and eps_ij = sqrt(eps_i eps_j), and
// Coulomb 332.0637 q_i q_j / (4 r^2) (distance-dependent dielectric), both cut at r > cutoff.
// Like the library (energy/src/pairKernel.h), atoms closer than 0.01 A count as 0.01 A apart.
//
// bareKernel.cpp is compiled twice: with the library's own flags (namespace `portable`) and
// with -march=native (namespace `native`).

#include <cstddef>
#include <string>
#include <vector>

namespace cpair_bench
{
  /// Squared distance (A^2) below which atoms count as this far apart, as in the library.
  constexpr float minimum_distance2 = 0.01F * 0.01F;

  /// AMBER terms of one atom.
  struct AtomParameters
  {
    float charge = 0.0F;       ///< e
    float r_star = 0.0F;       ///< Angstrom
    float epsilon = 0.0F;      ///< kcal/mol
  };

  /** The side-chain atoms of a conformer set as flat float arrays. Row layout
      ([conformer][atom], atoms padded to `stride` with far-away dummies) for the pair kernel;
      column layout ([atom][conformer]) for the row kernel. */
  struct KernelSet
  {
    std::size_t atoms = 0;      ///< side-chain atoms per conformer
    std::size_t stride = 0;     ///< atoms rounded up to a multiple of 8
    std::size_t conformers = 0;
    std::vector<float> x, y, z;       ///< [conformer * stride + atom]
    std::vector<float> cx, cy, cz;    ///< [atom * conformers + conformer]
  };

  /// Pair parameters of two side chains, [i * stride_b + j]; padding entries are 0.
  struct PairParameters
  {
    std::size_t rows = 0;
    std::size_t stride = 0;
    std::vector<float> c12;     ///< eps_ij R_ij^12, kcal/mol A^12
    std::vector<float> c6;      ///< 2 eps_ij R_ij^6, kcal/mol A^6
    std::vector<float> cq;      ///< 332.0637 q_i q_j / 4, kcal/mol A^2
  };

  PairParameters makePairParameters(const std::vector<AtomParameters>& a,
                                    const std::vector<AtomParameters>& b, std::size_t stride_b);

  /** Fills a KernelSet from positions of the side-chain atoms: `positions[c][k]` is the k-th
      side-chain atom of conformer c, as x, y, z. */
  KernelSet makeKernelSet(const std::vector<std::vector<float>>& positions);
}

#define CPAIR_BENCH_KERNEL_DECLARATIONS                                                        \
  /** Energies of conformer a_index of `a` against conformer b_index of `b`, kcal/mol. */     \
  void pairEnergy(const KernelSet& a, std::size_t a_index, const KernelSet& b,                \
                  std::size_t b_index, const PairParameters& p, float cutoff2, double& vdw,   \
                  double& es);                                                                \
  /** One table row with the pair kernel: every conformer of b against a_index. */            \
  void rowByPairs(const KernelSet& a, std::size_t a_index, const KernelSet& b,                \
                  const PairParameters& p, float cutoff2, float* vdw, float* es);             \
  /** The same row, vectorised over the conformers of b (column layout). */                   \
  void rowByColumns(const KernelSet& a, std::size_t a_index, const KernelSet& b,              \
                    const PairParameters& p, float cutoff2, float* vdw, float* es);

namespace cpair_bench
{
  namespace portable
  {
    CPAIR_BENCH_KERNEL_DECLARATIONS
  }
  namespace native
  {
    CPAIR_BENCH_KERNEL_DECLARATIONS
  }
}

#endif // CPAIR_BENCH_BAREKERNEL_H
