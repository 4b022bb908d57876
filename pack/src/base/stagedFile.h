#ifndef CPAIR_PACK_STAGEDFILE_H
#define CPAIR_PACK_STAGEDFILE_H

// The files of a packing run appear complete or not at all. A StagedFile is written under a
// temporary name beside its target and renamed over it when complete; its destructor removes
// an uncommitted one, so a run that fails or is stopped (the stop request ends in an
// exception) leaves no partial file behind.

#include <string>

namespace cpair::pack
{
  /// A file written under a temporary name ".NAME.XXXXXX" in the target's folder.
  class StagedFile
  {
  public:
    /** Creates the temporary file; `what` names the output in messages ("summary file").
        Throws PackError when the folder cannot take a new file. */
    StagedFile(const std::string& target, const std::string& what);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    /// The temporary file to write.
    const std::string& path() const { return temporary_; }
    const std::string& target() const { return target_; }

    /// Renames the temporary file over the target; throws PackError when that fails.
    void commit();

  private:
    std::string target_;
    std::string what_;
    std::string temporary_;
    bool committed_ = false;
  };
}

#endif // CPAIR_PACK_STAGEDFILE_H
