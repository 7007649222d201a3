// Benchmarks of varnelle::etcd against real members: a snapshot of 10,000 keys by page size,
// snapshots of 10,000 and 100,000 keys beside `etcdctl get --prefix` of the same keys and
// one bare gateway request for them, and the latency from a put to the subscriber beside
// the put's own round trip, on one member and on three, on prefixes of 10 and 100,000
// keys; and, with
// no member, reading a watch stream of 10,000 events. SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "etcd/watch_stream.hpp"
#include "etcd_fixture.hpp"

namespace {

using namespace varnelle;
using namespace varnelle::etcd;
using Clock = std::chrono::steady_clock;
using etcd_test::Cluster;

constexpr int snapshot_keys = 10000;
constexpr int latency_puts = 1000;

// One cluster per size for the whole run, started on first use.
Cluster* cluster_of(int members) {
  static std::unique_ptr<etcd_test::Cluster> clusters[4];
  auto& c = clusters[members];
  if (!c) c = etcd_test::Cluster::start({.members = members, .cert_dir = {}, .extra_args = {}});
  return c.get();
}

// Writes `keys` keys under PREFIX/, 100 sections of options, 100 keys a transaction.
bool fill_prefix(const Client& client, const std::string& prefix, int keys) {
  std::vector<Write> batch;
  for (int i = 0; i < keys; ++i) {
    batch.push_back(Write{prefix + "/s" + std::to_string(i % 100) + "/option" + std::to_string(i),
                          "value number " + std::to_string(i), false});
    if (batch.size() == 100 || i + 1 == keys) {
      if (!client.transact({}, batch)) return false;
      batch.clear();
    }
  }
  return true;
}

// The prefix of `keys` snapshot keys: /bench (10,000, as before) or /bench100k.
std::string snapshot_prefix(int keys) {
  return keys == snapshot_keys ? "/bench" : "/bench" + std::to_string(keys / 1000) + "k";
}

Cluster* snapshot_cluster(benchmark::State& state, int keys) {
  if (!etcd_test::find_program("etcd")) {
    state.SkipWithError("etcd is not installed");
    return nullptr;
  }
  static std::set<int> filled;
  Cluster* c = cluster_of(1);
  if (!c) {
    state.SkipWithError("etcd did not start");
    return nullptr;
  }
  if (!filled.contains(keys) && !fill_prefix(c->client(), snapshot_prefix(keys), keys)) {
    state.SkipWithError("could not write the keys");
    return nullptr;
  }
  filled.insert(keys);
  return c;
}

// A snapshot of 10,000 keys, by page size (the default among them).
void BM_SnapshotOfTenThousandKeys(benchmark::State& state) {
  Cluster* c = snapshot_cluster(state, snapshot_keys);
  if (!c) return;
  auto options = c->client_options();
  options.page_size = static_cast<std::size_t>(state.range(0));
  const Client client = Client::connect(options).value();
  const Layout layout{"/bench", {}, {}};
  std::size_t requests = 0;
  for (auto _ : state) {
    EtcdResult<Snapshot> s = Snapshot::read(client, layout);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    requests = s->requests();
    benchmark::DoNotOptimize(s->parser());
  }
  state.counters["keys"] = snapshot_keys;
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_SnapshotOfTenThousandKeys)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// A snapshot of KEYS keys by page size: etcd 3.4 walks the whole rest of the range for
// each page (to count it), so pages cost more the more keys follow them.
void BM_SnapshotPageSize(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  Cluster* c = snapshot_cluster(state, keys);
  if (!c) return;
  ClientOptions options;
  options.endpoints = c->endpoints();
  options.page_size = static_cast<std::size_t>(state.range(1));
  const Client client = Client::connect(options).value();
  const Layout layout{snapshot_prefix(keys), {}, {}};
  for (auto _ : state) {
    EtcdResult<Snapshot> s = Snapshot::read(client, layout);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(s->parser());
  }
}
BENCHMARK(BM_SnapshotPageSize)
    ->ArgNames({"keys", "page"})
    ->ArgsProduct({{100000}, {1000, 5000, 10000, 20000, 50000, 100000}})
    ->Unit(benchmark::kMillisecond);

// A snapshot of KEYS keys with the default options, beside etcdctl's read of the same keys
// (BM_EtcdctlGetPrefixKeys).
void BM_SnapshotDefault(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  Cluster* c = snapshot_cluster(state, keys);
  if (!c) return;
  ClientOptions options;
  options.endpoints = c->endpoints();
  const Client client = Client::connect(options).value();
  const Layout layout{snapshot_prefix(keys), {}, {}};
  std::size_t requests = 0;
  for (auto _ : state) {
    EtcdResult<Snapshot> s = Snapshot::read(client, layout);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    requests = s->requests();
    benchmark::DoNotOptimize(s->parser());
  }
  state.counters["keys"] = keys;
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_SnapshotDefault)->ArgName("keys")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EtcdctlGetPrefixKeys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  Cluster* c = snapshot_cluster(state, keys);
  if (!c) return;
  const std::string command = c->etcdctl() + " get --prefix " + snapshot_prefix(keys) + "/ > /dev/null";
  for (auto _ : state) {
    if (etcd_test::run_shell(command) != 0) {
      state.SkipWithError("etcdctl failed");
      return;
    }
  }
  state.counters["keys"] = keys;
}
BENCHMARK(BM_EtcdctlGetPrefixKeys)->ArgName("keys")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The baseline: etcd's own client, a process per read, its output thrown away.
void BM_EtcdctlGetPrefix(benchmark::State& state) {
  Cluster* c = snapshot_cluster(state, snapshot_keys);
  if (!c) return;
  const std::string command = c->etcdctl() + " get --prefix /bench/ > /dev/null";
  for (auto _ : state) {
    if (etcd_test::run_shell(command) != 0) {
      state.SkipWithError("etcdctl failed");
      return;
    }
  }
  state.counters["keys"] = snapshot_keys;
}
BENCHMARK(BM_EtcdctlGetPrefix)->Unit(benchmark::kMillisecond);

