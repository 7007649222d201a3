// LiveLayers: a stack of sources kept current, re-reading only what changed.
// SPDX-License-Identifier: MIT
#include <varnelle/layers.hpp>
#include <varnelle/live.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include "detail.hpp"
#include "file_watch.hpp"
#include "input.hpp"
#include "stack_read.hpp"
#include "subscribers.hpp"

namespace varnelle {

namespace {

using detail::ReadHooks;

LiveError live_error(const CPErrorInfo& error, std::error_code code, bool unsettled) {
  const Text message = error.data.text;
  if (unsettled) return LiveError{LiveError::Kind::unsettled, message, error, {}, nullptr, error};
  if (error.data.kind == CPErrorKind::ParseError)
    return LiveError{LiveError::Kind::parse, message, error, {}, nullptr, error};
  return LiveError{LiveError::Kind::input, message, error, code, nullptr, error};
}

// A LiveError of `kind` with no error of the library behind it: its own message, carried
// as an OtherProblem.
LiveError plain_error(LiveError::Kind kind, Text message, std::exception_ptr thrown) {
  CPErrorInfo error{OtherProblem(message), "LiveLayers::reload"};
  return LiveError{kind, std::move(message), std::nullopt, {}, std::move(thrown), std::move(error)};
}

using detail::what_of;

bool same_layer(const Layer& a, const Layer& b) noexcept {
  return &detail::LayersAccess::state(a) == &detail::LayersAccess::state(b);
}

}  // namespace

struct LiveLayers::Impl {
  std::vector<Source> sources;
  ConfigParser settings;
  LiveLayersOptions options;

  detail::SnapshotCell<Layers> snapshot;

  // Held for a whole reload, so that reloads and their subscribers never overlap.
  std::mutex reload_mutex;
  struct Seen {
    detail::FileStamp stamp;
    Layer layer;
    std::int64_t read_at_ns = 0;  // the wall clock when the text was read
  };

  // A stamp is trusted only when it was not young when the file was read
  // (detail::young_stamp); otherwise the text is read again and compared.
  static bool trusted(const Seen& held, const detail::FileStamp& stamp) {
    return held.stamp == stamp && !detail::young_stamp(stamp, held.read_at_ns);
  }
  std::map<Text, Seen> files;                 // by path; under reload_mutex
  std::vector<std::vector<Layer>> read_once;  // per source: the layers of sources never read again
  std::vector<LayerNote> warnings;
  std::vector<std::optional<Layer>> external;  // per source: an outside source's current layer
  std::vector<bool> external_watched;

  std::mutex pending_mutex;
  // Outside sources' news, under pending_mutex: a new layer, or nullopt to read the source
  // again with snapshot().
  std::map<std::size_t, std::optional<Layer>> pending;

  detail::SubscriberList<Subscriber> subscribers;

  std::thread thread;
  std::optional<std::promise<void>> started;  // set by the watcher once its watches are in place
  std::atomic<bool> running{false};
  std::atomic<bool> stop_wanted{false};
  detail::WakePipe wake;
  std::vector<std::unique_ptr<LayerWatch>> source_watches;

  Snapshot current() const { return snapshot.load(); }

  void report(const LiveError& e) const noexcept {
    if (!options.on_error) return;
    try {
      options.on_error(e);
    } catch (...) {
    }
  }

  void wake_up() const noexcept { wake.signal(); }

  // The file's layer: the one held when the file's status is the same, else read again
  // until one whole state of it is read.
  CPResult<std::optional<Layer>> read_file(const std::filesystem::path& path, LayerKind kind,
                                           const ReadOptions& read, const detail::FileStamp& listed,
                                           std::map<Text, Seen>& seen, std::error_code& code,
                                           bool& unsettled) {
    const Text key = path.string();
    const detail::FileStamp stamp = listed.exists ? listed : detail::stamp_file(path);
    const auto held = files.find(key);
    if (stamp.exists && held != files.end() && held->second.layer.kind() == kind &&
        held->second.layer.read_options() == read && trusted(held->second, stamp)) {
      seen.insert_or_assign(key, held->second);
      return std::optional<Layer>(held->second.layer);
    }
    std::int64_t read_at = 0;
    auto r = detail::read_settled(path, options.max_file_bytes, &read_at);
    if (!r && !r.error()) {
      unsettled = true;
      return Failure{
          CPErrorInfo{OtherProblem(key + ": the file changed while it was read"), "LiveLayers::reload"}};
    }
    if (!r) {
      const detail::ReadFailure& failure = *r.error();
      if (failure.code == std::errc::no_such_file_or_directory) return std::optional<Layer>();
      code = failure.code;
      return Failure{io_error(path, failure, "LiveLayers::reload")};
    }
    const detail::FileStamp after = r->after;
    // The same text read again (a stamp that was not trusted) keeps its layer.
    if (held != files.end() && held->second.layer.kind() == kind &&
        held->second.layer.read_options() == read && held->second.layer.text() &&
        *held->second.layer.text() == r->text) {
      seen.insert_or_assign(key, Seen{after, held->second.layer, read_at});
      return std::optional<Layer>(held->second.layer);
    }
    CPResult<Layer> layer = detail::read_file_text_layer(path, std::move(r->text), kind, settings, read);
    if (!layer) return Failure{std::move(layer).error()};
    seen.insert_or_assign(key, Seen{after, *layer, read_at});
    return std::optional<Layer>(std::move(*layer));
  }

