#include "packProgress.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace cpair_cli::pack
{
  namespace
  {
    /** What a table or a unary set costs beyond its conformer pairs (reading its files and
        setting up the scoring), counted in conformer pairs: about 10 ms. */
    constexpr double job_overhead = 10000.0;

    std::string clock(double seconds)
    {
      const auto whole = static_cast<long>(seconds + 0.5);
      return fmt::format("{}:{:02}", whole / 60, whole % 60);
    }
  }

  void note(const std::string& text)
  {
    std::fprintf(stderr, "pack: %s\n", text.c_str());
    std::fflush(stderr);
  }

  std::string counted(std::size_t count, const std::string& noun, const std::string& plural)
  {
    return fmt::format("{} {}", count,
                       count == 1 ? noun : (plural.empty() ? noun + "s" : plural));
  }

  Progress::Progress(std::size_t sets, std::size_t tables, std::uint64_t pairs)
    : sets_(sets), tables_(tables), pairs_(pairs), terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), last_draw_(start_)
  {
  }

  std::string Progress::describe(std::size_t sets_done, std::size_t tables_done,
                                 std::uint64_t pairs_done, bool with_bar) const
  {
    const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = elapsed > 0.0 ? static_cast<double>(pairs_done) / elapsed : 0.0;
    const double fraction = done(sets_done, tables_done, pairs_done);
    std::string text;
    if (with_bar)
    {
      constexpr int width = 24;
      const int filled = std::clamp(static_cast<int>(fraction * width), 0, width);
      text += "[" + std::string(static_cast<std::size_t>(filled), '#')
              + std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
    }
    text += fmt::format("{}/{} tables, {}/{} unary sets, {:.0f} pairs/s", tables_done, tables_,
                        sets_done, sets_, rate);
    if (fraction > 0.0 && fraction < 1.0)
    {
      text += ", " + clock(elapsed * (1.0 - fraction) / fraction) + " left";
    }
    return text;
  }

  double Progress::done(std::size_t sets_done, std::size_t tables_done,
                        std::uint64_t pairs_done) const
  {
    const double total =
      static_cast<double>(pairs_) + job_overhead * static_cast<double>(sets_ + tables_);
    const double finished = static_cast<double>(pairs_done)
                            + job_overhead * static_cast<double>(sets_done + tables_done);
    return total > 0.0 ? finished / total : 1.0;
  }

  void Progress::show(std::size_t sets_done, std::size_t tables_done, std::uint64_t pairs_done)
  {
    const auto now = std::chrono::steady_clock::now();
    if (terminal_)
    {
      if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100))
      {
        return;
      }
      std::fprintf(stderr, "\r\033[Kpack: %s",
                   describe(sets_done, tables_done, pairs_done, true).c_str());
      std::fflush(stderr);
      drawn_ = true;
      last_draw_ = now;
      return;
    }
    // Plain lines: one whenever another tenth of the work is done.
    const double fraction = done(sets_done, tables_done, pairs_done);
    if (next_tenth_ < 10 && fraction * 10.0 >= next_tenth_)
    {
      while (next_tenth_ < 10 && fraction * 10.0 >= next_tenth_)
      {
        ++next_tenth_;
      }
      note(describe(sets_done, tables_done, pairs_done, false));
    }
  }

  void Progress::finish()
  {
    const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (terminal_ && drawn_)
    {
      std::fprintf(stderr, "\r\033[K");
    }
    note(fmt::format("{} and {} ({}) in {:.1f} s", counted(sets_, "unary set"),
                     counted(tables_, "table"), counted(pairs_, "conformer pair"), elapsed));
  }
}
