#include "compactRotamers.h"

#include "compactRotamerFormat.h"
#include "packError.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The blob, placed in the library's read-only data by the generated compactRotamerBlob.cpp.
extern "C" __attribute__((visibility("hidden"))) const unsigned char
  cpair_compact_rotamer_blob_begin[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char
  cpair_compact_rotamer_blob_end[];

namespace cpair::pack
{
  namespace
  {
    namespace format = compact_format;

    // The grid of BALL's bbdep02 library, which backboneBin() reproduces.
    constexpr int kFirstBin = -180;
    constexpr int kBinStep = 10;
    constexpr std::size_t kBinsPerAxis = 37;

    /// A copy of the plain structure at `offset`; the blob is only read through copies.
    template <typename T>
    T readAt(const unsigned char* blob, std::size_t size, std::uint64_t offset, const char* what)
    {
      if (offset > size || size - offset < sizeof(T))
      {
        throw PackError(std::string("compact rotamer blob: ") + what + " lies beyond its end");
      }
      T value;
      std::memcpy(&value, blob + offset, sizeof(T));
      return value;
    }

    bool fits(std::size_t size, std::uint64_t offset, std::uint64_t count, std::size_t element)
    {
      return offset <= size && count <= (size - offset) / element;
    }

    /// A NUL-padded name field as a string.
    template <std::size_t N>
    std::string nameOf(const char (&field)[N])
    {
      return std::string(field, std::find(field, field + N, '\0'));
    }
  }

  int backboneBin(double degrees)
  {
    if (!std::isfinite(degrees))
    {
      throw PackError("backbone angle " + std::to_string(degrees) + " is not a finite number");
    }
    // BALL answers for |angle| < 185 only; beyond that the angle is wrapped, which lands on
    // the same rotamers since the 180 and -180 bins of the library are equal.
    if (std::abs(degrees) >= 185.0)
    {
      degrees = std::fmod(degrees + 180.0, 360.0);
      degrees += degrees < 0.0 ? 180.0 : -180.0;
    }
    return static_cast<int>(std::round(degrees / kBinStep)) * kBinStep;
  }

  CompactRotamerLibrary::CompactRotamerLibrary(const unsigned char* blob, std::size_t size,
                                               const std::string& library)
      : blob_(blob), size_(size), name_(library)
  {
    const auto header = readAt<format::BlobHeader>(blob, size, 0, "the header");
    if (std::memcmp(header.magic, format::kMagic, sizeof(header.magic)) != 0)
    {
      throw PackError("compact rotamer blob: not a compact rotamer library");
    }
    if (header.byte_order_mark != format::kByteOrderMark)
    {
      throw PackError("compact rotamer blob: written on a machine of another byte order");
    }
    if (header.format_version != format::kFormatVersion
        || header.record_size != sizeof(format::RotamerRecord))
    {
      throw PackError("compact rotamer blob: format version "
                      + std::to_string(header.format_version) + ", this code reads version "
                      + std::to_string(format::kFormatVersion) + " (a stale build?)");
    }
    if (header.total_size != size)
    {
      throw PackError("compact rotamer blob: " + std::to_string(size)
                      + " bytes where its header says " + std::to_string(header.total_size));
    }
    if (!fits(size, sizeof(header), header.library_count, sizeof(format::LibraryEntry)))
    {
      throw PackError("compact rotamer blob: its library table lies beyond its end");
    }
    bool found = false;
    format::LibraryEntry entry{};
    for (std::uint32_t k = 0; k < header.library_count && !found; ++k)
    {
      entry = readAt<format::LibraryEntry>(blob, size, sizeof(header) + k * sizeof(entry),
                                           "a library entry");
      found = nameOf(entry.name) == library;
    }
    if (!found)
    {
      throw PackError("compact rotamer blob: no rotamer library '" + library + "'");
    }
    backbone_dependent_ = entry.backbone_dependent != 0;
    first_angle_ = entry.first_angle;
    step_ = static_cast<int>(entry.step);
    bins_per_axis_ = entry.bins_per_axis;
    const bool grid_known = backbone_dependent_
                              ? first_angle_ == kFirstBin && step_ == kBinStep
                                  && bins_per_axis_ == kBinsPerAxis
                              : bins_per_axis_ == 1;
    if (!grid_known)
    {
      throw PackError("compact rotamer blob: library '" + library
                      + "' has a phi/psi grid other than BALL's");
    }
    if (!fits(size, entry.residue_table_offset, entry.residue_count,
              sizeof(format::ResidueEntry)))
    {
      throw PackError("compact rotamer blob: the residue table of '" + library
                      + "' lies beyond its end");
    }
    const std::size_t bins = bins_per_axis_ * bins_per_axis_;
    for (std::uint32_t k = 0; k < entry.residue_count; ++k)
    {
      const auto residue = readAt<format::ResidueEntry>(
        blob, size, entry.residue_table_offset + k * sizeof(format::ResidueEntry),
        "a residue entry");
      if (!fits(size, residue.bin_starts_offset, bins + 1, sizeof(std::uint32_t))
          || !fits(size, residue.rotamers_offset, residue.rotamer_count,
                   sizeof(format::RotamerRecord))
          || residue.torsions > 4)
      {
        throw PackError("compact rotamer blob: broken table of " + nameOf(residue.name));
      }
      // The bin starts are checked once here (a few kB per residue), so that a lookup can
      // trust them.
      std::uint32_t previous = 0;
      for (std::size_t bin = 0; bin <= bins; ++bin)
      {
        std::uint32_t start = 0;
        std::memcpy(&start, blob + residue.bin_starts_offset + bin * sizeof(start), sizeof(start));
        if ((bin == 0 && start != 0) || start < previous || start > residue.rotamer_count
            || (bin == bins && start != residue.rotamer_count))
        {
          throw PackError("compact rotamer blob: broken bins of " + nameOf(residue.name)
                          + " in " + library);
        }
        previous = start;
      }
      residues_.push_back(Residue{nameOf(residue.name), residue.torsions, residue.rotamer_count,
                                  static_cast<std::size_t>(residue.bin_starts_offset),
                                  static_cast<std::size_t>(residue.rotamers_offset)});
    }
  }

  CompactRotamerLibrary CompactRotamerLibrary::embedded(const std::string& library)
  {
    const RotamerBlob blob = embeddedRotamerBlob();
    return CompactRotamerLibrary(blob.data, blob.size, library);
  }

  bool CompactRotamerLibrary::backboneDependent() const
  {
    return backbone_dependent_;
  }

  std::vector<std::string> CompactRotamerLibrary::residueNames() const
  {
    std::vector<std::string> names;
    for (const Residue& residue : residues_)
    {
      names.push_back(residue.name);
    }
    return names;
  }

  const CompactRotamerLibrary::Residue*
  CompactRotamerLibrary::findResidue(const std::string& residue) const
  {
    for (const Residue& candidate : residues_)
    {
      if (candidate.name == residue)
      {
        return &candidate;
      }
    }
    return nullptr;
  }

  bool CompactRotamerLibrary::hasRotamers(const std::string& residue) const
  {
    return findResidue(residue) != nullptr;
  }

  CompactRotamerSet CompactRotamerLibrary::rotamers(const std::string& residue, double phi,
                                                    double psi) const
  {
    const Residue* entry = findResidue(residue);
    if (entry == nullptr)
    {
      throw PackError("rotamer library " + name_ + " has no rotamers of " + residue);
    }
    CompactRotamerSet set;
    set.library = name_;
    set.residue = residue;
    set.torsions = entry->torsions;
    set.backbone_dependent = backbone_dependent_;
    std::size_t bin = 0;
    if (backbone_dependent_)
    {
      set.phi = backboneBin(phi);
      set.psi = backboneBin(psi);
      bin = static_cast<std::size_t>((set.phi - first_angle_) / step_) * bins_per_axis_
            + static_cast<std::size_t>((set.psi - first_angle_) / step_);
    }
    // Bounds were checked when the view was made.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::memcpy(&begin, blob_ + entry->bin_starts_offset + bin * sizeof(begin), sizeof(begin));
    std::memcpy(&end, blob_ + entry->bin_starts_offset + (bin + 1) * sizeof(end), sizeof(end));
    set.rotamers.reserve(end - begin);
    for (std::uint32_t k = begin; k < end; ++k)
    {
      format::RotamerRecord record;
      std::memcpy(&record, blob_ + entry->rotamers_offset + k * sizeof(record), sizeof(record));
      CompactRotamer rotamer;
      rotamer.probability = record.probability;
      for (std::size_t t = 0; t < 4; ++t)
      {
        rotamer.chi[t] = record.chi[t];
        rotamer.sd[t] = record.sd[t];
      }
      set.rotamers.push_back(rotamer);
    }
    return set;
  }

  RotamerBlob embeddedRotamerBlob()
  {
    return RotamerBlob{cpair_compact_rotamer_blob_begin,
                       static_cast<std::size_t>(cpair_compact_rotamer_blob_end
                                                - cpair_compact_rotamer_blob_begin)};
  }
}
