// LiveConfig: the cost of a reload of a changed file, the latency from a rename to the
// subscriber's call, and the cost of taking the current snapshot (LiveConfig and LiveLayers).
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

#include <varnelle/layers.hpp>
#include <varnelle/live.hpp>

#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A directory of its own for one benchmark's file, removed afterwards.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "varnelle-live-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// The file rewritten by rename with a round number that differs from the last time.
void rewrite(const fs::path& path, std::size_t round, const std::string& body) {
  const fs::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary);
    out << "[bench-round]\nround = " << round << "\n" << body;
  }
  fs::rename(temp, path);
}

// A 10 KB file rewritten, then reload() timed: the read, the parse, the diff and the swap.
void config_reload(benchmark::State& state) {
  Scratch scratch;
  const fs::path file = scratch.dir / "app.ini";
  const std::string body = generate_config(10 << 10, true, 150);
  rewrite(file, 0, body);
  auto live = varnelle::LiveConfig::open(file).value();
  std::size_t round = 0;
  for (auto _ : state) {
    rewrite(file, ++round, body);
    const Clock::time_point start = Clock::now();
    varnelle::Result<bool, varnelle::LiveError> r = live->reload();
    const Clock::time_point done = Clock::now();
    if (!r || !*r) return fail(state, r ? "nothing reloaded" : r.error().message);
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
}

// From the rename of the rewritten file to the subscriber's call, over 300 rewrites: p50
// and p99 as counters (microseconds).
void config_watch_latency(benchmark::State& state) {
  Scratch scratch;
  const fs::path file = scratch.dir / "app.ini";
  const std::string body = generate_config(10 << 10, true, 150);
  rewrite(file, 0, body);
  varnelle::LiveOptions options;
  options.debounce = std::chrono::milliseconds(0);
  auto live = varnelle::LiveConfig::open(file, options).value();
  std::mutex m;
  std::condition_variable cv;
  std::size_t seen_round = 0;
  live->subscribe([&](const varnelle::LiveConfig::Snapshot&, const varnelle::LiveConfig::Snapshot& now,
                      const std::vector<varnelle::CPChange>&) {
    const varnelle::CPResult<varnelle::Text> round = varnelle::get(now->parser(), "bench-round", "round");
    std::lock_guard lock(m);
    seen_round = round ? std::stoul(*round) : 0;
    cv.notify_all();
  });
  live->watch();
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    for (std::size_t round = 1; round <= 300; ++round) {
      const fs::path temp = file.string() + ".new";
      {
        std::ofstream out(temp, std::ios::binary);
        out << "[bench-round]\nround = " << round << "\n" << body;
      }
      const Clock::time_point start = Clock::now();
      fs::rename(temp, file);
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen_round == round; }))
        return fail(state, "a rewrite was not seen");
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  live->stop();
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

// current() from as many threads as the benchmark runs: one snapshot taken and dropped.
template <class LiveT>
void current_cost(benchmark::State& state, LiveT* live) {
  for (auto _ : state) {
    auto held = live->current();
    benchmark::DoNotOptimize(held);
  }
}

struct CurrentFixtures {
  Scratch scratch;
  std::unique_ptr<varnelle::LiveConfig> config;
  std::unique_ptr<varnelle::LiveLayers> layers;
  CurrentFixtures() {
    const fs::path file = scratch.dir / "app.ini";
    rewrite(file, 0, generate_config(1 << 10, false, 3));
    config = varnelle::LiveConfig::open(file).value();
    layers = varnelle::LiveLayers::open({varnelle::Source::file(file)}).value();
  }
};

CurrentFixtures& current_fixtures() {
  static CurrentFixtures fixtures;
  return fixtures;
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("Live/Config/Reload/10KB", config_reload)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Live/Config/WatchLatency/300Rewrites", config_watch_latency)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Live/Config/Current", [](benchmark::State& s) {
    current_cost(s, current_fixtures().config.get());
  })->ThreadRange(1, 4);
  benchmark::RegisterBenchmark("Live/Layers/Current", [](benchmark::State& s) {
    current_cost(s, current_fixtures().layers.get());
  })->ThreadRange(1, 4);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
