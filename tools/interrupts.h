#ifndef CPAIR_TOOLS_INTERRUPTS_H
#define CPAIR_TOOLS_INTERRUPTS_H

// Ctrl-C, SIGTERM and SIGHUP during a long subcommand: the handler only records the signal;
// the work asks receivedSignal() and stops cleanly, its destructors removing temporary files.

namespace cpair::cli
{
  /** For its lifetime SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process
      (a signal ignored by whoever started us stays ignored). One object at a time. */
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
}

#endif // CPAIR_TOOLS_INTERRUPTS_H
