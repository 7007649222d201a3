// Layered configurations: building a stack of files against loading them one by one, and
// the cost of origin and definitions as layers and options grow.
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

#include <varnelle/layers.hpp>
#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

namespace fs = std::filesystem;

// A directory of `count` generated files of `bytes` each, made once per run.
struct FileStack {
  fs::path dir;
  std::vector<fs::path> files;
};

// The directories made for the run, removed when it ends.
struct MadeStacks {
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, FileStack>> stacks;
  ~MadeStacks() {
    std::error_code ignored;
    for (const auto& [key, stack] : stacks) fs::remove_all(stack.dir, ignored);
  }
};

const FileStack& file_stack(std::size_t count, std::size_t bytes) {
  static MadeStacks made_stacks;
  auto& made = made_stacks.stacks;
  for (const auto& [key, stack] : made)
    if (key == std::pair(count, bytes)) return stack;
  FileStack stack;
  stack.dir = fs::temp_directory_path() / ("varnelle-layers-bench-" + std::to_string(count) + "-" +
                                           std::to_string(bytes) + "-" + std::to_string(::getpid()));
  fs::create_directories(stack.dir);
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03zu-layer.conf", i);
    stack.files.push_back(stack.dir / name);
    std::ofstream(stack.files.back(), std::ios::binary) << generate_config(bytes, true, 100 + i);
  }
  made.emplace_back(std::pair(count, bytes), std::move(stack));
  return made.back().second;
}

using Clock = std::chrono::steady_clock;

// Times run() alone: freeing what it made happens outside the clock, for the baseline and
// the stack alike.
template <class Run>
void measure(benchmark::State& state, Run run) {
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    auto held = run();
    const Clock::time_point done = Clock::now();
    benchmark::DoNotOptimize(held);
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
}

// The baseline: each file loaded alone, as a program reading them one by one would.
void load_one_by_one(benchmark::State& state) {
  const FileStack& stack = file_stack(100, 10 << 10);
  const varnelle::ConfigParser base = varnelle::emptyCP();
  measure(state, [&] {
    std::vector<varnelle::CPResult<varnelle::ConfigParser>> loaded;
    loaded.reserve(stack.files.size());
    for (const fs::path& f : stack.files) loaded.push_back(varnelle::readfile(base, f));
    return loaded;
  });
}

void build_stack(benchmark::State& state, bool dropins) {
  const FileStack& stack = file_stack(100, 10 << 10);
  std::vector<varnelle::Source> sources;
  if (dropins) {
    sources.push_back(varnelle::Source::dropins({stack.dir}));
  } else {
    for (const fs::path& f : stack.files) sources.push_back(varnelle::Source::file(f));
  }
  if (!varnelle::Layers::build(sources)) return fail(state, "the stack does not build");
  measure(state, [&] { return varnelle::Layers::build(sources); });
}

// The same drop-ins read beneath a root, each directory resolved link by link inside it,
// against Layers/Build/Dropins (the directory opened as it is named).
void build_beneath_root(benchmark::State& state) {
  const FileStack& stack = file_stack(100, 10 << 10);
  const std::vector<varnelle::Source> sources = {
      varnelle::Source::dropins_beneath(stack.dir.parent_path(), {fs::path("/") / stack.dir.filename()})};
  if (!varnelle::Layers::build(sources)) return fail(state, "the stack does not build");
  measure(state, [&] { return varnelle::Layers::build(sources); });
}

// Replaces drop-in 50 by rename, as deployment tools do, with its own text and one value
// that differs from the last time.
void rewrite(const fs::path& path, std::size_t round) {
  const fs::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary);
    out << "[bench-round]\nround = " << round << "\n" << generate_config(10 << 10, true, 150);
  }
  fs::rename(temp, path);
}

