// The line tokenizer: line tokens, their renderings and syntax errors.
// SPDX-License-Identifier: MIT
#include <varnelle/lexer.hpp>

#include <algorithm>
#include <charconv>

#include "detail.hpp"
#include "line_scan.hpp"
#include "utf8.hpp"

namespace varnelle {

CPTok IGNOREDATA() {
  return {CPTokKind::IGNOREDATA, {}, {}};
}
CPTok NEWSECTION(Text name) {
  return {CPTokKind::NEWSECTION, std::move(name), {}};
}
CPTok NEWSECTION_EOF(Text name) {
  return {CPTokKind::NEWSECTION_EOF, std::move(name), {}};
}
CPTok EXTENSIONLINE(Text text) {
  return {CPTokKind::EXTENSIONLINE, std::move(text), {}};
}
CPTok NEWOPTION(Text name, Text value) {
  return {CPTokKind::NEWOPTION, std::move(name), std::move(value)};
}

// ---------------------------------------------------------------------------------------
// Renderings

namespace {

void append_int(Text& out, int value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

Text to_string(const CPTok& token, int precedence) {
  Text out;
  switch (token.kind) {
    case CPTokKind::IGNOREDATA:
      return "IGNOREDATA";  // no payload, so never wrapped
    case CPTokKind::NEWSECTION:
      out = "NEWSECTION ";
      out += varnelle::quoted(token.text);
      break;
    case CPTokKind::NEWSECTION_EOF:
      out = "NEWSECTION_EOF ";
      out += varnelle::quoted(token.text);
      break;
    case CPTokKind::EXTENSIONLINE:
      out = "EXTENSIONLINE ";
      out += varnelle::quoted(token.text);
      break;
    case CPTokKind::NEWOPTION:
      out = "NEWOPTION (";
      out += varnelle::quoted(token.text);
      out += ',';
      out += varnelle::quoted(token.value);
      out += ')';
      break;
  }
  if (precedence > 10) {
    out.insert(out.begin(), '(');
    out += ')';
  }
  return out;
}

Text to_string(std::span<const CPTok> tokens) {
  Text out = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ',';
    out += to_string(tokens[i], 0);
  }
  out += ']';
  return out;
}

Text to_string(const CPPosition& position) {
  Text out = position.source;
  out += ':';
  append_int(out, position.line);
  out += ':';
  append_int(out, position.column);
  return out;
}

Text to_string(const CPPosTok& token) {
  Text out = "(";
  out += to_string(token.first);
  out += ',';
  out += to_string(token.second, 0);
  out += ')';
  return out;
}

Text to_string(const CPSyntaxError& error) {
  Text out = to_string(error.position);
  out += ": ";
  bool first = true;
  const auto part = [&] {
    if (!first) out += "; ";
    first = false;
  };
  if (error.unexpected) {
    part();
    out += "unexpected ";
    out += *error.unexpected;
  }
  if (!error.expected.empty()) {
    part();
    out += "expected ";
    const std::size_t n = error.expected.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += i + 1 == n ? " or " : ", ";
      out += error.expected[i];
    }
  }
  for (const Text& message : error.messages) {
    part();
    out += message;
  }
  if (first) out += "syntax error";
  return out;
}

// ---------------------------------------------------------------------------------------
// Tokenizing

namespace {

// Columns count code points: every byte that is not a UTF-8 continuation byte starts one.
int columns(const char* begin, const char* end) noexcept {
  int n = 0;
  for (const char* p = begin; p != end; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
  return n;
}

// The character at p (valid UTF-8) as a quoted literal, or "end of input" at the end.
Text unexpected_at(const char* p, const char* end) {
  if (p == end) return Text(end_of_input);
  return detail::quoted_character(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// The errors of a line that fits no kind. The expectation lists are those of the ordered
// choice of line kinds: every attempt that stopped at the reported position contributes
// its labels, in the order the attempts are made, each once.
CPSyntaxError line_error(const detail::ScannedLine& line, const char* end, CPPosition position) {
  CPSyntaxError error{std::move(position), unexpected_at(line.error_at, end), {}, {}};
  switch (line.error) {
    case detail::LineError::bad_start:
      // All five kinds stop at the first character, and so does the end-of-input test
      // made before the line.
      error.expected = {Text(end_of_input), "whitespace",       "start of comment",
                        "empty line",       "start of section", "key/value option"};
      break;
    case detail::LineError::no_name:
      break;  // the name has no label
    case detail::LineError::no_bracket:
      error.expected = {varnelle::quoted("]")};
      break;
    case detail::LineError::bad_tail:
      // The comment tail stops before its comment character, the empty-line tail at its
      // first character, where its own label stands for it.
      error.expected = {"whitespace", "start of comment", "empty line"};
      break;
    case detail::LineError::bad_tail_blanks:
      // The empty-line tail read blanks, so its inner expectations show.
      error.expected = {"whitespace", "start of comment", Text(end_of_input), "End of line"};
      break;
  }
  return error;
}

}  // namespace

Result<std::vector<CPPosTok>, CPSyntaxError> loken(std::string_view text, std::string_view source) {
  // Only the valid prefix is tokenized. An error inside it stands; one at its end may only
  // be there because the text was cut, so the bad byte is reported instead.
  const std::size_t bad = detail::first_invalid_utf8(text);
  const std::string_view body = bad == std::string_view::npos ? text : text.substr(0, bad);
  const char* const body_end = body.data() + body.size();

  std::vector<CPPosTok> tokens;
  tokens.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  const auto position = [&](int line, int column) { return CPPosition{Text(source), line, column}; };
  const auto utf8_error = [&](int line, int column) {
    return CPSyntaxError{position(line, column), varnelle::quoted(text.substr(bad, 1)), {"valid UTF-8"}, {}};
  };

  detail::LineScanner scanner(body);
  int line = 1;
  const char* line_start = body.data();
  while (!scanner.done()) {
    const detail::ScannedLine scanned = scanner.next();
    if (scanned.kind == detail::LineKind::error) {
      const int column = 1 + columns(line_start, scanned.error_at);
      if (bad != std::string_view::npos && scanned.error_at == body_end)
        return Failure{utf8_error(line, column)};
      return Failure{line_error(scanned, body_end, position(line, column))};
    }
    // A token's position is where its line ends: the start of the next line, or one past
    // the last character of a last line without a line end.
    CPPosition after;
    if (scanned.eol != body_end) {
      ++line;
      line_start = scanner.position();
      after = position(line, 1);
    } else {
      after = position(line, 1 + columns(line_start, body_end));
    }
    switch (scanned.kind) {
      case detail::LineKind::section:
        tokens.emplace_back(std::move(after), NEWSECTION(Text(scanned.first)));
        break;
      case detail::LineKind::continuation:
        tokens.emplace_back(std::move(after), EXTENSIONLINE(Text(scanned.first)));
        break;
      case detail::LineKind::option:
        tokens.emplace_back(std::move(after), NEWOPTION(Text(scanned.first), Text(scanned.second)));
        break;
      case detail::LineKind::ignored:
      case detail::LineKind::error:
      case detail::LineKind::unplaceable:
        break;
    }
  }
  if (bad != std::string_view::npos) return Failure{utf8_error(line, 1 + columns(line_start, body_end))};
  return tokens;
}

}  // namespace varnelle
