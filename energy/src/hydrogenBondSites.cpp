#include "hydrogenBondSites.h"

#include "amberParameters.h"

#include <BALL/KERNEL/residue.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace
{
  /// A site of a residue in terms of atom names (canonical spelling); empty: not needed.
  struct SiteRule
  {
    // The rule tables fill these fields by position, so their order must not change.
    HydrogenBondRole role;
    Hybridization hybridization;
    // For a donor hydrogen the heavy atom that carries it, for an acceptor the atom it is bonded
    // to. No rule leaves it empty.
    const char* partner;
    // With a second partner the acceptor's base is the midpoint of both partners.
    const char* second_partner;
    // A third atom that spans the plane of an sp2 site; the sp3 rules have none.
    const char* plane;
    const char* absent; ///< the site exists only when the residue holds no atom of this name
  };

  using RuleTable = std::map<std::pair<std::string, std::string>, SiteRule>;

  constexpr HydrogenBondRole donor = HydrogenBondRole::donor_hydrogen;
  constexpr HydrogenBondRole acceptor = HydrogenBondRole::acceptor;
  constexpr Hybridization sp2 = Hybridization::sp2;
  constexpr Hybridization sp3 = Hybridization::sp3;

  std::string upperTrimmed(const std::string& text)
  {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
      return "";
    }
    const auto last = text.find_last_not_of(" \t");
    std::string result = text.substr(first, last - first + 1);
    for (char& c : result)
    {
      // toupper is undefined for negative values, which a plain char may hold, hence the cast to
      // unsigned char.
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
  }

  /// The residue name whose side-chain rules apply; empty for a residue that is no amino acid.
  std::string ruleResidue(const std::string& residue_name)
  {
    // Protonation variants share one rule set, since the hydrogens actually present decide which
    // sites exist. The entries for CYS and MET matter too: these have no side-chain rules, but a
    // name left unmapped would lose its backbone sites as well.
    static const std::map<std::string, std::string> variants = {
      {"HID", "HIS"}, {"HIE", "HIS"}, {"HIP", "HIS"}, {"HSD", "HIS"}, {"HSE", "HIS"},
      {"HSP", "HIS"}, {"HSH", "HIS"}, {"HIH", "HIS"}, {"CYX", "CYS"}, {"CYM", "CYS"},
      {"CYN", "CYS"}, {"CSS", "CYS"}, {"LYN", "LYS"}, {"LYP", "LYS"}, {"ASH", "ASP"},
      {"ASPH", "ASP"}, {"GLH", "GLU"}, {"GLUH", "GLU"}, {"MSE", "MET"}};
    static const std::set<std::string> amino_acids = {
      "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
      "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"};
    const std::string name = upperTrimmed(residue_name);
    const auto variant = variants.find(name);
    const std::string standard = variant != variants.end() ? variant->second : name;
    // " hie " becomes HIE, then HIS, and is accepted. A blank name or one such as HOH is not in
    // the set and gives an empty string.
    return amino_acids.count(standard) > 0 ? standard : std::string();
  }

  /// The canonical name, with the other programs' names of backbone atoms mapped to ours.
  std::string siteAtomName(const BALL::Atom& atom)
  {
    static const std::map<std::string, std::string> aliases = {
      {"HN", "H"}, {"HT1", "H1"}, {"HT2", "H2"}, {"HT3", "H3"}, {"OT1", "O"}, {"OT2", "OXT"}};
    const std::string name = cpair::energy::canonicalAtomName(atom.getName());
    const auto alias = aliases.find(name);
    return alias != aliases.end() ? alias->second : name;
  }

  // Rules for every amino acid, keyed with an empty residue name. The amide H lies in the peptide
  // plane and is sp2, while H1 to H3 of a chain start are sp3 and need no plane.
  const RuleTable& backboneRules()
  {
    static const RuleTable rules = {
      {{"", "H"}, {donor, sp2, "N", "", "CA", ""}},
      {{"", "H1"}, {donor, sp3, "N", "", "", ""}},
      {{"", "H2"}, {donor, sp3, "N", "", "", ""}},
      {{"", "H3"}, {donor, sp3, "N", "", "", ""}},
      {{"", "O"}, {acceptor, sp2, "C", "", "CA", ""}},
      {{"", "OXT"}, {acceptor, sp2, "C", "", "CA", ""}}};
    return rules;
  }

  // Rules keyed by standard residue name and atom name. A donor is entered under its hydrogen, so
  // a residue without hydrogens yields acceptors only.
  const RuleTable& sideChainRules()
  {
    static const RuleTable rules = {
      {{"ARG", "HE"}, {donor, sp2, "NE", "", "CZ", ""}},
      {{"ARG", "HH11"}, {donor, sp2, "NH1", "", "CZ", ""}},
      {{"ARG", "HH12"}, {donor, sp2, "NH1", "", "CZ", ""}},
      {{"ARG", "HH21"}, {donor, sp2, "NH2", "", "CZ", ""}},
      {{"ARG", "HH22"}, {donor, sp2, "NH2", "", "CZ", ""}},
      {{"ASN", "HD21"}, {donor, sp2, "ND2", "", "CG", ""}},
      {{"ASN", "HD22"}, {donor, sp2, "ND2", "", "CG", ""}},
      {{"ASN", "OD1"}, {acceptor, sp2, "CG", "", "CB", ""}},
      {{"ASP", "HD2"}, {donor, sp3, "OD2", "", "", ""}},
      {{"ASP", "OD1"}, {acceptor, sp2, "CG", "", "CB", ""}},
      {{"ASP", "OD2"}, {acceptor, sp2, "CG", "", "CB", ""}},
      {{"GLN", "HE21"}, {donor, sp2, "NE2", "", "CD", ""}},
      {{"GLN", "HE22"}, {donor, sp2, "NE2", "", "CD", ""}},
      {{"GLN", "OE1"}, {acceptor, sp2, "CD", "", "CG", ""}},
      {{"GLU", "HE2"}, {donor, sp3, "OE2", "", "", ""}},
      {{"GLU", "OE1"}, {acceptor, sp2, "CD", "", "CG", ""}},
      {{"GLU", "OE2"}, {acceptor, sp2, "CD", "", "CG", ""}},
      {{"HIS", "HD1"}, {donor, sp2, "ND1", "", "CG", ""}},
      {{"HIS", "HE2"}, {donor, sp2, "NE2", "", "CD2", ""}},
      {{"HIS", "ND1"}, {acceptor, sp2, "CG", "CE1", "CG", "HD1"}},
      {{"HIS", "NE2"}, {acceptor, sp2, "CD2", "CE1", "CD2", "HE2"}},
      {{"LYS", "HZ1"}, {donor, sp3, "NZ", "", "", ""}},
      {{"LYS", "HZ2"}, {donor, sp3, "NZ", "", "", ""}},
      {{"LYS", "HZ3"}, {donor, sp3, "NZ", "", "", ""}},
      {{"SER", "HG"}, {donor, sp3, "OG", "", "", ""}},
      {{"SER", "OG"}, {acceptor, sp3, "CB", "", "", ""}},
      {{"THR", "HG1"}, {donor, sp3, "OG1", "", "", ""}},
      {{"THR", "OG1"}, {acceptor, sp3, "CB", "", "", ""}},
      {{"TRP", "HE1"}, {donor, sp2, "NE1", "", "CD1", ""}},
      {{"TYR", "HH"}, {donor, sp3, "OH", "", "", ""}},
      {{"TYR", "OH"}, {acceptor, sp3, "CZ", "", "", ""}}};
    return rules;
  }

  /// The first atom of the residue with this canonical name, or null.
  const BALL::Atom* findAtom(const BALL::Residue& residue, const char* name)
  {
    // Rules use an empty name for an atom they do not need, so null means either not needed or not
    // found; the caller tells them apart by the rule.
    if (name[0] == '\0')
    {
      return nullptr;
    }
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      // Compared after alias mapping, so a rule asking for H also finds an atom named HN.
      if (siteAtomName(*atom) == name)
      {
        return &*atom;
      }
    }
    return nullptr;
  }

  HydrogenBondPoint point(const BALL::Atom* atom)
  {
    // Reached for the plane of an sp3 site, which the term does not read; the origin is only a
    // filler.
    if (atom == nullptr)
    {
      return {0.0, 0.0, 0.0};
    }
    const BALL::Vector3& position = atom->getPosition();
    return {position.x, position.y, position.z};
  }
}

