// The hydrogen-bond term against its formula on built geometries, its cutoffs and continuity,
// the site resolution on real structures, and the component on real residues.

#include "testStructures.h"

#include <backboneAtoms.h>
#include <energyError.h>
#include <hydrogenBondComponent.h>
#include <hydrogenBondSites.h>
#include <hydrogenBondTerm.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/bond.h>
#include <BALL/MATHS/matrix44.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>

using testing_support::isolate;

namespace
{
  constexpr double pi = 3.14159265358979323846;
  constexpr double d0 = 8.0;
  constexpr double r0 = 2.8;

  double rad(double degrees) { return degrees * pi / 180.0; }
  double cos2(double degrees) { return std::cos(rad(degrees)) * std::cos(rad(degrees)); }

  /// D0 [5 (R0/R)^12 - 6 (R0/R)^10] (Mayo, Olafson & Goddard 1990).
  double radial(double r) { return d0 * (5.0 * std::pow(r0 / r, 12) - 6.0 * std::pow(r0 / r, 10)); }

  /// The switch of Brooks et al. (1983) between 3.5 and 4.0 A.
  double switched(double r)
  {
    const double on = 3.5 * 3.5;
    const double off = 4.0 * 4.0;
    const double r2 = r * r;
    if (r2 <= on)
    {
      return 1.0;
    }
    return (off - r2) * (off - r2) * (off + 2.0 * r2 - 3.0 * on) / std::pow(off - on, 3);
  }

  using Point = HydrogenBondPoint;

  Point add(const Point& a, const Point& b, double scale = 1.0)
  {
    return {a[0] + scale * b[0], a[1] + scale * b[1], a[2] + scale * b[2]};
  }

  /// `v` turned by `degrees` about the unit axis `axis` (Rodrigues).
  Point turned(const Point& v, const Point& axis, double degrees)
  {
    const double c = std::cos(rad(degrees));
    const double s = std::sin(rad(degrees));
    const double along = v[0] * axis[0] + v[1] * axis[1] + v[2] * axis[2];
    const Point cross = {axis[1] * v[2] - axis[2] * v[1], axis[2] * v[0] - axis[0] * v[2],
                         axis[0] * v[1] - axis[1] * v[0]};
    Point result{};
    for (int k = 0; k < 3; ++k)
    {
      result[k] = v[k] * c + cross[k] * s + axis[k] * along * (1.0 - c);
    }
    return result;
  }

  struct Geometry
  {
    Hybridization donor;
    Hybridization acceptor;
    double r;     ///< donor-acceptor, Angstrom
    double theta; ///< D-H...A, degrees
    double phi;   ///< H...A-base, degrees
    double psi;   ///< between the two sp2 planes, degrees
  };

  /** A donor and an acceptor in the given geometry: A at the origin, H on +x, D and the base in
      the xy plane (so the donor plane is xy), the acceptor plane turned by psi about A-base. */
  std::pair<HydrogenBondDonor, HydrogenBondAcceptor> build(const Geometry& g)
  {
    const double dh = 1.0;
    const double st = std::sin(rad(g.theta));
    // R^2 = dh^2 + h^2 - 2 dh h cos(theta), solved for the H...A distance h.
    const double h = dh * std::cos(rad(g.theta)) + std::sqrt(g.r * g.r - dh * dh * st * st);
    HydrogenBondDonor donor;
    donor.hybridization = g.donor;
    donor.hydrogen = {h, 0.0, 0.0};
    const Point to_donor = {-std::cos(rad(g.theta)), st, 0.0};
    donor.donor = add(donor.hydrogen, to_donor, dh);
    donor.plane = add(donor.donor, turned(to_donor, {0.0, 0.0, 1.0}, 120.0), 1.3);

    HydrogenBondAcceptor acceptor;
    acceptor.hybridization = g.acceptor;
    acceptor.acceptor = {0.0, 0.0, 0.0};
    const Point to_base = {std::cos(rad(g.phi)), -std::sin(rad(g.phi)), 0.0};
    acceptor.base = add(acceptor.acceptor, to_base, 1.23);
    const Point in_plane = turned(to_base, {0.0, 0.0, 1.0}, 120.0);
    acceptor.plane = add(acceptor.base, turned(in_plane, to_base, g.psi), 1.5);
    return {donor, acceptor};
  }

