#include "atomicOutput.h"

#include "commandLine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace cpair::cli
{
  namespace
  {
    // The temporary file that a signal handler removes: written only with the signals below
    // blocked, read only by the handler.
    char pending_path[4096];
    // Raised after the path is fully copied and lowered before it is wiped, so a non-zero value
    // means that `pending_path` holds a complete name.
    volatile std::sig_atomic_t has_pending = 0;

    // This one list drives the blocking, the handler's own mask and the installation, so a signal
    // added here is covered in all three.
    constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

    // Restricted to unlink() and _exit(), which are async-signal-safe. _exit() runs no destructors
    // and flushes no stdio buffers.
    extern "C" void removePendingAndExit(int signal_number)
    {
      if (has_pending != 0)
      {
        ::unlink(pending_path);
      }
      ::_exit(128 + signal_number);
    }

    /// Blocks the handled signals for its lifetime, so the pending path changes atomically.
    class SignalBlock
    {
    public:
      SignalBlock()
      {
        sigset_t set;
        sigemptyset(&set);
        for (int signal_number : handled_signals)
        {
          sigaddset(&set, signal_number);
        }
        sigprocmask(SIG_BLOCK, &set, &previous_);
      }
      SignalBlock(const SignalBlock&) = delete;
      SignalBlock& operator=(const SignalBlock&) = delete;
      // Restores the saved mask instead of unblocking the set, so signals the caller had blocked
      // stay blocked. A signal that arrived meanwhile is delivered now.
      ~SignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

    private:
      sigset_t previous_;
    };

    void installHandlers()
    {
      static bool installed = false;
      if (installed)
      {
        return;
      }
      struct sigaction action = {};
      action.sa_handler = removePendingAndExit;
      sigemptyset(&action.sa_mask);
      for (int signal_number : handled_signals)
      {
        // While the handler runs for one signal the others are held back, so a second one cannot
        // interrupt the removal.
        sigaddset(&action.sa_mask, signal_number);
      }
      for (int signal_number : handled_signals)
      {
        struct sigaction previous = {};
        sigaction(signal_number, nullptr, &previous);
        // A signal ignored by whoever started us (nohup, a shell's background job) stays so.
        if (previous.sa_handler != SIG_IGN)
        {
          sigaction(signal_number, &action, nullptr);
        }
      }
      installed = true;
    }

    // Call it with a SignalBlock in force.
    void clearPending()
    {
      has_pending = 0;
      pending_path[0] = '\0';
    }

    /// The permissions a newly created file gets: 0666 less the umask.
    mode_t newFileMode()
    {
      // umask() can be read only by setting it, so it is set to 0 and put back at once. mkostemp()
      // creates files with mode 0600; with a umask of 022 this gives 0666 & ~022 = 0644 instead.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      return static_cast<mode_t>(0666 & ~mask);
    }

    // Call it right after the failing call, before anything else can change errno.
    std::string errnoText() { return std::strerror(errno); }

    /// The file a target path stands for: the target itself, or the file its links name.
    fs::path resolveTarget(const fs::path& target)
    {
      std::error_code error;
      // symlink_status() examines the link itself, where status() would follow it. If resolving
      // fails, the path is used as given.
      if (fs::is_symlink(fs::symlink_status(target, error)))
      {
        const fs::path resolved = fs::weakly_canonical(target, error);
        if (!error)
        {
          return resolved;
        }
      }
      return target;
    }

    /// Writes all of `data` to the file descriptor; false on error.
    bool writeAll(int descriptor, const char* data, std::size_t size)
    {
      while (size > 0)
      {
        // write() may accept fewer bytes than asked: if 4096 of 65536 are taken, the loop goes on
        // with the remaining 61440. On failure errno is left for the caller's message.
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0)
        {
          if (errno == EINTR)
          {
            continue;
          }
          return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
      }
      return true;
    }
  }

  AtomicOutput::AtomicOutput(const std::string& target, const std::string& what)
    : target_(target), what_(what), to_stdout_(target == "-")
  {
    fs::path folder;
    std::string stem;
    if (!to_stdout_)
    {
      if (target.empty())
      {
        throw UsageError("the " + what + " name is empty");
      }
      std::error_code error;
      // A target that does not exist yet is no error here: `status` then says "not found", and the
      // target is handled as a regular file to be created.
      const fs::file_status status = fs::status(target, error); // through links
      if (fs::is_directory(status))
      {
        throw CommandError(what + " '" + target + "' is a folder");
      }
      // Renaming a file over a device or a pipe would replace it (as root, /dev/null itself);
      // it is opened as given instead (/dev/stdout names a pipe that has no path).
      to_device_ = fs::exists(status) && !fs::is_regular_file(status);
      const fs::path resolved = to_device_ ? fs::path(target) : resolveTarget(target);
      folder = resolved.parent_path();
      if (folder.empty())
      {
        // A bare name such as "out.txt" has no parent path; its temporary file becomes
        // "./.out.txt.XXXXXX". Staying in the target's folder matters because rename() cannot
        // cross file systems.
        folder = ".";
      }
      destination_ = resolved.string();
      stem = "." + resolved.filename().string();
    }
    if (to_stdout_ || to_device_)
    {
      std::error_code error;
      folder = fs::temp_directory_path(error);
      if (error)
      {
        folder = "/tmp";
      }
      stem = "cpair-output";
    }

    std::string pattern = (folder / (stem + ".XXXXXX")).string();
    // The comparison is >= because the terminating zero needs a place too: 4095 characters fit in
    // 4096 bytes.
    if (pattern.size() >= sizeof pending_path)
    {
      throw CommandError("cannot write " + what + " '" + target + "': the path is too long");
    }
    // mkostemp() replaces the six X in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    installHandlers();
    {
      // Signals stay blocked from before the file exists until its path is registered; otherwise
      // one arriving in between would leave the file behind.
      const SignalBlock block;
      const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
      if (descriptor < 0)
      {
        const std::string reason = errnoText();
        throw CommandError("cannot write " + what + " '" + target + "': cannot create a file in '"
                           + folder.string() + "': " + reason);
      }
      std::memcpy(pending_path, name.data(), name.size());
      has_pending = 1;
      ::fchmod(descriptor, newFileMode());
      ::close(descriptor);
    }
    temporary_ = name.data();
  }

  AtomicOutput::~AtomicOutput()
  {
    // Also true after a failed commit(), which leaves the removal to this destructor.
    if (!committed_)
    {
      const SignalBlock block;
      ::unlink(temporary_.c_str());
      clearPending();
    }
  }

  void AtomicOutput::copyTo(int descriptor, const std::string& failure) const
  {
    const int source = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
    {
      throw CommandError("cannot read back the " + what_ + " '" + temporary_
                         + "': " + errnoText());
    }
    char buffer[1 << 16];
    bool written = true;
    ssize_t count = 0;
    // Zero means end of file and ends the loop normally; a read error leaves `count` negative,
    // which the check after the loop picks up.
    while ((count = ::read(source, buffer, sizeof buffer)) != 0)
    {
      if (count < 0)
      {
        if (errno == EINTR)
        {
          continue;
        }
        break;
      }
      if (!writeAll(descriptor, buffer, static_cast<std::size_t>(count)))
      {
        written = false;
        break;
      }
    }
    // Saved before close(), which may change errno. After a successful copy the text is not used.
    const std::string reason = errnoText();
    ::close(source);
    if (!written || count < 0)
    {
      throw CommandError(failure + reason);
    }
  }

  void AtomicOutput::commit()
  {
    if (to_stdout_ || to_device_)
    {
      // copyTo() writes straight to the descriptor, so text still in the stdio buffer must go out
      // first to keep its place ahead of the data.
      std::fflush(stdout);
      if (to_stdout_)
      {
        copyTo(STDOUT_FILENO, "cannot write the " + what_ + " to standard output: ");
      }
      else
      {
        const std::string failure = "cannot write " + what_ + " '" + target_ + "': ";
        // Without O_CREAT a target that has vanished since the constructor gives an error, not a
        // new file. O_NOCTTY keeps a terminal from becoming the controlling one.
        const int descriptor = ::open(destination_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (descriptor < 0)
        {
          throw CommandError(failure + errnoText());
        }
        try
        {
          copyTo(descriptor, failure);
        }
        catch (...)
        {
          ::close(descriptor);
          throw;
        }
        // Some write errors are reported only on closing, so this result counts as part of the
        // copy.
        if (::close(descriptor) != 0)
        {
          throw CommandError(failure + errnoText());
        }
      }
      const SignalBlock block;
      ::unlink(temporary_.c_str());
      clearPending();
      committed_ = true;
      return;
    }

    // Covers both the rename and the clearing, so the handler sees either a temporary file still
    // to be removed or a finished output with nothing pending.
    const SignalBlock block;
    if (std::rename(temporary_.c_str(), destination_.c_str()) != 0)
    {
      throw CommandError("cannot write " + what_ + " '" + target_ + "': " + errnoText());
    }
    clearPending();
    committed_ = true;
  }
}
