// Tests of documents: parsing as loading does, positions, and edits that keep every line
// outside the edited construct and mean what the parser operations mean.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
namespace fs = std::filesystem;
using varnelle_test::where;

// The build has to define VARNELLE_TEST_DATA_DIR as a string literal; the real-looking files are
// read from its "documents" directory.
const fs::path data_dir = fs::path(VARNELLE_TEST_DATA_DIR) / "documents";
constexpr std::string_view bom = "\xEF\xBB\xBF";

// Reports the text that failed before value() is taken, so the log shows which input was at fault.
// An empty xform leaves parse to its default handling of names, under which "K" finds "k".
Document parsed(std::string_view text, CPOptionXform xform = {}) {
  CPResult<Document> d = Document::parse(text, "(string)", std::move(xform));
  if (!d) ADD_FAILURE() << "does not parse: " << to_string(d.error().data) << "\n" << text;
  return std::move(d).value();
}

// Binary mode keeps "\r\n" as two bytes on each platform, which comparing with Document::text()
// needs. A file that cannot be opened gives an empty text here.
Text read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a text without their line ends; a final line end opens no empty line.
std::vector<Text> lines_of(std::string_view text) {
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  std::vector<Text> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      out.emplace_back(text.substr(start, i - start));
      // Takes "\r\n" as one line end; otherwise an empty line would appear after each such line
      // and shift the numbers that origins are checked against.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A last line without a line end still counts: "a\nb" gives two lines, and so does "a\nb\n".
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// The value the section itself holds, without the DEFAULT fallback of get.
std::optional<Text> held(const ConfigParser& cp, std::string_view section, std::string_view option) {
  const CPOptionMap* options = cp.content.find(section);
  if (!options) return std::nullopt;
  const CompactText* value = options->find(cp.optionxform ? cp.optionxform(option) : Text(option));
  if (!value) return std::nullopt;
  return *value;
}

// Maps a name as written to the name as stored, so that spellings such as "K" and "k" can be
// compared the way the document's parser does.
Text transformed(const Document& d, std::string_view name) {
  return d.parser().optionxform ? d.parser().optionxform(name) : Text(name);
}

// ---------------------------------------------------------------------------------------
// The checks behind both laws, shared by the tables, the data files and the properties.

enum class Op { set, remove_option, add_section, remove_section };

// One edit that can be run on a document and on a parser alike. The section operations leave
// option and value unread, and remove_option leaves value unread.
struct Edit {
  Op op;
  Text section;
  Text option = {};
  Text value = {};
};

std::string describe(const Edit& e) {
  static const char* const names[] = {"set", "remove_option", "add_section", "remove_section"};
  return std::string(names[static_cast<int>(e.op)]) + " " + varnelle::quoted(e.section) + " " +
         varnelle::quoted(e.option) + " " + varnelle::quoted(e.value);
}

// The two overloads of run apply the same edit to a document and to a parser, and expect_laws
// compares their outcomes. The Failure at the end is reached just for a value that names none of
// the operations.
CPResult<Document> run(const Document& d, const Edit& e) {
  switch (e.op) {
    case Op::set:
      return d.set(e.section, e.option, e.value);
    case Op::remove_option:
      return d.remove_option(e.section, e.option);
    case Op::add_section:
      return d.add_section(e.section);
    case Op::remove_section:
      return d.remove_section(e.section);
  }
  return Failure{noMsg()};
}

CPResult<ConfigParser> run(const ConfigParser& cp, const Edit& e) {
  switch (e.op) {
    case Op::set:
      return set(cp, e.section, e.option, e.value);
    case Op::remove_option:
      return remove_option(cp, e.section, e.option);
    case Op::add_section:
      return add_section(cp, e.section);
    case Op::remove_section:
      return remove_section(cp, e.section);
  }
  return Failure{noMsg()};
}

// Whether the text can carry the edit's names and value, as the format reads them back.
bool carriable(const Edit& e) {
  // Trimming shortens a string exactly when it has blanks at an end. Reading trims names and
  // lines, so such blanks would be lost on the way back.
  const auto blank_ends = [](std::string_view s) { return trim_blanks(s).size() != s.size(); };
  if (e.op == Op::add_section) {
    return !e.section.empty() && e.section.find_first_of("]\r\n") == Text::npos && !blank_ends(e.section);
  }
  // Removals write no name and no value, so nothing can stop the text from carrying them.
  if (e.op != Op::set) return true;
  // A carriage return would be read back as a line end. The encoding is not looked at here, so
  // callers must pass valid UTF-8.
  if (e.value.find('\r') != Text::npos) return false;
  std::size_t pos = 0;
  // Goes through the value line by line. The first line stands behind the separator, so it may be
  // empty or start with '#'; later lines stand alone and would be skipped as blank or as comments.
  // For "a\n#b" the second piece is "#b" and the answer is false, while "\nafter" passes.
  for (int line = 1;; ++line) {
    const std::size_t nl = e.value.find('\n', pos);
    const std::string_view piece =
        std::string_view(e.value).substr(pos, nl == Text::npos ? Text::npos : nl - pos);
    if (blank_ends(piece)) return false;
    if (line > 1 && (piece.empty() || piece[0] == '#' || piece[0] == ';')) return false;
    if (nl == Text::npos) break;
    pos = nl + 1;
  }
  return true;
}

// Kept apart from carriable because the name is written just for a new option; setting an existing
// one leaves its name in the text as it stands. The test for an empty name comes first, as the
// later ones read name[0].
bool name_carriable(std::string_view name) {
  return !name.empty() && name.find_first_of(":=\r\n") == Text::npos &&
         trim_blanks(name).size() == name.size() && name[0] != '#' && name[0] != ';' && name[0] != '[';
}

// Every section and option the parser holds has an origin on a line that names it, and
// the origins are those entries() marks as kept.
void expect_origins(const Document& d) {
  // Positions count lines from 1, while this vector counts from 0, hence the "- 1" at each lookup
  // below.
  const std::vector<Text> lines = lines_of(d.text());
  for (const auto& [section, options] : d.parser().content) {
    const std::optional<CPPosition> at = d.origin(section);
    // A section may lack an origin just when it is DEFAULT and holds nothing, as the parser has
    // DEFAULT even if the text never mentions it.
    if (!at) {
      EXPECT_EQ(section, default_section) << "section without origin";
      EXPECT_TRUE(options.empty());
      continue;
    }
    EXPECT_EQ(at->source, d.source());
    EXPECT_EQ(at->column, 1);
    // Ends the check before a line past the end could be indexed.
    ASSERT_LE(at->line, static_cast<int>(lines.size()));
    const Text& header = lines[static_cast<std::size_t>(at->line - 1)];
    // For "[ a ] ; first" the bracket closes at index 4, so three characters from index 1 are
    // taken, " a ", which trim to "a". The blanks and the trailing comment do not count.
    if (header.starts_with('[')) {
      EXPECT_EQ(trim_blanks(std::string_view(header).substr(1, header.find(']') - 1)), section) << header;
    } else {
      // Without a header of its own, DEFAULT has its origin on the first of the options that lead
      // the text.
      EXPECT_EQ(section, default_section) << "origin of a section on an option line: " << header;
    }
    for (const auto& [name, value] : options) {
      const std::optional<CPPosition> o = d.origin(section, name);
      ASSERT_TRUE(o.has_value()) << section << "/" << name;
      ASSERT_LE(o->line, static_cast<int>(lines.size()));
      const Text& line = lines[static_cast<std::size_t>(o->line - 1)];
      // An option without a separator has its whole line as its name: find_first_of gives npos,
      // and substr stops at the end of the line.
      EXPECT_EQ(transformed(d, trim_blanks(std::string_view(line).substr(0, line.find_first_of(":=")))), name)
          << line;
    }
  }
  std::vector<DocumentKey> keys;
  for (const DocumentEntry& e : d.entries()) {
    if (e.kind == DocumentEntry::Kind::option) {
      const std::optional<CPPosition> o = d.origin(e.section, e.name);
      // A definition that was overridden, or that stands in a dead occurrence, must be marked as
      // not kept: its origin is then another line or none at all.
      EXPECT_EQ(e.kept, o && *o == e.position)
          << e.section << "/" << e.name << " at line " << e.position.line;
      keys.push_back({e.section, e.name});
      // An absent option asks for the origin of the section itself. One such key is added for each
      // option, so origins() also meets the same key many times.
      keys.push_back({e.section, std::nullopt});
    }
  }
  // Many at once, absent ones included, answer as one at a time.
  for (const char* section : {"DEFAULT", "s", "absent"}) {
    keys.push_back({section, std::nullopt});
    keys.push_back({section, "absent"});
    keys.push_back({section, "a"});
  }
  // Answers must come in the order of the keys, one for each; the size is checked first because
  // the loop indexes both vectors.
  const std::vector<std::optional<CPPosition>> at = d.origins(keys);
  ASSERT_EQ(at.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(at[i], keys[i].option ? d.origin(keys[i].section, *keys[i].option) : d.origin(keys[i].section))
        << keys[i].section << "/" << keys[i].option.value_or("(section)");
  }
}

// The lines an edit may change, as a list of old line ranges [first, last] (1-based) to
// drop and the old line after which new lines may stand (0: before the first line).
struct Allowed {
  // Both ends are included, so one line n is the pair {n, n}.
  std::vector<std::pair<int, int>> dropped;
  // Stays -1 for an appended section too, so expect_minimal then puts all remaining old lines in
  // front of the new ones.
  int insert_after = -1;  // -1: no insertion
  bool appended = false;  // new lines at the end (after a blank line)
};

// Returns a pointer into entries, so the vector must outlive it. Null means that no header of that
// name is kept, which is also the case for a DEFAULT made of leading options alone.
const DocumentEntry* kept_section(const std::vector<DocumentEntry>& entries, std::string_view section) {
  const DocumentEntry* found = nullptr;
  for (const DocumentEntry& e : entries) {
    if (e.kind == DocumentEntry::Kind::section && e.section == section && e.kept) found = &e;
  }
  return found;
}

// The old lines an edit was allowed to touch, from the old document's entries.
Allowed allowed(const Document& d, const Edit& e) {
  // Held in a local variable because def, last_option and the results of kept_section point into
  // it.
  const std::vector<DocumentEntry> entries = d.entries();
  Allowed a;
  // Loading keeps the last occurrence of a section, so an option of that section below the kept
  // header belongs to it. Leading options count for DEFAULT just as long as no "[DEFAULT]" header
  // follows, since such a header makes them dead.
  const auto in_kept_occurrence = [&](const DocumentEntry& x) {
    if (x.kind != DocumentEntry::Kind::option || x.section != e.section) return false;
    if (x.leading) return !kept_section(entries, default_section) && e.section == default_section;
    const DocumentEntry* h = kept_section(entries, e.section);
    return h && x.position.line > h->position.line;
  };
  switch (e.op) {
    case Op::set: {
      const Text key = transformed(d, e.option);
      const DocumentEntry* def = nullptr;
      const DocumentEntry* last_option = nullptr;
      for (const DocumentEntry& x : entries) {
        if (!in_kept_occurrence(x)) continue;
        last_option = &x;
        // Overwritten at each match, so def ends at the last duplicate, which is the definition
        // loading keeps.
        if (transformed(d, x.name) == key) def = &x;
      }
      if (def) {
        a.dropped.emplace_back(def->position.line, def->last_line);
        a.insert_after = def->position.line - 1;
      } else if (last_option) {
        // The new option follows the last line of the last option, so blank lines and comments
        // behind that option stay below the new one.
        a.insert_after = last_option->last_line;
      } else if (const DocumentEntry* h = kept_section(entries, e.section)) {
        // A section without options takes its first one right below the header, above its
        // comments.
        a.insert_after = h->position.line;
      } else {
        // Reached for DEFAULT when the text has no place for it; a set in any other unknown
        // section has failed before this check.
        a.appended = true;
      }
      break;
    }
    case Op::remove_option: {
      const Text key = transformed(d, e.option);
      // All duplicates must go: with just the last one dropped, an earlier definition would take
      // effect again.
      for (const DocumentEntry& x : entries) {
        if (in_kept_occurrence(x) && transformed(d, x.name) == key)
          a.dropped.emplace_back(x.position.line, x.last_line);
      }
      break;
    }
    case Op::add_section:
      a.appended = true;
      break;
    case Op::remove_section: {
      // A header of 0 means that the current section is not the one to remove. Each occurrence
      // runs from its header to the last line of its last option, so comments and blank lines
      // after that stay. In "[s]\na=1\n\n[t]\nb=2\n# s again\n[s]\nc=3\n" the ranges are {1, 2}
      // and {7, 8}.
      int header = 0, last = 0;
      for (const DocumentEntry& x : entries) {
        if (x.kind == DocumentEntry::Kind::section) {
          if (header) a.dropped.emplace_back(header, last);
          header = x.section == e.section ? x.position.line : 0;
          last = x.position.line;
        } else if (x.kind == DocumentEntry::Kind::option && header) {
          last = x.last_line;
        }
      }
      // The last occurrence in the text has no later header to close it.
      if (header) a.dropped.emplace_back(header, last);
      break;
    }
  }
  return a;
}

// The new text's lines are the old ones with exactly the allowed ranges dropped and new
// lines only at the allowed place.
void expect_minimal(const Document& before, const Document& after, const Edit& e) {
  const std::vector<Text> old_lines = lines_of(before.text());
  const std::vector<Text> new_lines = lines_of(after.text());
  const Allowed a = allowed(before, e);
  // The surviving old lines, split at the place of insertion. The new text must begin with the
  // first list and end with the second; whatever lies between them is new. Without an insertion
  // point the tail stays empty.
  std::vector<Text> kept_head, kept_tail;
  for (int i = 1; i <= static_cast<int>(old_lines.size()); ++i) {
    bool dropped = false;
    // An entry may cover several lines and there may be several ranges, so a line is dropped if it
    // lies in any of them.
    for (const auto& [f, l] : a.dropped) dropped = dropped || (i >= f && i <= l);
    if (dropped) continue;
    (a.insert_after >= 0 && i > a.insert_after ? kept_tail : kept_head)
        .push_back(old_lines[static_cast<std::size_t>(i - 1)]);
  }
  // Has to stop here on failure, as the iterators below would otherwise run outside new_lines.
  ASSERT_GE(new_lines.size(), kept_head.size() + kept_tail.size()) << after.text();
  const std::vector<Text> head(new_lines.begin(),
                               new_lines.begin() + static_cast<std::ptrdiff_t>(kept_head.size()));
  const std::vector<Text> tail(new_lines.end() - static_cast<std::ptrdiff_t>(kept_tail.size()),
                               new_lines.end());
  EXPECT_EQ(head, kept_head) << "before:\n" << before.text() << "\nafter:\n" << after.text();
  EXPECT_EQ(tail, kept_tail) << "before:\n" << before.text() << "\nafter:\n" << after.text();
  // The size check above keeps this subtraction from wrapping around.
  const std::size_t inserted = new_lines.size() - kept_head.size() - kept_tail.size();
  // Removals may not add a line, not even a blank one.
  if (a.insert_after < 0 && !a.appended) {
    EXPECT_EQ(inserted, 0u) << after.text();
  }
  if (a.appended) {
    // The new header, after a blank line when the text had lines and did not end with one.
    ASSERT_GE(inserted, 1u);
    // The blank line is missing when the old text was empty or already ended with a blank line, so
    // the header is looked for in the first or the second new line.
    const bool blank = inserted >= 2 && trim_blanks(new_lines[kept_head.size()]).empty();
    EXPECT_EQ(new_lines[kept_head.size() + (blank ? 1 : 0)], "[" + e.section + "]");
  }
  // Line ends: a text that used one kind throughout still does.
  const auto kinds = [](std::string_view t) {
    // Builds a bit set: 1 for "\n", 2 for "\r\n" and 4 for a lone "\r", so a text with both "\n"
    // and "\r\n" gives 3.
    int lf = 0, crlf = 0, cr = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\r') {
        if (i + 1 < t.size() && t[i + 1] == '\n') {
          // Steps over the '\n' of the pair, which would otherwise be counted again as a line end
          // of its own.
          ++crlf, ++i;
        } else {
          ++cr;
        }
      } else if (t[i] == '\n') {
        ++lf;
      }
    }
    return (lf > 0) + (crlf > 0) * 2 + (cr > 0) * 4;
  };
  const int old_kinds = kinds(before.text());
  // Values other than these mean a text with mixed line ends or with none, where no single kind
  // can be demanded.
  if (old_kinds == 1 || old_kinds == 2 || old_kinds == 4) {
    // The new text may have lost its last line end but may not gain another kind. From 2 to 3
    // leaves 3 & ~2 = 1, which fails; from 2 to 0 passes.
    EXPECT_TRUE((kinds(after.text()) & ~old_kinds) == 0);
  }
  // The byte-order mark stays as it was, except in front of a first line whose name
  // starts with U+FEFF, where one is added so that the name reads back whole.
  const bool mark_added = !before.text().starts_with(bom) && after.text().starts_with(Text(bom) + Text(bom));
  EXPECT_TRUE(mark_added || after.text().starts_with(bom) == before.text().starts_with(bom));
}

