#ifndef CPAIR_TOOLS_PACKFILES_H
#define CPAIR_TOOLS_PACKFILES_H

// The files of a packing run appear complete or not at all, and Ctrl-C stops the run cleanly.
//
// A StagedFile is written under a temporary name beside its target and renamed over it when
// complete; its destructor removes an uncommitted one. Unlike AtomicOutput several may be open
// at once, in several processes. Signals only set a flag (InterruptHandling): the work checks
// it, throws Interrupted, and the destructors on the way out remove the temporary files.

#include <string>
#include <sys/types.h>

namespace cpair_cli::pack
{
  /// A file written under a temporary name ".NAME.XXXXXX" in the target's folder.
  class StagedFile
  {
  public:
    /** Creates the temporary file; `what` names the output in messages ("summary file").
        Throws CommandError when the folder cannot take a new file. */
    StagedFile(const std::string& target, const std::string& what);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    /// The temporary file to write.
    const std::string& path() const { return temporary_; }

    /// Renames the temporary file over the target; throws CommandError when that fails.
    void commit();

  private:
    std::string target_;
    std::string what_;
    std::string temporary_;
    int slot_ = -1;
    bool committed_ = false;
  };

  /** Removes the temporary files of this process's uncommitted StagedFiles. Safe in a signal
      handler (it only unlinks). */
  void removeStagedFiles() noexcept;

  /// Thrown by checkInterrupted() after SIGINT, SIGTERM or SIGHUP.
  class Interrupted
  {
  public:
    explicit Interrupted(int signal_number) : signal_(signal_number) {}
    /// The signal that stopped the run.
    int signalNumber() const { return signal_; }

  private:
    int signal_;
  };

  /** For its lifetime SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process,
      and stop the watched child process (watchChild). One object at a time. */
  class InterruptHandling
  {
  public:
    InterruptHandling();
    InterruptHandling(const InterruptHandling&) = delete;
    InterruptHandling& operator=(const InterruptHandling&) = delete;
    ~InterruptHandling();
  };

  /// The signal received since InterruptHandling was set up, or 0.
  int receivedSignal() noexcept;

  /// Throws Interrupted when a signal was received.
  void checkInterrupted();

  /** The child process that a received signal stops with SIGTERM (0: none); set it when the
      child is started, clear it when it has been collected. */
  void watchChild(pid_t child) noexcept;

  /** In a freshly forked worker process: SIGINT and SIGHUP are ignored (the parent stops the
      workers), SIGTERM removes the worker's temporary files and ends it with status 143, and the
      worker gets SIGTERM when its parent dies. */
  void becomeWorker(pid_t parent);
}

#endif // CPAIR_TOOLS_PACKFILES_H
