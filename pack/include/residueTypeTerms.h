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

  /// The built-in reference energies of the twenty amino acids at an exposed position, kcal/mol.
  CPAIR_PACK_EXPORT const std::map<std::string, double>& builtinReferenceEnergies();

  /// The built-in reference energies at a buried position, kcal/mol.
  CPAIR_PACK_EXPORT const std::map<std::string, double>& builtinBuriedReferenceEnergies();

  /// Neighbour counts (virtual CB atoms of other residues within 10 A of the position's) at and
  /// below which a position is exposed, and at and above which it is buried.
  constexpr double design_exposed_neighbours = 10.0;
  constexpr double design_buried_neighbours = 24.0;

  /// The burial share of a position with `neighbours` neighbours: 0 exposed, 1 buried, linear
  /// between.
  CPAIR_PACK_EXPORT double burialShare(double neighbours);

  /// Reference energies at exposed and at buried positions, as a file gives them.
  struct ReferenceEnergyTable
  {
    std::map<std::string, double> exposed;
    std::map<std::string, double> buried; ///< types left out: as exposed
  };

  /** Reads reference energies: per line an amino acid's three-letter name and its energy in
      kcal/mol; `#` starts a comment. Types left out get 0. Throws PackError naming the file
      and line for a bad line, an unknown or a repeated type. Of a line 'RES EXPOSED BURIED'
      the exposed energy. */
  CPAIR_PACK_EXPORT std::map<std::string, double> readReferenceEnergies(const std::string& path);

  /** Reads reference energies by burial: per line 'RES ENERGY' (the same at every burial) or
      'RES EXPOSED BURIED', kcal/mol. Errors as readReferenceEnergies(). */
  CPAIR_PACK_EXPORT ReferenceEnergyTable readReferenceEnergyTable(const std::string& path);

  /** Reads rotamer-term factors w_aa: per line an amino acid's three-letter name and its factor
      (at least 0); `#` starts a comment. Errors as readReferenceEnergies(). */
  CPAIR_PACK_EXPORT std::map<std::string, double> readRotamerFactors(const std::string& path);

  /// The factor of `residue` in `factors`, the built-in one for a type they leave out.
  CPAIR_PACK_EXPORT double rotamerTypeFactor(const std::map<std::string, double>& factors,
                                             const std::string& residue);

  /// The reference energy of `residue` in `energies` (AMBER names count as their amino acid).
  CPAIR_PACK_EXPORT double referenceEnergy(const std::map<std::string, double>& energies,
                                           const std::string& residue);

  /** The reference energy of `residue` at a position of burial share `burial` (0 to 1):
      between its `exposed` and `buried` energies, linear in the share; a type `buried` leaves
      out has its exposed energy throughout. */
  CPAIR_PACK_EXPORT double referenceEnergy(const std::map<std::string, double>& exposed,
                                           const std::map<std::string, double>& buried,
                                           const std::string& residue, double burial);
}

#endif // CPAIR_PACK_RESIDUETYPETERMS_H