  double energyOf(const Geometry& g)
  {
    const auto [donor, acceptor] = build(g);
    return HydrogenBondTerm().pairEnergy(donor, acceptor);
  }

  constexpr Hybridization sp2 = Hybridization::sp2;
  constexpr Hybridization sp3 = Hybridization::sp3;

  struct GeometryCase
  {
    const char* name;
    Geometry geometry;
    double expected;
  };

  class HydrogenBondGeometry : public ::testing::TestWithParam<GeometryCase>
  {
  };
}

TEST_P(HydrogenBondGeometry, MatchesTheFormula)
{
  const GeometryCase& c = GetParam();
  const double energy = energyOf(c.geometry);
  if (c.expected == 0.0)
  {
    EXPECT_EQ(energy, 0.0);
  }
  else
  {
    EXPECT_NEAR(energy, c.expected, 1e-9 * (1.0 + std::fabs(c.expected)));
  }
}

INSTANTIATE_TEST_SUITE_P(
  HydrogenBondTerm, HydrogenBondGeometry,
  ::testing::Values(
    // Ideal: every angular factor is 1 and E = -D0.
    GeometryCase{"IdealSp2Sp2", {sp2, sp2, r0, 180, 180, 0}, -d0},
    GeometryCase{"IdealSp3Sp2", {sp3, sp2, r0, 180, 180, 0}, -d0},
    GeometryCase{"IdealSp2Sp3", {sp2, sp3, r0, 180, 125, 0}, -d0},
    GeometryCase{"IdealSp3Sp3", {sp3, sp3, r0, 180, 109.5, 0}, -d0},
    // Bent at the hydrogen or the acceptor.
    GeometryCase{"BentSp2Sp3", {sp2, sp3, r0, 150, 100, 0}, -d0 * cos2(150) * cos2(150)},
    GeometryCase{"BentSp3Sp2", {sp3, sp2, r0, 160, 130, 0}, -d0 * cos2(160) * cos2(130)},
    GeometryCase{"BentSp3Sp3", {sp3, sp3, r0, 170, 150, 0}, -d0 * cos2(170) * cos2(150 - 109.5)},
    // sp2-sp2: the worse of 180 - phi and the plane angle.
    GeometryCase{"PlanesWithinPhi", {sp2, sp2, r0, 165, 150, 20}, -d0 * cos2(165) * cos2(30)},
    GeometryCase{"PlanesBeyondPhi", {sp2, sp2, r0, 165, 150, 50}, -d0 * cos2(165) * cos2(50)},
    // Stretched, compressed, and in the switching range.
    GeometryCase{"Stretched", {sp2, sp2, 3.2, 180, 180, 0}, radial(3.2)},
    GeometryCase{"Compressed", {sp3, sp3, 2.5, 180, 109.5, 0}, radial(2.5)},
    GeometryCase{"Switching", {sp2, sp2, 3.75, 180, 180, 0}, radial(3.75) * switched(3.75)},
    GeometryCase{"BentAndSwitching", {sp3, sp2, 3.6, 155, 140, 0},
                 radial(3.6) * switched(3.6) * cos2(155) * cos2(140)},
    // Nothing beyond the cutoffs.
    GeometryCase{"AtCutoff", {sp2, sp2, 4.0, 180, 180, 0}, 0.0},
    GeometryCase{"BeyondCutoff", {sp2, sp2, 4.6, 180, 180, 0}, 0.0},
    GeometryCase{"HydrogenTurnedAway", {sp2, sp3, r0, 80, 110, 0}, 0.0},
    GeometryCase{"Sp2AcceptorFromBehind", {sp3, sp2, r0, 180, 60, 0}, 0.0},
    // cos 90 rounds to 6e-17: about nothing, not exactly.
    GeometryCase{"PerpendicularPlanes", {sp2, sp2, r0, 180, 180, 90}, -d0 * cos2(90)}),
  [](const ::testing::TestParamInfo<GeometryCase>& param_info) { return std::string(param_info.param.name); });