// Both laws for one edit: the same outcome as the parser operation, a text that parses
// back to the same document, origins on lines naming the options, and minimal change.
// Returns the edited document, or the old one when the edit failed.
Document expect_laws(const Document& d, const Edit& e, bool* edited = nullptr) {
  SCOPED_TRACE(describe(e));
  // The parser operation is the reference. It runs on the parser inside the document, so both
  // sides start from the same content.
  const CPResult<ConfigParser> expected = run(d.parser(), e);
  const CPResult<Document> got = run(d, e);
  // Cleared before the early returns, so a caller reads false for an edit that failed.
  if (edited) *edited = false;
  // If the parser refuses, the document must refuse with the same error, its location included.
  if (!expected) {
    EXPECT_FALSE(got.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), expected.error());
    }
    return d;
  }
  // The parser accepted the edit but the document did not, which is allowed just when the text
  // cannot carry it. Such a refusal must be an OtherProblem located in "Document::", and the edit
  // must be one that carriable or name_carriable rejects.
  if (!got) {
    EXPECT_EQ(got.error().data.kind, CPErrorKind::OtherProblem) << to_string(got.error().data);
    EXPECT_TRUE(got.error().location.starts_with("Document::")) << got.error().location;
    EXPECT_FALSE(carriable(e) &&
                 (e.op != Op::set || name_carriable(e.option) || has_option(d.parser(), e.section, e.option)))
        << to_string(got.error().data);
    return d;
  }
  // The value before the edit, without the DEFAULT fallback. For operations other than set it is
  // empty, and an empty optional equals no Text, so the comparisons with e.value below concern set
  // alone.
  const std::optional<Text> current = e.op == Op::set ? held(d.parser(), e.section, e.option) : std::nullopt;
  // The other direction of the refusal check: an edit that succeeds is one the text can carry, or
  // one that had nothing to write.
  EXPECT_TRUE(carriable(e) || current == e.value);
  if (e.op == Op::set && !current) {
    EXPECT_TRUE(name_carriable(e.option));
  }
  EXPECT_EQ(got->parser().content, expected->content);
  EXPECT_EQ(got->parser().usedefault, expected->usedefault);
  // Uses the same source and transform as the edited document; with other ones the positions or
  // names would differ for reasons unrelated to the edit.
  const CPResult<Document> reread = Document::parse(got->text(), got->source(), got->parser().optionxform);
  EXPECT_TRUE(reread.has_value()) << got->text();
  if (reread) {
    EXPECT_TRUE(*reread == *got) << "the edited text reads back differently:\n" << got->text();
  }
  if (current == e.value) {
    EXPECT_EQ(got->text(), d.text()) << "setting the current value changed the text";
  }
  expect_minimal(d, *got, e);
  expect_origins(*got);
  if (edited) *edited = true;
  return *got;
}

