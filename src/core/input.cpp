// File and stream input: whole-file reads, stream reads and the byte-order mark.
// SPDX-License-Identifier: MIT
#include "input.hpp"

#include <varnelle/diagnostics.hpp>

#include <algorithm>
#include <atomic>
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
// Windows file times are kept as they are.
void set_stamp_granularity(std::int64_t) noexcept {}
#else
namespace {
struct FileDescriptor {
  int fd;
  ~FileDescriptor() { ::close(fd); }
};
}  // namespace

long read_retrying(int fd, char* buffer, std::size_t size) noexcept {
  for (;;) {
    const ::ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

int read_to_end(int fd, std::size_t size_hint, std::size_t max_bytes, Text& out) {
  // The stated size and one byte more: a file that grew shows as the extra byte, and is
  // then read on in chunks only as far as the limit allows. Nothing stated (a pipe, a
  // file under /proc) starts from one chunk.
  if (size_hint > max_bytes) return EFBIG;
  const std::size_t first = size_hint > 0 ? size_hint : std::size_t{16384};
  out.resize(std::min(first, max_bytes) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) {
      if (size > max_bytes) return EFBIG;
      const std::size_t room = max_bytes - size + 1;
      out.resize(size + std::min<std::size_t>(std::max<std::size_t>(size, 16384), room));
    }
    const long n = read_retrying(fd, out.data() + size, out.size() - size);
    if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > max_bytes) return EFBIG;
  out.resize(size);
  return 0;
}

namespace {
ReadFailure failure_of(int error) {
  return ReadFailure{std::error_code(error, std::generic_category()), std::generic_category().message(error)};
}

std::atomic<std::int64_t> stamp_granularity_ns{0};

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
  if (const std::int64_t step = stamp_granularity_ns.load(std::memory_order_relaxed); step > 0) {
    s.mtime_ns -= s.mtime_ns % step;
    s.ctime_ns -= s.ctime_ns % step;
  }
  return s;
}

const char* kind_of(mode_t mode) noexcept {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// The failure of read_to_end's errno, in words.
ReadFailure read_failure(int error, std::size_t max_bytes) {
  if (error == EFBIG)
    return ReadFailure{std::make_error_code(std::errc::file_too_large),
                       "larger than the limit of " + std::to_string(max_bytes) + " bytes"};
  if (error == EAGAIN)
    return ReadFailure{std::make_error_code(std::errc::resource_unavailable_try_again),
                       "reading it would block"};
  return failure_of(error);
}

// The refusal of what is not a regular file.
ReadFailure not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return failure_of(EISDIR);
  return ReadFailure{std::make_error_code(std::errc::invalid_argument),
                     std::string("not a regular file (") + kind_of(mode) + ")"};
}

// read_bounded without its guard against running out of memory.
Result<BoundedRead, ReadFailure> read_bounded_unguarded(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  // What the path names is looked at before it is opened, so that a FIFO's writer is not
  // woken (its data stays for the next reader) and a device sees no open; the check on
  // the open descriptor below covers a file swapped in between. A socket is left to the
  // open, which refuses it (ENXIO) without touching it.
  struct ::stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode))
    return Failure{not_regular(st.st_mode)};
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failure{failure_of(errno)};
  const FileDescriptor guard{fd};
  if (::fstat(fd, &st) != 0) return Failure{failure_of(errno)};
  if (!S_ISREG(st.st_mode)) return Failure{not_regular(st.st_mode)};
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return Failure{read_failure(EFBIG, max_bytes)};
  // The descriptor stays non-blocking: a regular file on a disk reads as it always does,
  // and one whose read would wait (a kernel log under /proc, a file system that honours
  // the flag) gives EAGAIN, which is refused rather than waited for.
  BoundedRead r;
  r.before = stamp_of(st);
  if (const int error = read_to_end(fd, static_cast<std::size_t>(st.st_size), max_bytes, r.text))
    return Failure{read_failure(error, max_bytes)};
  if (::fstat(fd, &st) != 0) return Failure{failure_of(errno)};
  r.after = stamp_of(st);
  return r;
}
}  // namespace

void set_stamp_granularity(std::int64_t ns) noexcept {
  stamp_granularity_ns.store(ns, std::memory_order_relaxed);
}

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

}  // namespace varnelle::detail

namespace varnelle {

Result<Text, ReadError> read_descriptor(int fd, const ReadLimits& limits) {
  try {
    // A regular file states what is left from where the descriptor stands; anything else
    // is read as it comes.
    std::size_t hint = 0;
    struct ::stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const ::off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (at >= 0 && at < st.st_size) hint = static_cast<std::size_t>(st.st_size - at);
    }
    Text text;
    if (const int error = detail::read_to_end(fd, hint, limits.max_file_bytes, text))
      return Failure{detail::read_failure(error, limits.max_file_bytes)};
    return text;
  } catch (const std::bad_alloc&) {
    return Failure{detail::failure_of(ENOMEM)};
  }
}

}  // namespace varnelle

namespace varnelle::detail {
#endif

Text describe(const std::filesystem::path& path, const ReadFailure& failure) {
  return path.string() + ": " + failure.reason;
}

Text read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto r = read_bounded(path, max_bytes);
  if (!r) {
    const bool opening = r.error().code == std::errc::no_such_file_or_directory ||
                         r.error().code == std::errc::permission_denied;
#if defined(_WIN32)
    // The reader gives generic codes there, which are no Win32 error numbers.
    const std::error_code code = r.error().code;
#else
    // The system's category, as the standard library's own file functions report.
    const std::error_code code(r.error().code.value(), std::system_category());
#endif
    throw std::filesystem::filesystem_error(opening ? "cannot open file" : "cannot read file", path, code);
  }
  return std::move(r->text);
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

namespace varnelle {

CPErrorInfo io_error(const std::filesystem::path& path, const ReadError& error, std::string_view location) {
  CPErrorFacts facts;
  facts.cause = CPErrorCause::io;
  facts.code = error.code;
  facts.path = path.string();
  return CPErrorInfo{OtherProblem(detail::describe(path, error)), Text(location),
                     CPFactsRef::make(std::move(facts))};
}

Result<Text, ReadError> read_text_file(const std::filesystem::path& path, const ReadLimits& limits) {
  auto r = detail::read_bounded(path, limits.max_file_bytes);
  if (!r) return Failure{std::move(r).error()};
  return std::move(r->text);
}

}  // namespace varnelle
