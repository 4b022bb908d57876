// cpair conformers STRUCTURE --residue CHAIN:NUM -o SET: the side-chain rotamers of one residue
// of a real structure, built with BALL's rotamer library on the residue's own backbone and
// written as a conformer set (one residue per conformer, numbered 1..N in one chain).

#include "atomicOutput.h"
#include "commandLine.h"
#include "commands.h"

#include <ballData.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/PDBAtom.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/protein.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>
#include <BALL/STRUCTURE/structureMapper.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>


#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cpair_cli
{
  namespace
  {
    /// The rotamer libraries of BALL's data folder that --library chooses from.
    const std::map<std::string, std::string> libraries = {
      {"bbind", "rotamers/bbind02.May.lib"}, // backbone-independent
      {"bbdep", "rotamers/bbdep02.May.lib"}, // backbone-dependent, phi/psi on a 10-degree grid
    };

    const std::vector<std::string> amino_acids = {
      "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
      "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"};

    /// Backbone atoms a replaced side chain leaves in place; the CA hydrogens go with it.
    const std::set<std::string> kept_backbone = {"N", "CA", "C", "O", "OXT", "H", "1H", "2H", "3H"};

    struct ConformersArguments
    {
      std::string structure;
      std::string residue;
      std::string output;
      std::string library = "bbind";
      unsigned max_count = 0;
      std::string design;
    };

    /// A residue given as CHAIN:NUM, NUM possibly with an insertion code ("I:53", "A:27B").
    struct ResidueLabel
    {
      std::string chain;
      std::string number;
      char insertion_code = ' ';

      std::string text() const
      {
        return chain + ":" + number + (insertion_code == ' ' ? "" : std::string(1, insertion_code));
      }
    };

    ResidueLabel parseLabel(const std::string& text)
    {
      const auto colon = text.find(':');
      const auto bad = [&text] {
        return UsageError("--residue: '" + text + "' is not CHAIN:NUM (for example I:53)");
      };
      if (colon == std::string::npos || colon > 1)
      {
        throw bad();
      }
      ResidueLabel label;
      label.chain = text.substr(0, colon);
      std::string number = text.substr(colon + 1);
      if (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back())))
      {
        label.insertion_code = number.back();
        number.pop_back();
      }
      std::size_t first_digit = !number.empty() && number[0] == '-' ? 1 : 0;
      if (number.size() == first_digit)
      {
        throw bad();
      }
      for (std::size_t k = first_digit; k < number.size(); ++k)
      {
        if (!std::isdigit(static_cast<unsigned char>(number[k])))
        {
          throw bad();
        }
      }
      label.number = number;
      return label;
    }

    const BALL::Residue* findResidue(const BALL::System& structure, const ResidueLabel& label)
    {
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        const BALL::Chain* chain = residue->getChain();
        const std::string chain_name = chain == nullptr ? "" : std::string(chain->getName());
        const bool same_chain =
          chain_name == label.chain || (label.chain.empty() && chain_name == " ");
        if (same_chain && std::string(residue->getID()) == label.number
            && residue->getInsertionCode() == label.insertion_code)
        {
          return &*residue;
        }
      }
      return nullptr;
    }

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
        throw CommandError(role + " lacks the backbone atom " + name);
      }
      return *atom;
    }

    /// A copy of the atom without its bonds, as the PDB atom a residue holds.
    BALL::PDBAtom* copyAtom(const BALL::Atom& atom)
    {
      if (const auto* pdb_atom = dynamic_cast<const BALL::PDBAtom*>(&atom))
      {
        return new BALL::PDBAtom(*pdb_atom, false);
      }
      auto* copy = new BALL::PDBAtom;
      static_cast<BALL::Atom&>(*copy) = atom;
      return copy;
    }

    /** The residue with its side chain replaced by that of FragmentDB's template of `name`:
        the template is superposed on N, CA and C and its atoms other than the kept backbone
        ones are added (the CA hydrogens among them) to the residue's backbone; then the bonds
        are rebuilt. The residue keeps its ID and properties (the chain-end variants). */
    BALL::Residue replaceSideChain(const BALL::Residue& original, const std::string& name,
                                   const BALL::FragmentDB& fragments, const std::string& role)
    {
      const BALL::Residue* reference = fragments.getResidue(name);
      if (reference == nullptr)
      {
        throw CommandError("BALL's fragment database has no template of " + name);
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

    /// The structure as BALL reads it, names normalised, hydrogens added, bonds built.
    void readStructure(const std::string& path, BALL::FragmentDB& fragments,
                       BALL::System& structure)
    {
      BALL::PDBFile file(path, std::ios::in);
      file.read(structure);
      file.close();
      if (structure.countResidues() == 0)
      {
        throw CommandError("structure file '" + path + "' holds no residue (is it a PDB file?)");
      }
      structure.apply(fragments.normalize_names);
      structure.apply(fragments.add_hydrogens);
      structure.apply(fragments.build_bonds);
    }

    /** The rotamers of `name` for `position` (the residue `found` or its replacement), most
        probable first, with `position` as their template. */
    BALL::ResidueRotamerSet positionRotamers(const ConformersArguments& arguments,
                                             const BALL::Residue& found,
                                             const BALL::Residue& position,
                                             const BALL::FragmentDB& fragments,
                                             const std::string& role)
    {
      const std::string name = position.getName();
      const bool backbone_dependent = arguments.library == "bbdep";
      float phi = 0.0F;
      float psi = 0.0F;
      if (backbone_dependent)
      {
        if (!found.hasTorsionPhi() || !found.hasTorsionPsi())
        {
          throw CommandError(role + " has no " + (found.hasTorsionPhi() ? "psi" : "phi")
                             + " angle (a chain end?), which --library bbdep needs");
        }
        // BALL takes degrees and uses the nearest point of the library's 10-degree grid.
        phi = wrapDegrees(found.getTorsionPhi().toDegree());
        psi = wrapDegrees(found.getTorsionPsi().toDegree());
      }

      const std::string library_file = libraries.at(arguments.library);
      BALL::RotamerLibrary library(BallData::find(library_file), fragments);
      library.sort();
      BALL::ResidueRotamerSet* rotamers = nullptr;
      if (library.hasRotamers(name))
      {
        rotamers = backbone_dependent ? library.getRotamerSet(name, phi, psi)
                                      : library.getRotamerSet(name);
      }
      if (rotamers == nullptr || rotamers->getNumberOfRotamers() == 0)
      {
        throw CommandError(role + ": " + library_file + " has no rotamers of " + name
                           + (name == "GLY" || name == "ALA" ? " (no side-chain torsions)" : ""));
      }
      // The library's sets are built on FragmentDB's plain templates and refuse atoms those
      // lack (the extra hydrogens and OXT of chain ends): the position itself is the template.
      BALL::ResidueRotamerSet result(*rotamers);
      if (!result.setTemplateResidue(position, rotamers->getNumberOfTorsions()))
      {
        throw CommandError(role + ": BALL cannot find the side-chain torsions of " + name
                           + " (side-chain atoms missing?)");
      }
      return result;
    }

    void writeConformers(const ConformersArguments& arguments)
    {
      const ResidueLabel label = parseLabel(arguments.residue);
      checkInputFile(arguments.structure, "structure file");
      refuseOutputOverInputs(arguments.output, {arguments.structure});
      AtomicOutput output(arguments.output, "conformer file");

      BALL::FragmentDB fragments("");
      BALL::System structure;
      readStructure(arguments.structure, fragments, structure);
      const BALL::Residue* found = findResidue(structure, label);
      if (found == nullptr)
      {
        throw CommandError("structure file '" + arguments.structure + "' has no residue "
                           + label.text());
      }
      const std::string role = "residue " + label.text() + " (" + std::string(found->getName())
                               + ") of '" + arguments.structure + "'";
      const BALL::Residue position = arguments.design.empty()
                                       ? BALL::Residue(*found, true)
                                       : replaceSideChain(*found, arguments.design, fragments, role);
      BALL::ResidueRotamerSet rotamers =
        positionRotamers(arguments, *found, position, fragments, role);

      BALL::Size count = rotamers.getNumberOfRotamers();
      if (arguments.max_count > 0 && arguments.max_count < count)
      {
        count = arguments.max_count;
      }
      const BALL::Chain* source_chain = found->getChain();
      auto chain = std::make_unique<BALL::Chain>(source_chain ? source_chain->getName() : "A");
      for (BALL::Position k = 0; k < count; ++k)
      {
        auto conformer = std::make_unique<BALL::Residue>(position, true);
        if (!rotamers.setRotamer(*conformer, rotamers.getRotamer(k)))
        {
          throw CommandError(role + ": cannot apply rotamer " + std::to_string(k + 1) + " of "
                             + std::string(position.getName()) + " (side-chain atoms missing?)");
        }
        conformer->setID(BALL::String(k + 1));
        conformer->unsetInsertionCode();
        chain->insert(*conformer.release());
      }
      auto protein = std::make_unique<BALL::Protein>();
      protein->insert(*chain.release());
      BALL::System conformers;
      conformers.insert(*protein.release());

      BALL::PDBFile file(output.path(), std::ios::out);
      const bool written = file.write(conformers);
      file.close();
      if (!written || file.fail())
      {
        throw CommandError("cannot write conformer file '" + arguments.output + "'");
      }
      output.commit();
    }
  }

  int conformersCommand(int argc, char** argv)
  {
    CLI::App app{"Builds the side-chain rotamers of one residue of a structure from BALL's "
                 "rotamer library on the residue's own backbone, most probable first, and writes "
                 "them as a conformer set for 'cpair table': a PDB file with one residue per "
                 "conformer, numbered 1..N in one chain. Hydrogens are added from BALL's "
                 "fragment database.",
                 "cpair conformers"};
    configureApp(app);
    ConformersArguments arguments;

    app.add_option("STRUCTURE", arguments.structure, "Structure holding the residue (PDB)")
      ->required()
      ->option_text("PDB");
    app.add_option("--residue", arguments.residue,
                   "The residue: chain and number, with an insertion code if any (e.g. I:53)")
      ->required()
      ->option_text("CHAIN:NUM");
    app.add_option("-o,--output", arguments.output,
                   "Conformer file to write (PDB), '-' for standard output; written completely "
                   "or not at all")
      ->required()
      ->option_text("SET");
    app.add_option("--library", arguments.library,
                   "Rotamer library: bbind (" + libraries.at("bbind") + ", backbone-independent) "
                     + "or bbdep (" + libraries.at("bbdep")
                     + ", at the residue's phi/psi, about 2.5 s to load) (default bbind)")
      ->option_text("bbind|bbdep")
      ->check(CLI::IsMember(libraries));
    app.add_option("--max", arguments.max_count,
                   "Keep only the N most probable rotamers (default: all)")
      ->option_text("N")
      ->check(positiveCount());
    app.add_option("--as", arguments.design,
                   "Replace the side chain by the amino acid RES first (design); three-letter "
                   "code (default: the residue's own)")
      ->option_text("RES")
      ->transform(CLI::IsMember(amino_acids, CLI::ignore_case));

    return runCommand(app, argc, argv, [&] { writeConformers(arguments); });
  }
}