// A donor and an acceptor closer than any hydrogen bond (below about 2.55 A) cost energy in
// every hybridization, however ideal the angles: the term never pays a packer for a clash.
TEST(HydrogenBondTerm, NeverRewardsDonorAndAcceptorCloserThanAHydrogenBond)
{
  const Geometry ideal[] = {{sp2, sp2, 0.0, 180, 180, 0},
                            {sp3, sp2, 0.0, 180, 180, 0},
                            {sp2, sp3, 0.0, 180, 125, 0},
                            {sp3, sp3, 0.0, 180, 109.5, 0}};
  for (Geometry geometry : ideal)
  {
    for (const double r : {1.8, 2.07, 2.3, 2.5, 2.55})
    {
      geometry.r = r;
      EXPECT_GT(energyOf(geometry), 0.0) << "R " << r << " A, donor "
                                         << (geometry.donor == sp2 ? "sp2" : "sp3")
                                         << ", acceptor "
                                         << (geometry.acceptor == sp2 ? "sp2" : "sp3");
    }
  }
}

TEST(HydrogenBondTerm, ContinuousAcrossEveryCutoff)
{
  // Scans across the distance cutoff, the switch-on distance and the angular cut-offs: no
  // step between neighbouring points may exceed what the slope allows.
  struct Scan
  {
    const char* name;
    std::function<Geometry(double)> at;
    double from;
    double to;
  };
  const Scan scans[] = {
    {"distance", [](double r) { return Geometry{sp2, sp2, r, 180, 180, 0}; }, 3.3, 4.2},
    {"theta", [](double t) { return Geometry{sp2, sp3, r0, t, 110, 0}; }, 60, 120},
    {"phi sp2", [](double p) { return Geometry{sp3, sp2, r0, 170, p, 0}; }, 60, 120},
    {"phi sp3", [](double p) { return Geometry{sp3, sp3, r0, 170, p, 0}; }, 10, 180},
    {"planes", [](double s) { return Geometry{sp2, sp2, r0, 170, 170, s}; }, 60, 120}};
  for (const Scan& scan : scans)
  {
    const int steps = 20000;
    const double step = (scan.to - scan.from) / steps;
    double largest = 0.0;
    double previous = energyOf(scan.at(scan.from));
    for (int k = 1; k <= steps; ++k)
    {
      const double energy = energyOf(scan.at(scan.from + k * step));
      largest = std::max(largest, std::fabs(energy - previous));
      previous = energy;
    }
    // A jump of 0.1 kcal/mol would show as one step; the slopes give below 0.01 here.
    EXPECT_LT(largest, 0.01) << scan.name;
  }
  // The cut-offs sit where the energy has fallen to nothing.
  EXPECT_NEAR(energyOf({sp2, sp2, 4.0 - 1e-6, 180, 180, 0}), 0.0, 1e-9);
  EXPECT_NEAR(energyOf({sp2, sp3, r0, 90 + 1e-6, 110, 0}), 0.0, 1e-9);
  EXPECT_NEAR(energyOf({sp3, sp2, r0, 180, 90 + 1e-6, 0}), 0.0, 1e-9);
  EXPECT_NEAR(energyOf({sp2, sp2, 3.5 - 1e-9, 180, 180, 0}),
              energyOf({sp2, sp2, 3.5 + 1e-9, 180, 180, 0}), 1e-6);
}

TEST(HydrogenBondTerm, CountsBothDirectionsAndIsSymmetric)
{
  const auto [d1, a1] = build({sp2, sp2, 2.9, 170, 160, 10});
  const auto [d2, a2] = build({sp3, sp3, 3.0, 160, 115, 0});
  // Side a: the first donor and the second acceptor; side b: the other two.
  const HydrogenBondSiteList a{{d1}, {a2}};
  const HydrogenBondSiteList b{{d2}, {a1}};
  const HydrogenBondTerm term;
  const double expected = term.pairEnergy(d1, a1) + term.pairEnergy(d2, a2);
  EXPECT_LT(term.pairEnergy(d1, a1), -1.0);
  EXPECT_LT(term.pairEnergy(d2, a2), -1.0);
  EXPECT_DOUBLE_EQ(term.evaluate(a, b), expected);
  EXPECT_DOUBLE_EQ(term.evaluate(b, a), expected);
  EXPECT_EQ(term.evaluate(a, HydrogenBondSiteList{}), 0.0);
  // A list's own donors and acceptors do not meet.
  EXPECT_EQ(term.evaluate(HydrogenBondSiteList{{d1}, {a1}}, HydrogenBondSiteList{}), 0.0);
}

