// Editing documents: edits that splice only the lines they touch, one at a time or as a
// batch written once.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/document.hpp>
#include <varnelle/text.hpp>
#include <varnelle/varnelle.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "content_builder.hpp"
#include "detail.hpp"
#include "document_state.hpp"
#include "input.hpp"
#include "line_grammar.hpp"
#include "line_scan.hpp"
#include "utf8.hpp"

namespace varnelle {

namespace {

using detail::continuation_indent_of;
using detail::first_line_of;
using detail::is_line_end;
using detail::leading_blanks;
using detail::leading_line_end;
using detail::no_header;
using detail::Occurrence;
using detail::Record;
using detail::scan_records;
using detail::trailing_blanks;
using detail::trailing_line_end;

// A change to the text: bytes [begin, end) become `with`. Changes are sorted and do not
// overlap; each begins at a line start and covers whole constructs.
struct Splice {
  std::size_t begin;
  std::size_t end;
  Text with;
};

Text location(std::string_view op, std::string_view section, std::string_view option) {
  Text out(op);
  out += ' ';
  out += formatSO(section, option);
  return out;
}
// How an option line is laid out around its separator.
struct Style {
  std::string_view before;  // blanks between the name and the separator
  char separator;
  std::string_view after;  // blanks between the separator and the value
};

// The style an option's first line shows, for new lines near it. Only a line with a value
// shows the blanks after the separator: without one, nullopt when need_value, else " ".
std::optional<Style> style_shown(std::string_view line, std::size_t name_len, bool has_separator,
                                 bool need_value) {
  if (!has_separator) return std::nullopt;
  Style s{trailing_blanks(line.substr(0, name_len)), line[name_len],
          leading_blanks(line.substr(name_len + 1))};
  if (name_len + 1 + s.after.size() == line.size()) {
    if (need_value) return std::nullopt;
    s.after = " ";
  }
  return s;
}

// The header line `bytes` (a header record: "[", the raw name, "]", the rest, its line
// end) naming `name` instead, with the blanks inside the brackets and the rest kept.
Text renamed_header(std::string_view bytes, std::size_t name_len, std::string_view name) {
  const std::string_view raw = bytes.substr(1, name_len);
  Text out = "[";
  out += leading_blanks(raw);
  out += name;
  out += trailing_blanks(raw);
  out += bytes.substr(1 + name_len);
  return out;
}

}  // namespace

namespace {

using State = detail::DocumentState;

// The style of the options nearest the end of the occurrence, else of the first option of
// the text; options with a value first, since only they show the blanks after the
// separator. " = " when no option has a separator.
Style style_near(const State& st, const std::optional<Occurrence>& occ) {
  for (const bool need_value : {true, false}) {
    const auto usable = [&](const Record& r) -> std::optional<Style> {
      if (r.header) return std::nullopt;
      return style_shown(st.first_line(r), r.name_len, r.has_separator, need_value);
    };
    if (occ) {
      for (std::size_t i = occ->last; i > occ->first; --i) {
        if (auto s = usable(st.records[i - 1])) return *s;
      }
    }
    for (const Record& r : st.records) {
      if (auto s = usable(r)) return *s;
    }
  }
  return Style{" ", '=', " "};
}

// The indentation of the first continuation line of the text, else four spaces.
std::string_view indent_near(const State& st) {
  for (const Record& r : st.records) {
    if (r.header) continue;
    if (auto indent = st.continuation_indent(r)) return *indent;
  }
  return "    ";
}

// An option definition: head (the name and what stands before the separator), the
// separator, then the value's lines; without its final line end.
Text render_option(std::string_view head, char separator, std::string_view after, std::string_view value,
                   std::string_view indent, std::string_view eol) {
  Text out(head);
  const std::size_t nl = value.find('\n');
  const std::string_view first = value.substr(0, nl);
  if (separator != '\0') {
    out += separator;
    if (!first.empty()) {
      out += after;
      out += first;
    }
  }
  if (nl == std::string_view::npos) return out;
  std::string_view rest = value.substr(nl + 1);
  for (;;) {
    const std::size_t next = rest.find('\n');
    out += eol;
    out += indent;
    out += rest.substr(0, next);
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return out;
}

// The document with the splices applied and `parser` as its meaning. Records outside the
// splices are moved by the bytes and lines the splices before them add or remove; only
// the replacement texts are scanned.
State apply(const State& old, std::vector<Splice> splices, ConfigParser parser) {
  State st;
  st.source = old.source;
  st.parser = std::move(parser);
  st.bom = old.bom;

  // A lone CR followed by an LF is one line end, so a splice must not bring the two
  // together. Lines that end with a CR before an empty LF line get a CR LF; a blank line
  // after a lone CR is written with a CR; a removal between the two leaves an LF, which
  // turns the CR into a CR LF and keeps the empty line (the line count then has to be
  // found again).
  bool rescan = false;
  for (Splice& s : splices) {
    const bool cr_before = s.begin > old.bom && old.text[s.begin - 1] == '\r';
    const bool lf_after = s.end < old.text.size() && old.text[s.end] == '\n';
    if (s.with.empty()) {
      if (cr_before && lf_after) s.with = "\n", rescan = true;
      continue;
    }
    if (cr_before && s.with[0] == '\n') s.with[0] = '\r';
    if (lf_after && s.with.back() == '\r') s.with += '\n';
  }

  std::size_t size = old.text.size();
  for (const Splice& s : splices) size = size - (s.end - s.begin) + s.with.size();
  st.text.reserve(size);
  std::size_t at = 0;
  for (const Splice& s : splices) {
    st.text.append(old.text, at, s.begin - at);
    st.text += s.with;
    at = s.end;
  }
  st.text.append(old.text, at, old.text.size() - at);

  const std::vector<Record>& rec = old.records;
  st.records.reserve(rec.size() + 4);
  std::ptrdiff_t bytes = 0;
  int lines = 0;
  std::size_t i = 0;
  const auto moved = [&](Record r) {
    r.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r.begin) + bytes);
    r.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r.end) + bytes);
    r.line += lines;
    return r;
  };
  for (const Splice& s : splices) {
    const int line = old.line_at(s.begin);
    while (i < rec.size() && rec[i].begin < s.begin) {
      Record r = rec[i++];
      // Only the line end of a construct can fall inside a splice: the one that removes an
      // unterminated last line takes the line end before it.
      r.end = std::min(r.end, s.begin);
      // And lines added after an unterminated last line start with the line end it gets.
      if (r.end == s.begin && s.begin == old.text.size() && old.ends_open())
        r.end += trailing_line_end(s.with, 0, leading_line_end(s.with)).size();
      st.records.push_back(moved(r));
    }
    while (i < rec.size() && rec[i].begin < s.end) ++i;
    const std::size_t new_begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.begin) + bytes);
    scan_records(s.with, new_begin, line + lines, st.records);
    bytes += static_cast<std::ptrdiff_t>(s.with.size()) - static_cast<std::ptrdiff_t>(s.end - s.begin);
    lines += static_cast<int>(count_line_ends(s.with, 0, s.with.size())) -
             static_cast<int>(count_line_ends(old.view(), s.begin, s.end));
  }
  while (i < rec.size()) st.records.push_back(moved(rec[i++]));
  // A line whose name starts with U+FEFF that becomes the first line (its predecessors
  // removed) would read back as a byte-order mark and lose that character. A mark in
  // front keeps its meaning: reading drops the mark and keeps the name whole.
  if (st.bom == 0 && st.text.starts_with(byte_order_mark)) {
    st.text.insert(0, byte_order_mark);
    st.bom = byte_order_mark.size();
    for (Record& r : st.records) r.begin += st.bom, r.end += st.bom;
  }
  if (rescan) {
    st.records.clear();
    scan_records(st.view().substr(st.bom), st.bom, 1, st.records);
  }
  return st;
}