// ---------------------------------------------------------------------------------------
// Parsing

TEST(DocumentParse, MeansWhatReadstringReadsAndFailsAlike) {
  // Texts that load and texts that do not, so that success and failure are both compared with
  // readstring. The empty text and one with comments alone belong here too.
  const std::vector<std::string_view> texts = {
      "",
      "# only a comment\n\n",
      "a = 1\n[s]\nb: 2\n  more\n",
      "[s]\nk=1\n[s]\nj=2\n",
      "x=1\n[DEFAULT]\ny=2\n",
      "[s]\r\nKey = V\r\n",
      "[s]\n  orphan\n",
      "  first\n",
      ": bad\n",
      "[unclosed\n",
      "[s]\nk = \xff\n",
      "[a] x\n",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(varnelle::quoted(text));
    const CPResult<ConfigParser> expected = readstring(emptyCP(), text);
    const CPResult<Document> got = Document::parse(text);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    EXPECT_EQ(got->text(), text);
    EXPECT_EQ(got->source(), "(string)");
    EXPECT_EQ(got->parser().content, expected->content);
    // And the entries are the token grammar's list, in text order.
    const CPResult<CPSectionList> list = parse_string(text);
    ASSERT_TRUE(list.has_value());
    // Rebuilds the list of sections from the entries. A repeated header opens a new list each
    // time, as nothing is merged at this level.
    CPSectionList from_entries;
    for (const DocumentEntry& e : got->entries()) {
      if (e.kind == DocumentEntry::Kind::section) from_entries.emplace_back(e.section, CPOptionList());
      // Continuation lines are entries too, but their text is already part of the option's value:
      // "b: 2" followed by "  more" has the value "2\nmore".
      if (e.kind != DocumentEntry::Kind::option) continue;
      // Options ahead of the first header go to DEFAULT, which has no entry of its own to open its
      // list.
      if (from_entries.empty()) from_entries.emplace_back(Text(default_section), CPOptionList());
      from_entries.back().second.emplace_back(e.name, e.value);
    }
    EXPECT_EQ(from_entries, *list);
  }
}

TEST(DocumentParse, KeepsTheByteOrderMarkAndSkipsItForParsing) {
  const Text text = Text(bom) + "[s]\nk = v\n";
  const Document d = parsed(text);
  EXPECT_EQ(d.text(), text);
  EXPECT_EQ(d.parser().content, readstring(emptyCP(), text.substr(3)).value().content);
  EXPECT_EQ(d.origin("s"), (CPPosition{"(string)", 1, 1}));
  EXPECT_EQ(d.origin("s", "K"), (CPPosition{"(string)", 2, 1}));
}

