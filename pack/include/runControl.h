#ifndef CPAIR_PACK_RUNCONTROL_H
#define CPAIR_PACK_RUNCONTROL_H

// How a caller follows and stops a packing run: the library prints nothing and installs no
// signal handler; it asks `stop_requested` between steps and tells through the callbacks.

#include "packExport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cpair::pack
{
  /// The state of the stage that runs now.
  struct ProgressReport
  {
    std::string stage;      ///< "energies", "solving"
    std::uint64_t done = 0; ///< work done, in the stage's unit
    std::uint64_t total = 0; ///< 0 when not known (the solver)
    std::string detail;     ///< e.g. "12/719 pair blocks, 2.1M pairs/s" or "best 123.4"
  };

  struct CPAIR_PACK_EXPORT RunControl
  {
    /// Asked often; true ends the run with PackStopped, leaving no partial file.
    std::function<bool()> stop_requested;
    /// Called a few times a second at most while a stage runs.
    std::function<void(const ProgressReport&)> progress;
    /// One line of what the run does or found ("40 positions, 2350 conformers").
    std::function<void(const std::string&)> note;
    /** Called once a packing run's files are written, before they are put in place, with the
        folder that holds them and the stage times so far (seconds); the files it adds there,
        named in `finishing_outputs` (a report page), are put in place with the run's own. An
        exception it throws fails the run, the previous run left as it was. */
    std::function<void(const std::string& folder,
                       const std::vector<std::pair<std::string, double>>& stage_times)>
      finishing;
    /// The files `finishing` writes, relative to the output folder ("report.html").
    std::vector<std::string> finishing_outputs;

    /// Throws PackStopped when a stop was requested.
    void checkStop() const;
    bool stopRequested() const { return stop_requested && stop_requested(); }
    void tell(const std::string& text) const;
    void report(const ProgressReport& report) const;
  };
}

#endif // CPAIR_PACK_RUNCONTROL_H