// What etcd's JSON gateway itself costs: one bare request for the whole range, the answer
// parsed (as it must be) but nothing built from it.
void BM_GatewayRangeOneRequest(benchmark::State& state) {
  Cluster* c = snapshot_cluster(state, snapshot_keys);
  if (!c) return;
  const std::string body = R"({"key":")" + varnelle::etcd::detail::base64_encode("/bench/") +
                           R"(","range_end":")" +
                           varnelle::etcd::detail::base64_encode(prefix_end("/bench/")) + R"("})";
  for (auto _ : state) {
    auto answer = etcd_test::raw_post(c->endpoint(0) + "/v3/kv/range", body);
    if (!answer || !answer->find("kvs")) {
      state.SkipWithError("the range request failed");
      return;
    }
    benchmark::DoNotOptimize(answer->find("kvs")->items.size());
  }
  state.counters["keys"] = snapshot_keys;
}
BENCHMARK(BM_GatewayRangeOneRequest)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// From the start of a put to the subscriber's call with the value it wrote, over 1,000
// puts; beside it the put's own round trip. Settling is off, so each put is its own reload.
void BM_PutToSubscriberLatency(benchmark::State& state) {
  if (!etcd_test::find_program("etcd")) {
    state.SkipWithError("etcd is not installed");
    return;
  }
  Cluster* c = cluster_of(static_cast<int>(state.range(0)));
  if (!c) {
    state.SkipWithError("etcd did not start");
    return;
  }
  const Client client = c->client();
  // The prefix holds `keys` keys besides the one written (each size a prefix of its own).
  const int keys = static_cast<int>(state.range(1));
  const std::string prefix = "/latency" + std::to_string(keys);
  const Layout layout{prefix, {}, {}};
  if (keys > 1 && !fill_prefix(client, prefix, keys - 1)) {
    state.SkipWithError("could not write the keys");
    return;
  }
  const int puts = latency_puts;
  if (!client.put(prefix + "/s/v", "start")) {
    state.SkipWithError("put failed");
    return;
  }
  WatchOptions options;
  options.settle = std::chrono::milliseconds(0);
  auto live = LivePrefix::open(client, layout, options);
  if (!live) {
    state.SkipWithError(live.error().message.c_str());
    return;
  }
  std::mutex mutex;
  std::condition_variable seen_cv;
  std::string seen;
  Clock::time_point seen_at;
  (*live)->subscribe(
      [&](const LivePrefix::Snapshot&, const LivePrefix::Snapshot& now, const std::vector<CPChange>&) {
        const auto at = Clock::now();
        std::lock_guard lock(mutex);
        seen = get(now->parser(), "s", "v").value_or("");
        seen_at = at;
        seen_cv.notify_all();
      });
  (*live)->watch();
  std::vector<double> to_subscriber, round_trip;
  for (auto _ : state) {
    for (int i = 0; i < puts; ++i) {
      const std::string value = std::to_string(i);
      const auto start = Clock::now();
      if (!client.put(prefix + "/s/v", value)) {
        state.SkipWithError("put failed");
        return;
      }
      const auto acknowledged = Clock::now();
      std::unique_lock lock(mutex);
      if (!seen_cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen == value; })) {
        state.SkipWithError("the subscriber never saw a put");
        return;
      }
      to_subscriber.push_back(std::chrono::duration<double, std::micro>(seen_at - start).count());
      round_trip.push_back(std::chrono::duration<double, std::micro>(acknowledged - start).count());
    }
  }
  state.counters["p50_us"] = percentile(to_subscriber, 0.50);
  state.counters["p99_us"] = percentile(to_subscriber, 0.99);
  state.counters["put_p50_us"] = percentile(round_trip, 0.50);
  state.counters["put_p99_us"] = percentile(round_trip, 0.99);
}
BENCHMARK(BM_PutToSubscriberLatency)
    ->ArgNames({"members", "keys"})
    ->Args({1, 10})
    ->Args({3, 10})
    ->Args({1, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A watch stream as the gateway writes it: `messages` lines of `per_message` puts each.
std::string watch_stream_text(int messages, int per_message) {
  using varnelle::etcd::detail::base64_encode;
  std::string out;
  int n = 0;
  for (int m = 0; m < messages; ++m) {
    out += R"({"result":{"header":{"cluster_id":"1","member_id":"2","revision":")" + std::to_string(n + 2) +
           R"(","raft_term":"2"},"events":[)";
    for (int e = 0; e < per_message; ++e, ++n) {
      if (e) out += ',';
      out += R"({"kv":{"key":")" +
             base64_encode("/bench/s" + std::to_string(n % 100) + "/option" + std::to_string(n)) +
             R"(","create_revision":")" + std::to_string(n + 2) + R"(","mod_revision":")" +
             std::to_string(n + 2) + R"(","version":"1","value":")" +
             base64_encode("value number " + std::to_string(n)) + R"("}})";
    }
    out += "]}}\n";
  }
  return out;
}

