#include "eef1SolvationComponent.h"

#include "energyError.h"
#include "workingCopies.h"

#include <BALL/KERNEL/atomContainer.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

namespace
{
  constexpr const char* component_class = "EEF1SolvationComponent";

  /// The contributing atoms of a molecule (ranks, parameters); none for a null molecule.
  void resolve(const SolvationParameterTable& table, const BALL::AtomContainer* molecule,
               std::size_t& atom_count, std::vector<std::size_t>& ranks,
               std::vector<SolvationParameters>& parameters)
  {
    atom_count = 0;
    ranks.clear();
    parameters.clear();
    if (molecule == nullptr)
    {
      return;
    }
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = molecule->beginAtom(); +atom; ++atom)
    {
      atoms.push_back(&*atom);
    }
    atom_count = atoms.size();
    const std::vector<SolvationParameters> all =
      table.lookup(atoms, SolvationParameterTable::OtherAtoms::ignore);
    // Ranks are positions among all atoms, not among the kept ones: if the second and third of
    // three atoms contribute, the ranks are 1 and 2. They come out ascending, which gather()
    // relies on.
    for (std::size_t k = 0; k < all.size(); ++k)
    {
      if (all[k].contributes())
      {
        ranks.push_back(k);
        parameters.push_back(all[k]);
      }
    }
  }
}

EEF1SolvationComponent::EEF1SolvationComponent()
{
  setName("eef1-solvation");
  type_name_ = "EEF1";
}

EEF1SolvationComponent::EEF1SolvationComponent(BALL::ScoringFunction& sf)
  : BALL::ScoringComponent(sf)
{
  setName("eef1-solvation");
  type_name_ = "EEF1";
}

EEF1SolvationComponent::~EEF1SolvationComponent() = default;

void EEF1SolvationComponent::clear()
{
  // Without the term, updateScore() throws until setupLigand() has run again.
  term_.reset();
  receptor_ = Side{};
  ligand_ = Side{};
  score_ = 0.0;
}

void EEF1SolvationComponent::setupLigand()
{
  BALL::ScoringFunction& function = cpair::energy::owningScoringFunction(*this, component_class);
  const SolvationParameterTable table(*function.getOptionsToModify());
  Side receptor;
  Side ligand;
  std::vector<SolvationParameters> receptor_parameters;
  std::vector<SolvationParameters> ligand_parameters;
  resolve(table, function.getFirstMolecule(), receptor.atom_count, receptor.ranks,
          receptor_parameters);
  resolve(table, function.getSecondMolecule(), ligand.atom_count, ligand.ranks, ligand_parameters);
  receptor.xyz.assign(3 * SolvationPairTerm::paddedCount(receptor.ranks.size()), 0.0);
  ligand.xyz.assign(3 * SolvationPairTerm::paddedCount(ligand.ranks.size()), 0.0);
  term_.emplace(table.settings(), receptor_parameters, ligand_parameters);
  receptor_ = std::move(receptor);
  ligand_ = std::move(ligand);
}

void EEF1SolvationComponent::gather(const BALL::AtomContainer* molecule, Side& side,
                                    const char* which)
{
  const std::size_t padded = SolvationPairTerm::paddedCount(side.ranks.size());
  std::size_t rank = 0;
  std::size_t next = 0;
  if (molecule != nullptr)
  {
    for (auto atom = molecule->beginAtom(); +atom; ++atom, ++rank)
    {
      // Atoms and ranks advance together in a single pass. Since the ranks ascend, only the next
      // one has to be compared, and the bound stops the test once all are found.
      if (next < side.ranks.size() && side.ranks[next] == rank)
      {
        const BALL::Vector3& position = atom->getPosition();
        side.xyz[next] = position.x;
        side.xyz[padded + next] = position.y;
        side.xyz[2 * padded + next] = position.z;
        ++next;
      }
    }
  }
  // The walk counts every atom, contributing or not, so an added or removed atom is noticed even
  // if it has no parameters. A null molecule counts 0 and passes if it was null at set-up.
  if (rank != side.atom_count)
  {
    throw EnergyError(__FILE__, __LINE__,
                      std::string(component_class) + ": the " + which + " molecule has "
                        + std::to_string(rank) + " atoms, " + std::to_string(side.atom_count)
                        + " at setupLigand()");
  }
}

double EEF1SolvationComponent::updateScore()
{
  BALL::ScoringFunction& function = cpair::energy::owningScoringFunction(*this, component_class);
  if (!term_)
  {
    throw EnergyError(__FILE__, __LINE__,
                      std::string(component_class) + ": energy asked for before setupLigand()");
  }
  gather(function.getFirstMolecule(), receptor_, "first");
  gather(function.getSecondMolecule(), ligand_, "second");
  score_ = term_->evaluate(receptor_.xyz.data(), ligand_.xyz.data());
  return score_;
}