TEST(DocumentParse, OptionTransformAndSourceName) {
  // Keeps names as written, so "Key" is found and "key" is not, in the parser as well as through
  // origin.
  const CPOptionXform identity = [](std::string_view s) { return Text(s); };
  const CPResult<Document> d = Document::parse("[s]\nKey = 1\n", "app.ini", identity);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(has_option(d->parser(), "s", "Key"));
  EXPECT_FALSE(has_option(d->parser(), "s", "key"));
  EXPECT_EQ(d->origin("s", "Key"), (CPPosition{"app.ini", 2, 1}));
  EXPECT_EQ(d->origin("s", "key"), std::nullopt);

  const CPResult<Document> bad = Document::parse("[s]\n x\n", "app.ini");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().data.text.find("app.ini:3:1"), Text::npos) << bad.error().data.text;
}

TEST(DocumentParse, ReadFileNamesThePathAndThrowsAsReadfile) {
  const fs::path path = data_dir / "editor.ini";
  const CPResult<Document> d = Document::read_file(path);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), read_bytes(path));
  EXPECT_EQ(d->source(), path.string());
  EXPECT_EQ(d->parser().content, readfile(emptyCP(), path).value().content);
  EXPECT_EQ(d->origin("display", "height"), (CPPosition{path.string(), 4, 1}));
  EXPECT_THROW((void)Document::read_file(data_dir / "no-such-file.ini"), fs::filesystem_error);
}

// One text per document: what reads it in moves it, copies and shares hold the same bytes,
// an edit writes its own and leaves the old one as it was.
TEST(DocumentParse, HoldsItsTextOnceAndSharesIt) {
  const fs::path path = data_dir / "editor.ini";
  const CPResult<Document> read = Document::read_file(path);
  ASSERT_TRUE(read.has_value());
  const std::shared_ptr<const Text> shared = read->shared_text();
  EXPECT_EQ(shared.get(), &read->text());
  const Document copy = *read;
  EXPECT_EQ(&copy.text(), &read->text());

  Text owned = read_bytes(path);
  const char* bytes = owned.data();
  const CPResult<Document> moved = Document::from_text(std::move(owned));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->text().data(), bytes);  // the buffer itself, not a copy

  const CPResult<Document> from_shared = Document::from_shared(shared, path.string());
  ASSERT_TRUE(from_shared.has_value());
  EXPECT_EQ(&from_shared->text(), shared.get());
  EXPECT_EQ(*from_shared, *read);
  EXPECT_EQ(Document::from_shared(nullptr).value().text(), "");
  EXPECT_EQ(Document::from_shared(std::make_shared<const Text>("[s\n")).error(),
            Document::parse("[s\n").error());

  const CPResult<Document> edited = read->set("display", "height", "99");
  ASSERT_TRUE(edited.has_value());
  EXPECT_NE(&edited->text(), &read->text());
  EXPECT_EQ(read->text(), read_bytes(path));
  EXPECT_EQ(*shared, read_bytes(path));

  // A failed parse hands the moved text back unchanged.
  Text bad = "[unclosed\n" + Text(40, 'x');
  const Text before = bad;
  EXPECT_FALSE(Document::from_text(std::move(bad)).has_value());
  EXPECT_EQ(bad, before);
}

// ---------------------------------------------------------------------------------------
// Positions

TEST(DocumentOrigin, TheDefinitionLoadingKeeps) {
  const Document d = parsed(
      "lead = 1\n"     // 1: dead, a [DEFAULT] header follows
      "[s]\n"          // 2: dead occurrence of s
      "a = old\n"      // 3
      "[DEFAULT]\n"    // 4
      "d = 1\n"        // 5
      "[s]\n"          // 6: kept occurrence of s
      "A = first\n"    // 7
      "# between\n"    // 8
      "a = second\n"   // 9: kept definition of a
      "  continued\n"  // 10
      "b\n");          // 11
  EXPECT_EQ(d.origin("s"), (CPPosition{"(string)", 6, 1}));
  EXPECT_EQ(d.origin("s", "a"), (CPPosition{"(string)", 9, 1}));
  EXPECT_EQ(d.origin("s", "B"), (CPPosition{"(string)", 11, 1}));
  EXPECT_EQ(d.origin("DEFAULT"), (CPPosition{"(string)", 4, 1}));
  EXPECT_EQ(d.origin("DEFAULT", "d"), (CPPosition{"(string)", 5, 1}));
  EXPECT_EQ(d.origin("DEFAULT", "lead"), std::nullopt);
  EXPECT_EQ(d.origin("s", "d"), std::nullopt) << "no DEFAULT fallback";
  EXPECT_EQ(d.origin("missing"), std::nullopt);
  expect_origins(d);

  const Document leading = parsed("# top\nx = 1\ny = 2\n[s]\n");
  EXPECT_EQ(leading.origin("DEFAULT"), (CPPosition{"(string)", 2, 1}));
  EXPECT_EQ(leading.origin("DEFAULT", "y"), (CPPosition{"(string)", 3, 1}));
  EXPECT_EQ(parsed("[s]\n").origin("DEFAULT"), std::nullopt);
}

TEST(DocumentOrigin, EntriesListEveryLineWithWhatLoadingKeeps) {
  const Document d = parsed("x = 1\n[s]\nk = 1\n\tk2\n[s]\nk = 2\nk = 3\n   look = like an option\n");
  const std::vector<DocumentEntry> e = d.entries();
  using K = DocumentEntry::Kind;
  ASSERT_EQ(e.size(), 8u);
  // The two flags at the end are leading and kept, in that order; the number before them is the
  // last line of the entry, continuation lines included.
  EXPECT_EQ(e[0], (DocumentEntry{K::option, "DEFAULT", "x", "1", {"(string)", 1, 1}, 1, true, true}));
  EXPECT_EQ(e[1], (DocumentEntry{K::section, "s", "s", "", {"(string)", 2, 1}, 2, false, false}));
  EXPECT_EQ(e[2], (DocumentEntry{K::option, "s", "k", "1\nk2", {"(string)", 3, 1}, 4, false, false}));
  // Column 2, as the tab in front counts as one column.
  EXPECT_EQ(e[3], (DocumentEntry{K::continuation, "s", "k2", "", {"(string)", 4, 2}, 4, false, false}));
  EXPECT_EQ(e[4], (DocumentEntry{K::section, "s", "s", "", {"(string)", 5, 1}, 5, false, true}));
  // The occurrence is kept but this definition is not: k is set again on the next line.
  EXPECT_EQ(e[5], (DocumentEntry{K::option, "s", "k", "2", {"(string)", 6, 1}, 6, false, false}));
  EXPECT_EQ(e[6], (DocumentEntry{
                      K::option, "s", "k", "3\nlook = like an option", {"(string)", 7, 1}, 8, false, true}));
  EXPECT_EQ(e[7].kind, K::continuation);
  // Three blanks come first, so the text starts in column 4. Being indented, the line continues k,
  // although it looks like an option.
  EXPECT_EQ(e[7].position.column, 4);
}

// ---------------------------------------------------------------------------------------
// Edits, case by case

struct EditCase {
  // The views refer to string literals, which live as long as the program, so the cases may be
  // copied freely.
  std::string_view text;
  Edit edit;
  std::string_view expected;
  CallSite loc = {};
};

