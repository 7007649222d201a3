// Output encodings of the varnelle tool.
// SPDX-License-Identifier: MIT
#include "output.hpp"

#include <charconv>
#include <cstddef>

#include "utf8.hpp"

namespace varnelle_cli {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to the length
// of the maximal ill-formed subpart there (at least 1): the bytes that begin a valid
// sequence but stop short of one count as one error, as Unicode recommends for U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  const varnelle::detail::Utf8Decoded d = varnelle::detail::decode_utf8(s, i);
  bad = d.ill_formed;
  return d.length;
}

void append_hex4(std::string& out, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// Reads "DIGITS:" at the front of text into n and drops it; false when it is not there.
bool take_number(std::string_view& text, int& n) noexcept {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, n);
  if (r.ec != std::errc() || r.ptr == text.data() || r.ptr == end || *r.ptr != ':' || n < 1) return false;
  text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()) + 1);
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
          if (c < 0x20 || c == 0x7F) {
            append_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence_length(text, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += bad;
      continue;
    }
    // U+2028 and U+2029 are valid in JSON but end a line in JavaScript source.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      append_hex4(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

bool is_valid_utf8(std::string_view text) noexcept {
  return varnelle::detail::first_invalid_utf8(text) == std::string_view::npos;
}

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";  // close the quotes, an escaped quote, reopen
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool is_shell_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool find_line(std::string_view content, int line, std::string_view& out) noexcept {
  std::size_t start = 0;
  for (int current = 1;; ++current) {
    if (start >= content.size()) return false;
    std::size_t end = content.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = content.size();
    if (current == line) {
      out = content.substr(start, end - start);
      return true;
    }
    if (end == content.size()) return false;
    start = end + ((content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') ? 2 : 1);
  }
}

std::string at_offending_token(std::string_view message, std::string_view source, std::string_view content) {
  const std::string original(message);
  auto take_source = [&](std::string_view& text) {
    if (text.substr(0, source.size()) != source || text.size() <= source.size() ||
        text[source.size()] != ':') {
      return false;
    }
    text.remove_prefix(source.size() + 1);
    return true;
  };
  std::string_view rest = message;
  int line = 0, column = 0;
  if (!take_source(rest) || !take_number(rest, line) || !take_number(rest, column)) return original;
  const std::string_view after_position = rest;  // " unexpected (...", kept as it is
  constexpr std::string_view lead = " unexpected (";
  if (rest.substr(0, lead.size()) != lead) return original;
  rest.remove_prefix(lead.size());
  int token_line = 0, token_column = 0;
  if (!take_source(rest)) return original;
  // The token's position ends in "," rather than ":", so read the column by hand.
  if (!take_number(rest, token_line)) return original;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), token_column);
  if (r.ec != std::errc() || r.ptr == rest.data() + rest.size() || *r.ptr != ',') return original;
  const int at_line = token_column == 1 && token_line > 1 ? token_line - 1 : token_line;
  std::string_view text;
  if (!find_line(content, at_line, text)) return original;
  std::size_t blanks = 0;
  while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
  std::string moved(source);
  moved += ':';
  moved += std::to_string(at_line);
  moved += ':';
  moved += std::to_string(blanks + 1);
  moved += ':';
  moved += after_position;
  return moved;
}

std::string render_diagnostic(std::string_view message, std::string_view source, std::string_view content) {
  std::string out(message);
  out += '\n';
  std::string_view rest = message;
  if (rest.substr(0, source.size()) != source || rest.size() <= source.size() || rest[source.size()] != ':') {
    return out;
  }
  rest.remove_prefix(source.size() + 1);
  int line = 0, column = 0;
  if (!take_number(rest, line) || !take_number(rest, column)) return out;
  std::string_view text;
  if (!find_line(content, line, text)) return out;
  out += text;
  out += '\n';
  // One padding character per code point before the column: a tab where the line has a
  // tab, so the caret lines up under any tab width; a blank otherwise. A byte that is not
  // valid UTF-8 counts as one column, as the tokenizer counts it.
  std::size_t i = 0;
  for (int col = 1; col < column; ++col) {
    if (i >= text.size()) {
      out += ' ';
      continue;
    }
    out += text[i] == '\t' ? '\t' : ' ';
    std::size_t bad = 0;
    const std::size_t len = sequence_length(text, i, bad);
    i += len == 0 ? 1 : len;
  }
  out += "^\n";
  return out;
}

}  // namespace varnelle_cli