// The stream reader without a line bound, for comparison: the buffer searched from its
// start for each chunk, each message parsed and its events decoded one by one.
std::size_t read_stream_unbounded(std::string_view stream, std::size_t chunk,
                                  std::vector<varnelle::etcd::detail::WatchEvent>& pending) {
  namespace d = varnelle::etcd::detail;
  std::string buffer;
  std::size_t events = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    buffer.append(stream.substr(at, chunk));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line = std::string_view(buffer).substr(start, nl - start);
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      std::optional<d::JsonValue> v = d::parse_json(line);
      const d::JsonValue* result = v ? v->find("result") : nullptr;
      const d::JsonValue* list = result ? result->find("events") : nullptr;
      if (!list) continue;
      for (const d::JsonValue& item : list->items) {
        const d::JsonValue* kv = item.find("kv");
        std::optional<std::string> key = kv ? d::base64_decode(kv->string_or("key")) : std::nullopt;
        std::optional<std::string> value = kv ? d::base64_decode(kv->string_or("value")) : std::nullopt;
        std::optional<std::int64_t> mod = kv ? kv->int_or("mod_revision", 0) : std::nullopt;
        std::optional<std::int64_t> create = kv ? kv->int_or("create_revision", 0) : std::nullopt;
        if (!key || !value || !mod || !create) return events;
        pending.push_back(
            d::WatchEvent{*mod, false, KeyValue{std::move(*key), std::move(*value), *create, *mod}});
        ++events;
      }
    }
    buffer.erase(0, start);
  }
  return events;
}

// The client's reader: the bounded line buffer and whole-message checks.
std::size_t read_stream_bounded(std::string_view stream, std::size_t chunk,
                                std::vector<varnelle::etcd::detail::WatchEvent>& pending) {
  namespace d = varnelle::etcd::detail;
  d::LineBuffer lines(std::size_t{64} << 20);
  std::size_t events = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    lines.feed(stream.substr(at, chunk));
    while (std::optional<std::string_view> line = lines.next()) {
      if (line->find_first_not_of(" \r\t") == std::string_view::npos) continue;
      d::WatchMessage m = d::parse_watch_message(*line);
      if (m.kind != d::WatchMessage::Kind::events) return events;
      for (d::WatchEvent& e : m.events) {
        pending.push_back(std::move(e));
        ++events;
      }
    }
  }
  return events;
}

// 10,000 events read from a watch stream arriving in libcurl's 16 KiB chunks, one or ten
// events a message: the bounded reader (first argument 1) beside the unbounded one (0).
void BM_WatchStreamRead(benchmark::State& state) {
  const bool bounded = state.range(0) == 1;
  const int per_message = static_cast<int>(state.range(1));
  const std::string stream = watch_stream_text(10000 / per_message, per_message);
  std::size_t events = 0;
  std::vector<varnelle::etcd::detail::WatchEvent> pending;  // as the watcher gathers them
  for (auto _ : state) {
    pending.clear();
    events =
        bounded ? read_stream_bounded(stream, 16384, pending) : read_stream_unbounded(stream, 16384, pending);
    benchmark::DoNotOptimize(pending.data());
  }
  if (events != 10000) state.SkipWithError("not every event was read");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_WatchStreamRead)
    ->ArgNames({"bounded", "per_message"})
    ->ArgsProduct({{0, 1}, {1, 10}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
