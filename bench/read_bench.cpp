// Loading text (readstring) beside inih, SimpleIni, GKeyFile and a bare copy; then lookups in
// what each one loaded.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "alloc_counter.hpp"
#include "bench_util.hpp"
#include "generator.hpp"
#include "peers.hpp"

namespace varnelle_bench {
namespace {

// Throughput counters, and the heap one loaded structure holds per byte of input: by the
// operator new counter (blind to C peers' malloc) and by malloc's own figure.
void report(benchmark::State& state, std::size_t input_bytes, std::size_t heap, std::size_t malloced) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input_bytes));
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["heap_per_input_byte"] = static_cast<double>(heap) / static_cast<double>(input_bytes);
  state.counters["malloc_per_input_byte"] = static_cast<double>(malloced) / static_cast<double>(input_bytes);
}

// Merges the blocks freed since the last call back into larger free blocks, as glibc
// does at the first large request after many small frees; keeps the memory in the heap.
void settle_heap() {
  void* p = std::malloc(64 << 10);
  benchmark::DoNotOptimize(p);
  std::free(p);
}

// Runs load() once untimed while measuring what its result holds, then in the timed loop.
// Only the load is timed: destroying the result, and merging the blocks it freed (which
// glibc would otherwise do at the next large request, inside the next load), run outside
// the clock, so that no contestant pays for the previous one's frees. The destruction time
// is reported on its own as destroy_ms. load returns an empty text on success, else a
// message.
template <class Load>
void measure_load(benchmark::State& state, const std::string& text, Load load) {
  using Clock = std::chrono::steady_clock;
  std::size_t heap = 0, malloced = 0, allocations = 0, text_blocks = 0;
  {
    const HeapProbe heap_probe;
    const MallocProbe malloc_probe;
    const std::size_t calls = heap_allocations();
    const std::size_t blocks_before = varnelle::detail::live_text_chunk_bytes();
    auto held = load();
    allocations = heap_allocations() - calls;
    text_blocks = varnelle::detail::live_text_chunk_bytes() - blocks_before;
    if (!held.second.empty()) {
      fail(state, held.second);
      return;
    }
    heap = heap_probe.live_delta();
    malloced = malloc_probe.delta();
  }
  settle_heap();
  double destroy_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    auto held = std::make_optional(load());
    const Clock::time_point loaded = Clock::now();
    benchmark::DoNotOptimize(held);
    held.reset();
    destroy_seconds += std::chrono::duration<double>(Clock::now() - loaded).count();
    state.SetIterationTime(std::chrono::duration<double>(loaded - start).count());
    settle_heap();
  }
  report(state, text.size(), heap, malloced);
  // Of the heap, what the blocks of names and values take (the rest is the tree and the
  // handles in its leaves); peers have none.
  if (text_blocks != 0)
    state.counters["text_blocks_per_input_byte"] =
        static_cast<double>(text_blocks) / static_cast<double>(text.size());
  // Calls to operator new in one load (C peers allocate with malloc, which this misses).
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["destroy_ms"] =
      benchmark::Counter(destroy_seconds * 1e3, benchmark::Counter::kAvgIterations);
}

template <class T>
std::pair<T, std::string> ok(T value) {
  return {std::move(value), std::string()};
}

void read_varnelle(benchmark::State& state, SizeCase size, bool full) {
  const std::string& text = config_text(size.bytes, full);
  const varnelle::ConfigParser base = varnelle::emptyCP();
  measure_load(state, text, [&] {
    varnelle::CPResult<varnelle::ConfigParser> r = varnelle::readstring(base, text);
    std::string message = r ? std::string() : error_text(r.error());
    return std::pair{std::move(r), std::move(message)};
  });
}

// The floor: every name and value copied into its own std::string, no structure, no checks.
void read_copy_strings(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, false);
  measure_load(state, text, [&] {
    std::vector<std::string> strings;
    std::string_view rest = text;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
      const std::size_t sep = line.find('=');
      if (sep == std::string_view::npos) continue;
      strings.emplace_back(trim(line.substr(0, sep)));
      strings.emplace_back(trim(line.substr(sep + 1)));
    }
    return ok(std::move(strings));
  });
}

