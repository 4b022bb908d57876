#ifndef CPAIR_TOOLS_PACKPROGRESS_H
#define CPAIR_TOOLS_PACKPROGRESS_H

// What a packing run tells on standard error: one "pack: ..." line per note, and the progress
// of a stage as a bar redrawn in place on a terminal, or otherwise as a line per tenth of the
// work and at least one every 1.5 s while a stage reports.

#include <runControl.h>

#include <chrono>
#include <string>

namespace cpair::cli
{
  /// Writes "pack: TEXT" as a line on standard error (ending a drawn bar first).
  void packNote(const std::string& text);

  class ProgressDisplay
  {
  public:
    ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;
    ~ProgressDisplay();

    void show(const cpair::pack::ProgressReport& report);
    /// Clears a drawn bar before other output.
    void clear();

  private:
    bool terminal_;
    bool drawn_ = false;
    std::string stage_;
    int next_tenth_ = 1;
    std::chrono::steady_clock::time_point stage_start_;
    std::chrono::steady_clock::time_point last_line_;
  };
}

#endif // CPAIR_TOOLS_PACKPROGRESS_H
