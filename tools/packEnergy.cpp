#include "packEnergy.h"

#include "commandLine.h"
#include "rotamerSets.h"

#include <conformerPairEnergyCalculator.h>
#include <esScoringComponent.h>
#include <vdwComponent.h>

#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/bond.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

#include <map>
#include <memory>

namespace cpair_cli::pack
{
  namespace
  {

    /// The AMBER name of a histidine's form, from the ring hydrogens it carries.
    std::string histidineForm(const BALL::Residue& residue)
    {
      const bool delta = residue.getAtom("HD1") != nullptr;
      const bool epsilon = residue.getAtom("HE2") != nullptr;
      return delta && epsilon ? "HIP" : (delta ? "HID" : "HIE");
    }

    /// The atoms outside `residue` bonded to one of its atoms.
    std::set<const BALL::Atom*> bondedNeighbours(const BALL::Residue& residue)
    {
      std::set<const BALL::Atom*> neighbours;
      for (auto atom = residue.beginAtom(); +atom; ++atom)
      {
        for (auto bond = atom->beginBond(); +bond; ++bond)
        {
          const BALL::Atom* partner = bond->getPartner(*atom);
          if (partner != nullptr && partner->getResidue() != &residue)
          {
            neighbours.insert(partner);
          }
        }
      }
      return neighbours;
    }

    double rawScore(const BALL::ScoringFunction& function, const char* name)
    {
      const BALL::ScoringComponent* component = function.getComponent(BALL::String(name));
      return component != nullptr ? component->getRawScore() : 0.0;
    }
  }

  void buildEnvironment(const std::vector<const BALL::Residue*>& residues,
                        const std::set<const BALL::Residue*>& packed, const Position& position,
                        double cutoff, BALL::Molecule& environment)
  {
    const BALL::Residue& own = *position.residue;
    const std::set<const BALL::Atom*> bonded = bondedNeighbours(own);
    const double reach = static_cast<double>(position.reach) + cutoff;
    std::map<const BALL::Chain*, BALL::Chain*> chains;
    for (const BALL::Residue* residue : residues)
    {
      if (residue == &own)
      {
        continue;
      }
      const bool stripped = packed.count(residue) > 0;
      std::vector<const BALL::Atom*> kept;
      for (auto atom = residue->beginAtom(); +atom; ++atom)
      {
        if ((stripped && isSideChainAtom(atom->getName())) || bonded.count(&*atom) > 0)
        {
          continue;
        }
        if (cutoff > 0.0 && atom->getPosition().getDistance(position.center) > reach)
        {
          continue;
        }
        kept.push_back(&*atom);
      }
      if (kept.empty())
      {
        continue;
      }
      auto copy = std::make_unique<BALL::Residue>(*residue, false);
      if (stripped && residue->getName() == "HIS")
      {
        copy->setName(histidineForm(*residue));
      }
      for (const BALL::Atom* atom : kept)
      {
        copy->insert(*copyAtom(*atom));
      }
      BALL::Chain*& chain = chains[residue->getChain()];
      if (chain == nullptr)
      {
        const BALL::Chain* source = residue->getChain();
        auto created = std::make_unique<BALL::Chain>(source != nullptr ? source->getName() : "A");
        chain = created.get();
        environment.insert(*created.release());
      }
      chain->insert(*copy.release());
    }
  }

  std::vector<UnaryEnergy> unaryEnergies(BALL::Molecule& environment, const ConformerSet& set,
                                         const BALL::Options& options)
  {
    std::vector<UnaryEnergy> energies(set.conformers.size());
    if (set.conformers.empty() || environment.countAtoms() == 0)
    {
      return energies;
    }
    // The side-chain atoms of the first conformer, in a one-residue molecule of their own.
    const BALL::Residue& first = set.conformers.front();
    BALL::Molecule side_chain;
    auto chain = std::make_unique<BALL::Chain>("A");
    auto residue = std::make_unique<BALL::Residue>(first, false);
    std::vector<std::string> names;
    std::vector<BALL::Atom*> atoms;
    for (auto atom = first.beginAtom(); +atom; ++atom)
    {
      if (isSideChainAtom(atom->getName()))
      {
        BALL::PDBAtom* copy = copyAtom(*atom);
        names.push_back(atom->getName());
        atoms.push_back(copy);
        residue->insert(*copy);
      }
    }
    if (atoms.empty())
    {
      return energies;
    }
    chain->insert(*residue.release());
    side_chain.insert(*chain.release());

    BALL::Options function_options(options);
    BALL::ScoringFunction function(environment, side_chain, function_options);
    function.insertComponent(std::make_unique<VDWComponent>(function).release());
    function.insertComponent(std::make_unique<ESScoringComponent>(function).release());
    function.setLigand(side_chain);

    for (std::size_t k = 0; k < set.conformers.size(); ++k)
    {
      std::size_t next = 0;
      for (auto atom = set.conformers[k].beginAtom(); +atom; ++atom)
      {
        if (!isSideChainAtom(atom->getName()))
        {
          continue;
        }
        if (next >= atoms.size() || names[next] != std::string(atom->getName()))
        {
          throw CommandError("conformer " + std::to_string(k + 1) + " of " + set.residue_name
                             + " does not have the atoms of the first conformer");
        }
        atoms[next++]->setPosition(atom->getPosition());
      }
      function.calculateScore();
      energies[k].vdw = rawScore(function, "van-der-Waals");
      energies[k].es = rawScore(function, "amber-electrostatics");
    }
    return energies;
  }

  void writePairTable(const std::string& first, const std::string& second,
                      const std::string& table, const BALL::Options& options, float es_weight)
  {
    ConformerPairEnergyCalculator calculator(first, second, table, options);
    calculator.calculateEnergies(false, es_weight);
  }
}
