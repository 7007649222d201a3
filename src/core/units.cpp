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

// A fraction's numerator times a unit's factor, which may pass 2^64 before its division.
__extension__ using Wide = unsigned __int128;

// A decimal number at text[i] ("12", "1.5"), advancing i: `whole` and the fraction's
// digits as a numerator over `denominator` (1 without a fraction). Digits of the fraction
// past the eighteenth are read and dropped, being far below any unit's precision;
// overflow when the whole part passes 2^64-1.
struct Number {
  std::uint64_t whole = 0;
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  bool fraction() const noexcept { return denominator != 1; }
  // The number times `factor`, rounded down, into `out`; false when that passes 2^64-1.
  // Only a fraction's product needs more than 64 bits on the way.
  bool times(std::uint64_t factor, std::uint64_t& out) const noexcept {
    if (__builtin_mul_overflow(whole, factor, &out)) return false;
    if (numerator == 0) return true;
    const Wide part = Wide{numerator} * factor / denominator;  // below factor
    return !__builtin_add_overflow(out, static_cast<std::uint64_t>(part), &out);
  }
};

Reading read_number(std::string_view text, std::size_t& i, Number& n) noexcept {
  if (i >= text.size() || !is_digit(text[i])) return Reading::bad;
  n = Number{};
  bool overflow = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (n.whole > (UINT64_MAX - digit) / 10) overflow = true;
    n.whole = n.whole * 10 + digit;
  }
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (n.denominator > 100'000'000'000'000'000 / 10) continue;
      n.numerator = n.numerator * 10 + static_cast<std::uint64_t>(text[i] - '0');
      n.denominator *= 10;
    }
  }
  return overflow ? Reading::overflow : Reading::ok;
}

struct Unit {
  std::string_view name;
  std::uint64_t factor;
};

constexpr std::uint64_t ns_per_second = 1'000'000'000;
constexpr std::uint64_t ns_per_day = 86400 * ns_per_second;
// systemd's units and meanings: "m" is minutes and "M" months (30.44 days), a year is
// 365.25 days; names compared exactly, as systemd compares them.
constexpr std::array<Unit, 32> duration_units = {{
    // The short names first, as most texts write them.
    {"s", ns_per_second},
    {"min", 60 * ns_per_second},
    {"ms", 1'000'000},
    {"h", 3600 * ns_per_second},
    {"m", 60 * ns_per_second},
    {"d", ns_per_day},
    {"us", 1'000},
    {"ns", 1},
    {"w", 7 * ns_per_day},
    {"M", 2'629'800 * ns_per_second},
    {"y", 31'557'600 * ns_per_second},
    {"sec", ns_per_second},
    {"second", ns_per_second},
    {"seconds", ns_per_second},
    {"minute", 60 * ns_per_second},
    {"minutes", 60 * ns_per_second},
    {"hr", 3600 * ns_per_second},
    {"hour", 3600 * ns_per_second},
    {"hours", 3600 * ns_per_second},
    {"day", ns_per_day},
    {"days", ns_per_day},
    {"week", 7 * ns_per_day},
    {"weeks", 7 * ns_per_day},
    {"month", 2'629'800 * ns_per_second},
    {"months", 2'629'800 * ns_per_second},
    {"year", 31'557'600 * ns_per_second},
    {"years", 31'557'600 * ns_per_second},
    {"nsec", 1},
    {"usec", 1'000},
    {"\xC2\xB5s", 1'000},  // MICRO SIGN
    {"\xCE\xBCs", 1'000},  // GREEK SMALL LETTER MU
    {"msec", 1'000'000},
}};

// A name of up to eight bytes as one number, so that a lookup compares numbers, not texts;
// 0 for a longer name, which no unit has.
constexpr std::uint64_t packed(std::string_view name) noexcept {
  if (name.size() > 8) return 0;
  std::uint64_t out = 0;
  for (char c : name) out = out << 8 | static_cast<unsigned char>(c);
  return out;
}

constexpr std::array<std::uint64_t, duration_units.size()> packed_units = [] {
  std::array<std::uint64_t, duration_units.size()> out{};
  for (std::size_t i = 0; i < duration_units.size(); ++i) out[i] = packed(duration_units[i].name);
  return out;
}();

const Unit* find_duration_unit(std::string_view name) noexcept {
  const std::uint64_t key = packed(name);
  if (key == 0) return nullptr;
  for (std::size_t i = 0; i < packed_units.size(); ++i)
    if (packed_units[i] == key) return &duration_units[i];
  return nullptr;
}

// A unit's characters: ASCII letters, and the bytes of a non-ASCII one ("µs").
constexpr bool in_unit(char c) noexcept {
  return is_letter(c) || static_cast<unsigned char>(c) >= 0x80;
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
    Number count;
    const Reading digits = read_number(text, i, count);
    if (digits == Reading::bad) return Reading::bad;
    if (digits == Reading::overflow) overflow = true;
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t unit_begin = i;
    while (i < text.size() && in_unit(text[i])) ++i;
    const Unit* unit = find_duration_unit(text.substr(unit_begin, i - unit_begin));
    if (!unit) return Reading::bad;
    std::uint64_t part = 0;
    if (!overflow && (!count.times(unit->factor, part) || __builtin_add_overflow(total, part, &total) ||
                      total > static_cast<std::uint64_t>(INT64_MAX)))
      overflow = true;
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
  Number count;
  const Reading digits = read_number(text, i, count);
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
  // A fraction of a unit ("1.5G") is rounded down to whole bytes; bytes have none.
  if (count.fraction() && power == 0) return Reading::bad;
  if (digits == Reading::overflow) return Reading::overflow;
  if (!count.times(std::uint64_t{1} << (10 * power), bytes)) return Reading::overflow;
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
  return "expected a duration (numbers with units: ns, us, ms, s, m or min, h, d, w, M for months, y; as "
         "30s, "
         "2h30m or 1.5s)";
}

Text whole_duration_problem(std::string_view unit) {
  return "it is not a whole number of " + Text(unit);
}

Text size_problem() {
  return "expected a size (a whole number of bytes, or a number of K, M, G, T or P: 512K, 1.5G)";
}

}  // namespace detail

}  // namespace varnelle
