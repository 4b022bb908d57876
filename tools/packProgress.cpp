#include "packProgress.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace cpair::cli
{
  namespace
  {
    std::string clock(double seconds)
    {
      // Rounds to whole seconds; minutes are not split into hours: 125.4 gives "2:05" and 3725
      // gives "62:05".
      const auto whole = static_cast<long>(seconds + 0.5);
      return fmt::format("{}:{:02}", whole / 60, whole % 60);
    }
  }

  void packNote(const std::string& text)
  {
    std::fprintf(stderr, "pack: %s\n", text.c_str());
    std::fflush(stderr);
  }

  ProgressDisplay::ProgressDisplay() : terminal_(::isatty(STDERR_FILENO) == 1) {}

  ProgressDisplay::~ProgressDisplay() { clear(); }

  void ProgressDisplay::clear()
  {
    if (terminal_ && drawn_)
    {
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
      drawn_ = false;
    }
  }

  void ProgressDisplay::show(const cpair::pack::ProgressReport& report)
  {
    const auto now = std::chrono::steady_clock::now();
    bool first = false;
    if (report.stage != stage_)
    {
      stage_ = report.stage;
      stage_start_ = now;
      last_line_ = now;
      next_tenth_ = 1;
      first = true; // a log shows every stage as it starts
    }
    const double elapsed = std::chrono::duration<double>(now - stage_start_).count();
    const double fraction =
      report.total > 0 ? std::min(1.0, static_cast<double>(report.done) / static_cast<double>(report.total))
                       : -1.0;
    std::string text = report.stage + ": " + report.detail;
    if (fraction > 0.0 && fraction < 1.0)
    {
      text += ", " + clock(elapsed * (1.0 - fraction) / fraction) + " left";
    }
    else if (fraction < 0.0)
    {
      text += ", " + clock(elapsed) + " elapsed";
    }
    if (terminal_)
    {
      std::string bar;
      if (fraction >= 0.0)
      {
        constexpr int width = 24;
        const int filled = std::clamp(static_cast<int>(fraction * width), 0, width);
        bar = "[" + std::string(static_cast<std::size_t>(filled), '#')
              + std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
      }
      std::fprintf(stderr, "\r\033[Kpack: %s%s", bar.c_str(), text.c_str());
      std::fflush(stderr);
      drawn_ = true;
      return;
    }
    // Plain lines: one per tenth of the work, and one at least every 1.5 s of a long stage
    // (a log shows a run that is alive).
    const bool tenth = fraction >= 0.0 && next_tenth_ <= 10 && fraction * 10.0 >= next_tenth_;
    if (first || tenth || now - last_line_ >= std::chrono::milliseconds(1500))
    {
      while (fraction >= 0.0 && next_tenth_ <= 10 && fraction * 10.0 >= next_tenth_)
      {
        ++next_tenth_;
      }
      last_line_ = now;
      packNote(text);
    }
  }
}
