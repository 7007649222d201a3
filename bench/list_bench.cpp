// Where every option of a large stack of few layers comes from, as `varnelle list
// --show-origin` finds it: a lookup per option, or the one-walk origins() table, with the
// peak heap each needs beside the stack.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <varnelle/layers.hpp>
#include <varnelle/varnelle.hpp>

#include "alloc_counter.hpp"
#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

// range(0) layers sharing 8 MB of text; the first holds nearly all of it, the others 8 KB
// each (a vendor file under a few drop-ins).
void origins_of_large_stack(benchmark::State& state, bool one_walk) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<varnelle::Source> sources;
  sources.push_back(varnelle::Source::text(generate_config(8 << 20, false, 7), "vendor.conf"));
  for (std::size_t i = 1; i < count; ++i)
    sources.push_back(
        varnelle::Source::text(generate_config(8 << 10, false, 100 + i), "d" + std::to_string(i)));
  const varnelle::Layers layers = varnelle::Layers::build(sources).value();
  std::size_t peak = 0;
  for (auto _ : state) {
    reset_heap_peak();
    const std::size_t before = live_heap_bytes();
    std::size_t found = 0;
    if (one_walk) {
      const std::vector<varnelle::ValueOrigin> all = layers.origins();
      for (const varnelle::ValueOrigin& o : all) found += o.origin.has_line();
    } else {
      std::optional<varnelle::ValueOrigin> asked;
      for (const auto& [section, options] : layers.parser().content) {
        for (const auto& [name, value] : options) {
          asked = layers.origin(section, name);
          found += asked && asked->origin.has_line();
        }
      }
    }
    benchmark::DoNotOptimize(found);
    if (found == 0) return fail(state, "no origin found");
    peak = peak_heap_bytes() - before;
  }
  state.counters["layers"] = static_cast<double>(count);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
}

[[maybe_unused]] const bool registered = [] {
  for (const bool one_walk : {false, true}) {
    benchmark::RegisterBenchmark(one_walk ? "List/OriginsOf8MB/OneWalk" : "List/OriginsOf8MB/EachOption",
                                 origins_of_large_stack, one_walk)
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->ArgName("layers")
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
