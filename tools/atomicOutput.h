#ifndef CPAIR_TOOLS_ATOMICOUTPUT_H
#define CPAIR_TOOLS_ATOMICOUTPUT_H

#include <string>

namespace cpair_cli
{
  /** An output file that appears complete or not at all.

      The writer writes to path(), a new file ".NAME.XXXXXX" in the target's folder (for the
      target "-", standard output, a file in the temporary folder). commit() renames it over
      the target (or copies it to standard output and removes it). Without commit() the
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

    /** Moves the written file to the target. Throws CommandError when that fails; the
        temporary file is then removed and the target left as it was. */
    void commit();

  private:
    std::string target_;      // as the user gave it, for messages
    std::string destination_; // the file renamed over: the target with its links resolved
    std::string what_;
    std::string temporary_;
    bool to_stdout_ = false;
    bool committed_ = false;
  };
}

#endif // CPAIR_TOOLS_ATOMICOUTPUT_H
