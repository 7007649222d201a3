// Fuzzes typed retrieval: a value read as a boolean and as int, long long, unsigned and
// double, against models of the boolean words and of decimal numerals, with setshow then
// get reading back what was written.
//
// Input: a flags byte (accessor, spelling of the option name), then the value.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <varnelle/varnelle.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle_fuzz;

namespace {

// Checks typed reads of one fuzzed option against independent models of what its text should mean.
// The entry point stores the value in a fresh configuration, picks an accessor, and reads the raw
// text once. That raw result goes to the boolean, integer and double checks. Each one demands the
// accessor's own error if the read failed, and otherwise works out from the text whether the typed
// read should succeed. Values that read successfully are also written to a second option and read
// back.
bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal numeral with an optional leading "-" (signed types only), in range.
template <class T>
std::optional<T> model_integer(std::string_view s) {
  s = trim_space(s);
  bool negative = false;
  // For an unsigned T the minus stays in s and fails the digit test, so "-0" is a numeral for int
  // but not for unsigned.
  if (std::numeric_limits<T>::is_signed && !s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // Without this, blank text or a lone "-" would pass the loop untouched and count as zero.
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so magnitude cannot wrap. With a 64-bit maximum of
    // 18446744073709551615, the prefix 1844674407370955161 may take a final 5 but not a 6.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  const auto max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  }
  // The negative range reaches one further than the positive: a 32-bit int admits 2147483648 here
  // but not above.
  if (magnitude > max + 1) return std::nullopt;
  if (magnitude == 0) return T{0};
  // The lowest long long has a magnitude that long long cannot hold, so one is taken off before
  // negating and again after. Zero has already returned, which keeps magnitude - 1 from wrapping.
  return static_cast<T>(-static_cast<long long>(magnitude - 1) - 1);
}

// Whether s is a plain decimal floating-point numeral: -?(d+(.d*)?|.d+)([eE][+-]?d+)?
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  // Advances the shared i past a run of digits and returns its length, which may be zero.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point suffice: "5." and ".5" pass, "." and "-" do not.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover text disqualifies the numeral: "0x1" stops at index 1 of 3.
  return i == s.size();
}

// Comparing bytes tells -0.0 from 0.0, which == would not; NaNs match whatever their payload.
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return same(a, b);
  } else {
    return a == b;
  }
}

template <class T>
void check_setshow(const ConfigParser& cp, const T& v) {
  const CPResult<ConfigParser> written = setshow(cp, "web", "out", v);
  FUZZ_CHECK(written.has_value(), "setshow into an existing section");
  const CPResult<T> back = get<T>(*written, "web", "out");
  // For a double this demands the identical bits back, so the rendering must keep full precision
  // and the sign of zero.
  FUZZ_CHECK(back.has_value() && same_value(*back, v), "setshow then get gives the value back",
             "rendered " + lit(*get(*written, "web", "out")));
}

// The message quotes the raw text untrimmed and the option as the caller spelled it.
Text parse_failure(std::string_view raw, std::string_view option) {
  return "couldn't parse value " + Text(raw) + " from " + formatSO("web", option);
}

template <class T>
void check_integer(const ConfigParser& cp, const CPResult<Text>& raw, std::string_view option) {
  const CPResult<T> got = get<T>(cp, "web", option);
  if (!raw) {
    FUZZ_CHECK(!got && got.error() == raw.error(), "the accessor's error passes through unchanged");
    return;
  }
  const std::optional<T> expected = model_integer<T>(*raw);
  if (expected) {
    FUZZ_CHECK(got.has_value() && *got == *expected, "a decimal numeral in range reads", lit(*raw));
    check_setshow(cp, *got);
  } else {
    FUZZ_CHECK(!got, "anything but one decimal numeral in range fails", lit(*raw));
    FUZZ_CHECK((got.error() == CPErrorInfo{ParseError(parse_failure(*raw, option)), "genericget"}),
               "genericget's error", show(got.error()));
  }
}

