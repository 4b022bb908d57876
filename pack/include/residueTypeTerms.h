#ifndef CPAIR_PACK_RESIDUETYPETERMS_H
#define CPAIR_PACK_RESIDUETYPETERMS_H

// The per residue-type parts of a conformer's cost beside its energies: the rotamer term,
// scaled per type, and the reference energies of design.

#include "packExport.h"

#include <map>
#include <string>

namespace cpair::pack
{
  /// Lowest probability the rotamer term uses: the libraries list rotamers with P = 0.
  constexpr double lowest_probability = 1e-4;

  /// The factor w_aa on the rotamer term of residue type `residue` (AMBER names count as
  /// their amino acid; 1 for a type the table lacks).
  CPAIR_PACK_EXPORT double rotamerTypeFactor(const std::string& residue);

  /** The rotamer term of a conformer: weight x min(-ln(P / P_max), cap), P its library
      probability and P_max that of the most probable rotamer of its type at the position
      (both at least lowest_probability). 0 with weight 0; cap <= 0: no cap. */
  CPAIR_PACK_EXPORT double rotamerTerm(double probability, double best_probability,
                                       double weight, double cap);

  /// The built-in reference energies of the twenty amino acids, kcal/mol.
  CPAIR_PACK_EXPORT const std::map<std::string, double>& builtinReferenceEnergies();

  /** Reads reference energies: per line an amino acid's three-letter name and its energy in
      kcal/mol; `#` starts a comment. Types left out get 0. Throws PackError naming the file
      and line for a bad line, an unknown or a repeated type. */
  CPAIR_PACK_EXPORT std::map<std::string, double> readReferenceEnergies(const std::string& path);

  /** Reads rotamer-term factors w_aa: per line an amino acid's three-letter name and its factor
      (at least 0); `#` starts a comment. Errors as readReferenceEnergies(). */
  CPAIR_PACK_EXPORT std::map<std::string, double> readRotamerFactors(const std::string& path);

  /// The factor of `residue` in `factors`, the built-in one for a type they leave out.
  CPAIR_PACK_EXPORT double rotamerTypeFactor(const std::map<std::string, double>& factors,
                                             const std::string& residue);

  /// The reference energy of `residue` in `energies` (AMBER names count as their amino acid).
  CPAIR_PACK_EXPORT double referenceEnergy(const std::map<std::string, double>& energies,
                                           const std::string& residue);
}

#endif // CPAIR_PACK_RESIDUETYPETERMS_H
