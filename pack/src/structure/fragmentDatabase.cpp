#include "fragmentDatabase.h"
#include "fragmentStamp.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

// The merged file, placed in the library's read-only data by the generated fragmentBlob.cpp.
extern "C" const char cpair_merged_fragments_begin[];
extern "C" const char cpair_merged_fragments_end[];
extern "C" const char cpair_merged_fragments_stamp_begin[];
extern "C" const char cpair_merged_fragments_stamp_end[];

namespace cpair::pack
{
  std::string_view embeddedFragmentFile()
  {
    return {cpair_merged_fragments_begin,
            static_cast<std::size_t>(cpair_merged_fragments_end - cpair_merged_fragments_begin)};
  }

  namespace
  {
    /** The merged file while BALL would read the very files it was merged from (the same
        folder, each file of the same size and time); otherwise none, and BALL reads its own:
        a user's BALL_DATA_PATH or an updated BALL counts as it would without the copy. */
    std::string_view currentEmbeddedFile()
    {
      const std::string_view built(
        cpair_merged_fragments_stamp_begin,
        static_cast<std::size_t>(cpair_merged_fragments_stamp_end
                                 - cpair_merged_fragments_stamp_begin));
      return fragmentStamp() == built ? embeddedFragmentFile() : std::string_view();
    }
  }

  FragmentDatabase::MemoryFile::MemoryFile(std::string_view text)
    : descriptor(text.empty() ? -1 : ::memfd_create("cpair-fragments", MFD_CLOEXEC))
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
    : file_(currentEmbeddedFile()), database_(file_.name())
  {
  }
}
