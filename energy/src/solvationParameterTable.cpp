#include "solvationParameterTable.h"

#include "amberParameters.h"
#include "energyError.h"

#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/bond.h>
#include <BALL/KERNEL/residue.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

const BALL::String SolvationParameterTable::Option::PARAM_FILE = "eef1_param_file";
const BALL::String SolvationParameterTable::Option::CUTOFF = "eef1_cutoff";
const BALL::String SolvationParameterTable::Option::SWITCH_ON = "eef1_switch_on";

const BALL::String SolvationParameterTable::DefaultOptions::PARAM_FILE =
  "CHARMM/EEF1/param19_eef1.ini";
const double SolvationParameterTable::DefaultOptions::CUTOFF = 9.0;
const double SolvationParameterTable::DefaultOptions::SWITCH_ON = 7.0;

namespace
{
  // Strips blanks at both ends and converts to upper case, so " cys " becomes "CYS"; text of
  // blanks alone gives an empty string.
  std::string upperTrimmed(const std::string& text)
  {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
    {
      return {};
    }
    std::string result = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
  }

  /** Our spelling of an atom name, for the file's names and the structure's alike: the
      canonical form (hydrogen numbers last) and the few names CHARMM writes otherwise. */
  std::string atomKey(const std::string& residue, const std::string& name)
  {
    static const std::map<std::string, std::string> renames = {
      {"OT1", "O"}, {"OT2", "OXT"}, {"HN", "H"}, {"HT1", "H1"}, {"HT2", "H2"}, {"HT3", "H3"}};
    const std::string canonical = cpair::energy::canonicalAtomName(name);
    if (residue == "ILE" && canonical == "CD")
    {
      return "CD1"; // CHARMM's name of ILE's delta carbon
    }
    const auto found = renames.find(canonical);
    return found == renames.end() ? canonical : found->second;
  }

  /// The param19 residue of each amino-acid residue name we accept (AMBER's forms included).
  const std::map<std::string, std::string>& param19Residues()
  {
    static const std::map<std::string, std::string> residues = [] {
      std::map<std::string, std::string> known;
      for (const char* name : {"ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS",
                               "ILE", "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP",
                               "TYR", "VAL"})
      {
        known[name] = name;
      }
      // param19's HIS carries HD1 (AMBER's HID), its HSD carries HE2 (AMBER's HIE).
      known["HID"] = "HIS";
      known["HIE"] = "HSD";
      known["HIP"] = "HSC";
      // CYX and CYM share the CYS base here; formOf then adds the "S" suffix for both names.
      known["CYX"] = "CYS";
      known["CYM"] = "CYS";
      // The AMBER names ASH, GLH and LYN use the templates of ASP, GLU and LYS. A proton that
      // those templates lack does no harm, since resolve returns for hydrogens before it searches
      // a template.
      known["ASH"] = "ASP";
      known["GLH"] = "GLU";
      known["LYN"] = "LYS";
      return known;
    }();
    return residues;
  }

  // The name test catches atoms whose element is not set. It needs the key from atomKey, which has
  // hydrogen numbers last, so that the H comes first.
  bool isHydrogen(const BALL::Atom& atom, const std::string& key)
  {
    return atom.getElement() == BALL::PTE[BALL::Element::H] || (!key.empty() && key[0] == 'H');
  }

  /// True when SG has a bond to a sulfur of another residue.
  bool bridgedSulfur(const BALL::Residue& residue)
  {
    const BALL::Atom* sulfur = nullptr;
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      if (upperTrimmed(atom->getName()) == "SG")
      {
        sulfur = &*atom;
      }
    }
    if (sulfur == nullptr)
    {
      return false;
    }
    for (auto bond = sulfur->beginBond(); +bond; ++bond)
    {
      const BALL::Atom* partner = bond->getPartner(*sulfur);
      // A partner counts by element or by the name SG, so a structure without elements still
      // works. Bonds inside the residue itself are ignored.
      if (partner != nullptr && partner->getResidue() != &residue
          && (partner->getElement() == BALL::PTE[BALL::Element::S]
              || upperTrimmed(partner->getName()) == "SG"))
      {
        return true;
      }
    }
    return false;
  }
}

