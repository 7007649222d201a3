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
using detail::has_lone_cr;
using detail::is_line_end;
using detail::leading_blanks;
using detail::Record;
using detail::scan_records;
using detail::trailing_blanks;
using detail::trailing_line_end;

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

// ---------------------------------------------------------------------------------------
// The editor
//
// Every edit of a document runs here: a single edit is an editor with one edit, a batch
// is an editor with many, so that the layout rules of new lines exist once.
//
// The editor sees the text as a sequence of pieces in text order, each whole lines: the
// base text's records and the gaps between them (comments, blank lines), then what edits
// insert. An edit marks pieces dead, rewrites one, or appends pieces, and reads only the
// pieces near it; finish() writes the text once. Base pieces are read from the base
// records until an edit changes them, so an editor costs what its edits touch, and
// finish() copies the untouched runs between them whole, records included.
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
//
// A lone CR followed by an LF is one line end, so writing must not bring the two together
// where pieces meet: a blank line written after a lone CR is written with a CR, and a CR
// that would meet the LF of an empty line that stays gets an LF of its own. Texts with
// lone CRs are edited one edit at a time, each on the text the last one wrote.

namespace {

constexpr std::uint32_t no_piece = static_cast<std::uint32_t>(-1);

struct Piece {
  enum Kind : std::uint8_t { gap, header, option };
  Kind kind = gap;
  bool dead = false;
  bool owned = false;  // the bytes are owned[begin], else the base text's [begin, end)
  bool fresh = false;  // written by an edit, not (only) the base text's bytes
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
  std::size_t first = 0;  // the base option records [first, last), until listed in options
  std::size_t last = 0;
  bool looked_at = false;  // definitions were looked up once, without the index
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

  std::uint32_t base_units = 0;                                         // 2N + 1
  std::unordered_map<std::uint32_t, Piece> touched;                     // the base pieces edits changed
  std::vector<Piece> added;                                             // piece base_units + k
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> after;  // by base record: the
                                                                        // options inserted after it
  std::vector<std::vector<std::uint32_t>> blocks;  // appended sections: lead, header, options
  std::vector<Text> owned;
  std::vector<EditedOccurrence> occurrences;
  std::unordered_map<Text, std::vector<std::uint32_t>> by_section;  // occurrences in text order
  bool all_indexed = false;             // by_section holds every section of the base text
  std::vector<Text> looked_up;          // until then, the sections it holds
  bool open_end = false;                // the line end of the last line is not in the text
  std::uint32_t open_piece = no_piece;  // the last piece, whose line end that is, while open_end
  bool bom_added = false;
  std::uint32_t first_unit = 0;  // no unit before it holds a byte
  FirstMatch first[3];
  std::vector<std::uint32_t> scratch;  // the definitions found without an index

  explicit Impl(std::shared_ptr<const State> state) : base(std::move(state)), parser(base->parser) {
    const State& st = *base;
    const auto n = static_cast<std::uint32_t>(st.records.size());
    base_units = 2 * n + 1;
    open_end = st.ends_open();
    if (open_end) {
      // The last line gets the line end the text would give it.
      const Piece last = base_piece(2 * n);
      const std::uint32_t id = last.begin != last.end ? 2 * n : 2 * n - 1;
      Piece& p = mut(id);
      Text bytes(st.view().substr(p.begin, p.end - p.begin));
      bytes += first_line_end(st.view());
      own(p, std::move(bytes));
      open_piece = id;
    }
  }

  // ---- pieces

  // Where base unit u starts in the base text; unit 2N + 1 is the end of the text.
  std::size_t unit_begin(std::uint32_t u) const noexcept {
    const State& st = *base;
    if (u == base_units) return st.text->size();
    if (u % 2) return st.records[u / 2].begin;
    return u == 0 ? st.bom : st.records[u / 2 - 1].end;
  }

  Piece base_piece(std::uint32_t u) const noexcept {
    Piece p;
    p.anchor = u;
    p.begin = unit_begin(u);
    p.end = unit_begin(u + 1);
    if (u % 2) {
      const Record& r = base->records[u / 2];
      p.kind = r.header ? Piece::header : Piece::option;
      p.name_len = r.name_len;
      p.has_separator = r.has_separator;
    }
    return p;
  }

  Piece piece(std::uint32_t id) const noexcept {
    if (id >= base_units) return added[id - base_units];
    if (!touched.empty()) {
      if (auto it = touched.find(id); it != touched.end()) return it->second;
    }
    return base_piece(id);
  }

