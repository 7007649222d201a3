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
