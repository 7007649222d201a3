// Many edits of one document, one by one against one editor pass, beside parsing the
// texts; and many origins, one call each against one pass.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

// `count` sets spread over the text's sections: half change existing options, half add
// new ones, as merging a file of local settings does.
std::vector<varnelle::DocumentEdit> merge_edits(std::string_view text, std::size_t count) {
  const std::vector<ConfigKey> keys = pick_keys(text, count, 11);
  std::vector<varnelle::DocumentEdit> edits;
  edits.reserve(count);
  // Odd positions keep an option picked from the text and even ones get a fresh name, so count = 4
  // gives added_0, an existing option, added_2, an existing option. The index in the name keeps
  // added options distinct even when two picks share a section.
  for (std::size_t i = 0; i < count; ++i) {
    const ConfigKey& k = keys[i];
    edits.push_back(varnelle::DocumentEdit::set(k.section, i % 2 ? k.option : "added_" + std::to_string(i),
                                                "merged value " + std::to_string(i)));
  }
  return edits;
}

// Holds one parsed document at a time and hands out a reference into it. A call with another size
// destroys that document, so a caller must not keep the reference across such a call.
const varnelle::Document& document_of(std::size_t bytes) {
  static std::size_t held_bytes = 0;
  static std::optional<varnelle::Document> held;
  if (!held || held_bytes != bytes) {
    // Dropping the old document before parsing keeps two large ones from being in memory together.
    held.reset();
    held = varnelle::Document::parse(config_text(bytes, true)).value();
    held_bytes = bytes;
  }
  return *held;
}

void merge_one_by_one(benchmark::State& state, SizeCase size, std::size_t count) {
  const varnelle::Document& doc = document_of(size.bytes);
  const std::vector<varnelle::DocumentEdit> edits = merge_edits(doc.text(), count);
  for (auto _ : state) {
    varnelle::Document d = doc;
    // Each set works on the result of the one before, so the edits accumulate in d; the next
    // iteration starts again from the unedited doc.
    for (const varnelle::DocumentEdit& e : edits) d = d.set(e.section, e.option, e.value).value();
    benchmark::DoNotOptimize(d);
  }
}

void merge_editor(benchmark::State& state, SizeCase size, std::size_t count) {
  const varnelle::Document& doc = document_of(size.bytes);
  const std::vector<varnelle::DocumentEdit> edits = merge_edits(doc.text(), count);
  for (auto _ : state) {
    varnelle::CPResult<varnelle::Document> d = doc.edit(edits);
    if (!d) fail(state, error_text(d.error()));
    benchmark::DoNotOptimize(d);
  }
}

// What merging starts from: the file and the settings parsed.
void merge_parse_both(benchmark::State& state, SizeCase size, std::size_t count) {
  const std::string& text = config_text(size.bytes, true);
  std::string other;
  // Every edit writes its own section header, even when the section repeats, so edit 0 becomes a
  // header line followed by "added_0 = merged value 0". The text is built before the timed loop,
  // which leaves only the two parses measured.
  for (const varnelle::DocumentEdit& e : merge_edits(text, count))
    other += "[" + e.section + "]\n" + e.option + " = " + e.value + "\n";
  for (auto _ : state) {
    auto a = varnelle::Document::parse(text);
    auto b = varnelle::Document::parse(other);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// The option is lower-cased here, while merge_edits passes it as written. It is filled in for
// every key, which origins_one_call_each relies on when it dereferences k.option.
std::vector<varnelle::DocumentKey> origin_keys(std::string_view text, std::size_t count) {
  std::vector<varnelle::DocumentKey> keys;
  for (const ConfigKey& k : pick_keys(text, count, 13)) keys.push_back({k.section, ascii_lower(k.option)});
  return keys;
}

void origins_one_call_each(benchmark::State& state, SizeCase size, std::size_t count) {
  const varnelle::Document& doc = document_of(size.bytes);
  const std::vector<varnelle::DocumentKey> keys = origin_keys(doc.text(), count);
  for (auto _ : state) {
    // The vector starts empty in each iteration, so its growth is part of the measured time.
    std::vector<std::optional<varnelle::CPPosition>> out;
    for (const varnelle::DocumentKey& k : keys) out.push_back(doc.origin(k.section, *k.option));
    benchmark::DoNotOptimize(out);
  }
}

void origins_one_pass(benchmark::State& state, SizeCase size, std::size_t count) {
  const varnelle::Document& doc = document_of(size.bytes);
  const std::vector<varnelle::DocumentKey> keys = origin_keys(doc.text(), count);
  for (auto _ : state) benchmark::DoNotOptimize(doc.origins(keys));
}

// The count goes unused but must stay in the signature, because add passes a size and a count to
// every function it registers.
void parse_one(benchmark::State& state, SizeCase size, std::size_t) {
  const std::string& text = config_text(size.bytes, true);
  for (auto _ : state) benchmark::DoNotOptimize(varnelle::Document::parse(text));
}

template <class Fn>
void add(const std::string& name, SizeCase size, std::size_t count, Fn fn) {
  // Gives names such as "Batch/Merge/editor/1000/1MB", with the size last.
  const std::string label = name + "/" + std::to_string(count) + "/" + size.label;
  benchmark::RegisterBenchmark(label.c_str(), fn, size, count)->Unit(benchmark::kMillisecond);
}

// The initializer runs the lambda during static initialization, so the benchmarks are registered
// before main starts.
[[maybe_unused]] const bool registered = [] {
  // One by one copies the text per edit: only the small case, which already shows it.
  add("Batch/Merge/one_by_one", k1MB, 1000, merge_one_by_one);
  // Sizes only go up, and the origins cases below stay at 10 MB, so running in registration order
  // makes document_of parse each size once.
  for (const auto& [size, count] :
       {std::pair{k1MB, std::size_t{1000}}, std::pair{k1MB, std::size_t{10000}},
        std::pair{k10MB, std::size_t{10000}}, std::pair{k10MB, std::size_t{100000}}}) {
    add("Batch/Merge/editor", size, count, merge_editor);
    add("Batch/Merge/parse_both", size, count, merge_parse_both);
  }
  add("Batch/Origins/one_call_each", k10MB, 2500, origins_one_call_each);
  add("Batch/Origins/one_pass", k10MB, 2500, origins_one_pass);
  add("Batch/Origins/parse", k10MB, 2500, parse_one);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
