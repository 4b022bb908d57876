#include "structureFile.h"

#include "hydrogens.h"
#include "packError.h"
#include "residueKinds.h"

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/bond.h>
#include <BALL/KERNEL/chain.h>
#include <BALL/STRUCTURE/fragmentDB.h>

// gemmi's writers with the C library's snprintf: Debian's gemmi-dev leaves out the bundled
// stb_sprintf that it would use otherwise.
#define USE_STD_SNPRINTF
#define GEMMI_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation" // gemmi's fixed-width PDB fields
#include <gemmi/cif.hpp>
#include <gemmi/mmcif.hpp>
#include <gemmi/pdb.hpp>
#include <gemmi/polyheur.hpp>
#include <gemmi/to_cif.hpp>
#include <gemmi/to_mmcif.hpp>
#include <gemmi/to_pdb.hpp>
#pragma GCC diagnostic pop
#undef GEMMI_WRITE_IMPLEMENTATION

#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace cpair::pack
{
  const char* formatExtension(StructureFormat format)
  {
    return format == StructureFormat::mmcif ? ".cif" : ".pdb";
  }

  /// One atom record of the input file: a PDB line or a row of mmCIF's atom_site.
  struct AtomRecord
  {
    std::size_t source = 0; ///< its line (PDB) or row of atom_site (mmCIF), from 0
    bool hetatm = false;
    std::string name;      ///< trimmed
    char altloc = ' ';
    std::string residue;   ///< trimmed
    std::string chain;     ///< "" when blank
    std::string number;    ///< the residue number, as text
    std::size_t unit = 0;  ///< the residue it belongs to (assignResidues), within its model
    char insertion = ' ';
    std::string x, y, z;   ///< coordinates as written
    double occupancy = 1.0;
    std::string element;   ///< as written, may be empty
    std::string charge;    ///< PDB's two-character formal charge ("2+"), may be empty
    std::string serial;    ///< as written
    long model = 0;        ///< MODEL serial or pdbx_PDB_model_num; 0 without
  };

  namespace
  {
    std::string trim(const std::string& text)
    {
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first == std::string::npos)
      {
        return "";
      }
      return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }

    std::string upper(std::string text)
    {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return text;
    }

    bool endsWith(const std::string& text, const std::string& end)
    {
      return text.size() >= end.size()
             && upper(text.substr(text.size() - end.size())) == upper(end);
    }

    /// Columns [from, from + count) of a line, blank beyond its end.
    std::string field(const std::string& line, std::size_t from, std::size_t count)
    {
      return from >= line.size() ? std::string() : line.substr(from, count);
    }

    std::string recordName(const std::string& line) { return trim(field(line, 0, 6)); }

    /// One line of a PDB file: without its line end, its record name, and the serial of the
    /// MODEL record it follows (0 before any).
    struct PdbLine
    {
      std::string plain;
      std::string record;
      long model = 0;
    };

    /// Calls `visit(k, line)` for the k-th of the `lines` of a PDB file, in order.
    template <typename Visit>
    void forEachPdbLine(const std::vector<std::string>& lines, Visit visit)
    {
      long model = 0;
      for (std::size_t k = 0; k < lines.size(); ++k)
      {
        PdbLine line;
        line.plain = lines[k];
        while (!line.plain.empty() && (line.plain.back() == '\n' || line.plain.back() == '\r'))
        {
          line.plain.pop_back();
        }
        line.record = recordName(line.plain);
        if (line.record == "MODEL")
        {
          model = std::strtol(line.plain.c_str() + 5, nullptr, 10);
        }
        line.model = model;
        visit(k, line);
      }
    }

    /// The whole file, uncompressed when it is gzip (zlib reads other files as they are).
    std::string readWholeFile(const std::string& path)
    {
      gzFile file = gzopen(path.c_str(), "rb");
      if (file == nullptr)
      {
        throw PackError("cannot open structure file '" + path + "': " + std::strerror(errno));
      }
      std::string text;
      std::vector<char> buffer(1 << 20);
      for (;;)
      {
        const int count = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (count < 0)
        {
          int code = 0;
          const std::string message = gzerror(file, &code);
          gzclose(file);
          throw PackError("cannot read structure file '" + path + "': " + message);
        }
        if (count == 0)
        {
          break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
      }
      // zlib ends a cut stream as if the file ended there, saying so only through gzerror.
      int code = Z_OK;
      std::string message = gzerror(file, &code);
      if (message.rfind(path + ": ", 0) == 0)
      {
        message.erase(0, path.size() + 2); // zlib puts the path first
      }
      gzclose(file);
      if (code != Z_OK)
      {
        throw PackError("cannot read structure file '" + path + "': " + message
                        + (code == Z_BUF_ERROR ? " (a truncated gzip file?)" : ""));
      }
      return text;
    }

    StructureFormat formatOf(const std::string& path, const std::string& text)
    {
      std::string name = path;
      if (endsWith(name, ".gz"))
      {
        name.resize(name.size() - 3);
      }
      if (endsWith(name, ".cif") || endsWith(name, ".mmcif"))
      {
        return StructureFormat::mmcif;
      }
      if (endsWith(name, ".pdb") || endsWith(name, ".ent"))
      {
        return StructureFormat::pdb;
      }
      // Any other name: mmCIF opens with a data block, after comments.
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);)
      {
        const std::string word = trim(line);
        if (!word.empty() && word[0] != '#')
        {
          return word.rfind("data_", 0) == 0 ? StructureFormat::mmcif : StructureFormat::pdb;
        }
      }
      return StructureFormat::pdb;
    }

    /// Residue names of other programs for the PDB's.
    const std::map<std::string, std::string>& residueAliases()
    {
      static const std::map<std::string, std::string> aliases = {
        // waters of GROMACS, AMBER, CHARMM and others
        {"SOL", "HOH"}, {"WAT", "HOH"}, {"TIP3", "HOH"}, {"TIP3P", "HOH"}, {"TIP", "HOH"},
        {"T3P", "HOH"}, {"TIP4", "HOH"}, {"T4P", "HOH"}, {"SPC", "HOH"}, {"H2O", "HOH"},
        // histidine forms of CHARMM and GROMACS, AMBER's names for them
        {"HSD", "HID"}, {"HSE", "HIE"}, {"HSP", "HIP"}, {"HISD", "HID"}, {"HISE", "HIE"},
        {"HISH", "HIP"}, {"HISP", "HIP"},
        // ions of CHARMM and AMBER
        {"SOD", "NA"}, {"CLA", "CL"}, {"POT", "K"}, {"CAL", "CA"}, {"CES", "CS"},
        {"Na+", "NA"}, {"Cl-", "CL"}, {"K+", "K"}, {"NA+", "NA"}, {"CL-", "CL"}};
      return aliases;
    }

    bool isWater(const std::string& residue) { return residue == "HOH"; }

    /// The PDB's atom name for an atom of another program, or the name itself.
    std::string pdbAtomName(const std::string& residue, const std::string& name)
    {
      if (isWater(residue))
      {
        static const std::map<std::string, std::string> water = {
          {"OW", "O"}, {"OH2", "O"}, {"HW1", "H1"}, {"HW2", "H2"}};
        const auto found = water.find(name);
        return found == water.end() ? name : found->second;
      }
      static const std::map<std::string, std::string> protein = {
        {"OC1", "O"}, {"OC2", "OXT"}, {"OT1", "O"}, {"OT2", "OXT"}, {"HN", "H"},
        {"HT1", "H1"}, {"HT2", "H2"}, {"HT3", "H3"}};
      if (residue == "ILE")
      {
        if (name == "CD")
        {
          return "CD1";
        }
      }
      // An ion named as its residue (SOD/SOD): the atom takes the residue's new name.
      const auto ion = residueAliases().find(name);
      if (ion != residueAliases().end() && ion->second == residue && !isWater(residue))
      {
        return residue;
      }
      const auto found = protein.find(name);
      return found == protein.end() ? name : found->second;
    }

    /// Elements that single-atom residues of their own name are (ions).
    bool isIonElement(const std::string& name)
    {
      static const std::set<std::string> ions = {"LI", "NA", "K",  "RB", "CS", "MG", "CA",
                                                 "SR", "BA", "ZN", "CD", "HG", "MN", "FE",
                                                 "CO", "NI", "CU", "CL", "BR", "IOD", "F",
                                                 "AL", "PB", "PT", "AU", "AG", "TL", "YB"};
      return ions.count(name) > 0;
    }

    /// The residue of an atom record: its unit, the residue assignResidues gave it (units of
    /// different models differ).
    using ResidueKey = std::size_t;

    ResidueKey keyOf(const AtomRecord& record) { return record.unit; }

    /// The position as the user wrote it: chain:number[icode], a blank chain as "_".
    std::string labelText(const AtomRecord& record)
    {
      return (record.chain.empty() ? "_" : record.chain) + ":" + record.number
             + (record.insertion == ' ' ? "" : std::string(1, record.insertion));
    }

    double parseNumber(const std::string& text, double fallback)
    {
      const std::string value = trim(text);
      if (value.empty())
      {
        return fallback;
      }
      char* end = nullptr;
      const double number = std::strtod(value.c_str(), &end);
      return end == value.c_str() ? fallback : number;
    }

    /// The whole field as a finite number, or nothing ("-1.0O8", "abc", "nan", blank).
    std::optional<double> strictNumber(const std::string& text)
    {
      const std::string value = trim(text);
      if (value.empty())
      {
        return std::nullopt;
      }
      // Only the C locale's plain decimal forms: strtod would also take hex and "inf".
      for (const char c : value)
      {
        if (!std::isdigit(static_cast<unsigned char>(c)) && std::strchr("+-.eE", c) == nullptr)
        {
          return std::nullopt;
        }
      }
      char* end = nullptr;
      errno = 0;
      const double number = std::strtod(value.c_str(), &end);
      if (end != value.c_str() + value.size() || errno == ERANGE || !std::isfinite(number))
      {
        return std::nullopt;
      }
      return number;
    }

    /// Whether a residue number is one a PDB file can hold: an integer, or hybrid-36.
    bool isResidueNumber(const std::string& number)
    {
      if (number.empty())
      {
        return false;
      }
      const bool digits = std::all_of(number.begin() + (number[0] == '-' ? 1 : 0), number.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
      if (digits)
      {
        return number != "-";
      }
      return number.size() == 4 && std::isalpha(static_cast<unsigned char>(number[0]))
             && std::all_of(number.begin(), number.end(),
                            [](unsigned char c) { return std::isalnum(c) != 0; });
    }

    /// Where a record stands in its file, for messages: "line 12" or "atom_site row 12".
    std::string placeOf(const AtomRecord& record, StructureFormat format)
    {
      return (format == StructureFormat::pdb ? "line " : "atom_site row ")
             + std::to_string(record.source + 1);
    }

    bool isHydrogenRecord(const AtomRecord& record)
    {
      const std::string element = upper(record.element);
      if (!element.empty())
      {
        return element == "H" || element == "D";
      }
      // No element: a hydrogen's name starts with H (or a digit and H) in its first column.
      const std::string& name = record.name;
      return !name.empty()
             && (name[0] == 'H' || name[0] == 'D'
                 || (std::isdigit(static_cast<unsigned char>(name[0])) && name.size() > 1
                     && (name[1] == 'H' || name[1] == 'D')));
    }
  }

  struct StructureSource::Data
  {
    std::string path;
    StructureFormat format = StructureFormat::pdb;
    /// PDB: the file's lines, each with its line end.
    std::vector<std::string> lines;
    /// mmCIF: the document and the atom_site loop in it.
    gemmi::cif::Document document;
    gemmi::cif::Loop* atom_site = nullptr;
    std::vector<AtomRecord> records;
    long model = 0;
    bool several_models = false;
    /// The record each atom read from the file came from (index into records).
    std::map<const BALL::Atom*, std::size_t> record_of;
    /// For PDB: the record (index into records) of each ATOM/HETATM line, and the atom record
    /// an ANISOU, SIGATM or SIGUIJ line belongs to.
    std::map<std::size_t, std::size_t> record_of_line;
  };

  StructureSource::StructureSource() : data_(std::make_unique<Data>()) {}
  StructureSource::~StructureSource() = default;

  namespace
  {
    [[noreturn]] void refuse(const StructureSource::Data& data, const AtomRecord& record,
                             const std::string& problem)
    {
      throw PackError("structure file '" + data.path + "' " + placeOf(record, data.format)
                      + ": " + problem);
    }

    /** The checks every atom record passes, whatever its format: a residue number, coordinates
        and occupancy that are numbers (the whole field), coordinates that fit the PDB columns
        the packed file and BALL's reader take them through. */
    void checkRecord(const StructureSource::Data& data, const AtomRecord& record,
                     const std::string& occupancy)
    {
      // Names reach BALL's reader as PDB columns, which are bytes: one character each. (An
      // mmCIF chain of any name is given to BALL as a letter.)
      const auto ascii = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 127; });
      };
      const std::string codes = std::string(1, record.altloc) + record.insertion;
      if (!ascii(record.name) || !ascii(record.residue) || !ascii(record.number) || !ascii(codes)
          || !ascii(record.element) || !ascii(record.charge)
          || (data.format == StructureFormat::pdb && !ascii(record.chain)))
      {
        refuse(data, record, "the atom record holds a byte that is not printable ASCII in a name "
                             "or code field (PDB columns are bytes)");
      }
      const std::string atom = "atom " + (record.name.empty() ? "(no name)" : record.name)
                               + " of " + (record.residue.empty() ? "(no name)" : record.residue)
                               + " ";
      if (record.number.empty())
      {
        refuse(data, record, atom + "in chain " + (record.chain.empty() ? "_" : record.chain)
                               + " has a blank residue number");
      }
      if (!isResidueNumber(record.number))
      {
        refuse(data, record, atom + "has residue number '" + record.number
                               + "', which is not a number");
      }
      const std::string where = atom + labelText(record);
      if (record.name.empty())
      {
        refuse(data, record, "an atom of " + record.residue + " " + labelText(record)
                               + " has no name");
      }
      const char* axes[3] = {"x", "y", "z"};
      const std::string* values[3] = {&record.x, &record.y, &record.z};
      for (int k = 0; k < 3; ++k)
      {
        const std::optional<double> value = strictNumber(*values[k]);
        if (!value)
        {
          refuse(data, record, where + ": coordinate " + axes[k] + " '" + trim(*values[k])
                                 + "' is not a number");
        }
        if (fmt::format("{:8.3f}", *value).size() > 8)
        {
          refuse(data, record, where + ": coordinate " + axes[k] + " " + trim(*values[k])
                                 + " does not fit the PDB columns (8.3)");
        }
      }
      if (!trim(occupancy).empty() && !strictNumber(occupancy))
      {
        refuse(data, record, where + ": occupancy '" + trim(occupancy) + "' is not a number");
      }
    }

    void readPdbRecords(const std::string& text, StructureSource::Data& data)
    {
      for (std::size_t start = 0; start < text.size();)
      {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        data.lines.push_back(text.substr(start, stop - start));
        start = stop;
      }
      std::size_t last_atom = 0;
      bool has_atom = false;
      forEachPdbLine(data.lines, [&](std::size_t k, const PdbLine& pdb) {
        const std::string& line = pdb.plain;
        const std::string& record = pdb.record;
        if (record == "MODEL")
        {
          return;
        }
        if (record == "ANISOU" || record == "SIGATM" || record == "SIGUIJ")
        {
          if (has_atom)
          {
            data.record_of_line[k] = last_atom;
          }
          return;
        }
        if (record != "ATOM" && record != "HETATM")
        {
          return;
        }
        AtomRecord atom;
        atom.source = k;
        atom.hetatm = record == "HETATM";
        // A record cut before its coordinates end, or a last line cut inside a field (no line
        // end, not at a field's end): the file is not whole.
        const bool last_cut = k + 1 == data.lines.size() && data.lines[k].back() != '\n'
                              && line.size() < 80 && line.size() != 54 && line.size() != 60
                              && line.size() != 66 && (line.size() < 72 || line.size() > 78);
        if (line.size() < 54 || last_cut)
        {
          // The residue, where the record gets that far.
          std::string of;
          if (line.size() >= 26)
          {
            AtomRecord where;
            where.chain = trim(field(line, 21, 1));
            where.number = trim(field(line, 22, 4));
            where.insertion = line.size() > 26 ? line[26] : ' ';
            of = " of " + trim(field(line, 17, 4)) + " " + labelText(where);
          }
          refuse(data, atom, fmt::format("the {} record{} ends at column {}{}: the file is cut "
                                         "short or the record is not whole",
                                         record, of, line.size(),
                                         line.size() < 54 ? ", before its coordinates end (54)"
                                                          : ", inside a field, without a line "
                                                            "end"));
        }
        atom.serial = field(line, 6, 5);
        atom.name = trim(field(line, 12, 4));
        const std::string altloc = field(line, 16, 1);
        atom.altloc = altloc.empty() ? ' ' : altloc[0];
        atom.residue = trim(field(line, 17, 4));
        atom.chain = trim(field(line, 21, 1));
        atom.number = trim(field(line, 22, 4));
        const std::string insertion = field(line, 26, 1);
        atom.insertion = insertion.empty() ? ' ' : insertion[0];
        atom.x = field(line, 30, 8);
        atom.y = field(line, 38, 8);
        atom.z = field(line, 46, 8);
        atom.occupancy = parseNumber(field(line, 54, 6), 1.0);
        atom.element = trim(field(line, 76, 2));
        atom.charge = trim(field(line, 78, 2));
        atom.model = pdb.model;
        checkRecord(data, atom, field(line, 54, 6));
        last_atom = data.records.size();
        has_atom = true;
        data.record_of_line[k] = data.records.size();
        data.records.push_back(std::move(atom));
      });
    }

    int column(const gemmi::cif::Loop& loop, const char* tag)
    {
      return loop.find_tag(std::string("_atom_site.") + tag);
    }

    std::string cifValue(const gemmi::cif::Loop& loop, std::size_t row, int col)
    {
      if (col < 0)
      {
        return "";
      }
      const std::string& value = loop.val(row, static_cast<std::size_t>(col));
      return gemmi::cif::is_null(value) ? "" : gemmi::cif::as_string(value);
    }

    void readCifRecords(const std::string& text, StructureSource::Data& data)
    {
      try
      {
        data.document = gemmi::cif::read_memory(text.data(), text.size(), data.path.c_str());
      }
      catch (const std::exception& error)
      {
        throw PackError("structure file '" + data.path + "' is not valid mmCIF: " + error.what());
      }
      if (data.document.blocks.empty())
      {
        throw PackError("structure file '" + data.path + "' holds no mmCIF data block");
      }
      gemmi::cif::Block& block = data.document.blocks.front();
      for (gemmi::cif::Item& item : block.items)
      {
        if (item.type == gemmi::cif::ItemType::Loop && item.loop.find_tag("_atom_site.id") >= 0)
        {
          data.atom_site = &item.loop;
        }
      }
      if (data.atom_site == nullptr)
      {
        return;
      }
      const gemmi::cif::Loop& loop = *data.atom_site;
      const auto either = [&](const char* first, const char* second) {
        const int col = column(loop, first);
        return col >= 0 ? col : column(loop, second);
      };
      const int group = column(loop, "group_PDB");
      const int id = column(loop, "id");
      const int element = column(loop, "type_symbol");
      const int name = either("auth_atom_id", "label_atom_id");
      const int altloc = column(loop, "label_alt_id");
      const int residue = either("auth_comp_id", "label_comp_id");
      const int chain = either("auth_asym_id", "label_asym_id");
      const int number = either("auth_seq_id", "label_seq_id");
      const int insertion = column(loop, "pdbx_PDB_ins_code");
      const int x = column(loop, "Cartn_x");
      const int y = column(loop, "Cartn_y");
      const int z = column(loop, "Cartn_z");
      const int occupancy = column(loop, "occupancy");
      const int charge = column(loop, "pdbx_formal_charge");
      const int model = column(loop, "pdbx_PDB_model_num");
      if (name < 0 || residue < 0 || chain < 0 || number < 0 || x < 0 || y < 0 || z < 0)
      {
        throw PackError("structure file '" + data.path
                        + "': its atom_site table lacks names, residues or coordinates");
      }
      for (std::size_t row = 0; row < loop.length(); ++row)
      {
        AtomRecord atom;
        atom.source = row;
        atom.hetatm = cifValue(loop, row, group) == "HETATM";
        atom.serial = cifValue(loop, row, id);
        atom.name = cifValue(loop, row, name);
        const std::string alt = cifValue(loop, row, altloc);
        atom.altloc = alt.empty() ? ' ' : alt[0];
        atom.residue = cifValue(loop, row, residue);
        atom.chain = cifValue(loop, row, chain);
        atom.number = cifValue(loop, row, number);
        const std::string code = cifValue(loop, row, insertion);
        atom.insertion = code.empty() ? ' ' : code[0];
        atom.x = cifValue(loop, row, x);
        atom.y = cifValue(loop, row, y);
        atom.z = cifValue(loop, row, z);
        atom.occupancy = parseNumber(cifValue(loop, row, occupancy), 1.0);
        atom.element = cifValue(loop, row, element);
        const std::string formal = cifValue(loop, row, charge);
        if (!formal.empty() && formal != "0")
        {
          const long value = std::strtol(formal.c_str(), nullptr, 10);
          atom.charge = fmt::format("{}{}", std::labs(value), value < 0 ? '-' : '+');
        }
        atom.model = std::strtol(cifValue(loop, row, model).c_str(), nullptr, 10);
        // Standard uncertainties, "1.234(5)", are part of CIF's number syntax.
        for (std::string* value : {&atom.x, &atom.y, &atom.z})
        {
          const auto open = value->find('(');
          if (open != std::string::npos && value->back() == ')')
          {
            value->resize(open);
          }
        }
        std::string occupancy_text = cifValue(loop, row, occupancy);
        if (const auto open = occupancy_text.find('('); open != std::string::npos)
        {
          occupancy_text.resize(open);
        }
        checkRecord(data, atom, occupancy_text);
        data.records.push_back(std::move(atom));
      }
    }

    bool isAminoAcidName(const std::string& name)
    {
      static const std::set<std::string> names = {
        "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS",
        "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "HID", "HIE", "HIP", "HSD",
        "HSE", "HSP", "CYX", "CYM", "ASH", "GLH", "LYN", "MSE"};
      return names.count(name) > 0;
    }

    /** Gives every record its residue (AtomRecord::unit). A residue is the records of one
        model with one chain, number and insertion code, one record type and one name; where
        several names share a number, all at alternate locations of their own letters, they
        are one residue (microheterogeneity: the chosen location gives its name). Any other
        residue that shares a chain, number and insertion code with another stays a residue of
        its own (a HETATM ZN or HOH numbered like an amino acid); refused when both are amino
        acids (a duplicated residue number), when their records interleave, or when a residue
        holds two atoms of one name at one location. */
    void assignResidues(StructureSource::Data& data)
    {
      // A slot: the records of one model, chain, number and insertion code in one run of the
      // file; records of other slots between two of its records start another run (waters
      // whose numbers a simulation program wrapped round at 10000).
      using Place = std::tuple<long, std::string, std::string, char>;
      using Slot = std::pair<Place, std::size_t>; // its run
      using Identity = std::pair<bool, std::string>; // HETATM, residue name
      std::map<Slot, std::vector<std::size_t>> slots;
      std::vector<Slot> order;
      std::map<Place, std::pair<std::size_t, std::size_t>> runs; // run, last record
      for (std::size_t k = 0; k < data.records.size(); ++k)
      {
        const AtomRecord& record = data.records[k];
        const Place place{record.model, record.chain, record.number, record.insertion};
        auto [run, fresh] = runs.try_emplace(place, 0, k);
        if (!fresh && run->second.second + 1 != k)
        {
          ++run->second.first;
        }
        run->second.second = k;
        const Slot slot{place, run->second.first};
        auto [found, added] = slots.try_emplace(slot);
        if (added)
        {
          order.push_back(slot);
        }
        found->second.push_back(k);
      }
      // Two runs of one place that both hold amino acids: a duplicated residue number.
      for (const Slot& slot : order)
      {
        if (slot.second == 0)
        {
          continue;
        }
        const auto aminoAcid = [&](const Slot& other) -> std::optional<std::size_t> {
          for (const std::size_t k : slots.at(other))
          {
            if (isAminoAcidName(data.records[k].residue))
            {
              return k;
            }
          }
          return std::nullopt;
        };
        const auto later = aminoAcid(slot);
        for (std::size_t run = 0; run < slot.second && later; ++run)
        {
          if (const auto earlier = aminoAcid({slot.first, run}))
          {
            const AtomRecord& record = data.records[*later];
            refuse(data, record,
                   fmt::format("{} {} {} has the chain, number and insertion code of {} {} {} at "
                               "{} (a duplicated residue number): number them apart",
                               record.hetatm ? "HETATM" : "ATOM", record.residue,
                               labelText(record), data.records[*earlier].hetatm ? "HETATM" : "ATOM",
                               data.records[*earlier].residue, labelText(data.records[*earlier]),
                               placeOf(data.records[*earlier], data.format)));
          }
        }
      }
      std::size_t next_unit = 0;
      for (const Slot& slot : order)
      {
        const std::vector<std::size_t>& records = slots.at(slot);
        std::vector<Identity> identities;
        std::map<Identity, std::set<char>> letters;
        std::map<Identity, bool> blank;
        std::map<Identity, std::size_t> first;
        for (const std::size_t k : records)
        {
          const AtomRecord& record = data.records[k];
          const Identity identity{record.hetatm, record.residue};
          if (first.try_emplace(identity, k).second)
          {
            identities.push_back(identity);
          }
          if (record.altloc == ' ')
          {
            blank[identity] = true;
          }
          else
          {
            letters[identity].insert(record.altloc);
          }
        }
        bool microheterogeneity = identities.size() > 1;
        std::size_t with_blank = 0;
        std::set<char> used;
        for (const Identity& identity : identities)
        {
          with_blank += blank[identity] ? 1 : 0;
          for (const char letter : letters[identity])
          {
            microheterogeneity = microheterogeneity && used.insert(letter).second;
          }
          microheterogeneity = microheterogeneity && !letters[identity].empty();
        }
        microheterogeneity = microheterogeneity && with_blank <= 1;
        std::map<Identity, std::size_t> unit_of;
        for (const Identity& identity : identities)
        {
          unit_of[identity] = microheterogeneity && !unit_of.empty() ? unit_of.begin()->second
                                                                      : next_unit++;
        }
        if (identities.size() > 1 && !microheterogeneity)
        {
          const auto describe = [&](std::size_t k) {
            const AtomRecord& record = data.records[k];
            return fmt::format("{} {} {}", record.hetatm ? "HETATM" : "ATOM", record.residue,
                               labelText(record));
          };
          for (std::size_t a = 0; a < identities.size(); ++a)
          {
            for (std::size_t b = a + 1; b < identities.size(); ++b)
            {
              if (isAminoAcidName(identities[a].second) && isAminoAcidName(identities[b].second))
              {
                const AtomRecord& later = data.records[first.at(identities[b])];
                refuse(data, later,
                       describe(first.at(identities[b])) + " has the chain, number and insertion "
                         + "code of " + describe(first.at(identities[a])) + " at "
                         + placeOf(data.records[first.at(identities[a])], data.format)
                         + " (a duplicated residue number): number them apart");
              }
            }
          }
          // Each residue's records in one run: BALL's reader starts a residue where the name
          // changes.
          std::set<Identity> done;
          const Identity* current = nullptr;
          std::size_t previous = records.front();
          for (const std::size_t k : records)
          {
            const AtomRecord& record = data.records[k];
            const Identity identity{record.hetatm, record.residue};
            if (current != nullptr && *current != identity)
            {
              done.insert(*current);
              if (done.count(identity) > 0)
              {
                refuse(data, record,
                       describe(k) + " continues after " + describe(previous) + " at "
                         + placeOf(data.records[previous], data.format)
                         + ", which has its chain, number and insertion code: the two residues' "
                         + "records interleave");
              }
            }
            current = &*std::find(identities.begin(), identities.end(), identity);
            previous = k;
          }
        }
        std::map<std::tuple<std::size_t, std::string, char>, std::size_t> atoms;
        for (const std::size_t k : records)
        {
          AtomRecord& record = data.records[k];
          record.unit = unit_of.at({record.hetatm, record.residue});
          const auto [found, added] = atoms.try_emplace({record.unit, record.name, record.altloc}, k);
          if (!added)
          {
            refuse(data, record,
                   fmt::format("atom {} of {} {} appears twice{} (first at {})", record.name,
                               record.residue, labelText(record),
                               record.altloc == ' ' ? std::string()
                                                    : " at location " + std::string(1, record.altloc),
                               placeOf(data.records[found->second], data.format)));
          }
        }
      }
    }

    /** The records read into the BALL system: those of the chosen model, one location of
        each atom (the residue's location of highest mean occupancy, the first letter on
        ties; an atom without that location keeps its blank or own best one). */
    std::vector<std::size_t> chooseRecords(const StructureSource::Data& data, std::string& note,
                                           std::map<std::size_t, std::string>& names)
    {
      std::map<ResidueKey, std::vector<std::size_t>> residues;
      std::vector<ResidueKey> order;
      for (std::size_t k = 0; k < data.records.size(); ++k)
      {
        const AtomRecord& record = data.records[k];
        if (record.model != data.model)
        {
          continue;
        }
        auto [found, added] = residues.try_emplace(keyOf(record));
        if (added)
        {
          order.push_back(keyOf(record));
        }
        found->second.push_back(k);
      }
      std::set<std::size_t> chosen;
      std::size_t with_locations = 0;
      std::vector<std::string> other_than_first;
      for (const ResidueKey& key : order)
      {
        const std::vector<std::size_t>& atoms = residues.at(key);
        std::map<char, std::pair<double, std::size_t>> locations; // occupancy sum, count
        for (const std::size_t k : atoms)
        {
          const AtomRecord& record = data.records[k];
          if (record.altloc != ' ')
          {
            auto& [sum, count] = locations[record.altloc];
            sum += record.occupancy;
            ++count;
          }
        }
        char best = ' ';
        double best_mean = -1.0;
        for (const auto& [location, totals] : locations)
        {
          const double mean = totals.first / static_cast<double>(totals.second);
          if (mean > best_mean + 1e-6)
          {
            best = location;
            best_mean = mean;
          }
        }
        if (!locations.empty())
        {
          ++with_locations;
          if (best != locations.begin()->first)
          {
            other_than_first.push_back(labelText(data.records[atoms.front()]) + " "
                                       + std::string(1, best));
          }
        }
        // The residue name of the chosen location (two residue types can share a number).
        std::string residue_name;
        for (const std::size_t k : atoms)
        {
          if (data.records[k].altloc == best || residue_name.empty())
          {
            residue_name = data.records[k].residue;
            if (data.records[k].altloc == best)
            {
              break;
            }
          }
        }
        std::map<std::string, std::size_t> by_name;
        const auto rank = [&](const AtomRecord& record) {
          return record.altloc == ' ' ? 3.0 : record.altloc == best ? 2.0 : record.occupancy;
        };
        for (const std::size_t k : atoms)
        {
          const AtomRecord& record = data.records[k];
          // Microheterogeneity: the other name's own locations are left out; atoms without a
          // location (a shared backbone) belong to the residue whatever name they carry.
          if (record.residue != residue_name && record.altloc != ' ')
          {
            continue;
          }
          auto [found, added] = by_name.try_emplace(record.name, k);
          if (!added && rank(record) > rank(data.records[found->second]) + 1e-6)
          {
            found->second = k;
          }
        }
        for (const auto& [name, k] : by_name)
        {
          chosen.insert(k);
        }
        names[key] = residue_name;
      }
      if (with_locations > 0)
      {
        note = fmt::format("alternate locations in {} residue{}: each read at its location of "
                           "highest occupancy (A on ties){}",
                           with_locations, with_locations == 1 ? "" : "s",
                           other_than_first.empty() ? "" : ", which is not the first at ");
        for (std::size_t k = 0; k < other_than_first.size(); ++k)
        {
          note += (k == 0 ? "" : ", ") + other_than_first[k];
        }
      }
      return {chosen.begin(), chosen.end()};
    }

    /// Four columns of a PDB atom name: names of four characters, of a two-letter element or
    /// starting with a digit begin in column 13, others in column 14.
    std::string pdbNameField(const std::string& name, const std::string& element)
    {
      if (name.size() >= 4 || element.size() == 2
          || (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))))
      {
        return fmt::format("{:<4}", name.substr(0, 4));
      }
      return fmt::format(" {:<3}", name);
    }

    std::string coordinateField(const std::string& text)
    {
      const std::string value = trim(text);
      if (value.size() <= 8 && !value.empty())
      {
        return fmt::format("{:>8}", value);
      }
      return fmt::format("{:8.3f}", parseNumber(value, 0.0));
    }

    /// Columns 18-21 of an atom line: a residue name right-aligned in three, or four.
    std::string residueField(const std::string& residue)
    {
      return residue.size() >= 4 ? residue.substr(0, 4) : fmt::format("{:>3} ", residue);
    }

    /// An ATOM or HETATM line of the records given to BALL's reader (no line end).
    std::string readerLine(const AtomRecord& record, const std::string& serial,
                           const std::string& chain, const std::string& residue,
                           const std::string& name, const std::string& element)
    {
      return fmt::format("{:<6}{:>5} {} {}{:1}{:>4}{:1}   {}{}{}{:6.2f}{:6.2f}          {:>2}{:<2}",
                         record.hetatm ? "HETATM" : "ATOM", serial.substr(0, 5),
                         pdbNameField(name, element), residueField(residue),
                         chain.empty() ? std::string(" ") : chain, record.number,
                         std::string(1, record.insertion), coordinateField(record.x),
                         coordinateField(record.y), coordinateField(record.z), record.occupancy,
                         0.0, element, record.charge);
    }

    /** The residue and atom name BALL's reader is given for a record; `names`: the atom
        names of its residue. An N-terminal H beside H2 and H3 (as OpenMM and GROMACS write
        them) is H1. */
    std::pair<std::string, std::string> readerNames(const AtomRecord& record,
                                                    const std::set<std::string>& names)
    {
      const auto alias = residueAliases().find(record.residue);
      const std::string residue = alias == residueAliases().end() ? record.residue : alias->second;
      if (record.name == "H" && names.count("H2") > 0 && names.count("H3") > 0
          && names.count("H1") == 0)
      {
        return {residue, "H1"};
      }
      return {residue, pdbAtomName(residue, record.name)};
    }

    /// A temporary file removed at the end of the scope.
    class TemporaryFile
    {
    public:
      TemporaryFile()
      {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp")
                              + "/cpair-structure-XXXXXX";
        const int descriptor = ::mkstemp(pattern.data());
        if (descriptor < 0)
        {
          throw PackError(std::string("cannot make a temporary file: ") + std::strerror(errno));
        }
        ::close(descriptor);
        path_ = pattern;
      }
      ~TemporaryFile() { ::unlink(path_.c_str()); }
      TemporaryFile(const TemporaryFile&) = delete;
      TemporaryFile& operator=(const TemporaryFile&) = delete;
      const std::string& path() const { return path_; }

    private:
      std::string path_;
    };

    bool isKnownElement(const std::string& symbol)
    {
      if (symbol.empty())
      {
        return false;
      }
      const std::string name = symbol.size() == 1 ? symbol
                                                  : std::string(1, symbol[0])
                                                      + static_cast<char>(std::tolower(
                                                        static_cast<unsigned char>(symbol[1])));
      return BALL::PTE.getElement(name.c_str()) != BALL::Element::UNKNOWN;
    }
  }

  namespace
  {
    /// Reads the file's records into `data` (its lines too, for PDB) and groups them by residue.
    void readRecords(const std::string& path, StructureSource::Data& data)
    {
      data.path = path;
      const std::string text = readWholeFile(path);
      data.format = formatOf(path, text);
      if (data.format == StructureFormat::mmcif)
      {
        readCifRecords(text, data);
      }
      else
      {
        readPdbRecords(text, data);
      }
      if (data.records.empty())
      {
        throw PackError("structure file '" + path
                        + "' holds no residue (is it a PDB or mmCIF file?)");
      }
      assignResidues(data);
    }

    /// Sets the model of `data` to read: `model`, or the first for -1.
    void chooseModel(StructureSource::Data& data, long model, const std::string& path,
                     ReadingNotes& notes)
    {
      std::vector<long> models;
      for (const AtomRecord& record : data.records)
      {
        if (std::find(models.begin(), models.end(), record.model) == models.end())
        {
          models.push_back(record.model);
        }
      }
      data.several_models = models.size() > 1;
      const bool without_records = models.size() == 1 && models.front() == 0;
      if (without_records && (model == 0 || model == 1))
      {
        model = -1; // the one model of a file without MODEL records
      }
      if (model >= 0 && without_records)
      {
        throw PackError(fmt::format("structure file '{}' has no model {} (it has one, without "
                                    "MODEL records)",
                                    path, model));
      }
      if (model >= 0 && std::find(models.begin(), models.end(), model) == models.end())
      {
        std::string list;
        for (const long number : models)
        {
          list += (list.empty() ? "" : ", ") + std::to_string(number);
        }
        throw PackError(fmt::format("structure file '{}' has no model {} (it has {})", path, model,
                                    list));
      }
      data.model = model >= 0 ? model : models.front();
      if (models.size() > 1)
      {
        notes.push_back(fmt::format("structure file '{}' holds {} models: {} (MODEL {}) is read",
                                    path, models.size(),
                                    model >= 0 ? "the one asked for" : "the first", data.model));
      }
    }

    /// The chosen records as BALL's PDB reader is given them.
    struct ReaderInput
    {
      std::string text;
      std::vector<std::size_t> given;       ///< the records in the order BALL reads them
      std::vector<std::string> given_names; ///< their atom names as given
      std::map<std::string, std::size_t> rename_counts;   ///< names of other programs translated
    };

    ReaderInput readerInput(const StructureSource::Data& data,
                            const std::vector<std::size_t>& chosen,
                            const std::map<std::size_t, std::string>& unit_names,
                            const std::string& path)
    {
      ReaderInput input;
      // The records for BALL's reader: names of other programs translated, ions given their
      // element, chains named by one character (restored after reading).
      auto& rename_counts = input.rename_counts;
      std::map<std::string, std::string> letter_of_chain;
      std::vector<std::string> given_letters; // to chains of longer names, in order
      std::size_t reused = 0;
      std::string previous_letter;
      std::string free_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      for (const std::size_t k : chosen)
      {
        const std::string& chain = data.records[k].chain;
        if (chain.size() <= 1)
        {
          const auto at = free_letters.find(chain.empty() ? '\0' : chain[0]);
          if (at != std::string::npos)
          {
            free_letters.erase(at, 1);
          }
        }
      }
      std::map<ResidueKey, std::set<std::string>> names_of;
      for (const std::size_t k : chosen)
      {
        names_of[keyOf(data.records[k])].insert(data.records[k].name);
      }
      std::string& reader_text = input.text;
      auto& given = input.given;
      auto& given_names = input.given_names;
      std::string previous_chain;
      bool first_atom = true;
      const auto addRecord = [&](std::size_t k) {
        const AtomRecord& record = data.records[k];
        std::string chain = record.chain;
        if (chain.size() > 1)
        {
          auto found = letter_of_chain.find(chain);
          if (found == letter_of_chain.end())
          {
            if (free_letters.empty() && given_letters.empty())
            {
              throw PackError("structure file '" + path + "' has more chains than BALL can name");
            }
            // Past the 62 letters a letter names another chain again: chains are told apart by
            // the TER between them, and named back by their atoms' records after reading.
            std::string letter;
            if (!free_letters.empty())
            {
              letter = free_letters.substr(0, 1);
              free_letters.erase(0, 1);
              given_letters.push_back(letter);
            }
            else
            {
              letter = given_letters[reused++ % given_letters.size()];
              if (letter == previous_letter && given_letters.size() > 1)
              {
                letter = given_letters[reused++ % given_letters.size()];
              }
            }
            found = letter_of_chain.emplace(chain, letter).first;
          }
          chain = found->second;
        }
        previous_letter = chain;
        if (record.number.size() > 4)
        {
          throw PackError("structure file '" + path + "': residue number " + record.number
                          + " does not fit a PDB record");
        }
        AtomRecord named = record;
        named.residue = unit_names.at(record.unit);
        const auto [residue, name] = readerNames(named, names_of.at(keyOf(record)));
        if (residue != named.residue)
        {
          ++rename_counts["residue " + named.residue + " as " + residue];
        }
        if (name != record.name)
        {
          ++rename_counts["atom " + record.name + " as " + name];
        }
        std::string element = record.element;
        if (element.empty() && name == residue && isIonElement(name) && isKnownElement(name))
        {
          element = name;
        }
        if (!first_atom && record.chain != previous_chain && data.format == StructureFormat::mmcif)
        {
          reader_text += "TER\n";
        }
        first_atom = false;
        previous_chain = record.chain;
        const std::string serial = data.format == StructureFormat::pdb
                                     ? record.serial
                                     : std::to_string((given.size() + 1) % 100000);
        reader_text += readerLine(record, serial, chain, residue, name, element) + "\n";
        given.push_back(k);
        given_names.push_back(name);
      };

      std::set<std::size_t> chosen_set(chosen.begin(), chosen.end());
      if (data.format == StructureFormat::pdb)
      {
        // Header records (SSBOND, CONECT, ...) and TER as they are; atoms of the chosen model.
        forEachPdbLine(data.lines, [&](std::size_t k, const PdbLine& pdb) {
          const std::string& record = pdb.record;
          if (record == "MODEL" || record == "ENDMDL" || record == "ANISOU" || record == "SIGATM"
              || record == "SIGUIJ" || record == "END")
          {
            return;
          }
          if (record == "ATOM" || record == "HETATM")
          {
            const std::size_t index = data.record_of_line.at(k);
            if (chosen_set.count(index) > 0)
            {
              addRecord(index);
            }
            return;
          }
          if (record == "TER" && pdb.model != data.model)
          {
            return;
          }
          reader_text += pdb.plain + "\n";
        });
      }
      else
      {
        try
        {
          const gemmi::Structure parsed = gemmi::make_structure(data.document);
          int number = 0;
          for (const gemmi::Connection& connection : parsed.connections)
          {
            if (connection.type != gemmi::Connection::Disulf)
            {
              continue;
            }
            const auto partner = [](const gemmi::AtomAddress& address) {
              return fmt::format("{:>3} {:1} {:>4}{:1}", address.res_id.name.substr(0, 3),
                                 address.chain_name.size() == 1 ? address.chain_name : " ",
                                 address.res_id.seqid.num.str(),
                                 std::string(1, address.res_id.seqid.icode));
            };
            reader_text += fmt::format("SSBOND {:>3} {}   {}\n", ++number,
                                       partner(connection.partner1), partner(connection.partner2));
          }
        }
        catch (const std::exception& error)
        {
          throw PackError("structure file '" + path + "': " + error.what());
        }
        for (const std::size_t k : chosen)
        {
          addRecord(k);
        }
      }
      reader_text += "END\n";
      return input;
    }

    /// Reads PDB text with BALL's reader, which reads files only.
    void readWithBall(const std::string& reader_text, BALL::System& structure)
    {
      const TemporaryFile temporary;
      {
        std::ofstream out(temporary.path(), std::ios::binary);
        out << reader_text;
        out.close();
        if (!out)
        {
          throw PackError("cannot write a temporary file for BALL's reader");
        }
      }
      BALL::PDBFile file(temporary.path(), std::ios::in);
      file.read(structure);
      file.close();
    }
  }

  std::unique_ptr<StructureSource> readStructureFile(const std::string& path, long model,
                                                     BALL::FragmentDB& fragments,
                                                     BALL::System& structure, ReadingNotes& notes)
  {
    auto source = std::make_unique<StructureSource>();
    StructureSource::Data& data = *source->data_;
    readRecords(path, data);
    source->format_ = data.format;

    chooseModel(data, model, path, notes);

    std::string locations;
    std::map<std::size_t, std::string> unit_names; // each residue's name, of its chosen location
    const std::vector<std::size_t> chosen = chooseRecords(data, locations, unit_names);

    const ReaderInput input = readerInput(data, chosen, unit_names, path);
    readWithBall(input.text, structure);
    if (structure.countResidues() == 0)
    {
      throw PackError("structure file '" + path + "' holds no residue (is it a PDB or mmCIF file?)");
    }
    // Each chain by the record of its first atom (BALL reads them in the order given).
    std::size_t first = 0;
    for (auto chain = structure.beginChain(); +chain; ++chain)
    {
      if (first < input.given.size() && data.records[input.given[first]].chain.size() > 1)
      {
        chain->setName(data.records[input.given[first]].chain);
      }
      first += chain->countAtoms();
    }
    // BALL reads the atoms in file order: the k-th atom is the k-th record given.
    std::size_t k = 0;
    for (auto atom = structure.beginAtom(); +atom; ++atom, ++k)
    {
      if (k >= input.given.size()
          || trim(std::string(atom->getName())) != input.given_names[k])
      {
        throw PackError("structure file '" + path + "': BALL's reader did not read its atoms "
                        "in their order");
      }
      data.record_of[&*atom] = input.given[k];
    }
    if (!locations.empty())
    {
      notes.push_back(locations);
    }
    if (!input.rename_counts.empty())
    {
      std::string list;
      for (const auto& [what, count] : input.rename_counts)
      {
        list += fmt::format("{}{} {}", list.empty() ? "" : ", ", count, what);
      }
      notes.push_back("names of other programs read as the PDB's: " + list);
    }
    for (std::string& note : completeStructure(structure, fragments))
    {
      notes.push_back(std::move(note));
    }
    return source;
  }

  namespace
  {
    std::string elementOf(const BALL::Atom& atom)
    {
      return upper(std::string(atom.getElement().getSymbol()));
    }

    bool isHydrogen(const BALL::Atom& atom)
    {
      return atom.getElement().getAtomicNumber() == 1;
    }

    /** The PDB's (version 3) name of a hydrogen that BALL names in the older form, its
        number first: 1HB and 2HB of a CH2 are HB2 and HB3, 1HG2 to 3HG2 of a CH3 HG21 to
        HG23, 1HD2 and 2HD2 of an NH2 HD21 and HD22, 1H to 3H of an N-terminus H1 to H3. */
    std::string pdbHydrogenName(const BALL::Atom& hydrogen)
    {
      const std::string name = hydrogen.getName();
      if (name.size() < 2 || !std::isdigit(static_cast<unsigned char>(name[0])) || name[1] != 'H'
          || hydrogen.countBonds() != 1)
      {
        return name;
      }
      const BALL::Atom* parent = hydrogen.getBond(0)->getPartner(hydrogen);
      int number = name[0] - '0';
      if (parent != nullptr && parent->getElement().getAtomicNumber() == 6)
      {
        std::size_t hydrogens = 0;
        for (BALL::Position k = 0; k < parent->countBonds(); ++k)
        {
          const BALL::Atom* partner = parent->getBond(k)->getPartner(*parent);
          hydrogens += partner != nullptr && isHydrogen(*partner) ? 1 : 0;
        }
        number += hydrogens == 2 ? 1 : 0;
      }
      return name.substr(1) + std::to_string(number);
    }

    /// The place of an atom along the side chain by its name's remoteness letter (CB, HB2:
    /// B; CG1: G; ...), A first; names without one last.
    std::size_t remoteness(const std::string& name)
    {
      static const std::string letters = "ABGDEZH";
      std::size_t at = 0;
      while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
      {
        ++at;
      }
      const std::size_t found = at + 1 < name.size() ? letters.find(name[at + 1]) : std::string::npos;
      return found == std::string::npos ? letters.size() : found;
    }

    /// One atom of a packed residue as written: an input record or a new atom.
    struct OutputAtom
    {
      std::optional<std::size_t> record; ///< kept input record
      const BALL::Atom* atom = nullptr;  ///< new atom
      std::string name;                  ///< new atom's name
      std::string serial;                ///< new atom's serial
    };

    /// What a packed residue becomes.
    struct ResiduePlan
    {
      std::vector<OutputAtom> atoms;
      std::string residue_name; ///< the conformer's, when its type is not the input's
      std::size_t first_record = 0;
    };

    std::string newSerial(long& next, StructureFormat format)
    {
      const long serial = next++;
      if (format == StructureFormat::pdb && serial > 99999)
      {
        char buffer[8] = {};
        gemmi::impl::encode_serial_in_hybrid36(buffer, static_cast<int>(serial));
        return std::string(buffer, 5);
      }
      return std::to_string(serial);
    }
  }

  namespace
  {
    /** The packed PDB text with the coordinate and CONECT counts of its MASTER record moved by
        as many records as the packing added or removed (the file's own count may follow
        another convention than ours: it is moved, not recomputed). */
    std::string withMasterCounts(const std::string& text, const StructureSource::Data& data)
    {
      const auto count = [](const std::vector<std::string>& lines) {
        std::pair<long, long> counts{0, 0};
        for (const std::string& line : lines)
        {
          const std::string record = recordName(line);
          counts.first += record == "ATOM" || record == "HETATM" ? 1 : 0;
          counts.second += record == "CONECT" ? 1 : 0;
        }
        return counts;
      };
      std::vector<std::string> written;
      for (std::size_t start = 0; start < text.size();)
      {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        written.push_back(text.substr(start, stop - start));
        start = stop;
      }
      std::vector<std::string> read;
      forEachPdbLine(data.lines, [&](std::size_t k, const PdbLine& line) {
        if (!data.several_models || line.model == data.model || line.record == "CONECT")
        {
          read.push_back(data.lines[k]);
        }
      });
      const auto [atoms_read, conect_read] = count(read);
      const auto [atoms_written, conect_written] = count(written);
      if (atoms_read == atoms_written && conect_read == conect_written)
      {
        return text;
      }
      std::string result;
      for (std::string& line : written)
      {
        if (recordName(line) == "MASTER" && line.size() >= 65)
        {
          const auto moved = [&](std::size_t from, long change) {
            const long value = std::strtol(line.substr(from, 5).c_str(), nullptr, 10) + change;
            line.replace(from, 5, fmt::format("{:>5}", std::max(0L, value)));
          };
          moved(50, atoms_written - atoms_read);
          moved(60, conect_written - conect_read);
        }
        result += line;
      }
      return result;
    }
  }

  namespace
  {
    /// What writing a packed structure changes: each packed residue and the records dropped.
    struct WritePlan
    {
      std::map<ResidueKey, std::size_t> plan_of; ///< a packed residue's entry of `plans`
      std::vector<ResiduePlan> plans;
      std::set<std::size_t> dropped;         ///< records not written
      std::set<std::string> dropped_serials; ///< their serials, when no new atom takes them
    };

    WritePlan planWrite(const StructureSource::Data& data, const std::vector<PackedResidue>& packed,
                        HydrogenOutput hydrogens, StructureFormat format)
    {
      WritePlan written;
      long next_serial = 1;
      for (const AtomRecord& record : data.records)
      {
        next_serial = std::max(next_serial, std::strtol(record.serial.c_str(), nullptr, 10) + 1);
      }

      // Per packed residue: the records it had (all locations) and what it becomes.
      auto& plan_of = written.plan_of;
      auto& plans = written.plans;
      auto& dropped = written.dropped;
      auto& dropped_serials = written.dropped_serials;
      std::set<std::string> taken_serials;
      // The model's records per residue, in file order: one pass, not one per packed residue.
      std::map<ResidueKey, std::vector<std::size_t>> records_of_key;
      for (std::size_t k = 0; k < data.records.size(); ++k)
      {
        if (data.records[k].model == data.model)
        {
          records_of_key[keyOf(data.records[k])].push_back(k);
        }
      }
      for (const PackedResidue& item : packed)
      {
        std::map<std::string, std::size_t> record_of_name; // BALL name -> record
        ResidueKey key;
        bool found = false;
        for (auto atom = item.residue->beginAtom(); +atom; ++atom)
        {
          const auto record = data.record_of.find(&*atom);
          if (record != data.record_of.end())
          {
            record_of_name[std::string(atom->getName())] = record->second;
            key = keyOf(data.records[record->second]);
            found = true;
          }
        }
        if (!found)
        {
          throw PackError("the packed structure lost the records of a residue");
        }
        ResiduePlan plan;
        const bool same_type = item.conformer->getName() == item.residue->getName();
        if (!same_type)
        {
          plan.residue_name = item.conformer->getName();
        }
        const std::vector<std::size_t>& all_records = records_of_key[key];
        bool input_hydrogens = false;
        for (const std::size_t k : all_records)
        {
          input_hydrogens = input_hydrogens || isHydrogenRecord(data.records[k]);
        }
        plan.first_record = all_records.front();
        // Microheterogeneity: the records of the other name take the packed one's.
        if (plan.residue_name.empty()
            && std::any_of(all_records.begin(), all_records.end(), [&](std::size_t k) {
                 return data.records[k].residue != data.records[all_records.front()].residue;
               }))
        {
          plan.residue_name = item.conformer->getName();
        }
        const bool with_hydrogens = hydrogens == HydrogenOutput::all
                                    || (hydrogens == HydrogenOutput::input && input_hydrogens);
        std::string ring_hydrogen;
        {
          const bool delta = item.conformer->getAtom("HD1") != nullptr;
          const bool epsilon = item.conformer->getAtom("HE2") != nullptr;
          if (item.conformer->getAtom("CE1") != nullptr && item.conformer->getAtom("NE2") != nullptr
              && delta != epsilon)
          {
            ring_hydrogen = delta ? "HD1" : "HE2";
          }
        }
        std::set<std::size_t> kept;
        for (auto atom = item.conformer->beginAtom(); +atom; ++atom)
        {
          const std::string name = atom->getName();
          const auto record = record_of_name.find(name);
          // The backbone as the input has it: also the hydrogens of an N-terminus and OXT.
          if (!isSideChainAtom(name) || name == "1H" || name == "2H" || name == "3H"
              || name == "OXT")
          {
            if (record != record_of_name.end())
            {
              plan.atoms.push_back({record->second, nullptr, "", ""});
              kept.insert(record->second);
            }
            else if (isHydrogen(*atom) && hydrogens == HydrogenOutput::all)
            {
              plan.atoms.push_back({std::nullopt, &*atom, pdbHydrogenName(*atom), ""});
            }
            continue; // a backbone atom the input lacks (OXT beside a cap): not written
          }
          // The ring hydrogen of a histidine tautomer is written also where the input residue had
          // no hydrogens: it is what tells HID from HIE when the file is read again.
          if (isHydrogen(*atom) && !with_hydrogens
              && !(name == ring_hydrogen && hydrogens == HydrogenOutput::input))
          {
            continue;
          }
          OutputAtom output{std::nullopt, &*atom, isHydrogen(*atom) ? pdbHydrogenName(*atom) : name,
                            ""};
          if (same_type && record != record_of_name.end())
          {
            // The input's own spelling and serial for the same atom.
            const AtomRecord& old = data.records[record->second];
            output.name = old.name;
            output.serial = old.serial;
            taken_serials.insert(old.serial);
          }
          plan.atoms.push_back(std::move(output));
        }
        // Backbone atoms first, in the input's order, then the new side chain.
        const auto new_atoms =
          std::stable_partition(plan.atoms.begin(), plan.atoms.end(),
                                [](const OutputAtom& atom) { return atom.record.has_value(); });
        std::sort(plan.atoms.begin(), new_atoms, [](const OutputAtom& a, const OutputAtom& b) {
          return *a.record < *b.record;
        });
        // New heavy atoms before new hydrogens, as in files with hydrogens, each outward from CA.
        std::stable_sort(new_atoms, plan.atoms.end(), [](const OutputAtom& a, const OutputAtom& b) {
          return std::make_tuple(isHydrogen(*a.atom), remoteness(a.name), a.name)
                 < std::make_tuple(isHydrogen(*b.atom), remoteness(b.name), b.name);
        });
        for (const std::size_t k : all_records)
        {
          if (kept.count(k) == 0)
          {
            dropped.insert(k);
          }
        }
        plan_of[key] = plans.size();
        plans.push_back(std::move(plan));
      }
      for (ResiduePlan& plan : plans)
      {
        for (OutputAtom& atom : plan.atoms)
        {
          if (!atom.record && atom.serial.empty())
          {
            atom.serial = newSerial(next_serial, format);
          }
        }
      }
      for (const std::size_t k : dropped)
      {
        if (taken_serials.count(data.records[k].serial) == 0)
        {
          dropped_serials.insert(trim(data.records[k].serial));
        }
      }
      return written;
    }

    /// The input's PDB text with the packed residues in place, CONECT and MASTER to match.
    std::string rewrittenPdb(const StructureSource::Data& data, const WritePlan& written)
    {
      const auto& plan_of = written.plan_of;
      const auto& plans = written.plans;
      const auto& dropped_serials = written.dropped_serials;
      std::string text;
      const auto planOfRecord = [&](std::size_t k) -> const ResiduePlan* {
        const AtomRecord& record = data.records[k];
        if (record.model != data.model)
        {
          return nullptr;
        }
        const auto found = plan_of.find(keyOf(record));
        return found == plan_of.end() ? nullptr : &plans[found->second];
      };
      const auto ending = [](const std::string& line) {
        return line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\n";
      };
      const auto body = [](std::string line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        {
          line.pop_back();
        }
        return line;
      };
      // A kept record of a packed residue: one location, and the new residue name.
      const auto keptLine = [&](const std::string& line, const ResiduePlan& plan, bool atom_line) {
        std::string edited = body(line);
        const std::string end = ending(line);
        if (edited.size() < 27)
        {
          return line;
        }
        const bool had_location = edited[16] != ' ';
        edited[16] = ' ';
        if (!plan.residue_name.empty())
        {
          edited.replace(17, 3, fmt::format("{:>3}", plan.residue_name.substr(0, 3)));
        }
        if (atom_line && had_location && edited.size() >= 60)
        {
          edited.replace(54, 6, "  1.00");
        }
        return edited + end;
      };
      bool after_model = false; // past an ENDMDL, before the next MODEL
      const bool several = data.several_models;
      forEachPdbLine(data.lines, [&](std::size_t k, const PdbLine& pdb) {
        const std::string& line = data.lines[k];
        const std::string& plain = pdb.plain;
        const std::string& record = pdb.record;
        if (record == "MODEL")
        {
          after_model = false;
        }
        const bool in_model = !after_model && pdb.model == data.model;
        if (several && !in_model && (record == "MODEL" || record == "ENDMDL" || record == "TER"
                                     || record == "ATOM" || record == "HETATM"
                                     || record == "ANISOU" || record == "SIGATM"
                                     || record == "SIGUIJ"))
        {
          return;
        }
        if (record == "ENDMDL")
        {
          after_model = true;
        }
        const auto atom_record = data.record_of_line.find(k);
        if (atom_record != data.record_of_line.end())
        {
          const ResiduePlan* plan = planOfRecord(atom_record->second);
          if (plan == nullptr)
          {
            text += line;
            return;
          }
          // Every record of a packed residue goes out in its block, at its first record.
          if (data.records[plan->first_record].source != k)
          {
            return;
          }
          const AtomRecord& first = data.records[plan->first_record];
          const std::string end = ending(line);
          std::string residue_fields = body(data.lines[first.source]);
          residue_fields.resize(std::max<std::size_t>(residue_fields.size(), 27), ' ');
          residue_fields = residue_fields.substr(17, 10); // name, chain, number, code
          if (!plan->residue_name.empty())
          {
            residue_fields.replace(0, 3, fmt::format("{:>3}", plan->residue_name.substr(0, 3)));
          }
          for (const OutputAtom& atom : plan->atoms)
          {
            if (atom.record)
            {
              const std::size_t source = data.records[*atom.record].source;
              text += keptLine(data.lines[source], *plan, true);
              for (std::size_t next = source + 1; next < data.lines.size(); ++next)
              {
                const auto owner = data.record_of_line.find(next);
                if (owner == data.record_of_line.end() || owner->second != *atom.record)
                {
                  break;
                }
                text += keptLine(data.lines[next], *plan, false);
              }
              continue;
            }
            const BALL::Vector3& position = atom.atom->getPosition();
            const std::string element = elementOf(*atom.atom);
            text += fmt::format("{:<6}{:>5} {} {}   {:8.3f}{:8.3f}{:8.3f}{:6.2f}{:6.2f}          "
                                "{:>2}  {}",
                                first.hetatm ? "HETATM" : "ATOM", atom.serial,
                                pdbNameField(atom.name, element), residue_fields, position.x,
                                position.y, position.z, 1.0, 0.0, element, end);
          }
          return;
        }
        if (record == "CONECT" && !dropped_serials.empty())
        {
          std::vector<std::string> serials;
          for (std::size_t at = 6; at + 5 <= plain.size() || at < plain.size(); at += 5)
          {
            serials.push_back(trim(field(plain, at, 5)));
          }
          const bool touches = std::any_of(serials.begin(), serials.end(), [&](const std::string& s) {
            return dropped_serials.count(s) > 0;
          });
          if (!touches)
          {
            text += line;
            return;
          }
          if (serials.empty() || dropped_serials.count(serials.front()) > 0)
          {
            return;
          }
          std::string rewritten = "CONECT" + fmt::format("{:>5}", serials.front());
          std::size_t partners = 0;
          for (std::size_t s = 1; s < serials.size(); ++s)
          {
            if (!serials[s].empty() && dropped_serials.count(serials[s]) == 0)
            {
              rewritten += fmt::format("{:>5}", serials[s]);
              ++partners;
            }
          }
          if (partners > 0)
          {
            text += rewritten + ending(line);
          }
          return;
        }
        text += line;
      });
      return withMasterCounts(text, data);
    }

    /// The input's mmCIF document with the packed residues in place, their dropped atoms' rows
    /// of the anisotropic table removed.
    std::string rewrittenCif(const StructureSource::Data& data, const WritePlan& written)
    {
      const auto& plan_of = written.plan_of;
      const auto& plans = written.plans;
      const auto& dropped = written.dropped;
      gemmi::cif::Document document = data.document;
      gemmi::cif::Loop* loop = nullptr;
      for (gemmi::cif::Item& item : document.blocks.front().items)
      {
        if (item.type == gemmi::cif::ItemType::Loop && item.loop.find_tag("_atom_site.id") >= 0)
        {
          loop = &item.loop;
        }
      }
      const gemmi::cif::Loop& old = *data.atom_site;
      const std::size_t width = old.width();
      const auto col = [&](const char* tag) { return column(old, tag); };
      const auto set = [&](std::vector<std::string>& row, const char* tag, const std::string& value) {
        const int c = col(tag);
        if (c >= 0)
        {
          row[static_cast<std::size_t>(c)] = value;
        }
      };
      const auto rowOf = [&](std::size_t k) {
        return std::vector<std::string>(old.values.begin() + static_cast<long>(k * width),
                                        old.values.begin() + static_cast<long>((k + 1) * width));
      };
      std::vector<std::string> values;
      std::set<std::string> removed_ids;
      for (std::size_t k = 0; k < data.records.size(); ++k)
      {
        const AtomRecord& record = data.records[k];
        if (record.model != data.model)
        {
          removed_ids.insert(record.serial);
          continue;
        }
        const auto found = plan_of.find(keyOf(record));
        if (found == plan_of.end())
        {
          std::vector<std::string> row = rowOf(k);
          values.insert(values.end(), row.begin(), row.end());
          continue;
        }
        const ResiduePlan& plan = plans[found->second];
        if (k != plan.first_record)
        {
          if (dropped.count(k) > 0)
          {
            removed_ids.insert(record.serial);
          }
          continue;
        }
        if (dropped.count(k) > 0)
        {
          removed_ids.insert(record.serial);
        }
        const std::vector<std::string> model_row = rowOf(plan.first_record);
        for (const OutputAtom& atom : plan.atoms)
        {
          std::vector<std::string> row = atom.record ? rowOf(*atom.record) : model_row;
          if (!plan.residue_name.empty())
          {
            set(row, "label_comp_id", plan.residue_name);
            set(row, "auth_comp_id", plan.residue_name);
          }
          if (atom.record)
          {
            if (data.records[*atom.record].altloc != ' ')
            {
              set(row, "label_alt_id", ".");
              set(row, "occupancy", "1.00");
            }
          }
          else
          {
            const BALL::Vector3& position = atom.atom->getPosition();
            for (std::size_t c = 0; c < width; ++c)
            {
              const std::string& tag = old.tags[c];
              if (tag.find("aniso") != std::string::npos || tag.find("U_iso") != std::string::npos)
              {
                row[c] = "?";
              }
            }
            set(row, "id", atom.serial);
            set(row, "type_symbol", elementOf(*atom.atom));
            set(row, "label_atom_id", gemmi::cif::quote(atom.name));
            set(row, "auth_atom_id", gemmi::cif::quote(atom.name));
            set(row, "label_alt_id", ".");
            set(row, "Cartn_x", fmt::format("{:.3f}", position.x));
            set(row, "Cartn_y", fmt::format("{:.3f}", position.y));
            set(row, "Cartn_z", fmt::format("{:.3f}", position.z));
            set(row, "occupancy", "1.00");
            set(row, "B_iso_or_equiv", "0.00");
            set(row, "pdbx_formal_charge", "?");
          }
          values.insert(values.end(), row.begin(), row.end());
        }
      }
      loop->values = std::move(values);
      for (gemmi::cif::Item& item : document.blocks.front().items)
      {
        if (item.type != gemmi::cif::ItemType::Loop || removed_ids.empty())
        {
          continue;
        }
        const int id = item.loop.find_tag("_atom_site_anisotrop.id");
        if (id < 0)
        {
          continue;
        }
        std::vector<std::string> kept;
        const std::size_t w = item.loop.width();
        for (std::size_t row = 0; row < item.loop.length(); ++row)
        {
          if (removed_ids.count(item.loop.val(row, static_cast<std::size_t>(id))) == 0)
          {
            kept.insert(kept.end(), item.loop.values.begin() + static_cast<long>(row * w),
                        item.loop.values.begin() + static_cast<long>((row + 1) * w));
          }
        }
        item.loop.values = std::move(kept);
      }
      std::ostringstream out;
      gemmi::cif::write_cif_to_stream(out, document, gemmi::cif::Style::Pdbx);
      return out.str();
    }

    /// `text` (a structure file in the `input` format, read from `input_path`) in `format`.
    std::string inFormat(std::string text, StructureFormat format, StructureFormat input,
                         const std::string& input_path)
    {
      try
      {
        if (format != input)
        {
          // The other format through gemmi, from the packed file in the input's format.
          std::ostringstream out;
          if (format == StructureFormat::mmcif)
          {
            // gemmi's PDB reader reads fixed columns of its connection records past the end of
            // a short one (SSBOND's distance): those are given to it at their full 80 columns.
            std::string padded;
            for (std::size_t start = 0; start < text.size();)
            {
              const std::size_t end = text.find('\n', start);
              const std::size_t stop = end == std::string::npos ? text.size() : end;
              std::string line = text.substr(start, stop - start);
              if (!line.empty() && line.back() == '\r')
              {
                line.pop_back();
              }
              std::replace(line.begin(), line.end(), '\0', ' '); // it reads C strings
              const std::string record = upper(line.substr(0, 4)); // and matches four letters
              if (record == "SSBO" || record == "LINK" || record == "CISP")
              {
                line.resize(std::max<std::size_t>(line.size(), 80), ' ');
              }
              padded += line + "\n";
              start = stop + 1;
            }
            gemmi::Structure converted = gemmi::read_pdb_string(padded, input_path);
            gemmi::setup_entities(converted);
            gemmi::cif::write_cif_to_stream(out, gemmi::make_mmcif_document(converted),
                                            gemmi::cif::Style::Pdbx);
          }
          else
          {
            gemmi::Structure converted =
              gemmi::make_structure(gemmi::cif::read_string(text));
            gemmi::write_pdb(converted, out);
          }
          text = out.str();
        }
      }
      catch (const std::exception& error)
      {
        throw PackError("cannot write the packed structure as "
                        + std::string(format == StructureFormat::mmcif ? "mmCIF" : "PDB") + ": "
                        + error.what());
      }
      return text;
    }

    void writeText(const std::string& path, const std::string& text)
    {
      errno = 0; // so that a failed write says why
      std::ofstream out(path, std::ios::binary);
      out << text;
      out.close();
      if (!out)
      {
        const int error = errno;
        throw PackError("cannot write the packed structure '" + path + "'"
                        + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
      }
    }
  }

  void StructureSource::checkWritable(StructureFormat format) const
  {
    if (format != StructureFormat::pdb || format_ == StructureFormat::pdb)
    {
      return; // mmCIF holds any name; a PDB file's own records fit PDB
    }
    for (const AtomRecord& record : data_->records)
    {
      const bool ascii = std::all_of(record.chain.begin(), record.chain.end(), [](char c) {
        return c > ' ' && c < 127;
      });
      if (record.model == data_->model && (record.chain.size() > 2 || !ascii))
      {
        refuse(*data_, record,
               "chain '" + record.chain + "' of " + record.residue + " " + labelText(record)
                 + (ascii ? " is longer than the two characters PDB's chain columns hold"
                          : " is not printable ASCII, as PDB's chain columns need")
                 + ": write it as mmCIF (--format mmcif)");
      }
    }
  }

  void StructureSource::writePacked(const std::string& path, StructureFormat format,
                                    const std::vector<PackedResidue>& packed,
                                    HydrogenOutput hydrogens) const
  {
    const WritePlan written = planWrite(*data_, packed, hydrogens, format);
    const std::string text = format_ == StructureFormat::pdb ? rewrittenPdb(*data_, written)
                                                             : rewrittenCif(*data_, written);
    writeText(path, inFormat(text, format, format_, data_->path));
  }
}