// Removes the byte ranges (sorted, each whole constructs) from the text. Adjacent ranges
// become one; a range that ends an unterminated last line also takes the line end before
// it, so that the text stays unterminated, unless that would remove an empty line.
std::vector<Splice> removals(const State& st, std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  std::vector<Splice> out;
  for (const auto& [b, e] : ranges) {
    if (!out.empty() && out.back().end == b) {
      out.back().end = e;
    } else {
      out.push_back(Splice{b, e, {}});
    }
  }
  if (!out.empty() && out.back().end == st.text.size() && st.ends_open() && out.back().begin > st.bom) {
    Splice& last = out.back();
    const std::size_t eol = trailing_line_end(st.view(), st.bom, last.begin).size();
    // Not when the line before is empty: taking its line end would take the line.
    const std::size_t before = last.begin - eol;
    if (before == st.bom || is_line_end(st.text[before - 1])) return out;
    last.begin -= eol;
    if (out.size() > 1 && out[out.size() - 2].end == last.begin) {
      out[out.size() - 2].end = last.end;
      out.pop_back();
    }
  }
  return out;
}

// Inserting whole lines at `at` (a line start or the end of the text): the lines end with
// the text's line end, unless they go after an unterminated last line, which they then
// end instead, staying unterminated themselves.
Splice insertion(const State& st, std::size_t at, std::string_view lines, std::string_view eol) {
  Splice s{at, at, {}};
  if (at == st.text.size() && st.ends_open()) {
    s.with = eol;
    s.with += lines;
  } else {
    s.with = lines;
    s.with += eol;
  }
  return s;
}

// A new section at the end of the text, after a blank line unless the text is empty or
// already ends with one.
Splice appended_section(const State& st, std::string_view lines, std::string_view eol) {
  const std::string_view body = st.view().substr(st.bom);
  Splice s{st.text.size(), st.text.size(), {}};
  if (body.empty()) {
    s.with = lines;
    s.with += eol;
    return s;
  }
  if (st.ends_open()) {
    s.with = eol;
    s.with += eol;
    s.with += lines;
    return s;
  }
  // The last line, without its line end: blank lines need no other before the header.
  const std::string_view last_end = trailing_line_end(body, 0, body.size());
  const std::string_view before = body.substr(0, body.size() - last_end.size());
  std::size_t start = before.size();
  while (start > 0 && !is_line_end(before[start - 1])) --start;
  if (!trim_blanks(before.substr(start)).empty()) s.with = eol;
  s.with += lines;
  s.with += eol;
  return s;
}

}  // namespace

