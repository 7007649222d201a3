// Messages of the varnelle tool: text from files made safe to print, compiler-style
// diagnostics with the source line and a caret, and one-line reports of library errors.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/varnelle.hpp>

namespace varnelle_cli {

/// Quoted literals in messages longer than this many bytes are cut, and "…" marks the cut.
inline constexpr std::size_t max_quoted_bytes = 200;
/// No message line is longer than this many bytes (plus the "…" that marks a cut).
inline constexpr std::size_t max_message_bytes = 1000;
/// A source line is shown at most this many characters either side of the caret.
inline constexpr std::size_t excerpt_reach = 80;

/// `text` without a leading UTF-8 byte-order mark, as loading drops it before counting lines
/// and columns. (The library's own helper is internal and not installed, so the tool keeps
/// this three-line copy.)
std::string_view without_bom(std::string_view text) noexcept;

/// `text` with every control character (C0, DEL, C1), U+2028, U+2029 and every byte that is
/// not valid UTF-8 escaped as the library's `quoted` escapes them (\n, \r, \t, \u{1b},
/// \x{ff}); printable text, non-ASCII included, stays as it is. With `keep_tabs`, a tab
/// stays a tab. A terminal shows the result as plain characters.
std::string escape_for_terminal(std::string_view text, bool keep_tabs = false);

/// One line of message safe to print: each double-quoted literal (as the library's
/// `quoted` writes them) longer than max_quoted_bytes is cut at a character boundary with
/// "…" before its closing quote, everything is escaped as escape_for_terminal does, and
/// the whole is cut at max_message_bytes.
std::string safe_message(std::string_view message);

/// The 1-based line `line` of `content` without its line end (LF, CR LF or a lone CR end a
/// line); false when the text has fewer lines. The empty text after a final line end is
/// not a line.
bool find_line(std::string_view content, int line, std::string_view& out) noexcept;

/// The lines of a text, found once, for reading many of them: line(n) gives what
/// find_line gives, in O(1).
class LineIndex {
 public:
  explicit LineIndex(std::string_view content);
  [[nodiscard]] bool line(int number, std::string_view& out) const noexcept;

 private:
  std::string_view content_;
  std::vector<std::size_t> starts_;  // of each line
  std::vector<std::size_t> ends_;    // of each line's text, before its line end
};

/// The source line as escape_for_terminal shows it (tabs kept), then a line with a caret
/// under `column` (1-based, in code points; a byte that is not valid UTF-8 counts as one,
/// as the tokenizer counts it). Every tab before the column is repeated in the padding and
/// an escaped character is padded to its escaped width, so the caret lines up. A line
/// longer than excerpt_reach characters either side of the column is cut, "…" marking each
/// cut. Both lines end with a line feed.
std::string source_excerpt(std::string_view line, int column);

/// A syntax error located in the text that was parsed.
struct SyntaxProblem {
  varnelle::CPPosition at;  // where the fault is: the line and column to show
  std::string message;      // the library's message, with `at` as its position
  std::string note;         // a line of explanation, or empty
};

/// The first syntax error of `content` (the text that was parsed, without its byte-order
/// mark) read under the name `source`, with its position taken from the tokenizer's error
/// or, for a token-grammar error, from the offending token: an indented line that belongs
/// to no option is reported at that line and column. nullopt when the text parses.
std::optional<SyntaxProblem> locate_syntax_error(std::string_view content, std::string_view source);

/// A compiler-style report: the message (made safe), the source line and a caret, and a
/// "note:" line when there is one. Without the line (a position past the text) only the
/// message and note are given.
std::string render_diagnostic(const SyntaxProblem& problem, std::string_view content);

/// What a text that parses may not mean what it seems to: its position, the message, and
/// the line's text.
struct Warning {
  varnelle::CPPosition at;
  std::string message;
};

/// The warnings for a document, in the order of its text, at the positions of its
/// entries: a section given again (loading drops the earlier block whole), an option given
/// again in one block (the later value wins), options before the first header (they go to
/// DEFAULT, which every section falls back to), an indented line that looks like
/// "name = value" (it continues the value above), and an option line with neither ":"
/// nor "=" (an option with an empty value). Option names are compared as the document's
/// optionxform stores them.
std::vector<Warning> find_warnings(const varnelle::Document& doc);

/// "SOURCE:LINE:COLUMN: warning: MESSAGE", the source line and a caret; `lines` index
/// the text without its byte-order mark.
std::string render_warning(const Warning& warning, const LineIndex& lines);

/// `name` as the library's `quoted` writes it, cut as safe_message cuts quoted literals.
std::string shown_name(std::string_view name);

}  // namespace varnelle_cli
