// The line tokenizer: configuration text to positioned line tokens, and syntax errors.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <compare>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/types.hpp>

namespace varnelle {

/// The five kinds of line token, in their order.
enum class CPTokKind { IGNOREDATA, NEWSECTION, NEWSECTION_EOF, EXTENSIONLINE, NEWOPTION };

/// A line token. `text` is the section name, the continuation text or the option name;
/// `value` is used by NEWOPTION only. Ordered by kind, then text, then value.
struct CPTok {
  /// Which of the five kinds of line this is.
  CPTokKind kind;
  /// The section name, the continuation text or the option name.
  Text text;
  /// The option's value (NEWOPTION only).
  Text value;
  /// Equal when kind, text and value are.
  friend bool operator==(const CPTok&, const CPTok&) = default;
  /// By kind, then text, then value.
  friend std::strong_ordering operator<=>(const CPTok& a, const CPTok& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    if (auto c = a.text.compare(b.text) <=> 0; c != 0) return c;
    return a.value.compare(b.value) <=> 0;
  }
};

///@{
/// Builders for each token kind, named after it.
CPTok IGNOREDATA();
CPTok NEWSECTION(Text name);
CPTok NEWSECTION_EOF(Text name);
CPTok EXTENSIONLINE(Text text);
CPTok NEWOPTION(Text name, Text value);
///@}

/// A source position: the source name, then line and column counted from 1 (columns in
/// code points; a tab is one column). Ordered by source, line, column.
struct CPPosition {
  /// The source name: the path of a file, "(string)", or what the caller named it.
  Text source;
  /// The line, from 1.
  int line;
  /// The column, from 1, in code points.
  int column;
  /// Equal when source, line and column are.
  friend bool operator==(const CPPosition&, const CPPosition&) = default;
  /// By source, then line, then column.
  friend std::strong_ordering operator<=>(const CPPosition& a, const CPPosition& b) {
    if (auto c = a.source.compare(b.source) <=> 0; c != 0) return c;
    if (auto c = a.line <=> b.line; c != 0) return c;
    return a.column <=> b.column;
  }
};

/// A token with the position reached after its line.
using CPPosTok = std::pair<CPPosition, CPTok>;

/// The failure of one of the three grammars (tokenizer, token grammar, interpolation).
struct CPSyntaxError {
  /// Where the grammar stopped.
  CPPosition position;
  /// A character as quoted(c), a token in its positioned-token rendering, or
  /// "end of input"; empty when there is none.
  std::optional<Text> unexpected;
  /// Labels in order, each once; a literal as quoted(literal).
  std::vector<Text> expected;
  /// Further explanations, in order.
  std::vector<Text> messages;
  /// Equal when every member is.
  friend bool operator==(const CPSyntaxError&, const CPSyntaxError&) = default;
};

/// The label of the end-of-input expectation and of the end of input as unexpected item.
inline constexpr std::string_view end_of_input = "end of input";
/// The 0.1.0 spelling of end_of_input.
[[deprecated("use varnelle::end_of_input")]] inline constexpr std::string_view END_OF_INPUT = end_of_input;

/// "NEWOPTION (\"k\",\"v\")" and so on; wrapped in parentheses when precedence is 11 or
/// more, except IGNOREDATA.
Text to_string(const CPTok& token, int precedence = 0);
/// "[" + each token at precedence 0, separated by "," + "]".
Text to_string(std::span<const CPTok> tokens);
/// "SOURCE:LINE:COLUMN".
Text to_string(const CPPosition& position);
/// The positioned-token rendering: "(" + position + "," + token + ")".
Text to_string(const CPPosTok& token);
/// One line in the form editors and CI logs read:
/// `SOURCE:LINE:COLUMN: unexpected X; expected A, B or C`, then "; " and each message.
/// Parts that are absent are left out; with none at all the text after the position is
/// "syntax error".
Text to_string(const CPSyntaxError& error);

/// Tokenizes the whole text, naming `source` in positions. Comment and empty lines are
/// dropped. Fails with the syntax error of the first line that fits no line kind, or at the
/// first byte that is not valid UTF-8 (unless a line before it already failed): that error
/// names the byte as unexpected, quoted ("\"\\x{ff}\""), and expects "valid UTF-8". No
/// tokens survive a failure.
[[nodiscard]] Result<std::vector<CPPosTok>, CPSyntaxError> loken(std::string_view text,
                                                                 std::string_view source);

}  // namespace varnelle

#endif  // C++20
