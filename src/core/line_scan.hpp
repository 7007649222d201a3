// The line scanner shared by the tokenizer and the direct loading path; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ascii.hpp"

namespace varnelle::detail {

/// What one line of configuration text is.
enum class LineKind {
  ignored,       // a comment line or an empty line
  section,       // "[name]" with an optional line tail; `first` is the raw name
  continuation,  // blanks, then text; `first` is the text without the leading blanks
  option,        // name, optionally a separator and the value; `first`, `second`
  error,         // fits no line kind; `error` and `error_at` say how and where
  unplaceable,   // never from the scanner: a token of a kind no line produces, which the
                 // structure grammar cannot place
};

/// How a line failed. The tokenizer turns these into its syntax errors.
enum class LineError {
  bad_start,        // the line starts with ":" or "=", which no line kind accepts
  no_name,          // "[" followed by "]", a line end or the end of the text
  no_bracket,       // "[name" running to the line end or the end of the text
  bad_tail,         // "[name]" followed, with no blank in between, by something else
  bad_tail_blanks,  // "[name]", blanks, then something that is not a line tail
};

struct ScannedLine {
  LineKind kind;
  LineError error;       // kind == error only
  const char* error_at;  // kind == error only: where the line stops fitting
  std::string_view first;
  std::string_view second;
  const char* eol;  // the line's end of line, or the end of the text
};

/// Reads configuration text one line at a time, without allocating. Lines end at LF, at
/// CR LF (one line end) and at a lone CR: old Mac files and mixed files then read the same
/// as Unix ones.
class LineScanner {
 public:
  explicit LineScanner(std::string_view text) noexcept
      : p_(text.data()), end_(text.data() + text.size()), next_cr_(search_cr(p_)) {}

  [[nodiscard]] bool done() const noexcept { return p_ == end_; }
  [[nodiscard]] const char* position() const noexcept { return p_; }

  /// Scans the line at the current position and moves past its end of line.
  /// Precondition: !done().
  ScannedLine next() noexcept {
    const char* const start = p_;
    const char* const eol = find_eol(start);
    ScannedLine line = classify(start, eol);
    line.eol = eol;
    if (eol == end_) {
      p_ = eol;
    } else if (*eol == '\r' && eol + 1 != end_ && eol[1] == '\n') {
      p_ = eol + 2;
    } else {
      p_ = eol + 1;
    }
    return line;
  }

 private:
  // The first LF or CR at or after p, or end_. The next CR is remembered between calls,
  // so a text without CR costs one search for it in all, and one for LF per line.
  const char* find_eol(const char* p) noexcept {
    if (next_cr_ < p) next_cr_ = search_cr(p);
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(next_cr_ - p));
    return lf ? static_cast<const char*>(lf) : next_cr_;
  }

  const char* search_cr(const char* p) const noexcept {
    if (p == end_) return end_;
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end_ - p));
    return cr ? static_cast<const char*>(cr) : end_;
  }

  // The first ":" or "=" in [p, end), or end. Names are short, but a word at a time
  // still beats a byte at a time over most of them.
  static const char* find_separator(const char* p, const char* end) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t ones = 0x0101010101010101ull;
      constexpr std::uint64_t highs = 0x8080808080808080ull;
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t colon = word ^ (ones * ':');
        const std::uint64_t equals = word ^ (ones * '=');
        // A byte's high bit is set where that byte is zero; bits above the first zero may
        // be set falsely, so only the lowest one counts.
        const std::uint64_t found = (((colon - ones) & ~colon) | ((equals - ones) & ~equals)) & highs;
        if (found) return p + (std::countr_zero(found) >> 3);
        p += 8;
      }
    }
    while (p != end && *p != ':' && *p != '=') ++p;
    return p;
  }

  static const char* skip_blanks(const char* p, const char* eol) noexcept {
    while (p != eol && is_blank(*p)) ++p;
    return p;
  }

  static ScannedLine make(LineKind kind) noexcept {
    return ScannedLine{kind, LineError::bad_start, nullptr, {}, {}, nullptr};
  }
  static ScannedLine fail(LineError error, const char* at) noexcept {
    return ScannedLine{LineKind::error, error, at, {}, {}, nullptr};
  }
  static std::string_view view(const char* b, const char* e) noexcept {
    return std::string_view(b, static_cast<std::size_t>(e - b));
  }

  // The kinds are tried in the order comment, empty, section, continuation, option; the
  // first character of the line decides which one can match, so no kind is ever re-run.
  ScannedLine classify(const char* p, const char* eol) const noexcept {
    if (p == eol) return make(LineKind::ignored);  // empty line
    switch (*p) {
      case ' ':
      case '\t': {
        const char* q = skip_blanks(p, eol);
        // A blank run, then a line end or a comment character: an empty or comment line,
        // even under an option, where it might have been meant as a continuation.
        if (q == eol || *q == '#' || *q == ';') return make(LineKind::ignored);
        ScannedLine line = make(LineKind::continuation);
        line.first = view(q, eol);
        return line;
      }
      case '#':
      case ';':
        return make(LineKind::ignored);
      case ':':
      case '=':
        return fail(LineError::bad_start, p);
      case '[': {
        const char* name = p + 1;
        if (name == eol || *name == ']') return fail(LineError::no_name, name);
        const void* found = std::memchr(name, ']', static_cast<std::size_t>(eol - name));
        if (!found) return fail(LineError::no_bracket, eol);
        const char* close = static_cast<const char*>(found);
        // The line tail: blanks, then a line end or a comment.
        const char* q = skip_blanks(close + 1, eol);
        if (q != eol && *q != '#' && *q != ';')
          return fail(q == close + 1 ? LineError::bad_tail : LineError::bad_tail_blanks, q);
        ScannedLine line = make(LineKind::section);
        line.first = view(name, close);
        return line;
      }
      default: {
        // The name runs to the first separator; without one the value is empty. Values
        // have no trailing comments: everything after the separator belongs to them.
        const char* const s = find_separator(p, eol);
        ScannedLine line = make(LineKind::option);
        line.first = view(p, s);
        if (s != eol) line.second = view(s + 1, eol);
        return line;
      }
    }
  }

  const char* p_;
  const char* end_;
  const char* next_cr_;  // the first CR at or after some point at or before p_, or end_
};

}  // namespace varnelle::detail
