#ifndef CPAIR_ENERGY_PAIRENERGY_H
#define CPAIR_ENERGY_PAIRENERGY_H

// The two non-bonded terms between two lists of atoms whose parameters were resolved at
// set-up. Internal to the energy library.

#include "amberParameters.h"
#include "pairKernel.h"

#include <BALL/KERNEL/atom.h>
#include <BALL/MOLMEC/COMMON/atomVector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace cpair::energy
{
  /// Parameters of one atom: charge (e), Lennard-Jones R* (Angstrom) and sqrt(epsilon).
  struct AtomTerms
  {
    double charge = 0.0;
    double r_star = 0.0;
    double sqrt_epsilon = 0.0;
  };

  /// Per-atom parameters of one atom list, in list order.
  struct ParameterArrays
  {
    std::vector<double> charge, r_star, sqrt_epsilon;
  };

  /// What one evaluation reads.
  struct EvaluationInputs
  {
    const EnergySettings& settings;
    /// x of the a atoms, y, z, then x, y, z of the b atoms (padded): one flat buffer.
    const std::vector<double>& positions;
    /// Names the parameter arrays below: a new id whenever they are read again.
    std::uint64_t parameters_id;
    const ParameterArrays& a;
    const ParameterArrays& b;
  };

  /** The latest evaluation among the components of one scoring function, with every input it
      was computed from. Both terms come out of one pass over the atom pairs; the component
      that evaluates first at new positions computes both when it has the parameters of both,
      and the other takes its term from here instead of running the same loop again. A result
      is handed out only when the inputs its term depends on are equal bit for bit, so it is
      the number the asking component would have computed itself. */
  class EvaluationMemo
  {
  public:
    /// A parameters id not handed out before by this memo (never 0).
    std::uint64_t newParametersId() { return ++last_parameters_id_; }

    /// The stored value of `term` when it was computed from exactly these inputs.
    std::optional<double> find(kernel::Terms term, const EvaluationInputs& inputs);

    /// Records the result of an evaluation that computed `terms`.
    void store(unsigned terms, const EvaluationInputs& inputs, const kernel::LoopResult& result);

  private:
    bool sameParameters(kernel::Terms term, const EvaluationInputs& inputs) const;

    unsigned terms_ = 0;
    double cutoff_ = 0.0;
    double limit_ = 0.0;
    double radius_scaling_ = 0.0;
    bool distance_dependent_ = false;
    std::vector<double> positions_;
    std::uint64_t parameters_id_ = 0;
    ParameterArrays a_;
    ParameterArrays b_;
    // Parameters ids found equal, term by term, to the stored parameters (0: none), so that
    // the arrays are compared once per change rather than on every evaluation.
    std::uint64_t coulomb_match_id_ = 0;
    std::uint64_t lennard_jones_match_id_ = 0;
    std::uint64_t last_parameters_id_ = 0;
    kernel::LoopResult result_;
  };

  /// What the components of one scoring function share: the latest evaluation, and the
  /// parameter files read for their set-up.
  struct ComponentShare
  {
    EvaluationMemo memo;
    ParameterFiles files;
  };

  /** Energies between two atom lists. The parameters are looked up, and combined per atom pair,
      once per pair of lists: as long as a call passes the same atoms as the call before, only
      positions are read again, and the loops over atom pairs run on flat arrays, four atom
      pairs at a time. */
  class PairEnergy
  {
  public:
    /** `available`: the kernel::Terms whose parameters `terms` holds. With `share` held by
        another component too, every available term is computed on each pass and recorded in
        its memo. */
    PairEnergy(const EnergySettings& settings, std::unordered_map<const BALL::Atom*, AtomTerms> terms,
               unsigned available, std::shared_ptr<ComponentShare> share);

    /// sum eps_ij ((R_ij/r)^12 - 2 (R_ij/r)^6), each pair capped in the softened method; kcal/mol.
    double lennardJones(const BALL::AtomVector& a, const BALL::AtomVector& b);

    /// sum 332.0637 q_i q_j / (eps(r) r), eps(r) = 4r or 1; kcal/mol.
    double coulomb(const BALL::AtomVector& a, const BALL::AtomVector& b);

    /// The pairs of atoms of a and b that lie within the cutoff (all pairs without one).
    void pairsWithinCutoff(const BALL::AtomVector& a, const BALL::AtomVector& b,
                           std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const;

    /// The parameters of each atom of the list; EnergyError for an atom not resolved here.
    std::vector<AtomTerms> parametersOf(const BALL::AtomVector& atoms) const;

    /// The kernel::Terms whose parameters this engine holds.
    unsigned available() const { return available_; }

    const EnergySettings& settings() const { return settings_; }
    const std::shared_ptr<ComponentShare>& share() const { return share_; }

  private:
    /// True when the list holds the atoms of the last call, in the same order.
    static bool sameAtoms(const BALL::AtomVector& list, const std::vector<const BALL::Atom*>& atoms);
    /// Reads both lists' parameters and combines them per atom pair.
    void loadParameters(const BALL::AtomVector& a, const BALL::AtomVector& b);
    void loadSide(const BALL::AtomVector& list, std::vector<const BALL::Atom*>& atoms,
                  ParameterArrays& parameters) const;
    /// Reads the positions of both lists into the flat buffer.
    void prepare(const BALL::AtomVector& a, const BALL::AtomVector& b);
    double evaluate(const BALL::AtomVector& a, const BALL::AtomVector& b, kernel::Terms term);

    EnergySettings settings_;
    std::unordered_map<const BALL::Atom*, AtomTerms> terms_;
    unsigned available_;
    std::shared_ptr<ComponentShare> share_;
    bool avx2_ = false; // the processor runs the loops' AVX2 form
    bool parameters_current_ = false;
    std::uint64_t parameters_id_ = 0;
    std::vector<const BALL::Atom*> a_atoms_;
    std::vector<const BALL::Atom*> b_atoms_;
    ParameterArrays a_parameters_;
    ParameterArrays b_parameters_;
    std::size_t stride_ = 0; // b side padded to whole blocks
    // Padding atoms sit far away, with zero pair parameters: they contribute exactly zero.
    std::vector<double> positions_;
    // Per atom pair (i, j), row-major over the padded b side: R_ij^2 (scaled), eps_ij, q_i q_j.
    std::vector<double> r_ij2_;
    std::vector<double> eps_ij_;
    std::vector<double> qq_ij_;
  };
}

#endif // CPAIR_ENERGY_PAIRENERGY_H
