// File and stream input: whole-file reads, stream reads and the byte-order mark.
// SPDX-License-Identifier: MIT
#include "input.hpp"

#include <algorithm>
#include <cerrno>
#include <istream>
#include <system_error>

#if defined(_WIN32)
#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnelle::detail {

std::string_view drop_bom(std::string_view text) noexcept {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

#if defined(_WIN32)
Text read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  Text out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw std::filesystem::filesystem_error("cannot read file", path,
                                            std::make_error_code(std::errc::io_error));
  return out;
}
#else
namespace {
struct FileDescriptor {
  int fd;
  ~FileDescriptor() { ::close(fd); }
};

[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// One read of up to `size` bytes; 0 at the end of the file.
std::size_t read_once(int fd, char* buffer, std::size_t size, const std::filesystem::path& path) {
  const long n = read_retrying(fd, buffer, size);
  if (n < 0) throw_file_error("cannot read file", path, errno);
  return static_cast<std::size_t>(n);
}

// Reads into buffer[size, capacity) until it is full or the file ends; returns the new size.
std::size_t read_some(int fd, Text& buffer, std::size_t size, const std::filesystem::path& path) {
  while (size < buffer.size()) {
    const std::size_t n = read_once(fd, buffer.data() + size, buffer.size() - size, path);
    if (n == 0) break;
    size += n;
  }
  return size;
}
}  // namespace

long read_retrying(int fd, char* buffer, std::size_t size) noexcept {
  for (;;) {
    const ::ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

Text read_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_file_error("cannot open file", path, errno);
  const FileDescriptor guard{fd};

  struct ::stat info;
  if (::fstat(fd, &info) != 0) throw_file_error("cannot read file", path, errno);
  if (S_ISDIR(info.st_mode)) throw_file_error("cannot read file", path, EISDIR);

  // A regular file is read into one buffer of its size. Pipes, devices and files whose
  // size is not known in advance (such as those under /proc) grow the buffer as they go.
  const bool sized = S_ISREG(info.st_mode) && info.st_size > 0;
  Text out(sized ? static_cast<std::size_t>(info.st_size) : std::size_t{16384}, '\0');
  std::size_t size = read_some(fd, out, 0, path);
  if (size == out.size()) {
    // Full: the file may have grown since fstat. A small probe read finds out without
    // reallocating in the usual case, where it has not.
    char probe[512];
    for (;;) {
      const std::size_t n = read_once(fd, probe, sizeof probe, path);
      if (n == 0) break;
      out.resize(size);
      out.append(probe, n);
      size = out.size();
      out.resize(std::max<std::size_t>(size * 2, 16384));
      size = read_some(fd, out, size, path);
      if (size < out.size()) break;
    }
  }
  out.resize(size);
  return out;
}
#endif

Text read_stream(std::istream& stream) {
  // Reading to the end sets failbit and eofbit; the caller's exception mask must not turn
  // that normal end into an exception, nor a failing buffer into something other than
  // std::ios_base::failure, so the mask is lifted while reading.
  const std::ios_base::iostate mask = stream.exceptions();
  stream.exceptions(std::ios_base::goodbit);
  Text out;
  std::size_t size = 0;
  std::size_t chunk = 16384;
  while (stream) {
    out.resize(size + chunk);
    stream.read(out.data() + size, static_cast<std::streamsize>(chunk));
    size += static_cast<std::size_t>(stream.gcount());
    if (chunk < (std::size_t{1} << 24)) chunk *= 2;
  }
  out.resize(size);
  const bool bad = stream.bad();
  if (!bad && stream.eof()) stream.clear(std::ios_base::eofbit);
  try {
    stream.exceptions(mask);
  } catch (const std::ios_base::failure&) {
    // The mask is back in place. The state it objects to is either the normal end of
    // the stream or a bad stream, which is reported just below.
  }
  if (bad) throw std::ios_base::failure("cannot read stream");
  return out;
}

}  // namespace varnelle::detail