TEST(DocumentEdit, ExactTexts) {
  // Several cases rest on details of layout. A new continuation line takes the indentation of the
  // old value's first one, here a tab, or four blanks if there was none. A text without a final
  // line end still has none after the edit, and in a text with "\r\n" the added lines end the same
  // way.
  const std::vector<EditCase> cases = {
      // Existing options keep their name, separator and blanks.
      {"[s]\nName  :  old\n", {Op::set, "s", "name", "new"}, "[s]\nName  :  new\n"},
      {"[s]\nk=old\n", {Op::set, "s", "k", "two\nlines"}, "[s]\nk=two\n    lines\n"},
      {"[s]\nk = a\n\tb\n  # note\n\tc\nz = 1\n", {Op::set, "s", "k", "x\ny"}, "[s]\nk = x\n\ty\nz = 1\n"},
      {"[s]\nflag\n", {Op::set, "s", "flag", "on"}, "[s]\nflag = on\n"},
      {"[s]\nk =\n", {Op::set, "s", "k", "v"}, "[s]\nk = v\n"},
      {"[s]\nk = v\n", {Op::set, "s", "k", ""}, "[s]\nk =\n"},
      // The kept one of duplicates, in the kept occurrence.
      {"[s]\nk = 1\n[s]\nk = 2\nk = 3\n", {Op::set, "s", "K", "9"}, "[s]\nk = 1\n[s]\nk = 2\nk = 9\n"},
      // New options after the occurrence's last option, in its style, the caller's spelling.
      {"[s]\na: 1\n\n# t\n[t]\nb=2\n", {Op::set, "s", "New", "v"}, "[s]\na: 1\nNew: v\n\n# t\n[t]\nb=2\n"},
      {"[s]\n# nothing yet\n[t]\n", {Op::set, "s", "k", "v"}, "[s]\nk = v\n# nothing yet\n[t]\n"},
      {"x=1\n[s]\n", {Op::set, "DEFAULT", "y", "2"}, "x=1\ny=2\n[s]\n"},
      {"x=1\n[DEFAULT]\n[s]\n", {Op::set, "DEFAULT", "x", "2"}, "x=1\n[DEFAULT]\nx=2\n[s]\n"},
      {"[s]\na = 1", {Op::set, "s", "b", "2"}, "[s]\na = 1\nb = 2"},
      {"[s]\r\na = 1\r\n", {Op::set, "s", "b", "2\n3"}, "[s]\r\na = 1\r\nb = 2\r\n    3\r\n"},
      // "DEFAULT" not in the text: a "[DEFAULT]" section at the end.
      {"[s]\na = 1\n", {Op::set, "DEFAULT", "d", "x"}, "[s]\na = 1\n\n[DEFAULT]\nd = x\n"},
      {"", {Op::set, "DEFAULT", "d", "x"}, "[DEFAULT]\nd = x\n"},
      // Removing options: every definition in the kept occurrence, nothing else.
      {"[s]\n# doc\nk = 1\nj = 2\nK = 3\n  c\n", {Op::remove_option, "s", "k"}, "[s]\n# doc\nj = 2\n"},
      {"[s]\nk = 1\n[s]\nk = 2\n", {Op::remove_option, "s", "k"}, "[s]\nk = 1\n[s]\n"},
      // Options before a later "[DEFAULT]" are dead: edits of DEFAULT leave them.
      {"x=1\n[DEFAULT]\nx=2\n", {Op::remove_option, "DEFAULT", "x"}, "x=1\n[DEFAULT]\n"},
      {"x=1\ny=1\n[s]\n", {Op::remove_option, "DEFAULT", "x"}, "y=1\n[s]\n"},
      {"[s]\na = 1\nb = 2", {Op::remove_option, "s", "b"}, "[s]\na = 1"},
      {"[s]\r\na = 1\r\nb = 2", {Op::remove_option, "s", "b"}, "[s]\r\na = 1"},
      // Sections: appended after a blank line; removed in every occurrence.
      {"[s]\na = 1\n", {Op::add_section, "new one"}, "[s]\na = 1\n\n[new one]\n"},
      {"[s]\na = 1\n\n", {Op::add_section, "t"}, "[s]\na = 1\n\n[t]\n"},
      {"[s]\na = 1", {Op::add_section, "t"}, "[s]\na = 1\n\n[t]"},
      {"", {Op::add_section, "t"}, "[t]\n"},
      {"\xEF\xBB\xBF", {Op::add_section, "t"}, "\xEF\xBB\xBF[t]\n"},
      {"[s]\na=1\n\n[t]\nb=2\n# s again\n[s]\nc=3\n", {Op::remove_section, "s"}, "\n[t]\nb=2\n# s again\n"},
      {"x=1\n[s]\n[t]\ny=2", {Op::remove_section, "t"}, "x=1\n[s]"},
      // A name starting with U+FEFF that becomes the first line gets a byte-order mark in
      // front, or reading would take its first character for one.
      {"a=1\n\xEF\xBB\xBF"
       "b=2\n",
       {Op::remove_option, "DEFAULT", "a"},
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "b=2\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(where(c.loc));
    const Document d = parsed(c.text);
    const CPResult<Document> got = run(d, c.edit);
    ASSERT_TRUE(got.has_value()) << to_string(got.error().data);
    EXPECT_EQ(got->text(), c.expected);
    // The exact text shows the layout; the shared checks then confirm that it reads back to the
    // same document and agrees with the parser operation.
    expect_laws(d, c.edit);
  }
}

TEST(DocumentEdit, FailuresAreTheParserOperationsAndLeaveTheDocument) {
  const Document d = parsed("[s]\nk = 1\n");
  // The error data hold the name as stored, "missing", while the location keeps the caller's
  // spelling, "s/Missing". DEFAULT counts as existing when it is added, but as no section when it
  // is removed.
  const std::vector<std::pair<Edit, CPErrorInfo>> cases = {
      {{Op::set, "nope", "K", "v"}, {NoSection("nope"), "set (nope/K)"}},
      {{Op::remove_option, "s", "Missing"}, {NoOption("missing"), "remove_option (s/Missing)"}},
      {{Op::remove_option, "nope", "k"}, {NoSection("nope"), "remove_option (nope/k)"}},
      {{Op::add_section, "s", "", ""}, {SectionAlreadyExists("s"), "add_section"}},
      {{Op::add_section, "DEFAULT", "", ""}, {SectionAlreadyExists("DEFAULT"), "add_section"}},
      {{Op::remove_section, "DEFAULT", "", ""}, {NoSection("DEFAULT"), "remove_section"}},
      {{Op::remove_section, "nope", "", ""}, {NoSection("nope"), "remove_section"}},
  };
  for (const auto& [edit, error] : cases) {
    SCOPED_TRACE(describe(edit));
    const CPResult<Document> got = run(d, edit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), error);
  }
  // A refused edit may leave no trace in the document it was called on.
  EXPECT_EQ(d.text(), "[s]\nk = 1\n");
}

