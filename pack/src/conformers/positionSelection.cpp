#include "positionSelection.h"

#include <fmt/core.h>

#include "conformerSets.h"
#include "packError.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace cpair::pack
{
  namespace
  {
    std::string upper(std::string text)
    {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return text;
    }

    /** Reads "[-]DIGITS[LETTER]" from `text` at `at` into `label` (number and insertion code);
        false when there is none. */
    bool readNumber(const std::string& text, std::size_t& at, ResidueLabel& label)
    {
      std::size_t end = at;
      if (end < text.size() && text[end] == '-')
      {
        ++end;
      }
      const std::size_t digits = end;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
      {
        ++end;
      }
      if (end == digits)
      {
        return false;
      }
      label.number = text.substr(at, end - at);
      label.insertion_code = ' ';
      if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])))
      {
        label.insertion_code = text[end];
        ++end;
      }
      at = end;
      return true;
    }

    std::string chainOf(const std::string& written) { return written == "_" ? "" : written; }

    const std::map<char, std::string>& oneLetterCodes()
    {
      static const std::map<char, std::string> codes = {
        {'A', "ALA"}, {'R', "ARG"}, {'N', "ASN"}, {'D', "ASP"}, {'C', "CYS"},
        {'Q', "GLN"}, {'E', "GLU"}, {'G', "GLY"}, {'H', "HIS"}, {'I', "ILE"},
        {'L', "LEU"}, {'K', "LYS"}, {'M', "MET"}, {'F', "PHE"}, {'P', "PRO"},
        {'S', "SER"}, {'T', "THR"}, {'W', "TRP"}, {'Y', "TYR"}, {'V', "VAL"}};
      return codes;
    }

    void addOnce(std::vector<std::string>& types, const std::string& type)
    {
      if (std::find(types.begin(), types.end(), type) == types.end())
      {
        types.push_back(type);
      }
    }

    bool isAminoAcidName(const std::string& name)
    {
      const auto& known = aminoAcidNames();
      return std::find(known.begin(), known.end(), name) != known.end();
    }

    TypeChoice typesChoice(std::vector<std::string> types)
    {
      TypeChoice choice;
      choice.kind = TypeChoice::Kind::types;
      choice.types = std::move(types);
      return choice;
    }

    /// How specific a group is: a more specific one overrides a less specific one.
    int levelOf(const ResidueGroup& group)
    {
      switch (group.kind)
      {
      case ResidueGroup::Kind::every:
        return 0;
      case ResidueGroup::Kind::chain:
        return 1;
      case ResidueGroup::Kind::range:
        break;
      }
      return group.isSingle() ? 3 : 2;
    }

    /// A command of a resfile line with its arguments, from `words[at]` on.
    TypeChoice resfileCommand(const std::vector<std::string>& words, std::size_t at,
                              const std::string& where)
    {
      if (at >= words.size())
      {
        throw PackError(where + ": no command (NATRO, NATAA, ALLAA, ALLAAxc, PIKAA, NOTAA, "
                                "POLAR, APOLAR)");
      }
      const std::string command = upper(words[at]);
      std::size_t used = 1;
      TypeChoice choice;
      if (command == "NATRO")
      {
        choice.kind = TypeChoice::Kind::fixed;
      }
      else if (command == "NATAA")
      {
        choice.kind = TypeChoice::Kind::native;
      }
      else if (const auto types = shortcutTypes(command))
      {
        choice = typesChoice(*types);
      }
      else if (command == "PIKAA" || command == "NOTAA")
      {
        if (at + 1 >= words.size())
        {
          throw PackError(where + ": " + command + " needs one-letter amino-acid codes, e.g. "
                          + command + " KRE");
        }
        const std::vector<std::string> listed =
          oneLetterTypes(words[at + 1], where + ": " + command);
        used = 2;
        if (command == "PIKAA")
        {
          choice = typesChoice(listed);
        }
        else
        {
          std::vector<std::string> rest;
          for (const std::string& type : aminoAcidNames())
          {
            if (std::find(listed.begin(), listed.end(), type) == listed.end())
            {
              rest.push_back(type);
            }
          }
          if (rest.empty())
          {
            throw PackError(where + ": NOTAA " + words[at + 1] + " leaves no amino acid");
          }
          choice = typesChoice(rest);
        }
      }
      else
      {
        // Rosetta's rotamer options have command-line counterparts here.
        static const std::map<std::string, std::string> instead = {
          {"USE_INPUT_SC", "--use-input-rotamers"},
          {"EX", "--expand or --expand-sd"},
          {"EX_CUTOFF", "--expand-sd buried"}};
        const auto option = instead.find(command);
        throw PackError(where + ": '" + words[at]
                        + "' is not a command cpair knows (NATRO, NATAA, ALLAA, ALLAAxc, "
                          "PIKAA, NOTAA, POLAR, APOLAR)"
                        + (option == instead.end() ? "" : "; cpair pack has " + option->second));
      }
      if (at + used < words.size())
      {
        throw PackError(where + ": '" + words[at + used] + "' after " + command
                        + ": one command per line");
      }
      return choice;
    }

    /// "NUM" of a resfile line, with the chain it names.
    ResidueLabel resfileLabel(const std::string& word, const std::string& chain,
                              const std::string& where)
    {
      ResidueLabel label;
      label.chain = chain;
      std::size_t at = 0;
      if (!readNumber(word, at, label) || at != word.size())
      {
        throw PackError(where + ": '" + word + "' is not a residue number (e.g. 53 or 35D)");
      }
      return label;
    }

    std::string resfileChain(const std::string& word, const std::string& where)
    {
      if (word.size() != 1)
      {
        throw PackError(where + ": '" + word + "' is not a chain (one character, _ for none)");
      }
      return chainOf(word);
    }
  }

  std::string ResidueGroup::text() const
  {
    switch (kind)
    {
    case Kind::every:
      return "all";
    case Kind::chain:
      return chain.empty() ? "_" : chain;
    case Kind::range:
      break;
    }
    std::string written = first.text();
    if (!isSingle())
    {
      written += "-" + last.number + (last.insertion_code == ' ' ? "" : std::string(1, last.insertion_code));
    }
    return written;
  }

  ResidueGroup parseResidueGroup(const std::string& text, const std::string& origin)
  {
    ResidueGroup group;
    group.origin = origin;
    const auto bad = [&] {
      return PackError(origin + ": '" + text
                       + "' is not CHAIN:NUM, CHAIN:NUM-NUM, CHAIN or all (for example A:53, "
                         "A:35D, A:10-20, A, _:15 for a blank chain)");
    };
    if (upper(text) == "ALL")
    {
      group.kind = ResidueGroup::Kind::every;
      return group;
    }
    const auto colon = text.find(':');
    if (colon == std::string::npos)
    {
      if (text.size() != 1 || text == ":" || std::isspace(static_cast<unsigned char>(text[0])))
      {
        throw bad();
      }
      group.kind = ResidueGroup::Kind::chain;
      group.chain = chainOf(text);
      return group;
    }
    if (colon > 1)
    {
      throw bad();
    }
    const std::string chain = chainOf(text.substr(0, colon));
    group.first.chain = chain;
    std::size_t at = colon + 1;
    if (!readNumber(text, at, group.first))
    {
      throw bad();
    }
    group.last = group.first;
    if (at < text.size())
    {
      if (text[at] != '-')
      {
        throw bad();
      }
      ++at;
      if (!readNumber(text, at, group.last) || at != text.size())
      {
        throw bad();
      }
    }
    return group;
  }

  std::vector<std::string> oneLetterTypes(const std::string& letters, const std::string& origin)
  {
    if (letters.empty())
    {
      throw PackError(origin + ": no one-letter amino-acid code");
    }
    std::vector<std::string> types;
    for (const char letter : letters)
    {
      const auto found = oneLetterCodes().find(
        static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
      if (found == oneLetterCodes().end())
      {
        throw PackError(origin + ": '" + std::string(1, letter) + "' in '" + letters
                        + "' is not a one-letter amino-acid code");
      }
      addOnce(types, found->second);
    }
    return types;
  }

  std::optional<std::vector<std::string>> shortcutTypes(const std::string& word)
  {
    const std::string name = upper(word);
    // Rosetta's resfile reader: ALLAAwc is ALLAA, POLAR is DEHKNQRST, APOLAR ACFGILMPVWY.
    if (name == "ALLAA" || name == "ALLAAWC")
    {
      return aminoAcidNames();
    }
    if (name == "ALLAAXC")
    {
      std::vector<std::string> types;
      for (const std::string& type : aminoAcidNames())
      {
        if (type != "CYS")
        {
          types.push_back(type);
        }
      }
      return types;
    }
    if (name == "POLAR")
    {
      return oneLetterTypes("DEHKNQRST", "POLAR");
    }
    if (name == "APOLAR")
    {
      return oneLetterTypes("ACFGILMPVWY", "APOLAR");
    }
    return std::nullopt;
  }

  TypeChoice parseTypeChoice(const std::string& word, const std::string& origin,
                             const std::string& shown)
  {
    const std::string& quoted = shown.empty() ? word : shown;
    const std::string name = upper(word);
    if (name.empty())
    {
      throw PackError(origin + ": no residue type");
    }
    if (name == "NATAA" || name == "NATRO")
    {
      TypeChoice choice;
      choice.kind = name == "NATAA" ? TypeChoice::Kind::native : TypeChoice::Kind::fixed;
      return choice;
    }
    if (const auto types = shortcutTypes(name))
    {
      return typesChoice(*types);
    }
    if (name.find('+') == std::string::npos && !isAminoAcidName(name))
    {
      try
      {
        return typesChoice(oneLetterTypes(word, origin));
      }
      catch (const PackError&)
      {
        const auto bad = std::find_if(word.begin(), word.end(), [](char letter) {
          return oneLetterCodes().count(
                   static_cast<char>(std::toupper(static_cast<unsigned char>(letter))))
                 == 0;
        });
        throw PackError(origin + ": '" + std::string(1, *bad) + "' in '" + quoted
                        + "' is neither a one-letter amino-acid code nor part of a three-letter "
                          "one (ARG+LYS) or a shortcut (ALLAA, ALLAAxc, POLAR, APOLAR, NATAA)");
      }
    }
    std::vector<std::string> types;
    const std::string rest = word + "+";
    for (std::size_t start = 0, plus = rest.find('+'); plus != std::string::npos;
         start = plus + 1, plus = rest.find('+', start))
    {
      const std::string type = upper(rest.substr(start, plus - start));
      if (!isAminoAcidName(type))
      {
        throw PackError(origin + ": '" + rest.substr(start, plus - start) + "' in '" + quoted
                        + "' is not an amino acid (three-letter code)");
      }
      addOnce(types, type);
    }
    return typesChoice(types);
  }

  Resfile parseResfile(std::istream& in, const std::string& name)
  {
    Resfile resfile;
    resfile.name = name;
    bool body = false;
    std::size_t line_number = 0;
    for (std::string line; std::getline(in, line);)
    {
      ++line_number;
      const std::string where = "resfile '" + name + "' line " + std::to_string(line_number);
      line = line.substr(0, line.find('#'));
      // A NUL would cut the message short and other control bytes garble a terminal: shown
      // escaped, as no word of a resfile holds one.
      const auto control = std::find_if(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\v' && byte != '\f')
               || byte == 0x7f;
      });
      if (control != line.end())
      {
        std::string shown;
        for (const char c : line)
        {
          const auto byte = static_cast<unsigned char>(c);
          shown += byte < 0x20 || byte == 0x7f ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
        }
        throw PackError(where + ": '" + shown + "' holds a control byte ("
                        + (*control == '\0' ? "NUL" : fmt::format("\\x{:02x}",
                                                                   static_cast<unsigned char>(*control)))
                        + "): is it a text file?");
      }
      std::istringstream split(line);
      std::vector<std::string> words;
      for (std::string word; split >> word;)
      {
        words.push_back(word);
      }
      if (words.empty())
      {
        continue;
      }
      if (!body)
      {
        if (upper(words[0]) == "START")
        {
          if (words.size() > 1)
          {
            throw PackError(where + ": '" + words[1] + "' after START");
          }
          body = true;
          continue;
        }
        if (std::isdigit(static_cast<unsigned char>(words[0][0])) || words[0][0] == '-'
            || words[0] == "*")
        {
          throw PackError(where + ": '" + words[0] + "': residue lines follow the 'start' line");
        }
        const TypeChoice choice = resfileCommand(words, 0, where);
        if (resfile.default_choice)
        {
          throw PackError(where + ": '" + words[0]
                          + "': the header holds one default command");
        }
        resfile.default_choice = choice;
        continue;
      }
      if (words.size() < 2)
      {
        throw PackError(where + ": '" + words[0] + "' is not 'NUM CHAIN COMMAND'");
      }
      ResfileRule rule;
      rule.where.origin = where;
      std::size_t command_at = 2;
      if (words[0] == "*")
      {
        rule.where.kind = ResidueGroup::Kind::chain;
        rule.where.chain = resfileChain(words[1], where);
      }
      else if (words[1] == "-")
      {
        if (words.size() < 4)
        {
          throw PackError(where + ": '" + line + "' is not 'NUM1 - NUM2 CHAIN COMMAND'");
        }
        const std::string chain = resfileChain(words[3], where);
        rule.where.first = resfileLabel(words[0], chain, where);
        rule.where.last = resfileLabel(words[2], chain, where);
        command_at = 4;
      }
      else
      {
        const std::string chain = resfileChain(words[1], where);
        rule.where.first = resfileLabel(words[0], chain, where);
        rule.where.last = rule.where.first;
      }
      rule.choice = resfileCommand(words, command_at, where);
      resfile.rules.push_back(std::move(rule));
    }
    if (in.bad())
    {
      throw PackError("resfile '" + name + "' cannot be read");
    }
    if (!body)
    {
      throw PackError("resfile '" + name + "' has no 'start' line: its body (NUM CHAIN "
                      "COMMAND lines) follows one");
    }
    return resfile;
  }

  Resfile readResfile(const std::string& path)
  {
    std::ifstream in(path);
    if (!in)
    {
      throw PackError("resfile '" + path + "' cannot be read");
    }
    return parseResfile(in, path);
  }

  namespace
  {
    /// An amino acid that no disulfide or ligand bond holds in place.
    bool freeAminoAcid(const StructureResidue& residue)
    {
      return residue.amino_acid && !residue.disulfide && !residue.ligand_bond;
    }

    using ResidueFilter = std::function<bool(const StructureResidue&)>;

    /** Marks what each residue of a structure may become, the most specific line winning,
        then lists the residues to pack. */
    class PositionPlanner
    {
    public:
      PositionPlanner(const std::vector<StructureResidue>& residues,
                      const std::string& structure_name)
        : residues_(residues), structure_name_(structure_name), slots_(residues.size())
      {
      }

      void markResfile(const Resfile& resfile)
      {
        const TypeChoice fallback = resfile.default_choice.value_or(typesChoice(aminoAcidNames()));
        for (std::size_t k = 0; k < residues_.size(); ++k)
        {
          const StructureResidue& residue = residues_[k];
          if (freeAminoAcid(residue)
              && (fallback.kind == TypeChoice::Kind::types || residue.has_rotamers))
          {
            slots_[k] = {-1, fallback, false, false};
          }
        }
        for (const ResfileRule& rule : resfile.rules)
        {
          assign(rule.where, rule.choice);
        }
      }

      void markLists(const PositionRequest& request)
      {
        TypeChoice native;
        if (request.positions.empty())
        {
          for (std::size_t k = 0; k < residues_.size(); ++k)
          {
            const StructureResidue& residue = residues_[k];
            if (freeAminoAcid(residue) && residue.has_rotamers)
            {
              slots_[k] = {-1, native, false, false};
            }
          }
        }
        const auto repackable = [](const StructureResidue& residue) { return residue.has_rotamers; };
        for (const ResidueGroup& group : request.positions)
        {
          for (const std::size_t k : members(group, repackable))
          {
            Slot& slot = slots_[k];
            slot.level = std::max(slot.level, -1);
            slot.named = slot.named || group.isSingle();
            slot.listed = slot.listed || group.isSingle();
          }
        }
        for (const auto& [group, choice] : request.design)
        {
          assign(group, choice);
        }
      }

      void unmarkFixed(const std::vector<ResidueGroup>& fixed)
      {
        for (const ResidueGroup& group : fixed)
        {
          for (const std::size_t k : members(group, [](const StructureResidue&) { return true; }))
          {
            slots_[k].level = -2;
          }
        }
      }

      std::vector<PlannedPosition> planned() const
      {
        std::vector<PlannedPosition> planned;
        for (std::size_t k = 0; k < residues_.size(); ++k)
        {
          const Slot& slot = slots_[k];
          if (slot.level == -2 || slot.choice.kind == TypeChoice::Kind::fixed)
          {
            continue;
          }
          PlannedPosition position;
          position.residue = k;
          position.named = slot.named;
          if (slot.choice.kind == TypeChoice::Kind::types)
          {
            position.types = slot.choice.types;
            position.designed = true;
          }
          else if (!residues_[k].has_rotamers && !slot.listed)
          {
            continue; // nothing to repack
          }
          else
          {
            position.types = {residues_[k].name};
          }
          planned.push_back(std::move(position));
        }
        return planned;
      }

    private:
      // What a residue may become, and how specific the line was that said so.
      struct Slot
      {
        int level = -2; // -2: nothing said; -1: a default
        TypeChoice choice;
        bool named = false;  // by itself, not as part of a group
        bool listed = false; // by itself in the positions: packed or an error, never skipped
      };

      std::size_t labelIndex(const ResidueLabel& label, const ResidueGroup& group) const
      {
        for (std::size_t k = 0; k < residues_.size(); ++k)
        {
          if (residues_[k].label == label)
          {
            return k;
          }
        }
        throw PackError(group.origin + ": structure file '" + structure_name_
                        + "' has no residue " + label.text());
      }

      // The residues of a group; a group other than one residue takes only those that
      // `fits` accepts.
      std::vector<std::size_t> members(const ResidueGroup& group, const ResidueFilter& fits) const
      {
        std::vector<std::size_t> found;
        if (group.isSingle())
        {
          const std::size_t k = labelIndex(group.first, group);
          if (!residues_[k].amino_acid)
          {
            throw PackError(group.origin + ": residue " + residues_[k].label.text() + " ("
                            + residues_[k].name + ") of '" + structure_name_
                            + "' is not an amino acid");
          }
          found.push_back(k);
          return found;
        }
        std::size_t begin = 0;
        std::size_t end = residues_.size();
        if (group.kind == ResidueGroup::Kind::range)
        {
          begin = labelIndex(group.first, group);
          end = labelIndex(group.last, group) + 1;
          if (end <= begin)
          {
            throw PackError(group.origin + ": range " + group.text() + " ends before it starts");
          }
        }
        bool chain_seen = false;
        for (std::size_t k = begin; k < end; ++k)
        {
          const StructureResidue& residue = residues_[k];
          const bool in_chain =
            group.kind == ResidueGroup::Kind::every
            || residue.label.chain
                 == (group.kind == ResidueGroup::Kind::chain ? group.chain : group.first.chain);
          chain_seen = chain_seen || in_chain;
          if (in_chain && freeAminoAcid(residue) && fits(residue))
          {
            found.push_back(k);
          }
        }
        if (group.kind == ResidueGroup::Kind::chain && !chain_seen)
        {
          throw PackError(group.origin + ": structure file '" + structure_name_ + "' has no chain "
                          + group.text());
        }
        return found;
      }

      void assign(const ResidueGroup& group, const TypeChoice& choice)
      {
        const int level = levelOf(group);
        const auto fits = [&](const StructureResidue& residue) {
          return choice.kind == TypeChoice::Kind::types || residue.has_rotamers;
        };
        for (const std::size_t k : members(group, fits))
        {
          Slot& slot = slots_[k];
          if (slot.level == level)
          {
            throw PackError(group.origin + ": position " + residues_[k].label.text()
                            + " is given twice");
          }
          if (slot.level < level)
          {
            slot = {level, choice, group.isSingle(), slot.listed};
          }
        }
      }

      const std::vector<StructureResidue>& residues_;
      const std::string& structure_name_;
      std::vector<Slot> slots_;
    };
  }

  std::vector<PlannedPosition> planPositions(const PositionRequest& request,
                                             const std::vector<StructureResidue>& residues,
                                             const std::string& structure_name)
  {
    if (request.resfile && (!request.positions.empty() || !request.design.empty()))
    {
      throw PackError("a resfile decides the positions alone: it goes with neither positions "
                      "nor design lists");
    }
    PositionPlanner planner(residues, structure_name);
    if (request.resfile)
    {
      planner.markResfile(*request.resfile);
    }
    else
    {
      planner.markLists(request);
    }
    planner.unmarkFixed(request.fixed);
    return planner.planned();
  }

  PositionRequest readPositionRequest(const PositionTexts& texts, const std::string& prefix)
  {
    PositionRequest request;
    for (const std::string& text : texts.positions)
    {
      request.positions.push_back(parseResidueGroup(text, prefix + "positions"));
    }
    for (const std::string& text : texts.fixed)
    {
      request.fixed.push_back(parseResidueGroup(text, prefix + "fixed"));
    }
    const std::string design = prefix + "design";
    for (const std::string& text : texts.design)
    {
      const auto equals = text.find('=');
      if (equals == std::string::npos)
      {
        throw PackError(design + ": '" + text
                        + "' is not CHAIN:NUM=RES1+RES2 or CHAIN:NUM=LETTERS (for example "
                          "I:53=ARG+LYS, I:53=KR, I:10-20=POLAR)");
      }
      ResidueGroup group = parseResidueGroup(text.substr(0, equals), design);
      TypeChoice types = parseTypeChoice(text.substr(equals + 1), design, text);
      for (const auto& [earlier, allowed] : request.design)
      {
        if (group.kind == earlier.kind && group.chain == earlier.chain
            && group.first == earlier.first && group.last == earlier.last)
        {
          throw PackError(design + ": position " + group.text() + " is given twice");
        }
      }
      request.design.emplace_back(std::move(group), std::move(types));
    }
    if (!texts.resfile.empty())
    {
      if (!texts.positions.empty() || !texts.design.empty())
      {
        throw PackError(prefix + "resfile decides every position: it goes with neither " + prefix
                        + "positions nor " + prefix + "design (" + prefix + "fixed is fine)");
      }
      request.resfile = readResfile(texts.resfile);
    }
    return request;
  }
}
