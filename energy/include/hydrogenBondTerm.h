#ifndef CPAIR_ENERGY_HYDROGENBONDTERM_H
#define CPAIR_ENERGY_HYDROGENBONDTERM_H

#include "energyExport.h"

#include <array>
#include <vector>

/// Hybridization of a donor or acceptor heavy atom, which selects the angular factor.
enum class Hybridization
{
  sp2,
  sp3
};

using HydrogenBondPoint = std::array<double, 3>; ///< x, y, z, Angstrom

/// A polar hydrogen with the heavy atom it is bound to.
struct HydrogenBondDonor
{
  Hybridization hybridization = Hybridization::sp3;
  HydrogenBondPoint hydrogen{};
  HydrogenBondPoint donor{};
  /// sp2 only: a third atom of the donor's plane (H, D and this one); unused for sp3.
  HydrogenBondPoint plane{};
};

/// An acceptor with its base (the atom, or midpoint of atoms, it is bound to).
struct HydrogenBondAcceptor
{
  Hybridization hybridization = Hybridization::sp3;
  HydrogenBondPoint acceptor{};
  HydrogenBondPoint base{};
  /// sp2 only: a third atom of the acceptor's plane (A, base and this one); unused for sp3.
  HydrogenBondPoint plane{};
};

/// The hydrogen-bond sites of one group of atoms (a side chain, an environment), free of BALL.
struct HydrogenBondSiteList
{
  std::vector<HydrogenBondDonor> donors;
  std::vector<HydrogenBondAcceptor> acceptors;
};

/// Parameters of HydrogenBondTerm.
struct HydrogenBondSettings
{
  double well_depth = 8.0;           ///< D0, kcal/mol
  double equilibrium_distance = 2.8; ///< R0, donor-acceptor, Angstrom
  double switch_on = 3.5;            ///< Angstrom: full energy up to here
  double cutoff = 4.0;               ///< Angstrom: no energy from here on
};

/** Explicit hydrogen-bond energy between two site lists (kcal/mol): the donors of each with
    the acceptors of the other.

    The DREIDING form (Mayo, Olafson & Goddard, J. Phys. Chem. 94:8897, 1990) with the
    hybridization-dependent angular factors of Dahiyat, Gordon & Mayo (Protein Sci. 6:1333,
    1997), whose D0 = 8 kcal/mol and R0 = 2.8 A are the defaults:

      E = D0 [5 (R0/R)^12 - 6 (R0/R)^10] F S(R)

    R the donor-acceptor distance, theta the D-H...A angle, phi the H...A-base angle, psi the
    angle between the normals of the donor's and the acceptor's sp2 planes, and

      sp3 donor, sp3 acceptor: F = cos^2 theta cos^2 (phi - 109.5)
      sp3 donor, sp2 acceptor: F = cos^2 theta cos^2 phi
      sp2 donor, sp3 acceptor: F = cos^4 theta
      sp2 donor, sp2 acceptor: F = cos^2 theta cos^2 (max(180 - phi, psi))

    In the last form both angles are taken as deviations from the ideal (180 - phi from a
    linear H...A-base, psi from coplanar), so that max picks the worse one; with coplanar
    groups it is the sp3-donor/sp2-acceptor form. F is 0 for theta <= 90 and, with an sp2
    acceptor, for phi <= 90, where the cosines vanish: the energy stays continuous.
    S is the switch of Brooks et al. (J. Comput. Chem. 4:187, 1983), 1 up to switch_on and 0
    from the cutoff on, continuous with its slope. R counts as at least 0.5 A; a site whose
    angles are undefined (coinciding atoms) adds nothing.

    evaluate() may run on several threads at once. */
class CPAIR_ENERGY_EXPORT HydrogenBondTerm
{
public:
  /// Throws EnergyError unless D0 >= 0, R0 > 0 and 0 < switch_on < cutoff, all finite.
  explicit HydrogenBondTerm(const HydrogenBondSettings& settings = HydrogenBondSettings());

  const HydrogenBondSettings& settings() const { return settings_; }

  /// The donors of a with the acceptors of b plus the donors of b with the acceptors of a.
  double evaluate(const HydrogenBondSiteList& a, const HydrogenBondSiteList& b) const;

  /// One donor with one acceptor.
  double pairEnergy(const HydrogenBondDonor& donor, const HydrogenBondAcceptor& acceptor) const;

private:
  double oneWay(const HydrogenBondSiteList& donors, const HydrogenBondSiteList& acceptors) const;

  HydrogenBondSettings settings_;
  double on2_ = 0.0;
  double off2_ = 0.0;
  double switch_denominator_ = 1.0;
};

#endif // CPAIR_ENERGY_HYDROGENBONDTERM_H
