// Extreme shapes through readstring, timed once each: 1,000,000 sections, one value of
// 1,000,000 continuation lines, and one line of 100 MB. They prove that loading copes
// (no deep recursion, nothing quadratic) and say how long it takes.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include <varnelle/varnelle.hpp>

#include "alloc_counter.hpp"
#include "bench_util.hpp"

namespace varnelle_bench {
namespace {

// Feeds three extreme texts to readstring and checks each result. Each text is a function-local
// static, built on the first call, which happens while load_once's arguments are evaluated and so
// before its timed loop. load_once times the read, then runs the check its caller passed with the
// clock paused. The cases are registered during static initialisation, so a text is built only if
// its case runs.
constexpr std::size_t one_million = 1000000;

const std::string& many_sections() {
  static const std::string text = [] {
    std::string t;
    // Each round adds at most 38 bytes, 18 for the header and 20 for the option, so 40 per section
    // avoids regrowing the string.
    t.reserve(one_million * 40);
    char buf[64];
    for (std::size_t i = 0; i < one_million; ++i) {
      const int n = std::snprintf(buf, sizeof buf, "[section-%07zu]\nname = value-%zu\n", i, i);
      t.append(buf, static_cast<std::size_t>(n));
    }
    return t;
  }();
  return text;
}

const std::string& many_continuations() {
  static const std::string text = [] {
    std::string t = "[long]\nvalue = first line\n";
    // A line is at most 29 bytes: 22 of fixed text, 6 digits and the newline. The spare 3 per line
    // also cover the two lines already in t.
    t.reserve(one_million * 32);
    char buf[64];
    for (std::size_t i = 0; i < one_million; ++i) {
      const int n = std::snprintf(buf, sizeof buf, "    continuation line %zu\n", i);
      t.append(buf, static_cast<std::size_t>(n));
    }
    return t;
  }();
  return text;
}

// One line and nothing else: the option lands in "DEFAULT".
const std::string& one_long_line() {
  static const std::string text = [] {
    std::string t = "value = ";
    const std::string_view words = "lorem ipsum dolor sit amet consectetur adipiscing elit ";
    t.reserve(k100MB.bytes + words.size());
    while (t.size() < k100MB.bytes) t.append(words);
    // The loop overshoots by up to one phrase; the cut makes the size exact, which the length
    // check in huge_line depends on.
    t.resize(k100MB.bytes);
    t.back() = 'x';  // no trailing blank to trim
    return t;
  }();
  return text;
}

// Check takes the parser and returns an empty string if it is right, otherwise the message to
// report.
template <class Check>
void load_once(benchmark::State& state, const std::string& text, Check check) {
  const varnelle::ConfigParser base = varnelle::emptyCP();
  std::size_t heap = 0;
  for (auto _ : state) {
    const HeapProbe probe;
    auto r = varnelle::readstring(base, text);
    // Taken while r is still alive, so the parser that was just built is part of the figure.
    heap = probe.live_delta();
    if (!r) {
      state.SkipWithError(error_text(r.error()).c_str());
      // A failed read holds no parser for the check below to look at, so the loop must be left
      // here.
      break;
    }
    state.PauseTiming();
    const std::string problem = check(*r);
    if (!problem.empty()) state.SkipWithError(problem.c_str());
    // r is destroyed at the end of the loop body, after the clock restarts, so freeing the parser
    // counts towards the time.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["heap_per_input_byte"] = static_cast<double>(heap) / static_cast<double>(text.size());
}

void huge_sections(benchmark::State& state) {
  load_once(state, many_sections(), [](const varnelle::ConfigParser& cp) -> std::string {
    // The extra section is "DEFAULT", which the parser holds besides those in the text.
    if (cp.content.size() != one_million + 1)
      return "wrong section count: " + std::to_string(cp.content.size());
    // The text spells the option "name"; asking for "Name" also exercises the lookup's case
    // folding.
    auto v = varnelle::get(cp, "section-0999999", "Name");
    return v && *v == "value-999999" ? "" : "last section's option not found";
  });
}

void huge_continuations(benchmark::State& state) {
  load_once(state, many_continuations(), [](const varnelle::ConfigParser& cp) -> std::string {
    auto v = varnelle::get(cp, "long", "value");
    if (!v) return "value not found";
    const auto lines = std::count(v->begin(), v->end(), '\n');
    // The first line and 1,000,000 continuations make 1,000,001 lines, joined by 1,000,000
    // newlines.
    return lines == static_cast<std::ptrdiff_t>(one_million) ? ""
                                                             : "wrong line count: " + std::to_string(lines);
  });
}

void huge_line(benchmark::State& state) {
  load_once(state, one_long_line(), [](const varnelle::ConfigParser& cp) -> std::string {
    auto v = varnelle::get(cp, "DEFAULT", "value");
    if (!v) return "value not found";
    // The 8 bytes taken off are "value = ", the name and separator before the value.
    return v->size() == k100MB.bytes - 8 ? "" : "wrong value length: " + std::to_string(v->size());
  });
}

// Only the initialiser's side effect matters: it registers the cases before main starts, and
// nothing reads the constant.
[[maybe_unused]] const bool registered = [] {
  using Case = std::pair<const char*, void (*)(benchmark::State&)>;
  for (const auto& [name, fn] :
       {Case{"Huge/Sections_1M", huge_sections}, Case{"Huge/ContinuationLines_1M", huge_continuations},
        Case{"Huge/OneLine_100MB", huge_line}}) {
    // A fixed single iteration keeps the library from repeating such long loads to fill its
    // minimum time.
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
