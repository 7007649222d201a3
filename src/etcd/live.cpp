// LivePrefix: a snapshot of an etcd prefix kept current by a watch stream.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "client_state.hpp"
#include "live/subscribers.hpp"
#include "watch_stream.hpp"

namespace varnelle::etcd {

using detail::JsonObject;
using detail::JsonValue;
using detail::WatchMessage;

namespace {

using Clock = std::chrono::steady_clock;

using Event = detail::WatchEvent;

// How one watch stream ended.
struct StreamEnd {
  enum class Why { stopped, failed, compacted, token_expired } why = Why::failed;
  Error error{Error::Kind::unavailable, {}, {}};
};

}  // namespace

struct LivePrefix::Impl {
  Impl(Client c, Layout l, WatchOptions o)
      : client(std::move(c)), layout(std::move(l)), options(std::move(o)) {}

  Client client;
  Layout layout;
  WatchOptions options;

  varnelle::detail::SnapshotCell<etcd::Snapshot> snapshot;

  std::mutex reload_mutex;  // one reload at a time, subscribers included

  varnelle::detail::SubscriberList<Subscriber> subscribers;

  std::mutex thread_mutex;  // watch() and stop()
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::mutex wake_mutex;  // guards multi and the retry wait
  std::condition_variable wake;
  CURLM* multi = nullptr;

  // The watcher's own copy of the keys, at keys_revision.
  std::map<Text, KeyValue, std::less<>> keys;
  std::int64_t keys_revision = 0;

  Snapshot get() const { return snapshot.load(); }

  void report(const Error& e) const {
    if (!options.on_error) return;
    try {
      options.on_error(e);
    } catch (...) {
      // The error callback's own failure has nowhere to go.
    }
  }

  // Swaps in `next` and tells the subscribers. Called with reload_mutex held.
  void swap_in(Snapshot next) {
    const Snapshot previous = snapshot.load();
    snapshot.store(next);
    const std::vector<CPChange> changes = diff(previous->parser(), next->parser());
    subscribers.notify(
        [&] {
          try {
            throw;
          } catch (const std::exception& e) {
            report(Error{Error::Kind::subscriber, std::string("a subscriber threw: ") + e.what(), {}});
          } catch (...) {
            report(Error{Error::Kind::subscriber, "a subscriber threw", {}});
          }
        },
        previous, next, changes);
  }

  void take_keys_of(const etcd::Snapshot& s) {
    keys.clear();
    for (const KeyValue& kv : s.kvs()) keys.emplace(kv.key, kv);
    keys_revision = s.revision();
  }

  // Applies the events gathered since the last reload as one new snapshot.
  void apply(std::vector<Event>& pending) {
    std::lock_guard lock(reload_mutex);
    const Snapshot base = get();
    // reload() may have read a later revision meanwhile: start from it.
    if (base->revision() > keys_revision) take_keys_of(*base);
    bool changed = false;
    for (Event& e : pending) {
      if (e.revision <= keys_revision) continue;
      changed = true;
      if (e.removed) {
        keys.erase(e.kv.key);
      } else {
        keys.insert_or_assign(e.kv.key, std::move(e.kv));
      }
    }
    const std::int64_t revision = pending.back().revision;
    pending.clear();
    if (!changed) return;
    keys_revision = revision;
    std::vector<KeyValue> kvs;
    kvs.reserve(keys.size());
    for (const auto& [key, kv] : keys) kvs.push_back(kv);
    EtcdResult<etcd::Snapshot> next = etcd::Snapshot::build(layout, std::move(kvs), revision);
    if (!next) {
      report(next.error());
      return;
    }
    swap_in(std::make_shared<const etcd::Snapshot>(std::move(*next)));
  }

  EtcdResult<bool> reload_whole() {
    EtcdResult<etcd::Snapshot> next = etcd::Snapshot::read(client, layout);
    if (!next) return Failure{std::move(next).error()};
    std::lock_guard lock(reload_mutex);
    if (next->revision() <= get()->revision()) return false;
    take_keys_of(*next);
    swap_in(std::make_shared<const etcd::Snapshot>(std::move(*next)));
    return true;
  }

  // Waits up to `d` unless stop() is called; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(wake_mutex);
    return !wake.wait_for(lock, d, [&] { return stopping.load(); });
  }

  StreamEnd stream(std::size_t endpoint, std::int64_t from, std::vector<Event>& pending);
  void run();
};

