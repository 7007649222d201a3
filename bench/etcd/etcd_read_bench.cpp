// Benchmarks of reading a versioned prefix of 10,000 options keeping 5 versions: the read
// of the head and its version only, beside the whole-prefix read that preceded it (one
// range of every kept version and the history, then the build), and `etcdctl get --prefix`
// of the whole prefix and of the current version's keys alone.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include "etcd_fixture.hpp"

namespace {

using namespace varnelle;
using namespace varnelle::etcd;

constexpr std::int64_t options = 10000;
constexpr std::size_t kept = 5;
const Layout layout{"/versioned", {}, {}};

// One member with the prefix pushed `kept` times; the current version's directory in `data`.
etcd_test::Cluster* versioned_cluster(benchmark::State& state, std::string& data) {
  static std::unique_ptr<etcd_test::Cluster> cluster;
  static std::string current_data;
  if (!etcd_test::find_program("etcd")) {
    state.SkipWithError("etcd is not installed");
    return nullptr;
  }
  if (!cluster) {
    cluster = etcd_test::Cluster::start({.members = 1, .cert_dir = {}, .extra_args = {}});
    if (!cluster) {
      state.SkipWithError("etcd did not start");
      return nullptr;
    }
    const Client client = cluster->client();
    PublishOptions o;
    o.keep = kept;
    for (std::size_t round = 1; round <= kept; ++round) {
      std::string text;
      for (std::int64_t i = 0; i < options; ++i) {
        if (i % 100 == 0) text += "[s" + std::to_string(i / 100) + "]\n";
        text += "o" + std::to_string(i) + " = value " + std::to_string(round) + "\n";
      }
      const Snapshot current = Snapshot::read(client, layout).value();
      if (!publish_version(client, layout, current, readstring(emptyCP(), text).value(), o)) {
        cluster.reset();
        state.SkipWithError("the pushes failed");
        return nullptr;
      }
    }
    const std::vector<VersionInfo> versions = history(client, layout).value();
    current_data = versions.back().data;
  }
  data = current_data;
  return cluster.get();
}

// Arg 0: Snapshot::read; 1: the whole prefix in one range, then Snapshot::build (the read
// before it); 2: etcdctl get --prefix of the whole prefix; 3: etcdctl of the version's keys.
void BM_VersionedSnapshot(benchmark::State& state) {
  std::string data;
  etcd_test::Cluster* c = versioned_cluster(state, data);
  if (!c) return;
  const Client client = c->client();
  const int path = static_cast<int>(state.range(0));
  const std::string whole = c->etcdctl() + " get --prefix " + layout.prefix + "/ > /dev/null";
  const std::string version =
      c->etcdctl() + " get --prefix " + layout.prefix + "/.versions/" + data + "/ > /dev/null";
  std::size_t keys = 0;
  for (auto _ : state) {
    if (path >= 2) {
      if (etcd_test::run_shell(path == 2 ? whole : version) != 0) {
        state.SkipWithError("etcdctl failed");
        return;
      }
      continue;
    }
    EtcdResult<Snapshot> s = Failure{Error{Error::Kind::options, "unset", {}}};
    if (path == 0) {
      s = Snapshot::read(client, layout);
    } else {
      EtcdResult<RangeResult> range = client.range_prefix(layout.prefix + "/");
      if (range) {
        keys = range->kvs.size();
        s = Snapshot::build(layout, std::move(range->kvs), range->revision);
      }
    }
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    if (path == 0) keys = s->requests();
    benchmark::DoNotOptimize(s->parser());
  }
  state.counters[path == 1 ? "keys_read" : "requests"] = static_cast<double>(keys);
}
BENCHMARK(BM_VersionedSnapshot)
    ->ArgName("path")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
