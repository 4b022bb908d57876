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

    // Rotamer-term factors: 1 but ARG 2, LYS 0.5, SER 0.5. Found on the packing default by
    // scripts/recovery_set.py with --rotamer-factors: each of the ten types that lost most chi1
    // (SER GLU ARG LYS ASP THR GLN ASN LEU VAL) tried at 0.5 and 2 alone, the three that raised
    // pooled chi1 or chi1+2 combined (0.842 / 0.710 with all 1, 0.849 / 0.722 so; measured
    // before the crystal waters were in the energy).
    // Reference energies: scripts/fit_reference_energies.py --rounds 10 --step 0.4 --
    // --solver-time 10 on the default packing energy (hydrogen bonds in) and factors: ten rounds
    // of E += 0.4 ln(designed / native fraction) over 144 positions of nine structures
    // redesigned with all twenty types, mean 0.
    constexpr std::array<TypeConstants, 20> type_constants = {{
      {"ALA", 1.0, -0.79}, {"ARG", 2.0, -0.72}, {"ASN", 1.0, -0.02}, {"ASP", 1.0, 0.15},
      {"CYS", 1.0, -0.01}, {"GLN", 1.0, 1.74}, {"GLU", 1.0, 0.61}, {"GLY", 1.0, 1.05},
      {"HIS", 1.0, 1.59}, {"ILE", 1.0, -0.61}, {"LEU", 1.0, -1.02}, {"LYS", 0.5, 0.24},
      {"MET", 1.0, 1.32}, {"PHE", 1.0, -0.70}, {"PRO", 1.0, -2.67}, {"SER", 0.5, 0.04},
      {"THR", 1.0, 0.04}, {"TRP", 1.0, 1.31}, {"TYR", 1.0, -0.09}, {"VAL", 1.0, -1.46},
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

  namespace
  {
    /// Lines 'RES VALUE' per amino acid; `kind` names the file, `value` the column in errors.
    std::map<std::string, double> readTypeValues(const std::string& path, const std::string& kind,
                                                 const std::string& value, bool non_negative)
    {
      std::ifstream in(path);
      if (!in)
      {
        throw PackError(kind + " file '" + path + "' cannot be read");
      }
      std::map<std::string, double> values;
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
        double entry = 0.0;
        std::string rest;
        if (!(fields >> entry) || (fields >> rest) || !std::isfinite(entry)
            || (non_negative && entry < 0.0))
        {
          throw PackError(fmt::format("{} file '{}', line {}: not 'RES {}'{}", kind, path, number,
                                      value, non_negative ? " with a value of at least 0" : ""));
        }
        if (constantsOf(residue) == nullptr || aminoAcidOf(residue) != residue)
        {
          throw PackError(fmt::format("{} file '{}', line {}: '{}' is not one of the twenty "
                                      "amino acids", kind, path, number, residue));
        }
        if (!values.emplace(residue, entry).second)
        {
          throw PackError(fmt::format("{} file '{}', line {}: {} is given twice", kind, path,
                                      number, residue));
        }
      }
      return values;
    }
  }

  std::map<std::string, double> readReferenceEnergies(const std::string& path)
  {
    return readTypeValues(path, "reference energy", "ENERGY", false);
  }

  std::map<std::string, double> readRotamerFactors(const std::string& path)
  {
    return readTypeValues(path, "rotamer factor", "FACTOR", true);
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
}
