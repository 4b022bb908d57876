#include "residueTypeTerms.h"

#include "packError.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

namespace cpair::pack
{
  namespace
  {
    struct TypeConstants
    {
      const char* residue;
      double rotamer_factor;   ///< w_aa, times the global rotamer weight
      double reference_energy; ///< kcal/mol
    };

    // Rotamer-term factors: all 1; weighing HIS, TRP, CYS, GLN up and ILE, GLU down, as some
    // published packers do, lowered chi recovery of scripts/recovery_set.py (README.md).
    // Reference energies: scripts/fit_reference_energies.py, ten rounds of E += 0.4 ln(designed /
    // native fraction) over 144 positions of nine structures redesigned with all twenty types
    // (--rotamer-weight 3 --radius-scaling 0.9 --solver-time 10), mean 0.
    constexpr std::array<TypeConstants, 20> type_constants = {{
      {"ALA", 1.0, -2.18}, {"ARG", 1.0, 1.65}, {"ASN", 1.0, -0.19}, {"ASP", 1.0, 1.20},
      {"CYS", 1.0, -1.51}, {"GLN", 1.0, 2.20}, {"GLU", 1.0, 3.01}, {"GLY", 1.0, 0.60},
      {"HIS", 1.0, 2.48}, {"ILE", 1.0, -1.21}, {"LEU", 1.0, -1.39}, {"LYS", 1.0, 0.78},
      {"MET", 1.0, -0.50}, {"PHE", 1.0, -0.97}, {"PRO", 1.0, -2.38}, {"SER", 1.0, -1.29},
      {"THR", 1.0, -1.28}, {"TRP", 1.0, 1.95}, {"TYR", 1.0, 0.50}, {"VAL", 1.0, -1.47},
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
        table.emplace(entry.residue, entry.reference_energy);
      }
      return table;
    }();
    return energies;
  }

  std::map<std::string, double> readReferenceEnergies(const std::string& path)
  {
    std::ifstream in(path);
    if (!in)
    {
      throw PackError("reference energy file '" + path + "' cannot be read");
    }
    std::map<std::string, double> energies;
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
      double energy = 0.0;
      std::string rest;
      if (!(fields >> energy) || (fields >> rest) || !std::isfinite(energy))
      {
        throw PackError(fmt::format("reference energy file '{}', line {}: not 'RES ENERGY'",
                                    path, number));
      }
      if (constantsOf(residue) == nullptr || aminoAcidOf(residue) != residue)
      {
        throw PackError(fmt::format("reference energy file '{}', line {}: '{}' is not one of "
                                    "the twenty amino acids", path, number, residue));
      }
      if (!energies.emplace(residue, energy).second)
      {
        throw PackError(fmt::format("reference energy file '{}', line {}: {} is given twice",
                                    path, number, residue));
      }
    }
    return energies;
  }

  double referenceEnergy(const std::map<std::string, double>& energies,
                         const std::string& residue)
  {
    const auto found = energies.find(aminoAcidOf(residue));
    return found != energies.end() ? found->second : 0.0;
  }
}
