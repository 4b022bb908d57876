#include "rotamerSets.h"

#include "hydrogens.h"
#include "packError.h"
#include "structureFile.h"

#include <atomParameterTable.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/protein.h>
#include <BALL/STRUCTURE/geometricProperties.h>
#include <BALL/STRUCTURE/structureMapper.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <cmath>
#include <set>
#include <tuple>

namespace cpair::pack
{
  namespace
  {
    /// Backbone atoms a replaced side chain leaves in place; the CA hydrogens go with it.
    const std::set<std::string> kept_backbone = {"N", "CA", "C", "O", "OXT", "H", "1H", "2H", "3H"};

    /// Angle in degrees in [-180, 180).
    float wrapDegrees(double degrees)
    {
      const double wrapped = std::fmod(degrees + 180.0, 360.0);
      return static_cast<float>((wrapped < 0.0 ? wrapped + 360.0 : wrapped) - 180.0);
    }

    const BALL::Atom& backboneAtom(const BALL::Residue& residue, const char* name,
                                   const std::string& role)
    {
      const BALL::Atom* atom = residue.getAtom(name);
      if (atom == nullptr)
      {
        throw PackError(role + " lacks the backbone atom " + name);
      }
      return *atom;
    }

  }

  void readStructure(const std::string& path, BALL::FragmentDB& fragments,
                     BALL::System& structure, std::string* note)
  {
    ReadingNotes notes;
    readStructureFile(path, -1, fragments, structure, notes);
    if (note != nullptr)
    {
      for (const std::string& text : notes)
      {
        *note += (note->empty() ? "" : "\n") + text;
      }
    }
  }

  const std::map<std::string, std::string>& rotamerLibraryFiles()
  {
    static const std::map<std::string, std::string> files = {
      {"bbind", "rotamers/bbind02.May.lib"}, // backbone-independent
      {"bbdep", "rotamers/bbdep02.May.lib"}, // backbone-dependent, phi/psi on a 10-degree grid
    };
    return files;
  }

  BALL::Residue replaceSideChain(const BALL::Residue& original, const std::string& name,
                                 const BALL::FragmentDB& fragments, const std::string& role)
  {
    const BALL::Residue* reference = fragments.getResidue(name);
    if (reference == nullptr)
    {
      throw PackError("BALL's fragment database has no template of " + name);
    }
    const std::string template_role = "the template of " + name;
    const BALL::Matrix4x4 placement = BALL::StructureMapper::matchPoints(
      backboneAtom(*reference, "N", template_role).getPosition(),
      backboneAtom(*reference, "CA", template_role).getPosition(),
      backboneAtom(*reference, "C", template_role).getPosition(),
      backboneAtom(original, "N", role).getPosition(),
      backboneAtom(original, "CA", role).getPosition(),
      backboneAtom(original, "C", role).getPosition());

    BALL::Residue mutant(original, false);
    mutant.setName(name);
    // A form the original's chemistry set (a metal-bound cysteine's thiolate) is not the new type's.
    mutant.clearProperty(AtomParameterTable::form_property);
    for (auto atom = original.beginAtom(); +atom; ++atom)
    {
      const std::string atom_name = atom->getName();
      // Proline's side chain closes on N, which then carries no amide hydrogen.
      const bool dropped = name == "PRO" && (atom_name == "H" || atom_name == "3H");
      if (kept_backbone.count(atom_name) > 0 && !dropped)
      {
        mutant.insert(*copyAtom(*atom));
      }
    }
    for (auto atom = reference->beginAtom(); +atom; ++atom)
    {
      if (kept_backbone.count(std::string(atom->getName())) == 0)
      {
        BALL::PDBAtom* side_chain_atom = copyAtom(*atom);
        side_chain_atom->setPosition(placement * atom->getPosition());
        mutant.insert(*side_chain_atom);
      }
    }
    mutant.apply(const_cast<BALL::FragmentDB&>(fragments).build_bonds);
    return mutant;
  }

  const CompactRotamerLibrary& RotamerLibraries::load(const std::string& library)
  {
    auto found = loaded_.find(library);
    if (found == loaded_.end())
    {
      found = loaded_.emplace(library, CompactRotamerLibrary::embedded(library)).first;
    }
    return found->second;
  }

  namespace
  {
    /** BALL's Residue::hasTorsionPhi (`n_terminal`) or hasTorsionPsi: an amino acid in a
        chain of two residues at least, not at that end; BALL counts the whole chain on every
        call (quadratic over a structure), here two residues are enough. */
    bool hasTorsion(const BALL::Residue& residue, bool n_terminal)
    {
      const BALL::Chain* chain = residue.getChain();
      if (chain == nullptr)
      {
        return false;
      }
      auto second = chain->beginResidue();
      if (!+second || !+(++second))
      {
        return false;
      }
      return !(n_terminal ? residue.isNTerminal() : residue.isCTerminal())
             && residue.hasProperty(BALL::Residue::PROPERTY__AMINO_ACID);
    }

