// Locked, atomic replacement of a file's content (POSIX, with Linux extras where present).
// SPDX-License-Identifier: MIT
#include "atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <varnelle/file_read.hpp>

namespace varnelle_cli {

namespace {

using Failure = LockedFile::Failure;

Failure failure(const std::string& verb, const std::string& path, std::string_view reason) {
  return Failure{"cannot " + verb + " " + path + ": " + std::string(reason)};
}

Failure system_failure(const std::string& verb, const std::string& path, int error) {
  return failure(verb, path, std::strerror(error));
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool write_all_at(int fd, std::string_view content, off_t offset) {
  while (!content.empty()) {
    const ssize_t n = ::pwrite(fd, content.data(), content.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Signals: the files to remove when SIGINT, SIGTERM or SIGHUP ends the process. The
// handler only reads these, so each slot is filled with the signals blocked.

struct CleanupSlot {
  volatile std::sig_atomic_t armed = 0;
  int dir_fd = -1;
  char name[64] = {};
};

CleanupSlot cleanup_slots[2];  // the temporary file and the backup copy
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_and_die(int signal) {
  for (CleanupSlot& slot : cleanup_slots) {
    if (slot.armed) ::unlinkat(slot.dir_fd, slot.name, 0);
  }
  // SA_RESETHAND has put back the default action: dying of the signal tells the parent
  // what happened (a shell shows 128 + its number).
  ::raise(signal);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : handled_signals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup and the like
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    for (int other : handled_signals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(s, &action, nullptr);
  }
}

// Blocks the handled signals for its lifetime; one that comes meanwhile is delivered after.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : handled_signals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// A file this process created and removes again (also when a signal ends it) unless kept.
class OwnedFile {
 public:
  explicit OwnedFile(CleanupSlot& slot) : slot_(slot) {}
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() {
    fd_.reset();
    if (created_) remove();
  }

  // Creates `name` in `dir` exclusively; false with errno set.
  bool create(int dir, const std::string& name, mode_t mode) {
    SignalsHeld held;
    fd_.reset(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd_.ok()) return false;
    dir_ = dir;
    name_ = name;
    created_ = true;
    slot_.dir_fd = dir;
    std::snprintf(slot_.name, sizeof slot_.name, "%s", name.c_str());
    slot_.armed = 1;
    return true;
  }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  int close() { return ::close(fd_.release()); }
  // Once renamed into place (or no longer wanted), it is not this object's to remove.
  void keep() {
    slot_.armed = 0;
    created_ = false;
  }
  void remove() {
    slot_.armed = 0;
    if (created_) ::unlinkat(dir_, name_.c_str(), 0);
    created_ = false;
  }

 private:
  CleanupSlot& slot_;
  Fd fd_;
  int dir_ = -1;
  std::string name_;
  bool created_ = false;
};

// ---------------------------------------------------------------------------------------
// Names of the temporary and backup files: short whatever the file's name, and tied to it
// by a hash so that an edit recognises the litter of earlier edits of the same file.

std::uint32_t name_hash(std::string_view name) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

constexpr std::string_view side_prefix = ".vn-";

std::string side_file_name(std::string_view leaf, std::string_view suffix) {
  static std::mt19937_64 random{std::random_device{}()};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, ".vn-%08x-%ld-%016llx%.*s", static_cast<unsigned>(name_hash(leaf)),
                static_cast<long>(::getpid()), static_cast<unsigned long long>(random()),
                static_cast<int>(suffix.size()), suffix.data());
  return buffer;
}

// The process id in `name` when it is a temporary of the file whose hash is `hash`
// (".vn-HHHHHHHH-PID-RRRRRRRRRRRRRRRR.tmp" exactly), else 0.
pid_t temporary_owner(std::string_view name, std::uint32_t hash) {
  auto is_hex = [](std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08x-", static_cast<unsigned>(hash));
  if (name.substr(0, side_prefix.size()) != side_prefix) return 0;
  name.remove_prefix(side_prefix.size());
  if (name.substr(0, 9) != expected) return 0;
  name.remove_prefix(9);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  long pid = 0;
  const auto parsed = std::from_chars(name.data(), name.data() + dash, pid);
  if (parsed.ec != std::errc() || parsed.ptr != name.data() + dash || pid <= 0) return 0;
  name.remove_prefix(dash + 1);
  if (name.size() != 16 + 4 || name.substr(16) != ".tmp" || !is_hex(name.substr(0, 16))) return 0;
  return static_cast<pid_t>(pid);
}

// Removes temporaries of `leaf` whose process no longer runs: what a killed edit left.
// Only regular files owned by this user or by the file's owner, since a replacement
// temporary carries the file's owner once it has been given it.
void remove_stale_temporaries(int dir_fd, std::string_view leaf, uid_t file_owner) {
  Fd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.ok()) return;
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return;
  listing.release();
  const std::uint32_t hash = name_hash(leaf);
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = temporary_owner(entry->d_name, hash);
    if (pid == 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to know
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || (st.st_uid != ::geteuid() && st.st_uid != file_owner)) {
      continue;
    }
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// ---------------------------------------------------------------------------------------
// Resolving the path

constexpr int max_links_followed = 40;  // as the kernel's own bound

// The path's last component, as a name within an open directory.
struct Resolved {
  Fd dir;  // O_PATH
  std::string leaf;
  Fd file;  // O_PATH on the file; not ok() when it does not exist
  struct stat st {};
};

enum class WalkResult { ok, failed, planted_link };

void push_components(std::deque<std::string>& parts, std::string_view path) {
  std::vector<std::string> split;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) split.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // A trailing slash asks for a directory, as the kernel reads it.
  if (!path.empty() && path.back() == '/') split.emplace_back(".");
  for (auto it = split.rbegin(); it != split.rend(); ++it) parts.push_front(std::move(*it));
}

// Whether a link owned by `link_owner` in the directory `dir` may be followed: not in a
// sticky world-writable directory unless the caller or the directory's owner made it, so
// that a link another user plants in /tmp cannot steer the edit.
bool may_follow(int dir, uid_t link_owner) {
  struct stat d {};
  if (::fstat(dir, &d) != 0) return false;
  if ((d.st_mode & S_ISVTX) == 0 || (d.st_mode & S_IWOTH) == 0) return true;
  return link_owner == ::geteuid() || link_owner == d.st_uid;
}

// Walks `path` from the working (or root) directory: every directory opened with O_PATH
// and O_NOFOLLOW, every link read from the link's own descriptor (so its owner and its
// text are those of one inode) and checked with may_follow().
WalkResult walk(const std::string& path, Resolved& out, int& error) {
  std::deque<std::string> parts;
  push_components(parts, path);
  Fd dir(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return error = errno, WalkResult::failed;
  if (parts.empty()) parts.emplace_back(".");
  int links = 0;
  while (!parts.empty()) {
    std::string name = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    if (name == "." && !last) continue;
    Fd entry(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.ok()) {
      if (errno == ENOENT && last) {
        out.dir = std::move(dir);
        out.leaf = std::move(name);
        return WalkResult::ok;
      }
      return error = errno, WalkResult::failed;
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return error = errno, WalkResult::failed;
    if (S_ISLNK(st.st_mode)) {
      if (++links > max_links_followed) return error = ELOOP, WalkResult::failed;
      if (!may_follow(dir.get(), st.st_uid)) return WalkResult::planted_link;
      std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (n < 0) return error = errno, WalkResult::failed;
      if (static_cast<std::size_t>(n) == target.size()) return error = ENAMETOOLONG, WalkResult::failed;
      const std::string_view text(target.data(), static_cast<std::size_t>(n));
      if (text.empty()) return error = ENOENT, WalkResult::failed;
      if (text[0] == '/') {
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.ok()) return error = errno, WalkResult::failed;
      }
      const bool was_empty = parts.empty();
      push_components(parts, text);
      if (was_empty && parts.empty()) parts.emplace_back(".");  // a link to "/"
      continue;
    }
    if (last) {
      out.dir = std::move(dir);
      out.leaf = std::move(name);
      out.file = std::move(entry);
      out.st = st;
      return WalkResult::ok;
    }
    if (!S_ISDIR(st.st_mode)) return error = ENOTDIR, WalkResult::failed;
    dir = std::move(entry);
  }
  return error = ENOENT, WalkResult::failed;  // not reached: the last part returns
}

// ---------------------------------------------------------------------------------------
// Locks

using steady = std::chrono::steady_clock;

// Takes flock(2) and a whole-file POSIX record lock on `fd`, polling until `deadline`
// (polling keeps the timeout exact without signals). The record lock is an open file
// description lock where the kernel has them (so that closing another descriptor of the
// file, as merge may, does not drop it); a read lock when the file is only replaced
// (it still excludes every writer's write lock), a write lock when it is overwritten.
// 0 when both are held, ETIMEDOUT when the deadline passed, else the error.
int take_locks(int fd, bool exclusive_record, steady::time_point deadline) {
  std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
  auto wait = [&] {
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % 4500));
    return true;
  };
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (!wait()) return ETIMEDOUT;
  }
  struct flock record {};
  record.l_type = exclusive_record ? F_WRLCK : F_RDLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 0;  // to the end, however the file grows
#ifdef F_OFD_SETLK
  int command = F_OFD_SETLK;
#else
  int command = F_SETLK;
#endif
  while (::fcntl(fd, command, &record) != 0) {
#ifdef F_OFD_SETLK
    if (errno == EINVAL && command == F_OFD_SETLK) {  // a kernel without them
      command = F_SETLK;
      continue;
    }
#endif
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    if (!wait()) return ETIMEDOUT;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Extended attributes

// The names of fd's extended attributes (empty where the file system has none).
bool list_xattrs(int fd, std::vector<std::string>& names, int& error) {
  std::vector<char> buffer;
  while (true) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return true;
      return error = errno, false;
    }
    if (size == 0) return true;
    buffer.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) return error = errno, false;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got);) {
      const std::size_t len = std::strlen(buffer.data() + i);
      if (len != 0) names.emplace_back(buffer.data() + i, len);
      i += len + 1;
    }
    return true;
  }
}

