// Output encodings of the varnelle tool: JSON, shell words, unified diffs.
// SPDX-License-Identifier: MIT
#include "output.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <varnelle/diagnostics.hpp>
#include <varnelle/text.hpp>
#include <varnelle/types.hpp>

namespace varnelle_cli {

namespace {

void append_hex4(std::string& out, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

}  // namespace

namespace {

bool is_shown_plainly(char32_t cp) noexcept {
  if (cp == '\t' || cp == '\n') return true;
  return !varnelle::is_escaped_when_printed(cp);
}

}  // namespace

bool is_terminal_safe(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const varnelle::Utf8Step step = varnelle::utf8_step(text, i);
    if (!step.valid || !is_shown_plainly(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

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
    const varnelle::Utf8Step step = varnelle::utf8_step(text, i);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += step.ill_formed;
      continue;
    }
    // U+2028 and U+2029 are valid in JSON but end a line in JavaScript source; C1 and bidi
    // controls are valid too, but would reach a terminal that shows the document raw.
    const std::size_t len = step.length;
    const char32_t cp = step.code_point;
    if (!is_shown_plainly(cp)) {
      append_hex4(out, static_cast<unsigned>(cp));
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size();) {
    const varnelle::Utf8Step step = varnelle::utf8_step(text, i);
    const std::size_t len = step.valid ? step.length : 1;
    if (step.valid && is_shown_plainly(step.code_point)) {
      if (text[i] == '\'') {
        out += "'\\''";  // close the quotes, an escaped quote, reopen
      } else {
        out.append(text.data() + i, len);
      }
    } else {
      // Close the quotes, let printf make the bytes from octal escapes, reopen. Command
      // substitution drops only trailing line feeds, and a line feed is never written so.
      out += "'\"$(printf '";
      for (std::size_t k = i; k < i + len; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
      }
      out += "')\"'";
    }
    i += len;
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

// ---------------------------------------------------------------------------------------
// JSON

void JsonWriter::open_object() {
  if (!depth_.empty()) {
    if (depth_.back() != 0) out_ += ',';
    out_ += '\n';
    out_.append(2 * depth_.size(), ' ');
    if (!pending_key_.empty()) {
      out_ += pending_key_;
      pending_key_.clear();
    }
  }
  out_ += '{';
  depth_.push_back(0);
}

void JsonWriter::key(std::string_view name) {
  pending_key_.clear();
  append_json_string(pending_key_, name);
  pending_key_ += ": ";
}

void JsonWriter::string(std::string_view value) {
  if (depth_.back() != 0) out_ += ',';
  out_ += '\n';
  out_.append(2 * depth_.size(), ' ');
  out_ += pending_key_;
  pending_key_.clear();
  append_json_string(out_, value);
  ++depth_.back();
}

void JsonWriter::inline_error(std::string_view kind, std::string_view message, std::string_view location) {
  if (depth_.back() != 0) out_ += ',';
  out_ += '\n';
  out_.append(2 * depth_.size(), ' ');
  out_ += pending_key_;
  pending_key_.clear();
  out_ += "{\"error\": {\"kind\": ";
  append_json_string(out_, kind);
  out_ += ", \"message\": ";
  append_json_string(out_, message);
  out_ += ", \"location\": ";
  append_json_string(out_, location);
  out_ += "}}";
  ++depth_.back();
}

void JsonWriter::close_object() {
  const std::size_t members = depth_.back();
  depth_.pop_back();
  if (members != 0) {
    out_ += '\n';
    out_.append(2 * depth_.size(), ' ');
  }
  out_ += '}';
  if (!depth_.empty()) ++depth_.back();
  if (depth_.empty()) out_ += '\n';
}

// ---------------------------------------------------------------------------------------
// Unified diff

namespace {

// The text cut into lines, each with its line end (LF, CR LF or a lone CR); the last line
// may have none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const varnelle::TextLine& line : varnelle::split_lines(text))
    lines.push_back(text.substr(line.offset, line.next() - line.offset));
  return lines;
}

enum class Op : char { same = ' ', removed = '-', added = '+' };

struct Edit {
  Op op;
  std::string_view line;
  std::size_t old_line;  // 0-based index in the old text (for same and removed)
  std::size_t new_line;  // 0-based index in the new text (for same and added)
};

// Past this many cells the middle part is shown as removed, then added, whole: a
// configuration edit changes a few lines, and the table would cost n * m.
constexpr std::size_t max_table_cells = std::size_t{1} << 22;

std::vector<Edit> line_edits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < prefix; ++i) edits.push_back({Op::same, a[i], i, i});
  const std::size_t n = a.size() - prefix - suffix;
  const std::size_t m = b.size() - prefix - suffix;
  if (n != 0 && m != 0 && (n + 1) * (m + 1) <= max_table_cells) {
    // Longest common subsequence of the middle lines, from the back, so that the walk
    // from the front can read each choice.
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) =
            a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[prefix + i] == b[prefix + j]) {
        edits.push_back({Op::same, a[prefix + i], prefix + i, prefix + j});
        ++i, ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        edits.push_back({Op::removed, a[prefix + i], prefix + i, prefix + j});
        ++i;
      } else {
        edits.push_back({Op::added, b[prefix + j], prefix + i, prefix + j});
        ++j;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) edits.push_back({Op::removed, a[prefix + i], prefix + i, prefix});
    for (std::size_t j = 0; j < m; ++j) edits.push_back({Op::added, b[prefix + j], prefix + n, prefix + j});
  }
  for (std::size_t k = 0; k < suffix; ++k) {
    edits.push_back({Op::same, a[prefix + n + k], prefix + n + k, prefix + m + k});
  }
  return edits;
}

// "START,COUNT" of a hunk's range, as diff -u writes it: COUNT is left out when it is 1,
// and an empty range starts at the line before it.
std::string range(std::size_t first, std::size_t count) {
  std::string out = std::to_string(count == 0 ? first : first + 1);
  if (count != 1) out += "," + std::to_string(count);
  return out;
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name, std::size_t context) {
  const std::vector<std::string_view> a = split_lines(old_text);
  const std::vector<std::string_view> b = split_lines(new_text);
  const std::vector<Edit> edits = line_edits(a, b);
  std::string out;
  std::size_t k = 0;
  while (k < edits.size()) {
    // The next change, with up to `context` unchanged lines before it.
    while (k < edits.size() && edits[k].op == Op::same) ++k;
    if (k == edits.size()) break;
    std::size_t begin = k;
    for (std::size_t c = 0; c < context && begin > 0 && edits[begin - 1].op == Op::same; ++c) --begin;
    // Extend over changes that are at most 2 * context unchanged lines apart.
    std::size_t end = k;
    while (true) {
      while (end < edits.size() && edits[end].op != Op::same) ++end;
      std::size_t run = 0;
      while (end + run < edits.size() && edits[end + run].op == Op::same) ++run;
      if (end + run < edits.size() && run <= 2 * context) {
        end += run;
        continue;
      }
      end += std::min(run, context);
      break;
    }
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (edits[i].op != Op::added) ++old_count;
      if (edits[i].op != Op::removed) ++new_count;
    }
    if (out.empty()) {
      out += "--- ";
      out += old_name;
      out += "\n+++ ";
      out += new_name;
      out += '\n';
    }
    out += "@@ -" + range(edits[begin].old_line, old_count) + " +" + range(edits[begin].new_line, new_count) +
           " @@\n";
    for (std::size_t i = begin; i < end; ++i) {
      out += static_cast<char>(edits[i].op);
      std::string_view line = edits[i].line;
      const bool has_end = !line.empty() && (line.back() == '\n' || line.back() == '\r');
      out += line;
      if (!has_end) out += "\n\\ No newline at end of file\n";
    }
    k = end;
  }
  return out;
}

}  // namespace varnelle_cli