// Returns the site of one atom, or a value with role none when the atom has no rule, lies outside
// an amino acid or lacks a neighbour the rule needs.
HydrogenBondSiteAtoms HydrogenBondSites::resolve(const BALL::Atom& atom)
{
  HydrogenBondSiteAtoms none;
  const BALL::Residue* residue = atom.getResidue();
  if (residue == nullptr)
  {
    return none;
  }
  const std::string residue_name = ruleResidue(residue->getName());
  if (residue_name.empty())
  {
    return none;
  }
  const std::string atom_name = siteAtomName(atom);
  const SiteRule* rule = nullptr;
  // The side chain is asked first. The rule pointer taken from either table stays valid, as both
  // tables are static and never change.
  const auto side_chain = sideChainRules().find({residue_name, atom_name});
  if (side_chain != sideChainRules().end())
  {
    rule = &side_chain->second;
  }
  else
  {
    const auto backbone = backboneRules().find({"", atom_name});
    if (backbone == backboneRules().end())
    {
      return none;
    }
    rule = &backbone->second;
  }
  // The whole residue is searched, so the answer depends on its atoms and not only on the one
  // passed in.
  if (rule->absent[0] != '\0' && findAtom(*residue, rule->absent) != nullptr)
  {
    return none;
  }
  HydrogenBondSiteAtoms site;
  site.role = rule->role;
  site.hybridization = rule->hybridization;
  site.atom = &atom;
  site.partner = findAtom(*residue, rule->partner);
  site.second_partner = findAtom(*residue, rule->second_partner);
  site.plane = findAtom(*residue, rule->plane);
  // A site with a missing neighbour is dropped whole: an amide H without CA has no plane and would
  // otherwise get one through the origin.
  const bool complete = site.partner != nullptr
                        && (rule->second_partner[0] == '\0' || site.second_partner != nullptr)
                        && (rule->plane[0] == '\0' || site.plane != nullptr);
  return complete ? site : none;
}

