#include "conformerSets.h"

#include "packError.h"
#include "rotamerSets.h"
#include "structureFile.h"

#include <BALL/COMMON/exception.h>
#include <BALL/KERNEL/chain.h>

namespace cpair::pack
{
  ConformerSetInfo writeConformerSet(const ConformerSetRequest& request, const std::string& path,
                                     const std::string& shown_path)
  {
    try
    {
      BALL::FragmentDB fragments("");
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
      RotamerLibraries::Rotamers rotamers =
        libraries.rotamers(*found, position, request.library, false, role);
      const std::vector<BALL::Residue> conformers =
        buildConformers(position, rotamers.set, request.max_rotamers, role);

      std::vector<const BALL::Residue*> written;
      for (const BALL::Residue& conformer : conformers)
      {
        written.push_back(&conformer);
      }
      const BALL::Chain* source_chain = found->getChain();
      writeConformerFile(written,
                         source_chain != nullptr ? std::string(source_chain->getName()) : "A",
                         path, shown_path);
      return {std::string(position.getName()), rotamers.library, conformers.size(), notes};
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      throw PackError(std::string(error.getMessage()));
    }
  }
}
