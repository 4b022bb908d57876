/*
 * Writes output files under temporary names, renames them into place, and turns signals into a
 * flag that the work polls. Each StagedFile tries to enter its path in a process-wide slot table,
 * because a signal handler cannot reach the objects themselves; commit() or the destructor frees
 * the slot. recordSignal() keeps the signal number for checkInterrupted() and passes SIGTERM on to
 * the watched child. A forked worker needs becomeWorker() before it creates a StagedFile, since
 * that call empties the table it inherited.
 */
#include "packFiles.h"

#include "commandLine.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace cpair_cli::pack
{
  namespace
  {
    // The temporary files of this process, for removeStagedFiles(): a slot is claimed by
    // setting `used`, its path written, then `ready` set; a signal handler reads only ready
    // slots.
    constexpr int slot_count = 32;
    constexpr std::size_t path_size = 4096;
    struct Slot
    {
      std::atomic<bool> used{false};
      std::atomic<bool> ready{false};
      char path[path_size];
    };
    Slot slots[slot_count];

    // Returns -1 for a path that does not fit or when the table is full; the file is then still
    // removed by its destructor, but removeStagedFiles() does not know of it.
    int claimSlot(const std::string& path)
    {
      if (path.size() >= path_size)
      {
        return -1;
      }
      for (int k = 0; k < slot_count; ++k)
      {
        bool expected = false;
        if (slots[k].used.compare_exchange_strong(expected, true))
        {
          std::memcpy(slots[k].path, path.c_str(), path.size() + 1);
          slots[k].ready.store(true);
          return k;
        }
      }
      return -1;
    }

    void releaseSlot(int slot)
    {
      if (slot >= 0)
      {
        // `ready` falls first: if the slot were free while still ready, a new claim could rewrite
        // the path while a handler reads it.
        slots[slot].ready.store(false);
        slots[slot].used.store(false);
      }
    }

    constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

    volatile std::sig_atomic_t received_signal = 0;
    std::atomic<pid_t> watched_child{0};
    static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads it");

    struct sigaction previous_actions[sizeof handled_signals / sizeof handled_signals[0]];

    extern "C" void recordSignal(int signal_number)
    {
      // The first signal is the one reported, but every signal is passed on to the child.
      if (received_signal == 0)
      {
        received_signal = signal_number;
      }
      const pid_t child = watched_child.load();
      if (child > 0)
      {
        ::kill(child, SIGTERM);
      }
    }

    extern "C" void removeAndExit(int signal_number)
    {
      removeStagedFiles();
      ::_exit(128 + signal_number);
    }

    /// The permissions a newly created file gets: 0666 less the umask.
    mode_t newFileMode()
    {
      // umask() gives the mask only in exchange for a new one, hence the second call that puts it
      // back. A mask of 022 leads to 0666 & ~022 = 0644.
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
    // "out/run.txt" gives "out/.run.txt.XXXXXX", in the target's own folder so that rename() does
    // not have to cross file systems.
    std::string pattern = (folder / ("." + target_path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0)
    {
      // Copied before the message is built, as later library calls may change errno.
      const std::string reason = std::strerror(errno);
      throw CommandError("cannot write " + what + " '" + target + "': cannot create a file in '"
                         + folder.string() + "': " + reason);
    }
    ::fchmod(descriptor, newFileMode());
    ::close(descriptor);
    temporary_ = name.data();
    slot_ = claimSlot(temporary_);
  }

  StagedFile::~StagedFile()
  {
    // The file is unlinked before the slot is released, so that a signal in between still finds it
    // listed.
    if (!committed_)
    {
      ::unlink(temporary_.c_str());
    }
    releaseSlot(slot_);
  }

  void StagedFile::commit()
  {
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
    {
      // `committed_` is still false here, so the destructor removes the temporary file.
      throw CommandError("cannot write " + what_ + " '" + target_ + "': " + std::strerror(errno));
    }
    committed_ = true;
    releaseSlot(slot_);
    // The slot may soon belong to another StagedFile, so the destructor must not release it again.
    slot_ = -1;
  }

  void removeStagedFiles() noexcept
  {
    for (Slot& slot : slots)
    {
      if (slot.ready.load())
      {
        ::unlink(slot.path);
      }
    }
  }

  InterruptHandling::InterruptHandling()
  {
    received_signal = 0;
    struct sigaction action = {};
    action.sa_handler = recordSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait for a child returns early, and the work looks at the flag.
    action.sa_flags = 0;
    for (std::size_t k = 0; k < sizeof handled_signals / sizeof handled_signals[0]; ++k)
    {
      sigaction(handled_signals[k], nullptr, &previous_actions[k]);
      // A signal ignored by whoever started us (nohup, a shell's background job) stays so.
      if (previous_actions[k].sa_handler != SIG_IGN)
      {
        sigaction(handled_signals[k], &action, nullptr);
      }
    }
  }

  InterruptHandling::~InterruptHandling()
  {
    for (std::size_t k = 0; k < sizeof handled_signals / sizeof handled_signals[0]; ++k)
    {
      sigaction(handled_signals[k], &previous_actions[k], nullptr);
    }
  }

  int receivedSignal() noexcept
  {
    return received_signal;
  }

  void checkInterrupted()
  {
    if (received_signal != 0)
    {
      throw Interrupted(received_signal);
    }
  }

  void watchChild(pid_t child) noexcept
  {
    watched_child.store(child);
  }

  void becomeWorker(pid_t parent)
  {
    // fork() copied the parent's value, and this process must not signal the parent's child.
    watched_child.store(0);
    // The parent's temporary files are the parent's to remove.
    for (Slot& slot : slots)
    {
      slot.ready.store(false);
      slot.used.store(false);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGHUP, &ignore, nullptr);
    // Installed only after the table is emptied, because removeAndExit() unlinks whatever is
    // listed there.
    struct sigaction terminate = {};
    terminate.sa_handler = removeAndExit;
    sigemptyset(&terminate.sa_mask);
    sigaction(SIGTERM, &terminate, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect.
    if (::getppid() != parent)
    {
      removeAndExit(SIGTERM);
    }
  }
}
