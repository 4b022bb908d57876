#ifndef CPAIR_PACK_RUNFOLDER_H
#define CPAIR_PACK_RUNFOLDER_H

// The output folder of a packing run, changed all at once and only where cpair wrote.
//
// A run writes its files into a hidden staging folder inside OUTDIR. When the run has
// succeeded, commit() fsyncs them, writes the list of them with each one's identity (size,
// modification time, inode, a hash of the contents) into the staging folder as its manifest, moves them into place,
// removes the files that the previous run's manifest lists and this run did not write (when
// they are still the files cpair wrote), and moves the new manifest in last. A staging folder
// that holds its manifest is rolled forward by the next run, one without is discarded, so a
// kill at any moment leaves either the previous run or the new one. Files cpair did not write
// (not in the manifest, or changed since) are never removed or overwritten; symbolic links
// are never followed; files the run reads are never written or removed. A lock on OUTDIR
// keeps a second run out while one is busy.

#include "fileNames.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cpair::pack
{
  /** `message` with the paths into a staging folder (and staged files' temporary names) as
      the output folder's: the file the user looks for. */
  std::string shownOutputPaths(const std::string& message);

  /** What a manifest says of one file: enough to tell whether it is still the one written.
      The same size, modification time and inode say so at once; a copy (another inode) or a
      touched file counts when its contents hash alike. */
  struct FileIdentity
  {
    off_t size = 0;
    long long mtime_ns = 0;
    ino_t inode = 0;
    std::uint64_t hash = 0; ///< FNV-1a of the contents
  };

  /// The files of a run (relative paths) and the subfolders cpair created for them.
  struct Manifest
  {
    std::map<std::string, FileIdentity> files;
    std::set<std::string> folders;
  };

  /// An open file descriptor, closed with its owner.
  class Descriptor
  {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
  };

  class RunFolder
  {
  public:
    /** Creates the folder if need be, takes its lock, finishes or discards what an earlier
        run left in the middle of its work, and opens a new staging folder. `inputs` are the
        files the run reads; `outputs` the files it may write (relative paths); `tables` and
        `conformers` say whether the run writes those subfolders. Throws PackError, before the run has computed anything, when another run
        holds the folder, or when the run would overwrite or remove an input or write into a
        subfolder that is a symbolic link. */
    RunFolder(const std::string& folder, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, bool tables, bool conformers);
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    /// Without commit(): removes the staging folder, the previous run left as it was.
    ~RunFolder();

    /** Throws PackError when a file of one of these names (relative paths) is in the folder
        and is not one that cpair wrote: the run would replace it. */
    void claim(const std::vector<std::string>& names) const;

    /// The staging folder: the run writes FOLDER/NAME as staging() + "/NAME".
    const std::string& staging() const { return staging_path_; }
    /// Creates a subfolder of the staging folder ("tables").
    void makeStagedFolder(const std::string& name) const;

    /** After a failed solve: moves the solver's log out of the staging folder to
        FOLDER/.cpair-toulbar2-failed.log and returns that path; "" without a log. */
    std::string keepSolverLog();

    /// Puts the staged files in place and removes the previous run's others; see above.
    void commit();

  private:
    bool owned(const std::string& relative, const struct stat& status) const;
    void refuseInput(const std::string& relative) const;
    void recover();
    void checkSubfolders(bool tables, bool conformers) const;
    void openStaging();

    std::string folder_;
    Descriptor folder_fd_;
    Descriptor lock_;
    std::set<std::pair<dev_t, ino_t>> inputs_;
    Manifest previous_;
    std::string staging_name_;
    std::string staging_path_;
    Descriptor staging_fd_;
    bool committed_ = false;
  };
}

#endif // CPAIR_PACK_RUNFOLDER_H