TEST(HydrogenBondTerm, SettingsScaleAndMoveTheCutoff)
{
  HydrogenBondSettings settings;
  settings.well_depth = 2.0;
  settings.switch_on = 4.5;
  settings.cutoff = 5.0;
  const auto [donor, acceptor] = build({sp2, sp2, 4.2, 180, 180, 0});
  const double x = r0 / 4.2;
  EXPECT_NEAR(HydrogenBondTerm(settings).pairEnergy(donor, acceptor),
              2.0 * (5.0 * std::pow(x, 12) - 6.0 * std::pow(x, 10)), 1e-12);
  EXPECT_EQ(HydrogenBondTerm().pairEnergy(donor, acceptor), 0.0);
}

TEST(HydrogenBondTerm, RefusesSettingsThatMakeNoSense)
{
  const auto with = [](double depth, double distance, double on, double off) {
    HydrogenBondSettings s;
    s.well_depth = depth;
    s.equilibrium_distance = distance;
    s.switch_on = on;
    s.cutoff = off;
    return s;
  };
  for (const HydrogenBondSettings& bad :
       {with(-1, 2.8, 3.5, 4), with(NAN, 2.8, 3.5, 4), with(8, 0, 3.5, 4), with(8, 2.8, 4, 4),
        with(8, 2.8, 4.5, 4), with(8, 2.8, 0, 4), with(8, 2.8, 3.5, INFINITY)})
  {
    EXPECT_THROW(HydrogenBondTerm{bad}, EnergyError);
  }
  BALL::Options options;
  options.set(HydrogenBondComponent::Option::CUTOFF, "far");
  EXPECT_THROW(HydrogenBondComponent::readSettings(options), EnergyError);
  options.set(HydrogenBondComponent::Option::CUTOFF, "3");
  EXPECT_THROW(HydrogenBondComponent::readSettings(options), EnergyError); // below switch-on
}

namespace
{
  /// A structure of tests/data/structures, completed as the tests complete bpti.
  const BALL::System& sharedStructure(const std::string& name)
  {
    static std::map<std::string, std::unique_ptr<BALL::System>> loaded;
    auto& system = loaded[name];
    if (!system)
    {
      testing_support::bpti(); // sets BALL's data path up
      system = std::make_unique<BALL::System>();
      BALL::PDBFile file(std::string(CPAIR_TEST_STRUCTURES) + "/" + name, std::ios::in);
      file.read(*system);
      BALL::FragmentDB fragments("");
      system->apply(fragments.normalize_names);
      system->apply(fragments.add_hydrogens);
      system->apply(fragments.build_bonds);
    }
    return *system;
  }

  bool bonded(const BALL::Atom* a, const BALL::Atom* b)
  {
    return a != nullptr && b != nullptr && a->isBoundTo(*b);
  }

  std::string label(const BALL::Atom& atom)
  {
    return std::string(atom.getResidue()->getName()) + atom.getResidue()->getID() + ":"
           + atom.getName();
  }

