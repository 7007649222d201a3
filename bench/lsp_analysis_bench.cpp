// The language server's analysis of one open file: a 1 MB file against a schema of 1,000
// options, as one Analysis (one parse, the lint, the schema check and the line index) beside
// the library's parse, lint and validate alone; completion and hover on it, with their
// 99th percentile; and the heap an Analysis holds against the size of its text.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#if VARNELLE_BENCH_HAVE_LSP_ANALYSIS

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/lint.hpp>
#include <varnelle/schema.hpp>

#include "alloc_counter.hpp"
#include "bench_util.hpp"
#include "lsp/analysis.hpp"

namespace varnelle_bench {
namespace {

constexpr int declared = 1000;
constexpr int per_section = 100;

struct Kind {
  const char* declaration;
  const char* value;
};
constexpr Kind kinds[] = {
    {"integer 1..65535, default 8080", "8443"},
    {"boolean, default no", "yes"},
    {"duration 1s..1h", "1min 30s"},
    {"one of fast safe balanced", "balanced"},
    {"text", "/srv/www/htdocs/index.html"},
    {"list of text, separator ,", "alpha, beta, gamma"},
};

std::shared_ptr<const varnelle::Schema> schema() {
  static const auto held = [] {
    std::string text = "[section *]\n";
    for (int i = 0; i < declared; ++i)
      text += "# Option number " + std::to_string(i) + ".\noption_" + std::to_string(i) + " = " +
              kinds[i % std::size(kinds)].declaration + "\n";
    return std::make_shared<const varnelle::Schema>(varnelle::Schema::parse(text).value());
  }();
  return held;
}

// About 1 MB of sections of 100 options, with a misspelt name, a value out of range and a
// %(name)s reference every few hundred lines, so that there is something to report.
const std::string& file_text() {
  static const std::string text = [] {
    std::string out;
    for (int s = 0; out.size() < (std::size_t{1} << 20); ++s) {
      out += "[section " + std::to_string(s) + "]\n";
      for (int k = 0; k < per_section; ++k) {
        const int i = (s * per_section + k) % declared;
        const bool typo = k == 37;
        out += (typo ? "optoin_" : "option_") + std::to_string(i) + " = ";
        if (k == 60 && i % std::size(kinds) == 0) {
          out += "70000";
        } else if (i % std::size(kinds) == 4 && k % 10 == 0) {
          out += "%(option_" + std::to_string((i + 1) % declared) + ")s/x";
        } else {
          out += kinds[i % std::size(kinds)].value;
        }
        out += "\n";
      }
    }
    return out;
  }();
  return text;
}

varnelle::lsp::Context context() {
  varnelle::lsp::Context c;
  c.uri = "file:///big.ini";
  c.schema = schema();
  return c;
}

void analysis(benchmark::State& state) {
  const std::string& text = file_text();
  std::size_t found = 0;
  for (auto _ : state) {
    varnelle::lsp::Analysis a(text, context());
    found = a.diagnostics().size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["diagnostics"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The baseline: what `varnelle check --schema` does with the same text.
void library_check(benchmark::State& state) {
  const std::string& text = file_text();
  std::size_t found = 0;
  for (auto _ : state) {
    const varnelle::Document doc = varnelle::Document::parse(text, "file:///big.ini").value();
    varnelle::Diagnostics d = varnelle::validate(*schema(), doc);
    varnelle::Diagnostics l = varnelle::lint(doc);
    found = d.size() + l.size();
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(l);
  }
  state.counters["diagnostics"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

const varnelle::lsp::Analysis& held_analysis(bool stacked) {
  static const varnelle::lsp::Analysis plain(file_text(), context());
  static const varnelle::lsp::Analysis with_stack = [] {
    varnelle::lsp::Context c = context();
    c.stack = varnelle::Layers::build({varnelle::Source::text(file_text(), "big.ini"),
                                       varnelle::Source::text("[section 5]\noption_500 = 9\n", "top.ini")})
                  .value();
    c.layer_uris = {"file:///big.ini", "file:///top.ini"};
    return varnelle::lsp::Analysis(file_text(), std::move(c));
  }();
  return stacked ? with_stack : plain;
}

// Positions across the file: on option names, on values (one of the words), in references.
std::vector<varnelle::lsp::Position> spots(const varnelle::lsp::Analysis& a, bool values) {
  std::vector<varnelle::lsp::Position> out;
  const auto lines = static_cast<std::uint32_t>(a.positions().line_count());
  for (std::uint32_t l = 1; l < lines && out.size() < 256; l += lines / 256 + 1) {
    const std::size_t b = a.positions().line_start(l);
    const std::string_view t = std::string_view(a.text()).substr(b, a.positions().line_end(l) - b);
    if (t.empty() || t.front() == '[') continue;
    const std::size_t eq = t.find('=');
    out.push_back({l, values && eq != std::string_view::npos ? static_cast<std::uint32_t>(eq + 3) : 3U});
  }
  return out;
}

template <class F>
void latency(benchmark::State& state, bool stacked, bool values, F request) {
  const varnelle::lsp::Analysis& a = held_analysis(stacked);
  const auto at = spots(a, values);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = request(a, at[i++ % at.size()]);
    benchmark::DoNotOptimize(answer);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["max_us"] = micros.back();
  }
}

void completion_names(benchmark::State& state) {
  latency(state, false, false, [](const auto& a, auto p) { return a.completion(p); });
}
void completion_values(benchmark::State& state) {
  latency(state, false, true, [](const auto& a, auto p) { return a.completion(p); });
}
void hover_plain(benchmark::State& state) {
  latency(state, false, false, [](const auto& a, auto p) { return a.hover(p); });
}
void hover_stack(benchmark::State& state) {
  latency(state, true, false, [](const auto& a, auto p) { return a.hover(p); });
}

void definition_stack(benchmark::State& state) {
  latency(state, true, false, [](const auto& a, auto p) { return a.definition(p); });
}

// The outline of the whole file.
void symbols(benchmark::State& state) {
  const varnelle::lsp::Analysis& a = held_analysis(false);
  std::size_t count = 0;
  for (auto _ : state) {
    auto outline = a.symbols();
    count = outline.size();
    benchmark::DoNotOptimize(outline);
  }
  state.counters["sections"] = static_cast<double>(count);
}

// The heap one Analysis holds, per byte of its text (the text itself included).
void memory(benchmark::State& state) {
  const std::string& text = file_text();
  double ratio = 0;
  for (auto _ : state) {
    std::string copy = text;
    const HeapProbe probe;
    varnelle::lsp::Analysis a(std::move(copy), context());
    ratio = static_cast<double>(probe.live_delta() + text.size()) / static_cast<double>(text.size());
    benchmark::DoNotOptimize(a);
  }
  state.counters["heap_per_text_byte"] = ratio;
}

// The same for the library's Document of the text alone, for comparison.
void memory_document(benchmark::State& state) {
  const std::string& text = file_text();
  double ratio = 0;
  for (auto _ : state) {
    std::string copy = text;
    const HeapProbe probe;
    auto doc = varnelle::Document::from_text(std::move(copy), "file:///big.ini");
    ratio = static_cast<double>(probe.live_delta() + text.size()) / static_cast<double>(text.size());
    benchmark::DoNotOptimize(doc);
  }
  state.counters["heap_per_text_byte"] = ratio;
}

// What the schema of 1,000 options costs, once for every file it applies to: the heap of
// the Schema read from its text and of the index its first validation builds, per byte of
// the 1 MB file (the part of a first open file's memory that the further ones share).
void memory_schema(benchmark::State& state) {
  std::string text = "[section *]\n";
  for (int i = 0; i < declared; ++i)
    text += "# Option number " + std::to_string(i) + ".\noption_" + std::to_string(i) + " = " +
            kinds[i % std::size(kinds)].declaration + "\n";
  double ratio = 0;
  double schema_bytes = 0;
  for (auto _ : state) {
    const HeapProbe probe;
    auto schema = std::make_shared<const varnelle::Schema>(varnelle::Schema::parse(text).value());
    (void)varnelle::validate(*schema, varnelle::Document::parse("[section 0]\n").value());
    schema_bytes = static_cast<double>(probe.live_delta());
    ratio = schema_bytes / static_cast<double>(file_text().size());
    benchmark::DoNotOptimize(schema);
  }
  state.counters["heap_bytes"] = schema_bytes;
  state.counters["heap_per_file_byte"] = ratio;
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("Lsp/Analysis/1MB", analysis)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Lsp/LibraryCheck/1MB", library_check)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Lsp/CompletionNames/1MB", completion_names)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lsp/CompletionValues/1MB", completion_values)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lsp/Hover/1MB", hover_plain)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lsp/HoverStack/1MB", hover_stack)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lsp/DefinitionStack/1MB", definition_stack)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lsp/Symbols/1MB", symbols)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Lsp/Memory/1MB", memory)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("Lsp/MemorySchema/1000", memory_schema)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("Lsp/MemoryDocument/1MB", memory_document)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench

#endif  // VARNELLE_BENCH_HAVE_LSP_ANALYSIS
