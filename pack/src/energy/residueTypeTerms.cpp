#include "residueTypeTerms.h"

#include "packError.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace cpair::pack
{
  namespace
  {
    struct TypeConstants
    {
      const char* residue;
      double rotamer_factor;   ///< w_aa, times the global rotamer weight
      double exposed_reference; ///< reference energy at an exposed position, kcal/mol
      double buried_reference;  ///< at a buried one
    };

    // Rotamer-term factors: 1 but ARG 2, LYS 0.5, SER 0.5. Found on the packing default by
    // scripts/recovery_set.py with --rotamer-factors: each of the ten types that lost most chi1
    // (SER GLU ARG LYS ASP THR GLN ASN LEU VAL) tried at 0.5 and 2 alone, the three that raised
    // pooled chi1 or chi1+2 combined (0.842 / 0.710 with all 1, 0.849 / 0.722 so; measured
    // before the crystal waters were in the energy).
    // Reference energies, exposed and buried: scripts/design_recovery.py --rounds 8 on the
    // default packing energy and factors (graded expansion). Eight rounds from zero on the
    // fitting half of the recovery set, four more on all fifteen structures, of E += 0.4
    // ln(designed / native fraction) in each burial class over four sets of 16 sites per
    // structure (896 sites) redesigned with all twenty types at once; each column mean 0. A
    // mean of the last rounds' tables, a composition target pulled towards all sites', eight
    // site sets and a smaller step did no better in a two-fold fit within the fitting half.
    constexpr std::array<TypeConstants, 20> type_constants = {{
      {"ALA", 1.0, -1.68, 0.50}, {"ARG", 2.0, 0.74, -1.70},
      {"ASN", 1.0, -0.38, 1.62}, {"ASP", 1.0, -0.14, 1.44},
      {"CYS", 1.0, -0.64, -0.99}, {"GLN", 1.0, 0.18, 1.23},
      {"GLU", 1.0, -0.22, 1.64}, {"GLY", 1.0, 0.52, 1.65},
      {"HIS", 1.0, 1.10, 3.67}, {"ILE", 1.0, 0.07, -1.78},
      {"LEU", 1.0, -0.11, -2.45}, {"LYS", 0.5, -0.25, 0.81},
      {"MET", 1.0, 0.38, 0.60}, {"PHE", 1.0, 0.94, -2.20},
      {"PRO", 1.0, -2.42, -1.83}, {"SER", 0.5, -1.26, 2.64},
      {"THR", 1.0, -0.85, -0.05}, {"TRP", 1.0, 2.93, 0.52},
      {"TYR", 1.0, 1.52, -3.28}, {"VAL", 1.0, -0.42, -2.04},
    }};

    /// The amino acid of an AMBER protonation or bonding variant's name.
    std::string aminoAcidOf(const std::string& residue)
    {
      static constexpr std::array<std::pair<const char*, const char*>, 8> variants = {{
        {"HID", "HIS"}, {"HIE", "HIS"}, {"HIP", "HIS"}, {"CYX", "CYS"},
        {"CYM", "CYS"}, {"ASH", "ASP"}, {"GLH", "GLU"}, {"LYN", "LYS"},
      }};
      for (const auto& [variant, amino_acid] : variants)
      {
        if (residue == variant)
        {
          return amino_acid;
        }
      }
      return residue;
    }

    const TypeConstants* constantsOf(const std::string& residue)
    {
      const std::string name = aminoAcidOf(residue);
      for (const TypeConstants& entry : type_constants)
      {
        if (name == entry.residue)
        {
          return &entry;
        }
      }
      return nullptr;
    }
  }

  double rotamerTypeFactor(const std::string& residue)
  {
    const TypeConstants* entry = constantsOf(residue);
    return entry != nullptr ? entry->rotamer_factor : 1.0;
  }

  double rotamerTerm(double probability, double best_probability, double weight, double cap)
  {
    if (weight == 0.0)
    {
      return 0.0;
    }
    const double p = std::max(probability, lowest_probability);
    const double best = std::max({best_probability, p, lowest_probability});
    const double term = -std::log(p / best);
    return weight * (cap > 0.0 ? std::min(term, cap) : term);
  }

  const std::map<std::string, double>& builtinReferenceEnergies()
  {
    static const std::map<std::string, double> energies = [] {
      std::map<std::string, double> table;
      for (const TypeConstants& entry : type_constants)
      {
        table.emplace(entry.residue, entry.exposed_reference);
      }
      return table;
    }();
    return energies;
  }

  const std::map<std::string, double>& builtinBuriedReferenceEnergies()
  {
    static const std::map<std::string, double> energies = [] {
      std::map<std::string, double> table;
      for (const TypeConstants& entry : type_constants)
      {
        table.emplace(entry.residue, entry.buried_reference);
      }
      return table;
    }();
    return energies;
  }

  namespace
  {
    /// Lines 'RES VALUE' (or, with `two_columns`, 'RES VALUE VALUE') per amino acid; `kind`
    /// names the file, `form` is the expected line in errors.
    std::map<std::string, std::vector<double>> readTypeValues(const std::string& path,
                                                              const std::string& kind,
                                                              const std::string& form,
                                                              bool non_negative,
                                                              bool two_columns)
    {
      std::ifstream in(path);
      if (!in)
      {
        throw PackError(kind + " file '" + path + "' cannot be read");
      }
      std::map<std::string, std::vector<double>> values;
      std::size_t number = 0;
      for (std::string line; std::getline(in, line);)
      {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string residue;
        if (!(fields >> residue))
        {
          continue;
        }
        std::vector<double> entries;
        bool good = true;
        for (std::string field; fields >> field;)
        {
          std::size_t used = 0;
          double entry = 0.0;
          try
          {
            entry = std::stod(field, &used);
          }
          catch (const std::exception&)
          {
            used = 0;
          }
          good = good && used == field.size() && std::isfinite(entry)
                 && !(non_negative && entry < 0.0);
          entries.push_back(entry);
        }
        if (!good || entries.empty() || entries.size() > (two_columns ? 2U : 1U))
        {
          throw PackError(fmt::format("{} file '{}', line {}: not {}{}", kind, path, number, form,
                                      non_negative ? " with a value of at least 0" : ""));
        }
        if (constantsOf(residue) == nullptr || aminoAcidOf(residue) != residue)
        {
          throw PackError(fmt::format("{} file '{}', line {}: '{}' is not one of the twenty "
                                      "amino acids", kind, path, number, residue));
        }
        if (!values.emplace(residue, std::move(entries)).second)
        {
          throw PackError(fmt::format("{} file '{}', line {}: {} is given twice", kind, path,
                                      number, residue));
        }
      }
      return values;
    }

    const char* const reference_form = "'RES ENERGY' or 'RES EXPOSED BURIED'";
  }

  ReferenceEnergyTable readReferenceEnergyTable(const std::string& path)
  {
    ReferenceEnergyTable table;
    for (const auto& [residue, values] :
         readTypeValues(path, "reference energy", reference_form, false, true))
    {
      table.exposed.emplace(residue, values.front());
      if (values.size() == 2)
      {
        table.buried.emplace(residue, values.back());
      }
    }
    return table;
  }

  std::map<std::string, double> readReferenceEnergies(const std::string& path)
  {
    return readReferenceEnergyTable(path).exposed;
  }

  std::map<std::string, double> readRotamerFactors(const std::string& path)
  {
    std::map<std::string, double> factors;
    for (const auto& [residue, values] :
         readTypeValues(path, "rotamer factor", "'RES FACTOR'", true, false))
    {
      factors.emplace(residue, values.front());
    }
    return factors;
  }

  double burialShare(double neighbours)
  {
    const double share = (neighbours - design_exposed_neighbours)
                         / (design_buried_neighbours - design_exposed_neighbours);
    return std::clamp(share, 0.0, 1.0);
  }

  double rotamerTypeFactor(const std::map<std::string, double>& factors,
                           const std::string& residue)
  {
    const auto found = factors.find(aminoAcidOf(residue));
    return found != factors.end() ? found->second : rotamerTypeFactor(residue);
  }

  double referenceEnergy(const std::map<std::string, double>& energies,
                         const std::string& residue)
  {
    const auto found = energies.find(aminoAcidOf(residue));
    return found != energies.end() ? found->second : 0.0;
  }

  double referenceEnergy(const std::map<std::string, double>& exposed,
                         const std::map<std::string, double>& buried, const std::string& residue,
                         double burial)
  {
    const double at_exposed = referenceEnergy(exposed, residue);
    const auto found = buried.find(aminoAcidOf(residue));
    if (found == buried.end())
    {
      return at_exposed;
    }
    return at_exposed + burial * (found->second - at_exposed);
  }
}
