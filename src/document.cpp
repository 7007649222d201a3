// Documents: the text kept with its meaning, its constructs located by byte offset and
// line, and edits that splice only the lines they touch.
// SPDX-License-Identifier: MIT
#include <varnelle/document.hpp>
#include <varnelle/varnelle.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "content_builder.hpp"
#include "detail.hpp"
#include "input.hpp"
#include "line_grammar.hpp"
#include "line_scan.hpp"
#include "utf8.hpp"

namespace varnelle {

namespace {

constexpr std::string_view bom_bytes = "\xEF\xBB\xBF";
constexpr std::size_t no_header = static_cast<std::size_t>(-1);

// One construct of the text: a header line, or an option's name line with its
// continuation lines (and the comment lines between them). Offsets are into the whole
// text, byte-order mark included.
struct Record {
  std::size_t begin;     // the first line's first byte
  std::size_t end;       // past the last line's end of line (or the end of the text)
  std::size_t name_len;  // header: the raw name between the brackets; option: up to the
                         // separator, which stands right after it when there is one
  int line;              // the first line's number
  bool header;
  bool has_separator;  // option: whether the name is followed by ":" or "="
  friend bool operator==(const Record&, const Record&) = default;
};
bool is_line_end(char c) noexcept {
  return c == '\n' || c == '\r';
}

// Line ends in text[begin, end): LF, CR LF and a lone CR each count once.
int count_line_ends(std::string_view text, std::size_t begin, std::size_t end) noexcept {
  int n = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++n;
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // counted at its LF
      ++n;
    }
  }
  return n;
}

// The line end the text uses first; LF for a text without one.
std::string_view first_line_end(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') return "\n";
    if (text[i] == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? "\r\n" : "\r";
  }
  return "\n";
}

// The end of line that closes text[begin, end), or "" when it runs to the end of an
// unterminated last line.
std::string_view trailing_line_end(std::string_view text, std::size_t begin, std::size_t end) noexcept {
  if (end > begin && text[end - 1] == '\n') {
    if (end - 1 > begin && text[end - 2] == '\r') return text.substr(end - 2, 2);
    return text.substr(end - 1, 1);
  }
  if (end > begin && text[end - 1] == '\r') return text.substr(end - 1, 1);
  return {};
}

// The length of the line end that starts `text`, if it starts with one.
std::size_t leading_line_end(std::string_view text) noexcept {
  if (text.starts_with("\r\n")) return 2;
  return !text.empty() && is_line_end(text[0]) ? 1 : 0;
}

std::string_view leading_blanks(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && detail::is_blank(s[i])) ++i;
  return s.substr(0, i);
}

std::string_view trailing_blanks(std::string_view s) noexcept {
  std::size_t i = s.size();
  while (i > 0 && detail::is_blank(s[i - 1])) --i;
  return s.substr(i);
}

// The sink of the structure grammar that records where each construct is. Offsets are
// counted from `origin`, which stands at byte `base` of the whole text.
class RecordBuilder {
 public:
  RecordBuilder(const char* origin, std::size_t base, std::vector<Record>& out) noexcept
      : origin_(origin), base_(base), out_(out) {}

  void begin_section(std::string_view, const detail::TextLines::Line& line, bool leading) {
    if (leading) return;  // options before the first header have no header line
    out_.push_back(Record{at(line.start), at(line.next), line.first.size(), line.number, true, false});
  }
  void option(std::string_view, std::string_view, const detail::TextLines::Line& line) {
    const bool has_separator = line.first.data() + line.first.size() != line.eol;
    out_.push_back(
        Record{at(line.start), at(line.next), line.first.size(), line.number, false, has_separator});
  }
  void continuation(std::string_view, const detail::TextLines::Line& line) {
    out_.back().end = at(line.next);
  }
  void fail(detail::GrammarFault, const detail::TextLines::Line&) {}

 private:
  std::size_t at(const char* p) const noexcept { return base_ + static_cast<std::size_t>(p - origin_); }
  const char* origin_;
  std::size_t base_;
  std::vector<Record>& out_;
};

