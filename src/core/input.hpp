// File and stream input for the parse and load entry points; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>
#include <system_error>

#include <varnelle/file_read.hpp>
#include <varnelle/result.hpp>
#include <varnelle/types.hpp>

namespace varnelle::detail {

/// Reads the file whole through read_bounded; throws std::filesystem::filesystem_error
/// naming the path, with the refusal's code (file_too_large, invalid_argument for what is
/// not a regular file, resource_unavailable_try_again for a read that would block).
Text read_file(const std::filesystem::path& path, std::size_t max_bytes = default_max_file_bytes);

/// Reads the stream to its end; throws std::ios_base::failure when it goes bad.
Text read_stream(std::istream& stream);

/// What tells one state of a file from another without reading it: a rename puts another
/// inode in place, a write moves the size or the change time (ctime moves on every write,
/// and no caller can set it back). Where the system gives no inode nor ctime they stay 0.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// For tests: stamps taken from now on keep file times to this many nanoseconds (rounded
/// down), as a file system with a coarse clock records them, so that two writes within one
/// step leave equal stamps; 0 (the default) keeps them as the system gives them.
void set_stamp_granularity(std::int64_t ns) noexcept;

/// The stamp of what the path names (links followed); `exists` false when nothing is
/// there or it cannot be examined. Never blocks on what it finds (it opens nothing).
FileStamp stamp_file(const std::filesystem::path& path) noexcept;

#if !defined(_WIN32)
/// The stamp of `name` in the open directory `dir` (links followed), as stamp_file gives
/// it: one fstatat, without walking the directory's path again.
FileStamp stamp_file_at(int dir, const char* name) noexcept;
#endif

/// One whole read of a regular file, with the file's stamp taken on the open descriptor
/// before and after reading.
struct BoundedRead {
  Text text;
  FileStamp before, after;
};

/// Why a bounded read gave nothing: the system's code and a reason for people, such as
/// "No such file or directory" or "not a regular file (a FIFO)".
using ReadFailure = ReadError;

/// The one file reader: every file the library reads goes through here. Reads a regular
/// file whole without ever blocking on what the path names: it is opened non-blocking (so
/// a FIFO or a device cannot hold the open) and stays so (a read that would block, as
/// /proc/kmsg's would, is EAGAIN, never a wait), and anything but a regular file is refused
/// before a byte is read (EISDIR for a directory, EINVAL otherwise). A file larger than
/// `max_bytes`, by its size or by growing while read, is refused with EFBIG having read at
/// most max_bytes + 1 bytes; memory running out is ENOMEM. Costs one allocation of the
/// file's size.
[[nodiscard]] Result<BoundedRead, ReadFailure> read_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

/// The failure's text as "PATH: reason".
Text describe(const std::filesystem::path& path, const ReadFailure& failure);

#if !defined(_WIN32)
/// Reads `fd` from where it stands to its end into `out` (replacing what it held), under
/// `max_bytes`: `size_hint` bytes (what the file states) are taken in one read where they
/// can be, and the buffer grows only past them. 0, or the errno of the failure (EFBIG past
/// the limit, EAGAIN for a read that would block). The loop read_bounded and
/// read_descriptor share.
int read_to_end(int fd, std::size_t size_hint, std::size_t max_bytes, Text& out);

/// One read(2) of up to `size` bytes, retried while a signal interrupts it: the bytes
/// read, 0 at the end of the file, or -1 with errno set.
long read_retrying(int fd, char* buffer, std::size_t size) noexcept;
#endif

}  // namespace varnelle::detail
