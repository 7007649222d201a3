// LivePrefix: a snapshot of an etcd prefix kept current by a watch stream.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "client_state.hpp"
#include "live/subscribers.hpp"
#include "snapshot_state.hpp"
#include "versions.hpp"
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
  // The head changed and the snapshot has not yet been read again at its revision.
  bool head_changed = false;

  Snapshot get() const { return snapshot.load(); }

  // Runs on whichever thread met the error, and from swap_in() with `reload_mutex` held.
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
    const std::int64_t revision = pending.back().revision;
    // When the current snapshot is the keys', the events go into it one by one; else (and
    // for the few changes that need it) the snapshot is built again from every key.
    std::optional<etcd::Snapshot> applied;
    if (base->revision() == keys_revision && revision > keys_revision) {
      applied = etcd::Snapshot::State::apply(layout, *base, pending, revision);
    }
    bool changed = false;
    const Text head = detail::head_key(layout);
    for (Event& e : pending) {
      if (e.revision <= keys_revision) continue;
      changed = true;
      if (e.kv.key == head) head_changed = true;
      if (e.removed) {
        keys.erase(e.kv.key);
      } else {
        keys.insert_or_assign(e.kv.key, std::move(e.kv));
      }
    }
    pending.clear();
    if (!changed) return;
    keys_revision = revision;
    if (applied && !head_changed) {
      swap_in(std::make_shared<const etcd::Snapshot>(std::move(*applied)));
      return;
    }
    if (head_changed) {
      // The watcher's keys hold only what changed since the last read: the new head's
      // version may have been written before it. It is read at the switch's revision.
      EtcdResult<etcd::Snapshot> next = etcd::Snapshot::read(client, layout, revision);
      if (!next) {
        report(next.error());
        return;
      }
      head_changed = false;
      take_keys_of(*next);
      swap_in(std::make_shared<const etcd::Snapshot>(std::move(*next)));
      return;
    }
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
    head_changed = false;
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
  Clock::time_point last_bytes = Clock::now();  // when the member last sent anything
};

std::size_t take_chunk(char* data, std::size_t size, std::size_t count, void* context) {
  auto* c = static_cast<StreamContext*>(context);
  c->last_bytes = Clock::now();
  c->lines.feed(std::string_view(data, size * count));
  // The gateway writes one JSON message per line.
  while (std::optional<std::string_view> line = c->lines.next()) {
    if (line->find_first_not_of(" \r\t") == std::string_view::npos) continue;
    c->messages.push_back(detail::parse_watch_message(*line));
  }
  // A line past the bound ends the transfer; the stream loop reports it.
  return c->lines.overflowed() ? 0 : size * count;
}

// A status request to the member a quiet stream comes from: whether it still answers,
// and has a leader.
struct Probe {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool exceeded = false;
  char error_text[CURL_ERROR_SIZE] = {};

  Probe() = default;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { close(nullptr); }

  void close(CURLM* multi) {
    if (!easy) return;
    if (multi) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    easy = nullptr;
    headers = nullptr;
  }
};

std::size_t take_probe_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* p = static_cast<Probe*>(context);
  if (p->body.size() + size * count > (std::size_t{1} << 16)) return 0;  // a status is small
  p->body.append(data, size * count);
  return size * count;
}