// Appends the records of `piece`, which starts at byte `base` of the whole text and on
// line `line`. The piece holds whole constructs.
void scan_records(std::string_view piece, std::size_t base, int line, std::vector<Record>& out) {
  RecordBuilder builder(piece.data(), base, out);
  detail::TextLines lines(piece, line);
  (void)detail::run_grammar(lines, builder);
}

// Parsing a document is one pass of the grammar into both the content and the records.
class DocumentBuilder {
 public:
  DocumentBuilder(const CPOptionXform& xform, std::string_view body, std::size_t base,
                  std::vector<Record>& out)
      : content_(xform), records_(body.data(), base, out) {}

  void begin_section(std::string_view name, const detail::TextLines::Line& line, bool leading) {
    content_.begin_section(name, line, leading);
    records_.begin_section(name, line, leading);
  }
  void option(std::string_view name, std::string_view value, const detail::TextLines::Line& line) {
    content_.option(name, value, line);
    records_.option(name, value, line);
  }
  void continuation(std::string_view text, const detail::TextLines::Line& line) {
    content_.continuation(text, line);
    records_.continuation(text, line);
  }
  void fail(detail::GrammarFault, const detail::TextLines::Line&) {}
  CPContent finish() { return content_.finish(); }

 private:
  detail::ContentBuilder content_;
  RecordBuilder records_;
};

// One occurrence of a section: a header with the options up to the next header, or, for
// "DEFAULT", the options before the first header.
struct Occurrence {
  std::size_t header;  // index of the header record; no_header for the leading options
  std::size_t first;   // the option records [first, last)
  std::size_t last;
};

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

