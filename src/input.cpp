// File and stream input: whole-file reads, stream reads and the byte-order mark.
// SPDX-License-Identifier: MIT
#include "input.hpp"

#include <algorithm>
#include <cerrno>
#include <istream>
#include <new>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <chrono>
#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnelle::detail {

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
FileStamp stamp_file(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  FileStamp s;
  if (!std::filesystem::is_regular_file(path, ec)) return s;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return s;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return s;
  s.exists = true;
  s.size = size;
  s.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return s;
}

Result<BoundedRead, ReadFailure> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fail = [](std::errc e) {
    return ReadFailure{std::make_error_code(e), std::make_error_code(e).message()};
  };
  try {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return Failure{ReadFailure{ec, ec.message()}};
    if (std::filesystem::is_directory(status)) return Failure{fail(std::errc::is_a_directory)};
    if (!std::filesystem::is_regular_file(status)) return Failure{fail(std::errc::invalid_argument)};
    BoundedRead r;
    r.before = stamp_file(path);
    if (r.before.size > max_bytes) return Failure{fail(std::errc::file_too_large)};
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure{fail(std::errc::no_such_file_or_directory)};
    r.text.resize(static_cast<std::size_t>(r.before.size) + 1);
    in.read(r.text.data(), static_cast<std::streamsize>(r.text.size()));
    if (in.bad()) return Failure{fail(std::errc::io_error)};
    r.text.resize(static_cast<std::size_t>(in.gcount()));
    if (r.text.size() > r.before.size) return Failure{fail(std::errc::file_too_large)};
    r.after = stamp_file(path);
    return r;
  } catch (const std::bad_alloc&) {
    return Failure{fail(std::errc::not_enough_memory)};
  }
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

namespace {
ReadFailure failure_of(int error) {
  return ReadFailure{std::error_code(error, std::generic_category()), std::generic_category().message(error)};
}

FileStamp stamp_of(const struct ::stat& st) noexcept {
  FileStamp s;
  s.exists = true;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  s.mtime_ns = std::int64_t{st.st_mtimespec.tv_sec} * 1000000000 + st.st_mtimespec.tv_nsec;
  s.ctime_ns = std::int64_t{st.st_ctimespec.tv_sec} * 1000000000 + st.st_ctimespec.tv_nsec;
#else
  s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
#endif
  return s;
}

const char* kind_of(mode_t mode) noexcept {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

ReadFailure too_large(std::size_t max_bytes) {
  return ReadFailure{std::make_error_code(std::errc::file_too_large),
                     "larger than the limit of " + std::to_string(max_bytes) + " bytes"};
}

// read_bounded without its guard against running out of memory.
Result<BoundedRead, ReadFailure> read_bounded_unguarded(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failure{failure_of(errno)};
  const FileDescriptor guard{fd};
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return Failure{failure_of(errno)};
  if (S_ISDIR(st.st_mode)) return Failure{failure_of(EISDIR)};
  if (!S_ISREG(st.st_mode)) {
    return Failure{ReadFailure{std::make_error_code(std::errc::invalid_argument),
                               std::string("not a regular file (") + kind_of(st.st_mode) + ")"}};
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return Failure{too_large(max_bytes)};
  // A regular file: reads block as they always do, whatever the flag, but a file system
  // may honour it with EAGAIN, so it goes.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  BoundedRead r;
  r.before = stamp_of(st);
  // The stated size and one byte more: a file that grew shows as the extra byte, and is
  // then read on in chunks only as far as the limit allows.
  const std::size_t stated = static_cast<std::size_t>(st.st_size);
  r.text.resize(stated + (stated < max_bytes ? 1 : 0));
  std::size_t size = 0;
  for (;;) {
    if (size == r.text.size()) {
      if (size > max_bytes) return Failure{too_large(max_bytes)};
      const std::size_t room = max_bytes - size + 1;
      r.text.resize(size + std::min<std::size_t>(std::max<std::size_t>(size, 16384), room));
    }
    const long n = read_retrying(fd, r.text.data() + size, r.text.size() - size);
    if (n < 0) return Failure{failure_of(errno)};
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > max_bytes) return Failure{too_large(max_bytes)};
  r.text.resize(size);
  if (::fstat(fd, &st) != 0) return Failure{failure_of(errno)};
  r.after = stamp_of(st);
  return r;
}
}  // namespace

FileStamp stamp_file(const std::filesystem::path& path) noexcept {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return stamp_of(st);
}

FileStamp stamp_file_at(int dir, const char* name) noexcept {
  struct ::stat st;
  if (::fstatat(dir, name, &st, 0) != 0) return FileStamp{};
  return stamp_of(st);
}

Result<BoundedRead, ReadFailure> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  try {
    return read_bounded_unguarded(path, max_bytes);
  } catch (const std::bad_alloc&) {
    // The buffer is gone by now, so the few bytes of the failure can be had.
    return Failure{failure_of(ENOMEM)};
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

Text describe(const std::filesystem::path& path, const ReadFailure& failure) {
  return path.string() + ": " + failure.reason;
}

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
