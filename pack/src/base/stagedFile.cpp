#include "stagedFile.h"

#include "packError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace cpair::pack
{
  namespace
  {
    /// The permissions a newly created file gets: 0666 less the umask.
    mode_t newFileMode()
    {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      return static_cast<mode_t>(0666 & ~mask);
    }
  }

  StagedFile::StagedFile(const std::string& target, const std::string& what)
    : target_(target), what_(what)
  {
    const fs::path target_path(target);
    fs::path folder = target_path.parent_path();
    if (folder.empty())
    {
      folder = ".";
    }
    std::string pattern = (folder / ("." + target_path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0)
    {
      const std::string reason = std::strerror(errno);
      throw PackError("cannot write " + what + " '" + target + "': cannot create a file in '"
                      + folder.string() + "': " + reason);
    }
    ::fchmod(descriptor, newFileMode());
    ::close(descriptor);
    temporary_ = name.data();
  }

  StagedFile::~StagedFile()
  {
    if (!committed_)
    {
      ::unlink(temporary_.c_str());
    }
  }

  void StagedFile::commit()
  {
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
    {
      throw PackError("cannot write " + what_ + " '" + target_ + "': " + std::strerror(errno));
    }
    committed_ = true;
  }
}