  // The piece, to change it.
  Piece& mut(std::uint32_t id) {
    if (id >= base_units) return added[id - base_units];
    auto [it, inserted] = touched.try_emplace(id);
    if (inserted) it->second = base_piece(id);
    return it->second;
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
  std::string_view bytes(std::uint32_t id) const noexcept { return bytes(piece(id)); }
  std::string_view first_line(std::uint32_t id) const noexcept {
    const Piece p = piece(id);
    return first_line_of(bytes(p), p.name_len);
  }
  std::string_view name(std::uint32_t id) const noexcept {
    const Piece p = piece(id);
    return trim_blanks(bytes(p).substr(p.kind == Piece::header ? 1 : 0, p.name_len));
  }

  // ---- order and scans

  std::uint32_t units() const noexcept { return base_units + static_cast<std::uint32_t>(blocks.size()); }

  // Calls f(id) on the pieces of `unit` from `pos` on, until f returns true.
  template <class F>
  bool scan_unit(std::uint32_t unit, std::uint32_t pos, F&& f) const {
    if (unit < base_units) {
      if (pos == 0 && f(unit)) return true;
      if (unit % 2 == 0 || after.empty()) return false;
      const auto it = after.find(unit / 2);
      if (it == after.end()) return false;
      const std::vector<std::uint32_t>& list = it->second;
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

  bool live(std::uint32_t id) const noexcept {
    const Piece p = piece(id);
    return !p.dead && !bytes(p).empty();
  }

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

  static bool before(const Piece& a, std::pair<std::uint32_t, std::uint32_t> b) noexcept {
    return std::pair{a.anchor, a.pos} < b;
  }

  // After piece `id` was inserted: when it follows the open last line, that line gets the
  // line end the edit writes, and the new piece becomes the open one.
  void inserted(std::uint32_t id, std::string_view eol_text) {
    if (!open_end) return;
    const Piece p = piece(id);
    if (!before(piece(open_piece), {p.anchor, p.pos})) return;
    Text b(bytes(open_piece));
    b.resize(b.size() - trailing_line_end(b, 0, b.size()).size());
    b += eol_text;
    own(mut(open_piece), std::move(b));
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
    const Piece p = piece(id);
    if (p.dead || p.kind != Piece::option) return false;
    if (w == Wanted::continuation) return continuation_indent_of(bytes(p), p.name_len).has_value();
    return style_shown(first_line_of(bytes(p), p.name_len), p.name_len, p.has_separator,
                       w == Wanted::valued_style)
        .has_value();
  }

  std::uint32_t first_wanted(Wanted w) {
    FirstMatch& m = first[static_cast<int>(w)];
    if (m.pending) {
      m.found = no_piece;
      for (std::uint32_t unit = m.resume.first; unit < units() && m.found == no_piece; ++unit) {
        if (unit < base_units && unit % 2 == 0) continue;  // a base gap holds no option
        (void)scan_unit(unit, unit == m.resume.first ? m.resume.second : 0,
                        [&](std::uint32_t id) { return wanted(id, w) ? (m.found = id, true) : false; });
      }
      m.pending = false;
    }
    return m.found;
  }

  // Keeps the first matches right after piece `id` changed (died, was rewritten or added).
  void changed(std::uint32_t id) {
    const Piece p = piece(id);
    for (const Wanted w : {Wanted::valued_style, Wanted::style, Wanted::continuation}) {
      FirstMatch& m = first[static_cast<int>(w)];
      const bool now = wanted(id, w);
      if (m.pending) {
        if (now && before(p, m.resume)) m.resume = {p.anchor, p.pos};
      } else if (m.found == id) {
        if (!now) m.pending = true, m.resume = {p.anchor, p.pos};
      } else if (now) {
        const Piece found = m.found == no_piece ? Piece{} : piece(m.found);
        if (m.found == no_piece || before(p, {found.anchor, found.pos})) m.found = id;
      }
    }
  }

  void kill(std::uint32_t id) {
    if (piece(id).dead) return;
    mut(id).dead = true;
    changed(id);
  }

  // ---- occurrences

  std::uint32_t new_occurrence(std::uint32_t header, std::size_t first_record, std::size_t last_record) {
    const auto id = static_cast<std::uint32_t>(occurrences.size());
    occurrences.push_back(EditedOccurrence{header, {}, false, {}, first_record, last_record, false});
    return id;
  }

  // Calls f(header unit or no_piece, first option record, last) on the base text's
  // occurrences of every section, in text order, with the section's name.
  template <class F>
  void base_occurrences(F&& f) const {
    const State& st = *base;
    const std::size_t n = st.records.size();
    std::size_t i = 0;
    while (i < n && !st.records[i].header) ++i;
    if (i > 0) f(default_section, no_piece, std::size_t{0}, i);
    while (i < n) {
      const std::size_t h = i++;
      while (i < n && !st.records[i].header) ++i;
      f(st.section_name(st.records[h]), static_cast<std::uint32_t>(2 * h + 1), h + 1, i);
    }
  }

  // The occurrences of a section, in text order. The first section asked about is found
  // by one pass over the base records, as a single edit needs; a second indexes them all.
  std::vector<std::uint32_t>& occurrences_of(std::string_view section) {
    Text name(section);
    if (auto it = by_section.find(name); it != by_section.end()) return it->second;
    if (!all_indexed && !looked_up.empty()) {
      base_occurrences([&](std::string_view s, std::uint32_t h, std::size_t f, std::size_t l) {
        if (std::find(looked_up.begin(), looked_up.end(), s) != looked_up.end()) return;
        by_section[Text(s)].push_back(new_occurrence(h, f, l));
      });
      all_indexed = true;
      if (auto it = by_section.find(name); it != by_section.end()) return it->second;
    }
    std::vector<std::uint32_t>& list = by_section[name];
    if (!all_indexed) {
      looked_up.push_back(name);
      base_occurrences([&](std::string_view s, std::uint32_t h, std::size_t f, std::size_t l) {
        if (s == section) list.push_back(new_occurrence(h, f, l));
      });
    }
    return list;
  }

  // The occurrence's options, the base ones listed on first use.
  std::vector<std::uint32_t>& options(EditedOccurrence& occ) {
    if (occ.first < occ.last) {
      occ.options.reserve(occ.last - occ.first);
      for (std::size_t r = occ.first; r < occ.last; ++r)
        occ.options.push_back(static_cast<std::uint32_t>(2 * r + 1));
      occ.first = occ.last = 0;
    }
    return occ.options;
  }

  bool alive(EditedOccurrence& occ) {
    if (occ.header != no_piece) return !piece(occ.header).dead;
    return last_option(occ) != no_piece;
  }

  std::uint32_t last_option(EditedOccurrence& occ) {
    std::vector<std::uint32_t>& list = options(occ);
    while (!list.empty() && piece(list.back()).dead) list.pop_back();
    return list.empty() ? no_piece : list.back();
  }

  EditedOccurrence* kept(std::string_view section) {
    std::vector<std::uint32_t>& list = occurrences_of(section);
    while (!list.empty() && !alive(occurrences[list.back()])) list.pop_back();
    return list.empty() ? nullptr : &occurrences[list.back()];
  }

  Text key(std::string_view option) const { return transform_option_name(parser.optionxform, option); }

  // The live definitions of `key` in the occurrence, in text order. The first look at an
  // occurrence compares the names; a second indexes them.
  std::vector<std::uint32_t>& definitions(EditedOccurrence& occ, const Text& k) {
    if (!occ.indexed && !occ.looked_at) {
      occ.looked_at = true;
      std::vector<std::uint32_t>& defs = scratch;
      defs.clear();
      detail::NameTransform transform(parser.optionxform);
      for (const std::uint32_t id : options(occ)) {
        if (!piece(id).dead && transform(name(id)) == k) defs.push_back(id);
      }
      return defs;
    }
    if (!occ.indexed) {
      detail::NameTransform transform(parser.optionxform);
      for (const std::uint32_t id : options(occ)) {
        if (!piece(id).dead) occ.definitions[Text(transform(name(id)))].push_back(id);
      }
      occ.indexed = true;
    }
    std::vector<std::uint32_t>& defs = occ.definitions[k];
    std::erase_if(defs, [&](std::uint32_t id) { return piece(id).dead; });
    return defs;
  }

  // ---- layout of new lines

  // The style of the options nearest the end of the occurrence, else of the first option
  // of the text; options with a value first, since only they show the blanks after the
  // separator. " = " when no option has a separator.
  Style style_near(EditedOccurrence* occ) {
    for (const bool need_value : {true, false}) {
      if (occ) {
        const std::vector<std::uint32_t>& list = options(*occ);
        for (std::size_t k = list.size(); k > 0; --k) {
          const Piece p = piece(list[k - 1]);
          if (p.dead) continue;
          if (auto s =
                  style_shown(first_line_of(bytes(p), p.name_len), p.name_len, p.has_separator, need_value))
            return *s;
        }
      }
      const std::uint32_t id = first_wanted(need_value ? Wanted::valued_style : Wanted::style);
      if (id != no_piece) return *style_shown(first_line(id), piece(id).name_len, true, need_value);
    }
    return Style{" ", '=', " "};
  }

  // The indentation of the first continuation line of the text, else four spaces.
  std::string_view indent_near() {
    const std::uint32_t id = first_wanted(Wanted::continuation);
    if (id == no_piece) return "    ";
    return *continuation_indent_of(bytes(id), piece(id).name_len);
  }

  // Gives piece `p` the construct `text` (one header or option with its line end).
  void describe_piece(Piece& p, Text text) {
    std::vector<Record> scanned;
    scan_records(text, 0, 1, scanned);
    p.name_len = scanned.empty() ? 0 : scanned.front().name_len;
    p.has_separator = !scanned.empty() && scanned.front().has_separator;
    p.fresh = true;
    own(p, std::move(text));
  }

  std::uint32_t add_piece(Piece::Kind kind, Text text, std::uint32_t anchor, std::uint32_t pos) {
    const auto id = static_cast<std::uint32_t>(base_units + added.size());
    Piece p;
    p.kind = kind;
    p.anchor = anchor;
    p.pos = pos;
    if (kind == Piece::gap) {
      p.fresh = true;
      own(p, std::move(text));
    } else {
      describe_piece(p, std::move(text));
    }
    added.push_back(p);
    return id;
  }

  // A new option after the last option of the occurrence (or its header).
  std::uint32_t insert_option(EditedOccurrence& occ, Text text, std::string_view eol_text) {
    const std::uint32_t last = last_option(occ);
    const Piece where = piece(last != no_piece ? last : occ.header);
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
    options(occ).push_back(id);
    if (occ.indexed) occ.definitions[key(name(id))].push_back(id);
    changed(id);
    inserted(id, eol_text);
    return id;
  }

  // A new section at the end, after a blank line unless the text is empty or ends with one.
  EditedOccurrence& append_section(std::string_view section, std::string_view eol_text) {
    std::vector<std::uint32_t>& list = occurrences_of(section);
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
    list.push_back(new_occurrence(header_id, 0, 0));
    return occurrences[list.back()];
  }

  // After removals: the text keeps a last line end it gets to end with an empty line.
  void removed() {
    if (!open_end || !piece(open_piece).dead) return;
    open_piece = last_live();
    if (open_piece == no_piece) {
      open_end = false;
      return;
    }
    const std::string_view b = bytes(open_piece);
    const std::size_t end = trailing_line_end(b, 0, b.size()).size();
    if (end == b.size() || is_line_end(b[b.size() - end - 1])) open_end = false, open_piece = no_piece;
  }

  // A text without a byte-order mark whose first line starts with U+FEFF gets one: reading
  // drops a mark in front and keeps the name whole.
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
    if (const CPOptionMap* held = parser.content.find(section)) {
      if (const CompactText* current = held->find(k); current && *current == value) return false;
    }
    if (Text problem = value_problem(value); !problem.empty())
      return Failure{CPErrorInfo{OtherProblem("cannot write the value: " + problem),
                                 location(locations::document_set, section, option)}};
    const std::string_view eol_text = eol();
    EditedOccurrence* occ = kept(section);
    std::vector<std::uint32_t>* defs = occ ? &definitions(*occ, k) : nullptr;
    if (defs && !defs->empty()) {
      // Rewrite the kept definition, keeping its name, separator and blanks.
      const std::uint32_t id = defs->back();
      const Piece p = piece(id);
      const std::string_view line = first_line_of(bytes(p), p.name_len);
      const std::string_view indent = continuation_indent_of(bytes(p), p.name_len).value_or(indent_near());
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
      const std::string_view b = bytes(p);
      lines += trailing_line_end(b, 0, b.size());
      describe_piece(mut(id), std::move(lines));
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
    const std::vector<std::uint32_t> list = occurrences_of(section);
    for (const std::uint32_t o : list) {
      EditedOccurrence& occ = occurrences[o];
      if (occ.header == no_piece || piece(occ.header).dead) continue;  // "DEFAULT"'s leading options stay
      // From the header through the last option, with the lines between them.
      const std::uint32_t last = last_option(occ);
      const Piece h = piece(occ.header);
      const Piece l = piece(last != no_piece ? last : occ.header);
      for (std::uint32_t unit = h.anchor; unit <= l.anchor; ++unit) {
        (void)scan_unit(unit, unit == h.anchor ? h.pos : 0, [&](std::uint32_t id) {
          if (unit == l.anchor && piece(id).pos > l.pos) return true;
          kill(id);
          return false;
        });
      }
      options(occ).clear();
    }
    removed();
    parser = std::move(*result);
    check_mark();
    return true;
  }

  CPResult<bool> rename_section(std::string_view section, std::string_view new_name) {
    CPResult<ConfigParser> result = renamed(parser, section, new_name);
    if (!result) return Failure{std::move(result).error()};
    std::vector<std::uint32_t> list = std::move(occurrences_of(section));
    by_section.erase(Text(section));
    for (const std::uint32_t o : list) {
      const std::uint32_t id = occurrences[o].header;
      if (id == no_piece || piece(id).dead) continue;
      Text header = renamed_header(bytes(id), piece(id).name_len, new_name);
      describe_piece(mut(id), std::move(header));
    }
    if (!all_indexed) looked_up.push_back(Text(new_name));
    by_section[Text(new_name)] = std::move(list);
    parser = std::move(*result);
    return true;
  }

  // After an edit: a text with lone CRs is written at once, and the next edit reads it.
  static CPResult<bool> settle(std::unique_ptr<Impl>& impl, CPResult<bool> done) {
    if (done && *done && impl->base->lone_cr) impl = std::make_unique<Impl>(impl->finish().state_);
    return done;
  }

  // ---- writing

  Document finish() {
    const State& old = *base;
    State st;
    Text text;  // the new text, written once
    st.source = old.source;
    st.parser = std::move(parser);
    std::size_t size = old.text->size() + (bom_added ? byte_order_mark.size() : 0);
    for (const Text& t : owned) size += t.size();
    text.reserve(size);
    text.append(*old.text, 0, old.bom);
    if (bom_added) text += byte_order_mark;
    st.bom = text.size();
    st.records.reserve(old.records.size() + added.size());

    // Only where pieces meet can a lone CR come before an LF; the records are then found
    // again.
    bool rescan = old.lone_cr;
    const auto emit = [&](std::string_view b, bool fresh) {
      if (b.empty()) return;
      if (text.size() > st.bom && text.back() == '\r' && b.front() == '\n') {
        rescan = true;
        if (fresh) {
          text += '\r';
          b.remove_prefix(1);
        } else {
          text += '\n';
        }
      }
      text += b;
    };
    // Records of untouched pieces move by the bytes and lines written before them; only
    // what the edits wrote is scanned.
    std::ptrdiff_t moved_bytes = static_cast<std::ptrdiff_t>(st.bom) - static_cast<std::ptrdiff_t>(old.bom);
    int moved_lines = 0;
    const auto copy_run = [&](std::uint32_t from, std::uint32_t to) {  // untouched base units
      if (from >= to) return;
      const std::size_t b = unit_begin(from);
      emit(old.view().substr(b, unit_begin(to) - b), false);
      for (std::size_t i = from / 2; i < to / 2; ++i) {
        Record r = old.records[i];
        r.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r.begin) + moved_bytes);
        r.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r.end) + moved_bytes);
        r.line += moved_lines;
        st.records.push_back(r);
      }
    };
    const auto write = [&](const Piece& p, std::size_t old_at) {  // a piece an edit wrote
      const std::string_view b = bytes(p);
      const std::size_t at = text.size();
      const int line = old.line_at(old_at) + moved_lines;
      emit(b, p.fresh);
      if (p.kind != Piece::gap) scan_records(b, at, line, st.records);
      moved_bytes += static_cast<std::ptrdiff_t>(b.size());
      moved_lines += static_cast<int>(count_line_ends(b, 0, b.size()));
    };
    const auto drop = [&](std::size_t b, std::size_t e) {  // base bytes that go
      moved_bytes -= static_cast<std::ptrdiff_t>(e - b);
      moved_lines -= static_cast<int>(count_line_ends(old.view(), b, e));
    };

