// The format's rules about text that several readers and writers need: line ends, UTF-8,
// code-point columns, the byte-order mark, which names and values can be written, and the
// option-name transform.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <varnelle/types.hpp>

namespace varnelle {

// ---------------------------------------------------------------------------------------
// UTF-8

/// One step of a walk over text that may hold bytes that are not UTF-8.
struct Utf8Step {
  /// The code point; where no valid sequence starts, the byte's own value.
  char32_t code_point;
  /// The bytes taken: the sequence's length, or 1 for a byte that starts none.
  std::size_t length;
  /// Whether a well-formed sequence starts here (no overlong form, surrogate or value
  /// above U+10FFFF, not cut short).
  bool valid;
  /// When not valid: the length of the maximal ill-formed subpart here (at least 1), the
  /// bytes that begin a sequence but stop short of one, which Unicode replaces by one
  /// U+FFFD.
  std::size_t ill_formed;
};

/// Decodes the character at text[i] (i < text.size()). Allocates nothing; O(1).
constexpr Utf8Step utf8_step(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true, 0};
  // The lead byte fixes the length and the range of the second byte, which is what
  // excludes overlong forms, surrogates and values above U+10FFFF.
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {c, 1, false, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return {c, 1, false, k};
    const unsigned char cc = byte(i + k);
    if (cc < lo || cc > hi) return {c, 1, false, k};
    cp = (cp << 6) | (cc & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, need + 1, true, 0};
}

/// The offset of the first byte that does not start a valid UTF-8 sequence, or npos.
/// Skips ASCII eight bytes at a time; allocates nothing.
inline std::size_t first_invalid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return std::string_view::npos;
}

/// Whether the text is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) noexcept {
  return first_invalid_utf8(text) == std::string_view::npos;
}

// ---------------------------------------------------------------------------------------
// Columns

/// The column of text[offset] on a line that starts at text[0]: 1 plus the characters
/// before it, a character being a code point, or one byte where the bytes are not UTF-8.
/// A tab is one column, as positions count it. O(offset).
constexpr int column_at(std::string_view line, std::size_t offset) noexcept {
  if (offset > line.size()) offset = line.size();
  int column = 1;
  for (std::size_t i = 0; i < offset; ++column) {
    i += static_cast<unsigned char>(line[i]) < 0x80 ? 1 : utf8_step(line, i).length;
  }
  return column;
}

/// The offset in the line of the character at `column` (from 1), counted as column_at
/// counts; line.size() for a column at or past the line's end. O(column).
constexpr std::size_t offset_of_column(std::string_view line, int column) noexcept {
  std::size_t i = 0;
  for (int c = 1; c < column && i < line.size(); ++c) {
    i += static_cast<unsigned char>(line[i]) < 0x80 ? 1 : utf8_step(line, i).length;
  }
  return i;
}

// ---------------------------------------------------------------------------------------
// Lines

/// The byte-order mark a UTF-8 text may start with. Reading drops one; positions count
/// from after it.
inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

/// The text without one leading byte-order mark.
constexpr std::string_view without_bom(std::string_view text) noexcept {
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  return text;
}

/// The length of the line end at text[i]: 2 for CR LF, 1 for LF or a lone CR (which ends
/// a line by itself, so old Mac and mixed files read as Unix ones do), 0 elsewhere.
constexpr std::size_t line_end_length(std::string_view text, std::size_t i) noexcept {
  if (i >= text.size()) return 0;
  if (text[i] == '\n') return 1;
  if (text[i] != '\r') return 0;
  return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
}

/// One line of a text: its characters and the line end that closes it.
struct TextLine {
  /// The line without its line end.
  std::string_view text;
  /// `\n`, `\r\n`, `\r`, or empty for a last line without one.
  std::string_view end;
  /// The offset of its first byte in the whole text.
  std::size_t offset;
  /// Where the next line starts.
  [[nodiscard]] constexpr std::size_t next() const noexcept { return offset + text.size() + end.size(); }
};

/// The line that starts at text[offset] (offset < text.size()). O(length of the line).
constexpr TextLine line_from(std::string_view text, std::size_t offset) noexcept {
  std::size_t eol = offset;
  while (eol < text.size() && text[eol] != '\n' && text[eol] != '\r') ++eol;
  return {text.substr(offset, eol - offset), text.substr(eol, line_end_length(text, eol)), offset};
}

/// The lines of a text in order, each with its end; the empty text after a final line end
/// is not a line. O(size of the text); the views point into `text`.
std::vector<TextLine> split_lines(std::string_view text);

/// The number of line ends in text[begin, end): LF, CR LF and a lone CR each count once
/// (a CR LF cut in two by `end` counts at its CR).
std::size_t count_line_ends(std::string_view text, std::size_t begin, std::size_t end) noexcept;

/// The line end a text uses first; "\n" for a text without one. A view of a literal, not
/// of `text`, so it outlives the text.
std::string_view first_line_end(std::string_view text) noexcept;

/// The lines of a text, found once, for reading many of them by number in O(1). The text
/// must outlive the index.
class LineIndex {
 public:
  /// Finds the lines of `text`; O(size of the text).
  explicit LineIndex(std::string_view text);
  /// Line `number` (from 1) without its line end; nullopt when the text has fewer lines.
  [[nodiscard]] std::optional<std::string_view> line(int number) const noexcept;
  /// The number of lines.
  [[nodiscard]] std::size_t size() const noexcept { return lines_.size(); }

 private:
  std::vector<TextLine> lines_;
};

/// Line `number` (from 1) of the text without its line end; nullopt when the text has
/// fewer lines. O(offset of that line).
std::optional<std::string_view> line_of(std::string_view text, int number) noexcept;

// ---------------------------------------------------------------------------------------
// What can be written

/// Why `name` cannot be written in a section header and read back as itself, as a
/// sentence about it ("the section name is empty"), or the empty text when it can: it
/// must be non-empty, valid UTF-8, hold no "]", CR or LF, and have no blank at either end.
Text section_name_problem(std::string_view name);

/// Why `name` cannot be written as an option name and read back as itself, or the empty
/// text when it can: non-empty, valid UTF-8, no ":", "=", CR or LF, no blank at either
/// end, and not starting with "#", ";" or "[".
Text option_name_problem(std::string_view name);

/// Why `value` cannot be written as an option's value and read back as itself, or the
/// empty text when it can: valid UTF-8 without CR; no line with a blank at either end;
/// and no later line (each is a continuation line) empty or starting with "#" or ";".
Text value_problem(std::string_view value);

// ---------------------------------------------------------------------------------------
// Option names

/// The option name through a parser's optionxform, as loading, lookup and editing apply
/// it; an empty transform is the identity (a parser assembled without one cannot throw
/// std::bad_function_call), and the built-in lower-casing is called directly rather than
/// through std::function.
Text transform_option_name(const CPOptionXform& optionxform, std::string_view name);

}  // namespace varnelle

#endif  // C++20
