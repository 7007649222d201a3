// Live configurations: consistent reads of a changing file, snapshot swaps and the watcher.
// SPDX-License-Identifier: MIT
#include <varnelle/live.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#if __has_include(<unistd.h>) && __has_include(<sys/stat.h>) && __has_include(<poll.h>)
#define VARNELLE_LIVE_POSIX 1
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__) && defined(VARNELLE_LIVE_POSIX)
#define VARNELLE_LIVE_INOTIFY 1
#include <sys/inotify.h>
#endif

#include "detail.hpp"
#include "file_watch.hpp"
#include "input.hpp"
#include "subscribers.hpp"

namespace varnelle {

namespace detail {

std::optional<Text> what_of(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Text(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using Stamp = detail::FileStamp;
using detail::stamp_file;

// The error of `kind` with `message`, carrying it as the library's error at `location`.
LiveError live_error(LiveError::Kind kind, Text message, std::error_code code = {},
                     std::exception_ptr thrown = nullptr) {
  CPErrorInfo error{OtherProblem(message), "LiveConfig::reload"};
  return LiveError{kind, std::move(message), std::nullopt, code, std::move(thrown), std::move(error)};
}

LiveError input_error(const std::filesystem::path& path, const detail::ReadFailure& failure) {
  return live_error(LiveError::Kind::input, detail::describe(path, failure), failure.code);
}

LiveError unsettled_error(const std::filesystem::path& path) {
  return live_error(LiveError::Kind::unsettled, path.string() + ": the file changed while it was read");
}

using detail::what_of;

// What an exception thrown while reloading becomes: running out of memory is an input
// failure like any other, anything else is kept for the caller to look at.
LiveError thrown_error(const std::filesystem::path& path, std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return input_error(
        path, {std::make_error_code(std::errc::not_enough_memory), std::generic_category().message(ENOMEM)});
  } catch (...) {
  }
  Text message = path.string() + ": " + what_of(thrown).value_or("an exception was thrown while reloading");
  return live_error(LiveError::Kind::input, std::move(message), {}, std::move(thrown));
}

// The whole text of one state of the file.
Result<detail::BoundedRead, LiveError> read_settled(const std::filesystem::path& path,
                                                    std::size_t max_bytes) {
  auto r = detail::read_settled(path, max_bytes);
  if (r) return std::move(*r);
  if (r.error()) return Failure{input_error(path, *r.error())};
  return Failure{unsettled_error(path)};
}

LiveError subscriber_error(const std::filesystem::path& path, std::exception_ptr thrown) {
  Text message = path.string() + ": a subscriber threw";
  if (std::optional<Text> what = what_of(thrown)) message += ": " + *what;
  return live_error(LiveError::Kind::subscriber, std::move(message), {}, std::move(thrown));
}

}  // namespace

struct LiveConfig::Impl {
  std::filesystem::path path;
  LiveOptions options;
  detail::SnapshotCell<Document> snapshot;

  // Held for a whole reload, so that reloads and their subscribers never overlap.
  std::mutex reload_mutex;
  Stamp loaded;  // the stamp of the text last read; under reload_mutex

  detail::SubscriberList<Subscriber> subscribers;

