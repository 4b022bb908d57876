#include "packProblem.h"

#include "hydrogens.h"
#include "packError.h"
#include "fileNames.h"
#include "residueTypeTerms.h"

#include <BALL/COMMON/constants.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/chain.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>

namespace cpair::pack
{
  namespace
  {
    /// Torsions (0-based) whose atoms are interchangeable by symmetry: defined modulo 180.
    bool isSymmetricTorsion(const std::string& residue, std::size_t torsion)
    {
      return ((residue == "PHE" || residue == "TYR" || residue == "ASP") && torsion == 1)
             || (residue == "GLU" && torsion == 2);
    }

    double angleDifference(double a, double b, double period)
    {
      const double difference = std::fmod(std::fabs(a - b), period);
      return std::min(difference, period - difference);
    }

    std::vector<float> rotamerChis(const BALL::Rotamer& rotamer, std::size_t count)
    {
      const float all[4] = {rotamer.chi1, rotamer.chi2, rotamer.chi3, rotamer.chi4};
      return std::vector<float>(all, all + std::min<std::size_t>(count, 4));
    }

    /// The library's probability of the rotamer nearest (in chi angles) to the residue's own.
    double nearestProbability(const BALL::ResidueRotamerSet& rotamers, const BALL::Residue& residue)
    {
      const std::size_t torsions = rotamers.getNumberOfTorsions();
      const std::vector<float> own = rotamerChis(rotamers.getRotamer(residue), torsions);
      const std::string name = residue.getName();
      double best = -1.0;
      double probability = 0.0;
      for (BALL::Position k = 0; k < rotamers.getNumberOfRotamers(); ++k)
      {
        const BALL::Rotamer& rotamer = rotamers.getRotamer(k);
        const std::vector<float> chis = rotamerChis(rotamer, torsions);
        double distance = 0.0;
        for (std::size_t t = 0; t < chis.size(); ++t)
        {
          const double period = isSymmetricTorsion(name, t) ? 180.0 : 360.0;
          const double d = angleDifference(own[t], chis[t], period);
          distance += d * d;
        }
        if (best < 0.0 || distance < best)
        {
          best = distance;
          probability = rotamer.P;
        }
      }
      return probability;
    }

    const BALL::Atom* atomNamed(const BALL::Residue& residue, const char* name)
    {
      return residue.getAtom(name);
    }

    /// The index of the atom `name` in the residue's atom order; the atom count without one.
    std::size_t atomIndex(const BALL::Residue& residue, const std::string& name)
    {
      std::size_t index = 0;
      for (auto atom = residue.beginAtom(); +atom && atom->getName() != name; ++atom)
      {
        ++index;
      }
      return index;
    }

    std::set<const BALL::Residue*> disulfideCysteines(
      const std::vector<const BALL::Residue*>& residues)
    {
      std::set<const BALL::Residue*> bonded;
      for (const BALL::Residue* residue : residues)
      {
        if (formsDisulfide(*residue))
        {
          bonded.insert(residue);
        }
      }
      return bonded;
    }

