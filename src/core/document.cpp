// Documents: the text kept with its meaning, its constructs located by byte offset and
// line, and the entries a reader lists.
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

using detail::no_header;
using detail::Occurrence;
using detail::Record;
using detail::RecordBuilder;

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

using State = detail::DocumentState;

State parsed_state(std::shared_ptr<const Text> owned, std::string_view source, CPOptionXform optionxform,
                   CPResult<ConfigParser>& error) {
  State st;
  st.text = std::move(owned);
  const std::string_view text = *st.text;
  st.source = Text(source);
  st.bom = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  st.lone_cr = detail::has_lone_cr(text.substr(st.bom));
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
  return from_text(Text(text), source, std::move(optionxform));
}

CPResult<Document> Document::from_text(Text&& text, std::string_view source, CPOptionXform optionxform) {
  // The text moves into its shared holder and back out on failure: no byte is copied.
  auto held = std::make_shared<Text>(std::move(text));
  CPResult<ConfigParser> outcome = Failure{noMsg()};
  State st = parsed_state(held, source, std::move(optionxform), outcome);
  if (!outcome) {
    st.text.reset();
    text = std::move(*held);
    return Failure{std::move(outcome).error()};
  }
  return Document(std::make_shared<const State>(std::move(st)));
}

CPResult<Document> Document::from_shared(std::shared_ptr<const Text> text, std::string_view source,
                                         CPOptionXform optionxform) {
  if (!text) text = std::make_shared<const Text>();
  CPResult<ConfigParser> outcome = Failure{noMsg()};
  State st = parsed_state(std::move(text), source, std::move(optionxform), outcome);
  if (!outcome) return Failure{std::move(outcome).error()};
  return Document(std::make_shared<const State>(std::move(st)));
}

std::shared_ptr<const Text> Document::shared_text() const noexcept {
  return state_->text;
}

CPResult<Document> Document::read_file(const std::filesystem::path& path, CPOptionXform optionxform) {
  return read_file(path, std::move(optionxform), ReadLimits{});
}

CPResult<Document> Document::read_file(const std::filesystem::path& path, CPOptionXform optionxform,
                                       const ReadLimits& limits) {
  return from_text(detail::read_file(path, limits.max_file_bytes), path.string(), std::move(optionxform));
}

