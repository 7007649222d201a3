// The language server's analysis of one open file.
// SPDX-License-Identifier: MIT
#include "lsp/analysis.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <varnelle/diagnostics.hpp>
#include <varnelle/document.hpp>
#include <varnelle/lint.hpp>
#include <varnelle/text.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle::lsp {

namespace {

// The length in bytes of the UTF-8 sequence that starts at text[i] and the number of
// UTF-16 code units it stands for; a byte that does not start a well-formed sequence is
// one byte and one unit.
struct Step {
  std::size_t bytes;
  std::uint32_t units;
};

Step utf8_step(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {1, 1};
  const auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0U) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? Step{2, 1} : Step{1, 1};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {1, 1};
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return {1, 1};   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return {1, 1};  // a surrogate written in UTF-8
    return {3, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {1, 1};
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return {1, 1};   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return {1, 1};  // past U+10FFFF
    return {4, 2};
  }
  return {1, 1};
}

}  // namespace

PositionMap::PositionMap(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      line_starts_.push_back(i + 1);
    } else if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line_starts_.push_back(i + 1);
    }
  }
}

namespace {
// The end of line `line`'s content (before its line end).
std::size_t content_end(std::string_view text, const std::vector<std::size_t>& starts, std::size_t line) {
  std::size_t end = line + 1 < starts.size() ? starts[line + 1] : text.size();
  if (line + 1 < starts.size()) {
    if (end > starts[line] && text[end - 1] == '\n') --end;
    if (end > starts[line] && text[end - 1] == '\r') --end;
  }
  return end;
}
}  // namespace

std::size_t PositionMap::line_end(std::size_t line) const noexcept {
  if (line >= line_starts_.size()) return text_.size();
  return content_end(text_, line_starts_, line);
}

Position PositionMap::position_of(std::size_t byte_offset) const {
  byte_offset = std::min(byte_offset, text_.size());
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), byte_offset);
  const auto line = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
  const std::size_t end = std::min(byte_offset, content_end(text_, line_starts_, line));
  std::uint32_t units = 0;
  std::size_t i = line_starts_[line];
  while (i < end) {
    const Step s = utf8_step(text_, i);
    if (i + s.bytes > end) {
      // An offset inside a sequence counts the sequence up to it, byte for unit.
      units += static_cast<std::uint32_t>(end - i);
      break;
    }
    units += s.units;
    i += s.bytes;
  }
  return {static_cast<std::uint32_t>(line), units};
}

std::size_t PositionMap::offset_of(Position position) const {
  if (position.line >= line_starts_.size()) return text_.size();
  const std::size_t end = content_end(text_, line_starts_, position.line);
  std::size_t i = line_starts_[position.line];
  std::uint32_t units = 0;
  while (i < end) {
    const Step s = utf8_step(text_, i);
    // A position between the two halves of a surrogate pair means the whole character.
    if (units + s.units > position.character) break;
    units += s.units;
    i += s.bytes;
  }
  return i;
}

std::size_t PositionMap::offset_in(std::string_view text, Position position) {
  // A text with a lone "\r" line end is indexed as the constructor does.
  if (std::memchr(text.data(), '\r', text.size()) != nullptr) return PositionMap(text).offset_of(position);
  std::size_t start = 0;
  for (std::uint32_t line = 0; line < position.line; ++line) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (!nl) return text.size();
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  // The position's line and its line end, indexed alone.
  const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
  const std::size_t end =
      nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
  return start + PositionMap(text.substr(start, end - start)).offset_of({0, position.character});
}

Range PositionMap::range_of(std::size_t begin, std::size_t end) const {
  return {position_of(begin), position_of(std::max(begin, end))};
}

// ---------------------------------------------------------------------------------------
// The lines of the text, classified as the format's line scanner classifies them, with
// the byte spans of their names and values: what every request reads positions from.