#if VARNELLE_BENCH_HAVE_INIH
void read_inih_map(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, false);
  measure_load(state, text, [&] {
    InihMap map;
    const int bad_line = inih_load(text, map);
    return std::pair{std::move(map),
                     bad_line ? "inih: error at line " + std::to_string(bad_line) : std::string()};
  });
}

void read_inih_scan(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, false);
  measure_load(state, text, [&] {
    const int bad_line = inih_scan(text);
    return std::pair{bad_line, bad_line ? "inih: error at line " + std::to_string(bad_line) : std::string()};
  });
}
#endif

#if VARNELLE_BENCH_HAVE_SIMPLEINI
void read_simpleini(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, false);
  measure_load(state, text, [&] {
    auto ini = std::make_unique<CSimpleIniA>();
    const bool loaded = simpleini_load(text, *ini);
    return std::pair{std::move(ini), loaded ? std::string() : std::string("SimpleIni: LoadData failed")};
  });
}
#endif

#if VARNELLE_BENCH_HAVE_GLIB
void read_gkeyfile(benchmark::State& state, SizeCase size) {
  const std::string& text = config_text(size.bytes, false);
  measure_load(state, text, [&] {
    std::string error;
    KeyFile file = keyfile_load(text, &error);
    if (!file && error.empty()) error = "GKeyFile: load failed";
    return std::pair{std::move(file), file ? std::string() : "GKeyFile: " + error};
  });
}
#endif

// ---------------------------------------------------------------------------------------
// Lookups in a loaded structure. Each structure is loaded once and kept, so that the
// lookups of all contestants can be interleaved; run the 100 MB ones in a process of their
// own (bench/run_all.sh does), as together they hold over a GB.

template <class T, class Make>
const T* hold(const std::string& key, Make make) {
  static std::map<std::string, std::shared_ptr<const void>> held;
  auto& slot = held[key];
  if (!slot) slot = make();
  return static_cast<const T*>(slot.get());
}

const std::vector<ConfigKey>& lookup_keys(SizeCase size) {
  static std::map<std::size_t, std::vector<ConfigKey>> cache;
  auto& keys = cache[size.bytes];
  if (keys.empty()) keys = pick_keys(config_text(size.bytes, false), ring_size);
  return keys;
}

// The same keys with an option name no section holds (and "DEFAULT" neither): misses in
// sections that exist.
const std::vector<ConfigKey>& missing_keys(SizeCase size) {
  static std::map<std::size_t, std::vector<ConfigKey>> cache;
  auto& keys = cache[size.bytes];
  if (keys.empty()) {
    keys = lookup_keys(size);
    for (ConfigKey& k : keys) k.option += "-absent";
  }
  return keys;
}

// Runs find(key) over the ring of keys; check(key) must hold for the first key.
template <class Find>
void lookup_loop(benchmark::State& state, const std::vector<ConfigKey>& keys, Find find) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = find(keys[i++ & (ring_size - 1)]);
    benchmark::DoNotOptimize(v);
  }
}

const varnelle::ConfigParser* varnelle_loaded(SizeCase size) {
  const std::string& text = config_text(size.bytes, false);
  return hold<varnelle::ConfigParser>("varnelle" + std::string(size.label), [&] {
    auto r = varnelle::readstring(varnelle::emptyCP(), text);
    return r ? std::make_shared<varnelle::ConfigParser>(std::move(*r)) : nullptr;
  });
}

// get: the value as a copy, or the error (NoOption, with its location) for a miss.
void lookup_varnelle(benchmark::State& state, SizeCase size, bool hits) {
  const varnelle::ConfigParser* cp = varnelle_loaded(size);
  if (!cp) return fail(state, "readstring failed");
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  if (varnelle::get(*cp, keys[0].section, keys[0].option).has_value() != hits)
    return fail(state, "wrong answer");
  lookup_loop(state, keys, [&](const ConfigKey& k) { return varnelle::get(*cp, k.section, k.option); });
}