struct SolvationParameterTable::Data
{
  explicit Data(const BALL::Options& options)
    : file_name(cpair::energy::stringOption(options, Option::PARAM_FILE, DefaultOptions::PARAM_FILE))
  {
    settings.cutoff = cpair::energy::realOption(options, Option::CUTOFF, DefaultOptions::CUTOFF);
    settings.switch_on =
      cpair::energy::realOption(options, Option::SWITCH_ON, DefaultOptions::SWITCH_ON);
    if (settings.switch_on < 0.0)
    {
      throw EnergyError(__FILE__, __LINE__,
                        "option '" + std::string(Option::SWITCH_ON) + "' has value '"
                          + std::string(options.get(Option::SWITCH_ON))
                          + "'; expected a distance of at least 0");
    }
    const cpair::energy::ParameterFile file(file_name);
    // One section, read two columns at a time.
    for (const auto& row : file.rows("EEF1Solvation", "V", "dG_ref"))
    {
      types[row.key].volume = std::atof(row.first.c_str());
      types[row.key].dg_ref = std::atof(row.second.c_str());
    }
    for (const auto& row : file.rows("EEF1Solvation", "dG_free", "sig_w"))
    {
      types[row.key].dg_free = std::atof(row.first.c_str());
      types[row.key].lambda = std::atof(row.second.c_str());
    }
    for (const auto& row : file.rows("EEF1Solvation", "R_min", "V"))
    {
      types[row.key].radius = std::atof(row.first.c_str());
    }
    for (const auto& row : file.rows("ChargesAndTypeNames", "q", "type"))
    {
      const auto colon = row.key.find(':');
      if (colon == std::string::npos)
      {
        continue;
      }
      const std::string residue = upperTrimmed(row.key.substr(0, colon));
      const std::string base = residue.substr(0, residue.find('-'));
      templates[residue][atomKey(base, row.key.substr(colon + 1))] = row.second;
    }
  }

  /// The template keys an atom of this residue is looked up under, in order of preference.
  struct Form
  {
    std::string base;               // param19 residue, e.g. "HSD"
    std::vector<std::string> keys;  // e.g. {"CYS-CS"}; a free amino acid: N- and C-forms
    bool both_termini = false;
  };

  // Works out the template form from the atoms the residue actually has, with its name and chain
  // position as further evidence. The name must be one that param19Residues knows, because at()
  // throws otherwise. The keys it returns are not checked against the templates, except for the
  // "M" form; resolve reports a missing one.
  Form formOf(const BALL::Residue& residue, const std::string& name) const
  {
    std::set<std::string> present;
    bool has_hydrogens = false;
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      const std::string key = atomKey(name, atom->getName());
      present.insert(key);
      has_hydrogens = has_hydrogens || isHydrogen(*atom, key);
    }
    const auto has = [&present](const char* atom) { return present.count(atom) > 0; };

    Form form;
    form.base = param19Residues().at(name);
    // Only the plain name HIS is decided by its hydrogens: both HD1 and HE2 give HSC, HD1 alone
    // gives HIS, and anything else, including a residue without hydrogens, gives HSD. HID, HIE and
    // HIP keep the base their name maps to.
    if (name == "HIS")
    {
      form.base = has("HD1") ? (has("HE2") ? "HSC" : "HIS") : "HSD";
    }
    // A missing HG is evidence of a disulfide only if the residue has hydrogens at all; in a
    // structure without them, the name or the bond must tell.
    const bool disulfide =
      form.base == "CYS"
      && (name == "CYX" || name == "CYM" || bridgedSulfur(residue) || (has_hydrogens && !has("HG")));

