// Live configurations: consistent reads of a changing file, snapshot swaps and the watcher.
// SPDX-License-Identifier: MIT
#include <varnelle/live.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#if __has_include(<unistd.h>) && __has_include(<sys/stat.h>) && __has_include(<poll.h>)
#define VARNELLE_LIVE_POSIX 1
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fstream>
#include <iterator>
#endif
#if defined(__linux__) && defined(VARNELLE_LIVE_POSIX)
#define VARNELLE_LIVE_INOTIFY 1
#include <sys/inotify.h>
#endif

#include "input.hpp"

namespace varnelle {

namespace {

using Clock = std::chrono::steady_clock;

// How many times a read is tried again when the file changes while it is read.
constexpr int read_attempts = 8;

// What tells one state of the file from another without reading it: a rename puts another
// inode in place, a write moves the size or the change time (ctime moves on every write,
// and no caller can set it back).
struct Stamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Text describe_errno(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::generic_category().message(error);
}

LiveError input_error(const std::filesystem::path& path, int error) {
  return LiveError{LiveError::Kind::Input, describe_errno(path, error), std::nullopt,
                   std::error_code(error, std::generic_category()), nullptr};
}

#if defined(VARNELLE_LIVE_POSIX)
Stamp stamp_of(const struct stat& st) {
  Stamp s;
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

Stamp stamp_path(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Stamp{};
  return stamp_of(st);
}

// One read of the whole file, with the file's stamp before and after it.
struct Read {
  Text text;
  Stamp before, after;
};

Result<Read, LiveError> read_once(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{input_error(path, errno)};
  Read r;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else {
    r.before = stamp_of(st);
    r.text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const long n = detail::read_retrying(fd, buffer, sizeof buffer);
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      r.text.append(buffer, static_cast<std::size_t>(n));
    }
    if (error == 0 && ::fstat(fd, &st) != 0) error = errno;
    if (error == 0) r.after = stamp_of(st);
  }
  ::close(fd);
  if (error != 0) return Failure{input_error(path, error)};
  return r;
}
#else
Stamp stamp_path(const std::filesystem::path& path) {
  std::error_code ec;
  Stamp s;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return s;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return s;
  s.exists = true;
  s.size = size;
  s.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return s;
}

struct Read {
  Text text;
  Stamp before, after;
};

Result<Read, LiveError> read_once(const std::filesystem::path& path) {
  Read r;
  r.before = stamp_path(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{input_error(path, ENOENT)};
  r.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return Failure{input_error(path, EIO)};
  r.after = stamp_path(path);
  return r;
}
#endif

// The whole text of one state of the file: read again while the file changes under the
// read (its stamp moved, or it holds more or fewer bytes than were read).
Result<Read, LiveError> read_settled(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    Result<Read, LiveError> r = read_once(path);
    if (!r) return r;
    if (r->before == r->after && r->after.size == r->text.size()) return r;
    if (attempt + 1 == read_attempts) {
      return Failure{LiveError{LiveError::Kind::Unsettled,
                               path.string() + ": the file changed while it was read",
                               std::nullopt,
                               {},
                               nullptr}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 5)));
  }
}

LiveError subscriber_error(const std::filesystem::path& path, std::exception_ptr thrown) {
  Text message = path.string() + ": a subscriber threw";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    message += ": ";
    message += e.what();
  } catch (...) {
  }
  return LiveError{LiveError::Kind::Subscriber, std::move(message), std::nullopt, {}, std::move(thrown)};
}

// The current snapshot, published to any number of readers without a lock. A reader
// announces itself in the counter of the current epoch, takes its copy of the shared_ptr
// and leaves; a store swaps in the new holder, moves to the next epoch and frees the old
// holder once the readers counted in the epoch it left are gone. Readers never wait;
// a store waits for at most the readers that were copying when it began. (libstdc++'s
// std::atomic<std::shared_ptr> guards its pointer with a lock bit that ThreadSanitizer
// cannot see, so a test under it could not tell a real race from that.)
class SnapshotCell {
 public:
  using Snapshot = LiveConfig::Snapshot;

  SnapshotCell() = default;
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;
  ~SnapshotCell() { delete current_.load(); }