CPResult<Document> Document::set(std::string_view section, std::string_view option,
                                 std::string_view value) const {
  const State& st = *state_;
  CPResult<ConfigParser> result = varnelle::set(st.parser, section, option, value);
  if (!result) return Failure{std::move(result).error()};
  const Text key = st.key(option);
  if (const CPOptionMap* options = st.parser.content.find(section)) {
    if (const Text* current = options->find(key); current && *current == value) return *this;
  }
  if (Text problem = value_problem(value); !problem.empty())
    return Failure{CPErrorInfo{OtherProblem("cannot write the value: " + problem),
                               location(locations::document_set, section, option)}};

  const std::string_view eol = first_line_end(st.view());
  const std::optional<Occurrence> occ = st.kept_occurrence(section);
  std::vector<Splice> splices;
  std::vector<std::size_t> defs;
  if (occ) defs = st.definitions(*occ, key);
  if (!defs.empty()) {
    // Rewrite the kept definition, keeping its name, separator and blanks.
    const Record& r = st.records[defs.back()];
    const std::string_view line = st.first_line(r);
    const std::string_view indent = st.continuation_indent(r).value_or(indent_near(st));
    Text lines;
    if (!r.has_separator) {
      const Style style = style_near(st, occ);
      Text head(line);
      head += style.before;
      lines = render_option(head, value.empty() ? '\0' : style.separator, style.after, value, indent, eol);
    } else {
      const std::string_view raw_value = line.substr(r.name_len + 1);
      std::string_view after = leading_blanks(raw_value);
      if (after.size() == raw_value.size()) after = style_near(st, occ).after;
      lines = render_option(line.substr(0, r.name_len), line[r.name_len], after, value, indent, eol);
    }
    lines += trailing_line_end(st.view(), r.begin, r.end);
    splices.push_back(Splice{r.begin, r.end, std::move(lines)});
  } else {
    if (Text problem = option_name_problem(option); !problem.empty()) {
      return Failure{CPErrorInfo{OtherProblem("cannot write the option: " + problem),
                                 location(locations::document_set, section, option)}};
    }
    const Style style = style_near(st, occ);
    Text head(option);
    head += style.before;
    const Text lines = render_option(head, style.separator, style.after, value, indent_near(st), eol);
    if (occ) {
      const std::size_t at =
          occ->last > occ->first ? st.records[occ->last - 1].end : st.records[occ->header].end;
      splices.push_back(insertion(st, at, lines, eol));
    } else {
      // Only "DEFAULT" can be held without being written.
      Text block = "[";
      block += section;
      block += ']';
      block += eol;
      block += lines;
      splices.push_back(appended_section(st, block, eol));
    }
  }
  return Document(std::make_shared<const State>(apply(st, std::move(splices), std::move(*result))));
}

CPResult<Document> Document::remove_option(std::string_view section, std::string_view option) const {
  const State& st = *state_;
  CPResult<ConfigParser> result = varnelle::remove_option(st.parser, section, option);
  if (!result) return Failure{std::move(result).error()};
  const std::optional<Occurrence> occ = st.kept_occurrence(section);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (occ) {
    for (std::size_t i : st.definitions(*occ, st.key(option)))
      ranges.emplace_back(st.records[i].begin, st.records[i].end);
  }
  return Document(
      std::make_shared<const State>(apply(st, removals(st, std::move(ranges)), std::move(*result))));
}

CPResult<Document> Document::add_section(std::string_view section) const {
  const State& st = *state_;
  CPResult<ConfigParser> result = varnelle::add_section(st.parser, section);
  if (!result) return Failure{std::move(result).error()};
  if (Text problem = section_name_problem(section); !problem.empty()) {
    return Failure{CPErrorInfo{OtherProblem("cannot write the section: " + problem),
                               Text(locations::document_add_section)}};
  }
  const std::string_view eol = first_line_end(st.view());
  Text header = "[";
  header += section;
  header += ']';
  std::vector<Splice> splices;
  splices.push_back(appended_section(st, header, eol));
  return Document(std::make_shared<const State>(apply(st, std::move(splices), std::move(*result))));
}

CPResult<Document> Document::remove_section(std::string_view section) const {
  const State& st = *state_;
  CPResult<ConfigParser> result = varnelle::remove_section(st.parser, section);
  if (!result) return Failure{std::move(result).error()};
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const Occurrence& occ : st.occurrences(section)) {
    if (occ.header == no_header) continue;  // the leading options: never, "DEFAULT" stays
    const std::size_t end = occ.last > occ.first ? st.records[occ.last - 1].end : st.records[occ.header].end;
    ranges.emplace_back(st.records[occ.header].begin, end);
  }
  return Document(
      std::make_shared<const State>(apply(st, removals(st, std::move(ranges)), std::move(*result))));
}

namespace {

// rename_section on the meaning: the options move to the new name.
CPResult<ConfigParser> renamed(const ConfigParser& cp, std::string_view section, std::string_view new_name) {
  const Text where(locations::document_rename_section);
  const CPOptionMap* options = section == default_section ? nullptr : cp.content.find(section);
  if (!options) return Failure{CPErrorInfo{NoSection(Text(section)), where}};
  if (new_name == default_section || cp.content.contains(new_name))
    return Failure{CPErrorInfo{SectionAlreadyExists(Text(new_name)), where}};
  if (Text problem = section_name_problem(new_name); !problem.empty())
    return Failure{CPErrorInfo{OtherProblem("cannot write the section: " + problem), where}};
  ConfigParser out = cp;
  out.content = cp.content.erase(section).set(Text(new_name), *options);
  return out;
}

}  // namespace

