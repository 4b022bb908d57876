#include "summaryJson.h"

#include "packError.h"
#include "rotamerSets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace cpair::pack
{
  namespace
  {
    using Json = nlohmann::ordered_json;

    /// Rounded to 1e-4, the precision of the text files, so that the file does not carry noise.
    double rounded(double value)
    {
      return std::round(value * 1e4) / 1e4;
    }

    Json angles(const std::vector<float>& chis)
    {
      Json list = Json::array();
      for (const float chi : chis)
      {
        list.push_back(std::isfinite(chi) ? Json(std::round(chi * 10.0) / 10.0) : Json());
      }
      return list;
    }

    Json terms(const TermEnergies& energy)
    {
      return Json{{"vdw", rounded(energy.vdw)},
                  {"es", rounded(energy.es)},
                  {"solvation", rounded(energy.solvation)},
                  {"hbond", rounded(energy.hydrogen_bonds)},
                  {"total", rounded(energy.sum())}};
    }

    bool sameType(const std::string& a, const std::string& b)
    {
      const auto histidine = [](const std::string& name) {
        return name == "HIS" || name == "HID" || name == "HIE" || name == "HIP";
      };
      return a == b || (histidine(a) && histidine(b));
    }

    /** The chi angles of the input side chain, measured by the rotamers of the set of its own
        type (none when the position may not keep its type, e.g. in a design). */
    std::vector<float> inputChis(const Position& position)
    {
      const std::string native = position.residue->getName();
      for (const ConformerSet& set : position.sets)
      {
        if (!sameType(set.residue_name, native) || !set.rotamers)
        {
          continue;
        }
        try
        {
          const BALL::Rotamer rotamer = set.rotamers->getRotamer(*position.residue);
          const float all[4] = {rotamer.chi1, rotamer.chi2, rotamer.chi3, rotamer.chi4};
          return std::vector<float>(
            all, all + std::min<std::size_t>(set.rotamers->getNumberOfTorsions(), 4));
        }
        catch (const std::exception&)
        {
          return {};
        }
      }
      return {};
    }
  }

  void writeSummaryJson(const std::string& path, const RunDescription& run,
                        const std::vector<Position>& positions,
                        const std::vector<std::size_t>& choice,
                        const std::vector<std::vector<ValueEnergy>>& energies,
                        const std::optional<SolutionEnergy>& total)
  {
    Json document;
    document["format"] = "cpair pack summary";
    document["version"] = 1;
    document["heading"] = run.heading;
    document["structure"] = run.structure;
    document["packed_file"] = run.packed_file;
    Json weights = Json::object();
    for (const auto& [name, weight] : run.weights)
    {
      weights[name] = weight;
    }
    document["weights"] = weights;
    Json refined = Json::array();
    for (const auto& [label, level] : run.refined)
    {
      refined.push_back(Json{{"position", label}, {"level", level}});
    }
    document["refined"] = refined;
    if (total)
    {
      const ScoreResult& score = total->score;
      document["totals"] = Json{{"total", rounded(score.total())},
                                {"unary", terms(score.unary)},
                                {"pair", terms(score.pair)},
                                {"rotamer", rounded(score.rotamer)},
                                {"reference", rounded(score.reference)}};
      document["solver"] = Json{{"status", total->solver_status},
                                {"proven_optimal", total->proven_optimal},
                                {"pruning", total->pruning}};
    }
    else
    {
      document["totals"] = nullptr;
      document["solver"] = Json{{"status", "not run (baseline)"}, {"proven_optimal", false},
                                {"pruning", ""}};
    }
    std::size_t conformers = 0;
    Json list = Json::array();
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      const Position& position = positions[p];
      conformers += position.valueCount();
      const auto [set, k] = position.value(choice[p]);
      Json entry;
      entry["position"] = position.label.text();
      entry["chain"] = position.label.chain;
      entry["number"] = position.label.number;
      entry["insertion"] = position.label.insertion_code == ' '
                             ? std::string()
                             : std::string(1, position.label.insertion_code);
      entry["input_residue"] = std::string(position.residue->getName());
      entry["residue"] = set->residue_name;
      Json types = Json::array();
      for (const ConformerSet& candidate : position.sets)
      {
        types.push_back(candidate.residue_name);
      }
      entry["types"] = types;
      entry["conformers"] = position.valueCount();
      entry["rotamer"] = set->conformers.id(k);
      entry["from"] = set->last_is_input && k + 1 == set->conformers.size() ? "input"
                                                                            : set->library;
      entry["probability"] = std::round(set->probabilities[k] * 1e6) / 1e6;
      entry["chi"] = angles(chiAngles(*set, k));
      entry["input_chi"] = angles(inputChis(position));
      if (total)
      {
        const ValueEnergy& energy = energies[p][choice[p]];
        entry["unary"] = Json{{"vdw", rounded(energy.vdw)},
                              {"es", rounded(energy.es)},
                              {"solvation", rounded(energy.solvation)},
                              {"hbond", rounded(energy.hydrogen_bonds)},
                              {"total", rounded(energy.energy())}};
        entry["rotamer_term"] = rounded(energy.rotamer);
        entry["reference"] = rounded(energy.reference);
        entry["pairs"] = rounded(total->score.positions.at(p).pairs.sum());
      }
      else
      {
        entry["unary"] = nullptr;
        entry["rotamer_term"] = nullptr;
        entry["reference"] = nullptr;
        entry["pairs"] = nullptr;
      }
      list.push_back(std::move(entry));
    }
    document["conformers"] = conformers;
    document["positions"] = list;
    Json pairs = Json::array();
    if (total)
    {
      for (const ScoredPair& pair : total->score.pairs)
      {
        // Pairs within reach whose chosen side chains do not interact add nothing.
        const TermEnergies& e = pair.energy;
        if (rounded(e.vdw) == 0.0 && rounded(e.es) == 0.0 && rounded(e.solvation) == 0.0
            && rounded(e.hydrogen_bonds) == 0.0)
        {
          continue;
        }
        pairs.push_back(Json{{"first", pair.first}, {"second", pair.second},
                             {"energy", terms(pair.energy)}});
      }
    }
    document["pairs"] = pairs;

    std::ofstream out(path, std::ios::binary);
    out << document.dump(1) << '\n';
    out.close();
    if (!out)
    {
      throw PackError("cannot write the summary data file '" + path + "'");
    }
  }
}
