// Messages of the varnelle tool.
// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <map>
#include <vector>

#include "output.hpp"
#include "utf8.hpp"

namespace varnelle_cli {

using namespace varnelle;

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // "…"

// Appends the character at s[i] as a terminal may show it and returns the bytes it took.
std::size_t append_shown(std::string& out, std::string_view s, std::size_t i, bool keep_tabs) {
  const detail::Utf8Step step = detail::utf8_step(s, i);
  if (!step.valid) {
    // One escape per byte, so that the bytes can be told apart.
    append_hex_escape(out, 'x', static_cast<unsigned char>(s[i]));
    return 1;
  }
  const std::size_t len = step.length;
  const char32_t cp = step.code_point;
  switch (cp) {
    case '\n':
      out += "\\n";
      return len;
    case '\r':
      out += "\\r";
      return len;
    case '\t':
      out += keep_tabs ? "\t" : "\\t";
      return len;
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || is_bidi_control(cp)) {
    append_hex_escape(out, 'u', static_cast<unsigned>(cp));
    return len;
  }
  out.append(s.data() + i, len);
  return len;
}

// The byte count of the longest prefix of `text` of at most `limit` bytes that ends at a
// character boundary.
std::size_t boundary_within(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence_length(text, i, bad);
    if (len == 0) len = 1;
    if (i + len > limit) break;
    i += len;
  }
  return i;
}

