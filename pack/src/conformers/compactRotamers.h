#ifndef CPAIR_PACK_COMPACTROTAMERS_H
#define CPAIR_PACK_COMPACTROTAMERS_H

// BALL's Dunbrack rotamer libraries (bbdep02, bbind02) in the compact form the build writes
// and embeds in the packing library: a lookup reads only the few pages it touches, instead of
// parsing 50 MB of text per run. The rotamers, their order and BALL's phi/psi bins are those of
// BALL's sorted RotamerLibrary; the chi standard deviations come from the same text lines.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// One rotamer: probability, chi1..chi4 and their standard deviations (degrees).
  struct CompactRotamer
  {
    float probability = 0.0F;
    std::array<float, 4> chi{}; ///< 0 beyond the residue's torsions
    std::array<float, 4> sd{};  ///< 0 beyond the residue's torsions
  };

  /// The rotamers of one residue type in one bin of a library, most probable first.
  struct CompactRotamerSet
  {
    std::string library;  ///< "bbdep" or "bbind"
    std::string residue;  ///< three-letter code
    std::size_t torsions = 0;
    bool backbone_dependent = false;
    int phi = 0;          ///< the bin's phi, degrees (backbone-dependent only)
    int psi = 0;          ///< the bin's psi, degrees (backbone-dependent only)
    std::vector<CompactRotamer> rotamers;
  };

  /** The bin angle (a multiple of 10 degrees in [-180, 180]) that BALL's backbone-dependent
      library uses for an angle in degrees: the nearest one, halves away from zero (5 -> 10,
      -175 -> -180), and 180 and -180 as bins of their own. Angles BALL finds no bin for
      (|angle| >= 185) are first wrapped into [-180, 180). Throws PackError when not finite. */
  int backboneBin(double degrees);

  /// One library of a compact rotamer blob; a cheap view that validates the blob's header.
  class CompactRotamerLibrary
  {
  public:
    /** The library `library` ("bbdep" or "bbind") of a blob in memory, which must outlive the
        view. Throws PackError when the blob is not one of this format version or holds no
        such library. */
    CompactRotamerLibrary(const unsigned char* blob, std::size_t size, const std::string& library);

    /// The library as embedded in the packing library.
    static CompactRotamerLibrary embedded(const std::string& library);

    const std::string& name() const { return name_; }
    bool backboneDependent() const;

    /// The residue types the library has rotamers for, alphabetically.
    std::vector<std::string> residueNames() const;

    /// Whether the library has rotamers of the residue type `residue` (e.g. not of ALA, GLY).
    bool hasRotamers(const std::string& residue) const;

    /** The rotamers of `residue` at backbone angles phi/psi (degrees, binned as backboneBin()
        does; a backbone-independent library ignores them). Throws PackError when the library
        has no rotamers of `residue` or the blob's tables are broken. */
    CompactRotamerSet rotamers(const std::string& residue, double phi = 0.0,
                               double psi = 0.0) const;

  private:
    struct Residue
    {
      std::string name;
      std::size_t torsions = 0;
      std::size_t rotamer_count = 0;
      std::size_t bin_starts_offset = 0;
      std::size_t rotamers_offset = 0;
    };

    const Residue* findResidue(const std::string& residue) const;

    const unsigned char* blob_;
    std::size_t size_;
    std::string name_;
    bool backbone_dependent_ = false;
    int first_angle_ = 0;
    int step_ = 0;
    std::size_t bins_per_axis_ = 1;
    std::vector<Residue> residues_;
  };

  /// The bytes of the compact rotamer blob embedded in the packing library.
  struct RotamerBlob
  {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
  };
  RotamerBlob embeddedRotamerBlob();
}

#endif // CPAIR_PACK_COMPACTROTAMERS_H