namespace {

enum class LineKind : std::uint8_t { ignored, header, option, continuation, error };

constexpr std::uint32_t no_block = 0xFFFFFFFFU;

struct Line {
  LineKind kind = LineKind::ignored;
  bool has_separator = false;
  std::uint32_t block = no_block;  // the block (header and what follows) the line is in
  // Offsets from the line's start: a header's name inside its brackets, an option's name
  // and value (trimmed), a continuation's text (as value).
  std::uint32_t name_begin = 0, name_end = 0, value_begin = 0, value_end = 0;
};

struct Block {
  std::string name;                   // "DEFAULT" for options before the first header
  std::uint32_t header = no_block;    // the header's line, or no_block for leading options
  std::uint32_t first = 0, last = 0;  // the lines it spans, header included
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

Line classify(std::string_view line) {
  Line out;
  if (line.empty()) return out;
  const auto span = [&](std::string_view part) {
    const auto b = static_cast<std::uint32_t>(part.data() - line.data());
    return std::pair{b, b + static_cast<std::uint32_t>(part.size())};
  };
  switch (line.front()) {
    case ' ':
    case '\t': {
      const std::string_view rest = trim(line);
      if (rest.empty() || rest.front() == '#' || rest.front() == ';') return out;
      out.kind = LineKind::continuation;
      std::tie(out.value_begin, out.value_end) = span(rest);
      return out;
    }
    case '#':
    case ';':
      return out;
    case ':':
    case '=':
      out.kind = LineKind::error;
      return out;
    case '[': {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos || close == 1) {
        out.kind = LineKind::error;
        return out;
      }
      const std::string_view tail = trim(line.substr(close + 1));
      if (!tail.empty() && tail.front() != '#' && tail.front() != ';') {
        out.kind = LineKind::error;
        return out;
      }
      out.kind = LineKind::header;
      std::tie(out.name_begin, out.name_end) = span(trim(line.substr(1, close - 1)));
      return out;
    }
    default: {
      out.kind = LineKind::option;
      const std::size_t sep = line.find_first_of(":=");
      std::tie(out.name_begin, out.name_end) = span(trim(line.substr(0, sep)));
      if (sep == std::string_view::npos) {
        out.value_begin = out.value_end = static_cast<std::uint32_t>(line.size());
      } else {
        out.has_separator = true;
        const std::string_view value = trim(line.substr(sep + 1));
        if (value.empty()) {
          out.value_begin = out.value_end = static_cast<std::uint32_t>(line.size());
        } else {
          std::tie(out.value_begin, out.value_end) = span(value);
        }
      }
      return out;
    }
  }
}

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Line `i` of the text, `t`, classified with its offsets counted from the line's start: the
// first line's byte-order mark is no part of it.
Line classify_line(std::string_view t, std::size_t i) {
  std::size_t skip = 0;
  if (i == 0 && t.starts_with(bom)) skip = bom.size();
  Line l = classify(t.substr(skip));
  l.name_begin += static_cast<std::uint32_t>(skip);
  l.name_end += static_cast<std::uint32_t>(skip);
  l.value_begin += static_cast<std::uint32_t>(skip);
  l.value_end += static_cast<std::uint32_t>(skip);
  return l;
}

Severity severity_of(varnelle::Severity s) {
  switch (s) {
    case varnelle::Severity::error:
      return Severity::error;
    case varnelle::Severity::warning:
      return Severity::warning;
    case varnelle::Severity::note:
      return Severity::information;
  }
  return Severity::error;
}

// The edits that turn `before` into `after`: the lines between their common first and last
// lines, and when both keep the same number of lines there, one edit per changed line
// cut to what differs in it.
std::vector<TextEdit> diff_edits(std::string_view before, std::string_view after, const PositionMap& map) {
  std::vector<TextEdit> edits;
  if (before == after) return edits;
  const std::size_t limit = std::min(before.size(), after.size());
  std::size_t prefix = 0;
  while (prefix < limit && before[prefix] == after[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < limit - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  const auto is_eol = [](char c) { return c == '\n' || c == '\r'; };
  // The changed lines, whole: the common text around them is the same in both.
  std::size_t begin = prefix;
  while (begin > 0 && !is_eol(before[begin - 1])) --begin;
  std::size_t end_before = before.size() - suffix;
  while (end_before < before.size() && !is_eol(before[end_before])) ++end_before;
  const std::size_t end_after = after.size() - (before.size() - end_before);
  const auto split = [&](std::string_view t) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (true) {
      std::size_t j = i;
      while (j < t.size() && !is_eol(t[j])) ++j;
      lines.push_back(t.substr(i, j - i));
      if (j == t.size()) break;
      i = j + ((t[j] == '\r' && j + 1 < t.size() && t[j + 1] == '\n') ? 2 : 1);
    }
    return lines;
  };
  const std::string_view mid_before = before.substr(begin, end_before - begin);
  const std::string_view mid_after = after.substr(begin, end_after - begin);
  const auto lb = split(mid_before);
  const auto la = split(mid_after);
  if (lb.size() == la.size()) {
    for (std::size_t k = 0; k < lb.size(); ++k) {
      if (lb[k] == la[k]) continue;
      const std::size_t base = begin + static_cast<std::size_t>(lb[k].data() - mid_before.data());
      std::size_t p = 0;
      while (p < lb[k].size() && p < la[k].size() && lb[k][p] == la[k][p]) ++p;
      std::size_t q = 0;
      while (q < lb[k].size() - p && q < la[k].size() - p &&
             lb[k][lb[k].size() - 1 - q] == la[k][la[k].size() - 1 - q])
        ++q;
      edits.push_back({map.range_of(base + p, base + lb[k].size() - q),
                       std::string(la[k].substr(p, la[k].size() - p - q))});
    }
    return edits;
  }
  edits.push_back({map.range_of(prefix, before.size() - suffix),
                   std::string(after.substr(prefix, after.size() - suffix - prefix))});
  return edits;
}

// The text between the quotes of `did you mean "X"?` in a note, when X needs no unescaping.
std::optional<std::string> suggestion_in(std::string_view note) {
  constexpr std::string_view lead = "did you mean \"";
  const std::size_t at = note.find(lead);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t b = at + lead.size();
  const std::size_t e = note.find("\"?", b);
  if (e == std::string_view::npos) return std::nullopt;
  const std::string_view word = note.substr(b, e - b);
  if (word.empty() || word.find('\\') != std::string_view::npos || word.find('"') != std::string_view::npos)
    return std::nullopt;
  return std::string(word);
}

std::string type_text(const OptionRule& rule) {
  std::string out;
  const auto words = [&] {
    std::string w;
    for (const auto& word : rule.words) w += (w.empty() ? "" : ", ") + std::string("`") + word + "`";
    return w;
  };
  if (rule.type == ValueType::list) {
    out = "list of ";
    out += rule.item_type == ValueType::word ? "one of " + words() : std::string(type_name(rule.item_type));
  } else if (rule.type == ValueType::word) {
    out = "one of " + words();
  } else {
    out = std::string(type_name(rule.type));
  }
  if (rule.low || rule.high) out += " " + rule.low.value_or("") + ".." + rule.high.value_or("");
  if (rule.required) out += ", required";
  if (rule.default_value) out += ", default `" + *rule.default_value + "`";
  if (rule.deprecated) out += ", deprecated";
  if (!rule.renamed_to.empty()) out += ", renamed to `" + rule.renamed_to + "`";
  return out;
}

std::string shorten(std::string_view s, std::size_t n = 60) {
  if (s.size() <= n) return std::string(s);
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0U) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

// Markdown code span that no backtick in `s` can close early.
std::string code(std::string_view s) {
  std::string out = s.find('`') == std::string_view::npos ? "`" : "`` ";
  out += shorten(s, 200);
  out += s.find('`') == std::string_view::npos ? "`" : " ``";
  return out;
}

}  // namespace

namespace {
// The lines of the text as the scanner reads them, classified again on each access from
// the text itself (a line costs its length): an open file holds no record per line.
class LineTable {
 public:
  LineTable(const std::string* text, const PositionMap* positions, const std::vector<Block>* blocks)
      : text_(text), positions_(positions), blocks_(blocks) {}
  [[nodiscard]] std::size_t size() const { return positions_->line_count(); }
  [[nodiscard]] Line operator[](std::size_t line) const;

 private:
  const std::string* text_;
  const PositionMap* positions_;
  const std::vector<Block>* blocks_;
};
}  // namespace

struct Analysis::State {
  std::string text;
  Context context;
  PositionMap positions{std::string_view{}};
  std::vector<Block> blocks;
  LineTable lines{&text, &positions, &blocks};
  std::vector<Diagnostic> diagnostics;
  std::vector<varnelle::Diagnostic> sources;  // the library's diagnostic behind each one, if any
  CPOptionXform xform;
  bool parsed = false;