// Why a finished probe says the member cannot serve the watch, or nullopt when it can.
std::optional<std::string> probe_verdict(Probe& p, CURLcode result, std::chrono::milliseconds limit) {
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return "no answer to a status request within " + std::to_string(limit.count()) + " ms";
  }
  if (result != CURLE_OK) {
    return std::string("a status request failed: ") +
           (p.error_text[0] ? p.error_text : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(p.easy, CURLINFO_RESPONSE_CODE, &status);
  std::optional<JsonValue> answer = detail::parse_json(p.body);
  if (status != 200 || !answer)
    return "a status request was answered with HTTP status " + std::to_string(status);
  const std::string_view leader = answer->string_or("leader", "0");
  if (leader.empty() || leader == "0") return "the member has no leader";
  return std::nullopt;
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
                                         .add_bool("progress_notify", true)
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
  const auto quiet_limit = state.options.watch_quiet_timeout;
  const auto probe_limit = state.options.first_byte_timeout;
  Probe probe;
  Clock::time_point last_event{}, first_event{};
  bool done = false;
  while (!done) {
    if (stopping.load()) {
      end.why = StreamEnd::Why::stopped;
      break;
    }
    int still_running = 0;
    curl_multi_perform(m, &still_running);
    // A stream that has said nothing for quiet_limit may come from a member that stopped
    // (its kernel still keeps the connection): ask the member itself.
    bool stream_done = false;
    CURLcode stream_result = CURLE_OK;
    {
      CURLMsg* msg = nullptr;
      int left = 0;
      while ((msg = curl_multi_info_read(m, &left))) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (msg->easy_handle == h) {
          stream_done = true;
          stream_result = msg->data.result;
        } else if (probe.easy && msg->easy_handle == probe.easy) {
          std::optional<std::string> why = probe_verdict(probe, msg->data.result, probe_limit);
          probe.close(m);
          if (why) {
            end.error =
                Error{Error::Kind::unavailable,
                      where + ": the watch stream was silent for " + std::to_string(quiet_limit.count()) +
                          " ms (watch_quiet_timeout) and " + *why + "; moving to the next member",
                      {}};
            done = true;
          } else {
            context.last_bytes = Clock::now();
          }
        }
      }
    }
    if (done) break;
    if (!probe.easy && Clock::now() - context.last_bytes >= quiet_limit) {
      probe.easy = curl_easy_init();
      if (probe.easy) {
        state.configure(probe.easy, false);
        curl_easy_setopt(probe.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(probe_limit.count()));
        probe.headers = curl_slist_append(nullptr, "Content-Type: application/json");
        if (!authz->empty()) probe.headers = curl_slist_append(probe.headers, authz->c_str());
        const std::string probe_url = where + "/v3/maintenance/status";
        curl_easy_setopt(probe.easy, CURLOPT_URL, probe_url.c_str());
        curl_easy_setopt(probe.easy, CURLOPT_HTTPHEADER, probe.headers);
        curl_easy_setopt(probe.easy, CURLOPT_POSTFIELDS, "{}");
        curl_easy_setopt(probe.easy, CURLOPT_WRITEFUNCTION, take_probe_body);
        curl_easy_setopt(probe.easy, CURLOPT_WRITEDATA, &probe);
        curl_easy_setopt(probe.easy, CURLOPT_ERRORBUFFER, probe.error_text);
        state.requests.fetch_add(1, std::memory_order_relaxed);
        curl_multi_add_handle(m, probe.easy);
        curl_multi_perform(m, &still_running);
      }
    }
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
    if (stream_done) {
      std::string why = "the watch stream ended";
      std::optional<Error::Tls> tls;
      if (stream_result != CURLE_OK) {
        why = error_text[0] ? error_text : curl_easy_strerror(stream_result);
        tls = tls_problem(stream_result, why);
        if (tls) why = std::string(tls_words(*tls)) + ": " + why;
      }
      end.error = Error{Error::Kind::unavailable, where + ": " + why, {}, tls};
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
  probe.close(m);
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
  const auto first_retry = state.options.retry_interval;
  auto retry = first_retry;
  // Waits are drawn between half the interval and all of it: watchers that lost the same
  // member do not all come back at once.
  std::minstd_rand random(std::random_device{}());
  const auto jittered = [&](std::chrono::milliseconds d) {
    const auto low = d.count() / 2;
    return std::chrono::milliseconds(std::uniform_int_distribution<long long>(low, d.count())(random));
  };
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
        retry = first_retry;
        continue;
      }
      end.error = std::move(reread).error();
    }
    report(end.error);
    endpoint = (endpoint + 1) % n;
    if (!pause(jittered(retry))) break;
    retry = std::max(first_retry, std::min(retry * 2, options.max_retry_interval));
  }
  running.store(false);
}

// ---------------------------------------------------------------------------------------

LivePrefix::LivePrefix(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

// The thread uses `impl_` through a plain pointer, so it has to be joined before the members go.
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

// Does nothing while a thread exists. After stop() it can be called again, and the new thread goes
// on from the keys and revision already held.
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

// Waits for the thread to end, a subscriber's running call included. `thread_mutex` is held until
// then, so a second caller returns only when the watcher is gone.
void LivePrefix::stop() {
  std::lock_guard lock(impl_->thread_mutex);
  if (!impl_->thread.joinable()) return;
  {
    // Setting the flag under `wake_mutex` closes the gap in pause() between testing `stopping` and
    // falling asleep, where the notify would go unheard. It also keeps `multi` alive during the
    // wakeup.
    std::lock_guard wake_lock(impl_->wake_mutex);
    impl_->stopping.store(true);
    if (impl_->multi) curl_multi_wakeup(impl_->multi);
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  impl_->thread = std::thread();
}

// True from watch() until stop(), also while the thread is waiting to retry; it does not say that
// a stream is connected.
bool LivePrefix::watching() const noexcept {
  std::lock_guard lock(impl_->thread_mutex);
  return impl_->thread.joinable();
}

}  // namespace varnelle::etcd
