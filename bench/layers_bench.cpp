// Layered configurations: building a stack of files against loading them one by one, and
// the cost of origin and definitions as layers and options grow.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

const FileStack& file_stack(std::size_t count, std::size_t bytes) {
  static std::vector<std::pair<std::pair<std::size_t, std::size_t>, FileStack>> made;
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
namespace varnelle_bench {
namespace {
void tmp_from_text(benchmark::State& state, int mode) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back(generate_config(10 << 10, true, 100 + i));
  std::vector<varnelle::Layer> layers;
  for (auto& t : texts) layers.push_back(varnelle::Layer::from_text(t, "x").value());
  for (auto _ : state) {
    if (mode == 0)
      for (auto& t : texts) benchmark::DoNotOptimize(varnelle::readstring(varnelle::emptyCP(), t));
    if (mode == 1)
      for (auto& t : texts) benchmark::DoNotOptimize(varnelle::Layer::from_text(t, "x"));
    if (mode == 2)
      for (auto& t : texts) benchmark::DoNotOptimize(varnelle::Document::parse(t, "x"));
    if (mode == 4) {
      std::vector<varnelle::Source> src;
      for (auto& l : layers) src.push_back(varnelle::Source::layer(l));
      benchmark::DoNotOptimize(varnelle::Layers::build(src));
    }
    if (mode == 3) {
      varnelle::CPContent acc;
      for (auto& l : layers)
        acc = acc.union_with(
            l.parser().content,
            [](const varnelle::CPOptionMap& a, const varnelle::CPOptionMap& b) { return a.union_with(b); },
            true);
      benchmark::DoNotOptimize(acc);
    }
  }
}
[[maybe_unused]] const bool tmp_registered = [] {
  for (int m : {0, 1, 2, 3, 4})
    benchmark::RegisterBenchmark(("Tmp/" + std::to_string(m)).c_str(), tmp_from_text, m)
        ->Unit(benchmark::kMillisecond);
  return true;
}();
}  // namespace
}  // namespace varnelle_bench
