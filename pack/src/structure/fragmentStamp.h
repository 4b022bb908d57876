#ifndef CPAIR_PACK_FRAGMENTSTAMP_H
#define CPAIR_PACK_FRAGMENTSTAMP_H

// What identifies the fragment database files BALL reads now: the folder it finds
// fragments/Fragments.db in, then a line per file of that folder with its size and its
// modification time. The build stores it beside the merged copy; a run compares.

#include <BALL/SYSTEM/path.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace cpair::pack
{
  /// The stamp of the fragment files BALL would read, or "" when it finds none.
  inline std::string fragmentStamp()
  {
    namespace fs = std::filesystem;
    BALL::Path data_path;
    const std::string found = data_path.find("fragments/Fragments.db");
    if (found.empty())
    {
      return {};
    }
    std::error_code error;
    const fs::path folder = fs::canonical(fs::path(found), error).parent_path();
    if (error)
    {
      return {};
    }
    std::vector<std::string> lines;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    {
      if (!entry.is_regular_file(error))
      {
        continue;
      }
      const auto size = entry.file_size(error);
      const auto modified = entry.last_write_time(error);
      if (error)
      {
        return {};
      }
      lines.push_back(entry.path().filename().string() + ' ' + std::to_string(size) + ' '
                      + std::to_string(modified.time_since_epoch().count()));
    }
    if (error)
    {
      return {};
    }
    std::sort(lines.begin(), lines.end());
    std::string stamp = folder.string() + '\n';
    for (const std::string& line : lines)
    {
      stamp += line + '\n';
    }
    return stamp;
  }
}

#endif // CPAIR_PACK_FRAGMENTSTAMP_H
