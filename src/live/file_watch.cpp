// What the file watchers share: settled reads, young stamps, the wake pipe and inotify events.
// SPDX-License-Identifier: MIT
#include "file_watch.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace varnelle::detail {

std::int64_t wall_clock_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool young_stamp(const FileStamp& stamp, std::int64_t at_ns) noexcept {
  return stamp.exists && at_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) < young_stamp_ns;
}

Result<BoundedRead, std::optional<ReadFailure>> read_settled(const std::filesystem::path& path,
                                                             std::size_t max_bytes,
                                                             std::int64_t* read_at_ns) {
  for (int attempt = 0;; ++attempt) {
    const std::int64_t at = wall_clock_ns();
    auto r = read_bounded(path, max_bytes);
    if (!r) return Failure{std::optional<ReadFailure>(std::move(r).error())};
    if (r->before == r->after && r->after.size == r->text.size()) {
      if (read_at_ns) *read_at_ns = at;
      return std::move(*r);
    }
    if (attempt + 1 == settle_attempts) return Failure{std::optional<ReadFailure>()};
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 5)));
  }
}

void WakePipe::open(const char* who) {
  if (ends_[0] >= 0) return;
  if (::pipe(ends_) != 0) {
    ends_[0] = ends_[1] = -1;
    throw std::system_error(errno, std::generic_category(), who);
  }
  // A full pipe wakes the poll already: neither end ever blocks.
  for (int end : ends_) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
}

void WakePipe::close() noexcept {
  for (int& end : ends_) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

void WakePipe::signal() const noexcept {
  const char byte = 1;
  while (ends_[1] >= 0 && ::write(ends_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void WakePipe::drain() const noexcept {
  char buffer[64];
  while (ends_[0] >= 0 && ::read(ends_[0], buffer, sizeof buffer) > 0) {
  }
}

bool for_each_event(int fd, const std::function<void(const DirEvent&)>& each) {
#if defined(__linux__)
  bool any = false;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      // The kernel pads the name with NULs up to `len`.
      each(DirEvent{e->mask, e->len ? e->name : "", e->len ? std::char_traits<char>::length(e->name) : 0});
    }
  }
  return any;
#else
  (void)fd;
  (void)each;
  return false;
#endif
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::open() noexcept {
#if defined(__linux__)
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#endif
  return fd_ >= 0;
}

bool DirectoryWatch::add(const std::filesystem::path& dir, std::uint32_t mask) noexcept {
#if defined(__linux__)
  return fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), mask) >= 0;
#else
  (void)dir;
  (void)mask;
  return false;
#endif
}

DirectoryWatch::Ready DirectoryWatch::wait(const WakePipe& wake, int timeout_ms) const noexcept {
  // poll() passes over an entry whose descriptor is negative.
  struct pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  Ready ready;
  if (n < 0) {
    ready.failed = errno != EINTR;
    return ready;
  }
  ready.timed_out = n == 0;
  ready.woken = fds[0].revents != 0;
  ready.events = (fds[1].revents & POLLIN) != 0;
  return ready;
}

}  // namespace varnelle::detail