  // Reads the sources again into a candidate stack, reusing every layer that did not change.
  Result<Layers, LiveError> candidate(const Layers& old, bool ask_sources, std::map<Text, Seen>& seen,
                                      std::map<std::size_t, std::optional<Layer>>& taken) {
    auto st = std::make_shared<Layers::State>();
    st->settings = settings;
    st->sources = sources;
    st->warnings = warnings;
    std::error_code code;
    bool unsettled = false;
    {
      std::lock_guard lock(pending_mutex);
      taken.swap(pending);
    }
    ReadHooks hooks;
    hooks.kept = [&](std::size_t i) -> std::optional<std::vector<Layer>> {
      if (std::holds_alternative<Source::Definition::FileDef>(
              detail::LayersAccess::definition(sources[i]).what) ||
          std::holds_alternative<Source::Definition::DropinDef>(
              detail::LayersAccess::definition(sources[i]).what) ||
          std::holds_alternative<Source::Definition::ExternalDef>(
              detail::LayersAccess::definition(sources[i]).what))
        return std::nullopt;
      return read_once[i];
    };
    hooks.file = [&](const std::filesystem::path& path, LayerKind kind, const detail::FileStamp& stamp,
                     const ReadOptions& read) {
      return read_file(path, kind, read, stamp, seen, code, unsettled);
    };
    hooks.external = [&](std::size_t i, LayerSource& source) -> CPResult<Layer> {
      if (auto it = taken.find(i); it != taken.end()) {
        if (it->second) return *it->second;
        CPResult<Layer> read = source.snapshot(settings);
        if (read) it->second = *read;
        return read;
      }
      if (external[i] && (external_watched[i] || !ask_sources)) return *external[i];
      return source.snapshot(settings);
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
      CPResult<bool> read = detail::read_stack_source(sources[i], i, *st, hooks);
      if (!read) return Failure{live_error(read.error(), code, unsettled)};
    }
    const Layers::State& before = detail::LayersAccess::state(old);
    bool same_shape = before.layers.size() == st->layers.size() && before.source_of == st->source_of;
    for (std::size_t i = 0; same_shape && i < st->layers.size(); ++i)
      same_shape = before.layers[i].name() == st->layers[i].name();
    if (!same_shape) {
      st->parser = detail::fold_stack(settings, st->layers);
      return detail::LayersAccess::layers(std::move(st));
    }
    // The same layers in the same places: replace the ones that changed, looking only at
    // what they changed.
    Layers next = old;
    bool changed = before.skipped != st->skipped;
    for (std::size_t i = 0; i < st->layers.size(); ++i) {
      if (same_layer(before.layers[i], st->layers[i])) continue;
      changed = true;
      next = next.replace(i, st->layers[i]).value();
    }
    if (!changed) return old;
    auto fin = std::make_shared<Layers::State>(detail::LayersAccess::state(next));
    fin->skipped = std::move(st->skipped);
    return detail::LayersAccess::layers(std::move(fin));
  }

  // What the validator says of a candidate: a Refused error with its reason, or with what
  // it threw; nullopt when it takes the candidate (or there is none).
  std::optional<LiveError> validate(const Layers& candidate, const Layers& held) const {
    if (!options.validator) return std::nullopt;
    std::optional<Text> reason;
    std::exception_ptr thrown;
    try {
      reason = options.validator(candidate, held);
    } catch (...) {
      thrown = std::current_exception();
      reason = what_of(thrown).value_or("the validator threw");
    }
    if (!reason) return std::nullopt;
    return plain_error(LiveError::Kind::refused, std::move(*reason), std::move(thrown));
  }