namespace {

struct StreamContext {
  explicit StreamContext(std::size_t max_line) : lines(max_line) {}
  detail::LineBuffer lines;
  std::vector<WatchMessage> messages;
};

std::size_t take_chunk(char* data, std::size_t size, std::size_t count, void* context) {
  auto* c = static_cast<StreamContext*>(context);
  c->lines.feed(std::string_view(data, size * count));
  // The gateway writes one JSON message per line.
  while (std::optional<std::string_view> line = c->lines.next()) {
    if (line->find_first_not_of(" \r\t") == std::string_view::npos) continue;
    c->messages.push_back(detail::parse_watch_message(*line));
  }
  // A line past the bound ends the transfer; the stream loop reports it.
  return c->lines.overflowed() ? 0 : size * count;
}

}  // namespace

StreamEnd LivePrefix::Impl::stream(std::size_t endpoint, std::int64_t from, std::vector<Event>& pending) {
  Client::State& state = *client.state_;
  const std::string& where = state.options.endpoints[endpoint];
  StreamEnd end;
  EtcdResult<std::string> authz = state.authorization(endpoint);
  if (!authz) {
    end.error = std::move(authz).error();
    return end;
  }
  const Text root = layout.prefix + "/";
  const std::string body =
      JsonObject()
          .add_raw("create_request", JsonObject()
                                         .add("key", detail::base64_encode(root))
                                         .add("range_end", detail::base64_encode(prefix_end(root)))
                                         .add_int("start_revision", from)
                                         .done())
          .done();
  CURL* h = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!h || !m) {
    if (h) curl_easy_cleanup(h);
    if (m) curl_multi_cleanup(m);
    end.error.message = "cannot start a watch (out of memory)";
    return end;
  }
  state.configure(h, true);
  const std::string url = where + "/v3/watch";
  StreamContext context(state.options.max_response_bytes);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A member cut off from the leader ends the stream instead of going quiet, so that the
  // watch moves to a member that still hears of new writes.
  headers = curl_slist_append(headers, "Grpc-Metadata-hasleader: true");
  if (!authz->empty()) headers = curl_slist_append(headers, authz->c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_chunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_multi_add_handle(m, h);
  {
    std::lock_guard lock(wake_mutex);
    multi = m;
  }
  state.requests.fetch_add(1, std::memory_order_relaxed);

  const auto settle = options.settle;
  const auto longest_wait = std::max(settle * 10, std::chrono::milliseconds(200));
  Clock::time_point last_event{}, first_event{};
  bool done = false;
  while (!done) {
    if (stopping.load()) {
      end.why = StreamEnd::Why::stopped;
      break;
    }
    int still_running = 0;
    curl_multi_perform(m, &still_running);
    for (WatchMessage& message : context.messages) {
      if (message.kind == WatchMessage::Kind::error) {
        if (message.code == 16 && !authz->empty()) {
          state.expire(*authz);
          end.why = StreamEnd::Why::token_expired;
        } else {
          end.error =
              Error{classify(ServerError{message.code, message.text}).value_or(Error::Kind::unavailable),
                    where + ": " + state.scrub(std::move(message.text)),
                    {}};
        }
        done = true;
        break;
      }
      if (message.kind == WatchMessage::Kind::unreadable) {
        end.error = Error{Error::Kind::protocol, where + ": " + message.text, {}};
        done = true;
        break;
      }
      if (message.kind == WatchMessage::Kind::canceled) {
        if (message.compact_revision > 0) {
          end.why = StreamEnd::Why::compacted;
        } else {
          end.error = Error{Error::Kind::unavailable,
                            where + ": the watch was cancelled: " + state.scrub(std::move(message.text)),
                            {}};
        }
        done = true;
        break;
      }
      // Every event of the message was checked: they are taken together or not at all.
      if (message.events.empty()) continue;
      if (pending.empty()) first_event = Clock::now();
      last_event = Clock::now();
      for (Event& e : message.events) pending.push_back(std::move(e));
    }
    context.messages.clear();
    if (!done && context.lines.overflowed()) {
      end.error = Error{
          Error::Kind::protocol, where + ": " + state.too_large("a watch request") + " in one message", {}};
      done = true;
    }
    if (done) break;
    const auto now = Clock::now();
    if (!pending.empty() && (now - last_event >= settle || now - first_event >= longest_wait)) apply(pending);
    if (still_running == 0) {
      CURLMsg* msg = nullptr;
      int left = 0;
      std::string why = "the watch stream ended";
      while ((msg = curl_multi_info_read(m, &left))) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
          why = error_text[0] ? error_text : curl_easy_strerror(msg->data.result);
        }
      }
      end.error = Error{Error::Kind::unavailable, where + ": " + why, {}};
      break;
    }
    auto wait = std::chrono::milliseconds(500);
    if (!pending.empty()) {
      const auto until = std::min(last_event + settle, first_event + longest_wait);
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                        std::chrono::milliseconds(0), wait);
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  {
    std::lock_guard lock(wake_mutex);
    multi = nullptr;
  }
  curl_multi_remove_handle(m, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);
  return end;
}