  // The watcher. control_mutex serialises watch() and stop().
  std::mutex control_mutex;
  std::thread watcher;
  std::atomic<bool> running{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;  // under stop_mutex
  bool started = false;         // under stop_mutex: the watcher sees changes from now on
#if defined(VARNELLE_LIVE_POSIX)
  detail::WakePipe stop_pipe;
#endif

  void report(const LiveError& e) const noexcept {
    if (!options.on_error) return;
    try {
      options.on_error(e);
    } catch (...) {
    }
  }

  // Asked, with the text read, after the file was read and before the new snapshot is
  // published: whether the text may not be the file's settled state (it changed in the
  // meantime, or is still being written), so that nothing is published (Unsettled).
  using Check = std::function<bool(const Text&)>;

  // One reload; what it throws comes back as a LiveError.
  Result<bool, LiveError> reload(const Check& unsettled) {
    try {
      return reload_unguarded(unsettled);
    } catch (...) {
      return Failure{thrown_error(path, std::current_exception())};
    }
  }

  Result<bool, LiveError> reload_unguarded(const Check& unsettled) {
    std::lock_guard<std::mutex> lock(reload_mutex);
    Result<detail::BoundedRead, LiveError> read = read_settled(path, options.max_file_bytes);
    if (!read) return Failure{std::move(read).error()};
    if (unsettled && unsettled(read->text)) return Failure{unsettled_error(path)};
    loaded = read->after;
    Snapshot previous = snapshot.load();
    if (previous && previous->text() == read->text) return false;
    CPResult<Document> parsed = Document::parse(read->text, path.string(), options.optionxform);
    if (!parsed) {
      // A syntax error's text names the file, line and column already.
      Text message = parsed.error().data.kind == CPErrorKind::ParseError ? parsed.error().data.text
                                                                         : to_string(parsed.error());
      return Failure{
          LiveError{LiveError::Kind::parse, std::move(message), parsed.error(), {}, nullptr, parsed.error()}};
    }
    if (options.validator) {
      std::optional<Text> reason;
      std::exception_ptr thrown;
      try {
        reason = options.validator(*parsed, previous);
      } catch (...) {
        thrown = std::current_exception();
        reason = "the validator threw: " + what_of(thrown).value_or("an exception");
      }
      if (reason) {
        Text message = path.string() + ": " + *reason;
        return Failure{live_error(LiveError::Kind::refused, std::move(message), {}, std::move(thrown))};
      }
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
    subscribers.notify([&] { report(subscriber_error(path, std::current_exception())); }, previous, next,
                       changes);
  }

  bool stop_wanted() {
    std::lock_guard<std::mutex> lock(stop_mutex);
    return stop_requested;
  }

  // Tells watch() that changes from now on are seen.
  void announce_start() {
    {
      std::lock_guard<std::mutex> lock(stop_mutex);
      started = true;
    }
    stop_cv.notify_all();
  }

  // Waits up to `time`; gives whether stop() was asked for meanwhile.
  bool wait_for_stop(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    return stop_cv.wait_for(lock, time, [&] { return stop_requested; });
  }

  // A watched reload: failures other than Unsettled are reported. Gives whether the file
  // must be looked at again (it changed under the read, or is not settled yet).
  bool watched_reload(const Check& unsettled) {
    Result<bool, LiveError> r = reload(unsettled);
    if (r) return false;
    if (r.error().kind == LiveError::Kind::unsettled) return true;
    report(r.error());
    return false;
  }

  // Whether an empty text read now must wait: the snapshot held is not empty, and the file
  // has not been empty (or unchanged) for LiveOptions::empty_delay since `since`.
  bool empty_too_soon(const Text& text, Clock::time_point since) {
    if (!text.empty() || Clock::now() - since >= options.empty_delay) return false;
    const Snapshot held = snapshot.load();
    return held && !held->text().empty();
  }

  // Polls the file's stamp; a stamp that differs from the one loaded and stays the same for
  // the debounce (at least one interval) is taken, and under changes that never stay for
  // so long, one whose stamp holds across a read once LiveOptions::max_delay has passed.
  // While the loaded stamp is young (detail::young_stamp), the text itself is compared at
  // every look.
  void run_polling() {
    auto young = [](const Stamp& s) { return detail::young_stamp(s, detail::wall_clock_ns()); };
    announce_start();
    Stamp seen;
    {
      std::lock_guard<std::mutex> lock(reload_mutex);
      seen = loaded;
    }
    bool recheck = young(seen);
    Stamp previous = seen;
    Clock::time_point previous_since = Clock::now();  // when `previous` was first seen
    bool changed = false;  // a stamp other than `seen` was seen, first at `changed_since`
    Clock::time_point changed_since = previous_since;
    for (;;) {
      if (wait_for_stop(options.poll_interval)) return;
      const Stamp now = stamp_file(path);
      const Clock::time_point at = Clock::now();
      if (now == seen) {
        previous = now;
        changed = false;
        if (recheck) {
          // Decided before the read: a stamp that is old now was old for the whole read.
          const bool still_young = young(now);
          if (!watched_reload([&](const Text&) { return !(stamp_file(path) == now); })) recheck = still_young;
        }
        continue;
      }
      if (!changed) {
        changed = true;
        changed_since = at;
      }
      const bool overdue = at - changed_since >= options.max_delay;
      if (!(now == previous)) {
        previous = now;
        previous_since = at;
        if (!overdue) continue;
      } else if (at - previous_since < options.debounce && !overdue) {
        continue;
      }
      // A deleted file is waited for, not reported: it may be on its way back.
      if (!now.exists) {
        seen = now;
        continue;
      }
      const bool still_young = young(now);
      const Clock::time_point stable_since = previous_since;
      if (!watched_reload([&](const Text& text) {
            return !(stamp_file(path) == now) || empty_too_soon(text, stable_since);
          })) {
        seen = now;
        recheck = still_young;
        changed = false;
      }
    }
  }

#if defined(VARNELLE_LIVE_INOTIFY)
  // Watches the directory, which sees the file replaced by rename and deleted and created
  // again (a watch on the file itself would stay with the old inode). Gives false when
  // the directory's watch ends (the directory was removed or moved), so that the caller
  // polls instead.
  //
  // A file written in place is taken only once its writer has closed it (IN_CLOSE_WRITE
  // after IN_MODIFY) and nothing has happened to it for the debounce. Under changes that
  // never leave it quiet for so long, the first read after LiveOptions::max_delay that
  // follows a close or a rename, with no write seen during it, is taken.
  bool run_inotify() {
    detail::DirectoryWatch watch;
    if (!watch.open()) return false;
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
    if (!watch.add(dir, mask)) return false;
    announce_start();
    // Changes made after open() and before the watch began are not seen as events.
    bool pending = !(stamp_file(path) == loaded_stamp());
    bool writing = false;  // the file was written and its writer has not closed it yet
    bool present = true;   // the last event did not delete the file or move it away
    bool dir_gone = false;
    Clock::time_point last_event = Clock::now();
    Clock::time_point pending_since = last_event;  // the first change not taken yet
    Clock::time_point not_before{};                // an empty file waits until then
    // The kernel changes a file a moment before it queues the event that says so.
    const auto settle = std::max(options.debounce, std::chrono::milliseconds(5));
    const auto overdue_settle = std::min(settle, std::chrono::milliseconds(2));

    // Reads every queued event; gives whether one concerned the file. `in_place` is set
    // when one wrote into the file at the path (as against replacing it or removing it).
    auto drain = [&](bool* in_place = nullptr) -> bool {
      bool touched = false;
      watch.drain([&](const detail::DirEvent& e) {
        if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          dir_gone = true;
          return;
        }
        if (e.mask & IN_Q_OVERFLOW) {
          touched = true;
          writing = false;
          present = true;
          if (in_place) *in_place = true;
          return;
        }
        if (e.name_length == 0) return;
        if (std::string_view(e.name, e.name_length) != name) {
          if (linked) {
            touched = true;
            if (in_place) *in_place = true;
          }
          return;
        }
        touched = true;
        if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
          present = false;
          writing = false;
        } else {
          present = true;
          // IN_CREATE alone says nothing of a writer: a link, a FIFO or a directory can
          // be created with no write to follow.
          if (e.mask & IN_MODIFY) writing = true;
          if (e.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) writing = false;
          if (in_place && (e.mask & (IN_MODIFY | IN_CLOSE_WRITE))) *in_place = true;
        }
      });
      if (touched) {
        last_event = Clock::now();
        not_before = {};
        if (!pending) pending_since = last_event;
      }
      return touched;
    };

    for (;;) {
      int timeout = -1;
      const bool overdue = Clock::now() - pending_since >= options.max_delay;
      if (pending && !writing) {
        const auto quiet = overdue ? overdue_settle : options.debounce;
        const auto due = std::max(last_event + quiet, not_before);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
      }
      const detail::DirectoryWatch::Ready ready = watch.wait(stop_pipe, timeout);
      if (ready.failed) break;
      if (ready.woken || stop_wanted()) break;
      if (ready.events) {
        if (drain()) pending = true;
        if (dir_gone) break;
        // A close or a rename ends a write: wait only for the quiet time from now.
        continue;
      }
      if (!ready.timed_out || !pending || writing) continue;
      // Quiet for long enough.
      if (!present) {
        pending = false;  // deleted: wait for it to come back
        continue;
      }
      const Clock::time_point quiet_since = last_event;
      bool empty_wait = false;
      pending = watched_reload([&](const Text& text) {
        std::this_thread::sleep_for(overdue ? overdue_settle : settle);
        bool in_place = false;
        // Overdue, a version read whole is taken although the file was replaced since: the
        // inode read was not written to. Otherwise any event means it is not settled.
        if (drain(&in_place) && (in_place || !overdue)) return true;
        // An empty file is mostly one truncated for rewriting, whose writer has not
        // written yet (or was stopped between the two): taken only once it stays so.
        if (empty_too_soon(text, quiet_since)) {
          empty_wait = true;
          return true;
        }
        return false;
      });
      if (empty_wait && pending) not_before = quiet_since + options.empty_delay;
      if (!pending) pending_since = Clock::now();
      if (dir_gone) break;
    }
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

  // The watcher's thread: nothing it throws ends the program. What the watching itself
  // throws (memory running out, mostly) is reported, and watching starts again a poll
  // interval later.
  void run_guarded() noexcept {
    for (;;) {
      try {
        run();
        return;
      } catch (...) {
        try {
          announce_start();
          report(thrown_error(path, std::current_exception()));
        } catch (...) {
        }
      }
      try {
        if (wait_for_stop(options.poll_interval)) return;
      } catch (...) {
        std::this_thread::sleep_for(options.poll_interval);
      }
    }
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
  try {
    stop();
  } catch (...) {
    // Only a failing join can throw here, and then there is nothing left to wait for.
  }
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

LiveConfig::Subscription LiveConfig::subscribe(Subscriber subscriber) {
  return impl_->subscribers.add(std::move(subscriber));
}

void LiveConfig::unsubscribe(Subscription handle) {
  impl_->subscribers.remove(handle);
}

void LiveConfig::watch() {
  Impl& impl = *impl_;
  std::lock_guard<std::mutex> control(impl.control_mutex);
  if (impl.running.load()) return;
  {
    std::lock_guard<std::mutex> lock(impl.stop_mutex);
    impl.stop_requested = false;
    impl.started = false;
  }
#if defined(VARNELLE_LIVE_POSIX)
  impl.stop_pipe.open("LiveConfig::watch");
#endif
  try {
    impl.watcher = std::thread([&impl] { impl.run_guarded(); });
  } catch (...) {
#if defined(VARNELLE_LIVE_POSIX)
    impl.stop_pipe.close();
#endif
    throw;
  }
  impl.running.store(true);
  // A change made once watch() has returned is seen as one, however the thread is
  // scheduled. (A watcher that cannot start watching polls, which starts at once.)
  std::unique_lock<std::mutex> lock(impl.stop_mutex);
  impl.stop_cv.wait(lock, [&] { return impl.started; });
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
  impl.stop_pipe.signal();
#endif
  // Called by a subscriber on the watcher's own thread: the thread ends when the reload
  // returns, and a later stop() (or the destructor, from another thread) joins it.
  if (std::this_thread::get_id() == impl.watcher.get_id()) return;
  impl.watcher.join();
#if defined(VARNELLE_LIVE_POSIX)
  impl.stop_pipe.close();
#endif
  impl.running.store(false);
}

bool LiveConfig::watching() const noexcept {
  return impl_->running.load();
}

}  // namespace varnelle