  /** Checks every atom's site against the bonds BALL built: polar hydrogens are donors on the
      atom they are bound to, sp3 when that atom has four bonds or is an oxygen; every protein
      oxygen is an acceptor on the atom it is bound to, sp3 when it has two bonds; nitrogens
      (histidines here carry both hydrogens), sulfur, carbon, carbon-bound hydrogens and water
      are nothing. Plane atoms are bound to the donor or to the base. Returns the sites seen
      per kind ("donor sp2" ...). */
  std::map<std::string, int> checkSites(const BALL::System& system)
  {
    std::map<std::string, int> seen;
    for (auto atom = system.beginAtom(); +atom; ++atom)
    {
      const HydrogenBondSiteAtoms site = HydrogenBondSites::resolve(*atom);
      const std::string element = atom->getElement().getSymbol();
      const std::string residue = atom->getResidue()->getName();
      const bool water = residue == "HOH";
      const BALL::Atom* heavy = nullptr;
      if (element == "H" && atom->countBonds() == 1)
      {
        heavy = atom->getBond(0)->getPartner(*atom);
      }
      const std::string heavy_element = heavy ? std::string(heavy->getElement().getSymbol()) : "";
      const bool polar_hydrogen = !water && (heavy_element == "N" || heavy_element == "O");
      if (polar_hydrogen)
      {
        EXPECT_EQ(site.role, HydrogenBondRole::donor_hydrogen) << label(*atom);
        EXPECT_EQ(site.partner, heavy) << label(*atom);
        const bool tetrahedral = heavy_element == "O" || heavy->countBonds() == 4;
        EXPECT_EQ(site.hybridization, tetrahedral ? sp3 : sp2) << label(*atom);
        if (!tetrahedral)
        {
          EXPECT_TRUE(bonded(site.plane, heavy)) << label(*atom);
        }
        ++seen[tetrahedral ? "donor sp3" : "donor sp2"];
      }
      else if (element == "O" && !water)
      {
        EXPECT_EQ(site.role, HydrogenBondRole::acceptor) << label(*atom);
        EXPECT_TRUE(bonded(site.partner, &*atom)) << label(*atom);
        EXPECT_EQ(site.second_partner, nullptr) << label(*atom);
        const bool tetrahedral = atom->countBonds() == 2;
        EXPECT_EQ(site.hybridization, tetrahedral ? sp3 : sp2) << label(*atom);
        if (!tetrahedral)
        {
          EXPECT_TRUE(bonded(site.plane, site.partner)) << label(*atom);
        }
        ++seen[tetrahedral ? "acceptor sp3" : "acceptor sp2"];
      }
      else
      {
        EXPECT_EQ(site.role, HydrogenBondRole::none) << label(*atom);
      }
    }
    return seen;
  }
}

TEST(HydrogenBondSites, EveryPolarAtomOfBpti)
{
  const auto seen = checkSites(testing_support::bpti());
  // Amides and guanidinium (sp2), NH3+ and hydroxyls (sp3), carbonyls and hydroxyl oxygens.
  for (const char* kind : {"donor sp2", "donor sp3", "acceptor sp2", "acceptor sp3"})
  {
    EXPECT_GT(seen.count(kind) ? seen.at(kind) : 0, 0) << kind;
  }
}

TEST(HydrogenBondSites, EveryPolarAtomOfLysozyme)
{
  // 1dpx: HIS, TRP, water, chloride, a C-terminal residue completed by BALL.
  const BALL::System& lysozyme = sharedStructure("1dpx.pdb");
  const auto seen = checkSites(lysozyme);
  EXPECT_GT(seen.at("donor sp2"), 100);
  int tryptophan_donors = 0;
  for (auto atom = lysozyme.beginAtom(); +atom; ++atom)
  {
    const auto site = HydrogenBondSites::resolve(*atom);
    tryptophan_donors += site.role == HydrogenBondRole::donor_hydrogen
                         && site.partner->getName() == "NE1";
  }
  EXPECT_EQ(tryptophan_donors, 6); // lysozyme has six tryptophans
}

