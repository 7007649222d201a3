// Benchmarks of publication on a three-member cluster: a versioned push of 100 and of
// 10,000 options (the oldest version trimmed after each, as --keep does), beside the older
// one-transaction push of 100 options and bare transactions putting the same 10,000 keys.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include "etcd_fixture.hpp"

namespace {

using namespace varnelle;
using namespace varnelle::etcd;

etcd_test::Cluster* three_members(benchmark::State& state) {
  static std::unique_ptr<etcd_test::Cluster> cluster;
  if (!etcd_test::find_program("etcd")) {
    state.SkipWithError("etcd is not installed");
    return nullptr;
  }
  if (!cluster) cluster = etcd_test::Cluster::start({.members = 3, .cert_dir = {}, .extra_args = {}});
  if (!cluster) state.SkipWithError("etcd did not start");
  return cluster.get();
}

// `options` options in sections of 100, every value `round`.
ConfigParser config_of(std::int64_t options, std::int64_t round) {
  std::string text;
  for (std::int64_t i = 0; i < options; ++i) {
    if (i % 100 == 0) text += "[s" + std::to_string(i / 100) + "]\n";
    text += "o" + std::to_string(i) + " = " + std::to_string(round) + "\n";
  }
  return readstring(emptyCP(), text).value();
}

void BM_PushVersioned(benchmark::State& state) {
  etcd_test::Cluster* c = three_members(state);
  if (!c) return;
  const Client client = c->client();
  const Layout layout{"/pv" + std::to_string(state.range(0)), {}, {}};
  std::vector<ConfigParser> configs{config_of(state.range(0), 1), config_of(state.range(0), 2)};
  std::size_t round = 0, transactions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Snapshot current = Snapshot::read(client, layout).value();
    state.ResumeTiming();
    EtcdResult<Published> p = publish_version(client, layout, current, configs[round++ % 2]);
    if (!p) {
      state.SkipWithError(p.error().message.c_str());
      return;
    }
    transactions = p->transactions;
  }
  state.counters["options"] = static_cast<double>(state.range(0));
  state.counters["transactions"] = static_cast<double>(transactions);
}
BENCHMARK(BM_PushVersioned)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(6);

// The older layout's push, one transaction: as large as it can go.
void BM_PushKeysLayout(benchmark::State& state) {
  etcd_test::Cluster* c = three_members(state);
  if (!c) return;
  const Client client = c->client();
  const Layout layout{"/pk", {}, {}};
  std::vector<ConfigParser> configs{config_of(state.range(0), 1), config_of(state.range(0), 2)};
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Snapshot current = Snapshot::read(client, layout).value();
    state.ResumeTiming();
    if (!publish(client, layout, plan_publication(layout, current, configs[round++ % 2]))) {
      state.SkipWithError("the push failed");
      return;
    }
  }
}
BENCHMARK(BM_PushKeysLayout)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(6);

// The floor: the same keys put in bare transactions of 127.
void BM_BareTransactions(benchmark::State& state) {
  etcd_test::Cluster* c = three_members(state);
  if (!c) return;
  const Client client = c->client();
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<Write> batch;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      batch.push_back(Write{"/bare/s" + std::to_string(i / 100) + "/o" + std::to_string(i),
                            std::to_string(round), false});
      if (batch.size() == 127 || i + 1 == state.range(0)) {
        if (!client.transact({}, batch)) {
          state.SkipWithError("a transaction failed");
          return;
        }
        batch.clear();
      }
    }
  }
}
BENCHMARK(BM_BareTransactions)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