TEST(DocumentEdit, WhatTheTextCannotCarryIsRefused) {
  const Document d = parsed("[s]\nk = 1\n");
  const std::vector<std::pair<Edit, std::string_view>> cases = {
      {{Op::set, "s", "k", " lead"}, "cannot write the value: the value's first line has blanks at an end"},
      {{Op::set, "s", "k", "trail\t"}, "cannot write the value: the value's first line has blanks at an end"},
      {{Op::set, "s", "k", "a\n b"}, "cannot write the value: line 2 of the value has blanks at an end"},
      {{Op::set, "s", "k", "a\n\nb"}, "cannot write the value: line 2 of the value is empty"},
      {{Op::set, "s", "k", "a\n"}, "cannot write the value: line 2 of the value is empty"},
      {{Op::set, "s", "k", "a\n#b"},
       "cannot write the value: line 2 of the value starts with a comment character"},
      {{Op::set, "s", "k", "a\n;b"},
       "cannot write the value: line 2 of the value starts with a comment character"},
      {{Op::set, "s", "k", "a\rb"}, "cannot write the value: the value holds a carriage return"},
      {{Op::set, "s", "k", "\xff"}, "cannot write the value: the value is not valid UTF-8"},
      {{Op::set, "s", "a:b", "v"},
       "cannot write the option: the option name holds a separator or a line end"},
      {{Op::set, "s", "a=b", "v"},
       "cannot write the option: the option name holds a separator or a line end"},
      {{Op::set, "s", "a\nb", "v"},
       "cannot write the option: the option name holds a separator or a line end"},
      {{Op::set, "s", " a", "v"}, "cannot write the option: the option name has blanks at an end"},
      {{Op::set, "s", "", "v"}, "cannot write the option: the option name is empty"},
      {{Op::set, "s", "#a", "v"},
       "cannot write the option: the option name starts with a comment character or a bracket"},
      {{Op::set, "s", "[a", "v"},
       "cannot write the option: the option name starts with a comment character or a bracket"},
      {{Op::add_section, "a]b", "", ""},
       "cannot write the section: the section name holds a closing bracket or a line end"},
      {{Op::add_section, "a\nb", "", ""},
       "cannot write the section: the section name holds a closing bracket or a line end"},
      {{Op::add_section, "", "", ""}, "cannot write the section: the section name is empty"},
      {{Op::add_section, " x", "", ""}, "cannot write the section: the section name has blanks at an end"},
  };
  for (const auto& [edit, message] : cases) {
    SCOPED_TRACE(describe(edit));
    const CPResult<Document> got = run(d, edit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().data, OtherProblem(Text(message)));
    EXPECT_EQ(got.error().location, edit.op == Op::set
                                        ? "Document::set " + formatSO(edit.section, edit.option)
                                        : Text("Document::add_section"));
  }
  // The same value as now needs no writing, whatever it is.
  EXPECT_EQ(d.set("s", "K", "1").value().text(), d.text());
  // An existing option's name is not written again, so a name the text could not hold
  // is fine when the transform maps it onto one.
  const CPOptionXform strip = [](std::string_view s) { return Text(trim_blanks(s)); };
  EXPECT_EQ(parsed("[s]\nk = 1\n", strip).set("s", " k ", "2").value().text(), "[s]\nk = 2\n");
}

// ---------------------------------------------------------------------------------------
// Real-looking files: a set changes exactly that option's lines.

TEST(DocumentEdit, SettingEachOptionOfRealFilesChangesOnlyItsLines) {
  for (const char* name : {"backup.service", "tox.ini", "mailrelay.conf", "network.ini", "editor.ini"}) {
    SCOPED_TRACE(name);
    const fs::path path = data_dir / name;
    const CPResult<Document> d = Document::read_file(path);
    ASSERT_TRUE(d.has_value()) << to_string(d.error().data);
    EXPECT_EQ(d->text(), read_bytes(path));
    EXPECT_EQ(d->parser().content, readfile(emptyCP(), path).value().content);
    expect_origins(*d);
    for (const auto& [section, options] : d->parser().content) {
      for (const auto& [option, value] : options) {
        bool edited = false;
        const Document after = expect_laws(*d, {Op::set, section, option, "changed value"}, &edited);
        EXPECT_TRUE(edited);
        // Exactly the definition's lines went, and one line came in their place.
        const std::optional<CPPosition> at = d->origin(section, option);
        EXPECT_EQ(after.origin(section, option)->line, at->line);
        (void)expect_laws(*d, {Op::remove_option, section, option, ""});
      }
      (void)expect_laws(*d, {Op::set, section, "added", "one\ntwo"});
      (void)expect_laws(*d, {Op::remove_section, section, "", ""});
    }
    (void)expect_laws(*d, {Op::add_section, "appended", "", ""});
  }
  // The repeated After= of the unit stay: only the kept one changes.
  const Document unit = Document::read_file(data_dir / "backup.service").value();
  const Document edited = unit.set("Unit", "After", "network.target").value();
  EXPECT_NE(edited.text().find("After=network-online.target\nAfter=network.target\n"), Text::npos);
  EXPECT_EQ(edited.text().size(),
            unit.text().size() - Text("remote-fs.target").size() + Text("network.target").size());
}

// ---------------------------------------------------------------------------------------
// Properties over generated texts and edit sequences

struct Generator {
  // Each draw advances this engine, so adding, removing or reordering draws changes all texts and
  // edits that follow for the same seed.
  std::mt19937 rng;
  explicit Generator(unsigned seed) : rng(seed) {}

  // n must be at least 1: for 0, n - 1 would wrap around to the largest value and the index would
  // fit no list.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  // Returns a reference into the list. Many callers pass a temporary vector, so they must copy or
  // use the result within the same expression.
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  // A draw of 0 to 99 is below percent in that many cases out of a hundred, so 0 never holds and
  // 100 always does.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // Section names keep their case, so "s" and "S", or "DEFAULT" and "default", are different
  // sections and must not be mixed up.
  const std::vector<Text> sections = {"s", "t", "DEFAULT", "S", "Ünï", "two words", "default"};
  // Pairs such as "a" and "A" are stored under one name, which gives duplicates in different
  // spellings.
  const std::vector<Text> names = {"a", "A", "b", "Key", "KEY", "ключ", "Σίσυφος", "x y", "k#1"};
  // Mixes values the text can carry with ones it cannot, such as " lead", "a\n#b" and "cr\rx", so
  // that refusals are tested as well.
  const std::vector<Text> values = {"",       "1",       "v",        "two words", "Ünï code",
                                    "l1\nl2", "\nafter", "a; b # c", "x\ny\nz",   " lead",
                                    "a\n#b",  "a\n\nb",  "cr\rx",    "tail "};
  const std::vector<Text> separators = {"=", " = ", ":", ": ", " :", "\t=\t"};

  // Builds a text from pieces that mostly parse. Names come from short lists and repeat, which
  // gives overridden options and dead occurrences of sections. One time in five, all line ends at
  // the end are taken off, blank lines included.
  Text text() {
    // Drawn once for the whole text, so that about nine in ten texts use a single kind, the
    // condition under which expect_minimal checks line ends.
    const Text eol = pick(std::vector<Text>{"\n", "\r\n", "\r"});
    const bool mixed = chance(10);
    const auto end = [&] { return mixed ? pick(std::vector<Text>{"\n", "\r\n", "\r"}) : eol; };
    Text out = chance(15) ? Text(bom) : Text();
    // Appends one option, at times without a separator, followed by up to three continuation
    // lines.
    const auto option = [&] {
      out += pick(names);
      if (chance(85)) {
        out += pick(separators);
        out += pick(std::vector<Text>{"", "1", "val", "x y", "ü", "a=b:c", " spaced  "});
      }
      out += end();
      const std::size_t continuations = chance(30) ? pick(3) + 1 : 0;
      for (std::size_t i = 0; i < continuations; ++i) {
        // Comments and blank lines between continuation lines do not end a value, so an edit of
        // the option has to take them along.
        if (chance(30)) out += pick(std::vector<Text>{"  # between", "\t; note", ""}) + end();
        // Indentation alone makes these lines part of the value, even where they look like an
        // option or a header.
        out += pick(std::vector<Text>{"  more", "\tcont  ", "    x = y", "  [not a header]"}) + end();
      }
    };
    const auto filler = [&] {
      if (chance(25)) out += pick(std::vector<Text>{"# comment", "; c", "", "   ", "  # indented"}) + end();
    };
    filler();
    // Leading options belong to DEFAULT, and become dead if a "[DEFAULT]" header is drawn further
    // down.
    if (chance(30)) {
      for (std::size_t i = pick(3) + 1; i > 0; --i) option(), filler();
    }
    for (std::size_t s = pick(5); s > 0; --s) {
      out += pick(std::vector<Text>{"[", "["}) + pick(sections) + (chance(10) ? " ]" : "]");
      if (chance(10)) out += " ; trailing comment";
      out += end();
      filler();
      for (std::size_t i = pick(4); i > 0; --i) option(), filler();
    }
    // Sometimes without a final line end.
    if (chance(20)) {
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    }
    return out;
  }