  // The text as a Document, parsed again for the requests that edit through one.
  [[nodiscard]] std::optional<Document> document() const {
    if (!parsed) return std::nullopt;
    auto doc = Document::parse(text, context.uri, xform);
    if (!doc) return std::nullopt;
    return std::move(doc).value();
  }
  [[nodiscard]] std::string_view line_text(std::size_t line) const {
    return std::string_view(text).substr(positions.line_start(line),
                                         positions.line_end(line) - positions.line_start(line));
  }
  [[nodiscard]] std::string key(std::string_view name) const { return xform ? xform(name) : lowercase(name); }
  [[nodiscard]] std::size_t at(std::size_t line, std::uint32_t offset) const {
    return positions.line_start(line) + offset;
  }
  [[nodiscard]] Range name_range(std::size_t line) const {
    const Line& l = lines[line];
    return positions.range_of(at(line, l.name_begin), at(line, l.name_end));
  }
  [[nodiscard]] std::string_view name_of(std::size_t line) const {
    const Line& l = lines[line];
    return line_text(line).substr(l.name_begin, l.name_end - l.name_begin);
  }
  // The last line of the option whose name line is `line`: its last continuation line.
  [[nodiscard]] std::size_t option_last_line(std::size_t line) const {
    std::size_t last = line;
    for (std::size_t k = line + 1; k < lines.size(); ++k) {
      if (lines[k].kind == LineKind::continuation) {
        last = k;
      } else if (lines[k].kind != LineKind::ignored) {
        break;
      }
    }
    return last;
  }
  [[nodiscard]] Range value_range(std::size_t line) const {
    const Line& l = lines[line];
    const std::size_t last = option_last_line(line);
    if (last == line) return positions.range_of(at(line, l.value_begin), at(line, l.value_end));
    return positions.range_of(at(line, l.value_begin), at(last, lines[last].value_end));
  }
  // The library's position (line and column from 1, in code points, after any byte-order
  // mark) as a byte offset.
  [[nodiscard]] std::size_t offset_of(int line, int column) const {
    if (line < 1) return 0;
    const auto l = static_cast<std::size_t>(line - 1);
    if (l >= positions.line_count()) return text.size();
    std::string_view t = line_text(l);
    std::size_t skip = 0;
    if (l == 0 && t.starts_with(bom)) skip = bom.size();
    return positions.line_start(l) + skip + offset_of_column(t.substr(skip), column);
  }
  // The line of the kept definition of `option` in the blocks named `section`.
  [[nodiscard]] std::optional<std::size_t> definition_line(std::string_view section,
                                                           std::string_view option) const;
  [[nodiscard]] std::vector<std::size_t> definition_lines(std::string_view section,
                                                          std::string_view option) const;
  [[nodiscard]] std::optional<std::size_t> block_at(std::size_t line) const {
    if (line >= lines.size()) return std::nullopt;
    if (lines[line].block == no_block) return std::nullopt;
    return lines[line].block;
  }
  [[nodiscard]] const OptionRule* rule_of(std::string_view section, std::string_view option) const;
  [[nodiscard]] Range diagnostic_range(const varnelle::Diagnostic& d) const;

  void scan();
  void diagnose_all();
};

void Analysis::State::scan() {
  const std::size_t n = positions.line_count();
  std::uint32_t block = no_block;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view t = line_text(i);
    Line l = classify_line(t, i);
    if (l.kind == LineKind::header) {
      blocks.push_back({std::string(t.substr(l.name_begin, l.name_end - l.name_begin)),
                        static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i),
                        static_cast<std::uint32_t>(i)});
      block = static_cast<std::uint32_t>(blocks.size() - 1);
    } else if (l.kind == LineKind::option && block == no_block) {
      blocks.push_back({std::string(default_section), no_block, static_cast<std::uint32_t>(i),
                        static_cast<std::uint32_t>(i)});
      block = 0;
    }
    if (block != no_block) blocks[block].last = static_cast<std::uint32_t>(i);
  }
}

namespace {
Line LineTable::operator[](std::size_t i) const {
  const std::size_t start = positions_->line_start(i);
  std::string_view t = std::string_view(*text_).substr(start, positions_->line_end(i) - start);
  Line l = classify_line(t, i);
  const auto after = std::upper_bound(blocks_->begin(), blocks_->end(), i,
                                      [](std::size_t line, const Block& b) { return line < b.first; });
  if (after != blocks_->begin()) l.block = static_cast<std::uint32_t>(after - blocks_->begin() - 1);
  return l;
}
}  // namespace

std::vector<std::size_t> Analysis::State::definition_lines(std::string_view section,
                                                           std::string_view option) const {
  std::vector<std::size_t> out;
  const std::string k = key(option);
  for (const Block& b : blocks) {
    if (b.name != section) continue;
    for (std::size_t i = b.first; i <= b.last && i < lines.size(); ++i) {
      if (lines[i].kind == LineKind::option && key(name_of(i)) == k) out.push_back(i);
    }
  }
  return out;
}

