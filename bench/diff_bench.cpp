// diff of a loaded parser against the result of one set on it (shared structure) and
// against an independently loaded copy of the same text (nothing shared).
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"
#include "generator.hpp"

namespace varnelle_bench {
namespace {

constexpr std::size_t options_per_section = 100;

// n options in sections of 100, loaded twice from the same text, plus a ring of parsers
// each one set away from the first copy.
struct DiffData {
  varnelle::ConfigParser a = varnelle::emptyCP();
  varnelle::ConfigParser copy = varnelle::emptyCP();
  std::vector<varnelle::ConfigParser> edited;
  std::string error;
};

const DiffData& data(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<DiffData>> cache;
  std::unique_ptr<DiffData>& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<DiffData>();
  DiffData& d = *slot;
  const std::vector<std::pair<std::string, std::string>> options = generate_options(n, 17);
  std::string text;
  text.reserve(n * 64);
  char header[48];
  for (std::size_t i = 0; i < n; ++i) {
    if (i % options_per_section == 0) {
      const int len = std::snprintf(header, sizeof header, "[section-%07zu]\n", i / options_per_section);
      text.append(header, static_cast<std::size_t>(len));
    }
    text += options[i].first;
    text += " = ";
    text += options[i].second;
    text += '\n';
  }
  auto load = [&](varnelle::ConfigParser& into) {
    varnelle::CPResult<varnelle::ConfigParser> r = varnelle::readstring(varnelle::emptyCP(), text);
    if (!r) {
      d.error = error_text(r.error());
      return;
    }
    into = std::move(*r);
  };
  load(d.a);
  load(d.copy);
  Rng rng(9);
  for (std::size_t i = 0; i < 64; ++i) {
    const std::size_t k = rng.below(n);
    char section[32];
    std::snprintf(section, sizeof section, "section-%07zu", k / options_per_section);
    varnelle::CPResult<varnelle::ConfigParser> r =
        varnelle::set(d.a, section, options[k].first, generate_value(rng));
    if (!r) {
      d.error = error_text(r.error());
      break;
    }
    d.edited.push_back(std::move(*r));
  }
  return d;
}

void check_one_change(benchmark::State& state, const std::vector<varnelle::CPChange>& changes) {
  if (changes.size() != 1 || changes[0].kind != varnelle::CPChangeKind::OptionChanged) {
    fail(state, "expected exactly one changed option, got " + std::to_string(changes.size()) + " changes");
  }
}

// The parser against the result of one set on it: everything but the path to the edited
// option is shared and skipped.
void BM_DiffShared(benchmark::State& state) {
  const DiffData& d = data(static_cast<std::size_t>(state.range(0)));
  if (!d.error.empty()) return fail(state, d.error);
  check_one_change(state, varnelle::diff(d.a, d.edited[0]));
  std::size_t i = 0;
  for (auto _ : state) {
    std::vector<varnelle::CPChange> changes = varnelle::diff(d.a, d.edited[i++ & 63]);
    benchmark::DoNotOptimize(changes);
  }
}

// Two loads of the same text share nothing: every section and option is compared, and
// the diff is empty.
void BM_DiffIndependentCopies(benchmark::State& state) {
  const DiffData& d = data(static_cast<std::size_t>(state.range(0)));
  if (!d.error.empty()) return fail(state, d.error);
  if (!varnelle::diff(d.a, d.copy).empty()) fail(state, "two loads of one text differ");
  for (auto _ : state) {
    std::vector<varnelle::CPChange> changes = varnelle::diff(d.a, d.copy);
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same walk when the copy differs by one set: still linear, one change found.
void BM_DiffIndependentOneChange(benchmark::State& state) {
  const DiffData& d = data(static_cast<std::size_t>(state.range(0)));
  if (!d.error.empty()) return fail(state, d.error);
  const varnelle::CPChange change = varnelle::diff(d.a, d.edited[0]).at(0);
  const varnelle::ConfigParser other =
      varnelle::set(d.copy, change.section, change.option, *change.new_value).value();
  check_one_change(state, varnelle::diff(d.a, other));
  for (auto _ : state) {
    std::vector<varnelle::CPChange> changes = varnelle::diff(d.a, other);
    benchmark::DoNotOptimize(changes);
  }
}

BENCHMARK(BM_DiffShared)->Name("Diff/Shared")->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DiffIndependentCopies)
    ->Name("Diff/IndependentCopies")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffIndependentOneChange)
    ->Name("Diff/IndependentOneChange")
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnelle_bench