  Result<bool, LiveError> reload(bool ask_sources) {
    std::lock_guard lock(reload_mutex);
    const Snapshot old = current();
    std::map<Text, Seen> seen;
    std::map<std::size_t, std::optional<Layer>> taken;
    Result<Layers, LiveError> next = Failure{LiveError{}};
    try {
      next = candidate(*old, ask_sources, seen, taken);
    } catch (...) {
      const std::exception_ptr thrown = std::current_exception();
      return Failure{plain_error(LiveError::Kind::input,
                                 what_of(thrown).value_or("an exception was thrown while reloading"),
                                 thrown)};
    }
    if (!next) {
      // What the outside sources gave is not lost with the failure of another layer.
      std::lock_guard pending_lock(pending_mutex);
      for (auto& [i, layer] : taken) pending.try_emplace(i, std::move(layer));
      return Failure{std::move(next).error()};
    }
    files = std::move(seen);
    for (auto& [i, layer] : taken)
      if (layer) external[i] = std::move(layer);
    if (&detail::LayersAccess::state(*next) == &detail::LayersAccess::state(*old)) return false;
    if (std::optional<LiveError> refused = validate(*next, *old)) return Failure{std::move(*refused)};
    auto fresh = std::make_shared<const Layers>(std::move(*next));
    const std::vector<CPChange> changes = diff(old->parser(), fresh->parser());
    snapshot.store(fresh);
    subscribers.notify(
        [&] {
          const std::exception_ptr thrown = std::current_exception();
          Text message = "a subscriber threw";
          if (std::optional<Text> what = what_of(thrown)) message += ": " + *what;
          report(plain_error(LiveError::Kind::subscriber, std::move(message), thrown));
        },
        old, fresh, changes);
    return true;
  }

  void watched_reload() {
    Result<bool, LiveError> r = reload(false);
    if (!r) report(r.error());
  }