std::vector<HydrogenBondSiteAtoms>
HydrogenBondSites::resolve(const std::vector<const BALL::Atom*>& atoms)
{
  std::vector<HydrogenBondSiteAtoms> sites;
  std::set<const BALL::Atom*> seen;
  for (const BALL::Atom* atom : atoms)
  {
    // A repeated atom would count its hydrogen bonds twice, so only its first occurrence is kept;
    // null entries are skipped.
    if (atom == nullptr || !seen.insert(atom).second)
    {
      continue;
    }
    HydrogenBondSiteAtoms site = resolve(*atom);
    if (site.role != HydrogenBondRole::none)
    {
      sites.push_back(site);
    }
  }
  return sites;
}

// Reads the coordinates as they are now, so it must be called again after atoms move. The order of
// the sites is kept within each list.
HydrogenBondSiteList HydrogenBondSites::positions(const std::vector<HydrogenBondSiteAtoms>& sites)
{
  HydrogenBondSiteList list;
  for (const HydrogenBondSiteAtoms& site : sites)
  {
    if (site.role == HydrogenBondRole::donor_hydrogen)
    {
      HydrogenBondDonor d;
      d.hybridization = site.hybridization;
      d.hydrogen = point(site.atom);
      d.donor = point(site.partner);
      d.plane = point(site.plane);
      list.donors.push_back(d);
    }
    else if (site.role == HydrogenBondRole::acceptor)
    {
      HydrogenBondAcceptor a;
      a.hybridization = site.hybridization;
      a.acceptor = point(site.atom);
      a.base = point(site.partner);
      if (site.second_partner != nullptr)
      {
        const HydrogenBondPoint other = point(site.second_partner);
        // Partners at x = 0 and x = 2 give a base at x = 1, so the line from base to acceptor
        // points out of the ring.
        for (int k = 0; k < 3; ++k)
        {
          a.base[k] = 0.5 * (a.base[k] + other[k]);
        }
      }
      a.plane = point(site.plane);
      list.acceptors.push_back(a);
    }
  }
  return list;
}

// For a single evaluation; repeated ones save the name lookups by keeping the result of resolve().
HydrogenBondSiteList HydrogenBondSites::siteList(const std::vector<const BALL::Atom*>& atoms)
{
  return positions(resolve(atoms));
}
