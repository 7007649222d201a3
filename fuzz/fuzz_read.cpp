// Fuzzes the bounded reader: fuzz bytes as a file's content (an in-memory file read by its
// path and by its descriptor from a fuzz-chosen offset) and as a pipe's, under a
// fuzz-chosen limit, checked against the bytes themselves: the whole text when it fits,
// file_too_large when it does not, never anything else.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <varnelle/file_read.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;

namespace {

// Every byte written, or false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ::ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the reader must give for `bytes` under `limit`.
void check(const Result<Text, ReadError>& r, std::string_view bytes, std::size_t limit, const char* how) {
  if (bytes.size() <= limit) {
    FUZZ_CHECK(r.has_value(), how, r ? std::string() : r.error().reason);
    FUZZ_CHECK(*r == bytes, how, "the text differs from the bytes");
  } else {
    FUZZ_CHECK(!r.has_value(), how, "a text over the limit was read");
    FUZZ_CHECK(r.error().code == std::errc::file_too_large, how, r.error().reason);
    FUZZ_CHECK(r.error().reason == "larger than the limit of " + std::to_string(limit) + " bytes", how,
               r.error().reason);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Two bytes of limit (0 to 65535, around the sizes the content can have), one of offset.
  const std::size_t limit = std::size_t{data[0]} | std::size_t{data[1]} << 8;
  const std::size_t offset = data[2];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);

  const int file = ::memfd_create("fuzz_read", MFD_CLOEXEC);
  if (file < 0) return 0;
  if (!write_all(file, bytes)) FUZZ_FAIL("cannot fill the in-memory file");
  check(read_text_file("/proc/self/fd/" + std::to_string(file), ReadLimits{limit}), bytes, limit, "by path");
  const std::size_t from = offset <= bytes.size() ? offset : bytes.size();
  if (::lseek(file, static_cast<::off_t>(from), SEEK_SET) < 0) FUZZ_FAIL("cannot seek");
  check(read_descriptor(file, ReadLimits{limit}), bytes.substr(from), limit, "by descriptor from an offset");
  ::close(file);

  // A pipe holds the bytes whole (they are far below its capacity) and is read as it comes.
  int ends[2];
  if (bytes.size() > 32768 || ::pipe2(ends, O_CLOEXEC) != 0) return 0;
  if (!write_all(ends[1], bytes)) FUZZ_FAIL("cannot fill the pipe");
  ::close(ends[1]);
  check(read_descriptor(ends[0], ReadLimits{limit}), bytes, limit, "from a pipe");
  ::close(ends[0]);
  return 0;
}