  Snapshot load() const noexcept {
    for (;;) {
      const std::uint64_t epoch = epoch_.load();
      std::atomic<std::uint64_t>& readers = readers_[epoch & 1];
      readers.fetch_add(1);
      // A store that moved on in between may already have stopped waiting for this
      // counter: start again in the new epoch.
      if (epoch_.load() != epoch) {
        readers.fetch_sub(1);
        continue;
      }
      const Snapshot* holder = current_.load();
      Snapshot copy = holder ? *holder : Snapshot();
      readers.fetch_sub(1);
      return copy;
    }
  }

  // Callers serialise their stores.
  void store(Snapshot next) {
    auto* fresh = new Snapshot(std::move(next));
    Snapshot* old = current_.exchange(fresh);
    const std::uint64_t left = epoch_.fetch_add(1);
    while (readers_[left & 1].load() != 0) std::this_thread::yield();
    delete old;
  }

 private:
  std::atomic<Snapshot*> current_{nullptr};
  std::atomic<std::uint64_t> epoch_{0};
  mutable std::atomic<std::uint64_t> readers_[2] = {};
};

}  // namespace

struct LiveConfig::Impl {
  std::filesystem::path path;
  LiveOptions options;
  SnapshotCell snapshot;

  // Held for a whole reload, so that reloads and their subscribers never overlap.
  std::mutex reload_mutex;
  Stamp loaded;  // the stamp of the text last read; under reload_mutex

  std::mutex subscribers_mutex;
  std::vector<std::pair<std::size_t, std::shared_ptr<const Subscriber>>> subscribers;
  std::size_t next_handle = 1;

  // The watcher. control_mutex serialises watch() and stop().
  std::mutex control_mutex;
  std::thread watcher;
  std::atomic<bool> running{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;  // under stop_mutex
#if defined(VARNELLE_LIVE_POSIX)
  int stop_pipe[2] = {-1, -1};
#endif

  void report(const LiveError& e) const noexcept {
    if (!options.on_error) return;
    try {
      options.on_error(e);
    } catch (...) {
    }
  }

  // One reload. `changed_since_read` is asked, with the text read, after the file was read
  // and before the new snapshot is published; when it says the file changed in the
  // meantime, nothing is published and the result is Unsettled.
  Result<bool, LiveError> reload(const std::function<bool(const Text&)>& changed_since_read) {
    std::lock_guard<std::mutex> lock(reload_mutex);
    Result<Read, LiveError> read = read_settled(path);
    if (!read) return Failure{std::move(read).error()};
    if (changed_since_read && changed_since_read(read->text)) {
      return Failure{LiveError{LiveError::Kind::Unsettled,
                               path.string() + ": the file changed while it was read",
                               std::nullopt,
                               {},
                               nullptr}};
    }
    loaded = read->after;
    Snapshot previous = snapshot.load();
    if (previous && previous->text() == read->text) return false;
    CPResult<Document> parsed = Document::parse(read->text, path.string(), options.optionxform);
    if (!parsed) {
      // A syntax error's text names the file, line and column already.
      Text message = parsed.error().data.kind == CPErrorKind::ParseError ? parsed.error().data.text
                                                                         : to_string(parsed.error());
      return Failure{LiveError{LiveError::Kind::Parse, std::move(message), parsed.error(), {}, nullptr}};
    }
    Snapshot next = std::make_shared<const Document>(std::move(*parsed));
    if (!previous) {
      snapshot.store(std::move(next));
      return true;
    }
    const std::vector<CPChange> changes = diff(previous->parser(), next->parser());
    snapshot.store(next);
    notify(previous, next, changes);
    return true;
  }

  void notify(const Snapshot& previous, const Snapshot& next, const std::vector<CPChange>& changes) {
    // A copy of the list, so that a subscriber may subscribe or unsubscribe.
    std::vector<std::shared_ptr<const Subscriber>> list;
    {
      std::lock_guard<std::mutex> lock(subscribers_mutex);
      list.reserve(subscribers.size());
      for (const auto& entry : subscribers) list.push_back(entry.second);
    }
    for (const auto& s : list) {
      try {
        (*s)(previous, next, changes);
      } catch (...) {
        report(subscriber_error(path, std::current_exception()));
      }
    }
  }

  bool stop_wanted() {
    std::lock_guard<std::mutex> lock(stop_mutex);
    return stop_requested;
  }

  // A watched reload: failures other than Unsettled are reported. Gives whether the file
  // must be looked at again soon (it changed under the read).
  bool watched_reload(const std::function<bool(const Text&)>& changed_since_read) {
    Result<bool, LiveError> r = reload(changed_since_read);
    if (r) return false;
    if (r.error().kind == LiveError::Kind::Unsettled) return true;
    report(r.error());
    return false;
  }

  // Polls the file's stamp; a stamp that differs from the one loaded and stays the same for
  // one interval is taken. File times are coarse (a clock tick of several milliseconds),
  // so two writes of the same size within one tick leave equal stamps: while the loaded
  // stamp is that young, the text itself is compared at every look (as git does for its
  // "racily clean" index entries).
  void run_polling() {
    auto young = [](const Stamp& s) {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      return s.exists && now - s.mtime_ns < std::int64_t{200} * 1000000;
    };
    Stamp seen;
    {
      std::lock_guard<std::mutex> lock(reload_mutex);
      seen = loaded;
    }
    bool recheck = young(seen);
    Stamp previous = seen;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(stop_mutex);
        if (stop_cv.wait_for(lock, options.poll_interval, [&] { return stop_requested; })) return;
      }
      const Stamp now = stamp_path(path);
      if (now == seen) {
        previous = now;
        if (recheck) {
          // Decided before the read: a stamp that is old now was old for the whole read.
          const bool still_young = young(now);
          if (!watched_reload([&](const Text&) { return !(stamp_path(path) == now); })) recheck = still_young;
        }
        continue;
      }
      if (!(now == previous)) {
        previous = now;
        continue;
      }
      // A deleted file is waited for, not reported: it may be on its way back.
      if (!now.exists) {
        seen = now;
        continue;
      }
      const bool still_young = young(now);
      if (!watched_reload([&](const Text&) { return !(stamp_path(path) == now); })) {
        seen = now;
        recheck = still_young;
      }
    }
  }

