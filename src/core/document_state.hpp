// The state a document shares between reading and editing: its text, its meaning, and
// where each construct of the text stands.
// SPDX-License-Identifier: MIT
#pragma once

#include <varnelle/document.hpp>
#include <varnelle/varnelle.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "detail.hpp"
#include "line_grammar.hpp"
#include "line_scan.hpp"

namespace varnelle::detail {

inline constexpr std::size_t no_header = static_cast<std::size_t>(-1);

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
inline bool is_line_end(char c) noexcept {
  return c == '\n' || c == '\r';
}

// The end of line that closes text[begin, end), or "" when it runs to the end of an
// unterminated last line.
inline std::string_view trailing_line_end(std::string_view text, std::size_t begin,
                                          std::size_t end) noexcept {
  if (end > begin && text[end - 1] == '\n') {
    if (end - 1 > begin && text[end - 2] == '\r') return text.substr(end - 2, 2);
    return text.substr(end - 1, 1);
  }
  if (end > begin && text[end - 1] == '\r') return text.substr(end - 1, 1);
  return {};
}

inline std::string_view leading_blanks(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && detail::is_blank(s[i])) ++i;
  return s.substr(0, i);
}

inline std::string_view trailing_blanks(std::string_view s) noexcept {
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
inline void scan_records(std::string_view piece, std::size_t base, int line, std::vector<Record>& out) {
  RecordBuilder builder(piece.data(), base, out);
  detail::TextLines lines(piece, line);
  (void)detail::run_grammar(lines, builder);
}
// One occurrence of a section: a header with the options up to the next header, or, for
// "DEFAULT", the options before the first header.
struct Occurrence {
  std::size_t header;  // index of the header record; no_header for the leading options
  std::size_t first;   // the option records [first, last)
  std::size_t last;
};
// The first line of a construct's bytes, without its end of line; name_len bytes are its
// name (or a header's raw name), which holds no line end.
inline std::string_view first_line_of(std::string_view bytes, std::size_t name_len) noexcept {
  std::size_t n = name_len;
  while (n < bytes.size() && !is_line_end(bytes[n])) ++n;
  return bytes.substr(0, n);
}

// The indentation of the first continuation line of an option's bytes, if it has one.
inline std::optional<std::string_view> continuation_indent_of(std::string_view bytes, std::size_t name_len) {
  if (first_line_of(bytes, name_len).size() == bytes.size()) return std::nullopt;
  detail::LineScanner scanner(bytes);
  (void)scanner.next();
  while (!scanner.done()) {
    const char* at = scanner.position();
    const detail::ScannedLine line = scanner.next();
    if (line.kind == detail::LineKind::continuation)
      return std::string_view(at, static_cast<std::size_t>(line.first.data() - at));
  }
  return std::nullopt;
}
// Whether a CR not followed by an LF ends a line somewhere in the text.
inline bool has_lone_cr(std::string_view text) noexcept {
  for (std::size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') return true;
  }
  return false;
}

struct DocumentState {
  // The text, byte for byte: never null, never changed, shared with the layer or caller
  // that gave it and with every copy of the document.
  std::shared_ptr<const Text> text;
  Text source;
  ConfigParser parser;
  std::vector<Record> records;
  std::size_t bom = 0;   // 3 when the text starts with a byte-order mark
  bool lone_cr = false;  // a CR ends a line on its own somewhere in the text

  std::string_view view() const noexcept { return *text; }
  std::string_view raw_name(const Record& r) const noexcept {
    return view().substr(r.header ? r.begin + 1 : r.begin, r.name_len);
  }
  std::string_view section_name(const Record& r) const noexcept { return trim_blanks(raw_name(r)); }
  Text key(std::string_view option) const { return transform_option_name(parser.optionxform, option); }
  bool ends_open() const noexcept { return text->size() > bom && !is_line_end(text->back()); }

  // The line number at byte offset `at`, a line start or the end of the text.
  int line_at(std::size_t at) const noexcept {
    auto it = std::upper_bound(records.begin(), records.end(), at,
                               [](std::size_t a, const Record& r) { return a < r.begin; });
    if (it == records.begin()) return 1 + static_cast<int>(count_line_ends(view(), bom, at));
    --it;
    return it->line + static_cast<int>(count_line_ends(view(), it->begin, at));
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
};

}  // namespace varnelle::detail
