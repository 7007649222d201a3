// Deterministic generator of realistic configuration text and of keys to look up in it.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelle_bench {

/// A small, fast, seedable generator (splitmix64), so that every run sees the same data.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept : state_(seed) {}
  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, n); n > 0.
  std::size_t below(std::size_t n) noexcept { return static_cast<std::size_t>(next() % n); }
  /// Uniform in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) noexcept { return lo + below(hi - lo + 1); }
  /// True with probability percent / 100.
  bool chance(unsigned percent) noexcept { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

/// Configuration text of about target_bytes bytes (it stops at the first line end at or past
/// the target): sections of about 100 options each, option names of 6 to 24 characters in
/// mixed case (letters, digits, "_", "-", ".") that are unique within their section even
/// after lower-casing, values of 8 to 80 characters (paths, URLs, numbers, words), about 5 %
/// comment lines and a few blank lines. The first section is "DEFAULT".
///
/// with_continuations = true gives the full dialect: about 10 % of the options carry one or
/// two indented continuation lines, separators mix "name = value", "name=value" and
/// "name: value", and comments start with "#" or ";".
/// with_continuations = false gives the portable variant that every peer reads (GKeyFile and
/// SimpleIni know neither continuation lines nor ":" separators, GKeyFile no ";" comments):
/// no continuation lines, "=" separators and "#" comments only. Values never hold "#", ";"
/// or "\", so no peer sees an inline comment or an escape.
std::string generate_config(std::size_t target_bytes, bool with_continuations, std::uint64_t seed = 1);

/// A (section, option) pair, the option name spelled as in the text (mixed case).
struct ConfigKey {
  std::string section;
  std::string option;
};

/// Every (section, option) of a text made by generate_config, in text order.
std::vector<ConfigKey> all_keys(std::string_view text);

/// count keys drawn at random (with repetition, deterministically) from all_keys(text).
std::vector<ConfigKey> pick_keys(std::string_view text, std::size_t count, std::uint64_t seed = 7);

/// count distinct option names of the generator's kind (mixed case, unique after
/// lower-casing), each with a value, for building structures of a chosen size directly.
std::vector<std::pair<std::string, std::string>> generate_options(std::size_t count, std::uint64_t seed = 3);

/// A value of the generator's kind (8 to 80 characters).
std::string generate_value(Rng& rng);

/// ASCII lower-casing, the transform the benchmarks' parsers apply to generated names.
std::string ascii_lower(std::string_view s);

}  // namespace varnelle_bench
