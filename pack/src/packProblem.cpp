#include "packProblem.h"

#include "packError.h"

#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/chain.h>

#include <algorithm>
#include <cmath>

namespace cpair::pack
{
  namespace
  {
    /// Sulfur atoms of two cysteines closer than this (Angstrom) form a disulfide bond.
    constexpr float disulfide_distance = 2.5F;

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

    std::set<const BALL::Residue*> disulfideCysteines(
      const std::vector<const BALL::Residue*>& residues)
    {
      std::vector<std::pair<const BALL::Residue*, const BALL::Atom*>> sulfurs;
      for (const BALL::Residue* residue : residues)
      {
        if (residue->getName() == "CYS")
        {
          if (const BALL::Atom* sulfur = atomNamed(*residue, "SG"))
          {
            sulfurs.emplace_back(residue, sulfur);
          }
        }
      }
      std::set<const BALL::Residue*> bonded;
      for (std::size_t a = 0; a < sulfurs.size(); ++a)
      {
        for (std::size_t b = a + 1; b < sulfurs.size(); ++b)
        {
          if (sulfurs[a].second->getPosition().getDistance(sulfurs[b].second->getPosition())
              < disulfide_distance)
          {
            bonded.insert(sulfurs[a].first);
            bonded.insert(sulfurs[b].first);
          }
        }
      }
      return bonded;
    }

    std::string fileLabel(const ResidueLabel& label)
    {
      std::string name = (label.chain.empty() ? "_" : label.chain) + "_" + label.number;
      if (label.insertion_code != ' ')
      {
        name += label.insertion_code;
      }
      return name;
    }

    /** Adds to the set, for each of its rotamers, the variants with chi1 and chi2 (where the
        residue has one) moved by -step, 0 or +step degrees, with the rotamer's probability. */
    void expand(ConformerSet& set, const BALL::Residue& position,
                BALL::ResidueRotamerSet& rotamers, float step, const std::string& role)
    {
      const std::size_t base = set.conformers.size();
      const bool has_chi2 = rotamers.getNumberOfTorsions() >= 2;
      for (std::size_t k = 0; k < base; ++k)
      {
        const BALL::Rotamer& rotamer = rotamers.getRotamer(static_cast<BALL::Position>(k));
        for (const float d1 : {-step, 0.0F, step})
        {
          for (const float d2 : {-step, 0.0F, step})
          {
            if ((d1 == 0.0F && d2 == 0.0F) || (!has_chi2 && d2 != 0.0F))
            {
              continue;
            }
            BALL::Rotamer moved(rotamer);
            moved.chi1 += d1;
            moved.chi2 += d2;
            BALL::Residue conformer(position, true);
            if (!rotamers.setRotamer(conformer, moved))
            {
              throw PackError(role + ": cannot apply a rotamer of "
                                 + std::string(position.getName()));
            }
            conformer.setID(BALL::String(set.conformers.size() + 1));
            conformer.unsetInsertionCode();
            clearAlternateLocations(conformer);
            set.conformers.push_back(std::move(conformer));
            set.probabilities.push_back(rotamer.P);
          }
        }
      }
    }