// A live stack of 100 drop-ins: one of them rewritten, then reload() timed, against
// building the whole stack (Layers/Build/Dropins) in the same run.
void live_reload_one(benchmark::State& state) {
  const FileStack& stack = file_stack(100, 10 << 10);
  auto live = varnelle::LiveLayers::open({varnelle::Source::dropins({stack.dir})}).value();
  const fs::path& changed = stack.files[50];
  std::size_t round = 0;
  for (auto _ : state) {
    rewrite(changed, ++round);
    const Clock::time_point start = Clock::now();
    varnelle::Result<bool, varnelle::LiveError> r = live->reload();
    const Clock::time_point done = Clock::now();
    if (!r || !*r) return fail(state, r ? "nothing reloaded" : r.error().message);
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
  // Leave the file as the other benchmarks made it.
  std::ofstream(changed, std::ios::binary) << generate_config(10 << 10, true, 150);
}

// From the rename of a rewritten drop-in to the subscriber's call, over 1,000 rewrites:
// p50 and p99 as counters (microseconds).
void watch_latency(benchmark::State& state) {
  const FileStack& stack = file_stack(100, 10 << 10);
  varnelle::LiveLayersOptions options;
  options.debounce = std::chrono::milliseconds(0);
  auto live =
      varnelle::LiveLayers::open({varnelle::Source::dropins({stack.dir})}, varnelle::emptyCP(), options)
          .value();
  std::mutex m;
  std::condition_variable cv;
  std::size_t seen_round = 0;
  live->subscribe([&](const varnelle::LiveLayers::Snapshot&, const varnelle::LiveLayers::Snapshot& now,
                      const std::vector<varnelle::CPChange>&) {
    const varnelle::CPResult<varnelle::Text> round = varnelle::get(now->parser(), "bench-round", "round");
    std::lock_guard lock(m);
    seen_round = round ? std::stoul(*round) : 0;
    cv.notify_all();
  });
  live->watch();
  const fs::path& changed = stack.files[50];
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    for (std::size_t round = 1; round <= 1000; ++round) {
      const fs::path temp = changed.string() + ".new";
      {
        std::ofstream out(temp, std::ios::binary);
        out << "[bench-round]\nround = " << round << "\n" << generate_config(10 << 10, true, 150);
      }
      const Clock::time_point start = Clock::now();
      fs::rename(temp, changed);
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
  std::ofstream(changed, std::ios::binary) << generate_config(10 << 10, true, 150);
}

// origin and definitions over `layers` texts of `bytes` each, for keys of the top layer
// (found at once) and of the bottom one (every layer searched).
void provenance(benchmark::State& state, bool all_definitions, bool bottom) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::size_t bytes = static_cast<std::size_t>(state.range(1));
  std::vector<varnelle::Source> sources;
  for (std::size_t i = 0; i < count; ++i)
    sources.push_back(varnelle::Source::text(generate_config(bytes, true, 100 + i), "t" + std::to_string(i)));
  const varnelle::Layers layers = varnelle::Layers::build(sources).value();
  const std::vector<ConfigKey> keys =
      pick_keys(*layers.layers()[bottom ? 0 : count - 1].text(), ring_size, 11);
  std::size_t i = 0;
  for (auto _ : state) {
    const ConfigKey& k = keys[i++ & (ring_size - 1)];
    if (all_definitions) {
      benchmark::DoNotOptimize(layers.definitions(k.section, k.option));
    } else {
      benchmark::DoNotOptimize(layers.origin(k.section, k.option));
    }
  }
  state.counters["layers"] = static_cast<double>(count);
}

// Where every option of a stack of `layers` one-option layers comes from (as list
// --show-origin prints it): asking origin() of each option, which searches the layers
// from the top for each, or origins() in one walk.
void origins_of_all(benchmark::State& state, bool one_walk) {
  const int count = static_cast<int>(state.range(0));
  std::vector<varnelle::Source> sources;
  for (int i = 0; i < count; ++i) {
    sources.push_back(varnelle::Source::text(
        "[s" + std::to_string(i % 100) + "]\nk" + std::to_string(i) + " = " + std::to_string(i) + "\n",
        "d" + std::to_string(i)));
  }
  const varnelle::Layers layers = varnelle::Layers::build(sources).value();
  for (auto _ : state) {
    std::size_t found = 0;
    if (one_walk) {
      found = layers.origins().size();
    } else {
      for (const auto& [section, options] : layers.parser().content) {
        for (const auto& [name, value] : options) found += layers.origin(section, name).has_value();
      }
    }
    if (found != static_cast<std::size_t>(count)) return fail(state, "an option without its origin");
  }
  state.counters["layers"] = static_cast<double>(count);
}

// An environment layer of `vars` variables over a layer of 10000 sections ([Section N],
// mixed case, some with blanks): the variables' sections are matched against the sections
// below, through an index built once per environment layer.
void environment_over_sections(benchmark::State& state) {
  const auto vars = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (int i = 0; i < 10000; ++i)
    text += (i % 2 ? "[Section " : "[Part.") + std::to_string(i) + "]\nKey = " + std::to_string(i) + "\n";
  const varnelle::Layer below = varnelle::Layer::from_text(text, "below.conf").value();
  std::vector<std::pair<varnelle::Text, varnelle::Text>> variables;
  for (std::size_t i = 0; i < vars; ++i) {
    const std::size_t n = i * 7 % 10000;
    variables.emplace_back((n % 2 ? "APP__SECTION_" : "APP__PART__") + std::to_string(n) + "__KEY",
                           std::to_string(i));
  }
  const std::vector<varnelle::Source> sources = {varnelle::Source::layer(below),
                                                 varnelle::Source::environment("APP", variables)};
  if (!varnelle::Layers::build(sources)) return fail(state, "the stack does not build");
  measure(state, [&] { return varnelle::Layers::build(sources); });
  state.counters["vars"] = static_cast<double>(vars);
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("Layers/Build/OneByOne/100x10KB", load_one_by_one)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Layers/Build/Files/100x10KB", build_stack, false)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Layers/Build/Dropins/100x10KB", build_stack, true)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Layers/Build/EnvironmentOver10kSections", environment_over_sections)
      ->Arg(10)
      ->Arg(1000)
      ->ArgName("vars")
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Layers/Build/DropinsBeneathRoot/100x10KB", build_beneath_root)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Layers/Live/ReloadOneOf100Dropins", live_reload_one)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Layers/Live/WatchLatency/1000Rewrites", watch_latency)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (const bool one_walk : {false, true}) {
    benchmark::RegisterBenchmark(one_walk ? "Layers/OriginsOfAll/OneWalk" : "Layers/OriginsOfAll/EachOption",
                                 origins_of_all, one_walk)
        ->Arg(1000)
        ->Arg(16000)
        ->ArgName("layers")
        ->Unit(benchmark::kMillisecond);
  }
  for (const bool all : {false, true}) {
    for (const bool bottom : {false, true}) {
      const std::string name =
          std::string("Layers/") + (all ? "Definitions" : "Origin") + (bottom ? "/Bottom" : "/Top");
      benchmark::RegisterBenchmark(name.c_str(), provenance, all, bottom)
          ->ArgsProduct({{1, 10, 100}, {4 << 10, 256 << 10}})
          ->ArgNames({"layers", "bytes"});
    }
  }
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
