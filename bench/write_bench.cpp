// Rendering a loaded configuration back to text (to_string) beside GKeyFile and SimpleIni.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"
#include "peers.hpp"

namespace varnelle_bench {
namespace {

// Throughput in bytes of each writer's own output (the three differ a little: SimpleIni
// keeps the comments it read, GKeyFile writes "name=value").
void report(benchmark::State& state, std::size_t output_bytes) {
  // Every iteration yields the same output, so the total is one output's size times the
  // iterations.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output_bytes));
  // A plain counter, not a rate, so differences in output length show up beside the throughput.
  state.counters["output_bytes"] = static_cast<double>(output_bytes);
}

void write_varnelle(benchmark::State& state, SizeCase size) {
  auto loaded = varnelle::readstring(varnelle::emptyCP(), config_text(size.bytes, false));
  // Leaves before the timing loop, so a failed load reports no throughput.
  if (!loaded) return fail(state, error_text(loaded.error()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The text is created and destroyed inside the loop, so allocation and release count, as they
    // do for the other writers.
    varnelle::Text out = varnelle::to_string(*loaded);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  report(state, bytes);
}

#if VARNELLE_BENCH_HAVE_GLIB
void write_gkeyfile(benchmark::State& state, SizeCase size) {
  std::string error;
  KeyFile file = keyfile_load(config_text(size.bytes, false), &error);
  if (!file) return fail(state, "GKeyFile: " + error);
  std::size_t bytes = 0;
  for (auto _ : state) {
    gsize length = 0;
    // GLib returns a newly allocated buffer that the caller owns, hence the g_free in each pass.
    // Its length arrives through the out parameter, without the terminating zero.
    gchar* out = g_key_file_to_data(file.get(), &length, nullptr);
    benchmark::DoNotOptimize(out);
    bytes = length;
    g_free(out);
  }
  report(state, bytes);
}
#endif

#if VARNELLE_BENCH_HAVE_SIMPLEINI
void write_simpleini(benchmark::State& state, SizeCase size) {
  auto ini = std::make_unique<CSimpleIniA>();
  if (!simpleini_load(config_text(size.bytes, false), *ini)) return fail(state, "SimpleIni: LoadData failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    // Negative SimpleIni codes are errors. Returning here also skips report, so no throughput is
    // set from a failed save.
    if (ini->Save(out) < 0) return fail(state, "SimpleIni: Save failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  report(state, bytes);
}
#endif

template <class Fn>
void add(const std::string& name, SizeCase size, Fn fn) {
  auto* b = benchmark::RegisterBenchmark((name + "/" + size.label).c_str(), fn, size);
  // Sizes from 1 MB up are shown in milliseconds, smaller ones such as 4 KB in microseconds.
  b->Unit(size.bytes >= k1MB.bytes ? benchmark::kMillisecond : benchmark::kMicrosecond);
}

[[maybe_unused]] const bool registered = [] {
  // Sizes form the outer loop, so the writers built in are registered next to each other for each
  // size.
  for (const SizeCase size : {k4KB, k10MB}) {
    add("Write/Varnelle", size, write_varnelle);
#if VARNELLE_BENCH_HAVE_GLIB
    add("Write/GKeyFile", size, write_gkeyfile);
#endif
#if VARNELLE_BENCH_HAVE_SIMPLEINI
    add("Write/SimpleIni", size, write_simpleini);
#endif
  }
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