    /// One residue type's conformer set at a position.
    ConformerSet buildSet(const BALL::Residue& found, const std::string& type,
                          const ProblemRequest& request, const BALL::FragmentDB& fragments,
                          RotamerLibraries& libraries, const std::string& role,
                          bool designed, std::vector<std::string>& notes)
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
        BALL::Residue conformer =
          own_type ? BALL::Residue(found, true) : replaceSideChain(found, type, fragments, role);
        conformer.setID("1");
        conformer.unsetInsertionCode();
        clearAlternateLocations(conformer);
        set.library = "none";
        set.conformers.push_back(std::move(conformer));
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
      set.conformers = buildConformers(position, rotamers.set, request.max_rotamers, role);
      for (std::size_t k = 0; k < set.conformers.size(); ++k)
      {
        set.probabilities.push_back(rotamers.set.getRotamer(static_cast<BALL::Position>(k)).P);
      }
      if (request.expansion > 0.0F)
      {
        expand(set, position, rotamers.set, request.expansion, role);
      }
      if (request.use_input_rotamers && own_type && complete)
      {
        BALL::Residue input(found, true);
        input.setID(BALL::String(set.conformers.size() + 1));
        input.unsetInsertionCode();
        clearAlternateLocations(input);
        set.probabilities.push_back(nearestProbability(rotamers.set, found));
        set.conformers.push_back(std::move(input));
        set.last_is_input = true;
      }
      set.rotamers = std::make_shared<BALL::ResidueRotamerSet>(std::move(rotamers.set));
      return set;
    }
  }

  bool isSideChainAtom(const std::string& name)
  {
    static const std::set<std::string> backbone = {"C",  "CA",  "N",   "H",  "O",
                                                   "HA", "1HA", "2HA", "3HA"};
    return backbone.count(name) == 0;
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

  bool isAminoAcid(const BALL::Residue& residue)
  {
    // BALL's own flag is set for nucleotides too.
    static const std::set<std::string> names = [] {
      std::set<std::string> known(aminoAcidNames().begin(), aminoAcidNames().end());
      known.insert({"HID", "HIE", "HIP", "CYX", "CYM", "ASH", "GLH", "LYN"});
      return known;
    }();
    return residue.isAminoAcid() && names.count(std::string(residue.getName())) > 0;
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

  std::vector<Position> buildPositions(const BALL::System& structure, const ProblemRequest& request,
                                       const BALL::FragmentDB& fragments,
                                       RotamerLibraries& libraries,
                                       const std::string& structure_file,
                                       std::vector<std::string>& notes)
  {
    const std::vector<const BALL::Residue*> residues = proteinResidues(structure);
    const std::set<const BALL::Residue*> disulfides = disulfideCysteines(residues);
    const auto roleOf = [&](const BALL::Residue& residue) {
      return "residue " + labelOf(residue).text() + " (" + std::string(residue.getName()) + ") of '"
             + structure_file + "'";
    };

    // The residues to pack, in structure order.
    std::set<const BALL::Residue*> chosen;
    std::vector<ResidueLabel> named = request.positions;
    for (const auto& [label, types] : request.design)
    {
      named.push_back(label);
    }
    for (const ResidueLabel& label : named)
    {
      const BALL::Residue* residue = findResidue(structure, label);
      if (residue == nullptr)
      {
        throw PackError("structure file '" + structure_file + "' has no residue "
                           + label.text());
      }
      if (!isAminoAcid(*residue))
      {
        throw PackError(roleOf(*residue) + " is not an amino acid");
      }
      if (disulfides.count(residue) > 0 && request.design.count(label) == 0)
      {
        notes.push_back(roleOf(*residue) + " forms a disulfide bond: packed as asked, the bond "
                        "is not kept");
      }
      chosen.insert(residue);
    }
    if (request.positions.empty())
    {
      std::size_t kept_cysteines = 0;
      for (const BALL::Residue* residue : residues)
      {
        const std::string name = residue->getName();
        if (disulfides.count(residue) > 0)
        {
          kept_cysteines += chosen.count(residue) == 0 ? 1 : 0;
          continue;
        }
        if (libraries.hasRotamers("bbind", name))
        {
          chosen.insert(residue);
        }
      }
      if (kept_cysteines > 0)
      {
        notes.push_back(std::to_string(kept_cysteines)
                        + " cysteines in disulfide bonds keep their side chains");
      }
    }

    std::vector<Position> positions;
    for (const BALL::Residue* residue : residues)
    {
      if (chosen.count(residue) == 0)
      {
        continue;
      }
      Position position;
      position.residue = residue;
      position.label = labelOf(*residue);
      position.name = fileLabel(position.label);
      const std::string role = roleOf(*residue);
      const BALL::Atom* ca = atomNamed(*residue, "CA");
      if (ca == nullptr)
      {
        throw PackError(role + " lacks the backbone atom CA");
      }
      position.center = ca->getPosition();

      const auto design = request.design.find(position.label);
      const std::vector<std::string> types = design != request.design.end()
                                               ? design->second
                                               : std::vector<std::string>{residue->getName()};
      for (const std::string& type : types)
      {
        ConformerSet set = buildSet(*residue, type, request, fragments, libraries, role,
                                    design != request.design.end(), notes);
        set.file = "conformers/" + position.name + "_" + type + ".pdb";
        for (const BALL::Residue& conformer : set.conformers)
        {
          for (auto atom = conformer.beginAtom(); +atom; ++atom)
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
    return rotamerChis(set.rotamers->getRotamer(set.conformers.at(conformer)),
                       set.rotamers->getNumberOfTorsions());
  }
}