CPResult<Document> Document::rename_section(std::string_view section, std::string_view new_name) const {
  const State& st = *state_;
  CPResult<ConfigParser> result = renamed(st.parser, section, new_name);
  if (!result) return Failure{std::move(result).error()};
  std::vector<Splice> splices;
  for (const Occurrence& occ : st.occurrences(section)) {
    const Record& r = st.records[occ.header];  // never the leading options: not "DEFAULT"
    splices.push_back(Splice{r.begin, r.end, renamed_header(st.bytes(r), r.name_len, new_name)});
  }
  return Document(std::make_shared<const State>(apply(st, std::move(splices), std::move(*result))));
}

// ---------------------------------------------------------------------------------------
// Batch edits
//
// The editor keeps the text as a sequence of pieces in text order, each whole lines: the
// base text's records and the gaps between them (comments, blank lines), then what edits
// insert. An edit marks pieces dead, rewrites one, or appends pieces, and reads only the
// pieces near it; finish() writes the text once.
//
// Pieces stand at an anchor: base piece 2i is the gap before record i, 2i + 1 record i
// (followed by the options inserted after it, in order), 2N the last gap; anchors past 2N
// are sections appended at the end. (anchor, pos) orders the pieces as the text does.
//
// A text without a final line end is edited as if it had one, which finish() drops again:
// inserting after an unterminated last line, removing it with the line end before it and
// appending a section after it then need no cases of their own. Only a removal that
// leaves an empty last line (which the text keeps, ending with that line end) or nothing
// ends that.

namespace {

constexpr std::uint32_t no_piece = static_cast<std::uint32_t>(-1);

struct Piece {
  enum Kind : std::uint8_t { gap, header, option };
  Kind kind = gap;
  bool dead = false;
  bool owned = false;  // the bytes are owned[begin], else the base text's [begin, end)
  bool has_separator = false;
  std::uint32_t anchor = 0;
  std::uint32_t pos = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t name_len = 0;
};

struct EditedOccurrence {
  std::uint32_t header = no_piece;     // no_piece: the options before the first header
  std::vector<std::uint32_t> options;  // in text order; dead ones dropped from the back
  bool indexed = false;
  std::unordered_map<Text, std::vector<std::uint32_t>> definitions;  // by key, once indexed
};

// The first piece in text order that satisfies a predicate, kept up to date as pieces
// change: no piece before `found` (or before `resume`, while a scan is pending) does.
struct FirstMatch {
  std::uint32_t found = no_piece;
  bool pending = true;
  std::pair<std::uint32_t, std::uint32_t> resume{0, 0};
};

enum class Wanted { valued_style, style, continuation };

}  // namespace

struct DocumentEditor::Impl {
  std::shared_ptr<const State> base;
  ConfigParser parser;
  std::optional<Document> one_by_one;  // texts with lone-CR line ends are edited that way

  std::vector<Piece> pieces;
  std::vector<std::vector<std::uint32_t>> after;   // per base record: the options inserted after it
  std::vector<std::vector<std::uint32_t>> blocks;  // appended sections: lead, header, options
  std::vector<Text> owned;
  std::vector<EditedOccurrence> occurrences;
  std::unordered_map<Text, std::vector<std::uint32_t>> by_section;  // occurrences in text order
  std::uint32_t base_units = 0;                                     // 2N + 1
  bool open_end = false;                // the line end of the last line is not in the text
  std::uint32_t open_piece = no_piece;  // the last piece, whose line end that is, while open_end
  bool bom_added = false;
  std::uint32_t first_unit = 0;  // no unit before it holds a byte
  FirstMatch first[3];

  explicit Impl(const Document& doc, std::shared_ptr<const State> state)
      : base(std::move(state)), parser(base->parser) {
    const State& st = *base;
    const std::string_view body = st.view().substr(st.bom);
    for (std::size_t i = 0; i + 1 < body.size(); ++i) {
      if (body[i] == '\r' && body[i + 1] != '\n') {
        one_by_one = doc;
        return;
      }
    }
    if (!body.empty() && body.back() == '\r') {
      one_by_one = doc;
      return;
    }
    build();
  }

  void build() {
    const State& st = *base;
    const std::size_t n = st.records.size();
    base_units = static_cast<std::uint32_t>(2 * n + 1);
    pieces.resize(base_units);
    after.resize(n);
    std::size_t at = st.bom;
    std::uint32_t current = no_piece;  // the occurrence the options go to
    for (std::size_t i = 0; i < n; ++i) {
      const Record& r = st.records[i];
      Piece& g = pieces[2 * i];
      g.anchor = static_cast<std::uint32_t>(2 * i);
      g.begin = at;
      g.end = r.begin;
      Piece& p = pieces[2 * i + 1];
      p.kind = r.header ? Piece::header : Piece::option;
      p.anchor = static_cast<std::uint32_t>(2 * i + 1);
      p.begin = r.begin;
      p.end = r.end;
      p.name_len = r.name_len;
      p.has_separator = r.has_separator;
      at = r.end;
      const std::uint32_t id = p.anchor;
      if (r.header) {
        current = new_occurrence(st.section_name(r), id);
      } else {
        if (current == no_piece) current = new_occurrence(default_section, no_piece);
        occurrences[current].options.push_back(id);
      }
    }
    Piece& last = pieces[2 * n];
    last.anchor = static_cast<std::uint32_t>(2 * n);
    last.begin = at;
    last.end = st.text.size();
    open_end = st.ends_open();
    if (open_end) {
      // The last line gets the line end the text would give it.
      Piece& p = last.begin != last.end ? last : pieces[2 * n - 1];
      Text bytes(st.view().substr(p.begin, p.end - p.begin));
      bytes += first_line_end(st.view());
      own(p, std::move(bytes));
      open_piece = p.anchor;
    }
  }

