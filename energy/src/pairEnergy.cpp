#include "pairEnergy.h"

#include "energyError.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cpair::energy
{
  namespace
  {
    // Coulomb's constant in kcal Angstrom / (mol e^2), as AMBER uses it.
    constexpr double coulomb_constant = 332.0637;

    double cutoffSquared(const PairTermSettings& settings)
    {
      return settings.distance_cutoff > 0.0 ? settings.distance_cutoff * settings.distance_cutoff
                                            : INFINITY;
    }

    // The plain method has no cap: min() with infinity keeps the loop free of branches.
    double lennardJonesLimit(const PairTermSettings& settings)
    {
      return settings.vdw_method == 1 ? settings.vdw_softening_limit : INFINITY;
    }

    /// Equal bit for bit (so -0 differs from 0, and NaN equals the same NaN).
    bool sameBits(const std::vector<double>& one, const std::vector<double>& other)
    {
      // The empty case is split off because data() of an empty vector may be null, which memcmp
      // must not be given even for zero bytes.
      return one.size() == other.size()
             && (one.empty()
                 || std::memcmp(one.data(), other.data(), one.size() * sizeof(double)) == 0);
    }

    // Writes atoms.size() entries per axis and no more, so the padding entries behind the b atoms
    // keep the far-off value that loadParameters gave them.
    void readPositions(const std::vector<const BALL::Atom*>& atoms, double* x, double* y,
                       double* z)
    {
      for (std::size_t i = 0; i < atoms.size(); ++i)
      {
        const BALL::Vector3& position = atoms[i]->getPosition();
        x[i] = position.x;
        y[i] = position.y;
        z[i] = position.z;
      }
    }

    bool sameBits(double one, double other)
    {
      return std::memcmp(&one, &other, sizeof one) == 0;
    }

  }

  std::optional<double> EvaluationMemo::find(kernel::Terms term, const EvaluationInputs& inputs)
  {
    if ((terms_ & term) == 0 || !sameBits(inputs.settings.pair_terms.distance_cutoff, cutoff_)
        || !sameBits(inputs.positions, positions_))
    {
      return std::nullopt;
    }
    if (term == kernel::coulomb_term)
    {
      if (inputs.settings.pair_terms.distance_dependent_dielectric != distance_dependent_)
      {
        return std::nullopt;
      }
    }
    else if (!sameBits(lennardJonesLimit(inputs.settings.pair_terms), limit_)
             || !sameBits(inputs.settings.pair_terms.vdw_radius_scaling, radius_scaling_))
    {
      return std::nullopt;
    }
    if (inputs.parameters_id != parameters_id_)
    {
      std::uint64_t& match =
        term == kernel::coulomb_term ? coulomb_match_id_ : lennard_jones_match_id_;
      if (match != inputs.parameters_id)
      {
        if (!sameParameters(term, inputs))
        {
          return std::nullopt;
        }
        match = inputs.parameters_id;
      }
    }
    return term == kernel::coulomb_term ? result_.coulomb : result_.lennard_jones;
  }

  // Compares just the arrays the term is computed from. Lists of different length count as
  // different, because sameBits checks sizes first.
  bool EvaluationMemo::sameParameters(kernel::Terms term, const EvaluationInputs& inputs) const
  {
    if (term == kernel::coulomb_term)
    {
      return sameBits(inputs.a.charge, a_.charge) && sameBits(inputs.b.charge, b_.charge);
    }
    return sameBits(inputs.a.r_star, a_.r_star) && sameBits(inputs.b.r_star, b_.r_star)
           && sameBits(inputs.a.sqrt_epsilon, a_.sqrt_epsilon)
           && sameBits(inputs.b.sqrt_epsilon, b_.sqrt_epsilon);
  }

  void EvaluationMemo::store(unsigned terms, const EvaluationInputs& inputs,
                             const kernel::LoopResult& result)
  {
    terms_ = 0; // nothing is handed out from a half-made copy
    cutoff_ = inputs.settings.pair_terms.distance_cutoff;
    limit_ = lennardJonesLimit(inputs.settings.pair_terms);
    radius_scaling_ = inputs.settings.pair_terms.vdw_radius_scaling;
    distance_dependent_ = inputs.settings.pair_terms.distance_dependent_dielectric;
    positions_ = inputs.positions;
    if (inputs.parameters_id != parameters_id_)
    {
      parameters_id_ = 0;
      a_ = inputs.a;
      b_ = inputs.b;
      parameters_id_ = inputs.parameters_id;
      coulomb_match_id_ = 0;
      lennard_jones_match_id_ = 0;
    }
    result_ = result;
    terms_ = terms;
  }

  PairEnergy::PairEnergy(const EnergySettings& settings,
                         std::unordered_map<const BALL::Atom*, AtomTerms> terms,
                         unsigned available, std::shared_ptr<ComponentShare> share)
    : settings_(settings), terms_(std::move(terms)), available_(available),
      share_(std::move(share)), avx2_(kernel::avx2Available())
  {
  }

  bool PairEnergy::sameAtoms(const BALL::AtomVector& list,
                             const std::vector<const BALL::Atom*>& atoms)
  {
    // The size test must come first: this form of std::equal reads as many elements from list as
    // atoms has. Atoms are compared by address, which is enough because terms_ is keyed by address
    // and stays as constructed.
    return atoms.size() == list.size() && std::equal(atoms.begin(), atoms.end(), list.begin());
  }

  std::vector<AtomTerms> PairEnergy::parametersOf(const BALL::AtomVector& atoms) const
  {
    std::vector<AtomTerms> parameters;
    parameters.reserve(atoms.size());
    for (const BALL::Atom* atom : atoms)
    {
      const auto found = terms_.find(atom);
      if (found == terms_.end())
      {
        throw EnergyError(__FILE__, __LINE__,
                          "atom '" + std::string(atom->getName()) + "' of residue "
                            + residueLabel(*atom)
                            + " is not an atom of the component's working copies");
      }
      parameters.push_back(found->second);
    }
    return parameters;
  }

  void PairEnergy::loadSide(const BALL::AtomVector& list, std::vector<const BALL::Atom*>& atoms,
                            ParameterArrays& parameters) const
  {
    atoms.clear();
    parameters = ParameterArrays();
    for (const AtomTerms& terms : parametersOf(list))
    {
      parameters.charge.push_back(terms.charge);
      parameters.r_star.push_back(terms.r_star);
      parameters.sqrt_epsilon.push_back(terms.sqrt_epsilon);
    }
    // Filled after the lookup, which can throw; until then the list stays empty.
    atoms.assign(list.begin(), list.end());
  }

  void PairEnergy::loadParameters(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    parameters_current_ = false; // nothing half-loaded survives an error
    a_atoms_.clear();
    b_atoms_.clear();
    loadSide(a, a_atoms_, a_parameters_);
    loadSide(b, b_atoms_, b_parameters_);
    const std::size_t na = a_atoms_.size();
    const std::size_t nb = b_atoms_.size();
    stride_ = (nb + kernel::block_size - 1) / kernel::block_size * kernel::block_size;
    positions_.assign(3 * (na + stride_), 1.0e6);
    const bool lennard_jones = (available_ & kernel::lennard_jones_term) != 0;
    const bool coulomb = (available_ & kernel::coulomb_term) != 0;
    r_ij2_.assign(lennard_jones ? na * stride_ : 0, 0.0);
    eps_ij_.assign(lennard_jones ? na * stride_ : 0, 0.0);
    qq_ij_.assign(coulomb ? na * stride_ : 0, 0.0);
    const double scaling = settings_.pair_terms.vdw_radius_scaling;
    const ParameterArrays& pa = a_parameters_;
    const ParameterArrays& pb = b_parameters_;
    for (std::size_t i = 0; i < na; ++i)
    {
      for (std::size_t j = 0; j < nb; ++j)
      {
        if (lennard_jones)
        {
          const double r_ij = (pa.r_star[i] + pb.r_star[j]) * scaling;
          r_ij2_[i * stride_ + j] = r_ij * r_ij;
          eps_ij_[i * stride_ + j] = pa.sqrt_epsilon[i] * pb.sqrt_epsilon[j];
        }
        if (coulomb)
        {
          qq_ij_[i * stride_ + j] = pa.charge[i] * pb.charge[j];
        }
      }
    }
    parameters_id_ = share_ ? share_->memo.newParametersId() : 0;
    parameters_current_ = true;
  }

  void PairEnergy::prepare(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    // After a failed load the flag is still false, so the next call loads again even for the same
    // atoms.
    if (!parameters_current_ || !sameAtoms(a, a_atoms_) || !sameAtoms(b, b_atoms_))
    {
      loadParameters(a, b);
    }
    const std::size_t na = a_atoms_.size();
    double* ax = positions_.data();
    readPositions(a_atoms_, ax, ax + na, ax + 2 * na);
    // The b side starts behind the three runs of na values. With na = 2 and stride 4, its x, y and
    // z begin at 6, 10 and 14 of 18 values.
    double* bx = ax + 3 * na;
    readPositions(b_atoms_, bx, bx + stride_, bx + 2 * stride_);
  }

  double PairEnergy::evaluate(const BALL::AtomVector& a, const BALL::AtomVector& b,
                              kernel::Terms term)
  {
    if ((available_ & term) == 0)
    {
      throw EnergyError(__FILE__, __LINE__, "energy term asked for without its parameters");
    }
    prepare(a, b);
    const EvaluationInputs inputs{settings_, positions_, parameters_id_, a_parameters_,
                                  b_parameters_};
    // The memo only pays when another component shares it.
    const bool shared = share_ && share_.use_count() > 1;
    if (shared)
    {
      if (const auto known = share_->memo.find(term, inputs))
      {
        return *known;
      }
    }
    const unsigned terms = shared ? available_ : static_cast<unsigned>(term);
    const std::size_t na = a_atoms_.size();
    const double* ax = positions_.data();
    const double* bx = ax + 3 * na;
    const kernel::PairArrays arrays{ax,          ax + na,        ax + 2 * na,  na,
                                    bx,          bx + stride_,   bx + 2 * stride_, stride_,
                                    r_ij2_.data(), eps_ij_.data(), qq_ij_.data()};
    const kernel::LoopSettings loop{cutoffSquared(settings_.pair_terms),
                                    lennardJonesLimit(settings_.pair_terms),
                                    settings_.pair_terms.distance_dependent_dielectric};
    kernel::LoopResult result =
      avx2_ ? kernel::runAvx2(arrays, loop, terms) : kernel::runPortable(arrays, loop, terms);
    // The distance-dependent dielectric eps(r) = 4r: the loop summed q_i q_j / r^2.
    result.coulomb *= settings_.pair_terms.distance_dependent_dielectric
                        ? coulomb_constant / 4.0
                        : coulomb_constant;
    if (shared)
    {
      share_->memo.store(terms, inputs, result);
    }
    return term == kernel::coulomb_term ? result.coulomb : result.lennard_jones;
  }

  double PairEnergy::lennardJones(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    return evaluate(a, b, kernel::lennard_jones_term);
  }

  double PairEnergy::coulomb(const BALL::AtomVector& a, const BALL::AtomVector& b)
  {
    return evaluate(a, b, kernel::coulomb_term);
  }

  void PairEnergy::pairsWithinCutoff(const BALL::AtomVector& a, const BALL::AtomVector& b,
                                     std::vector<std::pair<BALL::Atom*, BALL::Atom*>>& pairs) const
  {
    const double cutoff = settings_.pair_terms.distance_cutoff;
    for (BALL::Atom* atom_a : a)
    {
      for (BALL::Atom* atom_b : b)
      {
        if (cutoff <= 0.0
            || atom_a->getPosition().getSquareDistance(atom_b->getPosition()) <= cutoff * cutoff)
        {
          pairs.emplace_back(atom_a, atom_b);
        }
      }
    }
  }
}
