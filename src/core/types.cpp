// Error values and their renderings, quoted literals, lower-casing and emptyCP.
// SPDX-License-Identifier: MIT
#include <varnelle/types.hpp>
#include <varnelle/varnelle.hpp>

#include <cstdint>
#include <cstring>
#include <ostream>

#include "detail.hpp"
#include "utf8.hpp"

namespace varnelle {

CPErrorData ParseError(Text text) {
  return {CPErrorKind::ParseError, std::move(text)};
}
CPErrorData SectionAlreadyExists(Text section) {
  return {CPErrorKind::SectionAlreadyExists, std::move(section)};
}
CPErrorData NoSection(Text section) {
  return {CPErrorKind::NoSection, std::move(section)};
}
CPErrorData NoOption(Text option) {
  return {CPErrorKind::NoOption, std::move(option)};
}
CPErrorData OtherProblem(Text message) {
  return {CPErrorKind::OtherProblem, std::move(message)};
}
CPErrorData InterpolationError(Text message) {
  return {CPErrorKind::InterpolationError, std::move(message)};
}

CPErrorInfo noMsg() {
  return {OtherProblem(Text()), Text()};
}
CPErrorInfo strMsg(std::string_view message) {
  return {OtherProblem(Text(message)), Text()};
}

Text formatSO(std::string_view section, std::string_view option) {
  Text out;
  out.reserve(section.size() + option.size() + 3);
  out += '(';
  out += section;
  out += '/';
  out += option;
  out += ')';
  return out;
}

void append_hex_escape(Text& out, char kind, std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += '\\';
  out += kind;
  out += '{';
  while (n > 0) out += buf[--n];
  out += '}';
}

namespace detail {
Text quoted_character(std::string_view rest) {
  return varnelle::quoted(rest.substr(0, utf8_step(rest, 0).length));
}
}  // namespace detail

Text quoted(std::string_view text) {
  Text out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Step step = detail::utf8_step(text, i);
    i += step.length;
    if (!step.valid) {
      append_hex_escape(out, 'x', step.code_point);
      continue;
    }
    switch (step.code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (step.code_point >= 0x20 && step.code_point <= 0x7E) {
          out += static_cast<char>(step.code_point);
        } else {
          append_hex_escape(out, 'u', step.code_point);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view kind_name(CPErrorKind kind) noexcept {
  switch (kind) {
    case CPErrorKind::ParseError:
      return "ParseError";
    case CPErrorKind::SectionAlreadyExists:
      return "SectionAlreadyExists";
    case CPErrorKind::NoSection:
      return "NoSection";
    case CPErrorKind::NoOption:
      return "NoOption";
    case CPErrorKind::OtherProblem:
      return "OtherProblem";
    case CPErrorKind::InterpolationError:
      return "InterpolationError";
  }
  return "UnknownError";
}

Text to_string(const CPErrorData& error, int precedence) {
  Text out;
  const bool wrap = precedence > 10;
  if (wrap) out += '(';
  out += kind_name(error.kind);
  out += ' ';
  out += varnelle::quoted(error.text);
  if (wrap) out += ')';
  return out;
}

Text to_string(std::span<const CPErrorData> errors) {
  Text out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ',';
    out += to_string(errors[i], 0);
  }
  out += ']';
  return out;
}

Text to_string(const CPErrorInfo& error) {
  if (error.location.empty()) return to_string(error.data);
  return error.location + ": " + to_string(error.data);
}

std::ostream& operator<<(std::ostream& out, const CPErrorData& error) {
  return out << to_string(error);
}
std::ostream& operator<<(std::ostream& out, const CPErrorInfo& error) {
  return out << to_string(error);
}

// ---------------------------------------------------------------------------------------
// Lower-casing

namespace detail {

bool lowercase_ascii(std::string_view text, char* out) noexcept {
  // Eight bytes at a time. Bytes below 0x80 cannot carry into their neighbours here: the
  // high bit of a byte ends up set in `from_a` when it is "A" or above, in `after_z` when
  // above "Z"; their difference marks exactly the upper-case letters.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto lower_word = [](std::uint64_t word) {
    const std::uint64_t from_a = word + ones * (0x80 - 'A');
    const std::uint64_t after_z = word + ones * (0x80 - 'Z' - 1);
    return word | (((from_a ^ after_z) & highs) >> 2);
  };
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, out += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & highs) return false;
    word = lower_word(word);
    std::memcpy(out, &word, 8);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    if (word & highs) return false;
    word = lower_word(word);
    std::memcpy(out, &word, n);
  }
  return true;
}

bool is_lowercase_fixed_point(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    i += step.length;
    if (step.code_point < 0x80) {
      if (static_cast<unsigned>(step.code_point - 'A') < 26u) return false;
    } else if (step.valid && lowercase(step.code_point) != step.code_point) {
      return false;
    }
  }
  return true;
}

bool is_builtin_lowercase(const CPOptionXform& xform) noexcept {
  using Fn = Text (*)(std::string_view);
  const Fn* target = xform.target<Fn>();
  return target && *target == static_cast<Fn>(&lowercase);
}

}  // namespace detail

Text lowercase(std::string_view text) {
  Text out(text.size(), '\0');
  if (detail::lowercase_ascii(text, out.data())) return out;
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Step step = detail::utf8_step(text, i);
    if (!step.valid) {
      out += text[i];  // not UTF-8: passes through unchanged
    } else if (step.code_point < 0x80) {
      const auto c = static_cast<char>(step.code_point);
      out += static_cast<unsigned>(c - 'A') < 26u ? static_cast<char>(c + 32) : c;
    } else {
      detail::encode_utf8(out, lowercase(step.code_point));
    }
    i += step.length;
  }
  return out;
}

ConfigParser emptyCP() {
  ConfigParser cp{CPContent().set(Text(default_section), CPOptionMap()),
                  static_cast<Text (*)(std::string_view)>(&lowercase), &defdefaulthandler, true,
                  &simpleAccess};
  return cp;
}

}  // namespace varnelle
