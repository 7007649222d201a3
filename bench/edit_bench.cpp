// set and get on parsers of 1,000 to 1,000,000 options, beside nested std::maps doing the same work.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

// The baseline: heterogeneous lookup (std::less<>), so finding a key copies nothing.
using StdSection = std::map<std::string, std::string, std::less<>>;
using StdConfig = std::map<std::string, StdSection, std::less<>>;

struct Key {
  std::string section;
  std::string option;  // as a caller writes it (mixed case); our get lower-cases it
  std::string lower;   // as stored; the std::map baseline is handed this directly
};

// N options, either all in one section or 100 to a section, plus a small "DEFAULT", held
// by a parser and by a nested std::map with equal content (names stored lower-cased, as
// the parser's transform stores them).
struct EditData {
  varnelle::ConfigParser cp = varnelle::emptyCP();
  StdConfig map;
  std::vector<Key> existing;  // ring_size keys present in their section
  std::vector<Key> fallback;  // ring_size keys held only by "DEFAULT", asked for through a section
  std::vector<Key> missing;   // ring_size keys held nowhere
  std::vector<std::string> values;
};

constexpr std::size_t default_options = 10;

std::unique_ptr<EditData> build(std::size_t n, bool spread) {
  auto d = std::make_unique<EditData>();
  std::vector<std::pair<std::string, std::string>> options = generate_options(n + default_options, 11);
  std::vector<std::pair<varnelle::Text, varnelle::CPOptionMap>> sections;
  std::vector<std::string> section_names;
  std::vector<std::size_t> first_option;  // index into options of each section's first option

  auto add_section = [&](std::string name, std::size_t begin, std::size_t end) {
    std::vector<std::pair<varnelle::Text, varnelle::Text>> pairs;
    pairs.reserve(end - begin);
    StdSection& std_section = d->map[name];
    for (std::size_t i = begin; i < end; ++i) {
      std::string lower = ascii_lower(options[i].first);
      std_section.emplace(lower, options[i].second);
      pairs.emplace_back(std::move(lower), options[i].second);
    }
    sections.emplace_back(name, varnelle::CPOptionMap::from_unsorted(std::move(pairs)));
    section_names.push_back(std::move(name));
    first_option.push_back(begin);
  };
  add_section("DEFAULT", n, n + default_options);
  const std::size_t per_section = spread ? 100 : n;
  for (std::size_t begin = 0, index = 0; begin < n; begin += per_section, ++index) {
    add_section(spread ? "section-" + std::to_string(index) : "bulk", begin,
                std::min(n, begin + per_section));
  }
  d->cp.content = varnelle::CPContent::from_unsorted(std::move(sections));

  Rng rng(5);
  for (std::size_t i = 0; i < ring_size; ++i) {
    // Sections other than "DEFAULT" are 1.., and section s holds options
    // [first_option[s], first_option[s] + per_section).
    const std::size_t s = 1 + rng.below(section_names.size() - 1);
    const std::size_t count = std::min(per_section, n - first_option[s]);
    const std::string& name = options[first_option[s] + rng.below(count)].first;
    d->existing.push_back({section_names[s], name, ascii_lower(name)});
    const std::string& def = options[n + rng.below(default_options)].first;
    d->fallback.push_back({section_names[s], def, ascii_lower(def)});
    std::string absent = "Absent_Option-" + std::to_string(i);
    d->missing.push_back({section_names[s], absent, ascii_lower(absent)});
  }
  for (std::size_t i = 0; i < 64; ++i) d->values.push_back(generate_value(rng));
  return d;
}

// One data set at a time: the 1,000,000-option ones hold a few hundred MB.
const EditData& data(std::size_t n, bool spread) {
  static std::pair<std::size_t, bool> current{0, false};
  static std::unique_ptr<EditData> held;
  if (!held || current != std::pair{n, spread}) {
    held.reset();
    held = build(n, spread);
    current = {n, spread};
  }
  return *held;
}

// ---------------------------------------------------------------------------------------
// set: replace the value of an existing option. The keys are drawn from ring_size random keys,
// so at 1,000,000 options most of the path is out of cache, as it is for a real caller;
// the HotKey variants cycle through 16 keys whose paths stay in cache, which leaves the
// cost of the work itself (copying the path, for us).

constexpr std::size_t hot_keys = 16;

void set_varnelle(benchmark::State& state, std::size_t n, bool spread, std::size_t ring) {
  const EditData& d = data(n, spread);
  std::size_t i = 0;
  for (auto _ : state) {
    const Key& k = d.existing[i & (ring - 1)];
    auto result = varnelle::set(d.cp, k.section, k.option, d.values[i & 63]);
    benchmark::DoNotOptimize(result);
    ++i;
  }
  if (!varnelle::set(d.cp, d.existing[0].section, d.existing[0].option, "x")) fail(state, "set failed");
}

