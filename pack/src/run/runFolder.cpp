#include "runFolder.h"

#include "packError.h"
#include "runFiles.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cpair::pack
{
  namespace
  {
    constexpr const char* manifest_name = ".cpair-manifest";
    constexpr const char* manifest_heading = "# cpair run folder manifest 1";
    constexpr const char* lock_name = ".cpair-lock";
    constexpr const char* staging_prefix = ".cpair-staging.";
    constexpr const char* failed_log_name = ".cpair-toulbar2-failed.log";

    std::string reason() { return std::strerror(errno); }

    bool startsWith(const std::string& text, const std::string& prefix)
    {
      return text.compare(0, prefix.size(), prefix) == 0;
    }

    /** A 64-bit FNV-1a over what an open file holds from its start, eight bytes a step (the
        tail byte by byte); nullopt when unreadable. It tells a changed file from the one
        written, no more: fast over the hundreds of megabytes of a run with tables. */
    std::optional<std::uint64_t> contentHash(int file)
    {
      constexpr std::uint64_t prime = 1099511628211ULL;
      std::uint64_t hash = 14695981039346656037ULL;
      // Reads of 1 MiB at most; a small file gets a buffer of its own size (rounded up to
      // whole words, so every read but the last stays a multiple of eight bytes and the hash
      // the same): zeroing 1 MiB per table file cost more than hashing it.
      constexpr std::size_t largest_read = 1 << 20;
      struct stat status = {};
      std::size_t capacity = largest_read;
      if (::fstat(file, &status) == 0 && status.st_size >= 0)
      {
        capacity = std::min(largest_read, (static_cast<std::size_t>(status.st_size) / 8 + 1) * 8);
      }
      std::vector<unsigned char> buffer(capacity);
      for (off_t offset = 0;;)
      {
        const ssize_t got = ::pread(file, buffer.data(), buffer.size(), offset);
        if (got < 0)
        {
          return std::nullopt;
        }
        if (got == 0)
        {
          return hash;
        }
        const auto size = static_cast<std::size_t>(got);
        std::size_t k = 0;
        for (; k + 8 <= size; k += 8)
        {
          std::uint64_t word = 0;
          std::memcpy(&word, buffer.data() + k, 8);
          hash = (hash ^ word) * prime;
        }
        for (; k < size; ++k)
        {
          hash = (hash ^ buffer[k]) * prime;
        }
        offset += got;
      }
    }

    FileIdentity identityOf(const struct stat& status, std::uint64_t hash)
    {
      return {status.st_size,
              static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec,
              status.st_ino, hash};
    }

    /// A relative path of a run folder, "NAME" or "SUB/NAME", neither part hidden or empty.
    struct Relative
    {
      std::string sub; ///< "" at the top
      std::string name;
    };

    std::optional<Relative> splitRelative(const std::string& path)
    {
      const auto slash = path.find('/');
      Relative parts;
      if (slash == std::string::npos)
      {
        parts.name = path;
      }
      else
      {
        parts.sub = path.substr(0, slash);
        parts.name = path.substr(slash + 1);
        if (parts.sub.empty() || parts.sub[0] == '.' || parts.name.find('/') != std::string::npos)
        {
          return std::nullopt;
        }
      }
      if (parts.name.empty() || parts.name[0] == '.' || parts.name.find('\0') != std::string::npos)
      {
        return std::nullopt;
      }
      return parts;
    }

    /// A file's folder opened without following a link, and its name there.
    struct At
    {
      Descriptor sub; // open when the file is in a subfolder
      int folder = -1;  // -1: the subfolder is missing or no folder
      std::string name;
    };

    At resolve(int folder, const std::string& path)
    {
      At at;
      const auto parts = splitRelative(path);
      if (!parts)
      {
        return at;
      }
      at.name = parts->name;
      if (parts->sub.empty())
      {
        at.folder = folder;
        return at;
      }
      at.sub = Descriptor(
        ::openat(folder, parts->sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      at.folder = at.sub.get();
      return at;
    }

    /** Flushes the files at `paths` (relative to `staging`) to disk; the errno of each, 0 when
        flushed. Each file is flushed as before, but with several flushes in flight at once,
        which the file system's journal commits together instead of one commit per file: a
        default run's five files on a busy disk took 3-4 ms each one after the other, and a
        run with thousands of table files (1a0q with --write-tables: 16,008) many seconds. */
    std::vector<int> flushFiles(int staging, const std::vector<std::string>& paths)
    {
      std::vector<int> failures(paths.size(), 0);
      const auto flush = [&](std::size_t k) {
        const At at = resolve(staging, paths[k]);
        const Descriptor file(at.folder < 0 ? -1
                                            : ::openat(at.folder, at.name.c_str(),
                                                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid() || ::fsync(file.get()) != 0)
        {
          failures[k] = errno != 0 ? errno : EIO;
        }
      };
      // The flushers wait on the disk, not on a core: one per file up to eight, this thread
      // one of them.
      constexpr std::size_t most_flushers = 8;
      const std::size_t flushers = std::min(most_flushers, paths.size());
      std::atomic<std::size_t> next{0};
      const auto flushSome = [&] {
        for (std::size_t k = next++; k < paths.size(); k = next++)
        {
          flush(k);
        }
      };
      std::vector<std::thread> threads;
      for (std::size_t t = 1; t < flushers; ++t)
      {
        threads.emplace_back(flushSome);
      }
      flushSome();
      for (std::thread& thread : threads)
      {
        thread.join();
      }
      return failures;
    }

    bool statAt(const At& at, struct stat& status, bool follow = false)
    {
      return at.folder >= 0
             && ::fstatat(at.folder, at.name.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    }

    /// The names in an open folder but "." and "..".
    std::vector<std::string> entries(int folder)
    {
      std::vector<std::string> names;
      const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (copy < 0)
      {
        return names;
      }
      DIR* listing = ::fdopendir(copy);
      if (listing == nullptr)
      {
        ::close(copy);
        return names;
      }
      while (const dirent* entry = ::readdir(listing))
      {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
          names.push_back(name);
        }
      }
      ::closedir(listing);
      return names;
    }

    bool isFolderAt(int folder, const std::string& name)
    {
      struct stat status = {};
      return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
             && S_ISDIR(status.st_mode);
    }

    /// Removes a folder of cpair's own (a staging folder) with what it holds; links not followed.
    void removeTree(int parent, const std::string& name)
    {
      {
        const Descriptor folder(
          ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid())
        {
          return;
        }
        for (const std::string& entry : entries(folder.get()))
        {
          if (isFolderAt(folder.get(), entry))
          {
            removeTree(folder.get(), entry);
          }
          else
          {
            ::unlinkat(folder.get(), entry.c_str(), 0);
          }
        }
      }
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }

    Manifest parseManifest(const std::string& text)
    {
      Manifest manifest;
      std::istringstream lines(text);
      std::string line;
      if (!std::getline(lines, line) || line != manifest_heading)
      {
        return manifest; // not ours, or damaged: nothing in the folder counts as cpair's
      }
      while (std::getline(lines, line))
      {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "folder")
        {
          std::string name;
          words >> name;
          if (splitRelative(name) && name.find('/') == std::string::npos)
          {
            manifest.folders.insert(name);
          }
        }
        else if (kind == "file")
        {
          long long size = -1;
          long long mtime = 0;
          unsigned long long inode = 0;
          std::string hash;
          std::string path;
          // The path is the rest of the line, as written.
          if (words >> size >> mtime >> inode >> hash && std::getline(words >> std::ws, path)
              && splitRelative(path)
              && hash.size() == 16 && hash.find_first_not_of("0123456789abcdef") == std::string::npos)
          {
            manifest.files[path] = {static_cast<off_t>(size), mtime, static_cast<ino_t>(inode),
                                    std::stoull(hash, nullptr, 16)};
          }
        }
      }
      return manifest;
    }

    std::string formatManifest(const Manifest& manifest)
    {
      std::string text = std::string(manifest_heading) + "\n";
      for (const std::string& folder : manifest.folders)
      {
        text += "folder " + folder + "\n";
      }
      for (const auto& [path, identity] : manifest.files)
      {
        text += fmt::format("file {} {} {} {:016x} {}\n", static_cast<long long>(identity.size),
                            identity.mtime_ns, static_cast<unsigned long long>(identity.inode),
                            identity.hash, path);
      }
      return text;
    }

    /// The manifest in an open folder; an empty one when there is none (or it is no file).
    Manifest readManifest(int folder)
    {
      const Descriptor file(
        ::openat(folder, manifest_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      struct stat status = {};
      if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
      {
        return {};
      }
      std::string text;
      char buffer[8192];
      for (;;)
      {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got <= 0)
        {
          break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
      }
      return parseManifest(text);
    }

    bool hasManifest(int folder)
    {
      struct stat status = {};
      return ::fstatat(folder, manifest_name, &status, AT_SYMLINK_NOFOLLOW) == 0
             && S_ISREG(status.st_mode);
    }

    /// Whether the file at `at` (lstat: `status`) is the one the manifest lists at `path`.
    bool listedAs(const Manifest& manifest, const std::string& path, const At& at,
                  const struct stat& status)
    {
      const auto found = manifest.files.find(path);
      if (!S_ISREG(status.st_mode) || found == manifest.files.end()
          || found->second.size != status.st_size)
      {
        return false;
      }
      const FileIdentity now = identityOf(status, 0);
      if (found->second.inode == now.inode && found->second.mtime_ns == now.mtime_ns)
      {
        return true;
      }
      const Descriptor file(::openat(at.folder, at.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      const auto hash = file.valid() ? contentHash(file.get()) : std::nullopt;
      return hash && *hash == found->second.hash;
    }

    /** Moves the files of `next` from the staging folder into the run folder, removes the
        files of `previous` that `next` does not list and are still as written, the folders
        cpair created that are left empty, and moves the manifest in last. Each step can be
        done again: a run that is killed here is finished by the next one. */
    void rollForward(int folder, int staging, const Manifest& next, const Manifest& previous)
    {
      std::set<std::string> used;
      for (const auto& [path, identity] : next.files)
      {
        const auto parts = splitRelative(path);
        if (parts && !parts->sub.empty() && used.insert(parts->sub).second)
        {
          ::mkdirat(folder, parts->sub.c_str(), 0777);
        }
      }
      for (const auto& [path, identity] : next.files)
      {
        const At from = resolve(staging, path);
        struct stat status = {};
        if (!statAt(from, status))
        {
          continue; // moved before
        }
        const At to = resolve(folder, path);
        if (to.folder < 0)
        {
          continue;
        }
        struct stat there = {};
        if (statAt(to, there) && !listedAs(previous, path, to, there)
            && !listedAs(next, path, to, there))
        {
          continue; // a file that is not cpair's took the name meanwhile: it stays
        }
        if (::renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str()) != 0)
        {
          throw PackError(fmt::format("cannot move '{}' into place: {}", path, reason()));
        }
      }
      for (const std::string& sub : used)
      {
        const Descriptor opened(
          ::openat(folder, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (opened.valid())
        {
          ::fsync(opened.get());
        }
      }
      ::fsync(folder);
      for (const auto& [path, identity] : previous.files)
      {
        if (next.files.count(path) != 0)
        {
          continue;
        }
        const At at = resolve(folder, path);
        struct stat status = {};
        if (statAt(at, status) && listedAs(previous, path, at, status))
        {
          ::unlinkat(at.folder, at.name.c_str(), 0);
        }
      }
      struct stat status = {};
      if (::fstatat(folder, failed_log_name, &status, AT_SYMLINK_NOFOLLOW) == 0
          && S_ISREG(status.st_mode))
      {
        ::unlinkat(folder, failed_log_name, 0);
      }
      std::set<std::string> folders = previous.folders;
      folders.insert(next.folders.begin(), next.folders.end());
      for (const std::string& sub : folders)
      {
        if (used.count(sub) == 0)
        {
          ::unlinkat(folder, sub.c_str(), AT_REMOVEDIR); // only when empty
        }
      }
      if (hasManifest(staging) && ::renameat(staging, manifest_name, folder, manifest_name) != 0)
      {
        throw PackError(fmt::format("cannot move the run's manifest into place: {}", reason()));
      }
      ::fsync(folder);
    }
  }

  std::string shownOutputPaths(const std::string& message)
  {
    std::string text = message;
    // FOLDER/.cpair-staging.XXXXXX/NAME -> FOLDER/NAME, FOLDER/.cpair-staging.XXXXXX -> FOLDER
    const std::string marker = std::string("/") + staging_prefix;
    constexpr const char* path_end = "/' :";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
    {
      const auto end = text.find_first_of(path_end, at + marker.size());
      text.erase(at, (end == std::string::npos ? text.size() : end) - at);
      if (at >= text.size() || text[at] != '/')
      {
        continue;
      }
      // A staged file's temporary name ".NAME.XXXXXX" -> NAME, at the top or one folder down.
      auto name_start = at + 1;
      const auto slash = text.find_first_of(path_end, name_start);
      if (slash != std::string::npos && text[slash] == '/')
      {
        name_start = slash + 1;
      }
      const auto name_end = text.find_first_of(path_end, name_start);
      const std::size_t length =
        (name_end == std::string::npos ? text.size() : name_end) - name_start;
      const std::string name = text.substr(name_start, length);
      if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.')
      {
        text.replace(name_start, length, name.substr(1, name.size() - 8));
      }
    }
    return text;
  }

  Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
  {
    if (this != &other)
    {
      if (fd_ >= 0)
      {
        ::close(fd_);
      }
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  Descriptor::~Descriptor()
  {
    if (fd_ >= 0)
    {
      ::close(fd_);
    }
  }

  RunFolder::RunFolder(const std::string& folder, const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, bool tables, bool conformers)
    : folder_(folder)
  {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    folder_fd_ = Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd_.valid())
    {
      throw PackError("cannot create the output folder '" + folder + "': "
                      + (error ? error.message() : std::string("a file has that name")));
    }

    // The lock file may be removed by the run that holds it: lock again when the name no
    // longer names the file locked.
    for (int attempt = 0;; ++attempt)
    {
      Descriptor lock(::openat(folder_fd_.get(), lock_name,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!lock.valid())
      {
        throw PackError("cannot lock the output folder '" + folder + "': " + reason());
      }
      // A record lock, not flock(): the energy workers forked later do not inherit it, so a
      // killed run's workers, ending a moment after it, do not keep the next run out.
      struct flock whole = {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (::fcntl(lock.get(), F_SETLK, &whole) != 0)
      {
        if (errno == EAGAIN || errno == EACCES)
        {
          throw PackError("the output folder '" + folder
                          + "' is in use by another cpair run; wait for it or choose another folder");
        }
        throw PackError("cannot lock the output folder '" + folder + "': " + reason());
      }
      struct stat locked = {};
      struct stat named = {};
      if (::fstat(lock.get(), &locked) == 0
          && ::fstatat(folder_fd_.get(), lock_name, &named, AT_SYMLINK_NOFOLLOW) == 0
          && locked.st_ino == named.st_ino && locked.st_dev == named.st_dev)
      {
        lock_ = std::move(lock);
        break;
      }
      if (attempt == 100)
      {
        throw PackError("cannot lock the output folder '" + folder + "'");
      }
    }

    try
    {
      for (const std::string& input : inputs)
      {
        struct stat status = {};
        if (!input.empty() && ::stat(input.c_str(), &status) == 0)
        {
          inputs_.insert({status.st_dev, status.st_ino});
        }
      }
      recover();
      previous_ = readManifest(folder_fd_.get());
      for (const auto& [path, identity] : previous_.files)
      {
        refuseInput(path);
      }
      for (const std::string& path : outputs)
      {
        refuseInput(path);
      }
      checkSubfolders(tables, conformers);
      openStaging();
    }
    catch (...)
    {
      ::unlinkat(folder_fd_.get(), lock_name, 0);
      throw;
    }
  }

  void RunFolder::checkSubfolders(bool tables, bool conformers) const
  {
    for (const auto& [sub, writes] : {std::pair<const char*, bool>{"tables", tables},
                                      {"conformers", conformers}})
    {
      struct stat status = {};
      if (!writes || ::fstatat(folder_fd_.get(), sub, &status, AT_SYMLINK_NOFOLLOW) != 0)
      {
        continue;
      }
      if (!S_ISDIR(status.st_mode))
      {
        throw PackError(fmt::format("'{}/{}' is {}: cpair pack writes its {} only into a folder of "
                                    "that name; move it away or choose another output folder",
                                    folder_, sub,
                                    S_ISLNK(status.st_mode) ? "a symbolic link" : "not a folder",
                                    sub));
      }
      const Descriptor opened(
        ::openat(folder_fd_.get(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (opened.valid())
      {
        for (const std::string& name : entries(opened.get()))
        {
          refuseInput(std::string(sub) + "/" + name);
        }
      }
    }
  }

  void RunFolder::openStaging()
  {
    std::string pattern = folder_ + "/" + staging_prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
    {
      throw PackError("cannot write into the output folder '" + folder_ + "': " + reason());
    }
    staging_path_ = pattern;
    staging_name_ = pattern.substr(folder_.size() + 1);
    staging_fd_ = Descriptor(::openat(folder_fd_.get(), staging_name_.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_fd_.valid())
    {
      throw PackError("cannot write into the output folder '" + folder_ + "': " + reason());
    }
  }

  RunFolder::~RunFolder()
  {
    if (!committed_ && staging_fd_.valid() && !hasManifest(staging_fd_.get()))
    {
      removeTree(folder_fd_.get(), staging_name_);
    }
    if (lock_.valid())
    {
      ::unlinkat(folder_fd_.get(), lock_name, 0);
    }
  }

  void RunFolder::recover()
  {
    for (const std::string& name : entries(folder_fd_.get()))
    {
      if (!startsWith(name, staging_prefix) || !isFolderAt(folder_fd_.get(), name))
      {
        continue;
      }
      {
        const Descriptor staging(::openat(folder_fd_.get(), name.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (staging.valid() && hasManifest(staging.get()))
        {
          // A run killed while moving its files into place: its files are complete.
          rollForward(folder_fd_.get(), staging.get(), readManifest(staging.get()),
                      readManifest(folder_fd_.get()));
        }
      }
      removeTree(folder_fd_.get(), name);
    }
  }

  bool RunFolder::owned(const std::string& relative, const struct stat& status) const
  {
    return listedAs(previous_, relative, resolve(folder_fd_.get(), relative), status);
  }

  void RunFolder::refuseInput(const std::string& relative) const
  {
    const At at = resolve(folder_fd_.get(), relative);
    for (const bool follow : {false, true})
    {
      struct stat status = {};
      if (statAt(at, status, follow) && inputs_.count({status.st_dev, status.st_ino}) != 0)
      {
        throw PackError("'" + folder_ + "/" + relative
                        + "' is a file this run reads: cpair pack would overwrite or remove it; "
                          "choose another output folder");
      }
    }
  }

  void RunFolder::claim(const std::vector<std::string>& names) const
  {
    for (const std::string& name : names)
    {
      refuseInput(name);
      const At at = resolve(folder_fd_.get(), name);
      struct stat status = {};
      if (statAt(at, status) && !owned(name, status))
      {
        throw PackError("'" + folder_ + "/" + name
                        + "' was not written by cpair pack (its manifest does not list it as it "
                          "is now): cpair pack does not replace it; move it away or choose "
                          "another output folder");
      }
    }
  }

  void RunFolder::makeStagedFolder(const std::string& name) const
  {
    if (::mkdirat(staging_fd_.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
    {
      throw PackError("cannot create '" + folder_ + "/" + name + "': " + reason());
    }
  }

  std::string RunFolder::keepSolverLog()
  {
    struct stat status = {};
    if (::fstatat(staging_fd_.get(), run_files::solver_log, &status, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(status.st_mode)
        || ::renameat(staging_fd_.get(), run_files::solver_log, folder_fd_.get(), failed_log_name)
             != 0)
    {
      return "";
    }
    return folder_ + "/" + failed_log_name;
  }

  void RunFolder::commit()
  {
    // What the run wrote: the staging folder's files, one level of subfolders.
    Manifest next;
    std::vector<std::string> paths;
    for (const std::string& name : entries(staging_fd_.get()))
    {
      if (name[0] == '.')
      {
        continue;
      }
      if (!isFolderAt(staging_fd_.get(), name))
      {
        paths.push_back(name);
        continue;
      }
      const Descriptor sub(::openat(staging_fd_.get(), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      for (const std::string& inner : entries(sub.get()))
      {
        if (inner[0] != '.')
        {
          paths.push_back(name + "/" + inner);
        }
      }
    }
    const std::vector<int> flush_failures = flushFiles(staging_fd_.get(), paths);
    for (std::size_t k = 0; k < paths.size(); ++k)
    {
      const std::string& path = paths[k];
      if (flush_failures[k] != 0)
      {
        errno = flush_failures[k];
        throw PackError("cannot write '" + folder_ + "/" + path + "': " + reason());
      }
      const At at = resolve(staging_fd_.get(), path);
      const Descriptor file(
        at.folder < 0 ? -1 : ::openat(at.folder, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat status = {};
      if (!file.valid() || ::fstat(file.get(), &status) != 0)
      {
        throw PackError("cannot write '" + folder_ + "/" + path + "': " + reason());
      }
      const auto hash = contentHash(file.get());
      if (!hash)
      {
        throw PackError("cannot read back '" + folder_ + "/" + path + "': " + reason());
      }
      next.files[path] = identityOf(status, *hash);
    }
    claim(paths);

    std::set<std::string> used;
    for (const std::string& path : paths)
    {
      const auto parts = splitRelative(path);
      if (parts && !parts->sub.empty())
      {
        used.insert(parts->sub);
      }
    }
    for (const std::string& sub : used)
    {
      struct stat status = {};
      if (::fstatat(folder_fd_.get(), sub.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      {
        next.folders.insert(sub); // created by this run
      }
      else if (!S_ISDIR(status.st_mode))
      {
        throw PackError("'" + folder_ + "/" + sub + "' is not a folder: cpair pack writes its "
                        + sub + " only into a folder of that name");
      }
      else if (previous_.folders.count(sub) != 0)
      {
        next.folders.insert(sub);
      }
    }
    // A folder cpair created that keeps files of someone else's stays cpair's to remove later.
    for (const std::string& sub : previous_.folders)
    {
      const Descriptor opened(
        ::openat(folder_fd_.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (used.count(sub) != 0 || !opened.valid())
      {
        continue;
      }
      for (const std::string& name : entries(opened.get()))
      {
        if (previous_.files.count(sub + "/" + name) == 0)
        {
          next.folders.insert(sub);
          break;
        }
      }
    }

    // The manifest in the staging folder marks the run complete: from here on the next run
    // finishes the moves should this one be killed.
    const std::string text = formatManifest(next);
    {
      const char* temporary = ".cpair-manifest.new";
      const Descriptor file(::openat(staging_fd_.get(), temporary,
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      bool written = file.valid();
      for (std::size_t done = 0; written && done < text.size();)
      {
        const ssize_t put = ::write(file.get(), text.data() + done, text.size() - done);
        written = put > 0;
        done += written ? static_cast<std::size_t>(put) : 0;
      }
      if (!written || ::fsync(file.get()) != 0
          || ::renameat(staging_fd_.get(), temporary, staging_fd_.get(), manifest_name) != 0)
      {
        throw PackError("cannot write the run's manifest '" + folder_ + "/" + manifest_name
                        + "': " + reason());
      }
      ::fsync(staging_fd_.get());
    }
    rollForward(folder_fd_.get(), staging_fd_.get(), next, previous_);
    committed_ = true;
    removeTree(folder_fd_.get(), staging_name_);
  }
}
