// Bounded file input: how much a file read may take, and the reader every file goes through.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <varnelle/result.hpp>
#include <varnelle/types.hpp>

namespace varnelle {

/// The largest file read when the caller sets no limit: 1 GiB, far above any real
/// configuration, well below what a sparse file or a device could make a reader hold.
inline constexpr std::size_t default_max_file_bytes = std::size_t{1} << 30;

/// How much one file read may take. Taken by every entry point that reads a file by its
/// path (readfile, read_file, Document::read_file, Schema::read_file, Layers::build);
/// LiveOptions and LiveLayersOptions carry their own max_file_bytes.
struct ReadLimits {
  /// The largest file read, in bytes. A larger one, by the size it states or by growing
  /// while it is read, is refused (file_too_large) after at most this many bytes and one.
  std::size_t max_file_bytes = default_max_file_bytes;
};

/// Why a read gave nothing: the system's code and a reason for people that does not name
/// the file ("No such file or directory", "not a regular file (a FIFO)", "larger than the
/// limit of 64 bytes", "reading it would block").
struct ReadError {
  /// no_such_file_or_directory, permission_denied, is_a_directory, invalid_argument (not a
  /// regular file), file_too_large, resource_unavailable_try_again (a read would block),
  /// not_enough_memory, or whatever else the system gave.
  std::error_code code;
  /// One phrase for people.
  Text reason;
};

/// Reads a regular file whole without ever blocking on what the path names: the open is
/// non-blocking (a FIFO, a device or a file like /proc/kmsg cannot hold it), anything but
/// a regular file is refused before a byte is read (is_a_directory, else invalid_argument),
/// a read that would block is an error and never a wait, and a file over the limit is
/// refused (file_too_large) as soon as its size or its bytes show it. Memory running out
/// is not_enough_memory. Never throws. Costs one allocation of the file's size.
[[nodiscard]] Result<Text, ReadError> read_text_file(const std::filesystem::path& path,
                                                     const ReadLimits& limits = {});

/// A read failure as a library error: (OtherProblem "PATH: REASON", location) whose facts
/// have cause io, the failure's code and the path (path.string()), so that diagnose and
/// render_diagnostic print it as "PATH: error: cannot read the file: REASON". Cannot fail.
[[nodiscard]] CPErrorInfo io_error(const std::filesystem::path& path, const ReadError& error,
                                   std::string_view location);

#if !defined(_WIN32)
/// Reads an open descriptor (standard input, a file held open) from where it stands to its
/// end under the same limit and the same loop, whatever it is: a terminal or a pipe is
/// read as it comes, a non-blocking descriptor that has nothing yet is an error
/// (resource_unavailable_try_again), never a wait. Errors as read_text_file. Never throws.
[[nodiscard]] Result<Text, ReadError> read_descriptor(int fd, const ReadLimits& limits = {});
#endif

}  // namespace varnelle

#endif
