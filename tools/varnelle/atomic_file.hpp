// Locked, atomic replacement of a file's content, for the tool's --in-place edits (POSIX).
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnelle_cli {

/// Appends everything that can still be read from `fd` to `content`, retrying reads that
/// a signal interrupts; false (with errno set) when a read fails.
bool read_all(int fd, std::string& content);

/// An existing (or newly created) regular file held under an exclusive lock while it is
/// read, edited and replaced.
///
/// The lock is flock(2) on the file itself, taken after opening it and then checked: once
/// held, the path must still name the inode that was locked (an editor that got there
/// first has renamed a new file over it), else the lock is dropped and the path opened
/// again. Every editor replaces the file only while it holds the lock of the inode the path
/// names, so editors that follow this protocol serialise, and no lock file is ever made.
/// Readers take no lock: the replacement is a rename, so they see the old file or the new
/// one, never a mix.
class LockedFile {
 public:
  /// Why an open or a replacement failed: one line naming the file.
  struct Failure {
    std::string message;
  };

  /// Opens `path` for an edit (a symbolic link is followed to its target) and locks it,
  /// waiting at most `timeout_seconds`, then reads its content. Refuses before reading
  /// anything: a path that is not a regular file (FIFO, device, directory, socket), a file
  /// the real user may not write, and a file with more than one hard link (replacing it
  /// would split the links). With `create`, a missing file is created empty with the mode
  /// that the umask gives (0666 & ~umask); it is removed again unless replace() succeeds.
  static std::optional<LockedFile> open(const std::string& path, double timeout_seconds, bool create,
                                        Failure& failure);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  /// Releases the lock (and removes a file that open() created, if it was not replaced).
  ~LockedFile();

  /// The content read under the lock.
  [[nodiscard]] const std::string& content() const noexcept { return content_; }
  /// Whether open() created the file.
  [[nodiscard]] bool created() const noexcept { return created_; }

  /// Replaces the file with `content`: written to a temporary file made with mkstemp in
  /// the file's directory, given the file's owner and group where the process may set them
  /// (first, since a change of owner clears the set-user-ID and set-group-ID bits), then
  /// its permission bits including those, flushed with fsync and renamed over the file;
  /// the directory is synced too. On failure the file is untouched, the temporary file is
  /// removed, and the result names the file and the reason; nullopt on success.
  [[nodiscard]] std::optional<Failure> replace(std::string_view content);

 private:
  LockedFile(std::string shown, std::string target, int fd);

  std::string shown_;   // the path as the caller gave it, for messages
  std::string target_;  // the path of the file itself, links resolved
  int fd_ = -1;
  std::string content_;
  bool created_ = false;
  bool replaced_ = false;
};

}  // namespace varnelle_cli
