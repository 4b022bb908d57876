#ifndef CPAIR_ENERGY_AMBERPARAMETERS_H
#define CPAIR_ENERGY_AMBERPARAMETERS_H

// AMBER atom types, charges and Lennard-Jones parameters read from BALL's parameter files,
// and the look-up of one atom of a protein residue in them. Internal to the energy library.

#include "atomParameterTable.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cpair::energy
{
  /// The option values that the two components read, validated.
  struct EnergySettings
  {
    PairTermSettings pair_terms; ///< what each atom pair's energy reads
    std::string ff_param_file;
    std::string atom_types_file;
    std::string charges_file;
  };

  /** Reads the eight option keys from the options (a key that is absent takes the library
      default). Throws EnergyError naming the key and the value when a value is not usable. */
  EnergySettings readEnergySettings(const BALL::Options& options);

  /** The value of an option key holding a finite number, or `fallback` when the key is
      absent. Throws EnergyError naming the key and the value otherwise. */
  double realOption(const BALL::Options& options, const BALL::String& key, double fallback);

  /// The value of an option key naming a file, or `fallback`; an empty value is refused.
  std::string stringOption(const BALL::Options& options, const BALL::String& key,
                           const BALL::String& fallback);

  /** A BALL parameter file (INI sections with a format line such as "ver:version key:name
      value:q value:type"), read once. BALL's own Parameters/ParameterSection classes read the
      same format, but set-up spent most of its time in them; this reads just what is asked. */
  class ParameterFile
  {
  public:
    /** Reads the file named relative to BALL's data folder or as a path; throws EnergyError
        naming the file and where it was looked for when it cannot be read. */
    explicit ParameterFile(const std::string& file_name);

    /// One entry of a section: its key and the values of the two columns asked for.
    struct Row
    {
      std::string key;
      std::string first;
      std::string second;
    };

    /** The entries of section [section_name] in file order, the highest version of a key
        winning (the first one among equal versions); worked out on the first call and kept.
        Throws EnergyError when the section or one of the two columns is missing. */
    const std::vector<Row>& rows(const std::string& section_name, const std::string& first_column,
                                 const std::string& second_column) const;

    const std::string& fileName() const { return file_name_; }

  private:
    std::vector<Row> readRows(const std::string& section_name, const std::string& first_column,
                              const std::string& second_column) const;

    std::string file_name_;
    std::vector<std::string> lines_;
    mutable std::map<std::string, std::vector<Row>> rows_; // by section and the two columns
  };

  /** Parameter files read for the set-up of the components of one scoring function: a file
      is read once and handed out again for as long as it stays the same file on disk (device,
      inode, size and modification time unchanged), so that a later set-up reads an edited
      file anew. */
  class ParameterFiles
  {
  public:
    /// The file as ParameterFile(file_name) reads it, and with the same errors.
    std::shared_ptr<const ParameterFile> get(const std::string& file_name);

  private:
    struct Entry
    {
      std::string path;
      std::string identity;
      std::shared_ptr<const ParameterFile> file;
    };
    std::map<std::string, Entry> entries_; // by the name asked for
  };

  /// One atom of a residue template: its AMBER type and partial charge (e).
  struct TemplateAtom
  {
    std::string type;
    double charge = 0.0;
  };

  /** Residue templates of a parameter file: section [ChargesAndTypeNames] of a BALL INI file
      (keys RESIDUE:ATOM, columns q and type), completed for the histidine tautomers by AMBER's
      own residue libraries (Amber/all_amino94.in and its terminal forms), since BALL's
      amber96.ini lists HID, HIE and HIP under the one key HIS, all with HIP's charges. */
  class ResidueTemplates
  {
  public:
    /// Reads section [ChargesAndTypeNames] of the file.
    explicit ResidueTemplates(const ParameterFile& file);

    /** The template entry for an atom of a protein residue. Atom names are matched in any
        common spelling (PDB v3 "HB2", v2 "2HB"/"1HB", BALL's own); the residue form (terminal,
        protonation, HIS tautomer, disulfide) follows from the atoms the residue holds.
        Throws EnergyError naming the residue, the atom and the file. */
    const TemplateAtom& lookup(const BALL::Atom& atom) const;
    /** Forgets the residue looked up last, whose template is kept by its address: the next
        look-up works its residue's template out anew, also for a residue created since at
        the same address. */
    void forgetLastResidue() const
    {
      last_residue_ = nullptr;
      last_template_ = nullptr;
    }

    const std::string& fileName() const { return file_name_; }

  private:
    using Template = std::map<std::string, TemplateAtom>; // canonical atom name -> entry

    const Template& templateFor(const BALL::Residue& residue) const;
    const Template* prepTemplate(const std::string& library, const std::string& name) const;
    /// AMBER's DNA or RNA residue (5', 3', both or neither end) for a nucleotide.
    const Template& nucleotideTemplate(const BALL::Residue& residue, char base, bool ribose,
                                       bool phosphate, const std::string& label) const;

    std::string file_name_;
    std::map<std::string, Template> templates_; // key such as "ARG", "ARG-N", "CYS-S"
    // Atoms are looked up residue after residue: the residue's template is worked out once.
    mutable const BALL::Residue* last_residue_ = nullptr;
    mutable const Template* last_template_ = nullptr;
    // The AMBER residue name of the last atom looked up and what kind of residue it names.
    mutable std::string last_residue_name_;
    mutable bool last_is_nucleotide_ = false;
    mutable bool last_is_water_ = false;
    mutable std::map<std::string, std::map<std::string, Template>> prep_libraries_;
  };

  /// Lennard-Jones R* (Angstrom) and epsilon (kcal/mol) per AMBER type, section [LennardJones].
  class LennardJonesTable
  {
  public:
    /// Reads section [LennardJones] of the file.
    explicit LennardJonesTable(const ParameterFile& file);

    struct Entry
    {
      double r_star = 0.0;
      double epsilon = 0.0;
    };

    /// Throws EnergyError naming the type, the atom and the file when the type is missing.
    const Entry& lookup(const std::string& type, const BALL::Atom& atom) const;

  private:
    std::string file_name_;
    std::map<std::string, Entry> entries_;
  };

  /// Residue names of water; AMBER's TIP3P template is amber96.ini's HOH.
  bool isWaterName(const std::string& name);

  /// "ARG:53" style label of the residue that holds an atom, for messages.
  std::string residueLabel(const BALL::Atom& atom);

  /// The canonical spelling of an atom name used for matching (e.g. "1HD1" -> "HD11").
  std::string canonicalAtomName(const std::string& name);

  /** A real option's value, `fallback` when the key is absent; throws EnergyError naming the
      key for a value that is not a finite number. */
  double readRealOption(const BALL::Options& options, const BALL::String& key, double fallback);
}

#endif // CPAIR_ENERGY_AMBERPARAMETERS_H
