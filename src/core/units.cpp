// Durations and sizes in their textual forms ("1h30min", "512K"), read and written alike by
// the typed lookups and by schemas.
// SPDX-License-Identifier: MIT
#include "units.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <varnelle/varnelle.hpp>

#include "ascii.hpp"

namespace varnelle {

namespace {

using detail::ascii_lower;
using detail::equal_ignoring_case;
using detail::is_blank;
using detail::is_digit;
using detail::is_letter;

using Reading = detail::UnitReading;

// A whole decimal number at text[i], advancing i; overflow when it passes 2^64-1.
Reading read_digits(std::string_view text, std::size_t& i, std::uint64_t& value) noexcept {
  if (i >= text.size() || !is_digit(text[i])) return Reading::bad;
  value = 0;
  bool overflow = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  return overflow ? Reading::overflow : Reading::ok;
}

struct Unit {
  std::string_view name;
  std::uint64_t factor;
};

constexpr std::uint64_t ns_per_second = 1'000'000'000;
constexpr std::array<Unit, 17> duration_units = {{
    {"ns", 1},
    {"us", 1'000},
    {"ms", 1'000'000},
    {"s", ns_per_second},
    {"sec", ns_per_second},
    {"second", ns_per_second},
    {"seconds", ns_per_second},
    {"min", 60 * ns_per_second},
    {"minute", 60 * ns_per_second},
    {"minutes", 60 * ns_per_second},
    {"h", 3600 * ns_per_second},
    {"hour", 3600 * ns_per_second},
    {"hours", 3600 * ns_per_second},
    {"d", 86400 * ns_per_second},
    {"day", 86400 * ns_per_second},
    {"days", 86400 * ns_per_second},
    {"w", 7 * 86400 * ns_per_second},
}};
constexpr std::array<Unit, 2> more_duration_units = {
    {{"week", 7 * 86400 * ns_per_second}, {"weeks", 7 * 86400 * ns_per_second}}};

const Unit* find_duration_unit(std::string_view name) noexcept {
  for (const Unit& u : duration_units)
    if (u.name == name) return &u;
  for (const Unit& u : more_duration_units)
    if (u.name == name) return &u;
  return nullptr;
}

}  // namespace

namespace detail {

Reading read_duration(std::string_view text, std::int64_t& ns) noexcept {
  text = trim_blanks(text);
  if (text == "0") {
    ns = 0;
    return Reading::ok;
  }
  if (text.empty()) return Reading::bad;
  std::uint64_t total = 0;
  bool overflow = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint64_t count = 0;
    const Reading digits = read_digits(text, i, count);
    if (digits == Reading::bad) return Reading::bad;
    if (digits == Reading::overflow) overflow = true;
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t unit_begin = i;
    while (i < text.size() && is_letter(text[i])) ++i;
    const Unit* unit = find_duration_unit(text.substr(unit_begin, i - unit_begin));
    if (!unit) return Reading::bad;
    if (count > (static_cast<std::uint64_t>(INT64_MAX) - total) / unit->factor) overflow = true;
    if (!overflow) total += count * unit->factor;
    while (i < text.size() && is_blank(text[i])) ++i;
  }
  if (overflow) return Reading::overflow;
  ns = static_cast<std::int64_t>(total);
  return Reading::ok;
}

constexpr std::array<char, 6> size_units = {'b', 'k', 'm', 'g', 't', 'p'};

Reading read_size(std::string_view text, std::uint64_t& bytes) noexcept {
  text = trim_blanks(text);
  std::size_t i = 0;
  std::uint64_t count = 0;
  const Reading digits = read_digits(text, i, count);
  if (digits == Reading::bad) return Reading::bad;
  while (i < text.size() && is_blank(text[i])) ++i;
  std::string_view unit = text.substr(i);
  std::size_t power = 0;
  if (!unit.empty()) {
    // "K" and "KiB" alike; "B" alone is bytes, but "KB" is refused as ambiguous.
    if (unit.size() == 3 && equal_ignoring_case(unit.substr(1), "ib") && ascii_lower(unit[0]) != 'b') {
      unit = unit.substr(0, 1);
    }
    if (unit.size() != 1) return Reading::bad;
    const char letter = ascii_lower(unit[0]);
    const auto it = std::find(size_units.begin(), size_units.end(), letter);
    if (it == size_units.end()) return Reading::bad;
    power = static_cast<std::size_t>(it - size_units.begin());
  }
  if (digits == Reading::overflow) return Reading::overflow;
  for (std::size_t p = 0; p < power; ++p) {
    if (count > UINT64_MAX / 1024) return Reading::overflow;
    count *= 1024;
  }
  bytes = count;
  return Reading::ok;
}

}  // namespace detail

using detail::read_duration;
using detail::read_size;
using Reading = detail::UnitReading;

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) noexcept {
  std::int64_t ns = 0;
  if (read_duration(text, ns) != Reading::ok) return std::nullopt;
  return std::chrono::nanoseconds(ns);
}

std::optional<std::uint64_t> parse_size(std::string_view text) noexcept {
  std::uint64_t bytes = 0;
  if (read_size(text, bytes) != Reading::ok) return std::nullopt;
  return bytes;
}

Text format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  if (ns == 0) return "0";
  static constexpr std::array<Unit, 8> largest_first = {{{"w", 7 * 86400 * ns_per_second},
                                                         {"d", 86400 * ns_per_second},
                                                         {"h", 3600 * ns_per_second},
                                                         {"min", 60 * ns_per_second},
                                                         {"s", ns_per_second},
                                                         {"ms", 1'000'000},
                                                         {"us", 1'000},
                                                         {"ns", 1}}};
  const std::uint64_t magnitude =
      ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  for (const Unit& u : largest_first) {
    if (magnitude % u.factor == 0) {
      Text out = ns < 0 ? "-" : "";
      out += std::to_string(magnitude / u.factor);
      out += u.name;
      return out;
    }
  }
  return std::to_string(ns) + "ns";
}

Text format_size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 6> names = {"", "K", "M", "G", "T", "P"};
  std::size_t power = 0;
  while (bytes != 0 && power + 1 < names.size() && bytes % 1024 == 0) {
    bytes /= 1024;
    ++power;
  }
  return std::to_string(bytes) + Text(names[power]);
}

namespace detail {

Text duration_problem() {
  return "expected a duration (a whole number and a unit: ns, us, ms, s, min, h, d, w; as 30s or 1h30min)";
}

Text whole_duration_problem(std::string_view unit) {
  return "it is not a whole number of " + Text(unit);
}

Text size_problem() {
  return "expected a size (a whole number of bytes, or of K, M, G, T or P: 512K, 10M)";
}

}  // namespace detail

}  // namespace varnelle
