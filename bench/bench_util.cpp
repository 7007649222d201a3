// Shared pieces of the benchmark program: cached generated texts and error messages.
// SPDX-License-Identifier: MIT
#include "bench_util.hpp"

#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "generator.hpp"

namespace varnelle_bench {

const std::string& config_text(std::size_t bytes, bool full) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<const std::string>> cache;
  auto& slot = cache[{bytes, full}];
  if (!slot) slot = std::make_unique<const std::string>(generate_config(bytes, full));
  return *slot;
}

std::string error_text(const varnelle::CPErrorInfo& e) {
  std::ostringstream out;
  out << e;
  return out.str();
}

void fail(benchmark::State& state, const std::string& message) {
  state.SkipWithError(message.c_str());
}

}  // namespace varnelle_bench