  Edit edit(const Document& d) {
    // Sections of the document are added to the fixed names, so an edit more often finds its
    // section, also after one has been added under a new name.
    std::vector<Text> known = sections;
    for (const auto& [s, o] : d.parser().content) known.push_back(s);
    // The repeated numbers are weights: half of the edits are sets, a quarter remove an option,
    // and an eighth each add or remove a section. Members in braces are evaluated from left to
    // right, which keeps the order of the draws fixed.
    Edit e{static_cast<Op>(pick(std::vector<int>{0, 0, 0, 0, 1, 1, 2, 3})), pick(known), pick(names),
           pick(values)};
    // Half of the time the option is replaced by one the section holds, or too many removals would
    // fail for want of an option.
    if (const CPOptionMap* options = d.parser().content.find(e.section);
        options && !options->empty() && chance(50)) {
      auto it = options->begin();
      // Steps forward 0 to size - 1 times, so the iterator stays in front of end().
      for (std::size_t k = pick(options->size()); k > 0; --k) ++it;
      e.option = it->first;
    }
    // Adding needs its own names: new ones, ones that may exist already, and two that the text
    // cannot carry, "n]x" and " x".
    if (e.op == Op::add_section) e.section = pick(std::vector<Text>{"new", "s", "n]x", "Ü", " x", "DEFAULT"});
    return e;
  }
};

TEST(DocumentProperties, BothLawsHoldOverGeneratedTextsAndEditSequences) {
  Generator gen(20261221);
  int edits = 0;
  for (int round = 0; round < 600; ++round) {
    const Text text = gen.text();
    SCOPED_TRACE(varnelle::quoted(text));
    const CPResult<Document> first = Document::parse(text);
    // Given the text behind the mark, so that both sides parse the same characters.
    const CPResult<ConfigParser> loaded =
        readstring(emptyCP(), std::string_view(text).substr(text.starts_with(bom) ? 3 : 0));
    ASSERT_EQ(first.has_value(), loaded.has_value());
    // A generated text may fail to parse, but then both must fail with the same error; the round
    // ends there.
    if (!first) {
      EXPECT_EQ(first.error(), loaded.error());
      continue;
    }
    expect_origins(*first);
    Document d = *first;
    std::string history;
    // Each step works on the result of the one before. After a refused edit expect_laws returns
    // the old document, so the sequence simply goes on.
    for (int step = 0; step < 8; ++step) {
      bool edited = false;
      const Edit e = gen.edit(d);
      history += describe(e) + "\n";
      d = expect_laws(d, e, &edited);
      edits += edited;
      // A failed ASSERT inside the helpers leaves just that helper. Stopping here keeps one fault
      // from being reported again in later steps, and prints the edits that led to it.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "after the edits\n" << history;
        return;
      }
    }
  }
  // Up to 4800 edits are tried and more than 1200 must succeed; otherwise the laws would be
  // checked mostly on refusals.
  EXPECT_GT(edits, 600 * 2) << "the generator makes too few edits that succeed";
}

TEST(DocumentProperties, OldDocumentsNeverChange) {
  const Document d = parsed("[s]\na = 1\n");
  // Each edit gives a new document, so d, e and f must keep three different texts side by side.
  const Document e = d.set("s", "a", "2").value();
  const Document f = e.remove_option("s", "a").value();
  EXPECT_EQ(d.text(), "[s]\na = 1\n");
  EXPECT_EQ(*get(d.parser(), "s", "a"), "1");
  EXPECT_EQ(e.text(), "[s]\na = 2\n");
  EXPECT_EQ(f.text(), "[s]\n");
  const Document copy = e;
  EXPECT_TRUE(copy == e);
  EXPECT_FALSE(d == e);
}

}  // namespace

