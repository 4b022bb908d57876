#include "hydrogens.h"

#include "packError.h"
#include "residueKinds.h"

#include <atomParameterTable.h>

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/bond.h>
#include <BALL/COMMON/constants.h>
#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/fragment.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/MATHS/matrix44.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/structureMapper.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cpair::pack
{
  namespace
  {
    std::string label(const BALL::Fragment& fragment)
    {
      const auto* residue = dynamic_cast<const BALL::Residue*>(&fragment);
      return std::string(fragment.getName())
             + (residue == nullptr ? std::string() : " " + std::string(residue->getID()));
    }

    /// Template atoms, asked only whether they hold an atom (never iterated: addresses).
    using TemplateAtoms = std::unordered_set<const BALL::Atom*>;

    /// Atoms of a fragment by name (the template's names, after normalize_names).
    using AtomsByName = std::map<std::string, BALL::Atom*>;

    /** The first two present template atoms that a breadth-first search from `center` meets
        (the template's bonds in their order, present atoms only), as BALL's
        ReconstructFragmentProcessor::getTwoReferenceAtoms chooses them. Ours, so that the
        choice visibly depends on nothing but the template and the set's contents. */
    std::vector<const BALL::Atom*> referenceAtoms(const BALL::Atom& center,
                                                  const TemplateAtoms& present)
    {
      std::vector<const BALL::Atom*> queue = {&center};
      std::vector<const BALL::Atom*> found;
      for (std::size_t next = 0; next < queue.size() && found.size() < 2; ++next)
      {
        const BALL::Atom& atom = *queue[next];
        for (BALL::Position k = 0; k < atom.countBonds() && found.size() < 2; ++k)
        {
          const BALL::Atom* partner = atom.getBond(k)->getPartner(atom);
          if (present.count(partner) > 0
              && std::find(queue.begin(), queue.end(), partner) == queue.end())
          {
            queue.push_back(partner);
            found.push_back(partner);
          }
        }
      }
      return found;
    }

    /** Where the template atom `target` goes given the atoms present, or nothing while none
        of its template neighbours is present. */
    std::optional<BALL::Vector3> placement(const BALL::Atom& target,
                                           const TemplateAtoms& present,
                                           const AtomsByName& fragment_atoms)
    {
      const BALL::Atom* center = nullptr;
      for (BALL::Position k = 0; k < target.countBonds() && center == nullptr; ++k)
      {
        const BALL::Atom* partner = target.getBond(k)->getPartner(target);
        if (present.count(partner) > 0)
        {
          center = partner;
        }
      }
      if (center == nullptr)
      {
        return std::nullopt;
      }
      const auto counterpart = [&](const BALL::Atom& atom) -> const BALL::Vector3& {
        return fragment_atoms.at(atom.getName())->getPosition();
      };
      const auto references = referenceAtoms(*center, present);
      if (references.size() < 2)
      {
        // Too few references (a water's oxygen alone): translated only, as BALL does.
        return target.getPosition() + (counterpart(*center) - center->getPosition());
      }
      const BALL::Matrix4x4 superposition = BALL::StructureMapper::matchPoints(
        center->getPosition(), references[0]->getPosition(), references[1]->getPosition(),
        counterpart(*center), counterpart(*references[0]), counterpart(*references[1]));
      return superposition * target.getPosition();
    }

    void placeInsertedAtoms(BALL::Fragment& fragment, const BALL::Fragment& tplate,
                            const std::unordered_set<const BALL::Atom*>& inserted)
    {
      AtomsByName fragment_atoms;
      std::set<std::string> missing;
      for (auto atom = fragment.beginAtom(); +atom; ++atom)
      {
        fragment_atoms.emplace(atom->getName(), &*atom);
        if (inserted.count(&*atom) > 0)
        {
          missing.insert(atom->getName());
        }
      }
      std::map<std::string, const BALL::Atom*> template_atoms;
      TemplateAtoms present; // template atoms whose counterparts are placed
      for (auto atom = tplate.beginAtom(); +atom; ++atom)
      {
        template_atoms.emplace(atom->getName(), &*atom);
        if (fragment_atoms.count(atom->getName()) > 0 && missing.count(atom->getName()) == 0)
        {
          present.insert(&*atom);
        }
      }
      for (const std::string& name : missing)
      {
        if (template_atoms.count(name) == 0)
        {
          throw PackError("BALL added atom " + name + " to " + label(fragment)
                          + ", which its template " + std::string(tplate.getName())
                          + " lacks");
        }
      }
      // Rounds: an atom is placed from atoms present when its round began, so that the order
      // within a round does not matter.
      while (!missing.empty())
      {
        std::vector<std::pair<std::string, BALL::Vector3>> round;
        for (const std::string& name : missing)
        {
          if (const auto position = placement(*template_atoms.at(name), present, fragment_atoms))
          {
            round.emplace_back(name, *position);
          }
        }
        if (round.empty())
        {
          break; // no bond path to a present atom: BALL's search cannot reach it either
        }
        for (const auto& [name, position] : round)
        {
          fragment_atoms.at(name)->setPosition(position);
          present.insert(template_atoms.at(name));
          missing.erase(name);
        }
      }
    }
  }

  namespace
  {
    /** The peptide bond's C of the residue before, bonded to this residue's N, or null. */
    const BALL::Atom* previousCarbon(const BALL::Atom& nitrogen)
    {
      for (BALL::Position k = 0; k < nitrogen.countBonds(); ++k)
      {
        const BALL::Atom* partner = nitrogen.getBond(k)->getPartner(nitrogen);
        if (partner != nullptr && partner->getFragment() != nitrogen.getFragment()
            && partner->getName() == "C")
        {
          return partner;
        }
      }
      return nullptr;
    }

    /** Moves each added amide H onto the bisector of C(i-1)-N-CA, in the peptide plane, at
        the template's N-H distance. The template fit sees only its own residue, so it turns
        the H about N-CA at random: C(i-1)-N-H angles of 20-75 degrees instead of about 120. */
    void placeAmideHydrogens(BALL::System& structure,
                             const std::unordered_set<const BALL::Atom*>& inserted)
    {
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        BALL::Atom* hydrogen = residue->getAtom("H");
        const BALL::Atom* nitrogen = residue->getAtom("N");
        const BALL::Atom* alpha = residue->getAtom("CA");
        if (hydrogen == nullptr || nitrogen == nullptr || alpha == nullptr
            || inserted.count(hydrogen) == 0)
        {
          continue;
        }
        const BALL::Atom* carbon = previousCarbon(*nitrogen);
        if (carbon == nullptr)
        {
          continue;
        }
        const BALL::Vector3& n = nitrogen->getPosition();
        BALL::Vector3 from_carbon = n - carbon->getPosition();
        BALL::Vector3 from_alpha = n - alpha->getPosition();
        if (from_carbon.getSquareLength() == 0.0F || from_alpha.getSquareLength() == 0.0F)
        {
          continue;
        }
        from_carbon.normalize();
        from_alpha.normalize();
        BALL::Vector3 direction = from_carbon + from_alpha;
        if (direction.getSquareLength() < 1e-6F)
        {
          continue;
        }
        direction.normalize();
        hydrogen->setPosition(n + direction * hydrogen->getPosition().getDistance(n));
      }
    }
  }

  namespace
  {
    /** Marks, from the structure's geometry rather than residue order or SSBOND records, each
        peptide residue's bonds to its neighbours (a peptide C-N within peptide_bond_limit) and
        each cysteine in a disulfide (another SG within disulfide_limit). BALL's fragment
        database takes termini from chain order: a residue after ACE would get NH3+, ACE itself
        an OXT, NME an amine; applyNamedForms() and addBrokenTermini() correct what it built. */
    void markTerminiAndDisulfides(BALL::System& structure)
    {
      std::vector<BALL::Residue*> peptide;
      std::vector<BALL::Atom*> nitrogens;
      std::vector<BALL::Atom*> carbons;
      std::vector<std::pair<BALL::Residue*, BALL::Atom*>> sulfurs;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        const std::string name = residue->getName();
        if (residue->getAtom("CA") == nullptr && !isCapName(name))
        {
          continue;
        }
        peptide.push_back(&*residue);
        nitrogens.push_back(residue->getAtom("N"));
        carbons.push_back(residue->getAtom("C"));
        if (name == "CYS" || name == "CYX")
        {
          if (BALL::Atom* sulfur = residue->getAtom("SG"))
          {
            sulfurs.emplace_back(&*residue, sulfur);
          }
        }
      }
      const auto bonded = [](const BALL::Atom* a, const BALL::Atom* b, float limit) {
        return a != nullptr && b != nullptr
               && a->getPosition().getSquareDistance(b->getPosition()) <= limit * limit;
      };
      // The carbons by cell of the bond limit's size: a nitrogen's partner is in the 27 cells
      // around it, so large structures cost what they hold, not its square.
      using Cell = std::tuple<long, long, long>;
      const auto cellOf = [](const BALL::Vector3& at) {
        return Cell{std::lround(std::floor(at.x / peptide_bond_limit)),
                    std::lround(std::floor(at.y / peptide_bond_limit)),
                    std::lround(std::floor(at.z / peptide_bond_limit))};
      };
      std::map<Cell, std::vector<std::size_t>> carbon_cells;
      for (std::size_t r = 0; r < peptide.size(); ++r)
      {
        if (carbons[r] != nullptr)
        {
          carbon_cells[cellOf(carbons[r]->getPosition())].push_back(r);
        }
      }
      std::vector<char> has_previous(peptide.size(), 0);
      std::vector<char> has_next(peptide.size(), 0);
      for (std::size_t r = 0; r < peptide.size(); ++r)
      {
        if (nitrogens[r] == nullptr)
        {
          continue;
        }
        const auto [x, y, z] = cellOf(nitrogens[r]->getPosition());
        for (long dx = -1; dx <= 1; ++dx)
        {
          for (long dy = -1; dy <= 1; ++dy)
          {
            for (long dz = -1; dz <= 1; ++dz)
            {
              const auto found = carbon_cells.find(Cell{x + dx, y + dy, z + dz});
              if (found == carbon_cells.end())
              {
                continue;
              }
              for (const std::size_t other : found->second)
              {
                if (other != r && bonded(nitrogens[r], carbons[other], peptide_bond_limit))
                {
                  has_previous[r] = 1;
                  has_next[other] = 1;
                }
              }
            }
          }
        }
      }
      for (std::size_t r = 0; r < peptide.size(); ++r)
      {
        peptide[r]->setProperty(previous_bond_property, has_previous[r] != 0);
        peptide[r]->setProperty(next_bond_property, has_next[r] != 0);
      }
      for (std::size_t a = 0; a < sulfurs.size(); ++a)
      {
        bool bridged = false;
        for (std::size_t b = 0; b < sulfurs.size(); ++b)
        {
          bridged = bridged || (a != b && bonded(sulfurs[a].second, sulfurs[b].second, disulfide_limit));
        }
        bridged ? sulfurs[a].first->setProperty(BALL::Residue::PROPERTY__HAS_SSBOND)
                : sulfurs[a].first->clearProperty(BALL::Residue::PROPERTY__HAS_SSBOND);
      }
    }

    bool flag(const BALL::Residue& residue, const char* property)
    {
      return residue.hasProperty(property) && residue.getProperty(property).getBool();
    }

    /** Histidines named for a protonation state (AMBER HID, HIE, HIP; CHARMM HSD, HSE, HSP)
        become HIS for the fragment database, which knows only that name, and remember their
        state. A HIS whose file gives exactly one ring hydrogen is in the state that hydrogen
        says: the fragment database would add the other and make it HIP, a charge the file
        does not have (a packed structure with hydrogens read back, a protonated model). */
    void renameHistidines(BALL::System& structure)
    {
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        std::string state = namedHistidineState(residue->getName());
        if (state.empty() && residue->getName() == "HIS")
        {
          const bool delta = residue->getAtom("HD1") != nullptr;
          const bool epsilon = residue->getAtom("HE2") != nullptr;
          if (delta != epsilon)
          {
            state = delta ? "HID" : "HIE";
          }
        }
        if (!state.empty())
        {
          residue->setName("HIS");
          residue->setProperty(histidine_state_property, state);
        }
      }
    }

    /** Metal-bound side chains (a cation's centre within metal_ligand_limit of the atom in
        the input): a cysteine is taken as the thiolate (AMBER CYM), a histidine as the tautomer
        whose free ring nitrogen binds (HID for NE2, HIE for ND1), unless its file names one. */
    void markMetalLigands(BALL::System& structure)
    {
      std::vector<BALL::Vector3> metals;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        if (isMetalIon(*residue))
        {
          metals.push_back(residue->beginAtom()->getPosition());
        }
      }
      const auto bound = [&](const BALL::Atom* atom) {
        for (const BALL::Vector3& metal : metals)
        {
          if (atom != nullptr && atom->getPosition().getDistance(metal) <= metal_ligand_limit)
          {
            return true;
          }
        }
        return false;
      };
      for (auto residue = structure.beginResidue(); +residue && !metals.empty(); ++residue)
      {
        const std::string name = residue->getName();
        if (name == "CYS" && bound(residue->getAtom("SG")) && !formsDisulfide(*residue))
        {
          residue->setProperty(AtomParameterTable::form_property, std::string("CYM"));
        }
        else if (name == "HIS" && histidineState(*residue).empty())
        {
          if (bound(residue->getAtom("NE2")))
          {
            residue->setProperty(histidine_state_property, std::string("HID"));
          }
          else if (bound(residue->getAtom("ND1")))
          {
            residue->setProperty(histidine_state_property, std::string("HIE"));
          }
        }
      }
    }

    void removeAtom(BALL::Atom& atom)
    {
      atom.destroyBonds();
      if (BALL::Composite* parent = atom.getParent())
      {
        parent->removeChild(atom);
      }
      std::unique_ptr<BALL::Atom> removed(&atom); // BALL hands it back once removed
    }

    /// A new atom of the residue, handed to BALL.
    void addAtom(BALL::Residue& residue, const char* name, const char* element,
                 const BALL::Vector3& position)
    {
      auto atom = std::make_unique<BALL::PDBAtom>();
      atom->setName(name);
      atom->setElement(BALL::PTE[element]);
      atom->setPosition(position);
      residue.insert(*atom.release());
    }

    BALL::Vector3 unit(BALL::Vector3 vector)
    {
      if (vector.getSquareLength() > 0.0F)
      {
        vector.normalize();
      }
      return vector;
    }

    /** Real termini at chain breaks: BALL builds the internal form of a residue that is not the
        first (last) amino acid of its chain whatever its bonds, so a residue that no other
        residue is bonded to gets NH3+ (NH2+ for proline; its hydrogens staggered against C) in
        place of the amide H that BALL added, and one without a next residue gets OXT in the
        plane of CA, C and O. Hydrogens read from the file are left as they are. */
    void addBrokenTermini(BALL::System& structure, const std::unordered_set<const BALL::Atom*>& inserted)
    {
      constexpr float nh_length = 1.01F;
      constexpr float co_length = 1.25F;
      const float tetrahedral = 70.5F * static_cast<float>(BALL::Constants::PI) / 180.0F;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        const BALL::Atom* alpha = residue->getAtom("CA");
        if (alpha == nullptr || isCapName(residue->getName()))
        {
          continue;
        }
        BALL::Atom* nitrogen = residue->getAtom("N");
        BALL::Atom* amide = residue->getAtom("H");
        const bool terminal_n = residue->getAtom("1H") != nullptr || residue->getAtom("2H") != nullptr;
        if (!flag(*residue, previous_bond_property) && nitrogen != nullptr && !terminal_n
            && (amide == nullptr || inserted.count(amide) > 0) && residue->getAtom("C") != nullptr)
        {
          if (amide != nullptr)
          {
            removeAtom(*amide);
          }
          const BALL::Vector3 n = nitrogen->getPosition();
          if (residue->getName() == "PRO" && residue->getAtom("CD") != nullptr)
          {
            const BALL::Vector3 to_alpha = unit(alpha->getPosition() - n);
            const BALL::Vector3 to_delta = unit(residue->getAtom("CD")->getPosition() - n);
            const BALL::Vector3 away = unit(-(to_alpha + to_delta));
            const BALL::Vector3 across = unit(to_alpha % to_delta);
            const float half = 54.75F * static_cast<float>(BALL::Constants::PI) / 180.0F;
            addAtom(*residue, "1H", "H", n + (away * std::cos(half) + across * std::sin(half)) * nh_length);
            addAtom(*residue, "2H", "H", n + (away * std::cos(half) - across * std::sin(half)) * nh_length);
          }
          else
          {
            const BALL::Vector3 axis = unit(n - alpha->getPosition());
            BALL::Vector3 toward_c = residue->getAtom("C")->getPosition() - alpha->getPosition();
            const BALL::Vector3 p = unit(toward_c - axis * (toward_c * axis));
            const BALL::Vector3 q = axis % p;
            const char* names[3] = {"1H", "2H", "3H"};
            for (int k = 0; k < 3; ++k)
            {
              const float phi = (60.0F + 120.0F * static_cast<float>(k)) * static_cast<float>(BALL::Constants::PI) / 180.0F;
              addAtom(*residue, names[k], "H",
                      n + (axis * std::cos(tetrahedral)
                           + (p * std::cos(phi) + q * std::sin(phi)) * std::sin(tetrahedral))
                            * nh_length);
            }
          }
        }
        const BALL::Atom* carbon = residue->getAtom("C");
        const BALL::Atom* oxygen = residue->getAtom("O");
        if (!flag(*residue, next_bond_property) && carbon != nullptr && oxygen != nullptr
            && residue->getAtom("OXT") == nullptr)
        {
          const BALL::Vector3 c = carbon->getPosition();
          const BALL::Vector3 away =
            unit(-(unit(alpha->getPosition() - c) + unit(oxygen->getPosition() - c)));
          addAtom(*residue, "OXT", "O", c + away * co_length);
        }
      }
    }

    /** Takes away the ring hydrogen that a named histidine state lacks (BALL builds both), and
        the heavy atoms that BALL's templates added to residues other than amino acids (5'
        phosphates of nucleic acid chains, which AMBER's 5' residues do not have). */
    void applyNamedForms(BALL::System& structure, const std::unordered_set<const BALL::Atom*>& inserted)
    {
      std::vector<BALL::Atom*> doomed;
      std::vector<std::pair<BALL::Atom*, const char*>> renamed;
      const auto added = [&](BALL::Residue& residue, const char* name) -> BALL::Atom* {
        BALL::Atom* atom = residue.getAtom(name);
        return atom != nullptr && inserted.count(atom) > 0 ? atom : nullptr;
      };
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        const std::string name = residue->getName();
        // Termini from the bonds: no OXT where a next residue is bonded, no NH3+ (or NME's
        // amine) where a previous one is; the amide H is then placed in the peptide plane.
        if (flag(*residue, next_bond_property))
        {
          if (BALL::Atom* oxt = added(*residue, "OXT"))
          {
            doomed.push_back(oxt);
          }
        }
        if (flag(*residue, previous_bond_property) && residue->getAtom("H") == nullptr)
        {
          const char* kept = name == "PRO" ? nullptr : (name == "NME" || name == "NMA" ? "1H" : "3H");
          for (const char* hydrogen : {"1H", "2H", "3H"})
          {
            if (BALL::Atom* atom = added(*residue, hydrogen))
            {
              if (kept != nullptr && std::string(hydrogen) == kept)
              {
                renamed.emplace_back(atom, "H");
              }
              else
              {
                doomed.push_back(atom);
              }
            }
          }
        }
        if (formsDisulfide(*residue) || residue->hasProperty(AtomParameterTable::form_property))
        {
          if (BALL::Atom* thiol = added(*residue, "HG"))
          {
            doomed.push_back(thiol);
          }
        }
        const std::string state = histidineState(*residue);
        if (state == "HID" || state == "HIE")
        {
          if (BALL::Atom* hydrogen = residue->getAtom(state == "HID" ? "HE2" : "HD1"))
          {
            doomed.push_back(hydrogen);
          }
        }
        if (residue->getAtom("CA") == nullptr && !isCapName(residue->getName()))
        {
          for (auto atom = residue->beginAtom(); +atom; ++atom)
          {
            if (inserted.count(&*atom) > 0 && atom->getElement().getSymbol() != "H")
            {
              doomed.push_back(&*atom);
            }
          }
        }
      }
      for (BALL::Atom* atom : doomed)
      {
        removeAtom(*atom);
      }
      for (const auto& [atom, name] : renamed)
      {
        atom->setName(name);
      }
    }
  }

  namespace
  {
    std::string positionText(const BALL::Residue& residue)
    {
      const BALL::Chain* chain = residue.getChain();
      const std::string name = chain == nullptr ? std::string() : std::string(chain->getName());
      return std::string(residue.getName()) + " " + (name.empty() || name == " " ? "_" : name)
             + ":" + std::string(residue.getID());
    }

    bool isAminoAcidName(const std::string& name)
    {
      static const std::set<std::string> names = {
        "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS",
        "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "CYX", "CYM", "ASH", "GLH",
        "LYN", "MSE"};
      return names.count(name) > 0;
    }

    /** Marks the amino acids that lack N, CA or C where a neighbour would meet the missing
        atom: N anywhere but the chain's first amino acid, C anywhere but its last, CA
        anywhere. BALL's template would put a phantom there, bonded to nothing and clashing
        with the neighbour. Their names, for the note. */
    std::vector<std::string> markBrokenBackbones(BALL::System& structure)
    {
      std::vector<std::string> broken;
      for (auto chain = structure.beginChain(); +chain; ++chain)
      {
        std::vector<BALL::Residue*> amino_acids;
        for (auto residue = chain->beginResidue(); +residue; ++residue)
        {
          if (isAminoAcidName(residue->getName()))
          {
            amino_acids.push_back(&*residue);
          }
        }
        for (std::size_t k = 0; k < amino_acids.size(); ++k)
        {
          BALL::Residue& residue = *amino_acids[k];
          std::string missing;
          for (const char* name : {"N", "CA", "C"})
          {
            const bool end = (name[0] == 'N' && k == 0)
                             || (std::string(name) == "C" && k + 1 == amino_acids.size());
            if (residue.getAtom(name) == nullptr && !end)
            {
              missing += (missing.empty() ? "" : ", ") + std::string(name);
            }
          }
          if (!missing.empty())
          {
            residue.setProperty(broken_backbone_property, missing);
            broken.push_back(positionText(residue) + " (" + missing + ")");
          }
        }
      }
      return broken;
    }

    /// Takes the backbone atoms that add_hydrogens built back out of a broken residue.
    void cutBrokenBackbones(BALL::System& structure,
                            std::unordered_set<const BALL::Atom*>& inserted)
    {
      static const std::set<std::string> backbone = {"N",  "CA",  "C",   "O",   "OXT", "H",
                                                     "HA", "1HA", "2HA", "1H",  "2H",  "3H"};
      std::vector<BALL::Atom*> doomed;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        if (!hasBrokenBackbone(*residue))
        {
          continue;
        }
        for (auto atom = residue->beginAtom(); +atom; ++atom)
        {
          if (inserted.count(&*atom) > 0 && backbone.count(std::string(atom->getName())) > 0)
          {
            doomed.push_back(&*atom);
          }
        }
      }
      for (BALL::Atom* atom : doomed)
      {
        inserted.erase(atom);
        removeAtom(*atom);
      }
    }

    /** Hydrogens of the file that the residue's template lacks (riding hydrogens of a
        refinement program): an H on an N-terminus takes the place of the template's 1H (the
        one built is taken away), any other is left out, the template's own built in its
        place. Returns the notes. */
    std::vector<std::string> mapFileHydrogens(BALL::System& structure, BALL::FragmentDB& fragments,
                                              std::unordered_set<const BALL::Atom*>& inserted,
                                              const std::unordered_set<const BALL::Atom*>& built)
    {
      std::vector<std::string> mapped;
      std::vector<std::string> replaced;
      std::vector<BALL::Atom*> doomed;
      std::vector<BALL::Atom*> renamed;
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        const BALL::Fragment* tplate = fragments.getReferenceFragment(*residue);
        if (tplate == nullptr || !isAminoAcidName(residue->getName()))
        {
          continue;
        }
        std::set<std::string> known;
        for (auto atom = tplate->beginAtom(); +atom; ++atom)
        {
          known.insert(atom->getName());
        }
        known.insert({"1H", "2H", "3H", "OXT"}); // termini of chain breaks, ours
        for (auto atom = residue->beginAtom(); +atom; ++atom)
        {
          const std::string name = atom->getName();
          if (atom->getElement().getAtomicNumber() != 1 || inserted.count(&*atom) > 0
              || built.count(&*atom) > 0)
          {
            continue;
          }
          BALL::Atom* first = residue->getAtom("1H");
          if (name == "H" && first != nullptr
              && (inserted.count(first) > 0 || built.count(first) > 0))
          {
            doomed.push_back(first);
            renamed.push_back(&*atom);
            mapped.push_back(positionText(*residue));
          }
          else if (known.count(name) == 0)
          {
            doomed.push_back(&*atom);
            replaced.push_back(positionText(*residue) + " " + name);
          }
        }
      }
      for (BALL::Atom* atom : doomed)
      {
        inserted.erase(atom);
        removeAtom(*atom);
      }
      for (BALL::Atom* atom : renamed)
      {
        atom->setName("1H");
      }
      const auto list = [](const std::vector<std::string>& items) {
        std::string text;
        for (std::size_t k = 0; k < items.size() && k < 5; ++k)
        {
          text += (k == 0 ? "" : ", ") + items[k];
        }
        return text + (items.size() > 5 ? " and " + std::to_string(items.size() - 5) + " more" : "");
      };
      std::vector<std::string> notes;
      if (!mapped.empty())
      {
        notes.push_back("an N-terminal amide H read as the first of the terminal NH3+ "
                        "hydrogens (the others built): "
                        + list(mapped));
      }
      if (!replaced.empty())
      {
        notes.push_back(std::to_string(replaced.size()) + " hydrogen"
                        + (replaced.size() == 1 ? "" : "s")
                        + " of the file that BALL's templates lack left out, the templates' "
                          "own built instead: "
                        + list(replaced));
      }
      return notes;
    }
  }

  bool hasBrokenBackbone(const BALL::Residue& residue)
  {
    return residue.hasProperty(broken_backbone_property);
  }

  bool formsDisulfide(const BALL::Residue& residue)
  {
    return residue.hasProperty(BALL::Residue::PROPERTY__HAS_SSBOND);
  }

  std::vector<std::string> completeStructure(BALL::System& structure, BALL::FragmentDB& fragments)
  {
    std::vector<std::string> notes;
    renameHistidines(structure);
    markTerminiAndDisulfides(structure);
    markMetalLigands(structure);
    const std::vector<std::string> broken = markBrokenBackbones(structure);
    if (!broken.empty())
    {
      std::string list;
      for (const std::string& item : broken)
      {
        list += (list.empty() ? "" : ", ") + item;
      }
      notes.push_back(std::string(broken.size() == 1 ? "a residue lacks" : "residues lack")
                      + " backbone atoms inside the chain, each a chain break kept as it is read "
                        "and not packed: "
                      + list);
    }
    structure.apply(fragments.normalize_names);
    structure.apply(fragments.add_hydrogens);
    const std::list<BALL::Atom*>& added = fragments.add_hydrogens.getInsertedAtoms();
    // Membership only: positions never depend on the order of this set.
    std::unordered_set<const BALL::Atom*> inserted(added.begin(), added.end());
    if (!inserted.empty())
    {
      for (auto fragment = structure.beginFragment(); +fragment; ++fragment)
      {
        bool completed = false;
        for (auto atom = fragment->beginAtom(); +atom && !completed; ++atom)
        {
          completed = inserted.count(&*atom) > 0;
        }
        if (!completed)
        {
          continue;
        }
        const BALL::Fragment* tplate = fragments.getReferenceFragment(*fragment);
        if (tplate == nullptr)
        {
          throw PackError("BALL added atoms to " + label(*fragment)
                          + ", which has no template in its fragment database");
        }
        placeInsertedAtoms(*fragment, *tplate, inserted);
      }
    }
    cutBrokenBackbones(structure, inserted);
    applyNamedForms(structure, inserted);
    // The atoms ours (addBrokenTermini) rather than the file's: every atom not read so far.
    std::unordered_set<const BALL::Atom*> before;
    for (auto atom = structure.beginAtom(); +atom; ++atom)
    {
      before.insert(&*atom);
    }
    addBrokenTermini(structure, inserted);
    std::unordered_set<const BALL::Atom*> built;
    for (auto atom = structure.beginAtom(); +atom; ++atom)
    {
      if (before.count(&*atom) == 0)
      {
        built.insert(&*atom);
      }
    }
    for (std::string& note : mapFileHydrogens(structure, fragments, inserted, built))
    {
      notes.push_back(std::move(note));
    }
    structure.apply(fragments.build_bonds);
    placeAmideHydrogens(structure, inserted);
    return notes;
  }
}
