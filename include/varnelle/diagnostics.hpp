// Failures as facts and as compiler-style reports: what an error was made from, and the
// one printer that shows an error (or any other located message) with its source line.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <varnelle/lexer.hpp>
#include <varnelle/text.hpp>
#include <varnelle/types.hpp>

namespace varnelle {

class Document;

// ---------------------------------------------------------------------------------------
// Facts

/// What a failure is, for a program that acts on it rather than shows it.
enum class CPErrorCause {
  // A text did not parse (ParseError at "lexer" or "parser"):
  bad_line_start,       // a line starts with ":" or "=": an option without a name
  header_without_name,  // "[" followed by "]", a line end or the end of the text
  unclosed_header,      // "[name" without its "]"
  text_after_header,    // something other than blanks or a comment after a header's "]"
  invalid_utf8,         // a byte that is not UTF-8
  unplaced_first_line,  // the first data line is indented: it continues no option
  unplaced_line,        // an indented line right after a header: it continues no option
  unplaced_token,       // a caller's token sequence holds a kind no line produces
  other_syntax,         // a caller's own tokenizer error, none of the above
  // A value did not expand (InterpolationError):
  interpolation_syntax,       // a "%" that begins neither "%%" nor "%(name)s"
  interpolation_depth,        // the chain of references is deeper than the depth limit
  interpolation_cycle,        // a reference leads back to a value being expanded
  interpolation_unresolved,   // a reference names no option
  interpolation_bound,        // the expansion would pass the byte bound
  interpolation_total_bound,  // interpolate_all's results together would pass their bound
  // A value did not convert (ParseError at "getbool" or "genericget"):
  conversion,
  // A file could not be read (OtherProblem "PATH: REASON"): `path` and `code` say which
  // and why (no such file, permission denied, a directory or a FIFO, over the size limit).
  io,
  // A store or service outside the library refused or failed a request (an etcd error):
  // the message says which endpoint or key and why.
  remote,
};

/// A place inside an option's value during interpolation.
struct CPValueSpot {
  /// The section the references are resolved in (the one asked for).
  Text section;
  /// The option as the caller or the reference wrote it (before optionxform).
  Text option;
  /// Line and column from 1 at the value's first character, counted as the tokenizer
  /// counts (the source is "section/option").
  CPPosition in_value;
  /// Equal when every member is.
  friend bool operator==(const CPValueSpot&, const CPValueSpot&) = default;
};

/// The facts an error was made from, beside its text. The library fills them in for every
/// error of reading text (the parse entry points, loading, Document), of interpolatingAccess
/// and interpolate_all, and of getbool and genericget; which members are set depends on
/// the cause.
struct CPErrorFacts {
  /// What the failure is.
  CPErrorCause cause = CPErrorCause::other_syntax;
  /// Parse errors: the syntax error the text is rendered from. Interpolation syntax
  /// errors: the grammar's error inside the value.
  std::optional<CPSyntaxError> syntax = {};
  /// Parse errors: the place a person must fix, on the line at fault: a tokenizer error's
  /// own position; for an indented line that continues no option, that line at its first
  /// character after the indentation (the grammar reports the token after it, or the first
  /// header).
  std::optional<CPPosition> at = {};
  /// Interpolation and conversion: the section and option (as the caller wrote it) whose
  /// value failed to read.
  Text section = {};
  /// See section.
  Text option = {};
  /// Interpolation: the values being expanded when it failed, from the requested option to
  /// the one that failed; each spot is the reference that value was reading, and the last
  /// one the failing reference or malformed sequence (the start of the value for a depth
  /// limit below 1, the piece that would pass the byte bound for the bound). Of a long
  /// chain only the two ends are kept (see chain_omitted).
  std::vector<CPValueSpot> chain = {};
  /// Interpolation: how many spots of a long chain were left out of `chain`. A chain of
  /// more than 2 * chain_kept_each_end spots keeps its first and last chain_kept_each_end
  /// ones; the spots left out stood between those (0 when the chain is whole).
  std::size_t chain_omitted = 0;
  /// interpolation_unresolved, interpolation_cycle, interpolation_depth: the reference
  /// name as written (empty when the limit ran out at the requested option itself).
  Text reference = {};
  /// interpolation_cycle: whether the reference names the value that holds it.
  bool self_reference = false;
  /// interpolation_bound, interpolation_total_bound: the bound in bytes.
  std::size_t bound = 0;
  /// conversion: the value as the accessor returned it (the type is the caller's; the
  /// location says whether getbool read it).
  Text value = {};
  /// io: the system's code of the failure (no_such_file_or_directory, permission_denied,
  /// is_a_directory, invalid_argument for what is not a regular file, file_too_large, ...).
  std::error_code code = {};
  /// io: the path of the file that could not be read, as the caller gave it.
  Text path = {};
  /// Parse errors of a text the caller does not hold (a layer Layers::build read from a
  /// file or a drop-in): that text, byte for byte, so that render_diagnostic can show the
  /// line at fault without it. Empty otherwise.
  Text source_text = {};
  /// Equal when every member is.
  friend bool operator==(const CPErrorFacts&, const CPErrorFacts&) = default;
};

/// How many spots of an interpolation chain CPErrorFacts keeps at each end when it leaves
/// out the middle of a long one (see CPErrorFacts::chain_omitted).
inline constexpr std::size_t chain_kept_each_end = 8;

/// Whether the facts name one of the text-did-not-parse causes.
[[nodiscard]] constexpr bool is_parse_cause(CPErrorCause cause) noexcept {
  return cause <= CPErrorCause::other_syntax;
}

/// The error with `text` as its facts' source_text: for a parse error of a text its caller
/// will not hold, so that render_diagnostic can still show the line at fault. Unchanged
/// when it carries no facts. Costs one copy of the facts (the text is moved in).
[[nodiscard]] CPErrorInfo with_source_text(CPErrorInfo error, Text text);

/// The cause of an error, or nullopt when it carries no facts.
[[nodiscard]] inline std::optional<CPErrorCause> cause_of(const CPErrorInfo& error) noexcept {
  if (!error.facts) return std::nullopt;
  return error.facts->cause;
}

// ---------------------------------------------------------------------------------------
// Reports

/// How serious a report is, as its line names it.
enum class Severity { error, warning, note };

/// "error", "warning" or "note".
[[nodiscard]] std::string_view severity_name(Severity severity) noexcept;

/// A line of explanation under a report, with or without a place of its own.
struct DiagnosticNote {
  /// Where the note points, printed before it; nullopt for a note without a place.
  std::optional<CPPosition> position;
  /// One line, plain words.
  Text message;
  /// Equal when every member is.
  friend bool operator==(const DiagnosticNote&, const DiagnosticNote&) = default;
};

/// A located message in plain words, the form every report is printed from: library
/// errors (through diagnose), warnings and other checks build one of these and print it
/// with render_diagnostic.
struct DiagnosticView {
  /// How serious it is: the word after the position.
  Severity severity = Severity::error;
  /// Where: the line and column the caret points at; nullopt for a message with no place.
  /// A position on line 0 names its whole source: printed as "SOURCE:", with no line.
  std::optional<CPPosition> position;
  /// One line, plain words, no token dump.
  Text message;
  /// Printed after the source line, each as a "note:" line.
  std::vector<DiagnosticNote> notes;
  /// Equal when every member is.
  friend bool operator==(const DiagnosticView&, const DiagnosticView&) = default;
};

/// The plain-words form of an error. With facts: the place at fault (a parse error's line
/// at fault; with a document, an interpolation or conversion failure's place in the text,
/// through Document::locate; a file that could not be read as the file itself, printed
/// "PATH: error: cannot read the file: REASON") and a message and notes that explain it.
/// Without facts: no place, and the error's own text (to_string) as the message. Cannot
/// fail.
[[nodiscard]] DiagnosticView diagnose(const CPErrorInfo& error, const Document* document = nullptr);

/// Prints a report compiler-style:
///   FILE:LINE:COLUMN: error: MESSAGE
///   the source line
///        ^
///   FILE:LINE:COLUMN: note: NOTE      (or "note: NOTE" for a note without a place)
/// `source_text` is the text the position's line is taken from (a leading byte-order mark
/// is skipped, as positions count after it); without it, or when the line is past its
/// end, the source line and caret are left out. Every line is made safe for a terminal
/// (escape_for_terminal), quoted literals longer than max_quoted_bytes are cut, and the
/// source line is shown at most excerpt_reach characters either side of the caret. Each
/// line ends with a line feed. O(size of the message and of the line shown).
[[nodiscard]] Text render_diagnostic(const DiagnosticView& view, std::string_view source_text = {});

/// render_diagnostic(view, text) with the source line taken from an index of the text (a
/// text without its byte-order mark), in O(1): for many reports on one text.
[[nodiscard]] Text render_diagnostic(const DiagnosticView& view, const LineIndex& lines);

/// render_diagnostic(diagnose(error), source_text), with the source line shown only for a
/// parse error (without a document, other errors' places are inside a value). Without
/// `source_text`, a parse error that carries its text (CPErrorFacts::source_text, as a
/// failed Layers::build gives it) is shown with its line from that text.
[[nodiscard]] Text render_diagnostic(const CPErrorInfo& error, std::string_view source_text = {});

/// render_diagnostic(diagnose(error, &document), document.text()).
[[nodiscard]] Text render_diagnostic(const CPErrorInfo& error, const Document& document);

// ---------------------------------------------------------------------------------------
// Text made safe to show

/// Quoted literals in reports longer than this many bytes are cut, "…" marking the cut.
inline constexpr std::size_t max_quoted_bytes = 200;
/// No report line is longer than this many bytes (plus the "…" that marks a cut).
inline constexpr std::size_t max_message_bytes = 1000;
/// A source line is shown at most this many characters either side of the caret.
inline constexpr std::size_t excerpt_reach = 80;

/// Whether `cp` is one of the invisible controls of bidirectional text (U+061C, U+200E,
/// U+200F, U+202A..U+202E, U+2066..U+2069), which reorder what a terminal shows around them.
[[nodiscard]] constexpr bool is_bidi_control(char32_t cp) noexcept {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

/// Whether printed text shows `cp` escaped: a control character (C0, DEL, C1), U+2028,
/// U+2029 or a bidi control, any of which can change what a terminal shows.
[[nodiscard]] constexpr bool is_escaped_when_printed(char32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || is_bidi_control(cp);
}

/// `text` with every control character (C0, DEL, C1), U+2028, U+2029, every bidi control
/// and every byte that is not valid UTF-8 escaped as quoted escapes them (`\n`, `\r`, `\t`,
/// `\u{1b}`, `\u{202e}`, `\x{ff}`); printable text, non-ASCII included, stays. With `keep_tabs`,
/// a tab stays a tab.
[[nodiscard]] Text escape_for_terminal(std::string_view text, bool keep_tabs = false);

/// One line safe to print: each double-quoted literal longer than max_quoted_bytes cut at a
/// character boundary with "…" before its closing quote, everything escaped as
/// escape_for_terminal does, and the whole cut at max_message_bytes.
[[nodiscard]] Text safe_message(std::string_view message);

/// `name` as quoted writes it, cut as safe_message cuts quoted literals.
[[nodiscard]] Text shown_name(std::string_view name);

/// The source line as escape_for_terminal shows it (tabs kept), then a line with a caret
/// under `column` (from 1, in characters as column_at counts). Tabs before the column are
/// repeated in the padding and escaped characters padded to their escaped width, so the
/// caret lines up; a line longer than excerpt_reach characters either side is cut, "…"
/// marking each cut. Both lines end with a line feed.
[[nodiscard]] Text source_excerpt(std::string_view line, int column);

}  // namespace varnelle

#endif  // C++20