  std::uint32_t new_occurrence(std::string_view section, std::uint32_t header) {
    const auto id = static_cast<std::uint32_t>(occurrences.size());
    occurrences.push_back(EditedOccurrence{header, {}, false, {}});
    by_section[Text(section)].push_back(id);
    return id;
  }

  void own(Piece& p, Text bytes) {
    p.owned = true;
    p.begin = owned.size();
    p.end = 0;
    owned.push_back(std::move(bytes));
  }

  std::string_view bytes(const Piece& p) const noexcept {
    if (p.owned) return owned[p.begin];
    return base->view().substr(p.begin, p.end - p.begin);
  }
  std::string_view bytes(std::uint32_t id) const noexcept { return bytes(pieces[id]); }
  std::string_view first_line(std::uint32_t id) const noexcept {
    return first_line_of(bytes(id), pieces[id].name_len);
  }
  std::string_view name(std::uint32_t id) const noexcept {
    return trim_blanks(bytes(id).substr(pieces[id].kind == Piece::header ? 1 : 0, pieces[id].name_len));
  }

  // ---- order and scans

  std::uint32_t units() const noexcept { return base_units + static_cast<std::uint32_t>(blocks.size()); }

  // Calls f(id) on the pieces of `unit` from `pos` on, until f returns true.
  template <class F>
  bool scan_unit(std::uint32_t unit, std::uint32_t pos, F&& f) const {
    if (unit < base_units) {
      if (pos == 0 && f(unit)) return true;
      if (unit % 2 == 0) return false;
      const std::vector<std::uint32_t>& list = after[unit / 2];
      for (std::size_t k = pos == 0 ? 0 : pos - 1; k < list.size(); ++k) {
        if (f(list[k])) return true;
      }
      return false;
    }
    const std::vector<std::uint32_t>& list = blocks[unit - base_units];
    for (std::size_t k = pos; k < list.size(); ++k) {
      if (f(list[k])) return true;
    }
    return false;
  }

  bool live(std::uint32_t id) const noexcept { return !pieces[id].dead && !bytes(id).empty(); }

  // The first piece holding a byte, or no_piece.
  std::uint32_t first_live() {
    for (; first_unit < units(); ++first_unit) {
      std::uint32_t found = no_piece;
      if (scan_unit(first_unit, 0, [&](std::uint32_t id) { return live(id) ? (found = id, true) : false; }))
        return found;
    }
    return no_piece;
  }

  // The last piece holding a byte, or no_piece.
  std::uint32_t last_live() const {
    for (std::uint32_t unit = units(); unit > 0; --unit) {
      std::uint32_t found = no_piece;
      (void)scan_unit(unit - 1, 0, [&](std::uint32_t id) {
        if (live(id)) found = id;
        return false;
      });
      if (found != no_piece) return found;
    }
    return no_piece;
  }

