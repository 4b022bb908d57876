#ifndef CPAIR_PACK_PACKRESULT_H
#define CPAIR_PACK_PACKRESULT_H

// What a packing run chose, and the numbers it chose from.

#include "energyTables.h"
#include "packScore.h"
#include "residueLabel.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cpair::pack
{
  /// The chosen conformer of one position.
  struct PositionChoice
  {
    ResidueLabel label;
    std::string residue;  ///< e.g. "ARG"
    std::string rotamer;  ///< its number in the position's conformer set of that residue
    std::string library;  ///< bbdep, bbind, none, input
    double probability = 0.0;
    std::vector<float> chi; ///< degrees
    double unary = 0.0;     ///< kcal/mol; 0 with baseline
    /// The pair energies of this conformer with the chosen conformers of the other positions,
    /// summed, kcal/mol (each pair counted at both of its positions); 0 with baseline.
    double pairs = 0.0;
  };

  /// The numbers of a packing problem as the solver is given them, before pruning.
  struct ProblemEnergies
  {
    /// Per position, its values in order, named as in unary.txt ("ARG_3", "HID_2").
    std::vector<std::vector<std::string>> values;
    /// Unary costs (energy with the fixed part, rotamer term, reference energy) and the pair
    /// blocks of the position pairs within reach; positions in the order of PackResult.
    EnergyTables tables;
    std::vector<std::size_t> choice; ///< the solution: a value index per position
  };

  struct PackResult
  {
    std::string packed_file; ///< the packed structure's name in the run folder
    std::vector<PositionChoice> positions;
    bool energies_computed = false; ///< false with baseline
    double total = 0.0;   ///< unary + pairs, kcal/mol
    double unary = 0.0;
    double pairs = 0.0;
    double rotamer = 0.0;   ///< the chosen conformers' rotamer terms
    double reference = 0.0; ///< their reference energies
    bool proven_optimal = false;
    ScoreResult terms; ///< the solution's energy term by term; empty with baseline
    std::optional<double> lower_bound; ///< of the network's costs, when the solver gave one
    std::string solver_status;         ///< one line
    /// Wall time of each stage, in run order: ("reading", s), ("conformers", s), ...
    std::vector<std::pair<std::string, double>> stage_times;
    /// With PackSettings::keep_energies (and energies computed): the problem's numbers.
    std::optional<ProblemEnergies> energies;
    /// With PackSettings::hand_over_run_data: what the run built, freed with the last owner.
    std::shared_ptr<const void> run_data;
  };
}

#endif // CPAIR_PACK_PACKRESULT_H