bool get_xattr(int fd, const std::string& name, std::vector<char>& value) {
  while (true) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.resize(static_cast<std::size_t>(got));
    return true;
  }
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

constexpr const char* access_acl = "system.posix_acl_access";

// Copies the extended attributes of `from` to `to`, the POSIX access ACL among them (set
// after the permission bits, whose group bits it sets to its mask), and drops an access
// ACL `to` inherited from the directory that `from` does not have. security.* attributes
// that this process may not set are left to the system's policy; any other that cannot be
// copied is the error returned (empty when all went well).
std::string copy_xattrs(int from, int to) {
  std::vector<std::string> names;
  int error = 0;
  if (!list_xattrs(from, names, error)) {
    return "cannot read its extended attributes: " + std::string(std::strerror(error));
  }
  std::vector<char> value;
  bool has_access_acl = false;
  for (const std::string& name : names) {
    if (name == "system.posix_acl_default") continue;  // directories only
    if (name == access_acl) has_access_acl = true;
    if (!get_xattr(from, name, value)) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return "cannot read its extended attribute " + name + ": " + std::strerror(errno);
    }
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    const int set_error = errno;
    if (starts_with(name, "security.") &&
        (set_error == EPERM || set_error == EACCES || set_error == ENOTSUP)) {
      continue;
    }
    return "cannot copy its extended attribute " + name + " (" + std::strerror(set_error) + ")";
  }
  if (!has_access_acl && ::fremovexattr(to, access_acl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return "cannot drop the ACL the new file inherited (" + std::string(std::strerror(errno)) + ")";
  }
  return {};
}

}  // namespace