  // The line end the text uses first, as an edit of the text written so far would use it.
  std::string_view eol() {
    const std::uint32_t id = first_live();
    if (id == no_piece) return "\n";
    std::string_view b = bytes(id);
    // The last piece's line end is not in the text while it stays open, and no piece
    // follows the last.
    if (id == open_piece) b.remove_suffix(trailing_line_end(b, 0, b.size()).size());
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (is_line_end(b[i])) return first_line_end(b.substr(i));
    }
    return "\n";
  }

  // After piece `id` was inserted: when it follows the open last line, that line gets the
  // line end the edit writes, and the new piece becomes the open one.
  void inserted(std::uint32_t id, std::string_view eol_text) {
    if (!open_end) return;
    const Piece& open = pieces[open_piece];
    if (!before(open, {pieces[id].anchor, pieces[id].pos})) return;
    Text b(bytes(open_piece));
    b.resize(b.size() - trailing_line_end(b, 0, b.size()).size());
    b += eol_text;
    own(pieces[open_piece], std::move(b));
    open_piece = id;
  }

  // The last line of the text (without its line end; every piece ends with one).
  std::string_view last_line() const {
    const std::uint32_t id = last_live();
    if (id == no_piece) return {};
    const std::string_view b = bytes(id);
    const std::string_view line = b.substr(0, b.size() - trailing_line_end(b, 0, b.size()).size());
    std::size_t start = line.size();
    while (start > 0 && !is_line_end(line[start - 1])) --start;
    return line.substr(start);
  }

  bool wanted(std::uint32_t id, Wanted w) const {
    const Piece& p = pieces[id];
    if (p.dead || p.kind != Piece::option) return false;
    if (w == Wanted::continuation) return continuation_indent_of(bytes(id), p.name_len).has_value();
    return style_shown(first_line(id), p.name_len, p.has_separator, w == Wanted::valued_style).has_value();
  }

  static bool before(const Piece& a, std::pair<std::uint32_t, std::uint32_t> b) noexcept {
    return std::pair{a.anchor, a.pos} < b;
  }

  std::uint32_t first_wanted(Wanted w) {
    FirstMatch& m = first[static_cast<int>(w)];
    if (m.pending) {
      m.found = no_piece;
      for (std::uint32_t unit = m.resume.first; unit < units() && m.found == no_piece; ++unit) {
        (void)scan_unit(unit, unit == m.resume.first ? m.resume.second : 0,
                        [&](std::uint32_t id) { return wanted(id, w) ? (m.found = id, true) : false; });
      }
      m.pending = false;
    }
    return m.found;
  }

  // Keeps the first matches right after piece `id` changed (died, was rewritten or added).
  void changed(std::uint32_t id) {
    const Piece& p = pieces[id];
    for (const Wanted w : {Wanted::valued_style, Wanted::style, Wanted::continuation}) {
      FirstMatch& m = first[static_cast<int>(w)];
      const bool now = wanted(id, w);
      if (m.pending) {
        if (now && before(p, m.resume)) m.resume = {p.anchor, p.pos};
      } else if (m.found == id) {
        if (!now) m.pending = true, m.resume = {p.anchor, p.pos};
      } else if (now && (m.found == no_piece || before(p, {pieces[m.found].anchor, pieces[m.found].pos}))) {
        m.found = id;
      }
    }
  }

  void kill(std::uint32_t id) {
    if (pieces[id].dead) return;
    pieces[id].dead = true;
    changed(id);
  }

  // ---- occurrences

  bool alive(EditedOccurrence& occ) {
    if (occ.header != no_piece) return !pieces[occ.header].dead;
    return last_option(occ) != no_piece;
  }

  std::uint32_t last_option(EditedOccurrence& occ) {
    while (!occ.options.empty() && pieces[occ.options.back()].dead) occ.options.pop_back();
    return occ.options.empty() ? no_piece : occ.options.back();
  }

  EditedOccurrence* kept(std::string_view section) {
    auto it = by_section.find(Text(section));
    if (it == by_section.end()) return nullptr;
    std::vector<std::uint32_t>& list = it->second;
    while (!list.empty() && !alive(occurrences[list.back()])) list.pop_back();
    return list.empty() ? nullptr : &occurrences[list.back()];
  }

  Text key(std::string_view option) const { return transform_option_name(parser.optionxform, option); }

  // The live definitions of `key` in the occurrence, in text order.
  std::vector<std::uint32_t>& definitions(EditedOccurrence& occ, const Text& k) {
    if (!occ.indexed) {
      detail::NameTransform transform(parser.optionxform);
      for (const std::uint32_t id : occ.options) {
        if (!pieces[id].dead) occ.definitions[Text(transform(name(id)))].push_back(id);
      }
      occ.indexed = true;
    }
    std::vector<std::uint32_t>& defs = occ.definitions[k];
    std::erase_if(defs, [&](std::uint32_t id) { return pieces[id].dead; });
    return defs;
  }

  // ---- layout of new lines, as the single edits choose it

  Style style_near(EditedOccurrence* occ) {
    for (const bool need_value : {true, false}) {
      if (occ) {
        for (std::size_t k = occ->options.size(); k > 0; --k) {
          const std::uint32_t id = occ->options[k - 1];
          if (pieces[id].dead) continue;
          if (auto s = style_shown(first_line(id), pieces[id].name_len, pieces[id].has_separator, need_value))
            return *s;
        }
      }
      const std::uint32_t id = first_wanted(need_value ? Wanted::valued_style : Wanted::style);
      if (id != no_piece) return *style_shown(first_line(id), pieces[id].name_len, true, need_value);
    }
    return Style{" ", '=', " "};
  }

  std::string_view indent_near() {
    const std::uint32_t id = first_wanted(Wanted::continuation);
    if (id == no_piece) return "    ";
    return *continuation_indent_of(bytes(id), pieces[id].name_len);
  }

  // Gives piece `p` the construct `bytes` (one header or option with its line end).
  void describe_piece(Piece& p, Text text) {
    std::vector<Record> scanned;
    scan_records(text, 0, 1, scanned);
    p.name_len = scanned.empty() ? 0 : scanned.front().name_len;
    p.has_separator = !scanned.empty() && scanned.front().has_separator;
    own(p, std::move(text));
  }

  std::uint32_t add_piece(Piece::Kind kind, Text text, std::uint32_t anchor, std::uint32_t pos) {
    const auto id = static_cast<std::uint32_t>(pieces.size());
    Piece p;
    p.kind = kind;
    p.anchor = anchor;
    p.pos = pos;
    if (kind == Piece::gap) {
      own(p, std::move(text));
    } else {
      describe_piece(p, std::move(text));
    }
    pieces.push_back(std::move(p));
    return id;
  }

  // A new option after the last option of the occurrence (or its header).
  std::uint32_t insert_option(EditedOccurrence& occ, Text text, std::string_view eol_text) {
    const std::uint32_t last = last_option(occ);
    const Piece& where = pieces[last != no_piece ? last : occ.header];
    std::uint32_t id;
    if (where.anchor < base_units) {
      std::vector<std::uint32_t>& list = after[where.anchor / 2];
      id = add_piece(Piece::option, std::move(text), where.anchor,
                     static_cast<std::uint32_t>(list.size() + 1));
      list.push_back(id);
    } else {
      std::vector<std::uint32_t>& list = blocks[where.anchor - base_units];
      id = add_piece(Piece::option, std::move(text), where.anchor, static_cast<std::uint32_t>(list.size()));
      list.push_back(id);
    }
    occ.options.push_back(id);
    if (occ.indexed) occ.definitions[key(name(id))].push_back(id);
    changed(id);
    inserted(id, eol_text);
    return id;
  }

  // A new section at the end, after a blank line unless the text is empty or ends with one.
  EditedOccurrence& append_section(std::string_view section, std::string_view eol_text) {
    Text lead;
    if (last_live() != no_piece && (open_end || !trim_blanks(last_line()).empty())) lead = eol_text;
    const auto anchor = static_cast<std::uint32_t>(units());
    blocks.emplace_back();
    const std::uint32_t lead_id = add_piece(Piece::gap, std::move(lead), anchor, 0);
    Text header = "[";
    header += section;
    header += ']';
    header += eol_text;
    const std::uint32_t header_id = add_piece(Piece::header, std::move(header), anchor, 1);
    blocks.back() = {lead_id, header_id};
    inserted(header_id, eol_text);
    return occurrences[new_occurrence(section, header_id)];
  }

  // After removals: the text keeps a last line end it gets to end with an empty line.
  void removed() {
    if (!open_end || !pieces[open_piece].dead) return;
    open_piece = last_live();
    if (open_piece == no_piece) {
      open_end = false;
      return;
    }
    const std::string_view b = bytes(open_piece);
    const std::size_t end = trailing_line_end(b, 0, b.size()).size();
    if (end == b.size() || is_line_end(b[b.size() - end - 1])) open_end = false, open_piece = no_piece;
  }

  // A text without a byte-order mark whose first line starts with U+FEFF gets one, as the
  // single edits give it.
  void check_mark() {
    if (base->bom != 0 || bom_added) return;
    const std::uint32_t id = first_live();
    if (id != no_piece && bytes(id).starts_with(byte_order_mark)) bom_added = true;
  }

  // ---- the edits

  CPResult<bool> set(std::string_view section, std::string_view option, std::string_view value) {
    CPResult<ConfigParser> result = varnelle::set(parser, section, option, value);
    if (!result) return Failure{std::move(result).error()};
    const Text k = key(option);
    if (const CPOptionMap* options = parser.content.find(section)) {
      if (const Text* current = options->find(k); current && *current == value) return false;
    }
    if (Text problem = value_problem(value); !problem.empty())
      return Failure{CPErrorInfo{OtherProblem("cannot write the value: " + problem),
                                 location(locations::document_set, section, option)}};
    const std::string_view eol_text = eol();
    EditedOccurrence* occ = kept(section);
    std::vector<std::uint32_t>* defs = occ ? &definitions(*occ, k) : nullptr;
    if (defs && !defs->empty()) {
      const std::uint32_t id = defs->back();
      const std::string_view line = first_line(id);
      const Piece& p = pieces[id];
      const std::string_view indent = continuation_indent_of(bytes(id), p.name_len).value_or(indent_near());
      Text lines;
      if (!p.has_separator) {
        const Style style = style_near(occ);
        Text head(line);
        head += style.before;
        lines =
            render_option(head, value.empty() ? '\0' : style.separator, style.after, value, indent, eol_text);
      } else {
        const std::string_view raw_value = line.substr(p.name_len + 1);
        std::string_view after_sep = leading_blanks(raw_value);
        if (after_sep.size() == raw_value.size()) after_sep = style_near(occ).after;
        lines =
            render_option(line.substr(0, p.name_len), line[p.name_len], after_sep, value, indent, eol_text);
      }
      const std::string_view b = bytes(id);
      lines += trailing_line_end(b, 0, b.size());
      describe_piece(pieces[id], std::move(lines));
      changed(id);
    } else {
      if (Text problem = option_name_problem(option); !problem.empty()) {
        return Failure{CPErrorInfo{OtherProblem("cannot write the option: " + problem),
                                   location(locations::document_set, section, option)}};
      }
      const Style style = style_near(occ);
      Text head(option);
      head += style.before;
      Text lines = render_option(head, style.separator, style.after, value, indent_near(), eol_text);
      lines += eol_text;
      if (!occ) occ = &append_section(section, eol_text);  // only "DEFAULT" is held unwritten
      (void)insert_option(*occ, std::move(lines), eol_text);
    }
    parser = std::move(*result);
    check_mark();
    return true;
  }

  CPResult<bool> remove_option(std::string_view section, std::string_view option) {
    CPResult<ConfigParser> result = varnelle::remove_option(parser, section, option);
    if (!result) return Failure{std::move(result).error()};
    if (EditedOccurrence* occ = kept(section)) {
      std::vector<std::uint32_t>& defs = definitions(*occ, key(option));
      for (const std::uint32_t id : defs) kill(id);
      defs.clear();
    }
    removed();
    parser = std::move(*result);
    check_mark();
    return true;
  }

  CPResult<bool> add_section(std::string_view section) {
    CPResult<ConfigParser> result = varnelle::add_section(parser, section);
    if (!result) return Failure{std::move(result).error()};
    if (Text problem = section_name_problem(section); !problem.empty()) {
      return Failure{CPErrorInfo{OtherProblem("cannot write the section: " + problem),
                                 Text(locations::document_add_section)}};
    }
    (void)append_section(section, eol());
    parser = std::move(*result);
    check_mark();
    return true;
  }

  CPResult<bool> remove_section(std::string_view section) {
    CPResult<ConfigParser> result = varnelle::remove_section(parser, section);
    if (!result) return Failure{std::move(result).error()};
    if (auto it = by_section.find(Text(section)); it != by_section.end()) {
      for (const std::uint32_t o : it->second) {
        EditedOccurrence& occ = occurrences[o];
        if (occ.header == no_piece || pieces[occ.header].dead) continue;
        // From the header through the last option, with the lines between them.
        const std::uint32_t last = last_option(occ);
        const Piece& h = pieces[occ.header];
        const Piece& l = pieces[last != no_piece ? last : occ.header];
        for (std::uint32_t unit = h.anchor; unit <= l.anchor; ++unit) {
          (void)scan_unit(unit, unit == h.anchor ? h.pos : 0, [&](std::uint32_t id) {
            if (unit == l.anchor && pieces[id].pos > l.pos) return true;
            kill(id);
            return false;
          });
        }
        occ.options.clear();
      }
    }
    removed();
    parser = std::move(*result);
    check_mark();
    return true;
  }

  CPResult<bool> rename_section(std::string_view section, std::string_view new_name) {
    CPResult<ConfigParser> result = renamed(parser, section, new_name);
    if (!result) return Failure{std::move(result).error()};
    auto it = by_section.find(Text(section));
    std::vector<std::uint32_t> list = it == by_section.end() ? std::vector<std::uint32_t>{} : it->second;
    if (it != by_section.end()) by_section.erase(it);
    for (const std::uint32_t o : list) {
      const std::uint32_t id = occurrences[o].header;
      if (id == no_piece || pieces[id].dead) continue;
      Text header = renamed_header(bytes(id), pieces[id].name_len, new_name);
      describe_piece(pieces[id], std::move(header));
    }
    by_section[Text(new_name)] = std::move(list);
    parser = std::move(*result);
    return true;
  }

  Document finish() {
    const State& old = *base;
    State st;
    st.source = old.source;
    st.parser = std::move(parser);
    std::size_t size = old.bom + (bom_added ? byte_order_mark.size() : 0);
    for (std::uint32_t unit = 0; unit < units(); ++unit) {
      (void)scan_unit(unit, 0, [&](std::uint32_t id) {
        if (!pieces[id].dead) size += bytes(id).size();
        return false;
      });
    }
    st.text.reserve(size);
    st.text.append(old.text, 0, old.bom);
    if (bom_added) st.text += byte_order_mark;
    st.bom = st.text.size();
    for (std::uint32_t unit = 0; unit < units(); ++unit) {
      (void)scan_unit(unit, 0, [&](std::uint32_t id) {
        if (!pieces[id].dead) st.text += bytes(id);
        return false;
      });
    }
    if (open_end && st.text.size() > st.bom)
      st.text.resize(st.text.size() - trailing_line_end(st.text, st.bom, st.text.size()).size());
    scan_records(st.view().substr(st.bom), st.bom, 1, st.records);
    return Document(std::make_shared<const State>(std::move(st)));
  }
};

