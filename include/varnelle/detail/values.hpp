// Internals of <varnelle/varnelle.hpp>'s templates: textual forms and typed reads.
// Not an interface of its own.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include <varnelle/types.hpp>

namespace varnelle {

[[nodiscard]] CPResult<Text> simpleAccess(const ConfigParser& cp, std::string_view section,
                                          std::string_view option);

namespace detail {
/// The value without ASCII white space (space, tab, LF, VT, FF, CR) at either end.
constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}
template <class T>
concept text_integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
    !std::same_as<T, signed char> && !std::same_as<T, unsigned char>;
Text render_floating(float v);
Text render_floating(double v);
Text render_floating(long double v);
std::optional<float> parse_float(std::string_view s) noexcept;
std::optional<double> parse_double(std::string_view s) noexcept;
std::optional<long double> parse_long_double(std::string_view s) noexcept;

// Whether accessor holds simpleAccess itself, which access then calls directly.
inline bool is_simple_access(const CPAccessor& accessor) noexcept {
  using Fn = CPResult<Text> (*)(const ConfigParser&, std::string_view, std::string_view);
  const Fn* target = accessor.target<Fn>();
  return target && *target == static_cast<Fn>(&simpleAccess);
}

// The raw value through the parser's accessfunc. A parser assembled without one reads as
// if it held simpleAccess, rather than throwing std::bad_function_call; the plain accessor
// is called directly, not through the std::function.
inline CPResult<Text> access(const ConfigParser& cp, std::string_view section, std::string_view option) {
  if (!cp.accessfunc || is_simple_access(cp.accessfunc)) return simpleAccess(cp, section, option);
  return cp.accessfunc(cp, section, option);
}

/// "(from MIN to MAX)" for an arithmetic type.
template <class T>
Text number_range() {
  Text out = "(from ";
  char buf[64];
  if constexpr (std::is_floating_point_v<T>) {
    out += "-";
    auto r = std::to_chars(buf, buf + sizeof buf, std::numeric_limits<T>::max());
    out.append(buf, r.ptr);
    out += " to ";
    out.append(buf, r.ptr);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, std::numeric_limits<T>::min());
    out.append(buf, r.ptr);
    out += " to ";
    r = std::to_chars(buf, buf + sizeof buf, std::numeric_limits<T>::max());
    out.append(buf, r.ptr);
  }
  out += ")";
  return out;
}

/// Why a value is not a number of the described type ("" when no reason stands out).
Text number_problem(std::string_view whole, bool floating, bool is_signed, std::string_view range);

/// (ParseError "couldn't parse value V from (section/option)" at "genericget", or "bool" in
/// place of "value" at "getbool"), with the conversion's facts.
CPErrorInfo conversion_failure(std::string_view location, std::string_view raw, std::string_view section,
                               std::string_view option);
}  // namespace detail

}  // namespace varnelle

#endif  // C++20
