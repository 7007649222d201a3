// Schemas: reading a schema file of 1,000 declarations; validating a large document against
// a schema of 1,000 options beside parsing it, at growing sizes; binding a 20-option section
// beside the 20 typed gets it replaces; suggestions against many near names, words of many,
// and many diagnostics rendered. SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <varnelle/diagnostics.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>
#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"

namespace varnelle_bench {
namespace {

// schema_text declares this many names and document_text wraps its numbering at the same count, so
// a generated document never uses an undeclared option.
constexpr int declared_options = 1000;

// The declared options cycle through the types, each with a value that meets it.
struct Kind {
  // Declaration and value of a row must stay a matching pair: schema_text writes the first,
  // document_text the second.
  const char* declaration;
  const char* value;
};
// Both generators pick a row by option number modulo the eight rows, so option_11 is a size in the
// schema (11 % 8 = 3) and "512M" in the document.
constexpr Kind kinds[] = {
    {"integer 1..65535, default 8080", "8443"},
    {"boolean, default no", "yes"},
    {"duration 1s..1h", "1min 30s"},
    {"size 1K..1G", "512M"},
    {"one of fast safe balanced", "balanced"},
    {"text", "/srv/www/htdocs/index.html"},
    {"float 0..1", "0.25"},
    {"list of text, separator ,", "alpha, beta, gamma"},
};

// A schema of a family "[section *]" declaring option_0 .. option_999.
std::string schema_text() {
  std::string out = "[section *]\n";
  for (int i = 0; i < declared_options; ++i) {
    out += "option_" + std::to_string(i) + " = " + kinds[i % std::size(kinds)].declaration + "\n";
  }
  return out;
}

// About `bytes` of sections of 100 options each, every one declared and valid.
std::string document_text(std::size_t bytes) {
  std::string out;
  // The size is checked only between sections, so the last section is always whole and the text
  // may run past `bytes` by up to one section. Zero bytes gives an empty text.
  for (int s = 0; out.size() < bytes; ++s) {
    out += "[section " + std::to_string(s) + "]\n";
    for (int k = 0; k < 100; ++k) {
      // Section 12, k = 34 gives 1234 % 1000 = 234, and 234 % 8 = 2 selects the duration "1min
      // 30s". A hundred consecutive numbers cannot repeat within a section, and ten sections go
      // through all the names.
      const int i = (s * 100 + k) % declared_options;
      out += "option_" + std::to_string(i) + " = " + kinds[i % std::size(kinds)].value + "\n";
    }
  }
  return out;
}

// Reading the schema file of 1,000 declarations; `twice` gives each declaration again, so
// that every first one is read and checked beside the one that replaces it (and the file
// is refused, with a schema-duplicate per option).
void parse_schema(benchmark::State& state, bool twice) {
  std::string text = schema_text();
  if (twice) text += text.substr(text.find('\n') + 1);
  if (varnelle::Schema::parse(text).has_value() == twice) {
    fail(state, twice ? "the doubled schema is accepted" : "the schema is refused");
    return;
  }
  for (auto _ : state) {
    varnelle::Result<varnelle::Schema, varnelle::Diagnostics> schema = varnelle::Schema::parse(text);
    benchmark::DoNotOptimize(schema);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

const varnelle::Schema& big_schema() {
  // Built on the first call and shared by every later one, so the reference stays valid between
  // benchmark runs.
  static const varnelle::Schema schema = varnelle::Schema::parse(schema_text()).value();
  return schema;
}

void load(benchmark::State& state, SizeCase size) {
  const std::string text = document_text(size.bytes);
  for (auto _ : state) {
    // The document is destroyed at the end of each pass, so its release is timed along with the
    // parse.
    varnelle::CPResult<varnelle::Document> doc = varnelle::Document::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void validate(benchmark::State& state, SizeCase size) {
  const std::string text = document_text(size.bytes);
  const varnelle::Document doc = varnelle::Document::parse(text).value();
  // Fetched before the loop, which keeps parsing the schema out of the measured time.
  const varnelle::Schema& schema = big_schema();
  // One untimed run proves the document valid. Otherwise the loop would also measure the building
  // of diagnostics.
  if (!varnelle::validate(schema, doc).empty()) {
    fail(state, "the generated document breaks its schema");
    return;
  }
  for (auto _ : state) {
    varnelle::Diagnostics found = varnelle::validate(schema, doc);
    benchmark::DoNotOptimize(found);
  }
  // The loop walks the parsed document, but the rate is given in bytes of its text so that it
  // compares directly with Schema/Load at the same size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// ---------------------------------------------------------------------------------------
// Binding one section

struct Twenty {
  // Five members for each of four types. Their names are repeated as keys in section_text,
  // twenty_schema and twenty_gets, so a change here has to be made in all of them.
  std::string host, name, user, path, mode;
  int port = 0, workers = 0, retries = 0, backlog = 0, threads = 0;
  bool tls = false, debug = false, compress = false, cache = false, verbose = false;
  double ratio = 0, weight = 0, load = 0, limit = 0, scale = 0;
};

// The values have to satisfy twenty_schema: mode is one of its two words, port and workers lie
// within their ranges. Otherwise bind_section stops before timing.
const char* const section_text = R"([server]
host = example.org
name = harbour
user = www-data
path = /srv/www
mode = fast
port = 8443
workers = 8
retries = 3
backlog = 128
threads = 16
tls = yes
debug = no
compress = on
cache = off
verbose = false
ratio = 0.5
weight = 1.25
load = 0.75
limit = 100
scale = 2
)";

varnelle::Schema twenty_schema() {
  varnelle::Schema s;
  // one_of and range restrict the option declared just before them, so their place in the chain
  // matters.
  s.section("server")
      .option("host", &Twenty::host)
      .option("name", &Twenty::name)
      .option("user", &Twenty::user)
      .option("path", &Twenty::path)
      .option("mode", &Twenty::mode)
      .one_of({"fast", "safe"})
      .option("port", &Twenty::port)
      .range(1, 65535)
      .option("workers", &Twenty::workers)
      .range(1, 512)
      .option("retries", &Twenty::retries)
      .option("backlog", &Twenty::backlog)
      .option("threads", &Twenty::threads)
      .option("tls", &Twenty::tls)
      .option("debug", &Twenty::debug)
      .option("compress", &Twenty::compress)
      .option("cache", &Twenty::cache)
      .option("verbose", &Twenty::verbose)
      .option("ratio", &Twenty::ratio)
      .option("weight", &Twenty::weight)
      .option("load", &Twenty::load)
      .option("limit", &Twenty::limit)
      .option("scale", &Twenty::scale);
  return s;
}

void bind_section(benchmark::State& state) {
  const varnelle::Document doc = varnelle::Document::parse(section_text).value();
  const varnelle::Schema schema = twenty_schema();
  // Binding once up front keeps a failing bind from being timed as if it were a successful one.
  if (!varnelle::bind<Twenty>(schema, doc, "server")) {
    fail(state, "the section does not bind");
    return;
  }
  for (auto _ : state) {
    varnelle::Result<Twenty, varnelle::Diagnostics> t = varnelle::bind<Twenty>(schema, doc, "server");
    benchmark::DoNotOptimize(t);
  }
}

// The section split over a stack (a base text and a text over it that sets half the
// options again).
varnelle::Layers twenty_stack() {
  std::string upper = "[server]\n";
  std::string_view rest = section_text;
  for (int line = 0; !rest.empty(); ++line) {
    const std::size_t end = rest.find('\n');
    if (line > 0 && line % 2 == 0) upper += std::string(rest.substr(0, end + 1));
    rest.remove_prefix(end + 1);
  }
  return varnelle::Layers::build(
             {varnelle::Source::text(section_text, "base.ini"), varnelle::Source::text(upper, "local.ini")})
      .value();
}

// Binding a stack's section directly.
void bind_layers(benchmark::State& state) {
  const varnelle::Layers stack = twenty_stack();
  const varnelle::Schema schema = twenty_schema();
  if (!varnelle::bind<Twenty>(schema, stack, "server")) {
    fail(state, "the section does not bind");
    return;
  }
  for (auto _ : state) {
    varnelle::Result<Twenty, varnelle::Diagnostics> t = varnelle::bind<Twenty>(schema, stack, "server");
    benchmark::DoNotOptimize(t);
  }
}

// The same through the text of what the stack means, parsed again: the only way before
// bind took a stack (and one that loses every layer's positions).
void bind_layers_via_text(benchmark::State& state) {
  const varnelle::Layers stack = twenty_stack();
  const varnelle::Schema schema = twenty_schema();
  for (auto _ : state) {
    const varnelle::Document doc = varnelle::Document::parse(varnelle::to_string(stack.parser())).value();
    varnelle::Result<Twenty, varnelle::Diagnostics> t = varnelle::bind<Twenty>(schema, doc, "server");
    benchmark::DoNotOptimize(t);
  }
}

// Validating a stack of one layer of the large document.
void validate_layers(benchmark::State& state, SizeCase size) {
  const std::string text = document_text(size.bytes);
  const varnelle::Layers stack = varnelle::Layers::build({varnelle::Source::text(text, "big.ini")}).value();
  const varnelle::Schema& schema = big_schema();
  if (!varnelle::validate(schema, stack).empty()) {
    fail(state, "the generated document breaks its schema");
    return;
  }
  for (auto _ : state) {
    varnelle::Diagnostics found = varnelle::validate(schema, stack);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Copying a schema of 10,000 declared options (and reading one declaration of the copy).
void copy_schema(benchmark::State& state) {
  varnelle::Schema schema;
  varnelle::Schema::SectionBuilder section = schema.section("big");
  for (int i = 0; i < 10000; ++i) section.option("option_" + std::to_string(i), varnelle::ValueType::integer);
  for (auto _ : state) {
    varnelle::Schema copy = schema;
    benchmark::DoNotOptimize(copy.sections().front().options.size());
  }
}

// The hand-written form: twenty typed gets, each checked, with the ranges bind checks.
void twenty_gets(benchmark::State& state) {
  using varnelle::get;
  const varnelle::Document doc = varnelle::Document::parse(section_text).value();
  const varnelle::ConfigParser& cp = doc.parser();
  for (auto _ : state) {
    Twenty t;
    bool ok = true;
    // The get runs before `ok` is combined, so an earlier failure does not skip later lookups. A
    // missing value leaves the member at its default.
    const auto text = [&](const char* name, std::string& out) {
      auto v = get(cp, "server", name);
      ok = ok && v.has_value();
      if (v) out = std::move(*v);
    };
    const auto integer = [&](const char* name, int& out, int low, int high) {
      auto v = get<int>(cp, "server", name);
      // has_value comes first in the chain, so *v is read only when there is a value. A number out
      // of range clears `ok` but is still stored below.
      ok = ok && v.has_value() && *v >= low && *v <= high;
      if (v) out = *v;
    };
    const auto boolean = [&](const char* name, bool& out) {
      auto v = get<bool>(cp, "server", name);
      ok = ok && v.has_value();
      if (v) out = *v;
    };
    const auto floating = [&](const char* name, double& out) {
      auto v = get<double>(cp, "server", name);
      ok = ok && v.has_value();
      if (v) out = *v;
    };
    text("host", t.host);
    text("name", t.name);
    text("user", t.user);
    text("path", t.path);
    text("mode", t.mode);
    // Stands in for the schema's one_of and must follow the get that fills t.mode.
    ok = ok && (t.mode == "fast" || t.mode == "safe");
    integer("port", t.port, 1, 65535);
    integer("workers", t.workers, 1, 512);
    // The full 32-bit range accepts whatever was read, as the schema sets no range for these
    // three.
    integer("retries", t.retries, INT32_MIN, INT32_MAX);
    integer("backlog", t.backlog, INT32_MIN, INT32_MAX);
    integer("threads", t.threads, INT32_MIN, INT32_MAX);
    boolean("tls", t.tls);
    boolean("debug", t.debug);
    boolean("compress", t.compress);
    boolean("cache", t.cache);
    boolean("verbose", t.verbose);
    floating("ratio", t.ratio);
    floating("weight", t.weight);
    floating("load", t.load);
    floating("limit", t.limit);
    floating("scale", t.scale);
    // Handing over both `ok` and `t` keeps the compiler from dropping the checks or the stores as
    // unused.
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(t);
  }
}

// ---------------------------------------------------------------------------------------
// Messages over many names, words and diagnostics

// `declared` names of 64 characters sharing their first 56, in section "s" (or, with
// `in_default`, a file that gives 64 unknown names of the same shape in DEFAULT, where
// every declared name may be meant).
std::pair<std::string, std::string> near_names(int declared, bool in_default) {
  const std::string prefix(56, 'p');
  std::string schema = "[s]\n";
  std::uint32_t x = 12345;
  for (int i = 0; i < declared; ++i) {
    std::string tail;
    for (int k = 0; k < 8; ++k) {
      x = x * 1103515245u + 12345u;
      tail += static_cast<char>('a' + (x >> 16) % 26);
    }
    schema += prefix + tail + " = text\n";
  }
  std::string text = in_default ? "[DEFAULT]\n" : "[s]\n";
  for (int i = 0; i < 64; ++i) text += prefix + std::to_string(10000000 + i) + " = 1\n";
  return {schema, text};
}

void suggest(benchmark::State& state, bool in_default) {
  const auto [schema_text, text] = near_names(static_cast<int>(state.range(0)), in_default);
  const varnelle::Schema schema = varnelle::Schema::parse(schema_text).value();
  const varnelle::Document doc = varnelle::Document::parse(text).value();
  for (auto _ : state) {
    varnelle::Diagnostics found = varnelle::validate(schema, doc);
    if (found.size() != 64) return fail(state, "every unknown name is reported");
    benchmark::DoNotOptimize(found);
  }
}

// One option of `words` words, in each of as many sections of a family, each with a value
// that is none of them; the counter is the bytes of the messages.
void one_of(benchmark::State& state) {
  const int words = static_cast<int>(state.range(0));
  std::string schema_text = "[h *]\nm = one of";
  for (int i = 0; i < words; ++i) schema_text += " w" + std::to_string(i);
  std::string text;
  for (int i = 0; i < words; ++i) text += "[h " + std::to_string(i) + "]\nm = bad" + std::to_string(i) + "\n";
  const varnelle::Schema schema = varnelle::Schema::parse(schema_text + "\n").value();
  const varnelle::Document doc = varnelle::Document::parse(text).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    varnelle::Diagnostics found = varnelle::validate(schema, doc);
    bytes = 0;
    for (const varnelle::Diagnostic& d : found) bytes += d.message.size() + d.note.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}

// Rendering the diagnostics of 10^5 unknown options (about 1.4 MB) with their source
// lines: each found by walking the text from its start, or read from one index of it.
void render_many(benchmark::State& state, bool indexed) {
  std::string text = "[s]\n";
  for (int i = 0; i < 100000; ++i) text += "opt" + std::to_string(100000 + i) + " = v\n";
  const varnelle::Schema schema = varnelle::Schema::parse("[s]\na = text\n").value();
  const varnelle::Document doc = varnelle::Document::parse(text).value();
  const varnelle::Diagnostics found = varnelle::validate(schema, doc);
  std::vector<varnelle::DiagnosticView> views;
  for (const varnelle::Diagnostic& d : found) views.push_back({d.severity, d.position, d.message, {}});
  const std::string_view content = varnelle::without_bom(doc.text());
  for (auto _ : state) {
    std::size_t bytes = 0;
    if (indexed) {
      const varnelle::LineIndex lines(content);
      for (const varnelle::DiagnosticView& v : views) bytes += varnelle::render_diagnostic(v, lines).size();
    } else {
      for (const varnelle::DiagnosticView& v : views) bytes += varnelle::render_diagnostic(v, content).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["diagnostics"] = static_cast<double>(views.size());
}

// Reading durations and sizes in the forms every release reads, as a schema check and
// get<> read each value.
void read_units(benchmark::State& state) {
  const std::vector<std::string> durations = {"30s",   "5min",   "1h30min", "1h 30min",
                                              "250ms", "3 days", "1w",      "7ns"};
  const std::vector<std::string> sizes = {"512K", "10M", "10 MiB", "4096", "1G", "2T"};
  for (auto _ : state) {
    std::int64_t total = 0;
    for (const std::string& d : durations) total += varnelle::parse_duration(d).value().count();
    for (const std::string& z : sizes) total += static_cast<std::int64_t>(varnelle::parse_size(z).value());
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(durations.size() + sizes.size()));
}

[[maybe_unused]] const bool registered = [] {
  const SizeCase k2MB{"2MB", std::size_t{2} << 20};
  const SizeCase k4MB{"4MB", std::size_t{4} << 20};
  for (const SizeCase size : {k1MB, k2MB, k4MB}) {
    benchmark::RegisterBenchmark((std::string("Schema/Load/") + size.label).c_str(), load, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Schema/Validate/") + size.label).c_str(), validate, size)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("Schema/Parse/1000", parse_schema, false)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Schema/Parse/1000twice", parse_schema, true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Schema/Bind20/bind", bind_section)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Schema/Bind20/gets", twenty_gets)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Schema/Bind20/layers", bind_layers)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Schema/Bind20/layers_via_text", bind_layers_via_text)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Schema/ValidateLayers/1MB", validate_layers, k1MB)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Schema/Units/Read14", read_units);
  benchmark::RegisterBenchmark("Schema/Copy/10000options", copy_schema)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Schema/Suggest/64UnknownInSection", suggest, false)
      ->Arg(10000)
      ->ArgName("declared")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Schema/Suggest/64UnknownInDefault", suggest, true)
      ->Arg(100000)
      ->ArgName("declared")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Schema/OneOf/BadValues", one_of)
      ->Arg(20000)
      ->ArgName("words")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Schema/Render/100kDiagnostics/Walk", render_many, false)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Schema/Render/100kDiagnostics/Index", render_many, true)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
