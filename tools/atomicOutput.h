#ifndef CPAIR_TOOLS_ATOMICOUTPUT_H
#define CPAIR_TOOLS_ATOMICOUTPUT_H

#include <string>

namespace cpair::cli
{
  /** An output file that appears complete or not at all.

      The writer writes to path(), a new file ".NAME.XXXXXX" in the target's folder. commit()
      renames it over the target. A target that cannot be replaced by a file, "-" (standard
      output) or an existing device or pipe such as /dev/null or /dev/full, gets a file in the
      temporary folder instead, which commit() copies into the target and removes; the device
      itself stays in place. Without commit() the
      destructor removes it, and so does SIGINT, SIGTERM, SIGHUP or SIGPIPE, after which the
      process exits with status 128 + the signal number (130 for SIGINT, 143 for SIGTERM). An
      existing target stays untouched until commit(). A target that is a symbolic link is
      replaced through the link: the file it names gets the new contents.

      One object at a time per process. */
  class AtomicOutput
  {
  public:
    /** Creates the temporary file; `what` names the output in messages ("table file").
        Throws CommandError when the target is a folder or its folder cannot take a new file. */
    AtomicOutput(const std::string& target, const std::string& what);
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    ~AtomicOutput();

    /// The temporary file to write.
    const std::string& path() const { return temporary_; }

    /// Whether the target is standard output.
    bool isStandardOutput() const { return to_stdout_; }

    /** Moves the written file to the target. Throws CommandError, naming the target and the
        reason (e.g. "No space left on device"), when that fails; the temporary file is then
        removed and a file target left as it was. */
    void commit();

  private:
    /// Copies the temporary file into the open descriptor; throws CommandError on failure.
    void copyTo(int descriptor, const std::string& failure) const;

    std::string target_;      // as the user gave it, for messages
    std::string destination_; // the file renamed over or copied into: links resolved
    std::string what_;
    std::string temporary_;
    bool to_stdout_ = false;
    bool to_device_ = false; // an existing target that is no regular file: copied into
    bool committed_ = false;
  };
}

#endif // CPAIR_TOOLS_ATOMICOUTPUT_H
