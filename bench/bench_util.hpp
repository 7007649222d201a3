// Shared pieces of the benchmark program: input sizes, cached generated texts, counters.
// SPDX-License-Identifier: MIT
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <varnelle/varnelle.hpp>

namespace varnelle_bench {

/// A named input size; the name ends every benchmark name that uses it, so filters can
/// pick sizes ("/4KB$").
struct SizeCase {
  const char* label;
  std::size_t bytes;
};
inline constexpr SizeCase k4KB{"4KB", std::size_t{4} << 10};
inline constexpr SizeCase k6KB{"6.5KB", std::size_t{6656}};
inline constexpr SizeCase k1MB{"1MB", std::size_t{1} << 20};
inline constexpr SizeCase k10MB{"10MB", std::size_t{10} << 20};
inline constexpr SizeCase k100MB{"100MB", std::size_t{100} << 20};

/// The generated text of that size, made once per run and kept (a 100 MB text takes a
/// while to make). full = with continuation lines and the full dialect; otherwise the
/// portable variant every peer reads.
const std::string& config_text(std::size_t bytes, bool full);

/// The message of an error result, for SkipWithError.
std::string error_text(const varnelle::CPErrorInfo& e);

/// Marks the benchmark as failed with a message (SkipWithError wants a C string).
void fail(benchmark::State& state, const std::string& message);

/// Iterations to use for 100 MB cases, whose setup alone takes seconds.
inline constexpr benchmark::IterationCount huge_iterations = 3;

/// A fixed-size ring of items cycled through by the timed loops: the mask makes the index
/// cheap, and 4096 keys defeat a branch predictor learning one path.
inline constexpr std::size_t ring_size = 4096;

}  // namespace varnelle_bench
