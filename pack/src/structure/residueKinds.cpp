#include "residueKinds.h"

#include "packError.h"

#include <backboneAtoms.h>

#include <BALL/KERNEL/chain.h>

#include <cctype>
#include <set>
#include <tuple>

namespace cpair::pack
{
  bool isSideChainAtom(const std::string& name)
  {
    return !cpair::energy::isBackboneAtomName(name);
  }

  const std::vector<std::string>& aminoAcidNames()
  {
    static const std::vector<std::string> names = {
      "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
      "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"};
    return names;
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

  bool isCapName(const std::string& name)
  {
    return name == "ACE" || name == "NME" || name == "NMA";
  }

  std::string namedHistidineState(const std::string& name)
  {
    static const std::map<std::string, std::string> states = {
      {"HID", "HID"}, {"HIE", "HIE"}, {"HIP", "HIP"},
      {"HSD", "HID"}, {"HSE", "HIE"}, {"HSP", "HIP"}};
    const auto found = states.find(name);
    return found == states.end() ? std::string() : found->second;
  }

  std::string histidineState(const BALL::Residue& residue)
  {
    return residue.hasProperty(histidine_state_property)
             ? std::string(residue.getProperty(histidine_state_property).getString())
             : std::string();
  }

  const std::map<std::string, double>& ionCharges()
  {
    static const std::map<std::string, double> charges = {
      {"LI", 1.0},  {"NA", 1.0},  {"K", 1.0},   {"RB", 1.0},  {"CS", 1.0},  {"F", -1.0},
      {"CL", -1.0}, {"BR", -1.0}, {"IOD", -1.0}, {"MG", 2.0}, {"CA", 2.0},  {"ZN", 2.0},
      {"FE2", 2.0}, {"CU", 2.0},  {"NI", 2.0},  {"CO", 2.0},  {"MN", 2.0},  {"CD", 2.0},
      {"HG", 2.0},  {"SR", 2.0},  {"BA", 2.0},  {"PB", 2.0},  {"FE", 3.0},  {"AL", 3.0},
      {"CR", 3.0}};
    return charges;
  }

  bool isIon(const BALL::Residue& residue)
  {
    return residue.countAtoms() == 1 && ionCharges().count(std::string(residue.getName())) > 0;
  }

  bool isMetalIon(const BALL::Residue& residue)
  {
    return isIon(residue) && ionCharges().at(std::string(residue.getName())) > 0.0;
  }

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

  std::string ResidueLabel::text() const
  {
    return chain + ":" + number + (insertion_code == ' ' ? "" : std::string(1, insertion_code));
  }

  bool ResidueLabel::operator==(const ResidueLabel& other) const
  {
    return chain == other.chain && number == other.number
           && insertion_code == other.insertion_code;
  }

  bool ResidueLabel::operator<(const ResidueLabel& other) const
  {
    return std::tie(chain, number, insertion_code)
           < std::tie(other.chain, other.number, other.insertion_code);
  }

  ResidueLabel parseResidueLabel(const std::string& text, const std::string& option)
  {
    const auto colon = text.find(':');
    const auto bad = [&] {
      return PackError(option + ": '" + text + "' is not CHAIN:NUM (for example I:53)");
    };
    if (colon == std::string::npos || colon > 1)
    {
      throw bad();
    }
    ResidueLabel label;
    label.chain = text.substr(0, colon) == "_" ? "" : text.substr(0, colon);
    std::string number = text.substr(colon + 1);
    if (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back())))
    {
      label.insertion_code = number.back();
      number.pop_back();
    }
    const std::size_t first_digit = !number.empty() && number[0] == '-' ? 1 : 0;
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

  ResidueLabel labelOf(const BALL::Residue& residue)
  {
    ResidueLabel label;
    const BALL::Chain* chain = residue.getChain();
    label.chain = chain == nullptr ? "" : std::string(chain->getName());
    if (label.chain == " ")
    {
      label.chain.clear();
    }
    label.number = residue.getID();
    label.insertion_code = residue.getInsertionCode();
    return label;
  }

  const BALL::Residue* findResidue(const BALL::System& structure, const ResidueLabel& label)
  {
    for (auto residue = structure.beginResidue(); +residue; ++residue)
    {
      if (labelOf(*residue) == label)
      {
        return &*residue;
      }
    }
    return nullptr;
  }

}
