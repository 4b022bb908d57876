#include "amberParameters.h"

#include "energyOptionNames.h"

#include "atomParameterTable.h"
#include "ballData.h"
#include "energyError.h"
#include "esScoringComponent.h"
#include "vdwComponent.h"

#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/bond.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace cpair::energy
{
  namespace
  {
    // Text of white space alone gives an empty string, which the option readers then reject. The
    // carriage return is in the set, so a value from a file with CR LF line ends compares equal to
    // one without.
    std::string trimmed(const std::string& text)
    {
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first == std::string::npos)
      {
        return {};
      }
      const auto last = text.find_last_not_of(" \t\r\n");
      return text.substr(first, last - first + 1);
    }

    std::string upper(std::string text)
    {
      // The lambda takes an unsigned char because std::toupper is undefined for negative values,
      // which a plain char can hold for non-ASCII text.
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return text;
    }

    // Being noreturn, it lets the option readers end in this call without a return value after it.
    [[noreturn]] void badOption(const std::string& key, const std::string& value,
                                const std::string& expected)
    {
      throw EnergyError(__FILE__, __LINE__,
                        "option '" + key + "' has value '" + value + "'; expected " + expected);
    }

    // An absent key gives the fallback, but a key that is present must hold a whole integer: "12x"
    // and "1.5" are refused instead of being read as 12 and 1.
    int integerOption(const BALL::Options& options, const BALL::String& key, int fallback)
    {
      if (!options.has(key))
      {
        return fallback;
      }
      const std::string text = trimmed(options.get(key));
      char* end = nullptr;
      // strtol sets errno on overflow but does not reset it on success, so a leftover ERANGE from
      // an earlier call would refuse a good value.
      errno = 0;
      const long value = std::strtol(text.c_str(), &end, 10);
      // Empty text needs its own test, since strtol then returns 0 with end on the terminator,
      // just as if all had been read. The bounds are those of a 32-bit int, because long may be
      // wider and the cast below would change the value; the lower one is written as a difference
      // because 2147483648 does not fit a 32-bit long.
      if (text.empty() || *end != '\0' || errno == ERANGE || value < -2147483647L - 1
          || value > 2147483647L)
      {
        badOption(key, text, "an integer");
      }
      return static_cast<int>(value);
    }

    // Case and surrounding white space do not matter, so " Yes " is true. Any other word, and an
    // empty value, throws rather than counting as false.
    bool boolOption(const BALL::Options& options, const BALL::String& key, bool fallback)
    {
      if (!options.has(key))
      {
        return fallback;
      }
      const std::string text = trimmed(options.get(key));
      const std::string lower = [&] {
        std::string l = text;
        std::transform(l.begin(), l.end(), l.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return l;
      }();
      if (lower == "true" || lower == "1" || lower == "yes" || lower == "on")
      {
        return true;
      }
      if (lower == "false" || lower == "0" || lower == "no" || lower == "off")
      {
        return false;
      }
      badOption(key, text, "true or false");
    }

    /** The fields of a parameter line into `result`: white space separates them, "..." quotes
        one. `result` keeps its strings from line to line, so that a section's thousand lines
        of the same few fields allocate nothing after the first. */
    void fields(const std::string& line, std::vector<std::string>& result)
    {
      std::size_t count = 0;
      const auto add = [&](std::size_t from, std::size_t length) {
        if (count < result.size())
        {
          result[count].assign(line, from, length);
        }
        else
        {
          result.emplace_back(line, from, length);
        }
        ++count;
      };
      std::size_t at = 0;
      while (true)
      {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string::npos)
        {
          break;
        }
        if (line[at] == '"')
        {
          const auto close = line.find('"', at + 1);
          const auto end = close == std::string::npos ? line.size() : close + 1;
          add(at, end - at);
          at = end;
          continue;
        }
        const auto end = line.find_first_of(" \t\r", at);
        add(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos)
        {
          break;
        }
        at = end;
      }
      result.resize(count);
    }

    /// Residue names that other programs use for the AMBER residue forms.
    std::string amberResidueName(const std::string& name)
    {
      // The keys are upper case, so the caller passes the name trimmed and upper-cased. A name not
      // listed comes back unchanged, which makes a second pass harmless.
      static const std::map<std::string, std::string> aliases = {
        {"HSD", "HID"}, {"HSE", "HIE"}, {"HSP", "HIP"}, {"HSH", "HIP"}, {"HIH", "HIP"},
        {"CYN", "CYS"}, {"CSS", "CYX"}, {"LYP", "LYS"}, {"ASPH", "ASH"}, {"GLUH", "GLH"}};
      const auto found = aliases.find(name);
      return found == aliases.end() ? name : found->second;
    }

    bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

    /// The AMBER name of a nucleotide's base (A, C, G, T, U) from its residue name, or '\0'.
    char nucleotideBase(const std::string& name)
    {
      static const std::map<std::string, char> bases = {
        {"A", 'A'},   {"C", 'C'},   {"G", 'G'},   {"T", 'T'},   {"U", 'U'},
        {"DA", 'A'},  {"DC", 'C'},  {"DG", 'G'},  {"DT", 'T'},  {"DU", 'U'},
        {"RA", 'A'},  {"RC", 'C'},  {"RG", 'G'},  {"RU", 'U'},  {"ADE", 'A'},
        {"CYT", 'C'}, {"GUA", 'G'}, {"THY", 'T'}, {"URA", 'U'}, {"URI", 'U'}};
      const auto found = bases.find(name);
      return found == bases.end() ? '\0' : found->second;
    }

    /** Nucleotide atom names as AMBER's all_nuc94.in writes them, from PDB v3 (O5', H5'',
        OP1, HO3'), v2 and BALL (O5*, 1H5*, O1P, thymine's C5M). */
    std::string nucleotideAtomName(const std::string& canonical)
    {
      // The asterisk is replaced first so that one alias table serves both spellings: H5* becomes
      // H5' and then H5'1. BALL's 1H5* arrives here as H5*1, becomes H5'1 and needs no alias.
      std::string name = canonical;
      std::replace(name.begin(), name.end(), '*', '\'');
      static const std::map<std::string, std::string> aliases = {
        {"OP1", "O1P"},   {"OP2", "O2P"},   {"H5'", "H5'1"},  {"H5''", "H5'2"},
        {"H2'", "H2'1"},  {"H2''", "H2'2"}, {"HO5'", "H5T"},  {"HO3'", "H3T"},
        {"HO2'", "HO'2"}, {"C5M", "C7"},    {"H5M1", "H71"},
        {"H5M2", "H72"},  {"H5M3", "H73"},  {"C5A", "C7"}};
      const auto found = aliases.find(name);
      return found == aliases.end() ? name : found->second;
    }


    /** Atom names that other programs use for atoms that AMBER names otherwise, for a residue
        whose kind (`nucleotide`: nucleotideBase() finds its base, `is_water`: isWaterName()) is
        known: the kind is looked up once per residue, not once per atom. */
    std::string aliasedAtomName(const std::string& residue, bool nucleotide, bool is_water,
                                const std::string& canonical)
    {
      if (nucleotide)
      {
        return nucleotideAtomName(canonical);
      }
      if (is_water)
      {
        static const std::map<std::string, std::string> water = {
          {"OW", "O"}, {"OH2", "O"}, {"HW1", "H1"}, {"HW2", "H2"}, {"HW", "H1"}};
        const auto found = water.find(canonical);
        return found == water.end() ? canonical : found->second;
      }
      if (residue == "MSE")
      {
        // Selenomethionine takes methionine's template, its selenium in the sulfur's place.
        if (canonical == "SE")
        {
          return "SD";
        }
      }
      if (residue == "NME" && (canonical == "C" || canonical == "CH3"))
      {
        return "CH3"; // PDB v3 names the methyl carbon C, amber96 CH3
      }
      if ((residue == "NME" || residue == "ACE") && canonical.size() == 2 && canonical[0] == 'H'
          && isDigit(canonical[1]))
      {
        return "HH3" + canonical.substr(1); // PDB v3 H1-H3 of the methyl
      }
      static const std::map<std::string, std::string> aliases = {
        {"HN", "H"}, {"OT1", "O"}, {"OT2", "OXT"}, {"O1", "O"}, {"O2", "OXT"},
        {"HT1", "H1"}, {"HT2", "H2"}, {"HT3", "H3"}};
      if (residue == "ILE" && canonical == "CD")
      {
        return "CD1";
      }
      const auto found = aliases.find(canonical);
      return found == aliases.end() ? canonical : found->second;
    }

    /// AMBER's nucleic acid residue library (prep format, AMBER94 charges) that BALL ships.
    constexpr const char* nucleic_library = "Amber/all_nuc94.in";

    // The names are tried in the order given and the first one present wins; null means that the
    // residue has none of them.
    const BALL::Atom* findAtom(const BALL::Residue& residue, std::initializer_list<const char*> names)
    {
      for (const char* name : names)
      {
        if (const BALL::Atom* atom = residue.getAtom(name))
        {
          return atom;
        }
      }
      return nullptr;
    }

    /// Residue libraries of AMBER in prep format that BALL ships; used for the HIS tautomers.
    const char* prepLibrary(char terminus)
    {
      // Any character other than N or C, such as the blank that templateFor uses for a residue
      // inside a chain, selects the library of non-terminal residues.
      switch (terminus)
      {
        case 'N':
          return "Amber/all_aminont94.in";
        case 'C':
          return "Amber/all_aminoct94.in";
        default:
          return "Amber/all_amino94.in";
      }
    }
  }

  double realOption(const BALL::Options& options, const BALL::String& key, double fallback)
  {
    if (!options.has(key))
    {
      return fallback;
    }
    const std::string text = trimmed(options.get(key));
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod reads "inf" and "nan" as valid numbers, so the finiteness test is what keeps them out
    // of the energy sums. A number too large for a double, such as 1e999, sets ERANGE.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
    {
      badOption(key, text, "a finite number");
    }
    return value;
  }

  std::string stringOption(const BALL::Options& options, const BALL::String& key,
                           const BALL::String& fallback)
  {
    if (!options.has(key))
    {
      return fallback;
    }
    const std::string text = trimmed(options.get(key));
    // A key that is present but blank is an error and does not fall back to the default.
    if (text.empty())
    {
      badOption(key, text, "a file name");
    }
    return text;
  }

  ParameterFile::ParameterFile(const std::string& file_name) : file_name_(file_name)
  {
    const std::string path = BallData::find(file_name);
    // The stream is not tested here: if opening fails, getline yields nothing, lines_ stays empty
    // and the check after the loop throws. An empty file is reported the same way.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
    {
      lines_.push_back(std::move(line));
    }
    if (in.bad() || lines_.empty())
    {
      throw EnergyError(__FILE__, __LINE__,
                        "cannot read parameter file '" + path + "' (named '" + file_name + "')");
    }
  }

  const std::vector<ParameterFile::Row>& ParameterFile::rows(const std::string& section_name,
                                                             const std::string& first_column,
                                                             const std::string& second_column) const
  {
    // The newline keeps the three parts apart, so that columns "ab" and "c" do not share an entry
    // with "a" and "bc".
    const std::string key = section_name + '\n' + first_column + '\n' + second_column;
    auto known = rows_.find(key);
    if (known == rows_.end())
    {
      // readRows runs before anything is stored, so a section that throws leaves no entry behind
      // and throws again on the next request. The caller gets a reference into this cache, not a
      // copy.
      known = rows_.emplace(key, readRows(section_name, first_column, second_column)).first;
    }
    return known->second;
  }

  std::vector<ParameterFile::Row> ParameterFile::readRows(const std::string& section_name,
                                                          const std::string& first_column,
                                                          const std::string& second_column) const
  {
    const std::string header = "[" + section_name + "]";
    // The first character that is not white space, or '\0' for a blank line.
    const auto lead = [](const std::string& text) {
      const auto at = text.find_first_not_of(" \t\r");
      return at == std::string::npos ? '\0' : text[at];
    };
    auto line = lines_.begin();
    while (line != lines_.end() && !(lead(*line) == '[' && trimmed(*line) == header))
    {
      ++line;
    }
    if (line == lines_.end())
    {
      throw EnergyError(__FILE__, __LINE__,
                        "parameter file '" + file_name_ + "' has no section " + header);
    }
    // Lines of the section: comments (;) and options (@) aside, the format line comes first.
    std::vector<std::string> format;
    std::vector<Row> result;
    std::unordered_map<std::string, std::pair<std::size_t, double>> seen; // key -> row, version
    std::vector<std::string> values;
    std::size_t key_column = 0;
    std::size_t version_column = 0;
    std::size_t first_index = 0;
    std::size_t second_index = 0;
    bool has_version = false;
    for (++line; line != lines_.end() && lead(*line) != '['; ++line)
    {
      const char first_character = lead(*line);
      if (first_character == '\0' || first_character == ';' || first_character == '@')
      {
        continue;
      }
      fields(*line, values);
      if (format.empty())
      {
        format = values;
        bool has_key = false;
        bool has_first = false;
        bool has_second = false;
        for (std::size_t k = 0; k < format.size(); ++k)
        {
          const std::string& column = format[k];
          if (column.rfind("key:", 0) == 0)
          {
            key_column = k;
            has_key = true;
          }
          else if (column.rfind("ver:", 0) == 0)
          {
            version_column = k;
            has_version = true;
          }
          else if (column == "value:" + first_column)
          {
            first_index = k;
            has_first = true;
          }
          else if (column == "value:" + second_column)
          {
            second_index = k;
            has_second = true;
          }
        }
        if (!has_key || !has_first || !has_second)
        {
          throw EnergyError(__FILE__, __LINE__,
                            "section " + header + " of '" + file_name_ + "' lacks the columns "
                              + first_column + " and " + second_column);
        }
        continue;
      }
      if (values.size() <= std::max({key_column, first_index, second_index}))
      {
        continue; // not an entry
      }
      const double version = has_version && version_column < values.size()
                               ? std::atof(values[version_column].c_str())
                               : 0.0;
      Row row{values[key_column], values[first_index], values[second_index]};
      const auto known = seen.find(row.key);
      if (known == seen.end())
      {
        seen.emplace(row.key, std::make_pair(result.size(), version));
        result.push_back(std::move(row));
      }
      else if (version > known->second.second)
      {
        result[known->second.first] = std::move(row);
        known->second.second = version;
      }
    }
    if (format.empty())
    {
      throw EnergyError(__FILE__, __LINE__,
                        "section " + header + " of '" + file_name_ + "' has no format line");
    }
    return result;
  }

  std::shared_ptr<const ParameterFile> ParameterFiles::get(const std::string& file_name)
  {
    const std::string path = BallData::find(file_name);
    struct stat status{};
    // On failure the old entry is dropped, so that contents of a file that has gone are not served
    // later.
    if (::stat(path.c_str(), &status) != 0)
    {
      entries_.erase(file_name);
      return std::make_shared<const ParameterFile>(file_name); // reports why it cannot be read
    }
    // Device, inode, size and modification time together tell whether the file is still the one
    // that was parsed, so an edited or replaced file is read again. The status is taken before
    // reading: if the file changes in between, the older identity is stored and the next call
    // reads once more.
    const std::string identity =
      std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino) + ':'
      + std::to_string(status.st_size) + ':' + std::to_string(status.st_mtim.tv_sec) + '.'
      + std::to_string(status.st_mtim.tv_nsec);
    const auto known = entries_.find(file_name);
    if (known != entries_.end() && known->second.path == path && known->second.identity == identity)
    {
      // Callers share one parsed object. Those who hold it keep it alive when a newer one later
      // takes its place in entries_.
      return known->second.file;
    }
    auto file = std::make_shared<const ParameterFile>(file_name);
    // Reached only after the file was read; if that throws, the former entry stays, but its
    // identity no longer matches and it is not returned for the changed file.
    entries_[file_name] = Entry{path, identity, file};
    return file;
  }

  // Brings a name to upper case without white space and with the hydrogen number last: " 2hb "
  // gives HB2, and 1H gives H1. The digit moves only when an H follows it, so other names that
  // begin with a digit keep their order.
  std::string canonicalAtomName(const std::string& name)
  {
    std::string canonical = upper(trimmed(name));
    // PDB v2 and BALL write the hydrogen's number first ("1HD1"); v3 writes it last ("HD11").
    if (canonical.size() >= 2 && isDigit(canonical[0]) && canonical[1] == 'H')
    {
      canonical = canonical.substr(1) + canonical[0];
    }
    return canonical;
  }

  bool isWaterName(const std::string& name)
  {
    // The comparison is exact, so callers pass the name trimmed and in upper case.
    static const std::set<std::string> names = {"HOH", "WAT", "H2O", "DOD", "TIP", "TIP3",
                                                "TP3", "SOL", "SPC"};
    return names.count(name) > 0;
  }

  double readRealOption(const BALL::Options& options, const BALL::String& key, double fallback)
  {
    return realOption(options, key, fallback);
  }

  // Gives a label such as ARG:15 for error messages; an atom outside any residue gets a fixed
  // text, so that building a message does not itself fail.
  std::string residueLabel(const BALL::Atom& atom)
  {
    const BALL::Residue* residue = atom.getResidue();
    if (residue == nullptr)
    {
      return "(no residue)";
    }
    return std::string(residue->getName()) + ":" + std::string(residue->getID());
  }

  EnergySettings readEnergySettings(const BALL::Options& options)
  {
    using VO = VDWComponent::Option;
    using VD = VDWComponent::DefaultOptions;
    using EO = ESScoringComponent::Option;
    using ED = ESScoringComponent::DefaultOptions;

    EnergySettings settings;
    PairTermSettings& terms = settings.pair_terms;
    terms.vdw_method = integerOption(options, VO::VDW_METHOD, VD::VDW_METHOD);
    if (terms.vdw_method != 0 && terms.vdw_method != 1)
    {
      badOption(VO::VDW_METHOD, std::to_string(terms.vdw_method),
                "0 (plain) or 1 (softened)");
    }
    settings.ff_param_file = stringOption(options, VO::FF_PARAM_FILE, VD::FF_PARAM_FILE);
    settings.atom_types_file = stringOption(options, VO::ATOM_TYPES_FILE, VD::ATOM_TYPES_FILE);
    settings.charges_file = stringOption(options, EO::CHARGES_FILE, ED::CHARGES_FILE);
    terms.vdw_softening_limit =
      realOption(options, VO::VDW_SOFTENING_LIMIT, VD::VDW_SOFTENING_LIMIT);
    if (terms.vdw_softening_limit <= 0.0)
    {
      badOption(VO::VDW_SOFTENING_LIMIT, options.get(VO::VDW_SOFTENING_LIMIT),
                "a number greater than 0");
    }
    terms.distance_cutoff = realOption(options, VO::DISTANCE_CUTOFF, VD::DISTANCE_CUTOFF);
    terms.vdw_radius_scaling =
      realOption(options, VO::VDW_RADIUS_SCALING, VD::VDW_RADIUS_SCALING);
    if (terms.vdw_radius_scaling <= 0.0 || terms.vdw_radius_scaling > largest_radius_scaling)
    {
      badOption(VO::VDW_RADIUS_SCALING, options.get(VO::VDW_RADIUS_SCALING),
                "a number greater than 0 and at most 2 (beyond it close contacts have no finite "
                "energy)");
      static_assert(largest_radius_scaling == 2.0, "the message above names it");
    }
    terms.distance_dependent_dielectric = boolOption(
      options, EO::DISTANCE_DEPENDENT_DIELECTRIC, ED::DISTANCE_DEPENDENT_DIELECTRIC);
    return settings;
  }

  // Splits keys of the form residue:atom, so that CYS-S:SG becomes the atom SG of the template
  // CYS-S. Both parts are normalised as in the look-ups, without which the names would not meet;
  // rows without a colon are passed over. If two rows end up with the same names, the later one
  // stays.
  ResidueTemplates::ResidueTemplates(const ParameterFile& file) : file_name_(file.fileName())
  {
    for (const ParameterFile::Row& row : file.rows("ChargesAndTypeNames", "q", "type"))
    {
      const auto colon = row.key.find(':');
      if (colon == std::string::npos)
      {
        continue;
      }
      TemplateAtom entry;
      entry.charge = std::atof(row.first.c_str());
      entry.type = row.second;
      // amber96.ini names the amide hydrogen of a few forms (CYM) HN, of the others H.
      std::string atom_name = canonicalAtomName(row.key.substr(colon + 1));
      if (atom_name == "HN")
      {
        atom_name = "H";
      }
      templates_[upper(row.key.substr(0, colon))][atom_name] = entry;
    }
  }

  // Parses a whole library on its first use and keeps it, so later residues cost a map search. An
  // unreadable library throws, while a missing residue gives null and leaves the message to the
  // caller, who knows which residue was asked for.
  const ResidueTemplates::Template* ResidueTemplates::prepTemplate(const std::string& library,
                                                                   const std::string& name) const
  {
    auto loaded = prep_libraries_.find(library);
    if (loaded == prep_libraries_.end())
    {
      // Prep format: a line " NAME  INT  1" opens a residue; after two more lines come atom
      // lines "index name type tree i j k bond angle torsion charge" up to a blank line.
      const std::string path = BallData::find(library);
      std::ifstream in(path);
      if (!in)
      {
        throw EnergyError(__FILE__, __LINE__, "cannot read residue library '" + path + "'");
      }
      std::map<std::string, Template> residues;
      std::string line;
      std::string current;
      int skip = 0;
      while (std::getline(in, line))
      {
        std::istringstream fields(line);
        std::string first;
        std::string second;
        fields >> first >> second;
        // Tested before all else, so a new residue opens even if the one before it was not closed
        // by a blank line.
        if (second == "INT")
        {
          current = first;
          skip = 2;
          continue;
        }
        // After the blank line that closes the atom block, current is empty and the trailing lines
        // of the residue are ignored until the next INT line.
        if (current.empty())
        {
          continue;
        }
        // Comes before the blank-line test, so a blank among the two header lines does not close
        // the residue.
        if (skip > 0)
        {
          --skip;
          continue;
        }
        if (trimmed(line).empty())
        {
          current.clear();
          continue;
        }
        std::istringstream atom_fields(line);
        std::string index;
        std::string atom_name;
        std::string type;
        atom_fields >> index >> atom_name >> type;
        std::string value;
        std::string charge;
        // Keeps the last of up to eight values after the type. On a full atom line these are tree,
        // i, j, k, bond, angle, torsion and charge, so the eighth is the charge.
        for (int column = 0; column < 8 && atom_fields >> value; ++column)
        {
          charge = value;
        }
        // DU marks the dummy atoms with which a prep residue starts; they only anchor its internal
        // coordinates and match no real atom.
        if (type == "DU" || charge.empty())
        {
          continue;
        }
        residues[current][canonicalAtomName(atom_name)] = TemplateAtom{type, std::atof(charge.c_str())};
      }
      loaded = prep_libraries_.emplace(library, std::move(residues)).first;
    }
    const auto found = loaded->second.find(name);
    return found == loaded->second.end() ? nullptr : &found->second;
  }

  const ResidueTemplates::Template& ResidueTemplates::templateFor(const BALL::Residue& residue) const
  {
    const std::string residue_name = amberResidueName(upper(trimmed(residue.getName())));
    const bool nucleotide = nucleotideBase(residue_name) != '\0';
    const bool water = isWaterName(residue_name);
    // Only asked whether a name is among them: a plain list of a residue's few names.
    std::vector<std::string> present;
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      present.push_back(
        aliasedAtomName(residue_name, nucleotide, water, canonicalAtomName(atom->getName())));
    }
    const auto has = [&present](const char* name) {
      return std::find(present.begin(), present.end(), name) != present.end();
    };
    const std::string label = std::string(residue.getName()) + ":" + std::string(residue.getID());
    const auto fromFile = [&](const std::string& key) -> const Template& {
      const auto found = templates_.find(key);
      if (found == templates_.end())
      {
        throw EnergyError(__FILE__, __LINE__,
                          "no AMBER template '" + key + "' for residue " + label + " in '"
                            + file_name_ + "'");
      }
      return found->second;
    };

    // Caps and water: amber96.ini has them (ACE, NME-C, HOH: TIP3P).
    if (residue_name == "ACE")
    {
      return fromFile("ACE");
    }
    if (residue_name == "NME" || residue_name == "NMA")
    {
      return fromFile("NME-C");
    }
    if (isWaterName(residue_name))
    {
      return fromFile("HOH");
    }
    if (const char base = nucleotideBase(residue_name); base != '\0')
    {
      return nucleotideTemplate(residue, base, has("O2'"), has("P"), label);
    }

    // Terminal forms only when the residue carries the terminal atoms.
    const bool n_terminal = has("H1") || has("H2") || has("H3");
    const bool c_terminal = has("OXT");
    if (n_terminal && c_terminal)
    {
      throw EnergyError(__FILE__, __LINE__,
                        "residue " + label + " carries both N- and C-terminal atoms; no AMBER "
                        "template fits a free amino acid");
    }
    const char terminus = n_terminal ? 'N' : (c_terminal ? 'C' : ' ');

    // Protonation and bonding forms that follow from the atoms present.
    std::string form = residue_name == "MSE" ? "MET" : residue_name;
    if (residue.hasProperty(AtomParameterTable::form_property))
    {
      form = residue.getProperty(AtomParameterTable::form_property).getString();
    }
    else if (form == "HIS")
    {
      form = (has("HD1") && has("HE2")) ? "HIP" : (has("HD1") ? "HID" : "HIE");
    }
    else if (form == "CYS" && !has("HG"))
    {
      form = "CYX";
    }
    else if (form == "ASP" && has("HD2"))
    {
      form = "ASH";
    }
    else if (form == "GLU" && has("HE2"))
    {
      form = "GLH";
    }
    else if (form == "LYS" && has("HZ1") + has("HZ2") + has("HZ3") == 2)
    {
      form = "LYN";
    }

    // BALL's INI writes the disulfide form as CYS-S and terminal forms with -N/-C.
    std::string key = (form == "CYX") ? "CYS" : form;
    const std::string suffix = (form == "CYX") ? "S" : "";
    if (terminus != ' ' || !suffix.empty())
    {
      key += "-";
      key += (terminus == ' ' ? std::string() : std::string(1, terminus)) + suffix;
    }
    const auto found = templates_.find(key);
    if (found != templates_.end())
    {
      return found->second;
    }
    if (form == "HID" || form == "HIE" || form == "HIP")
    {
      if (const Template* prep = prepTemplate(prepLibrary(terminus), form))
      {
        return *prep;
      }
    }
    throw EnergyError(__FILE__, __LINE__,
                      "no AMBER template '" + key + "' for residue " + label + " in '"
                        + file_name_ + "'");
  }

  const ResidueTemplates::Template& ResidueTemplates::nucleotideTemplate(
    const BALL::Residue& residue, char base, bool ribose, bool phosphate,
    const std::string& label) const
  {
    // AMBER's ends: a 5' residue without its phosphate carries H5T on O5' (DA5), a 3' residue
    // H3T on O3' (DA3); a 3' end is an O3' bonded to no phosphorus of another residue.
    bool linked_3 = false;
    // Both spellings are tried because the residue holds its original names, not the aliased ones
    // used to choose ribose and phosphate.
    if (const BALL::Atom* o3 = findAtom(residue, {"O3'", "O3*"}))
    {
      for (BALL::Position k = 0; k < o3->countBonds(); ++k)
      {
        const BALL::Atom* partner = o3->getBond(k)->getPartner(*o3);
        // A hydrogen on O3' belongs to the same residue and does not count as a link. Bonds must
        // have been built before this runs: without them each nucleotide looks like a 3' end.
        linked_3 = linked_3 || (partner != nullptr && partner->getResidue() != &residue);
      }
    }
    // The name is the sugar, the base and the end. For deoxyadenosine, phosphate and link give DA,
    // a link alone DA5, phosphate alone DA3, and neither DAN, a free nucleoside.
    std::string name = std::string(1, ribose ? 'R' : 'D') + base;
    if (!phosphate && !linked_3)
    {
      name += 'N';
    }
    else if (!phosphate)
    {
      name += '5';
    }
    else if (!linked_3)
    {
      name += '3';
    }
    const Template* found = prepTemplate(nucleic_library, name);
    if (found == nullptr)
    {
      throw EnergyError(__FILE__, __LINE__,
                        "no AMBER template '" + name + "' for residue " + label + " in '"
                          + std::string(nucleic_library) + "'");
    }
    return *found;
  }

  const TemplateAtom& ResidueTemplates::lookup(const BALL::Atom& atom) const
  {
    const BALL::Residue* residue = atom.getResidue();
    if (residue == nullptr)
    {
      throw EnergyError(__FILE__, __LINE__,
                        "atom '" + std::string(atom.getName())
                          + "' belongs to no residue; AMBER parameters are looked up per residue");
    }
    if (residue != last_residue_)
    {
      last_template_ = &templateFor(*residue);
      last_residue_ = residue;
    }
    const Template& entries = *last_template_;
    const std::string residue_name = amberResidueName(upper(trimmed(residue->getName())));
    if (residue_name != last_residue_name_ || last_residue_name_.empty())
    {
      last_residue_name_ = residue_name;
      last_is_nucleotide_ = nucleotideBase(residue_name) != '\0';
      last_is_water_ = isWaterName(residue_name);
    }
    const std::string name = aliasedAtomName(residue_name, last_is_nucleotide_, last_is_water_,
                                             canonicalAtomName(atom.getName()));
    const auto exact = entries.find(name);
    if (exact != entries.end())
    {
      return exact->second;
    }
    // amber96.ini names the thiol hydrogen of the terminal cysteines (CYS-N, CYS-C) HSG, of the
    // others HG.
    if (name == "HG")
    {
      const auto thiol = entries.find("HSG");
      if (thiol != entries.end())
      {
        return thiol->second;
      }
    }
    // Numbered hydrogens of one group (HB2/HB3, 1HB/2HB) carry the same type and charge in
    // AMBER; files number them differently, so any number of the group is accepted then.
    if (name.size() >= 3 && name[0] == 'H' && isDigit(name.back()))
    {
      const std::string group = name.substr(0, name.size() - 1);
      const TemplateAtom* member = nullptr;
      bool uniform = true;
      for (const auto& [template_name, entry] : entries)
      {
        if (template_name.size() == group.size() + 1 && template_name.compare(0, group.size(), group) == 0
            && isDigit(template_name.back()))
        {
          if (member != nullptr && (member->type != entry.type || member->charge != entry.charge))
          {
            uniform = false;
          }
          member = &entry;
        }
      }
      if (member != nullptr && uniform)
      {
        return *member;
      }
    }
    throw EnergyError(__FILE__, __LINE__,
                      "no AMBER type and charge for atom '" + std::string(atom.getName())
                        + "' of residue " + residueLabel(atom) + " in '" + file_name_ + "'");
  }

  LennardJonesTable::LennardJonesTable(const ParameterFile& file) : file_name_(file.fileName())
  {
    for (const ParameterFile::Row& row : file.rows("LennardJones", "R", "epsilon"))
    {
      // Types are stored as written, without the upper-casing that residue and atom names get, so
      // the type in a template must match this section's spelling exactly.
      entries_[row.key] = Entry{std::atof(row.first.c_str()), std::atof(row.second.c_str())};
    }
  }

  // Only the type decides the entry; the atom serves to name the place in the error message.
  const LennardJonesTable::Entry& LennardJonesTable::lookup(const std::string& type,
                                                           const BALL::Atom& atom) const
  {
    const auto found = entries_.find(type);
    if (found == entries_.end())
    {
      throw EnergyError(__FILE__, __LINE__,
                        "no Lennard-Jones parameters for type '" + type + "' of atom '"
                          + std::string(atom.getName()) + "' of residue " + residueLabel(atom)
                          + " in '" + file_name_ + "'");
    }
    return found->second;
  }
}