#if defined(VARNELLE_LIVE_INOTIFY)
  // Watches the directory, which sees the file replaced by rename and deleted and created
  // again (a watch on the file itself would stay with the old inode). Gives false when
  // the directory's watch ends (the directory was removed or moved), so that the caller
  // polls instead.
  bool run_inotify() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const Text name = path.filename().string();
    // A path that is a symbolic link changes when any link on its way is swapped, as
    // Kubernetes does for mounted ConfigMaps (config.ini -> ..data/config.ini, with ..data
    // replaced by rename): then any entry of the directory may be the one that moved.
    std::error_code link_error;
    const bool linked = std::filesystem::is_symlink(path, link_error);
    const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE |
                               IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
      ::close(fd);
      return false;
    }
    // Changes made after open() and before the watch began are not seen as events.
    bool pending = !(stamp_path(path) == loaded_stamp());
    bool writing = false;  // the last event opened or wrote the file without closing it
    bool present = true;   // the last event did not delete the file or move it away
    bool dir_gone = false;
    Clock::time_point last_event = Clock::now();
    // A writer that keeps the file open without writing for this long is taken as done.
    const auto open_writer_grace = std::max(options.debounce * 20, std::chrono::milliseconds(1000));
    const auto settle = std::max(options.debounce, std::chrono::milliseconds(5));

    // Reads every queued event; gives whether one concerned the file.
    auto drain = [&]() -> bool {
      bool touched = false;
      alignas(struct inotify_event) char buffer[16384];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + off);
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
          if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            dir_gone = true;
            continue;
          }
          if (e->mask & IN_Q_OVERFLOW) {
            touched = true;
            writing = false;
            present = true;
            continue;
          }
          if (e->len == 0) continue;
          if (std::strcmp(e->name, name.c_str()) != 0) {
            touched = touched || linked;
            continue;
          }
          touched = true;
          if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
            present = false;
            writing = false;
          } else {
            present = true;
            writing = (e->mask & (IN_CREATE | IN_MODIFY)) != 0;
          }
        }
      }
      if (touched) last_event = Clock::now();
      return touched;
    };

    for (;;) {
      int timeout = -1;
      if (pending) {
        const auto quiet = writing ? open_writer_grace : options.debounce;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(last_event + quiet - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
      }
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents != 0 || stop_wanted()) break;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        if (drain()) pending = true;
        if (dir_gone) break;
        // A close or a rename ends a write: wait only for the short quiet time from now.
        continue;
      }
      if (ready != 0 || !pending) continue;
      // Quiet for long enough.
      pending = false;
      if (!present) continue;  // deleted: wait for it to come back
      pending = watched_reload([&](const Text& text) {
        // The kernel truncates a file, and writes into it, a moment before it queues the
        // event that says so: wait that moment out before taking the queue's silence as
        // the file's.
        std::this_thread::sleep_for(settle);
        if (drain()) return true;
        // An empty file is mostly one truncated for rewriting, whose writer has not
        // closed it yet (or was stopped between the two): taken only once it stays so.
        if (text.empty() && Clock::now() - last_event < open_writer_grace) {
          const Snapshot held = snapshot.load();
          return held && !held->text().empty();
        }
        return false;
      });
      if (dir_gone) break;
    }
    ::close(fd);
    return !dir_gone;
  }

  Stamp loaded_stamp() {
    std::lock_guard<std::mutex> lock(reload_mutex);
    return loaded;
  }