namespace {

// Turns a generated edit into its batch form. Edit has no renaming, so the batch test adds that
// kind separately.
DocumentEdit as_batch(const Edit& e) {
  switch (e.op) {
    case Op::set:
      return DocumentEdit::set(e.section, e.option, e.value);
    case Op::remove_option:
      return DocumentEdit::remove_option(e.section, e.option);
    case Op::add_section:
      return DocumentEdit::add_section(e.section);
    case Op::remove_section:
      break;
  }
  return DocumentEdit::remove_section(e.section);
}

// Applies a batch edit as a single operation, the reference for the editor. A renaming carries its
// new name in the value member.
CPResult<Document> run_one(const Document& d, const DocumentEdit& e) {
  switch (e.kind) {
    case DocumentEdit::Kind::set:
      return d.set(e.section, e.option, e.value);
    case DocumentEdit::Kind::remove_option:
      return d.remove_option(e.section, e.option);
    case DocumentEdit::Kind::add_section:
      return d.add_section(e.section);
    case DocumentEdit::Kind::remove_section:
      return d.remove_section(e.section);
    case DocumentEdit::Kind::rename_section:
      break;
  }
  return d.rename_section(e.section, e.value);
}

std::string describe(const DocumentEdit& e) {
  // Has to follow the order of DocumentEdit::Kind, whose value is the index.
  static const char* const names[] = {"set", "remove_option", "add_section", "remove_section",
                                      "rename_section"};
  return std::string(names[static_cast<int>(e.kind)]) + " " + varnelle::quoted(e.section) + " " +
         varnelle::quoted(e.option) + " " + varnelle::quoted(e.value);
}

// Long random edit sequences, failures included, through an editor and through the
// single operations: every edit succeeds or fails alike, with the same error, and the two
// end with the same document.
TEST(DocumentBatch, EditorMatchesTheSingleEditsOverGeneratedTextsAndSequences) {
  Generator gen(20261222);
  int applied = 0;
  for (int round = 0; round < 700; ++round) {
    const Text text = gen.text();
    const CPResult<Document> first = Document::parse(text);
    if (!first) continue;
    Document one_by_one = *first;
    // The editor and one_by_one start from the same document and receive the same edits; the
    // editor keeps its state while the other is replaced at each step.
    DocumentEditor editor(*first);
    std::vector<DocumentEdit> succeeded;
    std::string history;
    for (int step = 0; step < 30; ++step) {
      // Drawn from the current document, so later edits can reach options and sections made by
      // earlier ones.
      DocumentEdit e = as_batch(gen.edit(one_by_one));
      if (gen.chance(8)) {
        e = DocumentEdit::rename_section(
            gen.pick(gen.sections),
            gen.pick(std::vector<Text>{"renamed", "t", "n]x", " x", "DEFAULT", "Ünï"}));
      }
      history += describe(e) + "\n";
      const CPResult<Document> single = run_one(one_by_one, e);
      const CPResult<bool> batched = editor.apply(e);
      ASSERT_EQ(single.has_value(), batched.has_value()) << varnelle::quoted(text) << "\n" << history;
      // A refused edit must leave the editor usable and unchanged, as the sequence goes on with
      // it. Such edits are kept out of succeeded.
      if (!single) {
        EXPECT_EQ(single.error(), batched.error()) << history;
        continue;
      }
      // The result of apply tells whether the text changed: setting the value an option already
      // has succeeds with false.
      EXPECT_EQ(*batched, single->text() != one_by_one.text()) << history;
      EXPECT_EQ(editor.parser().content, single->parser().content) << history;
      one_by_one = *single;
      succeeded.push_back(e);
      ++applied;
    }
    // Finishing takes the editor as an rvalue and uses it up, so it comes after the last apply.
    const Document batch = std::move(editor).finish();
    ASSERT_EQ(batch.text(), one_by_one.text()) << varnelle::quoted(text) << "\n" << history;
    EXPECT_TRUE(batch == one_by_one) << varnelle::quoted(text) << "\n" << history;
    // Takes just the edits that succeeded, since Document::edit applies nothing once one of them
    // fails. This gives a third way to the same document.
    const CPResult<Document> spanned = first->edit(succeeded);
    ASSERT_TRUE(spanned.has_value()) << history;
    EXPECT_TRUE(*spanned == one_by_one) << history;
    if (::testing::Test::HasFailure()) return;
  }
  // Of at most 21000 edits, more than 3500 must succeed.
  EXPECT_GT(applied, 700 * 5) << "the generator makes too few edits that succeed";
}

// Where written lines meet a lone CR, a CR and an LF must not become one line end: a
// blank line after a lone CR is written with a CR, a line written before an empty LF line
// or a removal between a CR and that line leaves the CR an LF of its own. The same texts
// come from a single edit and from an editor with further edits after it.
TEST(DocumentBatch, LoneCrLineEndsStayApartWhereWrittenLinesMeetThem) {
  struct Case {
    const char* text;
    std::vector<DocumentEdit> edits;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a = 1\nb = 2\r", {DocumentEdit::add_section("t")}, "a = 1\nb = 2\r\r[t]\n"},
      {"[s]\ra = 1\n\n[t]\rb = 2\r",
       {DocumentEdit::set("s", "c", "3")},
       "[s]\ra = 1\nc = 3\r\n\n[t]\rb = 2\r"},
      {"[s]\ra = 1\n\n[t]\rb = 2\r",
       {DocumentEdit::set("s", "c", "3"), DocumentEdit::set("s", "d", "4")},
       "[s]\ra = 1\nc = 3\r\nd = 4\r\n\n[t]\rb = 2\r"},
      {"a = 1\rb = 2\n\nc = 3\n", {DocumentEdit::remove_option("DEFAULT", "b")}, "a = 1\r\n\nc = 3\n"},
      {"[s]\ra = 1\n\nb = 2\r",
       {DocumentEdit::set("s", "c", "3"), DocumentEdit::set("s", "d", "4"),
        DocumentEdit::remove_option("s", "a")},
       "[s]\r\n\nb = 2\rc = 3\rd = 4\r"},
      {"a = 1\rb = 2\n\nc = 3",
       {DocumentEdit::remove_option("DEFAULT", "b"), DocumentEdit::add_section("t"),
        DocumentEdit::remove_option("DEFAULT", "c")},
       "a = 1\r\n\n\r\n[t]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnelle::quoted(c.text));
    const Document d = parsed(c.text);
    Document one_by_one = d;
    for (const DocumentEdit& e : c.edits) one_by_one = run_one(one_by_one, e).value();
    EXPECT_EQ(one_by_one.text(), c.expected);
    const Document batch = d.edit(c.edits).value();
    EXPECT_TRUE(batch == one_by_one) << varnelle::quoted(batch.text());
    EXPECT_TRUE(batch == parsed(c.expected)) << "the records are those of the text read again";
  }
}

TEST(DocumentBatch, ManyEditsAtOnePlaceAndTheFirstFailure) {
  const Document d = parsed("[s]\na = 1\n# end of s\n[t]\nb: 2");
  std::vector<DocumentEdit> edits;
  // All 300 options go in at one place, each behind the one before, above the comment that ends s.
  for (int i = 0; i < 300; ++i) edits.push_back(DocumentEdit::set("s", "n" + std::to_string(i), "v"));
  // Takes out n0, n2 and so on up to n298, so 150 options with odd numbers stay, among others that
  // have just been inserted and removed in the same batch.
  for (int i = 0; i < 300; i += 2) edits.push_back(DocumentEdit::remove_option("s", "n" + std::to_string(i)));
  // The text has no final line end, so this option and the section after it test that line ends
  // are put between the pieces and none at the very end.
  edits.push_back(DocumentEdit::set("t", "c", "3"));
  edits.push_back(DocumentEdit::add_section("u"));
  edits.push_back(DocumentEdit::set("u", "x", "y"));
  Document sequential = d;
  for (const DocumentEdit& e : edits) sequential = run_one(sequential, e).value();
  const Document batch = d.edit(edits).value();
  EXPECT_TRUE(batch == sequential);
  EXPECT_TRUE(batch.text().starts_with("[s]\na = 1\nn1 = v\nn3 = v\n")) << batch.text();
  EXPECT_TRUE(batch.text().ends_with("# end of s\n[t]\nb: 2\nc: 3\n\n[u]\nx = y")) << batch.text();

  // The first edit that fails gives its own error; nothing is applied.
  edits.insert(edits.begin() + 5, DocumentEdit::remove_option("s", "absent"));
  // A second edit that cannot succeed, far behind the one at index 5. The error must be that of
  // the earlier one, although five edits before it had succeeded.
  edits.push_back(DocumentEdit::set("s", "bad", " lead"));
  const CPResult<Document> failed = d.edit(edits);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), d.remove_option("s", "absent").error());
  EXPECT_EQ(d.text(), "[s]\na = 1\n# end of s\n[t]\nb: 2");
}

TEST(DocumentRename, RewritesEveryHeaderAndNothingElse) {
  const Document d = parsed("x = 0\n[a]\nk = 1\n[ a ] ; first\n[b]\n[a]\nk = 2\n");
  // Two of the three headers are dead occurrences, and they are renamed as well. The blanks inside
  // "[ a ]" and the comment behind it stay as they were.
  const Document r = d.rename_section("a", "c").value();
  EXPECT_EQ(r.text(), "x = 0\n[c]\nk = 1\n[ c ] ; first\n[b]\n[c]\nk = 2\n");
  // The last occurrence is still the one that counts, so k is 2 and not 1.
  EXPECT_EQ(held(r.parser(), "c", "k"), "2");
  EXPECT_FALSE(has_section(r.parser(), "a"));
  // The renamed document must equal one parsed afresh from its text, so its positions have to be
  // right too.
  EXPECT_TRUE(r == parsed(r.text()));

  struct Refused {
    const char* section;
    const char* new_name;
    CPErrorKind kind;
  };
  // A section cannot take a name in use, its own included, so "a" to "a" is refused as existing.
  // DEFAULT cannot be renamed and counts as no section here, as it does for remove_section.
  for (const Refused& c :
       {Refused{"a", "b", CPErrorKind::SectionAlreadyExists},
        Refused{"a", "DEFAULT", CPErrorKind::SectionAlreadyExists},
        Refused{"a", "a", CPErrorKind::SectionAlreadyExists}, Refused{"zz", "c", CPErrorKind::NoSection},
        Refused{"DEFAULT", "c", CPErrorKind::NoSection}, Refused{"a", "x]y", CPErrorKind::OtherProblem},
        Refused{"a", " c", CPErrorKind::OtherProblem}, Refused{"a", "", CPErrorKind::OtherProblem}}) {
    const CPResult<Document> refused = d.rename_section(c.section, c.new_name);
    ASSERT_FALSE(refused.has_value()) << c.section << " -> " << c.new_name;
    EXPECT_EQ(refused.error().data.kind, c.kind) << c.section << " -> " << c.new_name;
    // All refusals share this bare location, whether the reason is the section, the new name or
    // what the text can carry.
    EXPECT_EQ(refused.error().location, "Document::rename_section");
  }
}

}  // namespace