// Why `value` cannot be written as an option's value, or "" when it can. The first line
// follows the separator and later lines are continuation lines; loading trims each line
// and joins them with LF, so each must come back exactly.
Text value_problem(std::string_view value) {
  if (detail::first_invalid_utf8(value) != std::string_view::npos) return "the value is not valid UTF-8";
  if (value.find('\r') != std::string_view::npos) return "the value holds a carriage return";
  std::size_t line = 1;
  for (std::size_t pos = 0;; ++line) {
    const std::size_t nl = value.find('\n', pos);
    const std::string_view piece = value.substr(pos, nl == std::string_view::npos ? value.npos : nl - pos);
    const Text where =
        line == 1 ? Text("the value's first line") : "line " + std::to_string(line) + " of the value";
    if (trim_blanks(piece).size() != piece.size()) return where + " has blanks at an end";
    if (line > 1 && piece.empty()) return where + " is empty";
    if (line > 1 && (piece[0] == '#' || piece[0] == ';')) return where + " starts with a comment character";
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

Text option_name_problem(std::string_view name) {
  if (name.empty()) return "the option name is empty";
  if (detail::first_invalid_utf8(name) != std::string_view::npos) return "the option name is not valid UTF-8";
  if (name.find_first_of(":=\r\n") != std::string_view::npos)
    return "the option name holds a separator or a line end";
  if (trim_blanks(name).size() != name.size()) return "the option name has blanks at an end";
  if (name[0] == '#' || name[0] == ';' || name[0] == '[')
    return "the option name starts with a comment character or a bracket";
  return {};
}

Text section_name_problem(std::string_view name) {
  if (name.empty()) return "the section name is empty";
  if (detail::first_invalid_utf8(name) != std::string_view::npos)
    return "the section name is not valid UTF-8";
  if (name.find_first_of("]\r\n") != std::string_view::npos)
    return "the section name holds a closing bracket or a line end";
  if (trim_blanks(name).size() != name.size()) return "the section name has blanks at an end";
  return {};
}

}  // namespace

struct Document::State {
  Text text;
  Text source;
  ConfigParser parser;
  std::vector<Record> records;
  std::size_t bom = 0;  // 3 when the text starts with a byte-order mark

  std::string_view view() const noexcept { return text; }
  std::string_view raw_name(const Record& r) const noexcept {
    return view().substr(r.header ? r.begin + 1 : r.begin, r.name_len);
  }
  std::string_view section_name(const Record& r) const noexcept { return trim_blanks(raw_name(r)); }
  // The record's first line without its end of line.
  std::string_view first_line(const Record& r) const noexcept {
    const std::string_view rest = view().substr(r.begin, r.end - r.begin);
    std::size_t n = r.name_len;
    while (n < rest.size() && !is_line_end(rest[n])) ++n;
    return rest.substr(0, n);
  }
  Text key(std::string_view option) const { return detail::transform_name(parser.optionxform, option); }
  bool ends_open() const noexcept { return text.size() > bom && !is_line_end(text.back()); }

  // The line number at byte offset `at`, a line start or the end of the text.
  int line_at(std::size_t at) const noexcept {
    auto it = std::upper_bound(records.begin(), records.end(), at,
                               [](std::size_t a, const Record& r) { return a < r.begin; });
    if (it == records.begin()) return 1 + count_line_ends(view(), bom, at);
    --it;
    return it->line + count_line_ends(view(), it->begin, at);
  }

  std::vector<Occurrence> occurrences(std::string_view section) const {
    std::vector<Occurrence> out;
    const std::size_t n = records.size();
    std::size_t i = 0;
    while (i < n && !records[i].header) ++i;
    if (i > 0 && section == default_section) out.push_back(Occurrence{no_header, 0, i});
    while (i < n) {
      const std::size_t h = i++;
      while (i < n && !records[i].header) ++i;
      if (section_name(records[h]) == section) out.push_back(Occurrence{h, h + 1, i});
    }
    return out;
  }

  std::optional<Occurrence> kept_occurrence(std::string_view section) const {
    std::vector<Occurrence> all = occurrences(section);
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  // The option records of the occurrence whose name transforms to key, in text order.
  std::vector<std::size_t> definitions(const Occurrence& occ, const Text& key_text) const {
    std::vector<std::size_t> out;
    detail::NameTransform transform(parser.optionxform);
    for (std::size_t i = occ.first; i < occ.last; ++i) {
      if (transform(trim_blanks(raw_name(records[i]))) == key_text) out.push_back(i);
    }
    return out;
  }

  // The indentation of the first continuation line of record r, if it has one.
  std::optional<std::string_view> continuation_indent(const Record& r) const {
    if (first_line(r).size() == r.end - r.begin) return std::nullopt;
    const std::string_view rest = view().substr(r.begin, r.end - r.begin);
    detail::LineScanner scanner(rest);
    (void)scanner.next();
    while (!scanner.done()) {
      const char* at = scanner.position();
      const detail::ScannedLine line = scanner.next();
      if (line.kind == detail::LineKind::continuation)
        return std::string_view(at, static_cast<std::size_t>(line.first.data() - at));
    }
    return std::nullopt;
  }
};

namespace {

using State = Document::State;

// How an option line is laid out around its separator.
struct Style {
  std::string_view before;  // blanks between the name and the separator
  char separator;
  std::string_view after;  // blanks between the separator and the value
};

std::optional<Style> style_of(const State& st, const Record& r) {
  if (r.header || !r.has_separator) return std::nullopt;
  const std::string_view line = st.first_line(r);
  const std::string_view name = line.substr(0, r.name_len);
  return Style{trailing_blanks(name), line[r.name_len], leading_blanks(line.substr(r.name_len + 1))};
}

// The style of the options nearest the end of the occurrence, else of the first option of
// the text; options with a value first, since only they show the blanks after the
// separator. " = " when no option has a separator.
Style style_near(const State& st, const std::optional<Occurrence>& occ) {
  for (const bool need_value : {true, false}) {
    const auto usable = [&](const Record& r) -> std::optional<Style> {
      std::optional<Style> s = style_of(st, r);
      if (s && r.name_len + 1 + s->after.size() == st.first_line(r).size()) {
        // No value, so the blanks after the separator are not known.
        if (need_value) return std::nullopt;
        s->after = " ";
      }
      return s;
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
Document::State apply(const State& old, std::vector<Splice> splices, ConfigParser parser) {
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
    lines += count_line_ends(s.with, 0, s.with.size()) - count_line_ends(old.view(), s.begin, s.end);
  }
  while (i < rec.size()) st.records.push_back(moved(rec[i++]));
  // A line whose name starts with U+FEFF that becomes the first line (its predecessors
  // removed) would read back as a byte-order mark and lose that character. A mark in
  // front keeps its meaning: reading drops the mark and keeps the name whole.
  if (st.bom == 0 && st.text.starts_with(bom_bytes)) {
    st.text.insert(0, bom_bytes);
    st.bom = bom_bytes.size();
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

Document::State parsed_state(std::string_view text, std::string_view source, CPOptionXform optionxform,
                             CPResult<ConfigParser>& error) {
  Document::State st;
  st.text = Text(text);
  st.source = Text(source);
  st.bom = text.starts_with(bom_bytes) ? bom_bytes.size() : 0;
  ConfigParser cp = emptyCP();
  if (optionxform) cp.optionxform = std::move(optionxform);
  const std::string_view body = text.substr(st.bom);
  CPContent content;
  // At most one record per line: reserving for every LF spares the vector's regrowth,
  // which at ten megabytes costs more than the count.
  st.records.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  DocumentBuilder builder(cp.optionxform, body, st.bom, st.records);
  detail::TextLines lines(body);
  if (detail::first_invalid_utf8(body) == std::string_view::npos && detail::run_grammar(lines, builder)) {
    content = builder.finish();
  } else {
    // The loading path gives the error, exactly as readstring reports it.
    CPResult<CPContent> loaded = detail::parse_content(body, source, cp.optionxform);
    if (!loaded) {
      error = Failure{std::move(loaded).error()};
      return st;
    }
    content = std::move(*loaded);  // not reached: both paths reject the same texts
  }
  ConfigParser loaded = cp;
  loaded.content = std::move(content);
  st.parser = merge(cp, loaded);
  error = st.parser;
  return st;
}

}  // namespace

CPResult<Document> Document::parse(std::string_view text, std::string_view source,
                                   CPOptionXform optionxform) {
  CPResult<ConfigParser> outcome = Failure{noMsg()};
  State st = parsed_state(text, source, std::move(optionxform), outcome);
  if (!outcome) return Failure{std::move(outcome).error()};
  return Document(std::make_shared<const State>(std::move(st)));
}

CPResult<Document> Document::read_file(const std::filesystem::path& path, CPOptionXform optionxform) {
  const Text text = detail::read_file(path);
  return parse(text, path.string(), std::move(optionxform));
}

const Text& Document::text() const noexcept {
  return state_->text;
}
const Text& Document::source() const noexcept {
  return state_->source;
}
const ConfigParser& Document::parser() const noexcept {
  return state_->parser;
}

std::optional<CPPosition> Document::origin(std::string_view section, std::string_view option) const {
  const State& st = *state_;
  const std::optional<Occurrence> occ = st.kept_occurrence(section);
  if (!occ) return std::nullopt;
  const std::vector<std::size_t> defs = st.definitions(*occ, st.key(option));
  if (defs.empty()) return std::nullopt;
  return CPPosition{st.source, st.records[defs.back()].line, 1};
}

std::optional<CPPosition> Document::origin(std::string_view section) const {
  const State& st = *state_;
  const std::optional<Occurrence> occ = st.kept_occurrence(section);
  if (!occ) return std::nullopt;
  const std::size_t at = occ->header == no_header ? occ->first : occ->header;
  return CPPosition{st.source, st.records[at].line, 1};
}

namespace {

// The sink of the structure grammar that lists every construct and continuation line,
// each with the index of the first entry of its section occurrence.
class EntryBuilder {
 public:
  EntryBuilder(const Text& source, std::vector<DocumentEntry>& out, std::vector<std::size_t>& occurrence_of)
      : source_(source), out_(out), occurrence_of_(occurrence_of) {}

  void begin_section(std::string_view name, const detail::TextLines::Line& line, bool leading) {
    section_ = Text(name);
    leading_ = leading;
    occurrence_ = out_.size();
    if (leading) return;
    add(DocumentEntry{
        DocumentEntry::Kind::section, section_, section_, {}, at(line, 1), line.number, false, false});
  }
  void option(std::string_view name, std::string_view value, const detail::TextLines::Line& line) {
    option_ = out_.size();
    add(DocumentEntry{DocumentEntry::Kind::option, section_, Text(name), Text(value), at(line, 1),
                      line.number, leading_, false});
  }
  void continuation(std::string_view text, const detail::TextLines::Line& line) {
    DocumentEntry& option = out_[option_];
    option.value += '\n';
    option.value += text;
    option.last_line = line.number;
    // Columns count code points: every byte that is not a UTF-8 continuation byte.
    int column = 1;
    for (const char* p = line.start; p != text.data(); ++p)
      column += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    add(DocumentEntry{DocumentEntry::Kind::continuation,
                      section_,
                      Text(text),
                      {},
                      at(line, column),
                      line.number,
                      leading_,
                      false});
  }
  void fail(detail::GrammarFault, const detail::TextLines::Line&) {}

 private:
  CPPosition at(const detail::TextLines::Line& line, int column) const {
    return {source_, line.number, column};
  }
  void add(DocumentEntry entry) {
    out_.push_back(std::move(entry));
    occurrence_of_.push_back(occurrence_);
  }

  const Text& source_;
  std::vector<DocumentEntry>& out_;
  std::vector<std::size_t>& occurrence_of_;
  Text section_;
  bool leading_ = false;
  std::size_t occurrence_ = 0;
  std::size_t option_ = 0;
};

}  // namespace

std::size_t Document::definition_count() const noexcept {
  return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                [](const Record& r) { return !r.header; }));
}

std::vector<DocumentEntry> Document::entries() const {
  const State& st = *state_;
  std::vector<DocumentEntry> out;
  std::vector<std::size_t> occurrence_of;  // per entry: the index of its occurrence's first entry
  EntryBuilder builder(st.source, out, occurrence_of);
  detail::TextLines lines(st.view().substr(st.bom));
  (void)detail::run_grammar(lines, builder);

  // The kept occurrence of each section is its last; of "DEFAULT", the last header, else
  // the leading options (occurrence 0, when entry 0 is an option).
  std::unordered_map<std::string_view, std::size_t> last_occurrence;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].kind == DocumentEntry::Kind::section) last_occurrence[out[i].section] = i;
  }
  const bool leading_kept = !out.empty() && out[0].kind != DocumentEntry::Kind::section &&
                            !last_occurrence.contains(default_section);
  const auto occurrence_kept = [&](std::size_t i) {
    if (out[i].leading) return leading_kept;
    return last_occurrence[out[i].section] == occurrence_of[i];
  };
  // Within a kept occurrence the last definition of each key is kept. Each occurrence is
  // walked backwards with one set of the keys met, reused from one occurrence to the next,
  // so that the cost follows the occurrences' sizes rather than the whole text's.
  std::unordered_set<std::string_view> met;
  std::vector<Text> keys;  // the met keys' storage; reserved, so the views stay valid
  for (std::size_t begin = 0; begin < out.size();) {
    std::size_t end = begin + 1;
    while (end < out.size() && occurrence_of[end] == occurrence_of[begin]) ++end;
    if (occurrence_kept(begin)) {
      if (out[begin].kind == DocumentEntry::Kind::section) out[begin].kept = true;
      met.clear();
      keys.clear();
      keys.reserve(end - begin);
      for (std::size_t i = end; i-- > begin;) {
        if (out[i].kind != DocumentEntry::Kind::option) continue;
        keys.push_back(st.key(std::string_view(out[i].name)));
        if (met.insert(keys.back()).second) out[i].kept = true;
      }
    }
    begin = end;
  }
  return out;
}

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

bool operator==(const Document& a, const Document& b) {
  const Document::State& x = *a.state_;
  const Document::State& y = *b.state_;
  return x.text == y.text && x.source == y.source && x.bom == y.bom && x.records == y.records &&
         x.parser.content == y.parser.content && x.parser.usedefault == y.parser.usedefault;
}

}  // namespace varnelle