std::optional<std::size_t> Analysis::State::definition_line(std::string_view section,
                                                            std::string_view option) const {
  // The section's last block holds its options; its last definition of the name wins.
  for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
    if (b->name != section) continue;
    const std::string k = key(option);
    for (std::size_t i = b->last + 1; i-- > b->first;) {
      if (lines[i].kind == LineKind::option && key(name_of(i)) == k) return i;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

const OptionRule* Analysis::State::rule_of(std::string_view section, std::string_view option) const {
  if (!context.schema) return nullptr;
  const SectionRule* s = context.schema->find(section);
  if (!s && section == default_section) {
    // DEFAULT's options are those any section declares.
    const std::string k = key(option);
    for (const SectionRule& r : context.schema->sections()) {
      for (const OptionRule& o : r.options)
        if (key(o.name) == k) return &o;
    }
    return nullptr;
  }
  if (!s) return nullptr;
  const std::string k = key(option);
  for (const OptionRule& o : s->options) {
    if (s->exact_names ? o.name == option : key(o.name) == k) return &o;
  }
  return nullptr;
}

Range Analysis::State::diagnostic_range(const varnelle::Diagnostic& d) const {
  if (d.position.line < 1) return {};
  const auto line = static_cast<std::size_t>(d.position.line - 1);
  if (line >= lines.size()) {
    const Position end = positions.position_of(text.size());
    return {end, end};
  }
  const Line& l = lines[line];
  const bool about_value = d.code == diagnostic_codes::bad_type || d.code == diagnostic_codes::out_of_range ||
                           d.code == diagnostic_codes::not_one_of ||
                           d.code == diagnostic_codes::bad_interpolation;
  switch (l.kind) {
    case LineKind::header:
      return name_range(line);
    case LineKind::option:
      return about_value ? value_range(line) : name_range(line);
    case LineKind::continuation:
      return positions.range_of(at(line, l.value_begin), at(line, l.value_end));
    default: {
      const std::size_t b = offset_of(d.position.line, d.position.column);
      return positions.range_of(b, positions.line_end(line));
    }
  }
}

void Analysis::State::diagnose_all() {
  auto doc = Document::parse(text, context.uri, xform);
  if (!doc) {
    const CPErrorInfo& error = doc.error();
    const DiagnosticView view = diagnose(error);
    Diagnostic d;
    d.severity = Severity::error;
    d.message = view.message;
    for (const DiagnosticNote& note : view.notes) {
      d.message += "\nnote: " + note.message;
      if (note.position && note.position->line > 0) {
        const std::size_t b = offset_of(note.position->line, note.position->column);
        const auto nl = static_cast<std::size_t>(note.position->line - 1);
        d.related.push_back({{context.uri, positions.range_of(b, positions.line_end(nl))}, note.message});
      }
    }
    if (view.position && view.position->line > 0) {
      const std::size_t b = offset_of(view.position->line, view.position->column);
      const auto nl = static_cast<std::size_t>(view.position->line - 1);
      d.range = positions.range_of(b, std::max(b, positions.line_end(nl)));
    }
    diagnostics.push_back(std::move(d));
    sources.emplace_back();
    return;
  }
  parsed = true;
  const Document* document = &*doc;
  if (!xform) xform = document->parser().optionxform;

  Diagnostics found;
  if (context.schema) found = validate(*context.schema, *document);
  const bool has_schema_duplicates =
      std::any_of(found.begin(), found.end(),
                  [](const varnelle::Diagnostic& d) { return d.code == diagnostic_codes::duplicate; });
  for (varnelle::Diagnostic& d : lint(*document)) {
    // validate reports the same repeats as duplicates, from the same walk.
    if (has_schema_duplicates &&
        (d.code == diagnostic_codes::repeated_option || d.code == diagnostic_codes::repeated_section))
      continue;
    found.push_back(std::move(d));
  }
  // Where each section's headers and each option's definitions stand, for the related
  // information of repeats: built in one pass, and only when something repeats.
  std::unordered_map<std::string, std::vector<std::uint32_t>> headers_of, definitions_of;
  const auto repeats = [](std::string_view code) {
    return code == diagnostic_codes::duplicate || code == diagnostic_codes::repeated_option ||
           code == diagnostic_codes::repeated_section;
  };
  const auto option_key = [&](std::size_t block, std::string_view option) {
    return blocks[block].name + '\0' + key(option);
  };
  if (std::any_of(found.begin(), found.end(),
                  [&](const varnelle::Diagnostic& d) { return repeats(d.code); })) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b].header != no_block) headers_of[blocks[b].name].push_back(blocks[b].header);
      for (std::size_t i = blocks[b].first; i <= blocks[b].last && i < lines.size(); ++i) {
        const Line l = lines[i];
        if (l.kind == LineKind::option)
          definitions_of[option_key(b, line_text(i).substr(l.name_begin, l.name_end - l.name_begin))]
              .push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  // The others nearest to `line`, at most max_related of them.
  const auto relate = [&](Diagnostic& out, const std::vector<std::uint32_t>& others, std::size_t line,
                          const char* earlier, const char* later) {
    const auto here = std::lower_bound(others.begin(), others.end(), static_cast<std::uint32_t>(line));
    const auto from = here - std::min<std::ptrdiff_t>(here - others.begin(), max_related / 2);
    for (auto it = from; it != others.end() && out.related.size() < max_related; ++it) {
      if (*it == line) continue;
      out.related.push_back({{context.uri, name_range(*it)}, *it < line ? earlier : later});
    }
  };
  std::size_t left_out = 0;
  for (varnelle::Diagnostic& d : found) {
    // A required option the stack gives in another layer is not missing.
    if (d.code == diagnostic_codes::missing_required && context.stack &&
        context.stack->origin(d.section, d.option))
      continue;
    if (diagnostics.size() >= max_diagnostics) {
      ++left_out;
      continue;
    }
    Diagnostic out;
    out.range = diagnostic_range(d);
    out.severity = severity_of(d.severity);
    out.code = d.code;
    out.message = d.message;
    if (!d.note.empty()) out.message += "\n" + d.note;
    if (d.position.line >= 1 && static_cast<std::size_t>(d.position.line - 1) < lines.size()) {
      const auto line = static_cast<std::size_t>(d.position.line - 1);
      const Line l = lines[line];
      if (repeats(d.code) && l.kind == LineKind::option && l.block != no_block) {
        const auto found_lines = definitions_of.find(option_key(l.block, name_of(line)));
        if (found_lines != definitions_of.end())
          relate(out, found_lines->second, line, "the earlier definition", "the later definition");
      } else if (repeats(d.code) && l.kind == LineKind::header) {
        const auto found_lines = headers_of.find(blocks[l.block].name);
        if (found_lines != headers_of.end())
          relate(out, found_lines->second, line, "the earlier header", "the later header");
      } else if (l.kind == LineKind::option && l.block != no_block && !d.section.empty() &&
                 blocks[l.block].name == default_section && d.section != default_section) {
        // A value DEFAULT gives a section that does not define it: point at that section.
        for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
          if (b->name == d.section && b->header != no_block) {
            out.related.push_back({{context.uri, name_range(b->header)},
                                   "section \"" + d.section + "\" reads this value from DEFAULT"});
            break;
          }
        }
      }
    }
    diagnostics.push_back(std::move(out));
    sources.push_back(std::move(d));
  }
  if (left_out > 0) {
    Diagnostic more;
    more.severity = Severity::information;
    more.message = std::to_string(left_out) + " more problems are not shown; mend the ones above first";
    diagnostics.push_back(std::move(more));
    sources.emplace_back();
  }
}

Analysis::Analysis(std::string text, Context context) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.text = std::move(text);
  s.context = std::move(context);
  if (s.context.stack) s.xform = s.context.stack->settings().optionxform;
  s.positions = PositionMap(s.text);
  s.scan();
  s.diagnose_all();
}

Analysis::~Analysis() = default;
Analysis::Analysis(Analysis&&) noexcept = default;
Analysis& Analysis::operator=(Analysis&&) noexcept = default;

const std::string& Analysis::text() const {
  return state_->text;
}
const PositionMap& Analysis::positions() const {
  return state_->positions;
}
const std::vector<Diagnostic>& Analysis::diagnostics() const {
  return state_->diagnostics;
}

// ---------------------------------------------------------------------------------------
// Requests

