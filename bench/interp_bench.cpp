// interpolatingAccess of a value with 10 references, each two levels deep, beside the same
// lookups done by hand with get and concatenation; a whole section of chained options
// expanded with interpolate_all beside the loop of one interpolatingAccess per value; and
// a small file whose references fan out, refused at the byte bound.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <array>
#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

constexpr std::size_t ref_count = 10;
constexpr int depth_limit = 10;
constexpr std::string_view section_name = "paths";

// "target" = "prefix-0 %(ref0)s ... %(ref9)s end", "refI" = "/mnt/volI/%(leafI)s/current",
// "leafI" = "data/leaf-I/store", amid 100 unrelated options.
struct InterpData {
  varnelle::ConfigParser cp = varnelle::emptyCP();
  std::array<std::string, ref_count> ref_names, leaf_names;
};

const InterpData& data() {
  static const InterpData d = [] {
    InterpData d;
    auto r = varnelle::add_section(d.cp, section_name);
    std::string target;
    for (std::size_t i = 0; i < ref_count; ++i) {
      d.ref_names[i] = "ref" + std::to_string(i);
      d.leaf_names[i] = "leaf" + std::to_string(i);
      target += "segment-" + std::to_string(i) + " %(" + d.ref_names[i] + ")s ";
      r = r.and_then([&](const varnelle::ConfigParser& cp) {
        return varnelle::set(cp, section_name, d.ref_names[i],
                             "/mnt/vol" + std::to_string(i) + "/%(" + d.leaf_names[i] + ")s/current");
      });
      r = r.and_then([&](const varnelle::ConfigParser& cp) {
        return varnelle::set(cp, section_name, d.leaf_names[i], "data/leaf-" + std::to_string(i) + "/store");
      });
    }
    target += "end";
    r = r.and_then(
        [&](const varnelle::ConfigParser& cp) { return varnelle::set(cp, section_name, "target", target); });
    // Not a structured binding: clang 14 does not let a lambda capture one.
    for (const auto& option : generate_options(100, 21)) {
      r = r.and_then([&](const varnelle::ConfigParser& cp) {
        return varnelle::set(cp, section_name, option.first, option.second);
      });
    }
    d.cp = r.value();
    return d;
  }();
  return d;
}

// The text between the references of a raw value: piece k runs from the end of reference
// k - 1 to the start of reference k.
struct Pieces {
  std::array<std::string_view, ref_count + 1> parts{};
  std::size_t count = 0;
};
Pieces split(std::string_view raw) {
  Pieces p;
  std::size_t from = 0;
  for (std::size_t at; (at = raw.find("%(", from)) != std::string_view::npos && p.count < ref_count;) {
    p.parts[p.count++] = raw.substr(from, at - from);
    from = raw.find(")s", at) + 2;
  }
  p.parts[p.count++] = raw.substr(from);
  return p;
}

// What a caller who knows the structure writes: 21 gets, spliced together.
varnelle::Text by_hand(const InterpData& d) {
  varnelle::Text out;
  const auto target = varnelle::get(d.cp, section_name, "target");
  if (!target) return out;
  const Pieces outer = split(*target);
  for (std::size_t i = 0; i < ref_count; ++i) {
    out += outer.parts[i];
    const auto ref = varnelle::get(d.cp, section_name, d.ref_names[i]);
    const auto leaf = varnelle::get(d.cp, section_name, d.leaf_names[i]);
    if (!ref || !leaf) return varnelle::Text();
    const Pieces inner = split(*ref);
    out += inner.parts[0];
    out += *leaf;
    out += inner.parts[1];
  }
  out += outer.parts[ref_count];
  return out;
}

void interp_varnelle(benchmark::State& state) {
  const InterpData& d = data();
  const auto expanded = varnelle::interpolatingAccess(depth_limit, d.cp, section_name, "target");
  if (!expanded) return fail(state, error_text(expanded.error()));
  if (*expanded != by_hand(d)) return fail(state, "interpolatingAccess and the hand-made expansion differ");
  for (auto _ : state) {
    auto r = varnelle::interpolatingAccess(depth_limit, d.cp, section_name, "target");
    benchmark::DoNotOptimize(r);
  }
}