#endif

  void run() {
#if defined(VARNELLE_LIVE_INOTIFY)
    if (!options.polling) {
      if (run_inotify() || stop_wanted()) return;
      // The directory went away, or inotify is unavailable: poll from here on.
    }
#endif
    run_polling();
  }
};

LiveConfig::LiveConfig(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Result<std::unique_ptr<LiveConfig>, LiveError> LiveConfig::open(std::filesystem::path path,
                                                                LiveOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(path);
  impl->options = std::move(options);
  Result<bool, LiveError> first = impl->reload(nullptr);
  if (!first) return Failure{std::move(first).error()};
  return std::unique_ptr<LiveConfig>(new LiveConfig(std::move(impl)));
}

LiveConfig::~LiveConfig() {
  stop();
}

LiveConfig::Snapshot LiveConfig::current() const noexcept {
  return impl_->snapshot.load();
}

const std::filesystem::path& LiveConfig::path() const noexcept {
  return impl_->path;
}

Result<bool, LiveError> LiveConfig::reload() {
  return impl_->reload(nullptr);
}

std::size_t LiveConfig::subscribe(Subscriber subscriber) {
  auto shared = std::make_shared<const Subscriber>(std::move(subscriber));
  std::lock_guard<std::mutex> lock(impl_->subscribers_mutex);
  const std::size_t handle = impl_->next_handle++;
  impl_->subscribers.emplace_back(handle, std::move(shared));
  return handle;
}

void LiveConfig::unsubscribe(std::size_t handle) {
  std::lock_guard<std::mutex> lock(impl_->subscribers_mutex);
  auto& list = impl_->subscribers;
  list.erase(
      std::remove_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == handle; }),
      list.end());
}

void LiveConfig::watch() {
  Impl& impl = *impl_;
  std::lock_guard<std::mutex> control(impl.control_mutex);
  if (impl.running.load()) return;
  {
    std::lock_guard<std::mutex> lock(impl.stop_mutex);
    impl.stop_requested = false;
  }
#if defined(VARNELLE_LIVE_POSIX)
  if (::pipe(impl.stop_pipe) != 0)
    throw std::system_error(errno, std::generic_category(), "LiveConfig::watch");
  for (int end : impl.stop_pipe) ::fcntl(end, F_SETFD, FD_CLOEXEC);
#endif
  try {
    impl.watcher = std::thread([&impl] { impl.run(); });
  } catch (...) {
#if defined(VARNELLE_LIVE_POSIX)
    for (int& end : impl.stop_pipe) ::close(std::exchange(end, -1));
#endif
    throw;
  }
  impl.running.store(true);
}

void LiveConfig::stop() {
  Impl& impl = *impl_;
  std::lock_guard<std::mutex> control(impl.control_mutex);
  if (!impl.running.load()) return;
  {
    std::lock_guard<std::mutex> lock(impl.stop_mutex);
    impl.stop_requested = true;
  }
  impl.stop_cv.notify_all();
#if defined(VARNELLE_LIVE_POSIX)
  const char byte = 1;
  while (::write(impl.stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
#endif
  // Called by a subscriber on the watcher's own thread: the thread ends when the reload
  // returns, and a later stop() (or the destructor, from another thread) joins it.
  if (std::this_thread::get_id() == impl.watcher.get_id()) return;
  impl.watcher.join();
#if defined(VARNELLE_LIVE_POSIX)
  for (int& end : impl.stop_pipe) ::close(std::exchange(end, -1));
#endif
  impl.running.store(false);
}

bool LiveConfig::watching() const noexcept {
  return impl_->running.load();
}

}  // namespace varnelle
