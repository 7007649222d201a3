// The one grammar of the format's structure: how lines group into sections and options,
// how continuation lines attach to their option, and which lines cannot be placed.
// Readers are sinks of it; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <varnelle/lexer.hpp>
#include <varnelle/types.hpp>

#include "line_scan.hpp"

namespace varnelle::detail {

/// Why the lines do not fit the grammar; the line passed with it is the one to report.
enum class GrammarFault {
  bad_line,        // the line fits no line kind (only from text, never from tokens)
  first_unplaced,  // the first data line cannot be placed (a continuation line)
  misplaced,       // a later line cannot be placed (a continuation line directly after a
                   // header): reported at that line when the text starts with a header,
                   // else at the first header after the leading options (or at the line,
                   // when no header came yet)
};

/// Runs the grammar over the data lines of `source`, reporting to `sink`:
///   sink.begin_section(name, line, leading)   a header (name trimmed), or with
///                                             leading == true the "DEFAULT" section that
///                                             options before the first header open (line:
///                                             the first of them)
///   sink.option(name, value, line)            an option line, name and value trimmed
///   sink.continuation(text, line)             a continuation of the last option, trimmed
///   sink.fail(fault, line)                    the lines do not fit; nothing follows
/// Returns whether the lines fit. `Source` has `bool next()` and `const Line& line()`,
/// where a Line has `kind` (a LineKind), `first` and `second` as a ScannedLine has.
///
/// This is the ordered choice of the token grammar (a document that starts with headers,
/// one that starts with options, which go to "DEFAULT", or failure) written out as one
/// pass: the errors are those its alternatives report, at the line each names.
template <class Source, class Sink>
bool run_grammar(Source& source, Sink& sink) {
  enum class Last { nothing, section, option } last = Last::nothing;
  // For a text that starts with options, the first header after them, which a misplaced
  // line is reported at: the alternative "options, then headers" fails as a whole, and
  // "options, then the end" fails there.
  bool leading = false;
  bool have_first_header = false;
  typename Source::Line first_header{};
  while (source.next()) {
    const typename Source::Line& line = source.line();
    switch (line.kind) {
      case LineKind::ignored:
        break;
      case LineKind::section:
        if (leading && !have_first_header) {
          first_header = line;
          have_first_header = true;
        }
        sink.begin_section(trim_blanks(line.first), line, false);
        last = Last::section;
        break;
      case LineKind::option:
        if (last == Last::nothing) {
          leading = true;
          sink.begin_section(default_section, line, true);
        }
        // A name never starts with a blank, so only its end is trimmed.
        sink.option(trim_blanks(line.first), trim_blanks(line.second), line);
        last = Last::option;
        break;
      case LineKind::continuation:
        if (last == Last::option) {
          sink.continuation(trim_blanks(line.first), line);
          break;
        }
        [[fallthrough]];
      case LineKind::unplaceable:
        if (last == Last::nothing) {
          sink.fail(GrammarFault::first_unplaced, line);
        } else {
          sink.fail(GrammarFault::misplaced, leading && have_first_header ? first_header : line);
        }
        return false;
      case LineKind::error:
        sink.fail(GrammarFault::bad_line, line);
        return false;
    }
  }
  return true;
}

/// The lines of a text, from the line scanner, with where each starts and its number.
class TextLines {
 public:
  struct Line {
    LineKind kind = LineKind::ignored;
    std::string_view first;
    std::string_view second;
    const char* start = nullptr;  // the line's first byte
    const char* eol = nullptr;    // its end of line, or the end of the text
    const char* next = nullptr;   // the next line's first byte, or the end of the text
    int number = 0;
  };

  explicit TextLines(std::string_view text, int first_line = 1) noexcept
      : scanner_(text), number_(first_line - 1) {}

  bool next() noexcept {
    if (scanner_.done()) return false;
    const char* const start = scanner_.position();
    const ScannedLine scanned = scanner_.next();
    line_.kind = scanned.kind;
    line_.first = scanned.first;
    line_.second = scanned.second;
    line_.start = start;
    line_.eol = scanned.eol;
    line_.next = scanner_.position();
    line_.number = ++number_;
    return true;
  }
  const Line& line() const noexcept { return line_; }

 private:
  LineScanner scanner_;
  Line line_;
  int number_;
};

/// The data lines of a token sequence, each with its index.
class TokenLines {
 public:
  struct Line {
    LineKind kind = LineKind::ignored;
    std::string_view first;
    std::string_view second;
    std::size_t index = 0;
  };

  explicit TokenLines(std::span<const CPPosTok> tokens) noexcept : tokens_(tokens) {}

  bool next() noexcept {
    if (i_ == tokens_.size()) return false;
    const CPTok& tok = tokens_[i_].second;
    switch (tok.kind) {
      case CPTokKind::NEWSECTION:
        line_.kind = LineKind::section;
        break;
      case CPTokKind::EXTENSIONLINE:
        line_.kind = LineKind::continuation;
        break;
      case CPTokKind::NEWOPTION:
        line_.kind = LineKind::option;
        break;
      case CPTokKind::IGNOREDATA:
      case CPTokKind::NEWSECTION_EOF:
        // Never produced by the tokenizer; in a caller's own tokens the grammar has no
        // place for them.
        line_.kind = LineKind::unplaceable;
        break;
    }
    line_.first = tok.text;
    line_.second = tok.value;
    line_.index = i_++;
    return true;
  }
  const Line& line() const noexcept { return line_; }

 private:
  std::span<const CPPosTok> tokens_;
  std::size_t i_ = 0;
  Line line_;
};

/// An option's value: the value and each continuation text (all trimmed), joined by "\n",
/// in a text of exactly that size.
inline Text joined_value(std::string_view first, std::span<const std::string_view> rest) {
  if (rest.empty()) return Text(first);
  std::size_t total = first.size() + rest.size();
  for (std::string_view piece : rest) total += piece.size();
  Text value(total, '\0');
  char* out = value.data();
  const auto copy = [&](std::string_view piece) {
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  copy(first);
  for (std::string_view piece : rest) {
    *out++ = '\n';
    copy(piece);
  }
  return value;
}

}  // namespace varnelle::detail