    std::vector<std::uint32_t> marks;  // the base units edits touched, in text order
    marks.reserve(touched.size() + after.size());
    for (const auto& [u, p] : touched) marks.push_back(u);
    for (const auto& [r, list] : after) marks.push_back(static_cast<std::uint32_t>(2 * r + 1));
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    std::uint32_t next = 0;  // the first base unit not written yet
    for (const std::uint32_t u : marks) {
      copy_run(next, u);
      const Piece p = piece(u);
      const std::size_t b = unit_begin(u);
      const std::size_t e = unit_begin(u + 1);
      if (!p.dead && !p.owned) {
        copy_run(u, u + 1);
      } else {
        if (!p.dead) write(p, b);
        drop(b, e);
      }
      if (u % 2 == 1) {
        if (auto it = after.find(u / 2); it != after.end()) {
          for (const std::uint32_t id : it->second) {
            const Piece q = piece(id);
            if (!q.dead) write(q, e);
          }
        }
      }
      next = u + 1;
    }
    copy_run(next, base_units);
    for (const std::vector<std::uint32_t>& block : blocks) {
      for (const std::uint32_t id : block) {
        const Piece q = piece(id);
        if (!q.dead) write(q, old.text->size());
      }
    }
    if (open_end && text.size() > st.bom) {
      text.resize(text.size() - trailing_line_end(text, st.bom, text.size()).size());
      if (!st.records.empty()) st.records.back().end = std::min(st.records.back().end, text.size());
    }
    st.text = std::make_shared<const Text>(std::move(text));
    if (rescan) {
      st.records.clear();
      scan_records(st.view().substr(st.bom), st.bom, 1, st.records);
      st.lone_cr = has_lone_cr(st.view().substr(st.bom));
    }
    return Document(std::make_shared<const State>(std::move(st)));
  }
};