  // The directories whose entries tell of a change: each file's, each drop-in directory
  // and its parent (where it may appear).
  std::vector<std::filesystem::path> watched_directories() const {
    std::vector<std::filesystem::path> dirs;
    const auto parent = [](const std::filesystem::path& p) {
      const std::filesystem::path up = p.parent_path();
      return up.empty() ? std::filesystem::path(".") : up;
    };
    for (const Source& source : sources) {
      if (const auto* f =
              std::get_if<Source::Definition::FileDef>(&detail::LayersAccess::definition(source).what))
        dirs.push_back(parent(f->path));
      if (const auto* d =
              std::get_if<Source::Definition::DropinDef>(&detail::LayersAccess::definition(source).what)) {
        for (const auto& given : d->directories) {
          const std::filesystem::path dir = beneath(d->root, given);
          dirs.push_back(dir);
          dirs.push_back(parent(dir));
        }
      }
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    // watch() waits for this, also when the watcher ends early.
    bool announced = false;
    const auto announce = [&] {
      if (announced || !started) return;
      announced = true;
      started->set_value();
    };
    struct AnnounceAtExit {
      const decltype(announce)& f;
      ~AnnounceAtExit() { f(); }
    } announce_at_exit{announce};
    detail::DirectoryWatch inotify;
    if (!options.polling) inotify.open();
    // Adds a watch on every directory there is; gives whether one is missing, which
    // polling then covers.
    const auto sync_watches = [&]() -> bool {
      bool missing = !inotify.is_open();
#if defined(__linux__)
      if (inotify.is_open()) {
        const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
        for (const auto& dir : watched_directories())
          if (!inotify.add(dir, mask)) missing = true;
      }
#endif
      return missing;
    };
    bool poll_too = sync_watches();
    // watch() returns once the watches are in place, so that a change made right after it
    // is seen; one made between the last read and now is caught by this first reload.
    watched_reload();
    announce();
    bool dirty = false;
    Clock::time_point quiet_at{}, dirty_since{};
    const auto max_delay = std::chrono::milliseconds(1000);
    while (!stop_wanted.load()) {
      int timeout = -1;
      if (dirty) {
        const auto until = std::min(quiet_at, dirty_since + max_delay);
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
      } else if (poll_too) {
        timeout = static_cast<int>(options.poll_interval.count());
      }
      const detail::DirectoryWatch::Ready ready = inotify.wait(wake, timeout);
      if (stop_wanted.load()) break;
      const Clock::time_point now = Clock::now();
      bool changed_now = false;
      if (ready.woken) {
        wake.drain();
        changed_now = true;  // an outside source changed: it has settled already
      }
      if (ready.events) {
        inotify.drain([](const detail::DirEvent&) {});
        if (!dirty) dirty_since = now;
        dirty = true;
        quiet_at = now + options.debounce;
      }
      if (changed_now || (ready.timed_out && !dirty && poll_too) ||
          (dirty && (now >= quiet_at || now >= dirty_since + max_delay))) {
        dirty = false;
        // Watches first: a directory that appeared is watched before it is read, so a
        // change made while the reload runs is seen.
        poll_too = sync_watches();
        watched_reload();
      }
    }
  }
};

LiveLayers::LiveLayers(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Result<std::unique_ptr<LiveLayers>, LiveError> LiveLayers::open(std::vector<Source> sources,
                                                                ConfigParser settings,
                                                                LiveLayersOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->sources = std::move(sources);
  impl->settings = std::move(settings);
  impl->options = std::move(options);
  auto st = std::make_shared<Layers::State>();
  st->settings = impl->settings;
  st->sources = impl->sources;
  std::map<Text, Impl::Seen> seen;
  std::error_code code;
  bool unsettled = false;
  ReadHooks hooks;
  hooks.file = [&](const std::filesystem::path& path, LayerKind kind, const detail::FileStamp& stamp,
                   const ReadOptions& read) {
    return impl->read_file(path, kind, read, stamp, seen, code, unsettled);
  };
  for (std::size_t i = 0; i < impl->sources.size(); ++i) {
    CPResult<bool> read = detail::read_stack_source(impl->sources[i], i, *st, hooks);
    if (!read) return Failure{live_error(read.error(), code, unsettled)};
  }
  impl->files = std::move(seen);
  impl->read_once.resize(impl->sources.size());
  impl->external.resize(impl->sources.size());
  impl->external_watched.resize(impl->sources.size(), false);
  for (std::size_t i = 0; i < st->layers.size(); ++i) {
    const std::size_t s = st->source_of[i];
    if (std::holds_alternative<Source::Definition::ExternalDef>(
            detail::LayersAccess::definition(impl->sources[s]).what)) {
      impl->external[s] = st->layers[i];
    } else {
      impl->read_once[s].push_back(st->layers[i]);
    }
  }
  impl->warnings = st->warnings;
  st->parser = detail::fold_stack(impl->settings, st->layers);
  Layers first = detail::LayersAccess::layers(std::move(st));
  // The first stack passes the validator as every later one does; nothing is held yet, so
  // it is shown the empty stack as the current one.
  if (std::optional<LiveError> refused = impl->validate(first, Layers())) return Failure{std::move(*refused)};
  impl->snapshot.store(std::make_shared<const Layers>(std::move(first)));
  return std::unique_ptr<LiveLayers>(new LiveLayers(std::move(impl)));
}

LiveLayers::~LiveLayers() {
  stop();
}

LiveLayers::Snapshot LiveLayers::current() const {
  return impl_->current();
}

Result<bool, LiveError> LiveLayers::reload() {
  return impl_->reload(true);
}

LiveLayers::Subscription LiveLayers::subscribe(Subscriber subscriber) {
  return impl_->subscribers.add(std::move(subscriber));
}

void LiveLayers::unsubscribe(Subscription handle) {
  impl_->subscribers.remove(handle);
}

void LiveLayers::watch() {
  Impl& impl = *impl_;
  if (impl.running.load()) return;
  impl.wake.open("LiveLayers::watch");
  impl.stop_wanted.store(false);
  for (std::size_t i = 0; i < impl.sources.size(); ++i) {
    const auto* ext =
        std::get_if<Source::Definition::ExternalDef>(&detail::LayersAccess::definition(impl.sources[i]).what);
    if (!ext) continue;
    LayerSourceEvents events;
    Impl* self = &impl;
    events.changed = [self, i](std::optional<Layer> next) {
      {
        std::lock_guard lock(self->pending_mutex);
        self->pending.insert_or_assign(i, std::move(next));
      }
      self->wake_up();
    };
    events.failed = [self](const CPErrorInfo& error) {
      self->report(LiveError{LiveError::Kind::input, error.data.text, error, {}, nullptr, error});
    };
    std::unique_ptr<LayerWatch> handle = ext->source->watch(std::move(events));
    {
      std::lock_guard lock(impl.reload_mutex);
      impl.external_watched[i] = handle != nullptr;
    }
    if (handle) impl.source_watches.push_back(std::move(handle));
  }
  impl.running.store(true);
  impl.started.emplace();
  std::future<void> ready = impl.started->get_future();
  impl.thread = std::thread([&impl] { impl.run(); });
  ready.wait();
}

void LiveLayers::stop() {
  Impl& impl = *impl_;
  if (!impl.running.load()) return;
  impl.source_watches.clear();  // waits for a notification under way
  impl.stop_wanted.store(true);
  impl.wake_up();
  if (impl.thread.joinable()) impl.thread.join();
  impl.running.store(false);
}

bool LiveLayers::watching() const noexcept {
  return impl_->running.load();
}

}  // namespace varnelle