DocumentEditor::DocumentEditor(const Document& document)
    : impl_(std::make_unique<Impl>(document, document.state_)) {}
DocumentEditor::DocumentEditor(DocumentEditor&&) noexcept = default;
DocumentEditor& DocumentEditor::operator=(DocumentEditor&&) noexcept = default;
DocumentEditor::~DocumentEditor() = default;

const ConfigParser& DocumentEditor::parser() const& noexcept {
  return impl_->one_by_one ? impl_->one_by_one->parser() : impl_->parser;
}
ConfigParser DocumentEditor::parser() const&& {
  return impl_->one_by_one ? impl_->one_by_one->parser() : impl_->parser;
}

namespace {

// One edit of the document held, for texts edited one by one.
CPResult<bool> step(std::optional<Document>& doc, CPResult<Document> result) {
  if (!result) return Failure{std::move(result).error()};
  const bool changed = result->text() != doc->text();
  doc = std::move(*result);
  return changed;
}

}  // namespace

CPResult<bool> DocumentEditor::set(std::string_view section, std::string_view option,
                                   std::string_view value) {
  if (auto& d = impl_->one_by_one) return step(d, d->set(section, option, value));
  return impl_->set(section, option, value);
}
CPResult<bool> DocumentEditor::remove_option(std::string_view section, std::string_view option) {
  if (auto& d = impl_->one_by_one) return step(d, d->remove_option(section, option));
  return impl_->remove_option(section, option);
}
CPResult<bool> DocumentEditor::add_section(std::string_view section) {
  if (auto& d = impl_->one_by_one) return step(d, d->add_section(section));
  return impl_->add_section(section);
}
CPResult<bool> DocumentEditor::remove_section(std::string_view section) {
  if (auto& d = impl_->one_by_one) return step(d, d->remove_section(section));
  return impl_->remove_section(section);
}
CPResult<bool> DocumentEditor::rename_section(std::string_view section, std::string_view new_name) {
  if (auto& d = impl_->one_by_one) return step(d, d->rename_section(section, new_name));
  return impl_->rename_section(section, new_name);
}

CPResult<bool> DocumentEditor::apply(const DocumentEdit& edit) {
  switch (edit.kind) {
    case DocumentEdit::Kind::set:
      return set(edit.section, edit.option, edit.value);
    case DocumentEdit::Kind::remove_option:
      return remove_option(edit.section, edit.option);
    case DocumentEdit::Kind::add_section:
      return add_section(edit.section);
    case DocumentEdit::Kind::remove_section:
      return remove_section(edit.section);
    case DocumentEdit::Kind::rename_section:
      break;
  }
  return rename_section(edit.section, edit.value);
}

Document DocumentEditor::finish() && {
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (impl->one_by_one) return std::move(*impl->one_by_one);
  return impl->finish();
}

CPResult<Document> Document::edit(std::span<const DocumentEdit> edits) const {
  DocumentEditor editor(*this);
  for (const DocumentEdit& e : edits) {
    CPResult<bool> done = editor.apply(e);
    if (!done) return Failure{std::move(done).error()};
  }
  return std::move(editor).finish();
}

}  // namespace varnelle