LockedFile::LockedFile(std::string shown, int dir_fd, std::string leaf, int fd, WriteMode mode)
    : shown_(std::move(shown)), dir_fd_(dir_fd), leaf_(std::move(leaf)), fd_(fd), mode_(mode) {}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : shown_(std::move(other.shown_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      leaf_(std::move(other.leaf_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      content_(std::move(other.content_)) {}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // releases the locks
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::optional<LockedFile> LockedFile::open(const std::string& path, double timeout_seconds, bool create,
                                           WriteMode mode, Failure& failure_out, std::size_t max_bytes) {
  install_handlers();
  const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                            std::chrono::duration<double>(timeout_seconds));
  const bool overwriting = mode == WriteMode::overwrite;
  while (true) {
    Resolved at;
    int error = 0;
    switch (walk(path, at, error)) {
      case WalkResult::ok:
        break;
      case WalkResult::failed:
        failure_out = system_failure(create && error == ENOENT ? "create" : "read", path, error);
        return std::nullopt;
      case WalkResult::planted_link:
        failure_out =
            failure("edit", path,
                    "a symbolic link on its path stands in a sticky world-writable directory and is "
                    "owned by neither you nor the directory's owner, so it is not followed");
        return std::nullopt;
    }
    if (!at.file.ok()) {
      if (!create) {
        failure_out = system_failure("read", path, ENOENT);
        return std::nullopt;
      }
      return LockedFile(path, at.dir.release(), std::move(at.leaf), -1, mode);
    }
    // The type is known from the O_PATH descriptor, before anything is opened for real (a
    // FIFO's writer is not woken, a tape is not rewound); the check after opening covers
    // a file swapped in between.
    if (!S_ISREG(at.st.st_mode)) {
      failure_out = failure("edit", path, std::string(kind_of(at.st.st_mode)) + ", not a regular file");
      return std::nullopt;
    }
    const int access = overwriting ? O_RDWR : O_RDONLY;
    const int fd =
        ::openat(at.dir.get(), at.leaf.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOENT) continue;  // replaced since the walk
      failure_out = errno == EACCES && overwriting
                        ? failure("edit", path, "you may not write it (its permissions forbid it)")
                        : system_failure("read", path, errno);
      return std::nullopt;
    }
    LockedFile file(path, at.dir.release(), std::move(at.leaf), fd, mode);
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      failure_out = system_failure("read", path, errno);
      return std::nullopt;
    }
    if (!S_ISREG(held.st_mode)) {
      failure_out = failure("edit", path, std::string(kind_of(held.st_mode)) + ", not a regular file");
      return std::nullopt;
    }
    if (const int lock_error = take_locks(fd, overwriting, deadline); lock_error != 0) {
      if (lock_error == ETIMEDOUT) {
        char seconds[32];
        const auto written = std::to_chars(seconds, seconds + sizeof seconds, timeout_seconds);
        failure_out = failure("lock", path,
                              "another process holds its lock; gave up after " +
                                  std::string(seconds, written.ptr) + " seconds (see --lock-timeout)");
      } else {
        failure_out = system_failure("lock", path, lock_error);
      }
      return std::nullopt;
    }
    // The name must still be the locked inode's, and the inode still linked.
    struct stat now {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0 ||
        ::fstatat(file.dir_fd_, file.leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
      continue;
    }
    if (::faccessat(file.dir_fd_, file.leaf_.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0) {
      // As the real user, like access(2): a set-user-ID caller does not lend its rights.
      failure_out = errno == EACCES
                        ? failure("edit", path, "you may not write it (its permissions forbid it)")
                        : system_failure("edit", path, errno);
      return std::nullopt;
    }
    if (held.st_nlink > 1 && !overwriting) {
      failure_out = failure("edit", path,
                            "it has " + std::to_string(held.st_nlink) +
                                " hard links, and replacing it would split them (add --overwrite to write "
                                "into the file itself, keeping its links; or edit it without --in-place, "
                                "or remove the other links)");
      return std::nullopt;
    }
    // Read through the library's reader while the descriptor is still non-blocking (a read
    // that would wait is refused), then made blocking for the writes of an overwrite.
    varnelle::Result<std::string, varnelle::ReadError> read =
        varnelle::read_descriptor(fd, varnelle::ReadLimits{max_bytes});
    if (!read) {
      const bool too_large = read.error().code == std::errc::file_too_large;
      failure_out = failure("read", path, read.error().reason + (too_large ? " (see --max-file-size)" : ""));
      return std::nullopt;
    }
    file.content_ = std::move(*read);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      failure_out = system_failure("read", path, errno);
      return std::nullopt;
    }
    return std::optional<LockedFile>(std::move(file));
  }
}

std::optional<LockedFile::Failure> LockedFile::replace(std::string_view content) {
  if (mode_ == WriteMode::overwrite && fd_ >= 0) return overwrite(content);
  return replace_by_rename(content);
}

std::optional<LockedFile::Failure> LockedFile::replace_by_rename(std::string_view content) {
  struct stat original {};
  if (fd_ >= 0 && ::fstat(fd_, &original) != 0) return system_failure("write", shown_, errno);
  remove_stale_temporaries(dir_fd_, leaf_, fd_ >= 0 ? original.st_uid : ::geteuid());

  // In the file's directory, since rename is atomic only within one file system; created
  // exclusively (O_EXCL, O_NOFOLLOW), so nothing planted under the name is followed. A
  // new file's mode comes from the umask (or the directory's default ACL), as any new
  // file's does; a replacement starts private and gets the file's mode below.
  OwnedFile temporary(cleanup_slots[0]);
  if (!temporary.create(dir_fd_, side_file_name(leaf_, ".tmp"), fd_ >= 0 ? 0600 : 0666)) {
    return failure("write", shown_, "cannot create a temporary file: " + std::string(std::strerror(errno)));
  }
  const int fd = temporary.fd();
  if (!write_all_at(fd, content, 0)) return system_failure("write", shown_, errno);
  if (fd_ >= 0) {
    if (original.st_uid != ::geteuid() || original.st_gid != ::getegid()) {
      // Only a privileged process can give the file away; an ordinary one may still be
      // able to keep its group. Either failure leaves the new file owned by this process.
      if (::fchown(fd, original.st_uid, original.st_gid) != 0)
        (void)!::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
    }
    if (::fchmod(fd, original.st_mode & 07777) != 0) return system_failure("write", shown_, errno);
    if (std::string problem = copy_xattrs(fd_, fd); !problem.empty()) {
      return failure("edit", shown_, problem + "; it was left as it was");
    }
  }
  if (::fsync(fd) != 0) return system_failure("write", shown_, errno);
  if (temporary.close() != 0) return system_failure("write", shown_, errno);

  if (fd_ >= 0) {
    if (::renameat(dir_fd_, temporary.name().c_str(), dir_fd_, leaf_.c_str()) != 0) {
      // A mount point (a bind-mounted file) cannot be renamed over; writing into it can.
      if (errno == EBUSY)
        return failure("write", shown_,
                       std::string(std::strerror(errno)) +
                           " (it is a mount point, such as a bind-mounted file, which cannot be replaced; "
                           "add --overwrite to write into it instead)");
      return system_failure("write", shown_, errno);
    }
  } else {
    // Never over a file that appeared meanwhile: that one's editor may be working on it.
    int result = ::renameat2(dir_fd_, temporary.name().c_str(), dir_fd_, leaf_.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without it: a hard link cannot replace anything either.
      result = ::linkat(dir_fd_, temporary.name().c_str(), dir_fd_, leaf_.c_str(), 0);
      if (result == 0) temporary.remove();
    }
    if (result != 0) {
      Failure f = system_failure("create", shown_, errno);
      f.raced = errno == EEXIST;
      return f;
    }
  }
  temporary.keep();

  // Make the rename itself durable. The new content is in place by now, so a failure here
  // is not reported: saying the edit failed would wrongly suggest the old file is intact.
  Fd dir(::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)::fsync(dir.get());
  return std::nullopt;
}

std::optional<LockedFile::Failure> LockedFile::overwrite(std::string_view content) {
  // The old text first goes to a synced backup, so that a crash in the middle of the
  // overwrite loses nothing: beside the file, or where temporary files go when the
  // directory cannot be written (a bind mount's or a read-only directory's case).
  Fd elsewhere;  // outlives the backup, which is removed through it
  OwnedFile backup(cleanup_slots[1]);
  const std::string backup_name = side_file_name(leaf_, ".bak");
  std::string backup_shown = backup_name + " beside it";
  if (!backup.create(dir_fd_, backup_name, 0600)) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string where = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
    elsewhere.reset(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!elsewhere.ok() || !backup.create(elsewhere.get(), backup_name, 0600)) {
      return failure("write", shown_, "cannot create a backup copy: " + std::string(std::strerror(errno)));
    }
    backup_shown = where + "/" + backup_name;
  }
  if (!write_all_at(backup.fd(), content_, 0) || ::fsync(backup.fd()) != 0 || backup.close() != 0) {
    return failure("write", shown_, "cannot write a backup copy: " + std::string(std::strerror(errno)));
  }

  // From here until the backup is gone the signals wait: a half-written file must not be
  // left by a signal, and once it is whole the backup is no longer wanted.
  SignalsHeld held;
  auto write_text = [&](std::string_view text) {
    return write_all_at(fd_, text, 0) && ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0 &&
           ::fsync(fd_) == 0;
  };
  if (!write_text(content)) {
    const int error = errno;
    if (!write_text(content_)) {
      backup.keep();
      return failure("write", shown_,
                     std::string(std::strerror(error)) + "; its old text is kept in " + backup_shown);
    }
    return system_failure("write", shown_, error);
  }
  backup.remove();
  return std::nullopt;
}

}  // namespace varnelle_cli
