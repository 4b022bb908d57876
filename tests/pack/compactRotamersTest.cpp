// The embedded compact rotamer libraries against BALL's RotamerLibrary read from the text files:
// the same rotamers in the same order for every residue type and bin, the same bin for any
// backbone angle, the same rotamer sets out of RotamerLibraries; broken blobs are refused.

#include "compactRotamerFormat.h"
#include "compactRotamers.h"
#include "conformerSets.h"
#include "packError.h"
#include "rotamerSets.h"

#include "../testStructures.h"

#include <ballData.h>

#include <BALL/KERNEL/chain.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
  using cpair::pack::CompactRotamerLibrary;
  using cpair::pack::CompactRotamerSet;
  using cpair::pack::PackError;
  namespace format = cpair::pack::compact_format;

  // All twenty standard types are asked for, also those without rotamers such as GLY, so the tests
  // check as well that both libraries agree on which types have none.
  const std::vector<std::string> kAminoAcids = {
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
    "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"};

  const BALL::FragmentDB& fragments()
  {
    // Built once, on first use, and shared by the libraries and the mutants of these tests. The
    // lambda keeps the two steps in order: the data path must be set before the database is
    // opened.
    static const BALL::FragmentDB db = [] {
      BallData::ensureDataPath();
      return BALL::FragmentDB("");
    }();
    return db;
  }

  /// BALL's library read from the text and sorted, as the packing code used it before.
  BALL::RotamerLibrary& ballLibrary(const std::string& library)
  {
    // One library per name, read and sorted once for the whole test program. Entries are never
    // erased, so the returned references, and set pointers taken from them, stay good until the
    // program ends.
    static std::map<std::string, std::unique_ptr<BALL::RotamerLibrary>> loaded;
    // A name seen for the first time gets a null pointer here. If loading throws, the entry stays
    // null and the next call tries again.
    std::unique_ptr<BALL::RotamerLibrary>& entry = loaded[library];
    if (!entry)
    {
      entry = std::make_unique<BALL::RotamerLibrary>(
        BallData::find(cpair::pack::rotamerLibraryFiles().at(library)), fragments());
      // The comparisons go by position, rotamer k against rotamer k, so the library has to be
      // sorted before anyone gets to see it.
      entry->sort();
    }
    return *entry;
  }

  /// Count, order, probabilities and chi angles, exactly (both are the same floats).
  void expectSameRotamers(const CompactRotamerSet& compact, const BALL::ResidueRotamerSet& ball,
                          const std::string& where)
  {
    // Fatal, because the loop below uses the compact set's indices on BALL's set and would run
    // past its end if that were shorter. It leaves only this helper; the calling test goes on.
    ASSERT_EQ(compact.rotamers.size(), ball.getNumberOfRotamers()) << where;
    EXPECT_EQ(compact.torsions, ball.getNumberOfTorsions()) << where;
    for (std::size_t k = 0; k < compact.rotamers.size(); ++k)
    {
      const BALL::Rotamer& expected = ball.getRotamer(static_cast<BALL::Position>(k));
      const cpair::pack::CompactRotamer& got = compact.rotamers[k];
      ASSERT_EQ(got.probability, expected.P) << where << " rotamer " << k;
      // All four angles are compared whatever the number of torsions, so the slots a short side
      // chain doesn't use must hold the same values on both sides too.
      ASSERT_EQ(got.chi[0], expected.chi1) << where << " rotamer " << k;
      ASSERT_EQ(got.chi[1], expected.chi2) << where << " rotamer " << k;
      ASSERT_EQ(got.chi[2], expected.chi3) << where << " rotamer " << k;
      ASSERT_EQ(got.chi[3], expected.chi4) << where << " rotamer " << k;
    }
  }

  TEST(CompactRotamers, EveryResidueTypeAndBinIsBallsSortedLibrary)
  {
    for (const std::string library : {"bbind", "bbdep"})
    {
      BALL::RotamerLibrary& ball = ballLibrary(library);
      const CompactRotamerLibrary compact = CompactRotamerLibrary::embedded(library);
      EXPECT_EQ(compact.backboneDependent(), library == "bbdep");
      // Sums what the loops below have compared. The check against BALL's own total at the end
      // shows a residue type or a bin that the loops missed.
      std::size_t rotamers = 0;
      for (const std::string& name : kAminoAcids)
      {
        ASSERT_EQ(compact.hasRotamers(name), ball.hasRotamers(name)) << library << " " << name;
        if (!compact.hasRotamers(name))
        {
          // A type without rotamers is an error for the caller, not an empty set, which is why
          // hasRotamers has to be asked first.
          EXPECT_THROW(compact.rotamers(name), PackError);
          continue;
        }
        if (library == "bbind")
        {
          // The backbone-independent library has a single set per type, so no angles are passed.
          const CompactRotamerSet set = compact.rotamers(name);
          expectSameRotamers(set, *ball.getRotamerSet(BALL::String(name)), library + " " + name);
          rotamers += set.rotamers.size();
          continue;
        }
        // Both ends are visited because -180 and 180 are separate bins: 37 values per axis, 37 x
        // 37 = 1369 sets per residue type. Leaving out one end would make the total at the end too
        // small.
        for (int phi = -180; phi <= 180; phi += 10)
        {
          for (int psi = -180; psi <= 180; psi += 10)
          {
            const CompactRotamerSet set = compact.rotamers(name, phi, psi);
            // An angle on the grid must come back as its own bin. This also catches swapped phi
            // and psi, which equal counts alone would not show.
            EXPECT_EQ(set.phi, phi);
            EXPECT_EQ(set.psi, psi);
            const std::string where =
              name + " " + std::to_string(phi) + "/" + std::to_string(psi);
            expectSameRotamers(set, *ball.getRotamerSet(name, phi, psi), where);
            rotamers += set.rotamers.size();
          }
        }
      }
      // Equal only if each rotamer BALL holds was met exactly once above.
      EXPECT_EQ(rotamers, ball.getNumberOfRotamers()) << library;
    }
  }

  TEST(CompactRotamers, BackboneAnglesFallInBallsBins)
  {
    BALL::RotamerLibrary& ball = ballLibrary("bbdep");
    const CompactRotamerLibrary compact = CompactRotamerLibrary::embedded("bbdep");
    // Halves of the grid, the two ends of it (both bins of their own) and just beside them.
    const std::vector<float> edges = {-180.0F, -179.99F, -175.01F, -175.0F, -174.99F, -65.0F,
                                      -5.0F,    -4.99F,   -0.01F,   0.0F,    4.99F,    5.0F,
                                      5.01F,    15.0F,    64.99F,   174.99F, 175.0F,   179.99F,
                                      180.0F,   184.9F,   -184.9F};
    // Three types suffice here, since each pair of angles is also checked by the content of the
    // set it leads to: 21 x 21 pairs per type.
    for (const std::string name : {"ARG", "SER", "TRP"})
    {
      for (float phi : edges)
      {
        for (float psi : edges)
        {
          const std::string where =
            name + " " + std::to_string(phi) + "/" + std::to_string(psi);
          const BALL::ResidueRotamerSet* expected = ball.getRotamerSet(name, phi, psi);
          // BALL hands out a pointer, so it is checked before the lines below read through it.
          ASSERT_NE(expected, nullptr) << where;
          const CompactRotamerSet set = compact.rotamers(name, phi, psi);
          // BALL returns the angle as a floating-point number, while the compact set is compared
          // in whole degrees; rounding absorbs what the conversion to degrees may leave behind.
          EXPECT_EQ(set.phi, std::lround(expected->getTorsionPhi().toDegree())) << where;
          EXPECT_EQ(set.psi, std::lround(expected->getTorsionPsi().toDegree())) << where;
          expectSameRotamers(set, *expected, where);
        }
      }
    }
    // A sweep in quarter degrees: BALL's bin of every angle, told by the set it returns.
    for (int quarter = -4 * 185 + 1; quarter < 4 * 185; ++quarter)
    {
      // Counting in whole quarters keeps the angles exact: a quarter is a power of two, so no
      // rounding error builds up over the sweep from -184.75 to 184.75.
      const float angle = static_cast<float>(quarter) / 4.0F;
      const auto bin = static_cast<float>(cpair::pack::backboneBin(angle));
      // Compares the pointers, not the contents: two angles share a bin exactly when BALL returns
      // the same set object. One angle moves while the other stays on a grid value, so phi and psi
      // are tested separately.
      EXPECT_EQ(ball.getRotamerSet("LYS", angle, 60.0F), ball.getRotamerSet("LYS", bin, 60.0F))
        << angle << " -> " << bin;
      EXPECT_EQ(ball.getRotamerSet("LYS", -60.0F, angle), ball.getRotamerSet("LYS", -60.0F, bin))
        << angle << " -> " << bin;
    }
    // Beyond BALL's reach the angle is wrapped first.
    EXPECT_EQ(cpair::pack::backboneBin(200.0), -160);
    // Two full turns bring -545 to 175, half way between the bins 170 and 180, and the half goes
    // up to 180.
    EXPECT_EQ(cpair::pack::backboneBin(-545.0), 180);
    // Not a number belongs to no bin, so it has to be refused before it is turned into an integer.
    EXPECT_THROW(cpair::pack::backboneBin(std::nan("")), PackError);
  }

  /// What RotamerLibraries gave before: BALL's set copied, the position as its template.
  BALL::ResidueRotamerSet ballRotamers(const BALL::Residue& found, const BALL::Residue& position,
                                       const std::string& library)
  {
    BALL::RotamerLibrary& ball = ballLibrary(library);
    // Brings an angle into the range from -180 up to, but not including, 180. For 190: 370 leaves
    // 10, giving -170. For exactly 180: 360 leaves 0, giving -180, so that angle lands in the
    // lower end bin.
    const auto wrap = [](double degrees) {
      // fmod keeps the sign of its first argument, hence the extra turn for negative remainders:
      // -190 gives -10, then 350, and in the end 170.
      const double wrapped = std::fmod(degrees + 180.0, 360.0);
      return static_cast<float>((wrapped < 0.0 ? wrapped + 360.0 : wrapped) - 180.0);
    };
    // The type comes from the position, the angles from the found residue. For a mutant these are
    // two different residues: the new side chain on the old backbone.
    const BALL::String name = position.getName();
    BALL::ResidueRotamerSet* set =
      library == "bbdep" ? ball.getRotamerSet(name, wrap(found.getTorsionPhi().toDegree()),
                                              wrap(found.getTorsionPsi().toDegree()))
                         : ball.getRotamerSet(name);
    // Works on a copy because setting the template changes the set, and the cached library is
    // shared by the other tests. The type must have rotamers, as the pointer is read unchecked;
    // callers ask hasRotamers or pick a type that has them.
    BALL::ResidueRotamerSet copy(*set);
    EXPECT_TRUE(copy.setTemplateResidue(position, set->getNumberOfTorsions()));
    return copy;
  }

  /// Same rotamers, torsions and bin, and the same side chain when the first and last are put on.
  void expectSameSet(BALL::ResidueRotamerSet got, BALL::ResidueRotamerSet expected,
                     const BALL::Residue& position, const std::string& where)
  {
    ASSERT_EQ(got.getNumberOfRotamers(), expected.getNumberOfRotamers()) << where;
    EXPECT_EQ(got.getName(), expected.getName()) << where;
    EXPECT_EQ(got.getNumberOfTorsions(), expected.getNumberOfTorsions()) << where;
    EXPECT_EQ(got.hasTorsionPhi(), expected.hasTorsionPhi()) << where;
    EXPECT_EQ(got.hasTorsionPsi(), expected.hasTorsionPsi()) << where;
    // Sets of the backbone-independent library carry no backbone angles, so there is nothing to
    // compare for them. The two checks above have already settled that both sets agree on this.
    if (expected.hasTorsionPhi())
    {
      EXPECT_FLOAT_EQ(got.getTorsionPhi().toDegree(), expected.getTorsionPhi().toDegree());
      EXPECT_FLOAT_EQ(got.getTorsionPsi().toDegree(), expected.getTorsionPsi().toDegree());
    }
    for (std::size_t k = 0; k < got.getNumberOfRotamers(); ++k)
    {
      const BALL::Rotamer& a = got.getRotamer(static_cast<BALL::Position>(k));
      const BALL::Rotamer& b = expected.getRotamer(static_cast<BALL::Position>(k));
      ASSERT_TRUE(a.P == b.P && a.chi1 == b.chi1 && a.chi2 == b.chi2 && a.chi3 == b.chi3
                  && a.chi4 == b.chi4)
        << where << " rotamer " << k;
    }
    // With a single rotamer the same one is simply tried twice. The count is unsigned, so the set
    // must not be empty: 0 - 1 would wrap to a huge index. Writing BALL::Size{0} gives both list
    // elements one type.
    for (const BALL::Size k : {BALL::Size{0}, got.getNumberOfRotamers() - 1})
    {
      // Deep copies, so that both sets start from the same atoms and the caller's residue keeps
      // its side chain for the next rotamer.
      BALL::Residue mine(position, true);
      BALL::Residue theirs(position, true);
      ASSERT_TRUE(got.setRotamer(mine, got.getRotamer(static_cast<BALL::Position>(k))));
      ASSERT_TRUE(
        expected.setRotamer(theirs, expected.getRotamer(static_cast<BALL::Position>(k))));
      ASSERT_EQ(mine.countAtoms(), theirs.countAtoms());
      // The iterators advance in step and only the first is tested for its end, which is why the
      // atom counts are asserted to be equal beforehand. Atoms are matched by order, then checked
      // by name.
      for (auto a = mine.beginAtom(), b = theirs.beginAtom(); +a; ++a, ++b)
      {
        EXPECT_EQ(a->getName(), b->getName()) << where;
        EXPECT_LT(a->getPosition().getDistance(b->getPosition()), 1e-5F)
          << where << " rotamer " << k << " atom " << a->getName();
      }
    }
  }

  TEST(CompactRotamers, RotamerLibrariesGiveBallsSetsForBptiAndItsMutants)
  {
    cpair::pack::RotamerLibraries libraries;
    const BALL::System& bpti = testing_support::bpti();
    std::size_t compared = 0;
    for (auto residue = bpti.beginResidue(); +residue; ++residue)
    {
      const std::string name = residue->getName();
      const std::string where = name + std::string(residue->getID());
      for (const std::string library : {"bbind", "bbdep"})
      {
        // Types without rotamers are skipped, but only after BALL's library has confirmed that it
        // has none either.
        if (!libraries.hasRotamers(library, name))
        {
          EXPECT_FALSE(ballLibrary(library).hasRotamers(name));
          continue;
        }
        // The first and last residue of a chain lack one backbone angle. As falling back is
        // allowed in the call below, a request for bbdep is then answered from bbind, and
        // got.library tells which one was used.
        const bool ends = !residue->hasTorsionPhi() || !residue->hasTorsionPsi();
        const auto got = libraries.rotamers(*residue, *residue, library, true, where);
        EXPECT_EQ(got.library, ends ? "bbind" : library) << where;
        // Compared with the library that really answered, not the one requested; at a chain end
        // BALL could not be asked for a bbdep bin.
        expectSameSet(got.set, ballRotamers(*residue, *residue, got.library), *residue,
                      where + " " + library);
        ++compared;
      }
    }
    // Keeps the test from passing by skipping nearly everything. A residue counts once per
    // library, so this needs more than 40 residues with rotamers.
    EXPECT_GT(compared, 80U);

    // Another side chain on a chain end (extra hydrogens, OXT) and inside the chain.
    for (const int number : {58, 23})
    {
      // Residue 58 has no psi angle and so exercises the fallback to bbind with a foreign side
      // chain.
      const BALL::Residue& found = testing_support::bptiResidue(number);
      for (const std::string type : {"TRP", "LYS"})
      {
        const BALL::Residue mutant =
          cpair::pack::replaceSideChain(found, type, fragments(), "mutant");
        // The angles are taken from the residue found in the chain, while the mutant supplies the
        // type and the template atoms. ballRotamers takes the same two arguments in the same
        // order.
        const auto got = libraries.rotamers(found, mutant, "bbdep", true, "mutant");
        expectSameSet(got.set, ballRotamers(found, mutant, got.library), mutant,
                      type + " on " + std::to_string(number));
      }
    }
  }

  TEST(CompactRotamers, RotamerLibrariesNameTheFileAndTheResidueInErrors)
  {
    cpair::pack::RotamerLibraries libraries;
    const BALL::Residue& gly = testing_support::bptiResidue(12);
    const BALL::Residue& last = testing_support::bptiResidue(58);
    ASSERT_EQ(std::string(gly.getName()), "GLY");
    struct Case
    {
      // A reference, so the residue has to outlive the list of cases; gly and last above do.
      const BALL::Residue& residue;
      std::string library;
      // False in all cases: with the fallback allowed, the missing psi angle of the last residue
      // would lead to bbind instead of an error.
      bool fall_back;
      std::string message;
    };
    const std::vector<Case> cases = {
      {gly, "bbdep", false, "here: rotamers/bbdep02.May.lib has no rotamers of GLY (no side-chain"},
      {gly, "bbind", false, "here: rotamers/bbind02.May.lib has no rotamers of GLY"},
      {last, "bbdep", false, "here has no psi angle (a chain end?), which --library bbdep needs"},
    };
    for (const Case& test : cases)
    {
      // Caught by hand rather than with EXPECT_THROW because the text matters. Only part of the
      // message is looked for, and an exception of another type leaves the test and fails it.
      try
      {
        libraries.rotamers(test.residue, test.residue, test.library, test.fall_back, "here");
        ADD_FAILURE() << test.message;
      }
      catch (const PackError& error)
      {
        EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos)
          << error.what();
      }
    }
  }

  /// Fields of the embedded blob, to break a copy of it.
  struct BlobCopy
  {
    std::vector<unsigned char> bytes;

    BlobCopy()
    {
      const cpair::pack::RotamerBlob blob = cpair::pack::embeddedRotamerBlob();
      // Copies the bytes, so damage never reaches the embedded blob that the other tests use.
      bytes.assign(blob.data, blob.data + blob.size);
    }

    template <typename T>
    T get(std::size_t offset) const
    {
      T value;
      // Copying bytes works at any offset, aligned or not, but T must be trivially copyable.
      // Nothing checks the range: offset plus the size of T must lie within the bytes.
      std::memcpy(&value, bytes.data() + offset, sizeof(T));
      return value;
    }

    template <typename T>
    void set(std::size_t offset, const T& value)
    {
      // Overwrites in place and never grows the blob, so its size stays what the header says
      // unless a case resizes it.
      std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }

    /// Where the entry of library `index` (0: bbdep, as the build writes them) starts.
    static std::size_t library(std::size_t index)
    {
      // The entries follow the header without a gap, so the position is plain arithmetic and needs
      // no offset read from the blob.
      return sizeof(format::BlobHeader) + index * sizeof(format::LibraryEntry);
    }

    /// Where the entry of the first residue of library `index` starts.
    std::size_t firstResidue(std::size_t index) const
    {
      // The offset stored in the entry counts from the start of the blob, so it can be passed to
      // get and set as it is.
      return get<std::uint64_t>(library(index) + offsetof(format::LibraryEntry, residue_table_offset));
    }
  };

  TEST(CompactRotamers, BrokenBlobsAreRefused)
  {
    {
      // The undamaged copy must be accepted, or the refusals below would prove nothing. It also
      // confirms that entry 0 is bbdep, which the cases rely on when they damage index 0.
      const BlobCopy intact;
      ASSERT_EQ(std::string(intact.get<format::LibraryEntry>(BlobCopy::library(0)).name), "bbdep");
      EXPECT_NO_THROW(CompactRotamerLibrary(intact.bytes.data(), intact.bytes.size(), "bbdep"));
    }
    struct Case
    {
      std::string name;
      std::function<void(BlobCopy&)> damage;
      std::string message;
      // The library to open. A case that damages entry 1 must name bbind here, otherwise the
      // damage would sit in a library that is not the one asked for.
      std::string library = "bbdep";
    };
    const std::vector<Case> cases = {
      {"truncated", [](BlobCopy& b) { b.bytes.resize(b.bytes.size() / 2); },
       "bytes where its header says"},
      {"shorter than a header", [](BlobCopy& b) { b.bytes.resize(20); }, "the header lies beyond"},
      {"not a blob", [](BlobCopy& b) { b.bytes[0] = 'X'; }, "not a compact rotamer library"},
      {"other version",
       [](BlobCopy& b) {
         b.set<std::uint32_t>(offsetof(format::BlobHeader, format_version),
                              format::kFormatVersion + 1);
       },
       "format version"},
      {"other byte order",
       [](BlobCopy& b) {
         b.set<std::uint32_t>(offsetof(format::BlobHeader, byte_order_mark), 0x04030201U);
       },
       "another byte order"},
      {"no such library", [](BlobCopy&) {}, "no rotamer library 'bbxyz'", "bbxyz"},
      {"library table cut off",
       [](BlobCopy& b) { b.set<std::uint32_t>(offsetof(format::BlobHeader, library_count), 1U << 30); },
       "library table lies beyond"},
      {"residue table beyond the end",
       [](BlobCopy& b) {
         // The table still starts inside the blob, 8 bytes before its end, but its entries no
         // longer fit. Checking the start alone would not be enough.
         b.set<std::uint64_t>(BlobCopy::library(0)
                                + offsetof(format::LibraryEntry, residue_table_offset),
                              b.bytes.size() - 8);
       },
       "residue table of 'bbdep' lies beyond"},
      {"grid changed",
       [](BlobCopy& b) {
         b.set<std::uint32_t>(BlobCopy::library(0) + offsetof(format::LibraryEntry, step), 5U);
       },
       "phi/psi grid other than BALL's"},
      {"rotamers beyond the end",
       [](BlobCopy& b) {
         // Again a start inside the blob with an end beyond it, this time for the rotamers of a
         // single residue.
         b.set<std::uint64_t>(b.firstResidue(0) + offsetof(format::ResidueEntry, rotamers_offset),
                              b.bytes.size() - 64);
       },
       "broken table of ARG"},
      {"bins out of order",
       [](BlobCopy& b) {
         const auto bins = b.get<std::uint64_t>(b.firstResidue(0)
                                                + offsetof(format::ResidueEntry, bin_starts_offset));
         // The bin starts are 32-bit numbers, hence the factor 4. Entry 100 is set one below entry
         // 99, so if that held 500, the next start would be 499 and the bin between them would
         // have a negative length.
         b.set<std::uint32_t>(bins + 4 * 100, b.get<std::uint32_t>(bins + 4 * 99) - 1);
       },
       "broken bins of ARG in bbdep"},
      {"bins past the rotamers",
       [](BlobCopy& b) {
         // Here the bins stay untouched and the rotamer count drops by one, so the last bin
         // reaches one rotamer further than the entry admits.
         const std::size_t residue = b.firstResidue(1);
         b.set<std::uint32_t>(residue + offsetof(format::ResidueEntry, rotamer_count),
                              b.get<std::uint32_t>(residue
                                                   + offsetof(format::ResidueEntry, rotamer_count))
                                - 1);
       },
       "broken bins of ARG in bbind", "bbind"},
    };
    for (const Case& test : cases)
    {
      // A fresh copy for each case, so that the damage doesn't add up.
      BlobCopy blob;
      test.damage(blob);
      try
      {
        // The temporary is never asked for anything, so the constructor itself has to find the
        // damage.
        CompactRotamerLibrary(blob.bytes.data(), blob.bytes.size(), test.library);
        ADD_FAILURE() << test.name << ": accepted";
      }
      catch (const PackError& error)
      {
        EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos)
          << test.name << ": " << error.what();
      }
    }
  }
}
