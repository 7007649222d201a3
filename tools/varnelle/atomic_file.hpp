// Locked, atomic replacement of a file's content, for the tool's --in-place edits (POSIX).
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnelle_cli {

/// How an edit puts its new text in place.
enum class WriteMode {
  replace,    // a complete new file renamed over the old one: atomic for readers
  overwrite,  // the new text written into the file itself, after a synced backup copy
};

/// An existing regular file held under exclusive locks while it is read, edited and
/// replaced, or a missing one about to be created.
///
/// The path is resolved one component at a time from a directory descriptor (openat with
/// O_NOFOLLOW), never through a resolved path string, so that what is checked is what is
/// opened. A symbolic link is followed, at most 40 of them, and not at all when it stands
/// in a sticky world-writable directory and is owned by neither the effective user nor
/// the directory's owner (as the kernel's fs.protected_symlinks rule would refuse it).
///
/// The locks are flock(2) and a POSIX record lock on the whole file (an open file
/// description lock where the kernel has them), both taken on the file itself after
/// opening it, so that editors using either kind (crudini and Python's fcntl.lockf take
/// the POSIX one) are kept out. Once held, the directory entry must still name the locked
/// inode (an editor that got there first has renamed a new file over it), else the locks
/// are dropped and the path resolved again. No lock file is ever made. Readers take no
/// lock: in replace mode they see the old file or the new one, never a mix.
///
/// While a temporary or backup file exists, SIGINT, SIGTERM and SIGHUP (unless ignored)
/// remove it before the process dies of the signal.
class LockedFile {
 public:
  /// Why an open or a replacement failed: one line naming the file. `raced` is set when a
  /// missing file was created by someone else meanwhile, so the edit should start again.
  struct Failure {
    std::string message;
    bool raced = false;
  };

  /// Resolves `path` for an edit and locks the file, waiting at most `timeout_seconds` for
  /// both locks, then reads its content. Refuses before reading anything: a path that is
  /// not a regular file (FIFO, device, directory, socket; none is opened), a link the rule
  /// above does not follow, a file the real user may not write and, in replace mode, a
  /// file with more than one hard link (replacing it would split the links). With
  /// `create`, a missing file (a dangling link's target included) reads as empty; nothing
  /// is created until replace(). The content is read as the library reads any file, under
  /// `max_bytes`: a larger file is refused ("larger than the limit of N bytes").
  static std::optional<LockedFile> open(const std::string& path, double timeout_seconds, bool create,
                                        WriteMode mode, Failure& failure,
                                        std::size_t max_bytes = std::size_t{1} << 30);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  /// Releases the locks.
  ~LockedFile();

  /// The content read under the lock.
  [[nodiscard]] const std::string& content() const noexcept { return content_; }
  /// Whether the file was missing (replace() creates it).
  [[nodiscard]] bool created() const noexcept { return fd_ < 0; }

  /// Puts `content` in place; nullopt on success. On failure the file is as it was, no
  /// temporary file stays, and the result names the file and the reason.
  ///
  /// Replace mode (and any missing file): temporaries of this file left by edits whose
  /// process no longer runs are removed; the text goes to a new temporary file
  /// `.vn-<name hash>-<pid>-<random>.tmp` (at most 44 bytes, whatever the file's name) in
  /// the file's directory, which is given the file's owner and group where the process
  /// may set them (first, since a change of owner clears the set-user-ID and set-group-ID
  /// bits), its permission bits, then its extended attributes (POSIX ACLs, user.*,
  /// trusted.* as root; security.* where permitted; any other that cannot be copied
  /// refuses the edit), synced and renamed over the file within the directory opened; the
  /// directory is synced too. A missing file is created the same way (mode 0666 less the
  /// umask, or the directory's default ACL), by a rename that never replaces a file that
  /// appeared meanwhile (then `raced`).
  ///
  /// Overwrite mode: the old text is first copied to a synced backup beside the file (or
  /// in $TMPDIR, or /tmp, when the directory cannot be written), then the new text written
  /// over the file, which is truncated to it and synced; the backup is removed once done.
  /// Readers may see a mix meanwhile. If the write fails, the old text is written back;
  /// if even that fails, the message names the backup, which is kept.
  [[nodiscard]] std::optional<Failure> replace(std::string_view content);

 private:
  LockedFile(std::string shown, int dir_fd, std::string leaf, int fd, WriteMode mode);

  std::optional<Failure> replace_by_rename(std::string_view content);
  std::optional<Failure> overwrite(std::string_view content);

  std::string shown_;  // the path as the caller gave it, for messages
  int dir_fd_ = -1;    // the directory that holds the file (O_PATH)
  std::string leaf_;   // the file's name in that directory, links resolved
  int fd_ = -1;        // the locked file; -1 when it does not exist yet
  WriteMode mode_ = WriteMode::replace;
  std::string content_;
};

}  // namespace varnelle_cli
