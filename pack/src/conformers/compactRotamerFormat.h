#ifndef CPAIR_PACK_COMPACTROTAMERFORMAT_H
#define CPAIR_PACK_COMPACTROTAMERFORMAT_H

// The binary form of BALL's Dunbrack rotamer libraries that the build writes (the converter in
// pack/tools) and the packing library embeds and reads. One blob holds several libraries; all
// numbers are in the byte order of the machine that built it, offsets count from the blob's
// first byte. Layout:
//   BlobHeader
//   LibraryEntry[library_count]
//   per library: ResidueEntry[residue_count], then the bin starts of every residue
//     (uint32[bins_per_axis^2 + 1] each, rotamer indices relative to the residue's first
//     rotamer), then all rotamer records (RotamerRecord), residue by residue, bin by bin, each
//     bin most probable first in BALL's sorted order.
// Bins are phi-major: bin = phi_index * bins_per_axis + psi_index, angle = first_angle +
// index * step. A backbone-independent library has one bin.
// Change kFormatVersion whenever any of this changes.

#include <cstdint>

namespace cpair::pack::compact_format
{
  constexpr char kMagic[8] = {'C', 'P', 'R', 'O', 'T', 'L', 'I', 'B'};
  constexpr std::uint32_t kFormatVersion = 2;
  constexpr std::uint32_t kByteOrderMark = 0x01020304U;
  /// Blocks start at multiples of this, so that records can be read in place.
  constexpr std::uint32_t kAlignment = 64;

  struct BlobHeader
  {
    char magic[8];
    std::uint32_t format_version;
    std::uint32_t byte_order_mark;
    std::uint32_t record_size;   ///< sizeof(RotamerRecord)
    std::uint32_t library_count;
    std::uint64_t total_size;    ///< bytes of the whole blob
  };

  struct LibraryEntry
  {
    char name[8];                      ///< "bbdep", "bbind", NUL-padded
    std::uint32_t backbone_dependent;  ///< 0 or 1
    std::int32_t first_angle;          ///< degrees of bin index 0
    std::uint32_t step;                ///< degrees between bins
    std::uint32_t bins_per_axis;
    std::uint32_t residue_count;
    std::uint32_t rotamer_count;
    std::uint64_t residue_table_offset;
  };

  struct ResidueEntry
  {
    char name[4];                  ///< three-letter code, NUL-padded
    std::uint32_t torsions;        ///< side-chain torsions BALL gives the residue
    std::uint32_t rotamer_count;
    std::uint32_t reserved;
    std::uint64_t bin_starts_offset;
    std::uint64_t rotamers_offset;
  };

  struct RotamerRecord
  {
    float probability;
    float chi[4];  ///< degrees; 0 beyond the residue's torsions
    float sd[4];   ///< standard deviations of chi, degrees
  };

  static_assert(sizeof(BlobHeader) == 32, "the header is part of the file format");
  static_assert(sizeof(LibraryEntry) == 40, "the library entry is part of the file format");
  static_assert(sizeof(ResidueEntry) == 32, "the residue entry is part of the file format");
  static_assert(sizeof(RotamerRecord) == 36, "the record is part of the file format");
}

#endif // CPAIR_PACK_COMPACTROTAMERFORMAT_H