    // Once hydrogens are present, the atoms decide and the position in the chain is ignored: a
    // first residue without H1, H2 or H3 is not treated as N-terminal. The C-terminal test follows
    // the same rule with OXT.
    const bool n_terminal =
      has("H1") || has("H2") || has("H3") || (!has_hydrogens && residue.isNTerminal());
    const bool c_terminal = has("OXT") || (!has_hydrogens && residue.isCTerminal());
    const std::string s = disulfide ? "S" : "";
    // Joins base, terminus and disulfide mark: "ALA" for a plain residue, "ALA-N" at the
    // N-terminus, "CYS-CS" for a C-terminal cysteine in a disulfide. It reads form.base by
    // reference, so the base must be final before the first call.
    const auto key = [&](const std::string& terminus) {
      return terminus.empty() && s.empty() ? form.base : form.base + "-" + terminus + s;
    };
    if (n_terminal && c_terminal)
    {
      // A residue that is both ends at once uses its "M" template if the file has one; otherwise
      // both end forms are kept, N first, an order resolve relies on.
      form.both_termini = templates.count(key("M")) == 0;
      form.keys = form.both_termini ? std::vector<std::string>{key("N"), key("C")}
                                    : std::vector<std::string>{key("M")};
    }
    else
    {
      form.keys = {key(n_terminal ? "N" : (c_terminal ? "C" : ""))};
    }
    return form;
  }

  SolvationParameters resolve(const BALL::Atom& atom, const std::string& name, const Form& form) const
  {
    const std::string key = atomKey(name, atom.getName());
    if (isHydrogen(atom, key))
    {
      return {};
    }
    // A free amino acid without a template of its own: N from the N-terminal form, the
    // rest (the carboxylate) from the C-terminal one.
    const std::string& residue_key =
      form.both_termini ? (key == "N" ? form.keys[0] : form.keys[1]) : form.keys[0];
    const std::string* type = nullptr;
    if (const auto entries = templates.find(residue_key); entries != templates.end())
    {
      if (const auto entry = entries->second.find(key); entry != entries->second.end())
      {
        type = &entry->second;
      }
    }
    if (type == nullptr)
    {
      throw EnergyError(__FILE__, __LINE__,
                        "no EEF1 solvation type for atom '" + std::string(atom.getName())
                          + "' of residue " + cpair::energy::residueLabel(atom) + " (param19 "
                          + residue_key + ") in '" + file_name + "'");
    }
    const auto parameters = types.find(*type);
    if (parameters == types.end())
    {
      throw EnergyError(__FILE__, __LINE__,
                        "no [EEF1Solvation] entry for type '" + *type + "' of atom '"
                          + std::string(atom.getName()) + "' of residue "
                          + cpair::energy::residueLabel(atom) + " in '" + file_name + "'");
    }
    return parameters->second;
  }

  std::string file_name;
  SolvationSettings settings;
  std::map<std::string, SolvationParameters> types;                       // param19 type
  std::map<std::string, std::map<std::string, std::string>> templates;   // "CYS-S" -> atom -> type
};

SolvationParameterTable::SolvationParameterTable(const BALL::Options& options)
  : data_(std::make_unique<Data>(options))
{
}

// The move operations and the destructor are defined here, where Data is complete, because
// destroying it through its owning pointer requires the full type.
SolvationParameterTable::SolvationParameterTable(SolvationParameterTable&& other) noexcept = default;
SolvationParameterTable&
SolvationParameterTable::operator=(SolvationParameterTable&& other) noexcept = default;
SolvationParameterTable::~SolvationParameterTable() = default;

const SolvationSettings& SolvationParameterTable::settings() const
{
  return data_->settings;
}

namespace
{
  /// The accepted amino-acid name of an atom's residue, or empty.
  std::string aminoAcidName(const BALL::Atom& atom)
  {
    const BALL::Residue* residue = atom.getResidue();
    if (residue == nullptr)
    {
      return {};
    }
    const std::string name = upperTrimmed(residue->getName());
    return param19Residues().count(name) > 0 ? name : std::string();
  }
}

// An empty result means that the residue is absent or not an accepted amino acid. A hydrogen of an
// amino acid still yields default parameters, and an untyped heavy atom throws. The form is worked
// out anew on each call, so the list overload suits many atoms better.
std::optional<SolvationParameters> SolvationParameterTable::lookup(const BALL::Atom& atom) const
{
  const std::string name = aminoAcidName(atom);
  if (name.empty())
  {
    return std::nullopt;
  }
  return data_->resolve(atom, name, data_->formOf(*atom.getResidue(), name));
}

std::vector<SolvationParameters>
SolvationParameterTable::lookup(const std::vector<const BALL::Atom*>& atoms, OtherAtoms others) const
{
  std::vector<SolvationParameters> parameters;
  parameters.reserve(atoms.size());
  // Lists hold residue after residue: the form is worked out once per run of atoms.
  const BALL::Residue* last = nullptr;
  Data::Form form;
  for (const BALL::Atom* atom : atoms)
  {
    const std::string name = aminoAcidName(*atom);
    if (name.empty())
    {
      if (others == OtherAtoms::refuse)
      {
        throw EnergyError(__FILE__, __LINE__,
                          "no EEF1 solvation parameters for atom '" + std::string(atom->getName())
                            + "' of residue " + cpair::energy::residueLabel(*atom)
                            + ": not an amino acid (param19 types in '" + data_->file_name
                            + "')");
      }
      parameters.emplace_back();
      continue;
    }
    if (atom->getResidue() != last)
    {
      last = atom->getResidue();
      form = data_->formOf(*last, name);
    }
    parameters.push_back(data_->resolve(*atom, name, form));
  }
  return parameters;
}
