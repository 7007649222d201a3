// Reading a schema file: declarations from a configuration text, every problem located.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include <algorithm>
#include <array>

#include <varnelle/diagnostics.hpp>

#include "schema_internal.hpp"

namespace varnelle {

using namespace schema_internal;

// ---------------------------------------------------------------------------------------
// Lines and columns of a text

namespace schema_internal {

// Characters (code points) in s.
int code_points(std::string_view s) noexcept {
  int n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The column of an option's value on its name line: after the separator and the blanks
// that follow it (the end of the line when there is no separator).
int value_column(std::string_view line) noexcept {
  std::size_t i = line.find_first_of(":=");
  if (i == std::string_view::npos) return 1;
  ++i;
  while (i < line.size() && is_blank(line[i])) ++i;
  return 1 + code_points(line.substr(0, i));
}

// The comment lines directly above `line` (no blank line between), without their "#" or
// ";" and one blank after it, joined with LF.
Text comments_above(const LineTable& lines, int line) {
  std::vector<std::string_view> found;
  for (int n = line - 1; n >= 1; --n) {
    std::string_view l = trim_blanks(lines.line(n));
    if (l.empty() || (l[0] != '#' && l[0] != ';')) break;
    l.remove_prefix(1);
    if (!l.empty() && is_blank(l[0])) l.remove_prefix(1);
    found.push_back(l);
  }
  Text out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

}  // namespace schema_internal

// ---------------------------------------------------------------------------------------
// Reading a schema file

namespace {

// Other languages' names of the types, suggested as the type they stand for.
const std::vector<std::pair<std::string_view, std::string_view>> type_aliases = {
    {"string", "text"},    {"str", "text"}, {"bool", "boolean"}, {"int", "integer"},  {"double", "float"},
    {"number", "integer"}, {"enum", "one"}, {"array", "list"},   {"time", "duration"}};

constexpr std::array<std::string_view, 8> type_words = {"text",     "boolean", "integer", "float",
                                                        "duration", "size",    "one",     "list"};
constexpr std::array<std::string_view, 5> clause_words = {"required", "default", "separator", "deprecated",
                                                          "repeatable"};

// Reads one option's declaration, reporting each problem at its column.
class DeclarationReader {
 public:
  // `lines` and `last_line` are the schema's text and the declaration's last line, where
  // the lines of a value continued over several lines are found.
  DeclarationReader(std::string_view value, CPPosition at, const LineTable& lines, int last_line,
                    const SectionRule& section, Diagnostics& out)
      : value_(value),
        at_(std::move(at)),
        lines_(lines),
        last_line_(last_line),
        section_(section),
        out_(out) {}

  bool read(OptionRule& rule) {
    rule.value_position = at_;
    if (!read_type(rule, false)) return false;
    for (;;) {
      skip_blanks();
      if (done()) return true;
      if (value_[pos_] != ',') return fail("expected \",\" or the end of the declaration", rule);
      ++pos_;
      skip_blanks();
      const std::size_t start = pos_;
      const std::string_view clause = word();
      if (const auto seen = std::find(clause_words.begin(), clause_words.end(), clause);
          seen != clause_words.end()) {
        bool& given = clauses_given_[static_cast<std::size_t>(seen - clause_words.begin())];
        if (given) {
          pos_ = start;
          return fail(q(clause) + " is given twice; a declaration gives each clause once", rule, {},
                      codes::schema_repeated_attribute);
        }
        given = true;
      } else if (std::find(type_words.begin(), type_words.end(), clause) != type_words.end() ||
                 clause == "renamed") {
        pos_ = start;
        return fail("the type is given twice (" + q(type_of(rule)) + ", then " + q(with_particle(clause)) +
                        "); a declaration has one type, then its clauses",
                    rule, {}, codes::schema_repeated_attribute);
      } else if (clause.find("..") != std::string_view::npos && (rule.low || rule.high)) {
        pos_ = start;
        return fail(second_range(rule), rule, {}, codes::schema_repeated_attribute);
      }
      if (clause == "required") {
        rule.required = true;
      } else if (clause == "deprecated") {
        rule.deprecated = true;
      } else if (clause == "repeatable") {
        rule.repeatable = true;
      } else if (clause == "default") {
        skip_blanks();
        rule.default_position = position(pos_);
        std::optional<Text> v = default_text(rule);
        if (!v) return false;
        rule.default_value = std::move(*v);
      } else if (clause == "separator") {
        skip_blanks();
        if (rule.type != ValueType::list) {
          pos_ = start;
          return fail("only a list takes a separator", rule);
        }
        if (value_.substr(pos_, 7) == "newline") {
          rule.separator = '\n';
          pos_ += 7;
        } else if (!done() && static_cast<unsigned char>(value_[pos_]) > 0x20 &&
                   static_cast<unsigned char>(value_[pos_]) < 0x7F) {
          rule.separator = value_[pos_++];
        } else {
          return fail("a separator is one printable ASCII character, or \"newline\"", rule);
        }
      } else {
        pos_ = start;
        std::vector<std::string_view> candidates(clause_words.begin(), clause_words.end());
        return fail("unknown clause " + q(clause) + "; expected required, default, separator or deprecated",
                    rule, did_you_mean(closest_word(clause, candidates)));
      }
    }
  }

 private:
  bool done() const noexcept { return pos_ >= value_.size(); }
  void skip_blanks() noexcept {
    while (!done() && (is_blank(value_[pos_]) || value_[pos_] == '\n')) ++pos_;
  }
  std::string_view word() noexcept {
    const std::size_t start = pos_;
    while (!done() && !is_blank(value_[pos_]) && value_[pos_] != '\n' && value_[pos_] != ',') ++pos_;
    return value_.substr(start, pos_ - start);
  }
  std::string_view peek_word() noexcept {
    const std::size_t saved = pos_;
    skip_blanks();
    const std::string_view w = word();
    pos_ = saved;
    return w;
  }
  // The position of value_[offset] in the text. A value continued over several lines
  // holds each line trimmed, so a later line is found again among the declaration's text
  // lines (comments and blank lines may stand between them); should that fail, the end
  // of the value's first line stands for it.
  CPPosition position(std::size_t offset) const {
    CPPosition p = at_;
    const std::string_view before = value_.substr(0, offset);
    const std::size_t last_break = before.rfind('\n');
    if (last_break == std::string_view::npos) {
      p.column += code_points(before);
      return p;
    }
    std::size_t begin = 0;
    int line = at_.line;
    for (;;) {
      begin = value_.find('\n', begin) + 1;
      const std::string_view wanted = trim_blanks(value_.substr(begin, value_.find('\n', begin) - begin));
      do ++line;
      while (line <= last_line_ && trim_blanks(lines_.line(line)) != wanted);
      if (line > last_line_) {
        p.column += code_points(value_.substr(0, value_.find('\n')));
        return p;
      }
      if (begin > last_break) break;
    }
    // Where the value's line starts in the text line, counting blanks it kept at its start.
    const std::string_view text = lines_.line(line);
    const std::string_view kept = value_.substr(begin, value_.find('\n', begin) - begin);
    const std::string_view trimmed = trim_blanks(kept);
    const std::size_t lead = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - kept.data());
    const std::size_t found = trimmed.empty() ? 0 : text.find(trimmed);
    const std::size_t start = found >= lead ? found - lead : 0;
    p.line = line;
    p.column = 1 + code_points(text.substr(0, start)) + code_points(before.substr(begin));
    return p;
  }
  bool fail(Text message, const OptionRule& rule, Text note = {},
            std::string_view code = codes::schema_syntax) {
    Diagnostic d = schema_problem(code, std::move(message), section_, &rule, position(pos_));
    d.note = std::move(note);
    out_.push_back(std::move(d));
    return false;
  }

  // A type, with its range or words; `item` for the items of a list.
  bool read_type(OptionRule& rule, bool item) {
    skip_blanks();
    const std::size_t start = pos_;
    const std::string_view t = word();
    ValueType type = ValueType::text;
    if (t == "text") {
      type = ValueType::text;
    } else if (t == "boolean") {
      type = ValueType::boolean;
    } else if (t == "integer") {
      type = ValueType::integer;
    } else if (t == "float") {
      type = ValueType::floating;
    } else if (t == "duration") {
      type = ValueType::duration;
    } else if (t == "size") {
      type = ValueType::size;
    } else if (t == "one" || t == "list") {
      skip_blanks();
      if (word() != "of") {
        pos_ = start;
        return fail("expected \"" + Text(t) + " of\"", rule);
      }
      if (t == "one") {
        type = ValueType::word;
        while (!peek_word().empty()) {
          skip_blanks();
          rule.words.emplace_back(word());
        }
        if (rule.words.empty()) return fail("expected the words after \"one of\"", rule);
      } else {
        if (item) {
          pos_ = start;
          return fail("a list's items cannot be lists", rule);
        }
        rule.type = ValueType::list;
        return read_type(rule, true);
      }
    } else if (t == "renamed" && !item) {
      skip_blanks();
      if (word() != "to") {
        pos_ = start;
        return fail("expected \"renamed to\" and a name", rule);
      }
      skip_blanks();
      const std::size_t name_start = pos_;
      while (!done() && value_[pos_] != ',') ++pos_;
      rule.renamed_to = Text(trim_blanks(value_.substr(name_start, pos_ - name_start)));
      if (rule.renamed_to.empty()) return fail("expected the name after \"renamed to\"", rule);
      return true;
    } else {
      pos_ = start;
      std::vector<std::string_view> candidates(type_words.begin(), type_words.end());
      Text message = t.empty() ? Text("expected a type") : "unknown type " + q(t);
      message += "; expected text, boolean, integer, float, duration, size, one of or list of";
      return fail(std::move(message), rule, did_you_mean(closest_word(t, candidates, type_aliases)));
    }
    (item ? rule.item_type : rule.type) = type;
    // A range: "LOW..HIGH", either end may be left out.
    const std::string_view next = peek_word();
    if (next.find("..") != std::string_view::npos && type != ValueType::word) {
      skip_blanks();
      if (!takes_range(type)) return fail(Text(type_name(type)) + " takes no range", rule);
      const std::size_t range_start = pos_;
      const std::string_view range = word();
      const std::size_t dots = range.find("..");
      rule.low = Text(range.substr(0, dots));
      rule.high = Text(range.substr(dots + 2));
      // A bound that is not of the type is reported where it stands.
      Bounds bounds;
      for (const bool low : {true, false}) {
        const Text& bound = low ? *rule.low : *rule.high;
        if (bound.empty() || read_bound(type, bound, bounds, low)) continue;
        pos_ = range_start + (low ? 0 : dots + 2);
        return fail("range bound " + q(bound) + " of option " + q(rule.name) + " " + Text(what_type_is(type)),
                    rule, {}, codes::schema_conflict);
      }
      if (peek_word().find("..") != std::string_view::npos) {
        skip_blanks();
        return fail(second_range(rule), rule, {}, codes::schema_repeated_attribute);
      }
    }
    return true;
  }

  // The declared type as the file writes it: "integer", "one of", "list of size".
  static Text type_of(const OptionRule& rule) {
    if (!rule.renamed_to.empty()) return "renamed to";
    if (rule.type == ValueType::list) return "list of " + Text(type_name(rule.item_type));
    return Text(type_name(rule.type));
  }
  // A type's first word with the word that must follow it.
  static Text with_particle(std::string_view word) {
    if (word == "one" || word == "list") return Text(word) + " of";
    if (word == "renamed") return Text(word) + " to";
    return Text(word);
  }
  static Text second_range(const OptionRule& rule) {
    return "a second range; the declaration's range is " + rule.low.value_or("") + ".." +
           rule.high.value_or("");
  }

  // A default: a double-quoted text (with \" \\ \n \t) or the bare text up to "," or the end.
  std::optional<Text> default_text(const OptionRule& rule) {
    if (!done() && value_[pos_] == '"') {
      const std::size_t open = pos_;
      Text out;
      for (++pos_; !done(); ++pos_) {
        const char c = value_[pos_];
        if (c == '"') {
          ++pos_;
          return out;
        }
        if (c == '\\' && pos_ + 1 < value_.size()) {
          const char e = value_[++pos_];
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          out += c;
        }
      }
      pos_ = open;
      fail("the quoted default has no closing quote", rule);
      return std::nullopt;
    }
    const std::size_t start = pos_;
    while (!done() && value_[pos_] != ',') ++pos_;
    const std::string_view text = trim_blanks(value_.substr(start, pos_ - start));
    if (text.empty()) {
      pos_ = start;
      fail("expected the default value (write \"\" for the empty text)", rule);
      return std::nullopt;
    }
    return Text(text);
  }

  std::string_view value_;
  CPPosition at_;
  const LineTable& lines_;
  int last_line_;
  const SectionRule& section_;
  Diagnostics& out_;
  std::size_t pos_ = 0;
  std::array<bool, clause_words.size()> clauses_given_{};  // by clause_words' order
};

}  // namespace

Diagnostic parse_error_diagnostic(const CPErrorInfo& error, std::string_view source) {
  // diagnose's plain words; a diagnostic has one note, so the first one.
  DiagnosticView view = diagnose(error);
  Diagnostic d;
  d.code = Text(codes::parse_error);
  d.message = std::move(view.message);
  d.position = view.position ? std::move(*view.position) : CPPosition{Text(source), 0, 0};
  d.origin = Origin::in_text(d.position.source, d.position.line, d.position.column);
  if (!view.notes.empty()) d.note = std::move(view.notes.front().message);
  return d;
}

namespace {

// A declaration that a later one replaces: an option given again in its section, or any
// option of a section block that a later block of the same name replaces. It is read and
// checked as a kept one is, then left out.
struct Replaced {
  Text section;
  OptionRule rule;
  bool in_dropped_block;  // whether `block` numbers the dropped blocks or the kept sections
  std::size_t block;      // where a renamed-to is looked up
};

// Reads a directive ("@unknown", "@description") into the section it is about.
void read_directive(const DocumentEntry& e, const CPPosition& value_at, SectionRule& section,
                    Diagnostics& problems) {
  const auto refuse = [&](Text message, std::string_view value, std::vector<std::string_view> words) {
    Diagnostic d = schema_problem(codes::schema_syntax, std::move(message), section, nullptr, value_at);
    d.note = did_you_mean(closest_word(value, words));
    problems.push_back(std::move(d));
  };
  if (e.name == "@unknown") {
    const std::string_view v = trim_blanks(e.value);
    if (v == "error") {
      section.unknown = UnknownOptions::error;
    } else if (v == "warning") {
      section.unknown = UnknownOptions::warning;
    } else if (v == "allowed") {
      section.unknown = UnknownOptions::allowed;
    } else {
      refuse("@unknown is error, warning or allowed, not " + q(v), v, {"error", "warning", "allowed"});
    }
  } else if (e.name == "@names") {
    const std::string_view v = trim_blanks(e.value);
    if (v == "exact") {
      section.exact_names = true;
    } else if (v == "any-case") {
      section.exact_names = false;
    } else {
      refuse("@names is exact or any-case, not " + q(v), v, {"exact", "any-case"});
    }
  } else if (e.name == "@description") {
    section.description = e.value;
  } else {
    Diagnostic d =
        schema_problem(codes::schema_syntax,
                       "unknown directive " + q(e.name) + "; expected @unknown, @names or @description",
                       section, nullptr, e.position);
    d.note = did_you_mean(closest_word(e.name, {"@unknown", "@names", "@description"}));
    problems.push_back(std::move(d));
  }
}

}  // namespace

Result<Schema, Diagnostics> Schema::parse(std::string_view text, std::string_view source) {
  CPResult<Document> doc = Document::parse(text, source);
  if (!doc) return Failure{Diagnostics{parse_error_diagnostic(doc.error(), source)}};
  const std::vector<DocumentEntry> entries = doc->entries();
  const LineTable lines(doc->text());
  Schema schema;
  Diagnostics problems;

  // Where each kept declaration stands, for the messages about the earlier ones.
  std::unordered_map<std::string_view, int> kept_header;
  std::unordered_map<Text, int> kept_option;
  for (const DocumentEntry& e : entries) {
    if (e.kind == DocumentEntry::Kind::section && e.kept) kept_header[e.section] = e.position.line;
    if (e.kind == DocumentEntry::Kind::option && e.kept)
      kept_option[e.section + '\0' + lowercase(e.name)] = e.position.line;
  }

  // The section being declared, or none_yet. (Not a std::optional: g++ 12 warns, wrongly,
  // that its value may be read uninitialised at -O1 and above.)
  constexpr std::size_t none_yet = static_cast<std::size_t>(-1);
  std::size_t current = none_yet;
  // A block that a later one of its name replaces collects its declarations in `dropped`;
  // those of earlier such blocks are in dropped_blocks.
  bool in_dropped = false;
  SectionRule dropped;
  std::vector<std::vector<OptionRule>> dropped_blocks;
  std::vector<Replaced> replaced;
  for (const DocumentEntry& e : entries) {
    if (e.kind == DocumentEntry::Kind::section) {
      if (in_dropped) dropped_blocks.push_back(std::move(dropped.options));
      current = none_yet;
      in_dropped = !e.kept;
      if (!e.kept) {
        dropped = SectionRule();
        dropped.name = e.section;
        problems.push_back(schema_problem(codes::schema_duplicate,
                                          "section " + q(e.section) + " is declared again on line " +
                                              std::to_string(kept_header[e.section]) +
                                              ", and reading drops this earlier block",
                                          dropped, nullptr, e.position));
        continue;
      }
      SectionRule rule;
      rule.name = e.section;
      rule.position = e.position;
      rule.description = comments_above(lines, e.position.line);
      schema.impl_->sections.push_back(std::move(rule));
      current = schema.impl_->sections.size() - 1;
      continue;
    }
    if (e.kind != DocumentEntry::Kind::option) continue;
    if (!in_dropped && current == none_yet) {
      // Options before the first header declare DEFAULT.
      SectionRule rule;
      rule.name = Text(default_section);
      rule.position = e.position;
      schema.impl_->sections.push_back(std::move(rule));
      current = schema.impl_->sections.size() - 1;
    }
    SectionRule& section = in_dropped ? dropped : schema.impl_->sections[current];
    const bool kept = e.kept && !in_dropped;
    OptionRule rule;
    rule.name = e.name;
    rule.position = e.position;
    CPPosition value_at = e.position;
    value_at.column = value_column(lines.line(e.position.line));
    if (!e.kept && !in_dropped) {
      problems.push_back(schema_problem(codes::schema_duplicate,
                                        "option " + q(e.name) + " is declared again on line " +
                                            std::to_string(kept_option[e.section + '\0' + lowercase(e.name)]),
                                        section, &rule, e.position));
    }
    if (!e.name.empty() && e.name[0] == '@') {
      // Directives about the section itself; a replaced one is read for its problems only.
      SectionRule ignored;
      if (!kept) ignored.name = section.name;
      read_directive(e, value_at, kept ? section : ignored, problems);
      continue;
    }
    rule.description = comments_above(lines, e.position.line);
    DeclarationReader reader(e.value, value_at, lines, e.last_line, section, problems);
    if (!reader.read(rule)) continue;
    if (kept) {
      section.options.push_back(std::move(rule));
    } else {
      if (in_dropped) section.options.push_back(rule);
      replaced.push_back(
          Replaced{section.name, std::move(rule), in_dropped, in_dropped ? dropped_blocks.size() : current});
    }
  }
  if (in_dropped) dropped_blocks.push_back(std::move(dropped.options));
  schema.changed();
  for (Diagnostic& d : schema.problems()) problems.push_back(std::move(d));

  if (!replaced.empty()) {
    // The replaced declarations' own problems, found as the schema's are: each alone in a
    // section, beside a copy of the option it is renamed to (the last of that name where
    // it stands), which is placed nowhere so that its problems (reported already) drop out.
    const auto key = [](bool in_dropped_block, std::size_t block, std::string_view name) {
      return Text(in_dropped_block ? "d" : "k") + std::to_string(block) + '\0' + lowercase(name);
    };
    std::unordered_map<Text, const OptionRule*> targets;
    if (std::any_of(replaced.begin(), replaced.end(),
                    [](const Replaced& r) { return !r.rule.renamed_to.empty(); })) {
      for (std::size_t si = 0; si < schema.impl_->sections.size(); ++si)
        for (const OptionRule& o : schema.impl_->sections[si].options) targets[key(false, si, o.name)] = &o;
      for (std::size_t bi = 0; bi < dropped_blocks.size(); ++bi)
        for (const OptionRule& o : dropped_blocks[bi]) targets[key(true, bi, o.name)] = &o;
    }
    Schema scratch;
    for (Replaced& r : replaced) {
      SectionRule s;
      s.name = std::move(r.section);
      const auto target = r.rule.renamed_to.empty()
                              ? targets.end()
                              : targets.find(key(r.in_dropped_block, r.block, r.rule.renamed_to));
      s.options.push_back(std::move(r.rule));
      if (target != targets.end()) {
        OptionRule copy = *target->second;
        copy.position = copy.value_position = copy.default_position = CPPosition{{}, 0, 0};
        s.options.push_back(std::move(copy));
      }
      scratch.impl_->sections.push_back(std::move(s));
    }
    scratch.changed();
    for (Diagnostic& d : scratch.problems())
      if (d.position.line > 0) problems.push_back(std::move(d));
  }

  std::stable_sort(problems.begin(), problems.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return std::pair(a.position.line, a.position.column) < std::pair(b.position.line, b.position.column);
  });
  if (has_errors(problems)) return Failure{std::move(problems)};
  return schema;
}

Result<Schema, Diagnostics> Schema::read_file(const std::filesystem::path& path) {
  return read_file(path, ReadLimits{});
}

Result<Schema, Diagnostics> Schema::read_file(const std::filesystem::path& path, const ReadLimits& limits) {
  return parse(detail::read_file(path, limits.max_file_bytes), path.string());
}

}  // namespace varnelle
