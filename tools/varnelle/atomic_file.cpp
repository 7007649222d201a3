// Replacing a file's content atomically (POSIX).
// SPDX-License-Identifier: MIT
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace varnelle_cli {

namespace {

std::string failure(const std::string& path, const char* what, int error) {
  std::string message = "cannot write ";
  message += path;
  message += ": ";
  if (what) {
    message += what;
    message += ": ";
  }
  message += std::strerror(error);
  return message;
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

}  // namespace

std::string replace_file_atomically(const std::string& path, std::string_view content) {
  // Follow a symbolic link, so that a linked configuration keeps its link and the file it
  // points to gets the new content.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return failure(path, nullptr, errno);
  const std::string target = resolved.get();

  struct stat original {};
  if (::stat(target.c_str(), &original) != 0) return failure(path, nullptr, errno);
  if (!S_ISREG(original.st_mode)) return failure(path, nullptr, EINVAL);

  // The temporary file must be in the target's directory: rename is atomic only within
  // one file system.
  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == 0 ? "/" : target.substr(0, slash);
  std::string pattern = directory == "/" ? "" : directory;
  pattern += "/.";
  pattern += target.substr(slash + 1);
  pattern += ".varnelle-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');

  // mkstemp creates the file exclusively (O_EXCL) with mode 0600, so no other user can
  // open it in between and a planted file or link cannot be followed.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return failure(path, "cannot create a temporary file", errno);
  TemporaryFile temporary(name.data());
  temporary.fd() = fd;

  if (!write_all(fd, content)) return failure(path, nullptr, errno);
  if (::fchmod(fd, original.st_mode & 07777) != 0) return failure(path, nullptr, errno);
  if (original.st_uid != ::geteuid() || original.st_gid != ::getegid()) {
    // Only a privileged process can give the file away; an ordinary one may still be able
    // to keep its group. Either failure leaves the new file owned by this process.
    if (::fchown(fd, original.st_uid, original.st_gid) != 0)
      (void)!::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
  }
  if (::fsync(fd) != 0) return failure(path, nullptr, errno);
  const int close_result = ::close(fd);
  temporary.fd() = -1;
  if (close_result != 0) return failure(path, nullptr, errno);

  if (::rename(temporary.name().c_str(), target.c_str()) != 0) return failure(path, nullptr, errno);
  temporary.keep();

  // Make the rename itself durable. The new content is in place by now, so a failure here
  // is not reported: saying the edit failed would wrongly suggest the old file is intact.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace varnelle_cli