// What a mutable structure must do to give the same value semantics: copy, then change.
void set_std_map_copy(benchmark::State& state, std::size_t n, bool spread) {
  const EditData& d = data(n, spread);
  std::size_t i = 0;
  for (auto _ : state) {
    const Key& k = d.existing[i & (ring_size - 1)];
    StdConfig copy = d.map;
    copy.find(k.section)->second.find(k.lower)->second = d.values[i & 63];
    benchmark::DoNotOptimize(copy);
    ++i;
  }
}

// For reference: changing the map in place, giving up the old version.
void set_std_map_in_place(benchmark::State& state, std::size_t n, bool spread, std::size_t ring) {
  EditData& d = const_cast<EditData&>(data(n, spread));
  std::size_t i = 0;
  for (auto _ : state) {
    const Key& k = d.existing[i & (ring - 1)];
    d.map.find(k.section)->second.find(k.lower)->second = d.values[i & 63];
    benchmark::ClobberMemory();
    ++i;
  }
}

// ---------------------------------------------------------------------------------------
// get: an existing key, a key found through "DEFAULT", a missing key

enum class Which { existing, fallback, missing };

const std::vector<Key>& keys(const EditData& d, Which which) {
  switch (which) {
    case Which::existing:
      return d.existing;
    case Which::fallback:
      return d.fallback;
    default:
      return d.missing;
  }
}

void get_varnelle(benchmark::State& state, std::size_t n, bool spread, Which which) {
  const EditData& d = data(n, spread);
  const std::vector<Key>& ks = keys(d, which);
  std::size_t i = 0;
  for (auto _ : state) {
    const Key& k = ks[i++ & (ring_size - 1)];
    auto result = varnelle::get(d.cp, k.section, k.option);
    benchmark::DoNotOptimize(result);
  }
  const bool found = varnelle::get(d.cp, ks[0].section, ks[0].option).has_value();
  if (found != (which != Which::missing)) fail(state, "get found the wrong thing");
}

// The same lookup on the nested map: the section, else "DEFAULT".
const std::string* std_lookup(const StdConfig& m, std::string_view section, std::string_view option) {
  if (auto s = m.find(section); s != m.end()) {
    if (auto o = s->second.find(option); o != s->second.end()) return &o->second;
  }
  if (auto s = m.find(std::string_view("DEFAULT")); s != m.end()) {
    if (auto o = s->second.find(option); o != s->second.end()) return &o->second;
  }
  return nullptr;
}

// Returns the value by copy, as our get does (CPResult<Text> by value).
void get_std_map_copy(benchmark::State& state, std::size_t n, bool spread, Which which) {
  const EditData& d = data(n, spread);
  const std::vector<Key>& ks = keys(d, which);
  std::size_t i = 0;
  for (auto _ : state) {
    const Key& k = ks[i++ & (ring_size - 1)];
    const std::string* v = std_lookup(d.map, k.section, k.lower);
    std::optional<std::string> result = v ? std::optional<std::string>(*v) : std::nullopt;
    benchmark::DoNotOptimize(result);
  }
}

void get_std_map_pointer(benchmark::State& state, std::size_t n, bool spread, Which which) {
  const EditData& d = data(n, spread);
  const std::vector<Key>& ks = keys(d, which);
  std::size_t i = 0;
  for (auto _ : state) {
    const Key& k = ks[i++ & (ring_size - 1)];
    const std::string* v = std_lookup(d.map, k.section, k.lower);
    benchmark::DoNotOptimize(v);
  }
}

// ---------------------------------------------------------------------------------------

[[maybe_unused]] const bool registered = [] {
  constexpr std::size_t sizes[] = {1000, 100000, 1000000};
  constexpr std::pair<Which, const char*> kinds[] = {
      {Which::existing, "existing"}, {Which::fallback, "fallback"}, {Which::missing, "missing"}};
  // Grouped by data set, which is built once per group.
  for (const bool spread : {false, true}) {
    const std::string layout = spread ? "spread" : "one_section";
    for (const std::size_t n : sizes) {
      const std::string tail = "/" + layout + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(("Set/Varnelle" + tail).c_str(), set_varnelle, n, spread, ring_size);
      benchmark::RegisterBenchmark(("Set/StdMapCopy" + tail).c_str(), set_std_map_copy, n, spread);
      benchmark::RegisterBenchmark(("Set/StdMapInPlace" + tail).c_str(), set_std_map_in_place, n, spread,
                                   ring_size);
      benchmark::RegisterBenchmark(("Set/VarnelleHotKey" + tail).c_str(), set_varnelle, n, spread, hot_keys);
      benchmark::RegisterBenchmark(("Set/StdMapInPlaceHotKey" + tail).c_str(), set_std_map_in_place, n,
                                   spread, hot_keys);
      for (const auto& [which, label] : kinds) {
        const std::string get_tail = std::string("/") + label + tail;
        benchmark::RegisterBenchmark(("Get/Varnelle" + get_tail).c_str(), get_varnelle, n, spread, which);
        benchmark::RegisterBenchmark(("Get/StdMapCopy" + get_tail).c_str(), get_std_map_copy, n, spread,
                                     which);
        benchmark::RegisterBenchmark(("Get/StdMapPointer" + get_tail).c_str(), get_std_map_pointer, n, spread,
                                     which);
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
