// interpolatingAccess of a value with 10 references, each two levels deep, beside the same
// lookups done by hand with get and concatenation.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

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
    for (const auto& [name, value] : generate_options(100, 21)) {
      r = r.and_then(
          [&](const varnelle::ConfigParser& cp) { return varnelle::set(cp, section_name, name, value); });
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

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("Interp/Varnelle/10refs_2deep", interp_varnelle);
  benchmark::RegisterBenchmark("Interp/ByHand/10refs_2deep", interp_by_hand);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