namespace {

// Where the cursor stands on its line.
struct Cursor {
  std::size_t line = 0;
  std::size_t column = 0;  // bytes from the line's start
  std::size_t lead = 0;    // the byte-order mark's bytes, on the first line
  std::string_view text;   // the line's content
  Line kind;               // the line as the scan read it
};

bool ends_reference_name(char c) {
  return c == '(' || c == ')' || c == '%' || is_blank(c);
}

// The %(name)s reference around byte `col` of a value line: the span of its name.
std::optional<std::pair<std::size_t, std::size_t>> reference_at(std::string_view t, std::size_t value_begin,
                                                                std::size_t col) {
  std::size_t i = value_begin;
  while (i < t.size()) {
    if (t[i] != '%') {
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '%') {
      i += 2;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '(') {
      const std::size_t b = i + 2;
      std::size_t e = b;
      while (e < t.size() && t[e] != ')') ++e;
      if (col >= i && col <= e + 1 && col <= t.size()) return std::pair{b, e};
      i = e;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

const std::vector<std::string_view>& boolean_words() {
  static const std::vector<std::string_view> words{"true", "false", "yes", "no", "on", "off"};
  return words;
}

}  // namespace

namespace {
Cursor cursor_at(const std::string& text, const PositionMap& map, const LineTable& lines, Position at) {
  Cursor c;
  c.line = std::min<std::size_t>(at.line, map.line_count() - 1);
  const std::size_t start = map.line_start(c.line);
  c.text = std::string_view(text).substr(start, map.line_end(c.line) - start);
  const std::uint32_t ch = at.line > c.line ? 0xFFFFFFFFU : at.character;
  c.column = map.offset_of({static_cast<std::uint32_t>(c.line), ch}) - start;
  if (c.line == 0 && c.text.starts_with(bom)) c.lead = bom.size();
  c.column = std::max(c.column, c.lead);
  if (c.line < lines.size()) c.kind = lines[c.line];
  return c;
}

// The section that line `line` belongs to ("DEFAULT" before the first header).
std::string_view section_of(const std::vector<Block>& blocks, const LineTable& lines, std::size_t line) {
  if (line < lines.size() && lines[line].block != no_block) return blocks[lines[line].block].name;
  return default_section;
}
}  // namespace

std::vector<CompletionItem> Analysis::completion(Position at) const {
  const State& s = *state_;
  std::vector<CompletionItem> out;
  const Cursor c = cursor_at(s.text, s.positions, s.lines, at);
  const std::size_t base = s.positions.line_start(c.line);
  const std::string_view t = c.text;
  const std::size_t col = c.column;
  const std::size_t lead = c.lead;
  const std::string section(section_of(s.blocks, s.lines, c.line));
  const auto add = [&](std::string label, CompletionKind kind, std::string detail, std::string doc,
                       std::size_t b, std::size_t e, std::string insert) {
    for (const CompletionItem& i : out)
      if (i.label == label && i.kind == kind) return;
    out.push_back({std::move(label), kind, std::move(detail), std::move(doc),
                   TextEdit{s.positions.range_of(base + b, base + e), std::move(insert)}});
  };

  // A section name, after "[".
  if (lead < t.size() && t[lead] == '[' && col > lead &&
      t.substr(lead, col - lead).find(']') == std::string_view::npos) {
    std::size_t b = lead + 1;
    while (b < col && is_blank(t[b])) ++b;
    const std::size_t close_at = t.find(']', col);
    std::size_t e = close_at == std::string_view::npos ? t.size() : close_at;
    while (e > col && is_blank(t[e - 1])) --e;
    const std::string close = close_at == std::string_view::npos ? "]" : "";
    if (s.context.schema) {
      for (const SectionRule& r : s.context.schema->sections()) {
        std::string name =
            r.family() ? std::string(trim(std::string_view(r.name).substr(0, r.name.size() - 1))) : r.name;
        if (name.empty()) continue;
        add(name, CompletionKind::section,
            r.family() ? "a family of sections: \"" + name + " NAME\"" : "section", r.description, b, e,
            name + (r.family() ? " " : close));
      }
    }
    for (const Block& blk : s.blocks)
      if (blk.header != no_block && blk.header != c.line)
        add(blk.name, CompletionKind::section, "section", "", b, e, blk.name + close);
    if (s.context.stack)
      for (const Text& name : sections(s.context.stack->parser()))
        add(name, CompletionKind::section, "section of the stack", "", b, e, name + close);
    return out;
  }

  const std::size_t sep = t.find_first_of(":=");
  const bool name_line = col >= t.size() || lead >= t.size() ||
                         !(is_blank(t[lead]) || t[lead] == '#' || t[lead] == ';' || t[lead] == '[');
  if (name_line && c.kind.kind != LineKind::continuation && (sep == std::string_view::npos || col <= sep) &&
      (lead >= t.size() || !is_blank(t[lead]))) {
    // An option name.
    std::size_t e = sep == std::string_view::npos ? t.size() : sep;
    while (e > col && is_blank(t[e - 1])) --e;
    const std::string suffix = sep == std::string_view::npos ? " = " : "";
    std::unordered_set<std::string> given;  // what the section already gives is not offered again
    for (const Block& blk : s.blocks) {
      if (blk.name != section) continue;
      for (std::size_t i = blk.first; i <= blk.last && i < s.lines.size(); ++i)
        if (i != c.line && s.lines[i].kind == LineKind::option) given.insert(s.key(s.name_of(i)));
    }
    const auto is_given = [&](std::string_view name) { return given.count(s.key(name)) > 0; };
    if (s.context.schema) {
      std::vector<const SectionRule*> rules;
      if (const SectionRule* r = s.context.schema->find(section)) rules.push_back(r);
      if (section == default_section && rules.empty())
        for (const SectionRule& r : s.context.schema->sections()) rules.push_back(&r);
      for (const SectionRule* r : rules) {
        for (const OptionRule& o : r->options) {
          if (!o.renamed_to.empty() || is_given(o.name)) continue;
          add(o.name, CompletionKind::option, type_text(o), o.description, lead, e, o.name + suffix);
        }
      }
    }
    if (s.context.stack) {
      if (auto names = options(s.context.stack->parser(), section)) {
        for (const Text& name : *names)
          if (!is_given(name))
            add(name, CompletionKind::option, "given in the stack", "", lead, e, name + suffix);
      }
    }
    return out;
  }

  if (c.kind.kind != LineKind::option || sep == std::string_view::npos || col <= sep) return out;
  const std::string_view option = s.name_of(c.line);

  // A %(name)s reference: the options the value can read, its section's and DEFAULT's.
  const std::size_t open = col >= 2 ? t.rfind("%(", col - 2) : std::string_view::npos;
  if (open != std::string_view::npos && open > sep &&
      t.substr(open + 2, col - open - 2).find(')') == std::string_view::npos) {
    const std::size_t b = open + 2;
    std::size_t e = col;
    while (e < t.size() && !ends_reference_name(t[e])) ++e;
    const bool closed = t.substr(e).starts_with(")s");
    const std::string own = s.key(option);
    std::vector<std::string> seen;
    const auto offer = [&](std::string_view name, std::string_view value, std::string_view where,
                           const char* from) {
      std::string k = s.key(name);
      if (where == section && k == own) return;  // a value cannot read itself
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) return;
      seen.push_back(std::move(k));
      add(std::string(name), CompletionKind::reference,
          "[" + std::string(where) + "] " + std::string(name) + " = " + shorten(value), from, b, e,
          std::string(name) + (closed ? "" : ")s"));
    };
    // This text's definitions first (as the lines read now, so also while the file does
    // not parse), then the stack's.
    for (const std::string_view where : {std::string_view(section), default_section}) {
      for (const Block& blk : s.blocks) {
        if (blk.name != where) continue;
        for (std::size_t i = blk.first; i <= blk.last && i < s.lines.size(); ++i) {
          const Line& l = s.lines[i];
          if (l.kind != LineKind::option) continue;
          offer(s.name_of(i), s.line_text(i).substr(l.value_begin, l.value_end - l.value_begin), where, "");
        }
      }
    }
    if (s.context.stack) {
      for (const std::string_view where : {std::string_view(section), default_section}) {
        auto listed = items(s.context.stack->parser(), where);
        if (!listed) continue;
        for (const auto& [name, value] : *listed) offer(name, value, where, "from the stack");
      }
    }
    return out;
  }

  // A value: the declared words, or a boolean's.
  const OptionRule* rule = s.rule_of(section, option);
  if (!rule) return out;
  std::size_t b = c.kind.has_separator ? sep + 1 : t.size();
  if (rule->type == ValueType::list) {
    const std::size_t item = t.rfind(rule->separator, col > 0 ? col - 1 : 0);
    if (item != std::string_view::npos && item > sep) b = item + 1;
  }
  while (b < col && is_blank(t[b])) ++b;
  std::size_t e = col;
  const char stop = rule->type == ValueType::list ? rule->separator : '\0';
  while (e < t.size() && t[e] != stop && !is_blank(t[e])) ++e;
  const ValueType type = rule->type == ValueType::list ? rule->item_type : rule->type;
  if (type == ValueType::word) {
    for (const Text& w : rule->words)
      add(w, CompletionKind::value, "one of " + std::to_string(rule->words.size()) + " words",
          rule->description, b, e, w);
  } else if (type == ValueType::boolean) {
    for (std::string_view w : boolean_words())
      add(std::string(w), CompletionKind::value, "boolean", "", b, e, std::string(w));
  }
  return out;
}

std::optional<Hover> Analysis::hover(Position at) const {
  const State& s = *state_;
  const Cursor c = cursor_at(s.text, s.positions, s.lines, at);
  const std::size_t base = s.positions.line_start(c.line);
  const std::string section(section_of(s.blocks, s.lines, c.line));
  if (c.kind.kind == LineKind::header) {
    if (c.column < c.kind.name_begin || c.column > c.kind.name_end) return std::nullopt;
    std::string md = "**[" + s.blocks[c.kind.block].name + "]**";
    if (s.context.schema) {
      if (const SectionRule* r = s.context.schema->find(s.blocks[c.kind.block].name)) {
        if (r->family()) md += " — one of the sections \"" + r->name + "\"";
        if (!r->description.empty()) md += "\n\n" + r->description;
      } else {
        md += "\n\nNot declared in the schema.";
      }
    }
    return Hover{md, s.name_range(c.line)};
  }
  if (c.kind.kind != LineKind::option) return std::nullopt;
  const std::string option(s.name_of(c.line));
  Range range = s.name_range(c.line);
  std::string name = option;
  std::string where = section;
  if (c.column > c.kind.name_end) {
    // A %(name)s reference in the value names what it reads.
    if (auto ref = reference_at(c.text, c.kind.value_begin, c.column)) {
      name = std::string(c.text.substr(ref->first, ref->second - ref->first));
      range = s.positions.range_of(base + ref->first, base + ref->second);
    } else {
      range = s.value_range(c.line);
    }
  }
  std::string md = "**" + name + "**";
  const OptionRule* rule = s.rule_of(where, name);
  if (rule) {
    md += " — " + type_text(*rule);
    if (!rule->description.empty()) md += "\n\n" + rule->description;
  } else if (s.context.schema) {
    md += "\n\nNot declared for section \"" + where + "\".";
  }
  if (s.context.stack) {
    const auto defs = s.context.stack->definitions(where, name);
    const auto layers = s.context.stack->layers();
    const auto winner = std::find_if(defs.begin(), defs.end(), [](const ValueOrigin& v) { return v.winner; });
    if (winner != defs.end()) {
      md += "\n\nEffective value: " + code(winner->value) + " from " + code(to_string(winner->origin));
      const bool here = winner->layer == s.context.layer && winner->position &&
                        winner->position->line == static_cast<int>(c.line + 1) && name == option;
      if (!here && name == option && winner->layer >= s.context.layer) md += " — **overrides this line**";
    }
    if (!defs.empty()) {
      md += "\n\nDefinitions, lowest first:";
      for (const ValueOrigin& v : defs) {
        md += "\n- " + code(v.value) + " at " + code(to_string(v.origin));
        if (v.layer < layers.size()) md += " (" + std::string(to_string(v.kind)) + ")";
        if (v.via_default) md += ", through DEFAULT";
        if (v.layer == s.context.layer && v.position && v.position->line == static_cast<int>(c.line + 1))
          md += ", this line";
        if (v.winner) md += ", **wins**";
      }
    }
  } else {
    // The section's own definition, else DEFAULT's, as loading reads them.
    for (const std::string_view from : {std::string_view(where), default_section}) {
      const auto line = s.definition_line(from, name);
      if (!line) continue;
      const Line l = s.lines[*line];
      const std::string_view value = s.line_text(*line).substr(l.value_begin, l.value_end - l.value_begin);
      const Position p = s.positions.position_of(s.at(*line, l.value_begin));
      md += "\n\nValue: " + code(value) + (s.option_last_line(*line) > *line ? "…" : "") + " at line " +
            std::to_string(p.line + 1) + (from == where ? "" : ", through DEFAULT");
      if (name == option && *line != c.line && from == where) md += " — **overrides this line**";
      break;
    }
  }
  return Hover{md, range};
}

std::vector<Location> Analysis::definition(Position at) const {
  const State& s = *state_;
  std::vector<Location> out;
  const Cursor c = cursor_at(s.text, s.positions, s.lines, at);
  if (c.kind.kind != LineKind::option) return out;
  const std::string section(section_of(s.blocks, s.lines, c.line));
  const auto in_stack = [&](std::string_view where, std::string_view name) {
    if (!s.context.stack) return;
    const auto origin = s.context.stack->origin(where, name);
    if (!origin || !origin->position || origin->layer >= s.context.layer_uris.size()) return;
    const std::string& uri = s.context.layer_uris[origin->layer];
    if (uri.empty()) return;
    const auto layers = s.context.stack->layers();
    if (origin->layer >= layers.size()) return;
    const Text* text = layers[origin->layer].text();
    if (!text) return;
    // The value's place in that file, in its own units.
    const PositionMap map(*text);
    const auto l = static_cast<std::size_t>(std::max(origin->position->line, 1) - 1);
    const std::size_t start = map.line_start(l);
    std::string_view lt = std::string_view(*text).substr(start, map.line_end(l) - start);
    std::size_t skip = (l == 0 && lt.starts_with(bom)) ? bom.size() : 0;
    const std::size_t b = start + skip + offset_of_column(lt.substr(skip), origin->position->column);
    out.push_back({uri, map.range_of(b, map.line_end(l))});
  };
  if (c.column > c.kind.name_end) {
    const auto ref = reference_at(c.text, c.kind.value_begin, c.column);
    if (!ref) return out;
    const std::string name(c.text.substr(ref->first, ref->second - ref->first));
    // The section's own option, else DEFAULT's; in the stack, the winning definition.
    if (s.context.stack) {
      const auto origin = s.context.stack->origin(section, name);
      if (origin && origin->layer != s.context.layer) {
        in_stack(section, name);
        if (!out.empty()) return out;
      }
    }
    for (const std::string_view where : {std::string_view(section), default_section}) {
      if (auto line = s.definition_line(where, name)) {
        out.push_back({s.context.uri, s.name_range(*line)});
        return out;
      }
    }
    return out;
  }
  // An option this file gives, overridden higher in the stack: the winning definition;
  // an earlier definition the file gives again: the one the section keeps.
  const std::string option(s.name_of(c.line));
  if (s.context.stack) {
    const auto origin = s.context.stack->origin(section, option);
    if (origin && origin->layer != s.context.layer) {
      in_stack(section, option);
      return out;
    }
  }
  if (const auto kept = s.definition_line(section, option); kept && *kept != c.line)
    out.push_back({s.context.uri, s.name_range(*kept)});
  return out;
}

std::vector<Symbol> Analysis::symbols() const {
  const State& s = *state_;
  std::vector<Symbol> out;
  out.reserve(s.blocks.size());
  for (const Block& b : s.blocks) {
    Symbol sym;
    sym.name = b.name;
    sym.kind = Symbol::Kind::section;
    const std::size_t first = b.header != no_block ? b.header : b.first;
    std::size_t last_data = first;  // the block's last line that is not blank or a comment
    // One pass over the block's lines, each classified once: an option's range grows with
    // its continuation lines.
    std::size_t option_end = 0;
    const auto close_option = [&] {
      if (sym.children.empty()) return;
      Symbol& opt = sym.children.back();
      opt.range.end = s.positions.position_of(s.positions.line_end(option_end));
    };
    for (std::size_t i = first; i <= b.last && i < s.lines.size(); ++i) {
      const std::string_view lt = s.line_text(i);
      std::size_t skip = (i == 0 && lt.starts_with(bom)) ? bom.size() : 0;
      Line l = classify(lt.substr(skip));
      l.name_begin += static_cast<std::uint32_t>(skip);
      l.name_end += static_cast<std::uint32_t>(skip);
      l.value_begin += static_cast<std::uint32_t>(skip);
      l.value_end += static_cast<std::uint32_t>(skip);
      if (l.kind != LineKind::ignored) last_data = i;
      if (l.kind == LineKind::header && i == b.header) {
        sym.selection = s.positions.range_of(s.at(i, l.name_begin), s.at(i, l.name_end));
      } else if (l.kind == LineKind::continuation && !sym.children.empty()) {
        option_end = i;
      } else if (l.kind == LineKind::option) {
        close_option();
        Symbol opt;
        opt.name = std::string(lt.substr(l.name_begin, l.name_end - l.name_begin));
        opt.kind = Symbol::Kind::option;
        opt.selection = s.positions.range_of(s.at(i, l.name_begin), s.at(i, l.name_end));
        opt.range.start = {static_cast<std::uint32_t>(i), 0};
        opt.detail = shorten(lt.substr(l.value_begin, l.value_end - l.value_begin));
        if (b.header == no_block && sym.children.empty()) sym.selection = opt.selection;
        sym.children.push_back(std::move(opt));
        option_end = i;
      }
    }
    close_option();
    sym.range = s.positions.range_of(s.positions.line_start(first), s.positions.line_end(last_data));
    out.push_back(std::move(sym));
  }
  return out;
}

namespace {
bool touches(const Range& a, const Range& b) {
  const auto le = [](const Position& x, const Position& y) {
    return x.line < y.line || (x.line == y.line && x.character <= y.character);
  };
  return le(a.start, b.end) && le(b.start, a.end);
}
}  // namespace

std::vector<CodeAction> Analysis::code_actions(Range range) const {
  const State& s = *state_;
  std::vector<CodeAction> out;
  std::optional<Document> document;  // parsed once, for the first fix that edits through it
  const auto remove_lines = [&](std::size_t first, std::size_t last) {
    const std::size_t b = s.positions.line_start(first);
    if (last + 1 < s.positions.line_count())
      return TextEdit{s.positions.range_of(b, s.positions.line_start(last + 1)), ""};
    const std::size_t from = first > 0 ? s.positions.line_end(first - 1) : 0;
    return TextEdit{s.positions.range_of(from, s.text.size()), ""};
  };
  for (std::size_t i = 0; i < s.diagnostics.size(); ++i) {
    const Diagnostic& d = s.diagnostics[i];
    if (!touches(d.range, range) || i >= s.sources.size()) continue;
    const varnelle::Diagnostic& src = s.sources[i];
    if (d.code == diagnostic_codes::unknown_option || d.code == diagnostic_codes::unknown_section) {
      if (auto word = suggestion_in(src.note))
        out.push_back({"Replace with \"" + *word + "\"", i, {TextEdit{d.range, *word}}, true});
    } else if (d.code == diagnostic_codes::renamed) {
      if (const OptionRule* rule = s.rule_of(src.section, src.option); rule && !rule->renamed_to.empty())
        out.push_back(
            {"Rename to \"" + rule->renamed_to + "\"", i, {TextEdit{d.range, rule->renamed_to}}, true});
    } else if (d.code == diagnostic_codes::missing_required && s.parsed) {
      const OptionRule* rule = s.rule_of(src.section, src.option);
      const std::string name = rule ? rule->name : src.option;
      const std::string value = rule && rule->default_value ? *rule->default_value : std::string();
      if (!document) document = s.document();
      if (!document) continue;
      std::optional<Document> edited;
      if (has_section(document->parser(), src.section) || src.section == default_section) {
        if (auto r = document->set(src.section, name, value)) edited = std::move(r).value();
      } else if (auto added = document->add_section(src.section)) {
        if (auto r = added->set(src.section, name, value)) edited = std::move(r).value();
      }
      if (edited)
        out.push_back({"Add \"" + name + "\" to [" + src.section + "]", i,
                       diff_edits(s.text, edited->text(), s.positions), true});
    } else if (d.code == diagnostic_codes::duplicate || d.code == diagnostic_codes::repeated_option ||
               d.code == diagnostic_codes::repeated_section) {
      if (src.position.line < 1) continue;
      const auto line = static_cast<std::size_t>(src.position.line - 1);
      if (line >= s.lines.size()) continue;
      const Line& l = s.lines[line];
      if (l.kind == LineKind::option && l.block != no_block) {
        // Removing the earlier definitions keeps what the section means.
        for (std::size_t other : s.definition_lines(s.blocks[l.block].name, s.name_of(line))) {
          if (other >= line) continue;
          out.push_back({"Remove the earlier definition of \"" + std::string(s.name_of(line)) + "\" (line " +
                             std::to_string(other + 1) + ")",
                         i,
                         {remove_lines(other, s.option_last_line(other))},
                         true});
        }
        out.push_back({"Remove this definition of \"" + std::string(s.name_of(line)) + "\"",
                       i,
                       {remove_lines(line, s.option_last_line(line))},
                       false});
      } else if (l.kind == LineKind::header && l.block != no_block) {
        for (const Block& b : s.blocks) {
          if (b.header == no_block || b.header >= line || b.name != s.blocks[l.block].name) continue;
          out.push_back(
              {"Remove the earlier block of [" + b.name + "] (line " + std::to_string(b.header + 1) + ")",
               i,
               {remove_lines(b.header, b.last)},
               true});
        }
      }
    }
  }
  return out;
}

std::optional<Range> Analysis::prepare_rename(Position at) const {
  const State& s = *state_;
  const Cursor c = cursor_at(s.text, s.positions, s.lines, at);
  if (c.kind.kind != LineKind::header && c.kind.kind != LineKind::option) return std::nullopt;
  if (c.column < c.kind.name_begin || c.column > c.kind.name_end) return std::nullopt;
  if (c.kind.kind == LineKind::header && s.name_of(c.line) == default_section) return std::nullopt;
  return s.name_range(c.line);
}

Result<std::vector<TextEdit>, std::string> Analysis::rename(Position at, std::string_view new_name) const {
  const State& s = *state_;
  if (!prepare_rename(at)) return Failure{std::string("there is no section or option name here to rename")};
  if (!s.parsed) return Failure{std::string("the file does not parse: mend it before renaming")};
  const Cursor c = cursor_at(s.text, s.positions, s.lines, at);
  const std::string old(s.name_of(c.line));
  if (c.kind.kind == LineKind::header) {
    const auto document = s.document();
    if (!document) return Failure{std::string("the file does not parse: mend it before renaming")};
    auto renamed = document->rename_section(old, new_name);
    if (!renamed) return Failure{std::string(diagnose(renamed.error()).message)};
    return diff_edits(s.text, renamed->text(), s.positions);
  }
  // An option: every definition in the section's blocks, and every %(name)s reference
  // that reads it (in its section, and for a DEFAULT option in every section that does
  // not give its own).
  const std::string_view name = new_name;
  const bool writable =
      !name.empty() && trim(name) == name && name.find_first_of(":=\r\n") == std::string_view::npos &&
      name.front() != '#' && name.front() != ';' && name.front() != '[' &&
      first_invalid_utf8(name) == std::string_view::npos && !name.starts_with("\xEF\xBB\xBF");
  if (!writable)
    return Failure{
        std::string("\"") + std::string(name) +
        "\" cannot be an option name: it must not be empty, hold \":\", \"=\", a line end or "
        "invalid UTF-8, have blanks at either end, or start with \"#\", \";\", \"[\" or a byte order mark "
        "(which the first line of a file loses)"};
  const std::string section(section_of(s.blocks, s.lines, c.line));
  if (s.key(name) != s.key(old) && s.definition_line(section, name))
    return Failure{"section \"" + section + "\" already has an option \"" + std::string(name) + "\""};
  std::vector<TextEdit> edits;
  const std::string old_key = s.key(old);
  const auto rewrite_references = [&](std::size_t line) {
    const Line& l = s.lines[line];
    const std::string_view t = s.line_text(line);
    std::size_t i = l.value_begin;
    while (i < t.size()) {
      const std::size_t open = t.find('%', i);
      if (open == std::string_view::npos || open + 1 >= t.size()) break;
      if (t[open + 1] == '%') {
        i = open + 2;
        continue;
      }
      if (t[open + 1] != '(') {
        i = open + 1;
        continue;
      }
      const std::size_t close = t.find(')', open + 2);
      if (close == std::string_view::npos) break;
      if (s.key(t.substr(open + 2, close - open - 2)) == old_key)
        edits.push_back({s.positions.range_of(s.at(line, static_cast<std::uint32_t>(open + 2)),
                                              s.at(line, static_cast<std::uint32_t>(close))),
                         std::string(name)});
      i = close + 1;
    }
  };
  for (std::size_t b = 0; b < s.blocks.size(); ++b) {
    const Block& blk = s.blocks[b];
    const bool own = blk.name == section;
    const bool reads_default = section == default_section && !s.definition_line(blk.name, old);
    if (!own && !reads_default) continue;
    for (std::size_t i = blk.first; i <= blk.last && i < s.lines.size(); ++i) {
      const Line& l = s.lines[i];
      if (own && l.kind == LineKind::option && s.key(s.name_of(i)) == old_key)
        edits.push_back({s.name_range(i), std::string(name)});
      if (l.kind == LineKind::option || l.kind == LineKind::continuation) rewrite_references(i);
    }
  }
  return edits;
}

}  // namespace varnelle::lsp
