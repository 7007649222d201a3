// The format's text rules: lines, and which names and values can be written.
// SPDX-License-Identifier: MIT
#include <varnelle/text.hpp>

#include <string>

namespace varnelle {

// ---------------------------------------------------------------------------------------
// Lines

std::vector<TextLine> split_lines(std::string_view text) {
  std::vector<TextLine> lines;
  for (std::size_t offset = 0; offset < text.size();) {
    lines.push_back(line_from(text, offset));
    offset = lines.back().next();
  }
  return lines;
}

std::size_t count_line_ends(std::string_view text, std::size_t begin, std::size_t end) noexcept {
  std::size_t n = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++n;
    } else if (c == '\r') {
      // A CR LF counts once, at its LF, unless `end` cuts it in two.
      if (i + 1 < end && text[i + 1] == '\n') continue;
      ++n;
    }
  }
  return n;
}

// A literal, not a view into the text: callers keep it while the text changes.
std::string_view first_line_end(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') return "\n";
    if (text[i] == '\r') return line_end_length(text, i) == 2 ? "\r\n" : "\r";
  }
  return "\n";
}

LineIndex::LineIndex(std::string_view text) : lines_(split_lines(text)) {}

std::optional<std::string_view> LineIndex::line(int number) const noexcept {
  if (number < 1 || static_cast<std::size_t>(number) > lines_.size()) return std::nullopt;
  return lines_[static_cast<std::size_t>(number - 1)].text;
}

std::optional<std::string_view> line_of(std::string_view text, int number) noexcept {
  if (number < 1) return std::nullopt;
  std::size_t offset = 0;
  for (int current = 1; offset < text.size(); ++current) {
    const TextLine line = line_from(text, offset);
    if (current == number) return line.text;
    offset = line.next();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// What can be written

namespace {

constexpr bool blank_at_an_end(std::string_view s) noexcept {
  return trim_blanks(s).size() != s.size();
}

}  // namespace

Text section_name_problem(std::string_view name) {
  if (name.empty()) return "the section name is empty";
  if (!is_valid_utf8(name)) return "the section name is not valid UTF-8";
  if (name.find_first_of("]\r\n") != std::string_view::npos)
    return "the section name holds a closing bracket or a line end";
  if (blank_at_an_end(name)) return "the section name has blanks at an end";
  return {};
}

Text option_name_problem(std::string_view name) {
  if (name.empty()) return "the option name is empty";
  if (!is_valid_utf8(name)) return "the option name is not valid UTF-8";
  if (name.find_first_of(":=\r\n") != std::string_view::npos)
    return "the option name holds a separator or a line end";
  if (blank_at_an_end(name)) return "the option name has blanks at an end";
  if (name[0] == '#' || name[0] == ';' || name[0] == '[')
    return "the option name starts with a comment character or a bracket";
  return {};
}

// The first line follows the separator and later lines are continuation lines; loading
// trims each line and joins them with LF, so each must come back exactly.
Text value_problem(std::string_view value) {
  if (!is_valid_utf8(value)) return "the value is not valid UTF-8";
  if (value.find('\r') != std::string_view::npos) return "the value holds a carriage return";
  std::size_t line = 1;
  for (std::size_t pos = 0;; ++line) {
    const std::size_t nl = value.find('\n', pos);
    const std::string_view piece = value.substr(pos, nl == std::string_view::npos ? value.npos : nl - pos);
    const Text where =
        line == 1 ? Text("the value's first line") : "line " + std::to_string(line) + " of the value";
    if (blank_at_an_end(piece)) return where + " has blanks at an end";
    if (line > 1 && piece.empty()) return where + " is empty";
    if (line > 1 && (piece[0] == '#' || piece[0] == ';')) return where + " starts with a comment character";
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

}  // namespace varnelle