const Text& Document::text() const& noexcept {
  return *state_->text;
}
Text Document::text() const&& {
  return *state_->text;
}
const Text& Document::source() const& noexcept {
  return state_->source;
}
Text Document::source() const&& {
  return state_->source;
}
const ConfigParser& Document::parser() const& noexcept {
  return state_->parser;
}
ConfigParser Document::parser() const&& {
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

namespace {

// The kept definition of the option in the section, or nullptr.
const Record* kept_definition(const State& st, std::string_view section, std::string_view option) {
  const std::optional<Occurrence> occ = st.kept_occurrence(section);
  if (!occ) return nullptr;
  const std::vector<std::size_t> defs = st.definitions(*occ, st.key(option));
  return defs.empty() ? nullptr : &st.records[defs.back()];
}

// The place of the character at in_value in the value of definition r.
std::optional<CPPosition> place_in_value(const State& st, const Record& r, const CPPosition& in_value) {
  if (in_value.line < 1 || in_value.column < 1) return std::nullopt;
  const std::string_view rest = st.view().substr(r.begin, r.end - r.begin);
  detail::TextLines lines(rest, r.line);
  int value_line = 0;
  while (lines.next()) {
    const detail::TextLines::Line& line = lines.line();
    const std::string_view text(line.start, static_cast<std::size_t>(line.eol - line.start));
    std::size_t start;  // of the value's piece on this line
    if (value_line == 0) {
      start = r.has_separator ? r.name_len + 1 : r.name_len;
      while (start < text.size() && detail::is_blank(text[start])) ++start;
    } else if (line.kind == detail::LineKind::continuation) {
      start = static_cast<std::size_t>(line.first.data() - line.start);
    } else {
      continue;  // a comment or empty line among the continuation lines
    }
    if (++value_line < in_value.line) continue;
    const std::size_t from = std::min(start, text.size());
    const std::size_t at = from + offset_of_column(text.substr(from), in_value.column);
    const int past = in_value.column - column_at(text.substr(from), at - from);
    return CPPosition{st.source, line.number, column_at(text, at) + std::max(past, 0)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<CPPosition> Document::value_origin(std::string_view section, std::string_view option) const {
  const Record* r = kept_definition(*state_, section, option);
  if (!r) return std::nullopt;
  return place_in_value(*state_, *r, CPPosition{{}, 1, 1});
}

namespace {

// The kept definition a lookup of the option in the section reads: the section's own or,
// through the fallback, "DEFAULT"'s; nullptr when neither holds it.
const Record* looked_up_definition(const State& st, std::string_view section, std::string_view option) {
  const Text key = st.key(option);
  const detail::FoundOption found = detail::find_option(st.parser, section, key);
  if (!found.value) return nullptr;
  return kept_definition(st, found.holder(section), option);
}

}  // namespace

std::optional<CPPosition> Document::locate(std::string_view section, std::string_view option,
                                           const CPPosition& in_value) const {
  const State& st = *state_;
  const Record* r = looked_up_definition(st, section, option);
  if (!r) return std::nullopt;
  return place_in_value(st, *r, in_value);
}

std::optional<Origin> Document::origin_of(std::string_view section, std::string_view option) const {
  const State& st = *state_;
  const Record* r = looked_up_definition(st, section, option);
  if (!r) return std::nullopt;
  std::optional<CPPosition> at = place_in_value(st, *r, CPPosition{{}, 1, 1});
  if (!at) return std::nullopt;
  return Origin{OriginKind::text, st.source, std::move(at), 0};
}

std::optional<CPPosition> Document::locate(const CPErrorInfo& error) const {
  const CPErrorFacts* facts = error.facts.get();
  if (!facts) return std::nullopt;
  if (is_parse_cause(facts->cause)) return facts->at;
  if (facts->cause == CPErrorCause::conversion)
    return locate(facts->section, facts->option, CPPosition{{}, 1, 1});
  if (facts->chain.empty()) return std::nullopt;
  const CPValueSpot& spot = facts->chain.back();
  return locate(spot.section, spot.option, spot.in_value);
}

std::optional<CPPosition> Document::origin(std::string_view section) const {
  const State& st = *state_;
  const std::optional<Occurrence> occ = st.kept_occurrence(section);
  if (!occ) return std::nullopt;
  const std::size_t at = occ->header == no_header ? occ->first : occ->header;
  return CPPosition{st.source, st.records[at].line, 1};
}

std::vector<std::optional<CPPosition>> Document::origins(std::span<const DocumentKey> keys) const {
  const State& st = *state_;
  // The kept (last) occurrence of every section, from one pass that hashes only headers.
  std::unordered_map<std::string_view, Occurrence> kept;
  const std::size_t n = st.records.size();
  std::size_t i = 0;
  while (i < n && !st.records[i].header) ++i;
  if (i > 0) kept[default_section] = Occurrence{no_header, 0, i};
  while (i < n) {
    const std::size_t h = i++;
    while (i < n && !st.records[i].header) ++i;
    kept[st.section_name(st.records[h])] = Occurrence{h, h + 1, i};
  }
  // The kept definition of every option of the sections asked about.
  std::unordered_map<std::string_view, std::unordered_map<Text, std::size_t>> definitions;
  for (const DocumentKey& key : keys) {
    if (!key.option) continue;
    auto occ = kept.find(key.section);
    if (occ == kept.end() || definitions.contains(key.section)) continue;
    std::unordered_map<Text, std::size_t>& defs = definitions[key.section];
    detail::NameTransform transform(st.parser.optionxform);
    for (std::size_t r = occ->second.first; r < occ->second.last; ++r)
      defs[Text(transform(trim_blanks(st.raw_name(st.records[r]))))] = r;
  }
  std::vector<std::optional<CPPosition>> out;
  out.reserve(keys.size());
  for (const DocumentKey& key : keys) {
    auto occ = kept.find(key.section);
    std::optional<std::size_t> record;
    if (occ != kept.end() && !key.option) {
      record = occ->second.header == no_header ? occ->second.first : occ->second.header;
    } else if (occ != kept.end()) {
      const std::unordered_map<Text, std::size_t>& defs = definitions.find(key.section)->second;
      if (auto d = defs.find(st.key(*key.option)); d != defs.end()) record = d->second;
    }
    if (record) {
      out.push_back(CPPosition{st.source, st.records[*record].line, 1});
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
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
  // A header or a definition each make one entry; only continuation lines add more.
  out.reserve(st.records.size());
  occurrence_of.reserve(st.records.size());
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

bool operator==(const Document& a, const Document& b) {
  const State& x = *a.state_;
  const State& y = *b.state_;
  return (x.text == y.text || *x.text == *y.text) && x.source == y.source && x.bom == y.bom &&
         x.records == y.records && x.parser.content == y.parser.content &&
         x.parser.usedefault == y.parser.usedefault;
}

}  // namespace varnelle