// lookup: a pointer to the stored value, or nullptr.
void lookup_varnelle_pointer(benchmark::State& state, SizeCase size, bool hits) {
  const varnelle::ConfigParser* cp = varnelle_loaded(size);
  if (!cp) return fail(state, "readstring failed");
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  if ((varnelle::lookup(*cp, keys[0].section, keys[0].option) != nullptr) != hits)
    return fail(state, "wrong answer");
  lookup_loop(state, keys, [&](const ConfigKey& k) { return varnelle::lookup(*cp, k.section, k.option); });
}

// find: a view of the stored value, or nullopt; builds no error for a miss.
void lookup_varnelle_find(benchmark::State& state, SizeCase size, bool hits) {
  const varnelle::ConfigParser* cp = varnelle_loaded(size);
  if (!cp) return fail(state, "readstring failed");
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  if (cp->find(keys[0].section, keys[0].option).has_value() != hits) return fail(state, "wrong answer");
  lookup_loop(state, keys, [&](const ConfigKey& k) { return cp->find(k.section, k.option); });
}

// get_view: get's lookup as a share of the stored value; a miss builds no error.
void lookup_varnelle_get_view(benchmark::State& state, SizeCase size, bool hits) {
  const varnelle::ConfigParser* cp = varnelle_loaded(size);
  if (!cp) return fail(state, "readstring failed");
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  if (varnelle::get_view(*cp, keys[0].section, keys[0].option).has_value() != hits)
    return fail(state, "wrong answer");
  lookup_loop(state, keys, [&](const ConfigKey& k) { return varnelle::get_view(*cp, k.section, k.option); });
}

#if VARNELLE_BENCH_HAVE_INIH
const InihMap* inih_loaded(SizeCase size) {
  const std::string& text = config_text(size.bytes, false);
  return hold<InihMap>("inih" + std::string(size.label), [&] {
    auto map = std::make_shared<InihMap>();
    return inih_load(text, *map) == 0 ? map : nullptr;
  });
}

const std::string* inih_find(const InihMap& map, const ConfigKey& k) {
  auto s = map.find(k.section);
  if (s == map.end()) return nullptr;
  auto o = s->second.find(k.option);
  return o == s->second.end() ? nullptr : &o->second;
}

// The map's natural lookup: a pointer into it.
void lookup_inih_map(benchmark::State& state, SizeCase size, bool hits) {
  const InihMap* map = inih_loaded(size);
  if (!map) return fail(state, "inih failed");
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  if ((inih_find(*map, keys[0]) != nullptr) != hits) return fail(state, "wrong answer");
  lookup_loop(state, keys, [&](const ConfigKey& k) { return inih_find(*map, k); });
}

// The same, returning a copy as our get does.
void lookup_inih_map_copy(benchmark::State& state, SizeCase size, bool hits) {
  const InihMap* map = inih_loaded(size);
  if (!map) return fail(state, "inih failed");
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  lookup_loop(state, keys, [&](const ConfigKey& k) {
    const std::string* v = inih_find(*map, k);
    return v ? *v : std::string();
  });
}
#endif

#if VARNELLE_BENCH_HAVE_SIMPLEINI
// GetValue returns a pointer into the structure (no copy); names compare case-insensitively.
void lookup_simpleini(benchmark::State& state, SizeCase size, bool hits) {
  const std::string& text = config_text(size.bytes, false);
  const auto* ini = hold<CSimpleIniA>("simpleini" + std::string(size.label), [&] {
    auto made = std::make_shared<CSimpleIniA>();
    return simpleini_load(text, *made) ? made : nullptr;
  });
  if (!ini) return fail(state, "SimpleIni failed");
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  if ((ini->GetValue(keys[0].section.c_str(), keys[0].option.c_str(), nullptr) != nullptr) != hits)
    return fail(state, "wrong answer");
  lookup_loop(state, keys, [&](const ConfigKey& k) {
    return ini->GetValue(k.section.c_str(), k.option.c_str(), nullptr);
  });
}
#endif

