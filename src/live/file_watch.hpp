// What the file watchers of LiveConfig and LiveLayers share: reading one settled state of a
// file, the rule for stamps too young to tell two writes apart, the pipe that wakes a
// watcher and the reading of inotify's events.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <varnelle/result.hpp>

#include "input.hpp"

namespace varnelle::detail {

// The wall clock, in nanoseconds since the epoch (the clock of file times).
std::int64_t wall_clock_ns() noexcept;

// File times are coarse (a clock tick of several milliseconds), and a file renamed over
// another may take the inode just freed: two writes of the same size within one tick leave
// equal stamps. A stamp is young at `at_ns` (a wall-clock time, when the file was read or
// looked at) when the file changed less than this long before: its text must be compared,
// not its stamp (as git treats its "racily clean" index entries).
inline constexpr std::int64_t young_stamp_ns = std::int64_t{200} * 1000000;

// Whether `stamp` is too young at `at_ns` to be trusted (see young_stamp_ns); a missing
// file's stamp never is.
bool young_stamp(const FileStamp& stamp, std::int64_t at_ns) noexcept;

// How many times a read is tried again when the file changes while it is read.
inline constexpr int settle_attempts = 8;

// One whole state of the file, read again (with a short sleep, growing) while the file
// changes under the read (its stamp moved, or it holds more or fewer bytes than were
// read). `read_at_ns`, when given, is set to the wall clock just before the read kept.
// Errors: the reader's failure, or nullopt when the file changed on every attempt.
Result<BoundedRead, std::optional<ReadFailure>> read_settled(const std::filesystem::path& path,
                                                             std::size_t max_bytes,
                                                             std::int64_t* read_at_ns = nullptr);

// A pipe that wakes a watcher's poll(): signal() from any thread, drain() on the watcher.
// Both ends close-on-exec and non-blocking.
class WakePipe {
 public:
  WakePipe() = default;
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() { close(); }

  // Opens the pipe when it is not open; throws std::system_error naming `who` when it
  // cannot.
  void open(const char* who);
  // Closes both ends (no effect when not open).
  void close() noexcept;
  // Writes one byte, so that a poll on fd() returns; no effect when not open.
  void signal() const noexcept;
  // Reads every byte written.
  void drain() const noexcept;
  // The end to poll for POLLIN; -1 when not open.
  [[nodiscard]] int fd() const noexcept { return ends_[0]; }

 private:
  int ends_[2] = {-1, -1};
};

// One inotify event as for_each_event hands it out: `name` empty for an event of the
// watched directory itself.
struct DirEvent {
  std::uint32_t mask = 0;
  const char* name = "";
  std::size_t name_length = 0;
};

// Reads every queued event of the inotify descriptor `fd` (non-blocking), calling `each`
// for each one. Gives whether any was read. Always false where there is no inotify.
bool for_each_event(int fd, const std::function<void(const DirEvent&)>& each);

// The directories a watcher follows with inotify, closed with the object. Where there is
// no inotify, open() fails and the watcher polls.
class DirectoryWatch {
 public:
  DirectoryWatch() = default;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Starts inotify; false where it is not available (the caller polls then).
  bool open() noexcept;
  // Whether open() succeeded.
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  // Watches `dir` for the events of `mask` (inotify's IN_* bits); false when it cannot (no
  // such directory, no inotify).
  bool add(const std::filesystem::path& dir, std::uint32_t mask) noexcept;

  // What wait() saw.
  struct Ready {
    bool failed = false;     // poll() failed other than by a signal
    bool timed_out = false;  // nothing before the timeout
    bool woken = false;      // the wake pipe was written to (or closed)
    bool events = false;     // events are queued: drain() them
  };
  // Waits up to `timeout_ms` (-1: without end) for events or for `wake`; without inotify,
  // for `wake` alone.
  [[nodiscard]] Ready wait(const WakePipe& wake, int timeout_ms) const noexcept;
  // Reads every queued event, calling `each` for each one; gives whether any was read.
  bool drain(const std::function<void(const DirEvent&)>& each) const { return for_each_event(fd_, each); }

 private:
  int fd_ = -1;
};

}  // namespace varnelle::detail
