#ifndef CPAIR_TOOLS_PACKPROGRESS_H
#define CPAIR_TOOLS_PACKPROGRESS_H

// What a packing run tells on standard error: one "pack: ..." line per stage, and the progress
// of the energy stage, as a bar redrawn in place on a terminal and as a line per tenth of the
// work otherwise.

#include <chrono>
#include <cstdint>
#include <string>

namespace cpair_cli::pack
{
  /// Writes "pack: TEXT" as a line on standard error.
  void note(const std::string& text);

  /// "1 table", "2 tables": the count and the noun, plural (default: with an s) unless it is 1.
  std::string counted(std::size_t count, const std::string& noun, const std::string& plural = "");

  /// Progress of the unary energies and the pair tables.
  class Progress
  {
  public:
    /** `sets` unary conformer sets and `tables` pair tables to do, the tables scoring `pairs`
        conformer pairs in all. */
    Progress(std::size_t sets, std::size_t tables, std::uint64_t pairs);

    /// Shows the work done so far (on a terminal at most ten times a second).
    void show(std::size_t sets_done, std::size_t tables_done, std::uint64_t pairs_done);

    /// Ends the display with a line giving the totals and the time taken.
    void finish();

  private:
    /// The share of the work done, 0 to 1.
    double done(std::size_t sets_done, std::size_t tables_done, std::uint64_t pairs_done) const;

    std::string describe(std::size_t sets_done, std::size_t tables_done,
                         std::uint64_t pairs_done, bool with_bar) const;

    std::size_t sets_;
    std::size_t tables_;
    std::uint64_t pairs_;
    bool terminal_;
    bool drawn_ = false;
    int next_tenth_ = 1;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
  };
}

#endif // CPAIR_TOOLS_PACKPROGRESS_H
