#include "runDigest.h"

#include "conformerSets.h"
#include "packError.h"

#include <ballData.h>
#include <energyOptionNames.h>
#include <hydrogenBondComponent.h>
#include <solvationParameterTable.h>
#include <vdwComponent.h>
#include <esScoringComponent.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cpair::pack
{
  namespace
  {
    /// FNV-1a over bytes; each field is framed by its length, so that fields cannot run together.
    class Digest
    {
    public:
      void bytes(const char* data, std::size_t size)
      {
        for (std::size_t k = 0; k < size; ++k)
        {
          hash_ = (hash_ ^ static_cast<unsigned char>(data[k])) * 1099511628211ULL;
        }
      }

      void text(const std::string& value)
      {
        number(value.size());
        bytes(value.data(), value.size());
      }

      void number(std::uint64_t value)
      {
        for (int byte = 0; byte < 8; ++byte)
        {
          const char part = static_cast<char>((value >> (8 * byte)) & 0xFF);
          bytes(&part, 1);
        }
      }

      /// Exactly: the value's shortest round-trip text.
      void real(double value) { text(fmt::format("{}", value)); }

      void file(const std::string& path, const std::string& name, const std::string& what)
      {
        std::ifstream in(path, std::ios::binary);
        if (!in)
        {
          throw PackError(fmt::format("cannot read {} '{}': {}", what, name, std::strerror(errno)));
        }
        std::vector<char> buffer(1 << 16);
        std::uint64_t size = 0;
        while (in)
        {
          in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          const auto got = static_cast<std::size_t>(in.gcount());
          bytes(buffer.data(), got);
          size += got;
        }
        number(size);
      }

      std::uint64_t value() const { return hash_; }

    private:
      std::uint64_t hash_ = 14695981039346656037ULL;
    };

    void group(Digest& digest, const ResidueGroup& residues)
    {
      digest.number(static_cast<std::uint64_t>(residues.kind));
      digest.text(residues.chain);
      digest.text(residues.first.text());
      digest.text(residues.last.text());
    }

    void choice(Digest& digest, const TypeChoice& types)
    {
      digest.number(static_cast<std::uint64_t>(types.kind));
      digest.number(types.types.size());
      for (const std::string& type : types.types)
      {
        digest.text(type);
      }
    }

    void table(Digest& digest, const std::map<std::string, double>& values)
    {
      digest.number(values.size());
      for (const auto& [key, value] : values)
      {
        digest.text(key);
        digest.real(value);
      }
    }

    std::string optionOr(const BALL::Options& options, const BALL::String& key,
                         const BALL::String& fallback)
    {
      return std::string(options.has(key) ? options.get(key) : fallback);
    }
  }

  std::uint64_t runDigest(const PackSettings& settings)
  {
    Digest digest;
    digest.file(settings.structure, settings.structure, "structure file");
    digest.number(static_cast<std::uint64_t>(settings.model));

    const ProblemRequest& request = settings.request;
    const PositionRequest& selection = request.selection;
    digest.number(selection.positions.size());
    for (const ResidueGroup& residues : selection.positions)
    {
      group(digest, residues);
    }
    digest.number(selection.fixed.size());
    for (const ResidueGroup& residues : selection.fixed)
    {
      group(digest, residues);
    }
    digest.number(selection.design.size());
    for (const auto& [residues, types] : selection.design)
    {
      group(digest, residues);
      choice(digest, types);
    }
    digest.number(selection.resfile ? 1 : 0);
    if (selection.resfile)
    {
      digest.number(selection.resfile->default_choice ? 1 : 0);
      if (selection.resfile->default_choice)
      {
        choice(digest, *selection.resfile->default_choice);
      }
      digest.number(selection.resfile->rules.size());
      for (const ResfileRule& rule : selection.resfile->rules)
      {
        group(digest, rule.where);
        choice(digest, rule.choice);
      }
    }
    digest.text(request.library);
    digest.number(request.max_rotamers);
    digest.real(request.expansion);
    digest.number(static_cast<std::uint64_t>(request.sd_expansion));
    digest.real(request.exposed_sd_share);
    for (const bool flag : {request.hydroxyl_rotamers, request.flips, request.use_input_rotamers,
                            request.input_only, request.histidine_states})
    {
      digest.number(flag ? 1 : 0);
    }

    // The library options in key order (a hash map iterates in no fixed one).
    std::map<std::string, std::string> options;
    for (auto entry = settings.options.begin(); entry != settings.options.end(); ++entry)
    {
      options[std::string(entry->first)] = std::string(entry->second);
    }
    digest.number(options.size());
    for (const auto& [key, value] : options)
    {
      digest.text(key);
      digest.text(value);
    }
    digest.real(settings.es_weight);
    digest.real(settings.es_screening);
    digest.real(settings.rotamer_weight);
    digest.real(settings.rotamer_cap);
    table(digest, settings.rotamer_factors);
    table(digest, settings.reference_energies);
    table(digest, settings.buried_reference_energies);
    digest.number(settings.repulsion ? 1 : 0);
    if (settings.repulsion)
    {
      digest.real(settings.repulsion->onset);
      digest.real(settings.repulsion->cap);
      digest.real(settings.repulsion->polar_cap);
      digest.real(settings.repulsion->polar_pair_cap);
      digest.real(settings.repulsion->polar_contact);
    }
    digest.number(settings.neutral_ionic_groups ? 1 : 0);
    digest.real(settings.solvation_weight);
    digest.real(settings.hbond_weight);
    digest.number(settings.waters ? 1 : 0);
    digest.number(settings.baseline ? 1 : 0);
    digest.number(settings.write_tables ? 1 : 0);

    // The files the energies and conformers come from, by content.
    const BALL::Options& named = settings.options;
    std::vector<std::string> files = {
      optionOr(named, VDWComponent::Option::FF_PARAM_FILE, VDWComponent::DefaultOptions::FF_PARAM_FILE),
      optionOr(named, VDWComponent::Option::ATOM_TYPES_FILE,
               VDWComponent::DefaultOptions::ATOM_TYPES_FILE),
      optionOr(named, ESScoringComponent::Option::CHARGES_FILE,
               ESScoringComponent::DefaultOptions::CHARGES_FILE)};
    if (settings.solvation_weight != 0.0)
    {
      files.push_back(optionOr(named, SolvationParameterTable::Option::PARAM_FILE,
                               SolvationParameterTable::DefaultOptions::PARAM_FILE));
    }
    // bbind serves chain ends also with bbdep.
    for (const auto& [name, file] : rotamerLibraryFiles())
    {
      if (name == request.library || name == "bbind")
      {
        files.push_back(file);
      }
    }
    std::set<std::string> read;
    for (const std::string& file : files)
    {
      if (read.insert(file).second)
      {
        digest.text(file);
        const std::string found = BallData::find(file);
        digest.file(found.empty() ? file : found, file, "parameter file");
      }
    }
    return digest.value();
  }
}
