// Documents beside readstring: parsing a text into a document against loading it, and one
// edit of a large document against parsing it.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/varnelle.hpp>

#include "alloc_counter.hpp"
#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Merges the blocks freed since the last call back into larger free blocks, outside the
// clock, so that no contestant pays for the previous one's frees.
void settle_heap() {
  void* p = std::malloc(64 << 10);
  benchmark::DoNotOptimize(p);
  std::free(p);
}

// Times run() alone: destroying what it returns happens outside the clock.
template <class Run>
void measure(benchmark::State& state, std::size_t bytes, Run run) {
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    auto held = std::make_optional(run());
    const Clock::time_point done = Clock::now();
    if (!*held) {
      fail(state, error_text(held->error()));
      return;
    }
    benchmark::DoNotOptimize(held);
    held.reset();
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    settle_heap();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void parse_readstring(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, true);
  const varnelle::ConfigParser base = varnelle::emptyCP();
  measure(state, text.size(), [&] { return varnelle::readstring(base, text); });
}

void parse_document(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, true);
  measure(state, text.size(), [&] { return varnelle::Document::parse(text); });
}

enum class EditKind { set_existing, set_new, remove_option };

// One edit of a document of that size, at keys spread over the whole text.
void edit_document(benchmark::State& state, SizeCase size, EditKind kind) {
  const std::string& text = config_text(size.bytes, true);
  const varnelle::CPResult<varnelle::Document> doc = varnelle::Document::parse(text);
  if (!doc) {
    fail(state, error_text(doc.error()));
    return;
  }
  const std::vector<ConfigKey> keys = pick_keys(text, 64);
  std::size_t i = 0;
  measure(state, text.size(), [&] {
    const ConfigKey& key = keys[i++ % keys.size()];
    switch (kind) {
      case EditKind::set_existing:
        return doc->set(key.section, key.option, "a new value for this option");
      case EditKind::set_new:
        return doc->set(key.section, "added_option", "a new value");
      case EditKind::remove_option:
        break;
    }
    return doc->remove_option(key.section, key.option);
  });
}

// The heap at its peak while reading a file into a Document, and while a Document of that
// size is set once, above what was live before (the text generated for the run excluded),
// in bytes per byte of the file. One iteration each: the figure, not the time, is the point.
void peak_read_file(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, true);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("varnelle-docbench-" + std::string(size.label) + ".ini");
  std::ofstream(path, std::ios::binary) << text;
  std::size_t peak = 0;
  for (auto _ : state) {
    settle_heap();
    const std::size_t before = live_heap_bytes();
    reset_heap_peak();
    {
      const varnelle::CPResult<varnelle::Document> doc = varnelle::Document::read_file(path);
      if (!doc) return fail(state, error_text(doc.error()));
      benchmark::DoNotOptimize(doc);
    }
    peak = peak_heap_bytes() - before;
  }
  std::filesystem::remove(path);
  state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

void peak_set(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, true);
  const std::vector<ConfigKey> keys = pick_keys(text, 1);
  std::size_t peak = 0;
  for (auto _ : state) {
    settle_heap();
    const std::size_t before = live_heap_bytes();
    reset_heap_peak();
    {
      const varnelle::CPResult<varnelle::Document> doc = varnelle::Document::parse(text);
      if (!doc) return fail(state, error_text(doc.error()));
      const varnelle::CPResult<varnelle::Document> edited =
          doc->set(keys[0].section, keys[0].option, "a new value for this option");
      benchmark::DoNotOptimize(edited);
    }
    peak = peak_heap_bytes() - before;
  }
  state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

// A file layer of that size and the Document it gives.
void peak_layer_document(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, true);
  std::size_t peak = 0;
  for (auto _ : state) {
    settle_heap();
    const std::size_t before = live_heap_bytes();
    reset_heap_peak();
    {
      const varnelle::CPResult<varnelle::Layer> layer = varnelle::Layer::from_text(
          text, "bench.ini", varnelle::emptyCP(), varnelle::ReadOptions{}, varnelle::LayerKind::file);
      if (!layer) return fail(state, error_text(layer.error()));
      const std::optional<varnelle::Document> doc = layer->document();
      benchmark::DoNotOptimize(doc);
    }
    peak = peak_heap_bytes() - before;
  }
  state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

template <class Fn, class... Args>
void add(const std::string& name, SizeCase size, Fn fn, Args... args) {
  auto* b = benchmark::RegisterBenchmark((name + "/" + size.label).c_str(), fn, size, args...);
  b->UseManualTime();
  b->Unit(size.bytes >= k1MB.bytes ? benchmark::kMillisecond : benchmark::kMicrosecond);
  if (size.bytes >= k100MB.bytes) b->Iterations(huge_iterations);
}

[[maybe_unused]] const bool registered = [] {
  for (const SizeCase size : {k4KB, k1MB, k10MB, k100MB}) {
    add("Document/Parse/readstring", size, parse_readstring);
    add("Document/Parse/Document", size, parse_document);
  }
  for (const SizeCase size : {k1MB, k10MB, k100MB}) {
    add("Document/Edit/set_existing", size, edit_document, EditKind::set_existing);
    add("Document/Edit/set_new", size, edit_document, EditKind::set_new);
    add("Document/Edit/remove_option", size, edit_document, EditKind::remove_option);
  }
  using PeakRun = void (*)(benchmark::State&, SizeCase);
  const std::pair<const char*, PeakRun> peaks[] = {{"Document/PeakHeap/read_file", peak_read_file},
                                                   {"Document/PeakHeap/parse_and_set", peak_set},
                                                   {"Document/PeakHeap/layer_document", peak_layer_document}};
  for (const SizeCase size : {k10MB, k100MB}) {
    for (const auto& [name, fn] : peaks) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + size.label).c_str(), fn, size)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
