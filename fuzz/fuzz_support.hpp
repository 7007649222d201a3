// Helpers shared by the fuzz targets: property checks that report and trap, and small
// independent models of the format used as oracles.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/varnelle.hpp>

/// Checks a property; the description and the detail are built only when it fails.
#define FUZZ_CHECK(cond, ...) ((cond) ? void() : ::varnelle_fuzz::fail_at(__FILE__, __LINE__, __VA_ARGS__))
#define FUZZ_FAIL(...) ::varnelle_fuzz::fail_at(__FILE__, __LINE__, __VA_ARGS__)

namespace varnelle_fuzz {

using varnelle::Text;

/// Prints a broken property with its place, then aborts so that libFuzzer (or the replay
/// driver) stops and keeps the input.
[[noreturn]] inline void fail_at(const char* file, int line, std::string_view what,
                                 std::string_view detail = {}) {
  std::fprintf(stderr, "\n*** property broken at %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

/// The literal form of a text (varnelle::quoted, named so that std::quoted cannot be
/// found instead).
inline Text lit(std::string_view s) {
  return varnelle::quoted(s);
}

inline Text show(const varnelle::CPErrorInfo& e) {
  return varnelle::to_string(e);
}

template <class T>
Text show(const varnelle::CPResult<T>& r) {
  if (!r) return "error " + varnelle::to_string(r.error());
  if constexpr (std::is_same_v<T, Text>) {
    return "text " + lit(*r);
  } else {
    return "a value";
  }
}

/// Every option and value of a content, for failure reports.
inline Text show(const varnelle::CPContent& content) {
  Text out;
  for (const auto& [section, options] : content) {
    out += "[" + lit(section) + "]\n";
    for (const auto& [name, value] : options) out += "  " + lit(name) + " = " + lit(value) + "\n";
  }
  return out;
}

/// Whether the bytes are valid UTF-8: no overlong form, no surrogate, nothing above
/// U+10FFFF, nothing truncated. Written here rather than taken from the library so the
/// two can disagree.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

/// Number of code points, a byte that does not start valid UTF-8 counting as one.
inline int code_points(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

inline bool blank(char c) {
  return c == ' ' || c == '\t';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

/// Whether to_string of this content reads back as the same content: none of the lossy
/// cases of the written form applies (a section name that is empty or holds "]", CR or LF;
/// an option name that is empty, holds ":", "=", CR or LF, or starts with a blank, "#",
/// ";" or "["; blanks at the ends of a name or of any line of a value; a line after the
/// first of a value that is empty, only blanks or starts with "#" or ";"; a CR in a
/// value; text that is not valid UTF-8). "DEFAULT" without options is not written, which
/// reading into a parser that has it gives back.
inline bool carriable(const varnelle::CPContent& content) {
  for (const auto& [section, options] : content) {
    if (section.empty() || section.find_first_of("]\r\n") != Text::npos || trim(section) != section ||
        !valid_utf8(section))
      return false;
    for (const auto& [name, value] : options) {
      if (name.empty() || name.find_first_of(":=\r\n") != Text::npos || trim(name) != name ||
          name.front() == '#' || name.front() == ';' || name.front() == '[' || !valid_utf8(name))
        return false;
      if (value.find('\r') != Text::npos || !valid_utf8(value)) return false;
      std::string_view rest = value;
      bool first = true;
      for (;;) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (trim(line) != line) return false;
        if (!first && (line.empty() || line.front() == '#' || line.front() == ';')) return false;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
        first = false;
      }
    }
  }
  return true;
}

/// emptyCP with option names kept exactly as written.
inline varnelle::ConfigParser identity_cp() {
  varnelle::ConfigParser cp = varnelle::emptyCP();
  cp.optionxform = [](std::string_view s) { return Text(s); };
  return cp;
}

inline constexpr std::string_view bom = "\xEF\xBB\xBF";

/// The lines of a text without their line ends (LF, CR LF, lone CR), a leading byte
/// order mark left out, as the tokenizer counts them.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

/// Whether a position names a character of these lines, or the place just after a line's
/// last one.
inline bool inside(const varnelle::CPPosition& at, const std::vector<std::string_view>& lines) {
  return at.line >= 1 && at.line <= static_cast<int>(lines.size()) && at.column >= 1 &&
         at.column <= code_points(lines[static_cast<std::size_t>(at.line - 1)]) + 1;
}

/// Reads the input as a sequence of fields: bytes up to each separator byte.
class Fields {
 public:
  Fields(std::string_view data, char separator) : data_(data), sep_(separator) {}
  bool done() const { return pos_ > data_.size(); }
  std::string_view next() {
    if (done()) return {};
    const std::size_t stop = std::min(data_.find(sep_, pos_), data_.size());
    const std::string_view field = data_.substr(pos_, stop - pos_);
    pos_ = stop + 1;
    return field;
  }

 private:
  std::string_view data_;
  char sep_;
  std::size_t pos_ = 0;
};

}  // namespace varnelle_fuzz
