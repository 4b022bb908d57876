#ifndef CPAIR_PACK_FRAGMENTDATABASE_H
#define CPAIR_PACK_FRAGMENTDATABASE_H

// BALL's fragment database (residue templates, bonds, naming schemes) set up from the copy of
// its files that the build merged into one and embedded in the packing library: the same
// resource tree, without opening and merging the forty included files on every run, and in an
// order BALL's reader inserts cheaply (together half of FragmentDB's set-up, 5-6 ms a run).

#include <BALL/STRUCTURE/fragmentDB.h>

#include <string_view>

namespace cpair::pack
{
  /** BALL's FragmentDB read from the embedded merged file, which an anonymous in-memory file
      holds while the database lives (BALL reads files by name only); from BALL's own files
      where no such file can be made, or where BALL would now read other files than those the
      build merged (another BALL_DATA_PATH, an updated BALL). Not copyable: BALL's database holds processors that
      point into it. */
  class FragmentDatabase
  {
  public:
    FragmentDatabase();
    FragmentDatabase(const FragmentDatabase&) = delete;
    FragmentDatabase& operator=(const FragmentDatabase&) = delete;

    BALL::FragmentDB& get() { return database_; }
    const BALL::FragmentDB& get() const { return database_; }
    /// Whether the database was read from the embedded file rather than BALL's own files.
    bool isEmbedded() const { return file_.descriptor >= 0; }

  private:
    /// The in-memory file, closed with the database.
    struct MemoryFile
    {
      explicit MemoryFile(std::string_view text);
      MemoryFile(const MemoryFile&) = delete;
      MemoryFile& operator=(const MemoryFile&) = delete;
      ~MemoryFile();
      /// The name BALL reads it by, or "" (BALL's own files) when there is none.
      std::string name() const;
      int descriptor = -1;
    };

    MemoryFile file_; // first: the database reads it
    BALL::FragmentDB database_;
  };

  /// The merged fragment database file that the build embedded, as text.
  std::string_view embeddedFragmentFile();
}

#endif