// The end of the escape sequence or character at text[i] inside a quoted literal: "\x",
// "\u{...}" and "\x{...}" are kept whole.
std::size_t literal_unit_end(std::string_view text, std::size_t i) {
  if (text[i] != '\\') {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(text, i, bad);
    return i + (len == 0 ? 1 : len);
  }
  if (i + 1 >= text.size()) return text.size();
  if (i + 2 < text.size() && text[i + 2] == '{') {
    const std::size_t close = text.find('}', i + 3);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  return i + 2;
}

// Cuts each quoted literal longer than max_quoted_bytes.
std::string cut_quoted(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t quote = message.find('"', i);
    if (quote == std::string_view::npos) {
      out += message.substr(i);
      break;
    }
    out += message.substr(i, quote + 1 - i);
    std::size_t j = quote + 1;
    std::size_t cut = std::string_view::npos;
    while (j < message.size() && message[j] != '"') {
      const std::size_t next = literal_unit_end(message, j);
      if (cut == std::string_view::npos && next - (quote + 1) > max_quoted_bytes) cut = j;
      j = next;
    }
    if (cut == std::string_view::npos) {
      out += message.substr(quote + 1, j - quote - 1);
    } else {
      out += message.substr(quote + 1, cut - quote - 1);
      out += ellipsis;
    }
    if (j < message.size()) out += '"';
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string_view without_bom(std::string_view text) noexcept {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string escape_for_terminal(std::string_view text, bool keep_tabs) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += append_shown(out, text, i, keep_tabs);
  return out;
}

std::string safe_message(std::string_view message) {
  std::string shown = escape_for_terminal(cut_quoted(message));
  if (shown.size() > max_message_bytes) {
    shown.resize(boundary_within(shown, max_message_bytes));
    shown += ellipsis;
  }
  return shown;
}

std::string shown_name(std::string_view name) {
  return cut_quoted(varnelle::quoted(name));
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

LineIndex::LineIndex(std::string_view content) : content_(content) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = content.size();
    starts_.push_back(start);
    ends_.push_back(end);
    if (end == content.size()) break;
    start = end + ((content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') ? 2 : 1);
  }
}

bool LineIndex::line(int number, std::string_view& out) const noexcept {
  if (number < 1 || static_cast<std::size_t>(number) > starts_.size()) return false;
  const auto k = static_cast<std::size_t>(number - 1);
  out = content_.substr(starts_[k], ends_[k] - starts_[k]);
  return true;
}

std::string source_excerpt(std::string_view line, int column) {
  const std::size_t caret = column > 0 ? static_cast<std::size_t>(column - 1) : 0;  // in characters
  const std::size_t first = caret > excerpt_reach ? caret - excerpt_reach : 0;
  std::string shown, padding;
  if (first > 0) {
    shown += ellipsis;
    padding += ' ';
  }
  std::size_t i = 0;
  std::size_t index = 0;  // characters before line[i]
  for (; i < line.size() && index < first; ++index) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(line, i, bad);
    i += len == 0 ? 1 : len;
  }
  for (; i < line.size(); ++index) {
    if (index > caret + excerpt_reach) {
      shown += ellipsis;
      break;
    }
    const std::size_t before = shown.size();
    i += append_shown(shown, line, i, true);
    if (index < caret) {
      if (shown[before] == '\t') {
        padding += '\t';
      } else if (shown[before] == '\\') {
        padding.append(shown.size() - before, ' ');
      } else {
        padding += ' ';
      }
    }
  }
  // A column past the end of the line (the line end itself) still gets its caret.
  if (index < caret) padding.append(caret - index, ' ');
  return shown + "\n" + padding + "^\n";
}

namespace {

// The line of a token from the position recorded with it (the one reached after its line:
// the start of the next line, or the end of a last line without a line end), at the
// column of its first character that is not a blank.
CPPosition line_of(std::string_view content, const CPPosition& after) {
  const int line = after.column == 1 && after.line > 1 ? after.line - 1 : after.line;
  std::string_view text;
  std::size_t blanks = 0;
  if (find_line(content, line, text)) {
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
  }
  return CPPosition{after.source, line, static_cast<int>(blanks) + 1};
}

}  // namespace

std::optional<SyntaxProblem> locate_syntax_error(std::string_view content, std::string_view source) {
  const Result<std::vector<CPPosTok>, CPSyntaxError> tokens = loken(content, source);
  if (!tokens) {
    const CPSyntaxError& error = tokens.error();
    std::string note;
    if (error.position.column == 1 &&
        (error.unexpected == varnelle::quoted(":") || error.unexpected == varnelle::quoted("="))) {
      note = "note: an option needs a name before its \":\" or \"=\"";
    }
    return SyntaxProblem{error.position, to_string(error), std::move(note)};
  }
  const CPResult<CPSectionList> sections = detokenize(source, tokens);
  if (sections) return std::nullopt;
  std::string message = sections.error().data.text;
  // The token grammar fails only at a continuation line that follows no option: at the
  // start of the text or right after a header (the stray line). It names the token where
  // the alternative that went furthest stopped: the stray line itself after a first
  // header, the first token after leading options, or the first token. Positions recorded
  // with tokens are those reached after their line, so lines are found from the tokens.
  const std::vector<CPPosTok>& list = *tokens;
  std::size_t stray = list.size();
  for (std::size_t k = 0; k < list.size() && stray == list.size(); ++k) {
    if (list[k].second.kind == CPTokKind::EXTENSIONLINE &&
        (k == 0 || (list[k - 1].second.kind != CPTokKind::NEWOPTION &&
                    list[k - 1].second.kind != CPTokKind::EXTENSIONLINE))) {
      stray = k;
    }
  }
  if (stray == list.size()) return SyntaxProblem{CPPosition{Text(source), 0, 0}, std::move(message), {}};
  std::size_t named = 0;
  if (list[0].second.kind == CPTokKind::NEWSECTION) {
    named = stray;
  } else if (list[0].second.kind == CPTokKind::NEWOPTION) {
    while (named < list.size() && (list[named].second.kind == CPTokKind::NEWOPTION ||
                                   list[named].second.kind == CPTokKind::EXTENSIONLINE)) {
      ++named;
    }
    if (named == list.size()) named = stray;
  }
  const CPPosition at = line_of(content, list[named].first);
  // The library's message begins with the position where the grammar stopped; show the
  // line at fault there instead.
  for (const CPPosition& reported : {list[named].first, CPPosition{Text(source), 1, 1}}) {
    const std::string prefix = to_string(reported) + ": ";
    if (message.starts_with(prefix)) {
      message = to_string(at) + ": " + message.substr(prefix.size());
      break;
    }
  }
  std::string note;
  if (stray == 0) {
    note = "note: an indented line continues the option above it; no option comes before this one";
  } else if (named == stray) {
    note =
        "note: an indented line continues the option above it; this one follows a section header, not an "
        "option";
  } else {
    note = "note: the indented line at line " + std::to_string(line_of(content, list[stray].first).line) +
           " follows a section header, not an option, so it continues nothing";
  }
  return SyntaxProblem{at, std::move(message), std::move(note)};
}

std::string render_diagnostic(const SyntaxProblem& problem, std::string_view content) {
  std::string out = safe_message(problem.message);
  out += '\n';
  std::string_view line;
  if (problem.at.line > 0 && find_line(content, problem.at.line, line)) {
    out += source_excerpt(line, problem.at.column);
  }
  if (!problem.note.empty()) {
    out += problem.note;
    out += '\n';
  }
  return out;
}

namespace {

// Whether a continuation line reads like an option of its own: a name without blanks or
// separators, optional blanks, then "=" or a ":" that ends the text or is followed by a
// blank (so that "http://host" does not count).
bool looks_like_option(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != ':' && text[end] != '=')
    ++end;
  if (end == 0) return false;
  std::size_t i = end;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size()) return false;
  if (text[i] == '=') {
    // "pytest>=7", "a!=b", "pkg~=1.0": a comparison, not a separator.
    return i != end || std::string_view("<>!~").find(text[end - 1]) == std::string_view::npos;
  }
  return text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t');
}

}  // namespace

