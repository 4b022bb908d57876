#include "conformerSets.h"

#include "fragmentDatabase.h"
#include "packError.h"
#include "rotamerSets.h"
#include "structureFile.h"

#include <BALL/COMMON/exception.h>
#include <BALL/KERNEL/chain.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace cpair::pack
{
  namespace
  {
    /// The rotamers of a request's residue, built on its backbone.
    struct BuiltSet
    {
      std::string residue_name;
      std::string chain_name;
      RotamerLibraries::Rotamers rotamers;
      ConformerList conformers;
      ReadingNotes notes; ///< what reading the structure found
    };

    BuiltSet build(const ConformerSetRequest& request)
    {
      FragmentDatabase fragment_database;
      BALL::FragmentDB& fragments = fragment_database.get();
      BALL::System structure;
      ReadingNotes notes;
      readStructureFile(request.structure, request.model, fragments, structure, notes);
      const BALL::Residue* found = findResidue(structure, request.residue);
      if (found == nullptr)
      {
        throw PackError("structure file '" + request.structure + "' has no residue "
                        + request.residue.text());
      }
      const std::string role = "residue " + request.residue.text() + " ("
                               + std::string(found->getName()) + ") of '" + request.structure
                               + "'";
      const BALL::Residue position =
        request.as_type.empty() ? BALL::Residue(*found, true)
                                : replaceSideChain(*found, request.as_type, fragments, role);
      RotamerLibraries libraries;
      BuiltSet built{std::string(position.getName()), "A",
                     libraries.rotamers(*found, position, request.library, false, role), {},
                     std::move(notes)};
      const TorsionSetter torsions(built.rotamers.set, position, role);
      built.conformers =
        buildConformers(position, built.rotamers.set, torsions, request.max_rotamers);
      if (built.conformers.empty())
      {
        throw PackError(role + ": the library has no rotamer of " + built.residue_name);
      }
      if (const BALL::Chain* chain = found->getChain())
      {
        built.chain_name = std::string(chain->getName());
      }
      return built;
    }

    void write(const BuiltSet& built, const std::string& path, const std::string& shown_path)
    {
      writeConformerFile(built.conformers, built.chain_name, path, shown_path);
    }

    /// The conformer file's text: BALL's writer writes files only, so through a private one.
    std::string fileText(const BuiltSet& built)
    {
      const char* folder = std::getenv("TMPDIR");
      std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp")
                         + "/cpair-conformers-XXXXXX";
      const int descriptor = ::mkstemp(name.data());
      if (descriptor < 0)
      {
        throw PackError("cannot create a temporary file in '" + name.substr(0, name.rfind('/'))
                        + "'");
      }
      ::close(descriptor);
      struct Removal
      {
        const std::string& path;
        ~Removal() { std::remove(path.c_str()); }
      } removal{name};
      write(built, name, "a temporary conformer file");
      std::ifstream in(name, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in)
      {
        throw PackError("cannot read back the temporary conformer file '" + name + "'");
      }
      return text.str();
    }
  }

  ConformerSetData buildConformerSet(const ConformerSetRequest& request)
  {
    try
    {
      BuiltSet built = build(request);
      ConformerSetData data;
      data.residue_name = built.residue_name;
      data.library = built.rotamers.library;
      data.torsions = built.rotamers.set.getNumberOfTorsions();
      const BALL::Residue& first = built.conformers.front();
      for (auto atom = first.beginAtom(); +atom; ++atom)
      {
        data.atom_names.push_back(std::string(atom->getName()));
      }
      ConformerView view(built.conformers);
      for (std::size_t k = 0; k < built.conformers.size(); ++k)
      {
        const BALL::Residue& conformer = view.at(k);
        data.labels.push_back(std::string(conformer.getName()) + "_"
                              + std::string(conformer.getID()));
        for (const std::string& atom_name : data.atom_names)
        {
          const BALL::Atom* atom = conformer.getAtom(atom_name);
          if (atom == nullptr)
          {
            throw PackError("conformer " + data.labels.back() + " lacks atom '" + atom_name + "'");
          }
          const BALL::Vector3& position = atom->getPosition();
          data.coordinates.insert(data.coordinates.end(), {position.x, position.y, position.z});
        }
        const BALL::Rotamer placed = built.rotamers.set.getRotamer(conformer);
        const float chis[4] = {placed.chi1, placed.chi2, placed.chi3, placed.chi4};
        data.chi.insert(data.chi.end(), chis, chis + std::min<std::size_t>(data.torsions, 4));
        // The library's single-precision value as its shortest decimal (0.0666, not 0.06659999).
        char digits[32];
        const float probability = built.rotamers.set.getRotamer(static_cast<BALL::Position>(k)).P;
        *std::to_chars(digits, digits + sizeof digits - 1, probability).ptr = '\0';
        data.probabilities.push_back(std::strtod(digits, nullptr));
      }
      data.pdb = fileText(built);
      data.notes = built.notes;
      return data;
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      throw PackError(std::string(error.getMessage()));
    }
  }

  ConformerSetInfo writeConformerSet(const ConformerSetRequest& request, const std::string& path,
                                     const std::string& shown_path)
  {
    try
    {
      const BuiltSet built = build(request);
      write(built, path, shown_path);
      return {built.residue_name, built.rotamers.library, built.conformers.size(), built.notes};
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      throw PackError(std::string(error.getMessage()));
    }
  }
}
