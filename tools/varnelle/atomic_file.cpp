// Locked, atomic replacement of a file's content (POSIX).
// SPDX-License-Identifier: MIT
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace varnelle_cli {

namespace {

LockedFile::Failure failure(const std::string& verb, const std::string& path, std::string_view reason) {
  return LockedFile::Failure{"cannot " + verb + " " + path + ": " + std::string(reason)};
}

LockedFile::Failure system_failure(const std::string& verb, const std::string& path, int error) {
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

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string name) : name_(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(name_.c_str());
  }
  int& fd() { return fd_; }
  const std::string& name() const { return name_; }
  void keep() { kept_ = true; }

 private:
  std::string name_;
  int fd_ = -1;
  bool kept_ = false;
};

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file the path names, with symbolic links resolved; a path that does not exist
// (yet) is its own target, unless it is a dangling link.
bool resolve(const std::string& path, std::string& target, int& error) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved) {
    target = resolved.get();
    return true;
  }
  error = errno;
  struct stat link {};
  if (error == ENOENT && ::lstat(path.c_str(), &link) != 0) {
    target = path;
    return true;
  }
  return false;
}

}  // namespace

bool read_all(int fd, std::string& content) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

LockedFile::LockedFile(std::string shown, std::string target, int fd)
    : shown_(std::move(shown)), target_(std::move(target)), fd_(fd) {}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : shown_(std::move(other.shown_)),
      target_(std::move(other.target_)),
      fd_(other.fd_),
      content_(std::move(other.content_)),
      created_(other.created_),
      replaced_(other.replaced_) {
  other.fd_ = -1;
  other.created_ = false;
}

LockedFile::~LockedFile() {
  if (fd_ < 0) return;
  // Still under the lock, so no other editor is working on the empty file; one that waits
  // for it sees the path gone and starts again.
  if (created_ && !replaced_) ::unlink(target_.c_str());
  ::close(fd_);  // releases the lock
}

std::optional<LockedFile> LockedFile::open(const std::string& path, double timeout_seconds, bool create,
                                           Failure& failure_out) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds));
  std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
  std::string target;
  while (true) {
    int error = 0;
    if (!resolve(path, target, error)) {
      failure_out = system_failure("read", path, error);
      return std::nullopt;
    }
    // Refuse what is not a regular file before opening it, so that opening has no effect
    // (a FIFO's writer is not woken, a tape is not rewound); the check after opening
    // covers a file swapped in between.
    struct stat before {};
    bool created = false;
    int fd = -1;
    if (::stat(target.c_str(), &before) == 0) {
      if (!S_ISREG(before.st_mode)) {
        failure_out = failure("edit", path, std::string(kind_of(before.st_mode)) + ", not a regular file");
        return std::nullopt;
      }
      fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } else if (errno == ENOENT && create) {
      fd = ::open(target.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;  // another editor made it first
    } else {
      failure_out = system_failure("read", path, errno);
      return std::nullopt;
    }
    if (fd < 0) {
      failure_out = system_failure(S_ISREG(before.st_mode) ? "read" : "create", path, errno);
      return std::nullopt;
    }
    LockedFile file(path, target, fd);
    file.created_ = created;
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      failure_out = system_failure("read", path, errno);
      return std::nullopt;
    }
    if (!S_ISREG(held.st_mode)) {
      failure_out = failure("edit", path, std::string(kind_of(held.st_mode)) + ", not a regular file");
      return std::nullopt;
    }
    // Wait for the lock; polling keeps the timeout exact without signals.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        failure_out = system_failure("lock", path, errno);
        return std::nullopt;
      }
      if (clock::now() >= deadline) {
        char seconds[32];
        const auto written = std::to_chars(seconds, seconds + sizeof seconds, timeout_seconds);
        failure_out = failure("lock", path,
                              "another process holds its lock; gave up after " +
                                  std::string(seconds, written.ptr) + " seconds (see --lock-timeout)");
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % 4500));
    }
    // The path must still name the locked inode, and the inode must still be linked.
    struct stat now {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::stat(target.c_str(), &now) != 0 ||
        now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
      file.created_ = false;  // whoever replaced or removed it owns the path now
      continue;
    }
    if (!created && ::faccessat(AT_FDCWD, target.c_str(), W_OK, 0) != 0) {
      // As the real user, like access(2): a set-user-ID caller does not lend its rights.
      failure_out = errno == EACCES
                        ? failure("edit", path, "you may not write it (its permissions forbid it)")
                        : system_failure("edit", path, errno);
      return std::nullopt;
    }
    if (held.st_nlink > 1) {
      failure_out = failure("edit", path,
                            "it has " + std::to_string(held.st_nlink) +
                                " hard links, and replacing it would split them (edit it without --in-place, "
                                "or remove the other links)");
      return std::nullopt;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !read_all(fd, file.content_)) {
      failure_out = system_failure("read", path, errno);
      return std::nullopt;
    }
    return std::optional<LockedFile>(std::move(file));
  }
}

std::optional<LockedFile::Failure> LockedFile::replace(std::string_view content) {
  struct stat original {};
  if (::fstat(fd_, &original) != 0) return system_failure("write", shown_, errno);

  // The temporary file must be in the target's directory: rename is atomic only within
  // one file system.
  const std::string directory = directory_of(target_);
  const std::size_t slash = target_.rfind('/');
  std::string pattern = directory == "/" ? "" : directory;
  pattern += "/.";
  pattern += slash == std::string::npos ? target_ : target_.substr(slash + 1);
  pattern += ".varnelle-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');

  // mkstemp creates the file exclusively (O_EXCL) with mode 0600, so no other user can
  // open it in between and a planted file or link cannot be followed.
  const int fd = ::mkstemp(name.data());
  if (fd < 0)
    return failure("write", shown_, "cannot create a temporary file: " + std::string(std::strerror(errno)));
  TemporaryFile temporary(name.data());
  temporary.fd() = fd;

  if (!write_all(fd, content)) return system_failure("write", shown_, errno);
  if (original.st_uid != ::geteuid() || original.st_gid != ::getegid()) {
    // Only a privileged process can give the file away; an ordinary one may still be able
    // to keep its group. Either failure leaves the new file owned by this process.
    if (::fchown(fd, original.st_uid, original.st_gid) != 0)
      (void)!::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
  }
  if (::fchmod(fd, original.st_mode & 07777) != 0) return system_failure("write", shown_, errno);
  if (::fsync(fd) != 0) return system_failure("write", shown_, errno);
  const int close_result = ::close(fd);
  temporary.fd() = -1;
  if (close_result != 0) return system_failure("write", shown_, errno);

  if (::rename(temporary.name().c_str(), target_.c_str()) != 0) return system_failure("write", shown_, errno);
  temporary.keep();
  replaced_ = true;

  // Make the rename itself durable. The new content is in place by now, so a failure here
  // is not reported: saying the edit failed would wrongly suggest the old file is intact.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace varnelle_cli
