// File and stream input for the parse and load entry points; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string_view>

#include <varnelle/types.hpp>

namespace varnelle::detail {

/// Reads the file whole; throws std::filesystem::filesystem_error naming the path.
Text read_file(const std::filesystem::path& path);

/// Reads the stream to its end; throws std::ios_base::failure when it goes bad.
Text read_stream(std::istream& stream);

/// The text without one leading UTF-8 byte-order mark.
std::string_view drop_bom(std::string_view text) noexcept;

#if !defined(_WIN32)
/// One read(2) of up to `size` bytes, retried while a signal interrupts it: the bytes
/// read, 0 at the end of the file, or -1 with errno set.
long read_retrying(int fd, char* buffer, std::size_t size) noexcept;
#endif

}  // namespace varnelle::detail