    /** The amino acids whose side chain is covalently bonded to a ligand (a heavy atom of
        each within covalent_ligand_limit: a glycosylated ASN, a covalent inhibitor's CYS or
        SER), with the ligand's name; ions and waters are not ligands here. */
    std::map<const BALL::Residue*, std::string> ligandBonded(const BALL::System& structure)
    {
      constexpr float covalent_ligand_limit = 1.95F;
      std::vector<std::pair<const BALL::Atom*, std::string>> ligand_atoms;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        if (isAminoAcid(*residue) || isIon(*residue) || isCapName(residue->getName())
            || residue->hasProperty(BALL::Residue::PROPERTY__WATER))
        {
          continue;
        }
        for (auto atom = residue->beginAtom(); +atom; ++atom)
        {
          if (atom->getElement().getSymbol() != "H")
          {
            ligand_atoms.emplace_back(&*atom, std::string(residue->getName()));
          }
        }
      }
      std::map<const BALL::Residue*, std::string> bonded;
      if (ligand_atoms.empty())
      {
        return bonded;
      }
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        if (!isAminoAcid(*residue))
        {
          continue;
        }
        for (auto atom = residue->beginAtom(); +atom; ++atom)
        {
          if (!isSideChainAtom(atom->getName()) || atom->getElement().getSymbol() == "H")
          {
            continue;
          }
          for (const auto& [ligand, name] : ligand_atoms)
          {
            if (atom->getPosition().getDistance(ligand->getPosition()) <= covalent_ligand_limit)
            {
              bonded[&*residue] = name;
            }
          }
        }
      }
      return bonded;
    }

    /// The atom a residue's burial is measured from: CB, or CA where there is none (GLY).
    const BALL::Atom* burialCentre(const BALL::Residue& residue)
    {
      const BALL::Atom* cb = residue.getAtom("CB");
      return cb != nullptr ? cb : residue.getAtom("CA");
    }

    /** Items at points in cubic cells of one size: the items of the 27 cells around a point
        are all those within a cell size of it (and some further), found without a pass over
        every item (quadratic in a large structure). */
    template <typename Item>
    class NeighbourCells
    {
    public:
      explicit NeighbourCells(float cell_size) : cell_size_(cell_size) {}

      void add(const BALL::Vector3& at, Item item) { cells_[cellOf(at)].push_back(std::move(item)); }

      /// Calls `visit` with each item of the 27 cells around the one of `at`.
      template <typename Visit>
      void forEachNear(const BALL::Vector3& at, Visit&& visit) const
      {
        const std::array<long, 3> cell = cellOf(at);
        for (long dx = -1; dx <= 1; ++dx)
        {
          for (long dy = -1; dy <= 1; ++dy)
          {
            for (long dz = -1; dz <= 1; ++dz)
            {
              const auto found = cells_.find({cell[0] + dx, cell[1] + dy, cell[2] + dz});
              if (found == cells_.end())
              {
                continue;
              }
              for (const Item& item : found->second)
              {
                visit(item);
              }
            }
          }
        }
      }

    private:
      std::array<long, 3> cellOf(const BALL::Vector3& point) const
      {
        const auto cell = [this](float coordinate) {
          return std::lround(std::floor(coordinate / cell_size_));
        };
        return {cell(point.x), cell(point.y), cell(point.z)};
      }

      float cell_size_;
      std::map<std::array<long, 3>, std::vector<Item>> cells_;
    };

    /** Each residue's burial centre (burialCentre()) in cells a little wider than
        buried_radius: a residue's neighbours are counted over the cells around its own, with
        the same distance test as over every residue. */
    class BurialCentres
    {
    public:
      explicit BurialCentres(const std::vector<const BALL::Residue*>& residues)
      {
        centres_.reserve(residues.size());
        for (std::size_t index = 0; index < residues.size(); ++index)
        {
          const BALL::Atom* centre = burialCentre(*residues[index]);
          centres_.push_back(centre);
          if (centre != nullptr)
          {
            cells_.add(centre->getPosition(), index);
          }
        }
      }

      /// Whether at least `least_neighbours` centres of other residues lie within buried_radius
      /// of residue `index`'s.
      bool isBuried(std::size_t index, std::size_t least_neighbours = buried_neighbours) const
      {
        const BALL::Atom* centre = centres_[index];
        if (centre == nullptr)
        {
          return false;
        }
        const float limit = static_cast<float>(buried_radius * buried_radius);
        std::size_t neighbours = 0;
        cells_.forEachNear(centre->getPosition(), [&](std::size_t other) {
          neighbours += other != index
                        && centre->getPosition().getSquareDistance(centres_[other]->getPosition())
                             <= limit;
        });
        return neighbours >= least_neighbours;
      }

    private:
      std::vector<const BALL::Atom*> centres_;
      // Wider than the radius, so that no rounding puts two centres within it two cells apart.
      NeighbourCells<std::size_t> cells_{static_cast<float>(buried_radius) + 1.0F};
    };

    /// The CB an ideal side chain would have on the backbone (N, CA, C), so that burial does
    /// not depend on the residue's type; the CA where the backbone is incomplete.
    std::optional<BALL::Vector3> virtualBeta(const BALL::Residue& residue)
    {
      const BALL::Atom* n = residue.getAtom("N");
      const BALL::Atom* ca = residue.getAtom("CA");
      const BALL::Atom* c = residue.getAtom("C");
      if (ca == nullptr)
      {
        return std::nullopt;
      }
      if (n == nullptr || c == nullptr)
      {
        return ca->getPosition();
      }
      const BALL::Vector3 b = ca->getPosition() - n->getPosition();
      const BALL::Vector3 along = c->getPosition() - ca->getPosition();
      const BALL::Vector3 a = b % along;
      return a * -0.58273431F + b * 0.56802827F - along * 0.54067466F + ca->getPosition();
    }

    /// The virtual CB atoms of a structure in cells of 10 A: each residue's neighbours are
    /// counted over the 27 cells around its own, so that all positions take linear time.
    class BetaNeighbours
    {
    public:
      explicit BetaNeighbours(const std::vector<const BALL::Residue*>& residues)
      {
        for (const BALL::Residue* residue : residues)
        {
          if (const auto centre = virtualBeta(*residue))
          {
            cells_.add(*centre, *centre);
          }
        }
      }

      /// The virtual CB atoms of the other residues within 10 A of the residue's own.
      std::size_t count(const BALL::Residue& residue) const
      {
        const auto own = virtualBeta(residue);
        if (!own)
        {
          return 0;
        }
        std::size_t count = 0;
        cells_.forEachNear(*own, [&](const BALL::Vector3& centre) {
          count += own->getSquareDistance(centre) <= radius * radius;
        });
        return count > 0 ? count - 1 : 0; // not its own
      }

    private:
      static constexpr float radius = 10.0F;
      NeighbourCells<BALL::Vector3> cells_{radius};
    };

    std::string fileLabel(const ResidueLabel& label)
    {
      std::string name = (label.chain.empty() ? "_" : label.chain) + "_" + label.number;
      if (label.insertion_code != ' ')
      {
        name += label.insertion_code;
      }
      return name;
    }

    /// Appends to the set the torsions' template with the chi angles of `rotamer`, numbered
    /// next in the set, with probability `probability`.
    void appendConformer(ConformerSet& set, const TorsionSetter& torsions,
                         const BALL::Rotamer& rotamer, double probability)
    {
      set.conformers.addPlaced(torsions.place(rotamer));
      set.probabilities.push_back(probability);
    }

    /** Adds to the set, for each of its first `base` conformers (rotamers 1..base), the
        variants with chi1 and chi2 (where the residue has one) moved by -1, 0 or +1 times that
        rotamer's `steps` (degrees; a step of 0 adds no variant), with the rotamer's
        probability. */
    /// Adds the moved conformers of the first `base` rotamers whose probability is at least
    /// `least_share` of the set's best; `density_weighted`: each moved chi (by one standard
    /// deviation) takes the normal density's ratio exp(-1/2) off the rotamer's probability.
    void expand(ConformerSet& set, std::size_t base, const BALL::ResidueRotamerSet& rotamers,
                const TorsionSetter& torsions,
                const std::function<std::array<float, 2>(std::size_t)>& steps,
                double least_share, bool density_weighted = false)
    {
      const bool has_chi2 = rotamers.getNumberOfTorsions() >= 2;
      for (std::size_t k = 0; k < base; ++k)
      {
        const BALL::Rotamer& rotamer = rotamers.getRotamer(static_cast<BALL::Position>(k));
        if (rotamer.P < least_share * set.best_probability)
        {
          continue;
        }
        const std::array<float, 2> step = steps(k);
        for (const int m1 : {-1, 0, 1})
        {
          for (const int m2 : {-1, 0, 1})
          {
            const bool moved_chi1 = m1 != 0 && step[0] != 0.0F;
            const bool moved_chi2 = m2 != 0 && step[1] != 0.0F && has_chi2;
            if ((m1 != 0 && !moved_chi1) || (m2 != 0 && !moved_chi2)
                || (!moved_chi1 && !moved_chi2))
            {
              continue;
            }
            BALL::Rotamer moved(rotamer);
            moved.chi1 += static_cast<float>(m1) * step[0];
            moved.chi2 += static_cast<float>(m2) * step[1];
            const int moved_chis = (moved_chi1 ? 1 : 0) + (moved_chi2 ? 1 : 0);
            const double probability =
              density_weighted ? rotamer.P * std::exp(-0.5 * moved_chis) : rotamer.P;
            appendConformer(set, torsions, moved, probability);
          }
        }
      }
    }

    /// The grid of chi moves a refinement level adds, in standard deviations of each chi.
    struct RefinementGrid
    {
      std::vector<float> chi12; ///< chi1 and chi2 each take these (all pairs)
      std::vector<float> chi34; ///< chi3 and chi4, one at a time, on the chi1/chi2 points of
                                ///< at most 1 SD; empty: unmoved
    };

    /** Level 1: chi1 and chi2 at half standard deviations out to 1; level 2 adds 1.5 and
        chi3, chi4 at -1 and +1 on the grid of whole ones. */
    RefinementGrid refinementGrid(unsigned level)
    {
      RefinementGrid grid;
      grid.chi12 = {-1.0F, -0.5F, 0.0F, 0.5F, 1.0F};
      if (level >= 2)
      {
        grid.chi12.insert(grid.chi12.begin(), -1.5F);
        grid.chi12.push_back(1.5F);
        grid.chi34 = {-1.0F, 1.0F};
      }
      return grid;
    }

    /** Adds to the set, for each of its first `base` rotamers at least `least_share` as
        probable as the best, the conformers of the refinement grid of `level` that the set
        does not hold yet (`sd_share`: the rotamers at least that share as probable as the
        best have the whole standard deviations of chi1 and chi2 already), each with its
        rotamer's probability. A chi whose library standard deviation is 0 (the
        backbone-independent library) moves by `fallback_step` degrees per unit. */
    void refine(ConformerSet& set, std::size_t base, const BALL::ResidueRotamerSet& rotamers,
                const TorsionSetter& torsions, const std::vector<std::array<float, 4>>& sd,
                unsigned level, std::optional<double> sd_share, double least_share)
    {
      constexpr float fallback_step = 10.0F;
      const std::size_t chis = std::min<std::size_t>(rotamers.getNumberOfTorsions(), 4);
      const RefinementGrid grid = refinementGrid(level);
      const auto whole = [](float m) { return m == 0.0F || std::fabs(m) == 1.0F; };
      for (std::size_t k = 0; k < base; ++k)
      {
        const BALL::Rotamer& rotamer = rotamers.getRotamer(static_cast<BALL::Position>(k));
        if (rotamer.P < least_share * set.best_probability)
        {
          continue;
        }
        const bool sd_expanded = sd_share && rotamer.P >= *sd_share * set.best_probability;
        std::array<float, 4> step{};
        for (std::size_t t = 0; t < chis; ++t)
        {
          step[t] = sd.at(k)[t] > 0.0F ? sd.at(k)[t] : fallback_step;
        }
        const std::vector<float> none = {0.0F};
        const std::vector<float>& chi2_moves = chis >= 2 ? grid.chi12 : none;
        for (const float m1 : grid.chi12)
        {
          for (const float m2 : chi2_moves)
          {
            // Whole deviations of a chi with a standard deviation are the expansion's.
            const auto expanded = [&](float m, std::size_t t) {
              return m == 0.0F || (sd_expanded && std::fabs(m) == 1.0F && sd.at(k)[t] > 0.0F);
            };
            const bool held = (m1 == 0.0F && m2 == 0.0F) || (expanded(m1, 0) && expanded(m2, 1));
            BALL::Rotamer moved(rotamer);
            moved.chi1 += m1 * step[0];
            moved.chi2 += m2 * step[1];
            if (!held)
            {
              appendConformer(set, torsions, moved, rotamer.P);
            }
            if (!whole(m1) || !whole(m2))
            {
              continue;
            }
            for (std::size_t t = 2; t < chis; ++t)
            {
              for (const float m : grid.chi34)
              {
                BALL::Rotamer further(moved);
                (t == 2 ? further.chi3 : further.chi4) += m * step[t];
                appendConformer(set, torsions, further, rotamer.P);
              }
            }
          }
        }
      }
    }

    /// The atoms that fix a hydroxyl hydrogen's angle: H, O, the carbon the O sits on, and the
    /// carbon whose H-O-C-C dihedral is set; with the dihedrals the hydrogen takes.
    struct HydroxylGeometry
    {
      const char* names[4];
      std::vector<float> dihedrals;
    };

    const HydroxylGeometry* hydroxylGeometry(const std::string& residue)
    {
      // SER and THR: the three staggered positions; TYR: in the ring plane, both ways.
      static const std::map<std::string, HydroxylGeometry> geometries = {
        {"SER", {{"HG", "OG", "CB", "CA"}, {60.0F, 180.0F, -60.0F}}},
        {"THR", {{"HG1", "OG1", "CB", "CA"}, {60.0F, 180.0F, -60.0F}}},
        {"TYR", {{"HH", "OH", "CZ", "CE1"}, {0.0F, 180.0F}}}};
      const auto found = geometries.find(residue);
      return found == geometries.end() ? nullptr : &found->second;
    }

    /** Where the hydrogen at `h` goes at the H-O-C-C dihedral `degrees`, keeping its O-H bond
        length and C-O-H angle. */
    BALL::Vector3 turnedHydrogen(const BALL::Vector3& h, const BALL::Vector3& oxygen,
                                 const BALL::Vector3& carbon, const BALL::Vector3& far_carbon,
                                 float degrees)
    {
      const float length = h.getDistance(oxygen);
      BALL::Vector3 to_carbon = carbon - oxygen;
      BALL::Vector3 to_hydrogen = h - oxygen;
      to_carbon.normalize();
      to_hydrogen.normalize();
      const float bond_angle = std::acos(std::clamp(to_carbon * to_hydrogen, -1.0F, 1.0F));
      // A frame on the C-O bond: the hydrogen's place from its bond, angle and dihedral.
      BALL::Vector3 axis = oxygen - carbon;
      axis.normalize();
      BALL::Vector3 normal = (carbon - far_carbon) % axis;
      normal.normalize();
      const BALL::Vector3 across = normal % axis;
      const float dihedral = degrees * static_cast<float>(BALL::Constants::PI) / 180.0F;
      return oxygen - axis * (length * std::cos(bond_angle))
             + across * (length * std::sin(bond_angle) * std::cos(dihedral))
             + normal * (length * std::sin(bond_angle) * std::sin(dihedral));
    }

    /** Replaces each conformer of a SER, THR or TYR set by copies with the hydroxyl hydrogen at
        each of its dihedrals (the template's angle is arbitrary), the same atoms in each;
        renumbers the set. Sets of other residues, or without the hydrogen, stay as they are. */
    void turnHydroxyls(ConformerSet& set)
    {
      const HydroxylGeometry* geometry = hydroxylGeometry(set.residue_name);
      if (geometry == nullptr || set.conformers.empty()
          || set.conformers.front().getAtom(geometry->names[0]) == nullptr)
      {
        return;
      }
      const std::size_t hydrogen_index = atomIndex(set.conformers.front(), geometry->names[0]);
      ConformerList conformers;
      ConformerView view(set.conformers);
      std::vector<double> probabilities;
      for (std::size_t k = 0; k < set.conformers.size(); ++k)
      {
        const BALL::Residue& source = view.at(k);
        const BALL::Atom* hydrogen = source.getAtom(geometry->names[0]);
        const BALL::Atom* oxygen = source.getAtom(geometry->names[1]);
        const BALL::Atom* carbon = source.getAtom(geometry->names[2]);
        const BALL::Atom* far_carbon = source.getAtom(geometry->names[3]);
        if (hydrogen == nullptr || oxygen == nullptr || carbon == nullptr || far_carbon == nullptr)
        {
          throw PackError("conformer " + std::to_string(k + 1) + " of " + set.residue_name
                          + " lacks a hydroxyl atom");
        }
        // The first stays whole as the new template, as do the copies of one kept whole.
        const bool whole_source = k > 0 && set.conformers.whole(k) != nullptr;
        for (const float dihedral : geometry->dihedrals)
        {
          const BALL::Vector3 turned =
            turnedHydrogen(hydrogen->getPosition(), oxygen->getPosition(), carbon->getPosition(),
                           far_carbon->getPosition(), dihedral);
          if (conformers.empty() || whole_source)
          {
            BALL::Residue& conformer = conformers.addWhole(source);
            conformer.getAtom(geometry->names[0])->setPosition(turned);
            conformer.setID(BALL::String(conformers.size()));
          }
          else
          {
            std::vector<BALL::Vector3> positions = set.conformers.positionsOf(k);
            positions[hydrogen_index] = turned;
            conformers.addPlaced(positions);
          }
          probabilities.push_back(set.probabilities[k]);
        }
      }
      set.conformers = std::move(conformers);
      set.probabilities = std::move(probabilities);
    }

    /// The bond about which a residue's last side-chain group turns in a flip, and the atoms
    /// that turn with it (both name styles of the hydrogens).
    struct FlipGeometry
    {
      const char* axis[2];
      std::vector<std::string> moving;
    };

    const FlipGeometry* flipGeometry(const std::string& residue)
    {
      // The amide groups of ASN and GLN and the ring of HIS: their heavy atoms look alike in
      // X-ray maps, so a deposited orientation is often the turned one.
      static const std::map<std::string, FlipGeometry> geometries = {
        {"ASN", {{"CB", "CG"}, {"OD1", "ND2", "1HD2", "2HD2", "HD21", "HD22"}}},
        {"GLN", {{"CG", "CD"}, {"OE1", "NE2", "1HE2", "2HE2", "HE21", "HE22"}}},
        {"HIS", {{"CB", "CG"}, {"ND1", "CD2", "CE1", "NE2", "HD1", "HD2", "HE1", "HE2"}}}};
      const auto found = geometries.find(residue);
      return found == geometries.end() ? nullptr : &found->second;
    }

    /** Adds to an ASN, GLN or HIS set, after its conformers, each one with its last group
        turned 180 degrees about the last chi's bond (the amide's O and N, the ring's N and C
        change places, each hydrogen moving with its atom), with its parent's probability;
        renumbers the set. Sets of other residues stay as they are. */
    void addFlips(ConformerSet& set, const std::string& role)
    {
      const FlipGeometry* geometry = flipGeometry(set.residue_name);
      if (geometry == nullptr || set.conformers.empty())
      {
        return;
      }
      const BALL::Residue& first = set.conformers.front();
      if (first.getAtom(geometry->axis[0]) == nullptr || first.getAtom(geometry->axis[1]) == nullptr)
      {
        throw PackError(role + ": a " + set.residue_name + " conformer lacks "
                        + geometry->axis[0] + " or " + geometry->axis[1]);
      }
      // The template's atom indices of the axis and of the atoms that turn.
      const std::size_t from_index = atomIndex(first, geometry->axis[0]);
      const std::size_t to_index = atomIndex(first, geometry->axis[1]);
      std::vector<std::size_t> turning;
      std::size_t index = 0;
      for (auto atom = first.beginAtom(); +atom; ++atom, ++index)
      {
        const std::string name = atom->getName();
        if (std::find(geometry->moving.begin(), geometry->moving.end(), name)
            != geometry->moving.end())
        {
          turning.push_back(index);
        }
      }
      // Half a turn about the axis: the part along it stays, the part across it reverses.
      const auto flip = [](const BALL::Vector3& from, const BALL::Vector3& to,
                           const BALL::Vector3& position) {
        const BALL::Vector3 origin = to;
        BALL::Vector3 axis = to - from;
        axis.normalize();
        const BALL::Vector3 offset = position - origin;
        return origin + axis * (2.0F * (offset * axis)) - offset;
      };
      const std::size_t count = set.conformers.size();
      for (std::size_t k = 0; k < count; ++k)
      {
        if (k > 0 && set.conformers.whole(k) != nullptr)
        {
          // Atoms of its own: turned by name.
          BALL::Residue& flipped = set.conformers.addWhole(*set.conformers.whole(k));
          const BALL::Atom* from = flipped.getAtom(geometry->axis[0]);
          const BALL::Atom* to = flipped.getAtom(geometry->axis[1]);
          if (from == nullptr || to == nullptr)
          {
            throw PackError(role + ": a " + set.residue_name + " conformer lacks "
                            + geometry->axis[0] + " or " + geometry->axis[1]);
          }
          const BALL::Vector3 from_position = from->getPosition();
          const BALL::Vector3 to_position = to->getPosition();
          for (auto atom = flipped.beginAtom(); +atom; ++atom)
          {
            const std::string name = atom->getName();
            if (std::find(geometry->moving.begin(), geometry->moving.end(), name)
                != geometry->moving.end())
            {
              atom->setPosition(flip(from_position, to_position, atom->getPosition()));
            }
          }
          flipped.setID(BALL::String(set.conformers.size()));
        }
        else
        {
          std::vector<BALL::Vector3> positions = set.conformers.positionsOf(k);
          const BALL::Vector3 from_position = positions[from_index];
          const BALL::Vector3 to_position = positions[to_index];
          for (const std::size_t a : turning)
          {
            positions[a] = flip(from_position, to_position, positions[a]);
          }
          set.conformers.addPlaced(positions);
        }
        set.probabilities.push_back(set.probabilities[k]);
      }
    }

    /** The three protonation states of a histidine set (built as BALL makes histidines, with
        H on both ring nitrogens): HID without HE2, HIE without HD1, HIP as built. The
        conformers keep the residue name HIS; the sets are named by their state. */
    std::vector<ConformerSet> histidineForms(ConformerSet built, const std::string& role)
    {
      const auto without = [&](const char* atom_name, const char* state) {
        ConformerSet form = built;
        form.residue_name = state;
        form.conformers.removeAtom(atom_name, role);
        return form;
      };
      std::vector<ConformerSet> forms;
      forms.push_back(without("HE2", "HID"));
      forms.push_back(without("HD1", "HIE"));
      built.residue_name = "HIP";
      forms.push_back(std::move(built));
      return forms;
    }

    /// The residue's own side chain as the set's last conformer, numbered after the others.
    void appendInputSideChain(ConformerSet& set, const BALL::Residue& found,
                              const BALL::ResidueRotamerSet& rotamers)
    {
      BALL::Residue& input = set.conformers.addWhole(found);
      input.setID(BALL::String(set.conformers.size()));
      input.unsetInsertionCode();
      clearAlternateLocations(input);
      set.probabilities.push_back(nearestProbability(rotamers, found));
      set.last_is_input = true;
    }

    /// Which rotamers of a set are expanded by their standard deviations.
    struct SdPlan
    {
      double least_share = sd_expansion_least_share; ///< of the set's most probable rotamer
      bool density_weighted = false;                 ///< see expand()
    };

    /// One residue type's conformer set at a position.
    ConformerSet buildSet(const BALL::Residue& found, const std::string& type,
                          const ProblemRequest& request, const BALL::FragmentDB& fragments,
                          RotamerLibraries& libraries, const std::string& role,
                          bool designed, std::optional<SdPlan> sd_plan, unsigned refinement,
                          std::vector<std::string>& notes)
    {
      ConformerSet set;
      set.residue_name = type;
      const bool own_type = type == std::string(found.getName());
      if (type == "ALA" || type == "GLY")
      {
        if (own_type && !designed)
        {
          throw PackError(role + " has no rotamers of " + type + " (no side-chain torsions)");
        }
        // No torsions: the one conformer is the residue's own side chain, or the template's
        // on the backbone when the type changes.
        BALL::Residue& conformer =
          own_type ? set.conformers.addWhole(found)
                   : set.conformers.addWhole(replaceSideChain(found, type, fragments, role));
        conformer.setID("1");
        conformer.unsetInsertionCode();
        clearAlternateLocations(conformer);
        set.library = "none";
        set.probabilities.push_back(1.0);
        return set;
      }

      BALL::Residue position = own_type ? BALL::Residue(found, true)
                                        : replaceSideChain(found, type, fragments, role);
      bool complete = true;
      RotamerLibraries::Rotamers rotamers = [&] {
        try
        {
          return libraries.rotamers(found, position, request.library, true, role);
        }
        catch (const PackError&)
        {
          if (!own_type)
          {
            throw;
          }
          // Side-chain atoms missing in the structure: the side chain is rebuilt whole.
          complete = false;
          position = replaceSideChain(found, type, fragments, role);
          notes.push_back(role + ": side chain incomplete, rebuilt from BALL's template");
          return libraries.rotamers(found, position, request.library, true, role);
        }
      }();
      set.library = rotamers.library;
      for (BALL::Position k = 0; k < rotamers.set.getNumberOfRotamers(); ++k)
      {
        set.best_probability = k == 0 ? rotamers.set.getRotamer(k).P
                                      : std::max<double>(set.best_probability,
                                                         rotamers.set.getRotamer(k).P);
      }
      if (request.input_only)
      {
        if (!own_type || !complete)
        {
          throw PackError(role + ": the side chain is incomplete");
        }
        appendInputSideChain(set, found, rotamers.set);
        set.rotamers = std::make_shared<BALL::ResidueRotamerSet>(std::move(rotamers.set));
        return set;
      }
      const TorsionSetter torsions(rotamers.set, position, role);
      set.conformers = buildConformers(position, rotamers.set, torsions, request.max_rotamers);
      for (std::size_t k = 0; k < set.conformers.size(); ++k)
      {
        set.probabilities.push_back(rotamers.set.getRotamer(static_cast<BALL::Position>(k)).P);
      }
      const std::size_t base = set.conformers.size();
      if (request.expansion > 0.0F)
      {
        const float step = request.expansion;
        expand(set, base, rotamers.set, torsions,
               [step](std::size_t) { return std::array<float, 2>{step, step}; }, 0.0);
      }
      if (sd_plan)
      {
        const auto& sd = rotamers.sd;
        expand(set, base, rotamers.set, torsions,
               [&sd](std::size_t k) { return std::array<float, 2>{sd.at(k)[0], sd.at(k)[1]}; },
               sd_plan->least_share, sd_plan->density_weighted);
      }
      if (refinement > 0)
      {
        refine(set, base, rotamers.set, torsions, rotamers.sd, refinement,
               sd_plan ? std::optional<double>(sd_plan->least_share) : std::nullopt,
               sd_expansion_least_share);
      }
      if (request.flips)
      {
        addFlips(set, role);
      }
      if (request.hydroxyl_rotamers)
      {
        turnHydroxyls(set);
      }
      if (request.use_input_rotamers && own_type && complete)
      {
        appendInputSideChain(set, found, rotamers.set);
      }
      set.rotamers = std::make_shared<BALL::ResidueRotamerSet>(std::move(rotamers.set));
      return set;
    }
  }

  std::size_t Position::valueCount() const
  {
    std::size_t count = 0;
    for (const ConformerSet& set : sets)
    {
      count += set.conformers.size();
    }
    return count;
  }

  std::pair<const ConformerSet*, std::size_t> Position::value(std::size_t value) const
  {
    for (const ConformerSet& set : sets)
    {
      if (value < set.conformers.size())
      {
        return {&set, value};
      }
      value -= set.conformers.size();
    }
    throw PackError("position " + label.text() + " has no value " + std::to_string(value));
  }

  std::vector<const BALL::Residue*> proteinResidues(const BALL::System& structure)
  {
    std::vector<const BALL::Residue*> residues;
    for (auto residue = structure.beginResidue(); +residue; ++residue)
    {
      if (isAminoAcid(*residue))
      {
        residues.push_back(&*residue);
      }
    }
    return residues;
  }

  namespace
  {
    using BondedLigands = std::map<const BALL::Residue*, std::string>;
    using ChosenPositions = std::map<const BALL::Residue*, PlannedPosition>;

    /// How messages name a residue: "residue I:53 (ARG) of 'file.pdb'".
    std::string residueRole(const BALL::Residue& residue, const std::string& structure_file)
    {
      return "residue " + labelOf(residue).text() + " (" + std::string(residue.getName()) + ") of '"
             + structure_file + "'";
    }

    /// Every residue of the structure in file order, with what the position plan reads of it.
    struct ResidueSurvey
    {
      std::vector<const BALL::Residue*> all;
      std::vector<StructureResidue> entries;
    };

    ResidueSurvey surveyResidues(const BALL::System& structure, RotamerLibraries& libraries,
                                 const std::set<const BALL::Residue*>& disulfides,
                                 const BondedLigands& linked)
    {
      ResidueSurvey survey;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        StructureResidue entry;
        entry.label = labelOf(*residue);
        entry.name = residue->getName();
        entry.amino_acid = isAminoAcid(*residue);
        entry.has_rotamers = entry.amino_acid && libraries.hasRotamers("bbind", entry.name)
                             && !hasBrokenBackbone(*residue);
        entry.disulfide = disulfides.count(&*residue) > 0;
        entry.ligand_bond = linked.count(&*residue) > 0;
        survey.all.push_back(&*residue);
        survey.entries.push_back(std::move(entry));
      }
      return survey;
    }

    /// The residues to pack and the types each may take; a note for each bonded cysteine packed.
    ChosenPositions choosePositions(const PositionRequest& selection, const ResidueSurvey& survey,
                                    const std::set<const BALL::Residue*>& disulfides,
                                    const std::string& structure_file,
                                    std::vector<std::string>& notes)
    {
      ChosenPositions chosen;
      for (PlannedPosition& planned : planPositions(selection, survey.entries, structure_file))
      {
        const BALL::Residue* residue = survey.all[planned.residue];
        if (disulfides.count(residue) > 0 && !planned.designed)
        {
          notes.push_back(residueRole(*residue, structure_file)
                          + " forms a disulfide bond: packed as asked, the bond is not kept");
        }
        chosen.emplace(residue, std::move(planned));
      }
      return chosen;
    }

    /// Whether the request names groups of residues, not only single ones.
    bool asksForGroups(const PositionRequest& selection)
    {
      const auto isGroup = [](const ResidueGroup& group) { return !group.isSingle(); };
      bool groups = selection.resfile.has_value() || selection.positions.empty()
                    || std::any_of(selection.positions.begin(), selection.positions.end(), isGroup);
      for (const auto& [group, choice] : selection.design)
      {
        groups = groups || isGroup(group);
      }
      return groups;
    }

    /** Notes on the residues a bond holds: those packed all the same and, where groups were
        asked for (which leave them out), those that keep their side chains. */
    void noteBondedResidues(const PositionRequest& selection,
                            const std::vector<const BALL::Residue*>& all,
                            const std::set<const BALL::Residue*>& disulfides,
                            const BondedLigands& linked, const ChosenPositions& chosen,
                            const std::string& structure_file, std::vector<std::string>& notes)
    {
      const bool groups = asksForGroups(selection);
      std::size_t kept_cysteines = 0;
      for (const BALL::Residue* residue : disulfides)
      {
        kept_cysteines += chosen.count(residue) == 0 ? 1 : 0;
      }
      if (kept_cysteines > 0 && groups)
      {
        notes.push_back(std::to_string(kept_cysteines)
                        + " cysteines in disulfide bonds keep their side chains");
      }
      std::string kept_linked;
      for (const BALL::Residue* residue : all) // in file order
      {
        const auto link = linked.find(residue);
        if (link == linked.end())
        {
          continue;
        }
        const std::string& ligand = link->second;
        if (chosen.count(residue) > 0)
        {
          notes.push_back(residueRole(*residue, structure_file) + " is bonded to " + ligand
                          + ": packed as asked, the bond is not kept");
        }
        else if (groups)
        {
          kept_linked += (kept_linked.empty() ? "" : ", ") + std::string(residue->getName()) + " "
                         + labelOf(*residue).text() + " (" + ligand + ")";
        }
      }
      if (!kept_linked.empty())
      {
        notes.push_back("residues bonded to a ligand keep their side chains: " + kept_linked);
      }
    }

    /// A position without conformers yet; throws for a residue whose backbone is not whole.
    Position emptyPosition(const BALL::Residue& residue, const std::string& role,
                           const PlannedPosition& planned, const BetaNeighbours& beta_neighbours)
    {
      Position position;
      position.residue = &residue;
      position.label = labelOf(residue);
      position.name = fileLabel(position.label);
      if (hasBrokenBackbone(residue))
      {
        throw PackError(role + " lacks the backbone atom "
                        + std::string(residue.getProperty(broken_backbone_property).getString())
                        + " inside its chain: a chain break, it cannot be packed");
      }
      const BALL::Atom* ca = atomNamed(residue, "CA");
      if (ca == nullptr)
      {
        throw PackError(role + " lacks the backbone atom CA");
      }
      position.center = ca->getPosition();
      // Also where it takes one type: scoring a designed structure gives its reference energies.
      position.burial = burialShare(static_cast<double>(beta_neighbours.count(residue)));
      position.designed = planned.designed;
      return position;
    }

    /** The sets one type's built set becomes: a histidine in the state the file names, in
        its input form, or in its three forms, as the request asks; any other type as built. */
    std::vector<ConformerSet> typeForms(ConformerSet built, const std::string& type,
                                        const BALL::Residue& residue,
                                        const ProblemRequest& request, const std::string& role)
    {
      std::vector<ConformerSet> forms;
      const std::string named_state = histidineState(residue);
      if (type == "HIS" && !named_state.empty())
      {
        // The state the file names (or a bound metal decides) is kept, also in design: its
        // form alone is packed (a side chain rebuilt
        // from the template has both ring hydrogens, and is cut to that form).
        const BALL::Residue* first = built.conformers.empty() ? nullptr : &built.conformers.front();
        if (first != nullptr && first->getAtom("HD1") != nullptr && first->getAtom("HE2") != nullptr)
        {
          for (ConformerSet& form : histidineForms(std::move(built), role))
          {
            if (form.residue_name == named_state)
            {
              forms.push_back(std::move(form));
            }
          }
        }
        else
        {
          built.residue_name = named_state;
          forms.push_back(std::move(built));
        }
      }
      else if (type == "HIS" && request.histidine_states && request.input_only)
      {
        // The form the input has, named as the packing names its histidine sets.
        const BALL::Residue& input = built.conformers.front();
        const bool hd1 = input.getAtom("HD1") != nullptr;
        const bool he2 = input.getAtom("HE2") != nullptr;
        built.residue_name = hd1 && he2 ? "HIP" : (hd1 ? "HID" : (he2 ? "HIE" : "HIS"));
        forms.push_back(std::move(built));
      }
      else if (type == "HIS" && request.histidine_states)
      {
        forms = histidineForms(std::move(built), role);
      }
      else
      {
        forms.push_back(std::move(built));
      }
      return forms;
    }

    /// Adds `set` to `position`: names its file, and widens the reach to its side chains.
    void addSet(Position& position, ConformerSet&& set)
    {
      set.file = "conformers/" + fileNameComponent(position.name) + "_"
                 + fileNameComponent(set.residue_name) + ".pdb";
      std::vector<std::size_t> side_chain; // the template's side-chain atoms
      if (!set.conformers.empty())
      {
        std::size_t index = 0;
        for (auto atom = set.conformers.front().beginAtom(); +atom; ++atom, ++index)
        {
          if (isSideChainAtom(atom->getName()))
          {
            side_chain.push_back(index);
          }
        }
      }
      for (std::size_t k = 0; k < set.conformers.size(); ++k)
      {
        if (const BALL::Vector3* placed = set.conformers.placed(k))
        {
          for (const std::size_t a : side_chain)
          {
            position.reach = std::max(position.reach, placed[a].getDistance(position.center));
          }
          continue;
        }
        for (auto atom = set.conformers.whole(k)->beginAtom(); +atom; ++atom)
        {
          if (isSideChainAtom(atom->getName()))
          {
            position.reach =
              std::max(position.reach, atom->getPosition().getDistance(position.center));
          }
        }
      }
      position.sets.push_back(std::move(set));
    }
  }

  std::vector<Position> buildPositions(
    const BALL::System& structure, const ProblemRequest& request,
    const BALL::FragmentDB& fragments, RotamerLibraries& libraries,
    const std::string& structure_file, std::vector<std::string>& notes,
    const std::map<ResidueLabel, unsigned>& refinement,
    const std::function<void(std::size_t done, std::size_t total)>& step)
  {
    const std::vector<const BALL::Residue*> residues = proteinResidues(structure);
    const std::set<const BALL::Residue*> disulfides = disulfideCysteines(residues);
    const BondedLigands linked = ligandBonded(structure);
    const ResidueSurvey survey = surveyResidues(structure, libraries, disulfides, linked);
    const ChosenPositions chosen =
      choosePositions(request.selection, survey, disulfides, structure_file, notes);
    noteBondedResidues(request.selection, survey.all, disulfides, linked, chosen, structure_file,
                       notes);

    const BetaNeighbours beta_neighbours(residues);
    const BurialCentres centres(residues);
    std::vector<Position> positions;
    positions.reserve(residues.size());
    for (const BALL::Residue* const& residue : residues)
    {
      const auto plan = chosen.find(residue);
      if (plan == chosen.end())
      {
        continue;
      }
      if (step)
      {
        step(positions.size(), chosen.size());
      }
      const PlannedPosition& planned = plan->second;
      const std::string role = residueRole(*residue, structure_file);
      Position position = emptyPosition(*residue, role, planned, beta_neighbours);
      // Designed positions multiply their types' rotamers already: they are expanded only
      // when every position is asked for.
      const std::optional<SdPlan> sd_plan = [&]() -> std::optional<SdPlan> {
        if (request.sd_expansion == SdExpansion::all)
        {
          return SdPlan{};
        }
        if (request.sd_expansion == SdExpansion::none || planned.designed)
        {
          return std::nullopt;
        }
        const std::size_t index = static_cast<std::size_t>(&residue - residues.data());
        if (request.sd_expansion == SdExpansion::buried)
        {
          return centres.isBuried(index) ? std::optional<SdPlan>(SdPlan{}) : std::nullopt;
        }
        if (centres.isBuried(index, graded_core_neighbours))
        {
          return SdPlan{graded_core_least_share, false};
        }
        if (request.exposed_sd_share > 0.0)
        {
          return SdPlan{std::max(request.exposed_sd_share, sd_expansion_least_share), true};
        }
        return std::nullopt;
      }();
      const auto refined = refinement.find(position.label);
      const unsigned refinement_level = refined == refinement.end() ? 0 : refined->second;
      for (const std::string& type : planned.types)
      {
        ConformerSet built =
          buildSet(*residue, type, request, fragments, libraries, role, planned.designed,
                   sd_plan, refinement_level, notes);
        for (ConformerSet& set : typeForms(std::move(built), type, *residue, request, role))
        {
          addSet(position, std::move(set));
        }
      }
      positions.push_back(std::move(position));
    }
    return positions;
  }

  bool withinReach(const Position& first, const Position& second, double cutoff)
  {
    if (first.reach <= 0.0F || second.reach <= 0.0F)
    {
      return false;
    }
    if (cutoff <= 0.0)
    {
      return true;
    }
    const double distance = first.center.getDistance(second.center);
    return distance <= static_cast<double>(first.reach) + second.reach + cutoff;
  }

  std::vector<float> chiAngles(const ConformerSet& set, std::size_t conformer)
  {
    if (!set.rotamers)
    {
      return {};
    }
    ConformerView view(set.conformers);
    return rotamerChis(set.rotamers->getRotamer(view.at(conformer)),
                       set.rotamers->getNumberOfTorsions());
  }
}