TEST(HydrogenBondSites, HistidineRingNitrogenWithoutHydrogenAccepts)
{
  const BALL::System& lysozyme = sharedStructure("1dpx.pdb");
  const BALL::Residue* histidine = nullptr;
  for (auto residue = lysozyme.beginResidue(); +residue && histidine == nullptr; ++residue)
  {
    histidine = residue->getName() == "HIS" ? &*residue : nullptr;
  }
  ASSERT_NE(histidine, nullptr);
  for (const char* removed : {"HE2", "HD1"})
  {
    BALL::Residue copy(*histidine, true);
    delete copy.getAtom(removed);
    const std::string nitrogen = std::string(removed) == "HE2" ? "NE2" : "ND1";
    const std::string other = nitrogen == "NE2" ? "ND1" : "NE2";
    const BALL::Atom& acceptor = *copy.getAtom(nitrogen);
    const HydrogenBondSiteAtoms site = HydrogenBondSites::resolve(acceptor);
    ASSERT_EQ(site.role, HydrogenBondRole::acceptor) << nitrogen;
    EXPECT_EQ(site.hybridization, sp2);
    // The base is the midpoint of the ring neighbours: phi = 180 lies along the lone pair.
    const HydrogenBondSiteList list = HydrogenBondSites::positions({site});
    BALL::Vector3 midpoint;
    int neighbours = 0;
    for (auto bond = acceptor.beginBond(); +bond; ++bond)
    {
      midpoint += bond->getPartner(acceptor)->getPosition();
      ++neighbours;
    }
    ASSERT_EQ(neighbours, 2);
    midpoint /= 2.0F;
    for (int k = 0; k < 3; ++k)
    {
      EXPECT_NEAR(list.acceptors.at(0).base[k], midpoint[k], 1e-5);
    }
    // The other ring nitrogen keeps its hydrogen and is neither donor nor acceptor itself.
    EXPECT_EQ(HydrogenBondSites::resolve(*copy.getAtom(other)).role, HydrogenBondRole::none);
  }
}

TEST(HydrogenBondSites, HydrogenSpellingsResolveAlike)
{
  // BALL's "1HH1" and PDB v3 "HH11" name the same hydrogen; so do "HN" and "H".
  struct Spelling
  {
    const char* residue;
    const char* name;
    const char* heavy;
  };
  const Spelling spellings[] = {{"ARG", "1HH1", "NH1"}, {"ARG", "HH11", "NH1"},
                                {"ARG", "HH22", "NH2"}, {"ASN", "HD21", "ND2"},
                                {"LYS", "3HZ", "NZ"},   {"ALA", "HN", "N"},
                                {"GLY", "1H", "N"},     {"HIE", "HE2", "NE2"}};
  for (const Spelling& s : spellings)
  {
    BALL::Molecule molecule;
    testing_support::buildResidue(molecule, s.residue,
                                  {{s.name, BALL::Vector3(0, 0, 1)},
                                   {s.heavy, BALL::Vector3(0, 0, 0)},
                                   {"CZ", BALL::Vector3(1, 0, 0)}, {"CG", BALL::Vector3(1, 0, 0)},
                                   {"CA", BALL::Vector3(1, 0, 0)}, {"CD2", BALL::Vector3(1, 0, 0)}});
    const auto site = HydrogenBondSites::resolve(*molecule.beginAtom());
    EXPECT_EQ(site.role, HydrogenBondRole::donor_hydrogen) << s.residue << " " << s.name;
    ASSERT_NE(site.partner, nullptr) << s.residue << " " << s.name;
    EXPECT_EQ(site.partner->getName(), s.heavy);
  }
  // Not polar: a methylene hydrogen of ARG, a ring hydrogen of HIS; sulfur; water.
  for (const auto& [residue, name] : std::vector<std::pair<const char*, const char*>>{
         {"ARG", "1HD"}, {"HIS", "HD2"}, {"CYS", "SG"}, {"CYS", "HG"}, {"MET", "SD"},
         {"HOH", "O"}})
  {
    BALL::Molecule molecule;
    testing_support::buildResidue(molecule, residue, {{name, BALL::Vector3(0, 0, 0)},
                                                      {"CB", BALL::Vector3(1, 0, 0)}});
    EXPECT_EQ(HydrogenBondSites::resolve(*molecule.beginAtom()).role, HydrogenBondRole::none)
      << residue << " " << name;
  }
}

namespace
{
  bool isBackbone(const BALL::Atom& atom)
  {
    return cpair::energy::isBackboneAtomName(atom.getName());
  }