void LivePrefix::Impl::run() {
  Client::State& state = *client.state_;
  const std::size_t n = state.options.endpoints.size();
  std::size_t endpoint = state.preferred.load() % n;
  std::vector<Event> pending;
  auto retry = std::chrono::milliseconds(50);
  while (!stopping.load()) {
    std::int64_t last;
    {
      std::lock_guard lock(reload_mutex);
      last = std::max(keys_revision, get()->revision());
    }
    StreamEnd end;
    if (last < 0 || last == INT64_MAX) {
      // A snapshot given to resume() may hold any revision; the store's never reach these.
      end.error = Error{Error::Kind::protocol,
                        "cannot watch after revision " + std::to_string(last) +
                            ": a revision to watch after is 0 or more and below INT64_MAX",
                        {}};
    } else {
      end = stream(endpoint, last + 1, pending);
    }
    // What arrived before the stream ended is whole revisions: keep it.
    if (!pending.empty()) apply(pending);
    if (end.why == StreamEnd::Why::stopped) break;
    if (end.why == StreamEnd::Why::token_expired) continue;
    if (end.why == StreamEnd::Why::compacted) {
      // The history the watch needs is gone: read the prefix whole instead.
      EtcdResult<bool> reread = reload_whole();
      if (reread) {
        retry = std::chrono::milliseconds(50);
        continue;
      }
      end.error = std::move(reread).error();
    }
    report(end.error);
    endpoint = (endpoint + 1) % n;
    if (!pause(retry)) break;
    retry = std::min(retry * 2, options.max_retry_interval);
  }
  running.store(false);
}

// ---------------------------------------------------------------------------------------

LivePrefix::LivePrefix(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

LivePrefix::~LivePrefix() {
  stop();
}

EtcdResult<std::unique_ptr<LivePrefix>> LivePrefix::open(Client client, Layout layout, WatchOptions options) {
  EtcdResult<etcd::Snapshot> first = etcd::Snapshot::read(client, layout);
  if (!first) return Failure{std::move(first).error()};
  return resume(std::move(client), std::move(layout), std::move(*first), std::move(options));
}

std::unique_ptr<LivePrefix> LivePrefix::resume(Client client, Layout layout, etcd::Snapshot from,
                                               WatchOptions options) {
  auto impl = std::make_unique<Impl>(std::move(client), std::move(layout), std::move(options));
  impl->take_keys_of(from);
  impl->snapshot.store(std::make_shared<const etcd::Snapshot>(std::move(from)));
  return std::unique_ptr<LivePrefix>(new LivePrefix(std::move(impl)));
}

LivePrefix::Snapshot LivePrefix::current() const {
  return impl_->get();
}

EtcdResult<bool> LivePrefix::reload() {
  return impl_->reload_whole();
}

LivePrefix::Subscription LivePrefix::subscribe(Subscriber subscriber) {
  return impl_->subscribers.add(std::move(subscriber));
}

void LivePrefix::unsubscribe(Subscription handle) {
  impl_->subscribers.remove(handle);
}

void LivePrefix::watch() {
  std::lock_guard lock(impl_->thread_mutex);
  if (impl_->thread.joinable()) return;
  impl_->stopping.store(false);
  impl_->running.store(true);
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (...) {
    impl_->running.store(false);
    throw;
  }
}

void LivePrefix::stop() {
  std::lock_guard lock(impl_->thread_mutex);
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard wake_lock(impl_->wake_mutex);
    impl_->stopping.store(true);
    if (impl_->multi) curl_multi_wakeup(impl_->multi);
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  impl_->thread = std::thread();
}

bool LivePrefix::watching() const noexcept {
  std::lock_guard lock(impl_->thread_mutex);
  return impl_->thread.joinable();
}

}  // namespace varnelle::etcd
