// The textual forms of floating-point values: shortest round-trip output and locale-free
// reading of a whole trimmed text.
// SPDX-License-Identifier: MIT
#include <varnelle/varnelle.hpp>

#include <charconv>
#include <cmath>
#include <new>
#include <string>
#if defined(__GLIBCXX__) && defined(__GLIBC__)
#include <locale.h>
#include <stdlib.h>
#endif

namespace varnelle {

namespace detail {
namespace {
template <class F>
Text render_float(F v) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Text(buf, r.ptr);
}
template <class F>
std::optional<F> parse_float_whole(std::string_view s) noexcept {
  s = trim_ascii_space(s);
  F v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

Text number_problem(std::string_view whole, bool floating, bool is_signed, std::string_view range) {
  const std::string_view s = trim_ascii_space(whole);
  if (s.empty()) return "the value is empty";
  if (s[0] == '+') return "a leading \"+\" is not accepted";
  std::string_view digits = s;
  const bool negative = s[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.size() > 1 && digits[0] == '0' &&
      std::string_view("xXbBoO").find(digits[1]) != std::string_view::npos) {
    Text out = "only decimal numbers are read, without a \"0";
    out += digits[1];
    out += "\" prefix";
    return out;
  }
  const auto only = [&](std::string_view allowed) {
    return !digits.empty() && digits.find_first_not_of(allowed) == std::string_view::npos;
  };
  if (!floating) {
    if (only("0123456789")) {
      if (negative && !is_signed) return "negative values are not accepted";
      return "it is out of range " + Text(range);
    }
    if (only("0123456789.eE+-") && digits.find_first_of("0123456789") != std::string_view::npos)
      return "an integer has no fraction or exponent";
    return "expected a decimal integer";
  }
  double v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
    return "it is out of range " + Text(range);
  return "expected a decimal number";
}

Text render_floating(float v) {
  return render_float(v);
}
Text render_floating(double v) {
  return render_float(v);
}
Text render_floating(long double v) {
  return render_float(v);
}
std::optional<float> parse_float(std::string_view s) noexcept {
  return parse_float_whole<float>(s);
}
std::optional<double> parse_double(std::string_view s) noexcept {
  return parse_float_whole<double>(s);
}
std::optional<long double> parse_long_double(std::string_view s) noexcept {
  s = trim_ascii_space(s);
  long double v{};
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc()) return v;
#if defined(__GLIBCXX__) && defined(__GLIBC__)
  // libstdc++ reads long double through strtold and reports every result that strtold
  // flags with ERANGE as out of range, subnormal ones included, so a subnormal value
  // that to_chars wrote would not read back. The whole text has already matched the
  // grammar; read it again in the "C" locale and keep a finite non-zero result.
  if (r.ec == std::errc::result_out_of_range) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return std::nullopt;
    try {
      const std::string text(s);  // strtold_l wants a terminated string
      char* stop = nullptr;
      const long double w = strtold_l(text.c_str(), &stop, c_locale);
      if (stop == text.c_str() + text.size() && w != 0 && std::isfinite(w)) return w;
    } catch (const std::bad_alloc&) {
    }
  }
#endif
  return std::nullopt;
}
}  // namespace detail

}  // namespace varnelle
