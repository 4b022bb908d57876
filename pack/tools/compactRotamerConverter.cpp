// Writes the compact rotamer blob from BALL's Dunbrack text libraries at build time.
//
//   cpair_compact_rotamers OUTPUT NAME=TEXT_FILE...     (NAME: bbdep or bbind)
//
// BALL's own RotamerLibrary reads each file and sorts it: its probabilities, chi angles, number
// of torsions and order (ties included) are what the packing code gets today, so they are taken
// from it unchanged. BALL keeps no standard deviations; those come from this file's own parse
// of the same lines, matched to BALL's rotamers through the permutation BALL's sort applies.
// Every step is checked against BALL, and any disagreement stops the build.
// BALL_DATA_PATH must point at BALL's data folder (its fragment database).

#include "compactRotamerFormat.h"

#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace
{
  namespace format = cpair::pack::compact_format;

  // The grid convert() demands of every residue in the backbone-dependent library. An axis angle
  // is kFirstAngle + index * kStep, so index 0 is -180, 18 is 0 and 36 is 180. writeBlob() stores
  // these three numbers in the library entry, so a change here changes the blob as well.
  constexpr int kFirstAngle = -180;
  constexpr int kStep = 10;
  constexpr int kBinsPerAxis = 37; // -180 ... 180: BALL keeps both ends as bins of their own

  /// One rotamer line of a text library, in file order.
  struct TextRotamer
  {
    // A fraction, not a percentage, in both libraries, so that sameRotamer() can compare it with
    // BALL's P directly.
    double probability = 0.0;
    // Entries beyond the residue's own torsions stay 0 in the backbone-independent parse, and
    // sameRotamer() compares them all the same.
    std::array<double, 4> chi{};
    // Standard deviations, index by index with chi. They are the only rotamer values that reach
    // the blob from this parse and not from BALL.
    std::array<double, 4> sd{};
  };

  /// (residue, phi, psi); phi = psi = 0 in the backbone-independent library.
  using BinKey = std::tuple<std::string, int, int>;
  using TextLibrary = std::map<BinKey, std::vector<TextRotamer>>;

  [[noreturn]] void fail(const std::string& message)
  {
    throw std::runtime_error(message);
  }

  // Exactly three upper-case letters. The backbone-independent parser relies on this to tell
  // rotamer lines from prose. The lambda takes unsigned char because std::isupper is undefined for
  // negative values.
  bool isResidueCode(const std::string& token)
  {
    return token.size() == 3
           && std::all_of(token.begin(), token.end(),
                          [](unsigned char c) { return std::isupper(c) != 0; });
  }

  std::vector<std::string> tokens(const std::string& line)
  {
    // Stream extraction splits at any run of white space and drops a trailing carriage return. A
    // blank line gives an empty vector, and no token is ever empty.
    std::istringstream stream(line);
    std::vector<std::string> result;
    for (std::string token; stream >> token;)
    {
      result.push_back(token);
    }
    return result;
  }

  // Accepts a token only if all of it is a number. std::stod stops quietly at the first character
  // it can't use: "12abc" gives 12 with used = 2, which differs from the size 5 and fails. The
  // token must not be empty, which tokens() ensures.
  double number(const std::string& token, const std::string& where)
  {
    std::size_t used = 0;
    double value = 0.0;
    try
    {
      value = std::stod(token, &used);
    }
    catch (const std::exception&)
    {
      used = 0;
    }
    if (used != token.size())
    {
      fail(where + ": '" + token + "' is not a number");
    }
    return value;
  }

  /** bbdep02 lines: RES PHI PSI COUNT R1 R2 R3 R4 P CHI1..CHI4 SD1..SD4. */
  TextLibrary parseBackboneDependent(const std::string& path)
  {
    std::ifstream file(path);
    if (!file)
    {
      fail("cannot read " + path);
    }
    TextLibrary library;
    std::string line;
    for (std::size_t line_number = 1; std::getline(file, line); ++line_number)
    {
      const std::vector<std::string> fields = tokens(line);
      if (fields.empty())
      {
        continue;
      }
      const std::string where = path + ":" + std::to_string(line_number);
      // One name, two angles, a count, four rotamer numbers, a probability, four chi angles and
      // four deviations make 17 fields. Other than blank lines, nothing else is tolerated here, in
      // contrast to the backbone-independent file.
      if (fields.size() != 17 || !isResidueCode(fields[0]))
      {
        fail(where + ": not a rotamer line of the backbone-dependent library");
      }
      TextRotamer rotamer;
      rotamer.probability = number(fields[8], where);
      for (std::size_t k = 0; k < 4; ++k)
      {
        rotamer.chi[k] = number(fields[9 + k], where);
        rotamer.sd[k] = number(fields[13 + k], where);
      }
      // The cast drops any fraction. Angles that are off the grid are not refused here; convert()
      // notices them when its walk over the grid finds fewer rotamers than the residue has.
      const int phi = static_cast<int>(number(fields[1], where));
      const int psi = static_cast<int>(number(fields[2], where));
      // File order within a bin must be kept: convert() compares line k with BALL's loaded rotamer
      // k, and the sort permutation indexes this vector.
      library[{fields[0], phi, psi}].push_back(rotamer);
    }
    return library;
  }

  /** bbind02 rotamer lines: RES R1 R2 R3 R4 N(R1) N(R1234) P% SIG P(R234|R1)% SIG, then CHI SD
      for each torsion of the residue; everything else in the file is commentary. */
  TextLibrary parseBackboneIndependent(const std::string& path)
  {
    std::ifstream file(path);
    if (!file)
    {
      fail("cannot read " + path);
    }
    TextLibrary library;
    std::string line;
    for (std::size_t line_number = 1; std::getline(file, line); ++line_number)
    {
      const std::vector<std::string> fields = tokens(line);
      // Eleven leading fields and at least one CHI SD pair make 13, and what follows the eleven
      // must come in pairs. Lines of another shape are skipped without an error; a rotamer line
      // lost that way shows up when convert() compares the counts with BALL's.
      if (fields.size() < 13 || !isResidueCode(fields[0]) || (fields.size() - 11) % 2 != 0)
      {
        continue;
      }
      const std::string where = path + ":" + std::to_string(line_number);
      const std::size_t torsions = (fields.size() - 11) / 2;
      // TextRotamer has room for four torsions, so a longer line would write past the end of its
      // arrays.
      if (torsions > 4)
      {
        fail(where + ": more than four chi angles");
      }
      TextRotamer rotamer;
      // The file gives per cent: 56.7 becomes 0.567.
      rotamer.probability = number(fields[7], where) / 100.0;
      for (std::size_t k = 0; k < torsions; ++k)
      {
        // Angle and deviation alternate from field 11 on: torsion 0 is at 11 and 12, torsion 1 at
        // 13 and 14.
        rotamer.chi[k] = number(fields[11 + 2 * k], where);
        rotamer.sd[k] = number(fields[12 + 2 * k], where);
      }
      library[{fields[0], 0, 0}].push_back(rotamer);
    }
    return library;
  }

  // The tolerance absorbs the rounding of a decimal to float. A NaN on either side compares false
  // and so counts as a difference.
  bool close(double text, float ball, double tolerance)
  {
    return std::abs(text - static_cast<double>(ball)) <= tolerance;
  }

  /// Whether BALL's rotamer is the text line (BALL parses the same decimals into floats).
  bool sameRotamer(const TextRotamer& text, const BALL::Rotamer& ball)
  {
    // Floats near 180 are about 0.000015 apart, so 1e-3 leaves ample room for rounding while still
    // telling printed angles apart. All four angles must agree, including the ones a short side
    // chain doesn't have.
    return close(text.probability, ball.P, 1e-6) && close(text.chi[0], ball.chi1, 1e-3)
           && close(text.chi[1], ball.chi2, 1e-3) && close(text.chi[2], ball.chi3, 1e-3)
           && close(text.chi[3], ball.chi4, 1e-3);
  }

  // Exact comparison is right here: both sides are BALL's own floats, before and after its sort,
  // with no arithmetic in between.
  bool identical(const BALL::Rotamer& a, const BALL::Rotamer& b)
  {
    return a.P == b.P && a.chi1 == b.chi1 && a.chi2 == b.chi2 && a.chi3 == b.chi3
           && a.chi4 == b.chi4;
  }

  /** Where BALL's sort sends each rotamer: entry k is the load-order index of the rotamer that
      sort() puts at k. BALL's own sort runs on stand-ins of the same probabilities that carry
      their index, so ties come out exactly as in BALL's library. */
  std::vector<std::size_t> sortPermutation(const std::vector<BALL::Rotamer>& loaded)
  {
    BALL::ResidueRotamerSet stand_ins;
    for (std::size_t k = 0; k < loaded.size(); ++k)
    {
      // The load index travels in chi1. A float holds whole numbers exactly up to 16777216, so the
      // cast back below loses nothing. If the sort ranks the highest probability first, loaded
      // probabilities 0.2, 0.5, 0.3 give the permutation 1, 2, 0.
      stand_ins.addRotamer(BALL::Rotamer(loaded[k].P, static_cast<float>(k)));
    }
    stand_ins.sort();
    std::vector<std::size_t> permutation;
    for (const BALL::Rotamer& stand_in : stand_ins)
    {
      permutation.push_back(static_cast<std::size_t>(stand_in.chi1));
    }
    return permutation;
  }

  /// A library as it goes into the blob.
  struct ConvertedResidue
  {
    std::string name;
    std::uint32_t torsions = 0;
    // Running totals: the records of bin b are those from bin_starts[b] up to, but not including,
    // bin_starts[b + 1]. The full grid needs 37 * 37 + 1 = 1370 entries, the backbone-independent
    // library 2.
    std::vector<std::uint32_t> bin_starts; // bins + 1
    // Bin after bin in the order of bin_starts, and within a bin in the order of BALL's sort.
    std::vector<format::RotamerRecord> records;
  };

  struct ConvertedLibrary
  {
    std::string name;
    bool backbone_dependent = false;
    std::vector<ConvertedResidue> residues;
  };

  // Looks up BALL's set for a key of the text library and turns a missing one into an error, so
  // callers get a reference they needn't test. In the backbone-independent case the zero angles of
  // the key are ignored.
  BALL::ResidueRotamerSet& setOf(BALL::RotamerLibrary& library, bool backbone_dependent,
                                 const BinKey& key)
  {
    const auto& [name, phi, psi] = key;
    BALL::ResidueRotamerSet* set =
      backbone_dependent
        ? library.getRotamerSet(name, static_cast<float>(phi), static_cast<float>(psi))
        : library.getRotamerSet(BALL::String(name));
    if (set == nullptr)
    {
      fail("BALL's library has no set of " + name + " at " + std::to_string(phi) + "/"
           + std::to_string(psi));
    }
    return *set;
  }

  ConvertedLibrary convert(const std::string& library_name, const std::string& path,
                           const BALL::FragmentDB& fragments)
  {
    const bool backbone_dependent = library_name == "bbdep";
    const TextLibrary text =
      backbone_dependent ? parseBackboneDependent(path) : parseBackboneIndependent(path);

    BALL::RotamerLibrary ball(path, fragments);
    // BALL judges the kind of library from the file, while this program takes it from the NAME on
    // the command line. The two must agree before the matching lookup in setOf() makes sense.
    if (ball.isBackboneDependent() != backbone_dependent)
    {
      fail(path + ": BALL reads it as " + (ball.isBackboneDependent() ? "" : "not ")
           + "backbone-dependent");
    }
    std::size_t text_rotamers = 0;
    for (const auto& [key, rotamers] : text)
    {
      text_rotamers += rotamers.size();
    }
    // The loop below visits only keys that the text parse found, so a set that BALL alone has
    // would go unnoticed without this count.
    if (ball.getNumberOfRotamerSets() != text.size() || ball.getNumberOfRotamers() != text_rotamers)
    {
      fail(path + ": BALL reads " + std::to_string(ball.getNumberOfRotamerSets()) + " sets of "
           + std::to_string(ball.getNumberOfRotamers()) + " rotamers, this parse "
           + std::to_string(text.size()) + " of " + std::to_string(text_rotamers));
    }

    // BALL's load order must be the file order, line by line; then BALL's sort is replayed.
    std::map<BinKey, std::vector<std::size_t>> permutations;
    // Copies, because ball.sort() reorders the library and the check after it still needs the load
    // order.
    std::map<BinKey, std::vector<BALL::Rotamer>> loaded_rotamers;
    for (const auto& [key, rotamers] : text)
    {
      const BALL::ResidueRotamerSet& set = setOf(ball, backbone_dependent, key);
      const std::vector<BALL::Rotamer>& loaded =
        loaded_rotamers[key] = std::vector<BALL::Rotamer>(set.begin(), set.end());
      bool same = loaded.size() == rotamers.size();
      // With unequal sizes the loop never starts, so neither vector is read past its end. It stops
      // at the first difference.
      for (std::size_t k = 0; same && k < loaded.size(); ++k)
      {
        same = sameRotamer(rotamers[k], loaded[k]);
      }
      if (!same)
      {
        fail(path + ": BALL's rotamers of " + std::get<0>(key) + " at "
             + std::to_string(std::get<1>(key)) + "/" + std::to_string(std::get<2>(key))
             + " differ from the file's lines");
      }
      permutations[key] = sortPermutation(loaded);
    }
    // From here on setOf() gives sorted sets, while `text` and loaded_rotamers stay in load order;
    // the permutation links the two.
    ball.sort();

    std::map<std::string, ConvertedResidue> residues;
    for (const auto& [key, rotamers] : text)
    {
      const std::string& name = std::get<0>(key);
      const BALL::ResidueRotamerSet& set = setOf(ball, backbone_dependent, key);
      const std::vector<std::size_t>& permutation = permutations.at(key);
      const std::vector<BALL::Rotamer>& loaded = loaded_rotamers.at(key);
      ConvertedResidue& residue = residues[name];
      const auto torsions = static_cast<std::uint32_t>(set.getNumberOfTorsions());
      // An empty name marks an entry that residues[name] has just created, since parsed names have
      // three letters. Later bins must repeat its torsion count, as the blob holds one count per
      // residue.
      if (residue.name.empty())
      {
        residue.name = name;
        residue.torsions = torsions;
      }
      else if (residue.torsions != torsions)
      {
        fail(path + ": BALL gives " + name + " different numbers of torsions in different bins");
      }
      if (set.getNumberOfRotamers() != permutation.size())
      {
        fail(path + ": BALL's sort changed the size of a set of " + name);
      }
      for (std::size_t k = 0; k < permutation.size(); ++k)
      {
        const BALL::Rotamer& sorted = set.getRotamer(static_cast<BALL::Position>(k));
        if (!identical(sorted, loaded[permutation[k]]))
        {
          fail(path + ": BALL's sorted library of " + name
               + " is not the sort of its loaded one that was replayed");
        }
        format::RotamerRecord record{};
        record.probability = sorted.P;
        record.chi[0] = sorted.chi1;
        record.chi[1] = sorted.chi2;
        record.chi[2] = sorted.chi3;
        record.chi[3] = sorted.chi4;
        for (std::size_t t = 0; t < 4; ++t)
        {
          record.sd[t] = static_cast<float>(rotamers[permutation[k]].sd[t]);
        }
        residue.records.push_back(record);
      }
    }

    // Bins in phi-major order; std::map ordered the keys that way already, check all are there.
    ConvertedLibrary converted;
    converted.name = library_name;
    converted.backbone_dependent = backbone_dependent;
    const int bins_per_axis = backbone_dependent ? kBinsPerAxis : 1;
    for (auto& [name, residue] : residues)
    {
      // Sums the bin sizes: bins of 3, 3 and 2 rotamers give the starts 0, 3, 6 and the final 8.
      std::uint32_t start = 0;
      for (int phi_index = 0; phi_index < bins_per_axis; ++phi_index)
      {
        for (int psi_index = 0; psi_index < bins_per_axis; ++psi_index)
        {
          const BinKey key = backbone_dependent
                               ? BinKey{name, kFirstAngle + phi_index * kStep,
                                        kFirstAngle + psi_index * kStep}
                               : BinKey{name, 0, 0};
          const auto found = text.find(key);
          // A bin's place is implied by its angles alone: phi -170, psi -180 is bin 1 * 37 + 0 =
          // 37. A gap would shift all the bins after it, so a missing one is an error.
          if (found == text.end())
          {
            fail(path + ": " + name + " lacks the bin " + std::to_string(std::get<1>(key)) + "/"
                 + std::to_string(std::get<2>(key)));
          }
          residue.bin_starts.push_back(start);
          start += static_cast<std::uint32_t>(found->second.size());
        }
      }
      residue.bin_starts.push_back(start);
      // Rotamers under a key such as phi -175 are in the records but are never met on the grid,
      // which leaves the total short.
      if (start != residue.records.size())
      {
        fail(path + ": " + name + " has rotamers outside the bins of the grid");
      }
      converted.residues.push_back(std::move(residue));
    }
    return converted;
  }

  /// Appends bytes, padding blocks to the format's alignment.
  class BlobWriter
  {
  public:
    std::uint64_t align()
    {
      // Rounds the size up to the next multiple and fills with zero bytes; a size that is already
      // a multiple stays. With an alignment of 16, for example, 50 would become 64.
      bytes_.resize((bytes_.size() + format::kAlignment - 1) / format::kAlignment
                    * format::kAlignment);
      return bytes_.size();
    }

    // Copies the value's bytes as they lie in memory, so T must be trivially copyable and numbers
    // get the build machine's byte order. The offset returned is what put() needs to fill in a
    // placeholder later.
    template <typename T>
    std::uint64_t append(const T& value)
    {
      const std::uint64_t at = bytes_.size();
      const auto* raw = reinterpret_cast<const char*>(&value);
      bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
      return at;
    }

    // Overwrites bytes that append() has already written; at + sizeof(T) must not exceed the
    // current size.
    template <typename T>
    void put(std::uint64_t at, const T& value)
    {
      std::memcpy(bytes_.data() + at, &value, sizeof(T));
    }

    std::vector<char>& bytes() { return bytes_; }

  private:
    std::vector<char> bytes_;
  };

  template <std::size_t N>
  void copyName(char (&target)[N], const std::string& name)
  {
    // At least one byte stays free for a terminating zero: an array of 8 takes names of up to 7
    // characters.
    if (name.size() >= N)
    {
      fail("name '" + name + "' too long for the format");
    }
    std::memset(target, 0, N);
    std::memcpy(target, name.data(), name.size());
  }

  // Tables come before the data they point to, so they are appended empty first and overwritten
  // with put() once the offsets and counts are known. The order in the blob is the header, all
  // library entries, then for each library its residue table, bin starts and records.
  std::vector<char> writeBlob(const std::vector<ConvertedLibrary>& libraries)
  {
    BlobWriter blob;
    format::BlobHeader header{};
    std::memcpy(header.magic, format::kMagic, sizeof(header.magic));
    header.format_version = format::kFormatVersion;
    header.byte_order_mark = format::kByteOrderMark;
    header.record_size = sizeof(format::RotamerRecord);
    header.library_count = static_cast<std::uint32_t>(libraries.size());
    blob.append(header);

    std::vector<std::uint64_t> library_at;
    for (std::size_t k = 0; k < libraries.size(); ++k)
    {
      library_at.push_back(blob.append(format::LibraryEntry{}));
    }
    for (std::size_t k = 0; k < libraries.size(); ++k)
    {
      const ConvertedLibrary& library = libraries[k];
      format::LibraryEntry entry{};
      copyName(entry.name, library.name);
      entry.backbone_dependent = library.backbone_dependent ? 1 : 0;
      // The backbone-independent library is described as a grid of one bin at angle 0 with step 0.
      entry.first_angle = library.backbone_dependent ? kFirstAngle : 0;
      entry.step = library.backbone_dependent ? kStep : 0;
      entry.bins_per_axis = library.backbone_dependent ? kBinsPerAxis : 1;
      entry.residue_count = static_cast<std::uint32_t>(library.residues.size());
      entry.residue_table_offset = blob.align();

      std::vector<std::uint64_t> residue_at;
      for (std::size_t r = 0; r < library.residues.size(); ++r)
      {
        residue_at.push_back(blob.append(format::ResidueEntry{}));
      }
      // All bin starts first, then all records: opening a library reads one small block, and
      // a lookup one bin's records, instead of pages spread over the whole library.
      std::vector<format::ResidueEntry> residue_entries(library.residues.size());
      for (std::size_t r = 0; r < library.residues.size(); ++r)
      {
        const ConvertedResidue& residue = library.residues[r];
        format::ResidueEntry& residue_entry = residue_entries[r];
        copyName(residue_entry.name, residue.name);
        residue_entry.torsions = residue.torsions;
        residue_entry.rotamer_count = static_cast<std::uint32_t>(residue.records.size());
        // The first start is appended on its own because its offset is the one to keep; the others
        // follow without gaps. front() is valid because convert() gives each residue at least two
        // starts.
        residue_entry.bin_starts_offset = blob.append(residue.bin_starts.front());
        for (std::size_t bin = 1; bin < residue.bin_starts.size(); ++bin)
        {
          blob.append(residue.bin_starts[bin]);
        }
      }
      std::uint32_t rotamer_count = 0;
      for (std::size_t r = 0; r < library.residues.size(); ++r)
      {
        format::ResidueEntry& residue_entry = residue_entries[r];
        // Only the start of each residue's records is aligned. Within it they are contiguous, so
        // bin b begins bin_starts[b] records after this offset.
        residue_entry.rotamers_offset = blob.align();
        for (const format::RotamerRecord& record : library.residues[r].records)
        {
          blob.append(record);
        }
        blob.put(residue_at[r], residue_entry);
        rotamer_count += residue_entry.rotamer_count;
      }
      entry.rotamer_count = rotamer_count;
      blob.put(library_at[k], entry);
    }
    // The final padding counts towards the size. The header at offset 0 was written without it and
    // is replaced as the last step.
    header.total_size = blob.align();
    blob.put(0, header);
    // bytes() returns a reference, so without std::move the whole blob would be copied.
    return std::move(blob.bytes());
  }

  void writeFile(const std::string& path, const std::vector<char>& bytes)
  {
    // Written beside the target and renamed: an interrupted build leaves no half blob behind.
    const std::string partial = path + ".partial";
    {
      std::ofstream file(partial, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file)
      {
        fail("cannot write " + partial);
      }
    }
    // The partial file is in the target's own directory, so the rename stays within one file
    // system; on POSIX it replaces an existing target in one step.
    if (std::rename(partial.c_str(), path.c_str()) != 0)
    {
      fail("cannot rename " + partial + " to " + path);
    }
  }
}

// Returns 2 for wrong usage, 1 for a failed conversion and 0 on success.
int main(int argc, char** argv)
{
  if (argc < 3)
  {
    std::cerr << "usage: " << argv[0] << " OUTPUT NAME=TEXT_LIBRARY...  (NAME: bbdep, bbind)\n";
    return 2;
  }
  try
  {
    const BALL::FragmentDB fragments("");
    std::vector<ConvertedLibrary> libraries;
    for (int k = 2; k < argc; ++k)
    {
      const std::string argument = argv[k];
      const auto equals = argument.find('=');
      const std::string name = argument.substr(0, equals);
      // Without '=' the name is the whole argument and the npos test rejects it. The split is at
      // the first '=', so the path may contain others.
      if (equals == std::string::npos || (name != "bbdep" && name != "bbind"))
      {
        fail("'" + argument + "' is not bbdep=FILE or bbind=FILE");
      }
      libraries.push_back(convert(name, argument.substr(equals + 1), fragments));
    }
    // Reached only when every library has been converted, so a failed conversion leaves an
    // existing output file as it was.
    writeFile(argv[1], writeBlob(libraries));
  }
  catch (const std::exception& error)
  {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