std::vector<Warning> find_warnings(const Document& doc) {
  std::vector<Warning> warnings;
  const LineIndex lines(without_bom(doc.text()));
  const CPOptionXform& optionxform = doc.parser().optionxform;
  std::map<Text, int> section_lines;  // name -> line of its latest header
  std::map<Text, int> option_lines;   // in the current block: name -> line
  bool warned_leading = false;
  Text last_option;  // the option that continuation lines continue
  const std::vector<DocumentEntry> entries = doc.entries();
  int default_header = 0;  // the line of the "[DEFAULT]" header loading keeps, if any
  for (const DocumentEntry& entry : entries) {
    if (entry.kind == DocumentEntry::Kind::section && entry.kept && entry.name == default_section) {
      default_header = entry.position.line;
    }
  }
  for (const DocumentEntry& entry : entries) {
    switch (entry.kind) {
      case DocumentEntry::Kind::section: {
        option_lines.clear();
        auto [earlier, fresh] = section_lines.try_emplace(entry.name, entry.position.line);
        if (!fresh) {
          warnings.push_back({entry.position, "section " + shown_name(entry.name) +
                                                  " is given again; the block at line " +
                                                  std::to_string(earlier->second) + " is dropped whole"});
          earlier->second = entry.position.line;
        }
        break;
      }
      case DocumentEntry::Kind::option: {
        if (entry.leading && !warned_leading) {
          warned_leading = true;
          if (default_header != 0) {
            warnings.push_back({entry.position,
                                "options before the first section header are dropped: the "
                                "[DEFAULT] header at line " +
                                    std::to_string(default_header) + " replaces them"});
          } else {
            warnings.push_back({entry.position,
                                "options before the first section header go to DEFAULT, which "
                                "every section falls back to"});
          }
        }
        const Text name = optionxform ? optionxform(entry.name) : entry.name;
        auto [earlier, fresh] = option_lines.try_emplace(name, entry.position.line);
        if (!fresh) {
          warnings.push_back({entry.position, "option " + shown_name(name) + " is given again in section " +
                                                  shown_name(entry.section) + "; the value at line " +
                                                  std::to_string(earlier->second) + " is dropped"});
          earlier->second = entry.position.line;
        }
        last_option = name;
        // An option name cannot hold ":" or "=", so a name line without either has no
        // separator.
        std::string_view line;
        if (lines.line(entry.position.line, line) && line.find_first_of(":=") == std::string_view::npos) {
          warnings.push_back({entry.position, "option line without \":\" or \"=\": read as option " +
                                                  shown_name(name) + " with an empty value"});
        }
        break;
      }
      case DocumentEntry::Kind::continuation:
        if (looks_like_option(entry.name)) {
          warnings.push_back({entry.position,
                              "indented line looks like \"name = value\", but it continues the "
                              "value of option " +
                                  shown_name(last_option) + " above"});
        }
        break;
    }
  }
  return warnings;
}

std::string render_warning(const Warning& warning, const LineIndex& lines) {
  std::string out = safe_message(to_string(warning.at) + ": warning: " + warning.message);
  out += '\n';
  std::string_view line;
  if (lines.line(warning.at.line, line)) out += source_excerpt(line, warning.at.column);
  return out;
}

}  // namespace varnelle_cli