    /// The last atom of that name, as BALL's torsions of a residue take them.
    const BALL::Atom* lastNamed(const BALL::Residue& residue, const char* name)
    {
      const BALL::Atom* found = nullptr;
      for (auto atom = residue.beginAtom(); +atom; ++atom)
      {
        if (atom->getName() == name)
        {
          found = &*atom;
        }
      }
      return found;
    }
  }

  std::pair<BALL::Angle, BALL::Angle> backboneTorsions(const BALL::Residue& residue)
  {
    const BALL::Residue* previous = residue.getPrevious(BALL::RTTI::getDefault<BALL::Residue>());
    const BALL::Residue* next = residue.getNext(BALL::RTTI::getDefault<BALL::Residue>());
    const BALL::Atom* previous_c = previous != nullptr ? previous->getAtom("C") : nullptr;
    const BALL::Atom* n = lastNamed(residue, "N");
    const BALL::Atom* ca = lastNamed(residue, "CA");
    const BALL::Atom* c = lastNamed(residue, "C");
    const BALL::Atom* next_n = next != nullptr ? next->getAtom("N") : nullptr;
    if (previous_c == nullptr || n == nullptr || ca == nullptr || c == nullptr || next_n == nullptr)
    {
      throw PackError("residue " + std::string(residue.getName()) + " "
                      + std::string(residue.getID()) + " has no phi or psi");
    }
    return {BALL::calculateTorsionAngle(*previous_c, *n, *ca, *c),
            BALL::calculateTorsionAngle(*n, *ca, *c, *next_n)};
  }

  bool hasBackboneTorsions(const BALL::Residue& residue)
  {
    if (!hasTorsion(residue, true) || !hasTorsion(residue, false))
    {
      return false;
    }
    // BALL's neighbours are the chain's residues before and after, whatever they are; its
    // torsions are garbage (and it prints its pointers) when one lacks a backbone atom.
    const BALL::Residue* previous = residue.getPrevious(BALL::RTTI::getDefault<BALL::Residue>());
    const BALL::Residue* next = residue.getNext(BALL::RTTI::getDefault<BALL::Residue>());
    return previous != nullptr && next != nullptr && previous->getAtom("C") != nullptr
           && residue.getAtom("N") != nullptr && residue.getAtom("CA") != nullptr
           && residue.getAtom("C") != nullptr && next->getAtom("N") != nullptr;
  }

  bool RotamerLibraries::hasRotamers(const std::string& library, const std::string& name)
  {
    return load(library).hasRotamers(name);
  }

  RotamerLibraries::Rotamers RotamerLibraries::rotamers(const BALL::Residue& found,
                                                        const BALL::Residue& position,
                                                        const std::string& library,
                                                        bool fall_back, const std::string& role)
  {
    const std::string name = position.getName();
    std::string used = library;
    float phi = 0.0F;
    float psi = 0.0F;
    if (used == "bbdep")
    {
      if (!hasBackboneTorsions(found))
      {
        if (!fall_back)
        {
          throw PackError(role + " has no " + (found.hasTorsionPhi() ? "psi" : "phi")
                             + " angle (a chain end?), which --library bbdep needs");
        }
        used = "bbind";
      }
      else
      {
        // In degrees and as floats, as BALL's library took them: its nearest grid point.
        const auto [found_phi, found_psi] = backboneTorsions(found);
        phi = wrapDegrees(found_phi.toDegree());
        psi = wrapDegrees(found_psi.toDegree());
      }
    }

    const CompactRotamerLibrary& compact = load(used);
    if (!compact.hasRotamers(name))
    {
      throw PackError(role + ": " + rotamerLibraryFiles().at(used) + " has no rotamers of " + name
                         + (name == "GLY" || name == "ALA" ? " (no side-chain torsions)" : ""));
    }
    const CompactRotamerSet rotamers = compact.rotamers(name, phi, psi);
    // The position itself is the template: FragmentDB's plain templates lack the extra
    // hydrogens and OXT of chain ends, which BALL would refuse.
    Rotamers result{BALL::ResidueRotamerSet(), used, {}};
    if (!result.set.setTemplateResidue(position, rotamers.torsions))
    {
      throw PackError(role + ": BALL cannot find the side-chain torsions of " + name
                         + " (side-chain atoms missing?)");
    }
    for (const CompactRotamer& rotamer : rotamers.rotamers)
    {
      result.set.addRotamer(BALL::Rotamer(rotamer.probability, rotamer.chi[0], rotamer.chi[1],
                                          rotamer.chi[2], rotamer.chi[3]));
      result.sd.push_back(rotamer.sd);
    }
    if (rotamers.backbone_dependent)
    {
      result.set.setTorsionPhi(BALL::Angle(static_cast<float>(rotamers.phi), false));
      result.set.setTorsionPsi(BALL::Angle(static_cast<float>(rotamers.psi), false));
    }
    return result;
  }

