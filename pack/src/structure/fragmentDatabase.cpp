#include "fragmentDatabase.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

// The merged file, placed in the library's read-only data by the generated fragmentBlob.cpp.
extern "C" const char cpair_merged_fragments_begin[];
extern "C" const char cpair_merged_fragments_end[];

namespace cpair::pack
{
  std::string_view embeddedFragmentFile()
  {
    return {cpair_merged_fragments_begin,
            static_cast<std::size_t>(cpair_merged_fragments_end - cpair_merged_fragments_begin)};
  }

  FragmentDatabase::MemoryFile::MemoryFile(std::string_view text)
    : descriptor(::memfd_create("cpair-fragments", MFD_CLOEXEC))
  {
    for (std::size_t done = 0; descriptor >= 0 && done < text.size();)
    {
      const ssize_t put = ::write(descriptor, text.data() + done, text.size() - done);
      if (put <= 0)
      {
        ::close(descriptor);
        descriptor = -1;
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    // Without /proc BALL could not open it by name.
    if (descriptor >= 0 && ::access(name().c_str(), R_OK) != 0)
    {
      ::close(descriptor);
      descriptor = -1;
    }
  }

  FragmentDatabase::MemoryFile::~MemoryFile()
  {
    if (descriptor >= 0)
    {
      ::close(descriptor);
    }
  }

  std::string FragmentDatabase::MemoryFile::name() const
  {
    return descriptor < 0 ? std::string() : "/proc/self/fd/" + std::to_string(descriptor);
  }

  FragmentDatabase::FragmentDatabase()
    : file_(embeddedFragmentFile()), database_(file_.name())
  {
  }
}