DocumentEditor::DocumentEditor(const Document& document) : impl_(std::make_unique<Impl>(document.state_)) {}
DocumentEditor::DocumentEditor(DocumentEditor&&) noexcept = default;
DocumentEditor& DocumentEditor::operator=(DocumentEditor&&) noexcept = default;
DocumentEditor::~DocumentEditor() = default;

const ConfigParser& DocumentEditor::parser() const& noexcept {
  return impl_->parser;
}
ConfigParser DocumentEditor::parser() const&& {
  return impl_->parser;
}

CPResult<bool> DocumentEditor::set(std::string_view section, std::string_view option,
                                   std::string_view value) {
  return Impl::settle(impl_, impl_->set(section, option, value));
}
CPResult<bool> DocumentEditor::remove_option(std::string_view section, std::string_view option) {
  return Impl::settle(impl_, impl_->remove_option(section, option));
}
CPResult<bool> DocumentEditor::add_section(std::string_view section) {
  return Impl::settle(impl_, impl_->add_section(section));
}
CPResult<bool> DocumentEditor::remove_section(std::string_view section) {
  return Impl::settle(impl_, impl_->remove_section(section));
}
CPResult<bool> DocumentEditor::rename_section(std::string_view section, std::string_view new_name) {
  return Impl::settle(impl_, impl_->rename_section(section, new_name));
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

namespace {

// A single edit: the editor's one edit, written. An edit that changes nothing keeps the
// document as it is.
CPResult<Document> written(const Document& d, DocumentEditor&& editor, CPResult<bool> done) {
  if (!done) return Failure{std::move(done).error()};
  if (!*done) return d;
  return std::move(editor).finish();
}

}  // namespace

CPResult<Document> Document::set(std::string_view section, std::string_view option,
                                 std::string_view value) const {
  DocumentEditor editor(*this);
  CPResult<bool> done = editor.set(section, option, value);
  return written(*this, std::move(editor), std::move(done));
}

CPResult<Document> Document::remove_option(std::string_view section, std::string_view option) const {
  DocumentEditor editor(*this);
  CPResult<bool> done = editor.remove_option(section, option);
  return written(*this, std::move(editor), std::move(done));
}

CPResult<Document> Document::add_section(std::string_view section) const {
  DocumentEditor editor(*this);
  CPResult<bool> done = editor.add_section(section);
  return written(*this, std::move(editor), std::move(done));
}

CPResult<Document> Document::remove_section(std::string_view section) const {
  DocumentEditor editor(*this);
  CPResult<bool> done = editor.remove_section(section);
  return written(*this, std::move(editor), std::move(done));
}

CPResult<Document> Document::rename_section(std::string_view section, std::string_view new_name) const {
  DocumentEditor editor(*this);
  CPResult<bool> done = editor.rename_section(section, new_name);
  return written(*this, std::move(editor), std::move(done));
}

}  // namespace varnelle