  namespace
  {
    /// BALL keeps each torsion's atoms (the four of the chi, then those it moves) protected.
    struct TorsionLists : BALL::ResidueRotamerSet
    {
      static const std::vector<BALL::String>& of(const BALL::ResidueRotamerSet& set, std::size_t k)
      {
        using List = std::vector<BALL::String> BALL::ResidueRotamerSet::*;
        static const List lists[] = {&TorsionLists::movable_atoms_chi1_,
                                     &TorsionLists::movable_atoms_chi2_,
                                     &TorsionLists::movable_atoms_chi3_,
                                     &TorsionLists::movable_atoms_chi4_};
        return set.*(lists[k]);
      }
    };

    struct Point3
    {
      double x, y, z;
    };

    Point3 minus(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    Point3 cross(const Point3& a, const Point3& b)
    {
      return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
  }

  TorsionSetter::TorsionSetter(const BALL::ResidueRotamerSet& rotamers,
                               const BALL::Residue& position, const std::string& role)
    : role_(role)
  {
    std::map<std::string, std::size_t> index;
    for (auto atom = position.beginAtom(); +atom; ++atom)
    {
      index.emplace(std::string(atom->getName()), atom_count_++);
      start_.push_back(atom->getPosition());
    }
    const std::size_t count = std::min<std::size_t>(rotamers.getNumberOfTorsions(), 4);
    for (std::size_t k = 0; k < count; ++k)
    {
      const std::vector<BALL::String>& names = TorsionLists::of(rotamers, k);
      if (names.size() < 4)
      {
        throw PackError(role + ": BALL found no atoms of chi" + std::to_string(k + 1));
      }
      Torsion torsion;
      for (std::size_t i = 0; i < names.size(); ++i)
      {
        const auto found = index.find(std::string(names[i]));
        if (found == index.end())
        {
          throw PackError(role + ": chi" + std::to_string(k + 1) + " names atom '"
                          + std::string(names[i]) + "', which the residue lacks");
        }
        if (i < 4)
        {
          torsion.atoms[i] = found->second;
        }
        if (i >= 3)
        {
          torsion.moving.push_back(found->second);
        }
      }
      torsions_.push_back(std::move(torsion));
    }
  }

  void TorsionSetter::apply(BALL::Residue& conformer, const BALL::Rotamer& rotamer) const
  {
    std::vector<BALL::Atom*> atoms;
    atoms.reserve(atom_count_);
    for (auto atom = conformer.beginAtom(); +atom; ++atom)
    {
      atoms.push_back(&*atom);
    }
    if (atoms.size() != atom_count_)
    {
      throw PackError(role_ + ": a conformer is not a copy of its rotamers' template");
    }
    std::vector<BALL::Vector3> at(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i)
    {
      at[i] = atoms[i]->getPosition();
    }
    turn(at, rotamer);
    for (const Torsion& torsion : torsions_)
    {
      for (const std::size_t m : torsion.moving)
      {
        atoms[m]->setPosition(at[m]);
      }
    }
  }

  std::vector<BALL::Vector3> TorsionSetter::place(const BALL::Rotamer& rotamer) const
  {
    std::vector<BALL::Vector3> at = start_;
    turn(at, rotamer);
    return at;
  }

  void TorsionSetter::turn(std::vector<BALL::Vector3>& positions, const BALL::Rotamer& rotamer) const
  {
    std::vector<Point3> at(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
    {
      const BALL::Vector3& p = positions[i];
      at[i] = {p.x, p.y, p.z};
    }
    const float chis[4] = {rotamer.chi1, rotamer.chi2, rotamer.chi3, rotamer.chi4};
    for (std::size_t k = 0; k < torsions_.size(); ++k)
    {
      const Torsion& torsion = torsions_[k];
      const Point3& a = at[torsion.atoms[0]];
      const Point3& b = at[torsion.atoms[1]];
      const Point3& c = at[torsion.atoms[2]];
      const Point3& d = at[torsion.atoms[3]];
      // The dihedral a-b-c-d, and a turn of the moving atoms about b->c by what it lacks.
      const Point3 axis_vector = minus(c, b);
      const double length = std::sqrt(dot(axis_vector, axis_vector));
      const Point3 n1 = cross(minus(b, a), axis_vector);
      const Point3 n2 = cross(axis_vector, minus(d, c));
      if (!(length > 0.0) || !(dot(n1, n1) > 0.0) || !(dot(n2, n2) > 0.0))
      {
        throw PackError(role_ + ": chi" + std::to_string(k + 1) + " is undefined (collinear atoms)");
      }
      const Point3 u{axis_vector.x / length, axis_vector.y / length, axis_vector.z / length};
      const double current = std::atan2(dot(cross(n1, n2), u), dot(n1, n2));
      const double turn = static_cast<double>(chis[k]) * M_PI / 180.0 - current;
      const double cosine = std::cos(turn);
      const double sine = std::sin(turn);
      const Point3 origin = b;
      for (const std::size_t m : torsion.moving)
      {
        // Rodrigues: v cos + (u x v) sin + u (u . v)(1 - cos), about the axis through b.
        const Point3 v = minus(at[m], origin);
        const Point3 w = cross(u, v);
        const double along = dot(u, v) * (1.0 - cosine);
        at[m] = {origin.x + v.x * cosine + w.x * sine + u.x * along,
                 origin.y + v.y * cosine + w.y * sine + u.y * along,
                 origin.z + v.z * cosine + w.z * sine + u.z * along};
      }
    }
    for (const Torsion& torsion : torsions_)
    {
      for (const std::size_t m : torsion.moving)
      {
        positions[m] = BALL::Vector3(static_cast<float>(at[m].x), static_cast<float>(at[m].y),
                                     static_cast<float>(at[m].z));
      }
    }
  }

  ConformerList buildConformers(const BALL::Residue& position,
                               const BALL::ResidueRotamerSet& rotamers,
                               const TorsionSetter& torsions, std::size_t count)
  {
    const std::size_t available = rotamers.getNumberOfRotamers();
    if (count == 0 || count > available)
    {
      count = available;
    }
    ConformerList conformers;
    for (std::size_t k = 0; k < count; ++k)
    {
      const BALL::Rotamer& rotamer = rotamers.getRotamer(static_cast<BALL::Position>(k));
      if (k > 0)
      {
        conformers.addPlaced(torsions.place(rotamer));
        continue;
      }
      // The first is the set's template, whole; the others are its atoms turned.
      BALL::Residue& first = conformers.addWhole(position);
      torsions.apply(first, rotamer);
      first.setID(BALL::String(k + 1));
      first.unsetInsertionCode();
      clearAlternateLocations(first);
    }
    return conformers;
  }

  void clearAlternateLocations(BALL::Residue& residue)
  {
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      if (auto* pdb_atom = dynamic_cast<BALL::PDBAtom*>(&*atom))
      {
        pdb_atom->setAlternateLocationIndicator(' ');
      }
    }
  }

  namespace
  {
    void writeChain(std::unique_ptr<BALL::Chain> chain, const std::string& path,
                    const std::string& shown_name)
    {
      auto protein = std::make_unique<BALL::Protein>();
      protein->insert(*chain.release());
      BALL::System system;
      system.insert(*protein.release());

      errno = 0; // so that a failed write says why
      BALL::PDBFile file(path, std::ios::out);
      const bool written = file.write(system);
      file.close();
      if (!written || file.fail())
      {
        const int error = errno;
        throw PackError("cannot write conformer file '" + shown_name + "'"
                        + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
      }
    }
  }

  void writeConformerFile(const std::vector<const BALL::Residue*>& conformers,
                          const std::string& chain_name, const std::string& path,
                          const std::string& shown_name)
  {
    auto chain = std::make_unique<BALL::Chain>(chain_name);
    for (const BALL::Residue* conformer : conformers)
    {
      auto* copy = new BALL::Residue(*conformer, true);
      clearAlternateLocations(*copy);
      chain->insert(*copy);
    }
    writeChain(std::move(chain), path, shown_name);
  }

  void writeConformerFile(const ConformerList& conformers, const std::string& chain_name,
                          const std::string& path, const std::string& shown_name)
  {
    auto chain = std::make_unique<BALL::Chain>(chain_name);
    for (std::size_t k = 0; k < conformers.size(); ++k)
    {
      std::unique_ptr<BALL::Residue> whole = conformers.residue(k);
      clearAlternateLocations(*whole);
      chain->insert(*whole.release());
    }
    writeChain(std::move(chain), path, shown_name);
  }
}
