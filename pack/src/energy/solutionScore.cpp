#include "solutionScore.h"

#include "packEnergy.h"
#include "packingEnergy.h"

#include <fmt/core.h>

#include <cmath>

namespace cpair::pack
{
  namespace
  {
    /// A copy of the position holding only its value `value`, as a set of one conformer.
    Position chosenOnly(const Position& position, std::size_t value)
    {
      const auto [set, k] = position.value(value);
      Position only;
      only.label = position.label;
      only.residue = position.residue;
      only.name = position.name;
      only.center = position.center;
      only.burial = position.burial;
      ConformerSet chosen;
      chosen.residue_name = set->residue_name;
      chosen.library = set->library;
      chosen.conformers.addWhole(set->conformers.residue(k));
      chosen.probabilities.push_back(set->probabilities[k]);
      chosen.best_probability = set->best_probability;
      chosen.last_is_input = set->last_is_input && k + 1 == set->conformers.size();
      chosen.rotamers = set->rotamers;
      chosen.file = set->file;
      for (auto atom = chosen.conformers.front().beginAtom(); +atom; ++atom)
      {
        if (isSideChainAtom(atom->getName()))
        {
          only.reach = std::max(only.reach, atom->getPosition().getDistance(only.center));
        }
      }
      only.sets.push_back(std::move(chosen));
      return only;
    }

    std::string fixed4(double value) { return fmt::format("{:.4f}", value); }

    /// The value with a zero as +0, so that it is written "0.0000", not "-0.0000".
    double shown(double value) { return value == 0.0 ? 0.0 : value; }
  }

  TermEnergies& TermEnergies::operator+=(const TermEnergies& other)
  {
    vdw += other.vdw;
    es += other.es;
    solvation += other.solvation;
    hydrogen_bonds += other.hydrogen_bonds;
    return *this;
  }

  ScoreResult scoreSolution(const BALL::System& structure, const std::vector<Position>& positions,
                            const std::vector<std::size_t>& choice, const PackSettings& settings,
                            std::vector<std::string>* notes, const PackEnergies* run_energies,
                            const RunControl* control)
  {
    // On a structure of thousands of positions scoring takes seconds: Ctrl-C is looked at
    // every so many positions.
    const auto checkStop = [control](std::size_t step) {
      if (control != nullptr && step % 256 == 0)
      {
        control->checkStop();
      }
    };
    std::vector<Position> chosen;
    // A growing vector copies Positions (BALL::Vector3 has no noexcept move), their sets'
    // template residues with them.
    chosen.reserve(positions.size());
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      checkStop(p);
      chosen.push_back(chosenOnly(positions[p], choice.at(p)));
    }
    const PackingEnergy packing(settings);
    const PackEnergies energies =
      run_energies != nullptr ? PackEnergies(*run_energies, chosen)
                              : PackEnergies(structure, chosen, settings.options, packing.terms());
    if (notes != nullptr)
    {
      *notes = energies.notes();
    }
    checkStop(0);
    ScoreResult score;
    for (const Position& position : chosen)
    {
      checkStop(score.positions.size());
      const ConformerSet& set = position.sets.front();
      double values[raw_terms_doubles] = {};
      energies.unary(score.positions.size(), 0, values);
      const ValueEnergy energy =
        packing.valueEnergy(loadRawTerms(values, 0), set, 0, position.burial);
      ScoredPosition scored;
      scored.label = position.label;
      scored.residue = set.residue_name;
      scored.probability = set.probabilities.front();
      scored.unary = energy.terms();
      scored.rotamer = energy.rotamer;
      scored.reference = energy.reference;
      score.unary += scored.unary;
      score.rotamer += scored.rotamer;
      score.reference += scored.reference;
      score.positions.push_back(std::move(scored));
    }
    for (std::size_t a = 0; a < chosen.size(); ++a)
    {
      checkStop(a);
      for (std::size_t b = a + 1; b < chosen.size(); ++b)
      {
        if (!withinReach(chosen[a], chosen[b], energies.cutoff()))
        {
          continue;
        }
        const ScoredPair pair{a, b, energies.pairTerms(a, 0, b, 0).front()};
        score.pair += pair.energy;
        score.positions[a].pairs += pair.energy;
        score.positions[b].pairs += pair.energy;
        score.pairs.push_back(pair);
      }
    }
    return score;
  }

  void writeScoreTotals(std::ostream& out, const ScoreResult& score)
  {
    out << fmt::format("total energy {:.4f} kcal/mol\n", shown(score.total()));
    out << fmt::format("unary energy {:.4f} kcal/mol\n", shown(score.unary.sum()));
    out << fmt::format("pair energy {:.4f} kcal/mol\n", shown(score.pair.sum()));
    out << fmt::format("rotamer term {:.4f} kcal/mol\n", shown(score.rotamer));
    out << fmt::format("reference energy {:.4f} kcal/mol\n", shown(score.reference));
    const auto line = [&out](const char* term, double unary, double pair) {
      out << fmt::format("{:<9} unary {:>12.4f} pair {:>12.4f} total {:>12.4f} kcal/mol\n", term,
                         shown(unary), shown(pair), shown(unary + pair));
    };
    line("vdw", score.unary.vdw, score.pair.vdw);
    line("es", score.unary.es, score.pair.es);
    line("solvation", score.unary.solvation, score.pair.solvation);
    line("hbond", score.unary.hydrogen_bonds, score.pair.hydrogen_bonds);
  }

  void writeScore(std::ostream& out, const std::string& heading, const ScoreResult& score)
  {
    out << "# " << heading << '\n';
    writeScoreTotals(out, score);
    out << fmt::format("{:<9} {:<7} {:>8} {:>10} {:>10} {:>12} {:>12} {:>12} {:>12} {:>12}\n",
                       "position", "residue", "P", "rotamer", "reference", "vdw", "es",
                       "solvation", "hbond", "pairs");
    for (const ScoredPosition& position : score.positions)
    {
      out << fmt::format("{:<9} {:<7} {:>8.6f} {:>10.4f} {:>10.4f} {:>12.4f} {:>12.4f} "
                         "{:>12.4f} {:>12.4f} {:>12.4f}\n",
                         position.label.text(), position.residue, position.probability,
                         shown(position.rotamer), shown(position.reference),
                         shown(position.unary.vdw), shown(position.unary.es),
                         shown(position.unary.solvation), shown(position.unary.hydrogen_bonds),
                         shown(position.pairs.sum()));
    }
    out << fmt::format("{:<4} {:<9} {:<9} {:>12} {:>12} {:>12} {:>12} {:>12}\n", "pair", "first",
                       "second", "vdw", "es", "solvation", "hbond", "total");
    for (const ScoredPair& pair : score.pairs)
    {
      // Pairs within reach whose every term rounds to zero say nothing.
      const TermEnergies& e = pair.energy;
      if (fixed4(std::fabs(e.vdw)) == "0.0000" && fixed4(std::fabs(e.es)) == "0.0000"
          && fixed4(std::fabs(e.solvation)) == "0.0000"
          && fixed4(std::fabs(e.hydrogen_bonds)) == "0.0000")
      {
        continue;
      }
      out << fmt::format("{:<4} {:<9} {:<9} {:>12.4f} {:>12.4f} {:>12.4f} {:>12.4f} {:>12.4f}\n",
                         "pair", score.positions[pair.first].label.text(),
                         score.positions[pair.second].label.text(), shown(e.vdw), shown(e.es),
                         shown(e.solvation), shown(e.hydrogen_bonds), shown(e.sum()));
    }
  }
}