void interp_by_hand(benchmark::State& state) {
  const InterpData& d = data();
  for (auto _ : state) {
    varnelle::Text r = by_hand(d);
    benchmark::DoNotOptimize(r);
  }
}

// One section of `length` options, k0 = "start" and each kN = "%(kN-1)s": what
// `varnelle json FILE --interpolate=1000` expands.
// The name `prefix` followed by the number, built without operator+ on a temporary (which
// GCC 12 misreads as an overlapping copy at -O2).
varnelle::Text numbered(std::string_view prefix, int n) {
  varnelle::Text name(prefix);
  name += std::to_string(n);
  return name;
}

varnelle::ConfigParser chain(int length) {
  std::vector<std::pair<varnelle::Text, varnelle::Text>> options{{"k0", "start"}};
  options.reserve(static_cast<std::size_t>(length));
  for (int i = 1; i < length; ++i) options.emplace_back(numbered("k", i), "%(" + numbered("k", i - 1) + ")s");
  varnelle::ConfigParser cp = varnelle::emptyCP();
  cp.content = cp.content.set("s", varnelle::CPOptionMap::from_unsorted(std::move(options)));
  return cp;
}

constexpr int chain_depth = 1000;

void section_interpolate_all(benchmark::State& state) {
  const varnelle::ConfigParser cp = chain(static_cast<int>(state.range(0)));
  std::size_t expanded = 0;
  for (auto _ : state) {
    auto all = varnelle::interpolate_all(cp, "s", chain_depth);
    expanded = 0;
    for (const auto& [name, v] : all.value()) expanded += v.has_value();
    benchmark::DoNotOptimize(all);
  }
  state.counters["expanded"] = static_cast<double>(expanded);
}

void section_per_value(benchmark::State& state) {
  const varnelle::ConfigParser cp = chain(static_cast<int>(state.range(0)));
  const std::vector<varnelle::Text> names = varnelle::options(cp, "s").value();
  std::size_t expanded = 0;
  for (auto _ : state) {
    expanded = 0;
    for (const varnelle::Text& name : names) {
      auto v = varnelle::interpolatingAccess(chain_depth, cp, "s", name);
      expanded += v.has_value();
      benchmark::DoNotOptimize(v);
    }
  }
  state.counters["expanded"] = static_cast<double>(expanded);
}

// Nine options, a0 a hundred "x" and each aN fifty references to aN-1: a8 would be
// 3.9e15 bytes. The read stops at the default bound of 64 MiB.
void bound_fan_out(benchmark::State& state) {
  std::vector<std::pair<varnelle::Text, varnelle::Text>> options{{"a0", varnelle::Text(100, 'x')}};
  for (int n = 1; n <= 8; ++n) {
    varnelle::Text v;
    for (int i = 0; i < 50; ++i) v += "%(" + numbered("a", n - 1) + ")s";
    options.emplace_back(numbered("a", n), v);
  }
  varnelle::ConfigParser cp = varnelle::emptyCP();
  cp.content = cp.content.set("s", varnelle::CPOptionMap::from_unsorted(std::move(options)));
  const auto first = varnelle::interpolatingAccess(static_cast<int>(state.range(0)), cp, "s", "a8");
  if (first) return fail(state, "a8 expanded past the bound");
  for (auto _ : state) {
    auto r = varnelle::interpolatingAccess(static_cast<int>(state.range(0)), cp, "s", "a8");
    benchmark::DoNotOptimize(r);
  }
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("Interp/Varnelle/10refs_2deep", interp_varnelle);
  benchmark::RegisterBenchmark("Interp/ByHand/10refs_2deep", interp_by_hand);
  // The per-value loop costs each value its whole chain (up to the depth limit), so it is
  // run at the smaller sizes only.
  benchmark::RegisterBenchmark("Interp/Section/InterpolateAll/chain_depth1000", section_interpolate_all)
      ->Arg(20000)
      ->Arg(200000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interp/Section/PerValue/chain_depth1000", section_per_value)
      ->Arg(20000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Interp/Bound/fan_out_a8_default_bound", bound_fan_out)
      ->Arg(10)
      ->Arg(INT_MAX)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