#if VARNELLE_BENCH_HAVE_GLIB
// g_key_file_get_value returns a fresh copy, which the caller frees.
void lookup_gkeyfile(benchmark::State& state, SizeCase size, bool hits) {
  const std::string& text = config_text(size.bytes, false);
  struct Loaded {
    KeyFile file;
  };
  const auto* loaded = hold<Loaded>("gkeyfile" + std::string(size.label), [&]() -> std::shared_ptr<Loaded> {
    KeyFile file = keyfile_load(text);
    if (!file) return nullptr;
    return std::make_shared<Loaded>(Loaded{std::move(file)});
  });
  if (!loaded) return fail(state, "GKeyFile failed");
  GKeyFile* file = loaded->file.get();
  const auto& keys = hits ? lookup_keys(size) : missing_keys(size);
  gchar* first = g_key_file_get_value(file, keys[0].section.c_str(), keys[0].option.c_str(), nullptr);
  if ((first != nullptr) != hits) return fail(state, "wrong answer");
  g_free(first);
  lookup_loop(state, keys, [&](const ConfigKey& k) {
    gchar* v = g_key_file_get_value(file, k.section.c_str(), k.option.c_str(), nullptr);
    const bool found = v != nullptr;
    g_free(v);
    return found;
  });
}
#endif

// ---------------------------------------------------------------------------------------

template <class Fn, class... Args>
void add(const std::string& name, SizeCase size, Fn fn, Args... args) {
  auto* b = benchmark::RegisterBenchmark((name + "/" + size.label).c_str(), fn, size, args...);
  b->UseManualTime();
  b->Unit(size.bytes >= k1MB.bytes ? benchmark::kMillisecond : benchmark::kMicrosecond);
  if (size.bytes >= k100MB.bytes) b->Iterations(huge_iterations);
}

[[maybe_unused]] const bool registered = [] {
  for (const SizeCase size : {k4KB, k6KB, k1MB, k10MB, k100MB}) {
    add("Read/Varnelle/full", size, read_varnelle, true);
    add("Read/Varnelle/portable", size, read_varnelle, false);
#if VARNELLE_BENCH_HAVE_INIH
    add("Read/inih_map/portable", size, read_inih_map);
    add("Read/inih_noop/portable", size, read_inih_scan);
#endif
#if VARNELLE_BENCH_HAVE_SIMPLEINI
    add("Read/SimpleIni/portable", size, read_simpleini);
#endif
#if VARNELLE_BENCH_HAVE_GLIB
    add("Read/GKeyFile/portable", size, read_gkeyfile);
#endif
    add("Read/CopyStrings/portable", size, read_copy_strings);
  }
  for (const SizeCase size : {k6KB, k1MB, k100MB}) {
    for (const bool hits : {true, false}) {
      // Lookup/... finds existing keys, LookupMiss/... asks for absent options.
      const std::string group = hits ? "Lookup/" : "LookupMiss/";
      auto lookup = [&](const std::string& name, auto fn) {
        auto* b = benchmark::RegisterBenchmark((group + name + "/" + size.label).c_str(), fn, size, hits);
        // Loading the 100 MB structures takes seconds; the lookups themselves are fast.
        if (size.bytes >= k100MB.bytes) b->MinTime(0.2);
      };
      lookup("Varnelle", lookup_varnelle);
      lookup("Varnelle_pointer", lookup_varnelle_pointer);
      lookup("Varnelle_find", lookup_varnelle_find);
      lookup("Varnelle_get_view", lookup_varnelle_get_view);
#if VARNELLE_BENCH_HAVE_INIH
      lookup("inih_map", lookup_inih_map);
      lookup("inih_map_copy", lookup_inih_map_copy);
#endif
#if VARNELLE_BENCH_HAVE_SIMPLEINI
      lookup("SimpleIni", lookup_simpleini);
#endif
#if VARNELLE_BENCH_HAVE_GLIB
      lookup("GKeyFile", lookup_gkeyfile);
#endif
    }
  }
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
