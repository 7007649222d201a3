// Interpolation of small files made to do a great deal of work: a failing 64 MiB fan-out
// in DEFAULT named by every section (what `varnelle json --interpolate` expands), many
// failing values in one section, many values naming one 64 MiB value, and a cycle through
// many options read at the largest limit, and long chains and a long cycle read at a limit
// of 1000, where most values run out of depth. Each row reports the peak heap it took
// (`peak_MB`) beside its time.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <climits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "alloc_counter.hpp"
#include "bench_util.hpp"

namespace varnelle_bench {
namespace {

using varnelle::ConfigParser;
using varnelle::CPContent;
using varnelle::CPOptionMap;
using varnelle::Text;

constexpr int depth_limit = 10;
constexpr std::size_t bound = varnelle::default_interpolation_max_bytes;

Text name_of(std::string_view prefix, int n) {
  Text name(prefix);
  name += std::to_string(n);
  return name;
}

// "a0" holds 64 bytes and each "aN" sixteen references to "aN-1": "a5" is 64 MiB, the
// default bound, and then `tail`.
std::vector<std::pair<Text, Text>> fan_out(std::string_view tail) {
  std::vector<std::pair<Text, Text>> options{{"a0", Text(64, 'x')}};
  for (int n = 1; n <= 5; ++n) {
    Text v;
    for (int i = 0; i < 16; ++i) v += "%(" + name_of("a", n - 1) + ")s";
    if (n == 5) v += tail;
    options.emplace_back(name_of("a", n), std::move(v));
  }
  return options;
}

ConfigParser parser_of(CPContent content) {
  ConfigParser cp = varnelle::emptyCP();
  cp.content = std::move(content);
  return cp;
}

// Every section of the parser expanded with one total bound, as the tool's json does: in
// one call where the library has it, else section by section, the total carried over.
template <class CP>
concept expands_every_section = requires(const CP& cp) {
  interpolate_sections(cp, 1);
};

template <class CP>
std::size_t expand_every_section(const CP& cp, benchmark::State& state) {
  std::size_t values = 0;
  if constexpr (expands_every_section<CP>) {
    state.SetLabel("one call");
    auto every = interpolate_sections(cp, depth_limit, bound, bound);
    if (!every) return 0;
    for (const auto& [section, results] : *every) values += results.size();
  } else {
    state.SetLabel("section by section");
    std::size_t used = 0;
    for (const auto& [section, options] : cp.content) {
      auto all = varnelle::interpolate_all(cp, section, depth_limit, bound, bound - used);
      if (!all) return 0;
      for (const auto& [name, v] : *all) {
        used += v ? v->size() : 0;
        ++values;
      }
    }
  }
  return values;
}

void report_peak(benchmark::State& state) {
  state.counters["peak_MB"] = static_cast<double>(peak_heap_bytes()) / (1 << 20);
}

// DEFAULT's a5 builds 64 MiB and fails on a missing name; each of `sections` sections
// names it once (the file is about 18 bytes a section).
void default_fan_out_sections(benchmark::State& state) {
  CPContent content{{"DEFAULT", CPOptionMap::from_unsorted(fan_out("%(missing)s"))}};
  for (int i = 0; i < state.range(0); ++i)
    content = content.set(name_of("s", i), CPOptionMap{{"x", "%(a5)s"}});
  const ConfigParser cp = parser_of(std::move(content));
  reset_heap_peak();
  std::size_t values = 0;
  for (auto _ : state) {
    values = expand_every_section(cp, state);
    benchmark::DoNotOptimize(values);
  }
  if (values != static_cast<std::size_t>(state.range(0)) + 6)
    return fail(state, "not every value was expanded");
  report_peak(state);
}

// interpolate_all over the one section "s" of the options, at the limit, with its default
// bounds.
void expand_section(benchmark::State& state, std::vector<std::pair<Text, Text>> options, int depth) {
  const ConfigParser cp = parser_of(CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
  reset_heap_peak();
  for (auto _ : state) {
    auto all = varnelle::interpolate_all(cp, "s", depth);
    benchmark::DoNotOptimize(all);
  }
  report_peak(state);
}

// a0 to a4, and `count` options of sixteen references to a4 (64 MiB) and then a missing
// name.
void failing_values_one_section(benchmark::State& state) {
  std::vector<std::pair<Text, Text>> options = fan_out("");
  options.pop_back();
  Text sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "%(a4)s";
  for (int i = 0; i < state.range(0); ++i) options.emplace_back(name_of("f", i), sixteen + "%(nope)s");
  expand_section(state, std::move(options), depth_limit);
}

// The fan-out to a5 (64 MiB) and `count` options naming it.
void values_naming_a_large_one(benchmark::State& state) {
  std::vector<std::pair<Text, Text>> options = fan_out("");
  for (int i = 0; i < state.range(0); ++i) options.emplace_back(name_of("r", i), "%(a5)s");
  expand_section(state, std::move(options), depth_limit);
}

// `count` options, each naming the next, the last the first, read at INT_MAX.
void cycle_at_largest_limit(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  std::vector<std::pair<Text, Text>> options;
  for (int i = 0; i < length; ++i)
    options.emplace_back(name_of("k", i), "%(" + name_of("k", (i + 1) % length) + ")s");
  expand_section(state, std::move(options), INT_MAX);
}

// `count` options, each naming the next (the last one plain, or the first with `cycle`),
// every section expanded at a depth limit of 1000, as `varnelle json --interpolate=1000`
// does: most values run out of depth a thousand names down.
void chain_at_depth_1000(benchmark::State& state, bool cycle) {
  const int length = static_cast<int>(state.range(0));
  std::vector<std::pair<Text, Text>> options;
  for (int i = 0; i < length; ++i) {
    if (i + 1 == length && !cycle) {
      options.emplace_back(name_of("o", i), "end");
    } else {
      options.emplace_back(name_of("o", i), "%(" + name_of("o", (i + 1) % length) + ")s");
    }
  }
  const ConfigParser cp = parser_of(CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
  reset_heap_peak();
  std::size_t values = 0;
  for (auto _ : state) {
    auto every = varnelle::interpolate_sections(cp, 1000);
    values = every ? every->front().second.size() : 0;
    benchmark::DoNotOptimize(every);
  }
  if (values != static_cast<std::size_t>(length)) return fail(state, "not every value was expanded");
  report_peak(state);
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("Interp/Bounds/chain_depth_1000", chain_at_depth_1000, false)
      ->Arg(5000)
      ->Arg(200000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interp/Bounds/cycle_depth_1000", chain_at_depth_1000, true)
      ->Arg(60000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interp/Bounds/default_fan_out_sections", default_fan_out_sections)
      ->Arg(50)
      ->Arg(250)
      ->Arg(2000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interp/Bounds/failing_values_one_section", failing_values_one_section)
      ->Arg(200)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interp/Bounds/values_naming_64MiB", values_naming_a_large_one)
      ->Arg(32)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interp/Bounds/cycle_INT_MAX", cycle_at_largest_limit)
      ->Arg(1000)
      ->Arg(10000)
      ->Arg(30000)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