void check_double(const ConfigParser& cp, const CPResult<Text>& raw, std::string_view option) {
  const CPResult<double> got = get<double>(cp, "web", option);
  if (!raw) {
    FUZZ_CHECK(!got && got.error() == raw.error(), "the accessor's error passes through unchanged");
    return;
  }
  // strtod needs a terminated string, which a view does not promise. Trailing space is trimmed so
  // that end can be compared with the text's end.
  const Text t(trim_space(*raw));
  if (got) {
    // strtod reads a superset of the accepted form; it must agree on what was accepted.
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(t.c_str(), &end);
    // On empty text strtod leaves end at the start, which is also the text's end, hence the
    // separate emptiness test.
    FUZZ_CHECK(end == t.c_str() + t.size() && !t.empty(), "an accepted double is one whole numeral",
               lit(*raw));
    FUZZ_CHECK(same(d, *got) || (std::isnan(d) && std::isnan(*got)), "an accepted double has strtod's value",
               lit(*raw));
    check_setshow(cp, *got);
  } else {
    FUZZ_CHECK((got.error() == CPErrorInfo{ParseError(parse_failure(*raw, option)), "genericget"}),
               "genericget's error", show(got.error()));
    // Refusing other forms that strtod reads, such as hexadecimal or "inf", is allowed; a plain
    // decimal may be refused only when strtod reports a range error, as for 1e999.
    if (plain_decimal(t)) {
      // strtod does not clear errno on success, so an old ERANGE would hide a wrong refusal.
      errno = 0;
      const double d = std::strtod(t.c_str(), nullptr);
      FUZZ_CHECK(errno == ERANGE, "a plain decimal numeral in range reads", lit(*raw));
      (void)d;
    }
  }
}

void check_bool(const ConfigParser& cp, const CPResult<Text>& raw, std::string_view option) {
  const CPResult<bool> got = getbool(cp, "web", option);
  FUZZ_CHECK(get<bool>(cp, "web", option) == got, "get<bool> is getbool");
  if (!raw) {
    FUZZ_CHECK(!got && got.error() == raw.error(), "the accessor's error passes through unchanged");
    return;
  }
  const Text word = lowercase(trim(*raw));
  std::optional<bool> expected;
  for (std::string_view w : {"1", "yes", "on", "enabled", "true"})
    if (word == w) expected = true;
  for (std::string_view w : {"0", "no", "off", "disabled", "false"})
    if (word == w) expected = false;
  if (expected) {
    FUZZ_CHECK(got.has_value() && *got == *expected, "a boolean word reads", lit(*raw));
    check_setshow(cp, *got);
  } else {
    // Quotes *raw rather than word, so the message keeps the original case and spacing.
    const Text message = "couldn't parse bool " + *raw + " from " + formatSO("web", option);
    FUZZ_CHECK((!got && got.error() == CPErrorInfo{ParseError(message), "getbool"}), "getbool's error",
               got ? "read as a boolean" : show(got.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);

  ConfigParser cp = emptyCP();
  cp = *add_section(cp, "web");
  cp = *set(cp, "web", "port", value);
  cp = *set(cp, "web", "flag", "yes");
  cp = *set(cp, "DEFAULT", "num", " 42 ");
  switch (flags & 3) {
    case 1:
      cp.accessfunc = interpolatingAccess(1);
      break;
    case 2:
      cp.accessfunc = interpolatingAccess(3);
      break;
    // Both 0 and 3 keep the accessor that emptyCP installed.
    default:
      break;
  }
  // The option as the caller writes it; the messages must name it so.
  const std::string_view option = (flags & 4) ? "Port" : "port";

  // The value was stored under "port", so with flags 4 the read goes through a differently cased
  // name.
  const CPResult<Text> raw = get(cp, "web", option);
  FUZZ_CHECK(raw == cp.accessfunc(cp, "web", option), "get<Text> is the accessor");
  if ((flags & 3) == 0) FUZZ_CHECK(raw.has_value() && *raw == value, "simpleAccess gives the stored value");

  check_bool(cp, raw, option);
  check_integer<int>(cp, raw, option);
  check_integer<long long>(cp, raw, option);
  check_integer<unsigned>(cp, raw, option);
  check_double(cp, raw, option);
  return 0;
}