  /// The backbone atoms of every bpti residue but `number`.
  std::vector<const BALL::Atom*> bptiBackboneWithout(int number)
  {
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = testing_support::bpti().beginAtom(); +atom; ++atom)
    {
      if (isBackbone(*atom) && atom->getResidue()->getID() != BALL::String(number))
      {
        atoms.push_back(&*atom);
      }
    }
    return atoms;
  }

  /// The side-chain atoms of `residue`.
  std::vector<const BALL::Atom*> sideChain(const BALL::Residue& residue)
  {
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      if (!isBackbone(*atom))
      {
        atoms.push_back(&*atom);
      }
    }
    return atoms;
  }

  /// Turns the atoms beyond CB of `residue` about the CA-CB axis (chi1) by `degrees`.
  void turnChi1(BALL::Residue& residue, float degrees)
  {
    const BALL::Vector3 ca = residue.getAtom("CA")->getPosition();
    const BALL::Vector3 cb = residue.getAtom("CB")->getPosition();
    BALL::Matrix4x4 rotation;
    rotation.setRotation(BALL::Angle(degrees, false), cb - ca);
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      const std::string name = atom->getName();
      if (!isBackbone(*atom) && name != "CB" && name != "1HB" && name != "2HB")
      {
        atom->setPosition(cb + rotation * (atom->getPosition() - cb));
      }
    }
  }
}

TEST(HydrogenBondSites, BuriedAsparagineBondsTheBackbone)
{
  // bpti's ASN43 ND2 donates to the carbonyls of GLU7 and TYR23 (ND2-O 2.89 and 3.16 A in the
  // file). Turned about chi1 its amide points away and the term gives about nothing.
  const HydrogenBondTerm term;
  const HydrogenBondSiteList backbone = HydrogenBondSites::siteList(bptiBackboneWithout(43));
  const BALL::Residue& asparagine = testing_support::bptiResidue(43);
  EXPECT_NEAR(asparagine.getAtom("ND2")->getPosition().getDistance(
                testing_support::bptiResidue(7).getAtom("O")->getPosition()), 2.89, 0.01);
  const double crystal = term.evaluate(HydrogenBondSites::siteList(sideChain(asparagine)), backbone);
  EXPECT_LT(crystal, -1.5);
  for (const float degrees : {120.0F, 240.0F})
  {
    BALL::Residue turned(asparagine, true);
    turnChi1(turned, degrees);
    const double away = term.evaluate(HydrogenBondSites::siteList(sideChain(turned)), backbone);
    EXPECT_GT(away, -0.2) << degrees;
    EXPECT_LE(away, 0.2) << degrees;
  }
}

namespace
{
  using HydrogenBondFunction = testing_support::OneComponentFunction<HydrogenBondComponent>;

  std::vector<const BALL::Atom*> allAtoms(const BALL::Molecule& molecule)
  {
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = molecule.beginAtom(); +atom; ++atom)
    {
      atoms.push_back(&*atom);
    }
    return atoms;
  }
}

TEST(HydrogenBondComponent, EqualsTheTermOnARealResiduePair)
{
  BALL::Molecule first;
  BALL::Molecule second;
  isolate(testing_support::bptiResidue(23), first);
  isolate(testing_support::bptiResidue(43), second);
  BALL::Options options;
  HydrogenBondFunction scoring(first, second, options);
  EXPECT_EQ(scoring.component->getName(), "hydrogen-bonds");
  const double expected = HydrogenBondTerm().evaluate(HydrogenBondSites::siteList(allAtoms(first)),
                                                      HydrogenBondSites::siteList(allAtoms(second)));
  EXPECT_LT(expected, -1.0);
  EXPECT_DOUBLE_EQ(scoring.component->updateScore(), expected);

  // It follows the molecules' positions, and takes the well depth from the options.
  turnChi1(*second.beginAtom()->getResidue(), 120.0F);
  const double turned = HydrogenBondTerm().evaluate(HydrogenBondSites::siteList(allAtoms(first)),
                                                    HydrogenBondSites::siteList(allAtoms(second)));
  EXPECT_NE(turned, expected);
  EXPECT_DOUBLE_EQ(scoring.component->updateScore(), turned);
  options.set(HydrogenBondComponent::Option::WELL_DEPTH, "4");
  HydrogenBondFunction shallow(first, second, options);
  EXPECT_NEAR(shallow.component->updateScore(), 0.5 * turned, 1e-12);
}
