// The language server's analysis of one file: positions in UTF-16 units, diagnostics at
// the exact range at fault, completion, hover, definitions, outline, quick fixes, rename.
// SPDX-License-Identifier: MIT
#include "lsp/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>

namespace varnelle::lsp {
namespace {

// ---------------------------------------------------------------------------------------
// PositionMap

// Positions on ASCII lines: every line end, and offsets past the end of a line or text.
TEST(PositionMap, AsciiLinesAndLineEnds) {
  const std::string text = "ab\ncd\r\nef\rgh";
  const PositionMap map(text);
  struct Case {
    std::size_t offset;
    Position position;
  };
  const Case cases[] = {{0, {0, 0}}, {2, {0, 2}},  {3, {1, 0}},  {5, {1, 2}}, {6, {1, 2}},
                        {7, {2, 0}}, {10, {3, 0}}, {12, {3, 2}}, {99, {3, 2}}};
  for (const auto& c : cases) {
    EXPECT_EQ(map.position_of(c.offset), c.position) << c.offset;
  }
  EXPECT_EQ(map.line_count(), 4U);
  EXPECT_EQ(map.offset_of({1, 99}), 5U);  // past the end of a line: its end, before CR LF
  EXPECT_EQ(map.offset_of({9, 0}), text.size());
}

// offset_in, which applies a change without indexing the text, agrees with the index at
// every line and column of texts with LF, CR LF and lone CR line ends, non-ASCII lines,
// an empty last line and positions past the ends.
TEST(PositionMap, OffsetInAgreesWithTheIndex) {
  const std::string texts[] = {
      "", "ab\ncd\r\nef\rgh", "[s]\nk = ß€😀\n\nx = a\xFF\n", "one line, no end", "a\r\nb\r\n", "\n\n\n"};
  for (const std::string& text : texts) {
    const PositionMap map(text);
    for (std::uint32_t line = 0; line < map.line_count() + 2; ++line)
      for (std::uint32_t character = 0; character < 20; ++character)
        EXPECT_EQ(PositionMap::offset_in(text, {line, character}), map.offset_of({line, character}))
            << testing::PrintToString(text) << " " << line << ":" << character;
  }
}

// Non-ASCII lines: 2-, 3- and 4-byte characters (the last a surrogate pair, two units),
// invalid bytes (one unit each), on LF and CR LF lines, both ways.
TEST(PositionMap, Utf16UnitsOnNonAsciiLines) {
  struct Case {
    std::string line;
    std::size_t byte;     // a character boundary in the line
    std::uint32_t units;  // its position in UTF-16 code units
  };
  const std::vector<Case> cases = {
      {"é=1", 2, 1},  // U+00E9, 2 bytes, 1 unit
      {"a€b", 4, 2},  // U+20AC, 3 bytes, 1 unit
      {"x😀y", 5, 3},  // U+1F600, 4 bytes, 2 units
      {"😀😀z", 8, 4},  // two surrogate pairs
      {"a\xFF"        // an invalid byte
       "b",
       2, 2},
      {"\xE2\x82"  // a 3-byte sequence cut short: two bytes, two units
       "c",
       2, 2},
      {"\xED\xA0\x80q", 3, 3},      // a surrogate written in UTF-8: not UTF-8
      {"\xF0\x82\x82\xAC!", 4, 4},  // an overlong form
      {"k = ß€😀", 9, 6},
  };
  for (const char* eol : {"\n", "\r\n"}) {
    for (const Case& c : cases) {
      const std::string text = "first" + std::string(eol) + c.line + eol + "last";
      const PositionMap map(text);
      const std::size_t start = 5 + std::string(eol).size();
      EXPECT_EQ(map.position_of(start + c.byte), (Position{1, c.units})) << c.line;
      EXPECT_EQ(map.offset_of({1, c.units}), start + c.byte) << c.line;
      // The line's end, and past it.
      const auto end_units = map.position_of(start + c.line.size()).character;
      EXPECT_EQ(map.offset_of({1, end_units + 5}), start + c.line.size()) << c.line;
      EXPECT_EQ(map.position_of(start + c.line.size() + 1).line, std::string(eol) == "\n" ? 2U : 1U);
    }
  }
  // A position between the two halves of a surrogate pair means the character's start.
  const PositionMap map("😀");
  EXPECT_EQ(map.offset_of({0, 1}), 0U);
  EXPECT_EQ(map.offset_of({0, 2}), 4U);
  // An offset inside a character counts its bytes up to there.
  EXPECT_EQ(map.position_of(2).character, 2U);
}

// ---------------------------------------------------------------------------------------
// Fixtures

std::shared_ptr<const Schema> schema() {
  auto parsed = Schema::parse(
      "[DEFAULT]\n"
      "base = text\n"
      "[server]\n"
      "# Where it listens.\n"
      "host = text, required\n"
      "# The port clients connect to.\n"
      "port = integer 1..65535, default 8080\n"
      "mode = one of fast safe, default safe\n"
      "tls = boolean, default no\n"
      "url = text\n"
      "old = renamed to url\n"
      "[cache]\n"
      "size = size, required\n",
      "app.schema");
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : to_string(parsed.error().front()));
  return std::make_shared<const Schema>(std::move(parsed).value());
}

Context with_schema() {
  Context c;
  c.uri = "file:///app.ini";
  c.schema = schema();
  return c;
}

// The text of a document with the edits applied (edits in any order, not overlapping).
std::string apply(const Analysis& a, std::vector<TextEdit> edits) {
  std::string text = a.text();
  std::sort(edits.begin(), edits.end(), [&](const TextEdit& x, const TextEdit& y) {
    return a.positions().offset_of(x.range.start) > a.positions().offset_of(y.range.start);
  });
  for (const TextEdit& e : edits) {
    const std::size_t b = a.positions().offset_of(e.range.start);
    const std::size_t end = a.positions().offset_of(e.range.end);
    text.replace(b, end - b, e.new_text);
  }
  return text;
}

// The first diagnostic of that code whose message holds `part`.
const Diagnostic* find_code(const Analysis& a, std::string_view code, std::string_view part = {}) {
  for (const Diagnostic& d : a.diagnostics())
    if (d.code == code && d.message.find(part) != std::string::npos) return &d;
  return nullptr;
}

std::vector<std::string> labels(const std::vector<CompletionItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// Diagnostics

// Each schema and lint problem at the exact range at fault: the name, the value, the header.
TEST(Diagnostics, ExactRangesOfSchemaAndLintProblems) {
  const Analysis a(
      "[server]\n"
      "hots = a\n"
      "port = 70000\n"
      "mode = quick\n"
      "tls = maybe\n"
      "old = x\n"
      "[sever]\n",
      with_schema());
  struct Case {
    std::string code;
    Range range;
    Severity severity;
    std::string in_message;
  };
  const std::vector<Case> cases = {
      {"unknown-option", {{1, 0}, {1, 4}}, Severity::error, "did you mean \"host\"?"},
      {"out-of-range", {{2, 7}, {2, 12}}, Severity::error, "70000"},
      {"not-one-of", {{3, 7}, {3, 12}}, Severity::error, "quick"},
      {"bad-type", {{4, 6}, {4, 11}}, Severity::error, "maybe"},
      {"renamed", {{5, 0}, {5, 3}}, Severity::warning, "url"},
      {"missing-required", {{0, 1}, {0, 7}}, Severity::error, "host"},
      {"unknown-section", {{6, 1}, {6, 6}}, Severity::error, "sever"},
  };
  for (const Case& c : cases) {
    const Diagnostic* d = find_code(a, c.code, c.in_message);
    ASSERT_NE(d, nullptr) << c.code;
    EXPECT_EQ(d->range, c.range) << c.code << ": " << d->message;
    EXPECT_EQ(d->severity, c.severity) << c.code;
    EXPECT_NE(d->message.find(c.in_message), std::string::npos) << d->message;
  }
}

// A duplicate names the other definition; a value DEFAULT gives a section points at that
// section; lint's warnings come without a schema.
TEST(Diagnostics, RelatedInformationAndLint) {
  {
    const Analysis a("[server]\nhost = a\nport = 1\nport = 2\n", with_schema());
    const Diagnostic* d = find_code(a, "duplicate");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->range, (Range{{3, 0}, {3, 4}}));
    ASSERT_EQ(d->related.size(), 1U);
    EXPECT_EQ(d->related[0].location.range, (Range{{2, 0}, {2, 4}}));
    EXPECT_EQ(find_code(a, "repeated-option"), nullptr);  // said once, not twice
  }
  {
    const Analysis a("[DEFAULT]\nport = 0\n[server]\nhost = h\n", with_schema());
    const Diagnostic* d = find_code(a, "out-of-range");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->range, (Range{{1, 7}, {1, 8}}));
    ASSERT_EQ(d->related.size(), 1U);
    EXPECT_EQ(d->related[0].location.range, (Range{{2, 1}, {2, 7}}));
  }
  {
    Context plain;
    plain.uri = "file:///x.ini";
    const Analysis a("[a]\nx = 1\nx = 2\n[a]\ny\n", plain);
    const Diagnostic* rep = find_code(a, "repeated-option");
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->severity, Severity::warning);
    EXPECT_EQ(rep->range, (Range{{2, 0}, {2, 1}}));
    const Diagnostic* sec = find_code(a, "repeated-section");
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->range, (Range{{3, 1}, {3, 2}}));
    ASSERT_FALSE(sec->related.empty());
    EXPECT_EQ(sec->related[0].location.range, (Range{{0, 1}, {0, 2}}));
    EXPECT_NE(find_code(a, "option-without-separator"), nullptr);
  }
}

// A required option another layer of the stack gives is not missing from this file.
TEST(Diagnostics, TheStackSatisfiesRequiredOptions) {
  const std::string base = "[server]\nport = 1\n";
  Context c = with_schema();
  c.stack = Layers::build({Source::text(base, "base.ini"), Source::text("[server]\nhost = h\n", "top.ini")})
                .value();
  c.layer_uris = {"file:///base.ini", "file:///top.ini"};
  EXPECT_EQ(find_code(Analysis(base, c), "missing-required", "host"), nullptr);
  EXPECT_NE(find_code(Analysis(base, with_schema()), "missing-required", "host"), nullptr);
}

// A parse error stands at the line at fault, in the library's words, with its notes; the
// other requests still answer from the lines that read.
TEST(Diagnostics, ParseErrorsAtTheLineAtFault) {
  struct Case {
    std::string text;
    std::uint32_t line;
  };
  const std::vector<Case> cases = {
      {"[a]\nx = 1\n[b\ny = 2\n", 2}, {"[a]\n= 1\n", 1}, {"[a]\n  indented\n", 1},
      {"[a]\nk = \xFF\n", 1},         {"[a] junk\n", 0},
  };
  for (const Case& c : cases) {
    const Analysis a(c.text, Context{});
    ASSERT_EQ(a.diagnostics().size(), 1U) << c.text;
    const Diagnostic& d = a.diagnostics()[0];
    EXPECT_EQ(d.severity, Severity::error);
    EXPECT_TRUE(d.code.empty());
    EXPECT_EQ(d.range.start.line, c.line) << c.text << ": " << d.message;
    EXPECT_FALSE(d.message.empty());
    EXPECT_EQ(a.text(), c.text);
  }
  // The outline still shows the sections that read.
  const Analysis broken(cases[0].text, Context{});
  ASSERT_FALSE(broken.symbols().empty());
  EXPECT_EQ(broken.symbols()[0].name, "a");
}

// ---------------------------------------------------------------------------------------
// Completion

TEST(Completion, SectionsOptionsValuesAndReferences) {
  const Analysis a(
      "[DEFAULT]\n"
      "base = /srv\n"
      "[server]\n"
      "host = h\n"
      "po\n"
      "mode = f\n"
      "tls = \n"
      "url = %(ba)s/x %(\n"
      "[ca\n",
      with_schema());
  struct Case {
    Position at;
    std::vector<std::string> expected;  // sorted labels
    CompletionKind kind;
  };
  const std::vector<Case> cases = {
      {{4, 2}, {"port"}, CompletionKind::option},  // not what the section gives, nor renamed names
      {{5, 8}, {"fast", "safe"}, CompletionKind::value},
      {{6, 6}, {"false", "no", "off", "on", "true", "yes"}, CompletionKind::value},
      {{7, 10}, {"base", "host", "mode", "po", "tls"}, CompletionKind::reference},
      {{8, 3}, {"DEFAULT", "cache", "server"}, CompletionKind::section},
  };
  for (const Case& c : cases) {
    const auto items = a.completion(c.at);
    EXPECT_EQ(labels(items), c.expected) << c.at.line << ":" << c.at.character;
    for (const auto& i : items) EXPECT_EQ(i.kind, c.kind);
  }
  // An option's item documents its type, default and description, and replaces the word.
  const auto options = a.completion({4, 2});
  const auto port =
      std::find_if(options.begin(), options.end(), [](const auto& i) { return i.label == "port"; });
  ASSERT_NE(port, options.end());
  EXPECT_NE(port->detail.find("integer 1..65535"), std::string::npos);
  EXPECT_NE(port->detail.find("8080"), std::string::npos);
  EXPECT_EQ(port->documentation, "The port clients connect to.");
  EXPECT_EQ(port->edit.range, (Range{{4, 0}, {4, 2}}));
  EXPECT_EQ(port->edit.new_text, "port = ");
  // A reference replaces the name only, and closes itself where it is open.
  const auto refs = a.completion({7, 10});
  EXPECT_EQ(refs[0].edit.range, (Range{{7, 8}, {7, 10}}));
  const auto open = a.completion({7, 17});
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open[0].edit.new_text.substr(open[0].edit.new_text.size() - 2), ")s");
}

// ---------------------------------------------------------------------------------------
// Hover and definition across a stack

struct StackFixture {
  std::string base = "[server]\nhost = a\nport = 80\nurl = %(host)s:%(port)s\n";
  std::string top = "[server]\nport = 9000\n";
  Context context;
  StackFixture() {
    auto built = Layers::build({Source::text(base, "base.ini"), Source::text(top, "top.ini")});
    EXPECT_TRUE(built.has_value());
    context.uri = "file:///base.ini";
    context.schema = schema();
    context.stack = std::move(built).value();
    context.layer = 0;
    context.layer_uris = {"file:///base.ini", "file:///top.ini"};
  }
};

TEST(Hover, TypeDescriptionAndEffectiveValueAcrossTheStack) {
  StackFixture f;
  const Analysis a(f.base, f.context);
  const auto h = a.hover({2, 1});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->range, (Range{{2, 0}, {2, 4}}));
  for (const char* part : {"integer 1..65535", "default `8080`", "The port clients connect to.", "`9000`",
                           "top.ini:2:8", "base.ini:3:8", "overrides this line", "this line"}) {
    EXPECT_NE(h->markdown.find(part), std::string::npos) << part << "\n" << h->markdown;
  }
  // The host line is not overridden.
  const auto host = a.hover({1, 0});
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->markdown.find("overrides this line"), std::string::npos) << host->markdown;
  // A reference in a value hovers as what it names; blank space does not hover.
  const auto ref = a.hover({3, 9});
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->range, (Range{{3, 8}, {3, 12}}));
  EXPECT_FALSE(a.hover({9, 0}).has_value());
  // A file alone shows its own value, and where DEFAULT gives it.
  const Analysis alone("[DEFAULT]\nport = 1\n[server]\nurl = %(port)s\n", with_schema());
  const auto own = alone.hover({1, 0});
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own->markdown.find("Value: `1` at line 2"), std::string::npos) << own->markdown;
  const auto through = alone.hover({3, 9});
  ASSERT_TRUE(through.has_value());
  EXPECT_NE(through->markdown.find("through DEFAULT"), std::string::npos) << through->markdown;
  // An earlier definition the file gives again is overridden by the later one.
  const Analysis twice("[server]\nport = 1\nport = 2\n", with_schema());
  const auto first = twice.hover({1, 0});
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->markdown.find("Value: `2` at line 3 — **overrides this line**"), std::string::npos)
      << first->markdown;
  EXPECT_EQ(twice.hover({2, 0})->markdown.find("overrides"), std::string::npos);
}

TEST(Definition, ReferencesAndOverriddenOptions) {
  StackFixture f;
  const Analysis a(f.base, f.context);
  // %(host)s: its definition in this file.
  const auto host = a.definition({3, 9});
  ASSERT_EQ(host.size(), 1U);
  EXPECT_EQ(host[0].uri, "file:///base.ini");
  EXPECT_EQ(host[0].range, (Range{{1, 0}, {1, 4}}));
  // %(port)s and the port line: the winning definition, in the file above.
  for (const Position at : {Position{3, 19}, Position{2, 0}}) {
    const auto port = a.definition(at);
    ASSERT_EQ(port.size(), 1U);
    EXPECT_EQ(port[0].uri, "file:///top.ini");
    EXPECT_EQ(port[0].range, (Range{{1, 7}, {1, 11}}));
  }
  EXPECT_TRUE(a.definition({1, 0}).empty());  // host wins here
  // An earlier definition: the later one the section keeps.
  const Analysis twice("[a]\nk = 1\nk = 2\n", Context{});
  const auto kept = twice.definition({1, 0});
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].range, (Range{{2, 0}, {2, 1}}));
  EXPECT_TRUE(twice.definition({2, 0}).empty());
  // Through DEFAULT, in a file alone.
  const Analysis d("[DEFAULT]\nroot = /r\n[x]\np = %(root)s\n", Context{});
  const auto root = d.definition({3, 7});
  ASSERT_EQ(root.size(), 1U);
  EXPECT_EQ(root[0].range, (Range{{1, 0}, {1, 4}}));
}

// ---------------------------------------------------------------------------------------
// Outline

TEST(Symbols, SectionsWithTheirOptions) {
  const Analysis a("lead = 1\n[a]\nx = 1\n  more\n\n[b]\ny = 2\n", Context{});
  const auto symbols = a.symbols();
  ASSERT_EQ(symbols.size(), 3U);
  EXPECT_EQ(symbols[0].name, "DEFAULT");
  EXPECT_EQ(symbols[1].name, "a");
  EXPECT_EQ(symbols[1].range, (Range{{1, 0}, {3, 6}}));
  EXPECT_EQ(symbols[1].selection, (Range{{1, 1}, {1, 2}}));
  ASSERT_EQ(symbols[1].children.size(), 1U);
  EXPECT_EQ(symbols[1].children[0].name, "x");
  EXPECT_EQ(symbols[1].children[0].range, (Range{{2, 0}, {3, 6}}));
  EXPECT_EQ(symbols[1].children[0].detail, "1");
  EXPECT_EQ(symbols[2].children[0].selection, (Range{{6, 0}, {6, 1}}));
}

// ---------------------------------------------------------------------------------------
// Quick fixes

TEST(CodeActions, EachFixMendsItsDiagnostic) {
  struct Case {
    std::string text;
    std::string code;
    std::string expected;   // the text after the preferred fix
    std::string part = {};  // in the diagnostic's message
  };
  const std::vector<Case> cases = {
      {"[server]\nhots = a\n", "unknown-option", "[server]\nhost = a\n"},
      {"[sever]\n", "unknown-section", "[server]\n"},
      {"[server]\nhost = h\nold = x\n", "renamed", "[server]\nhost = h\nurl = x\n"},
      {"[server]\nport = 1\n", "missing-required", "[server]\nport = 1\nhost =\n", "host"},
      {"[server]\r\nhost = a\r\nhost = b\r\n", "duplicate", "[server]\r\nhost = b\r\n"},
      {"[server]\nhost = h\n[cache]\n", "missing-required", "[server]\nhost = h\n[cache]\nsize =\n"},
      // A required option whose section is missing: its header comes with it.
      {"[server]\nhost = h\n", "missing-required", "[server]\nhost = h\n\n[cache]\nsize =\n", "cache"},
  };
  for (const Case& c : cases) {
    const Analysis a(c.text, with_schema());
    const Diagnostic* d = find_code(a, c.code, c.part);
    ASSERT_NE(d, nullptr) << c.text;
    const auto actions = a.code_actions(d->range);
    const auto fix = std::find_if(actions.begin(), actions.end(), [&](const CodeAction& x) {
      return x.preferred && &a.diagnostics()[x.diagnostic] == d;
    });
    ASSERT_NE(fix, actions.end()) << c.text;
    const std::string mended = apply(a, fix->edits);
    EXPECT_EQ(mended, c.expected) << fix->title;
    // The mended text no longer has the problem.
    const Analysis after(mended, with_schema());
    EXPECT_EQ(find_code(after, c.code, c.part.empty() ? a.diagnostics()[fix->diagnostic].message : c.part),
              nullptr)
        << mended;
  }
  // Ranges that touch no diagnostic give no fixes.
  const Analysis b("[server]\nhots = a\n", with_schema());
  EXPECT_TRUE(b.code_actions({{9, 0}, {9, 0}}).empty());
}

// ---------------------------------------------------------------------------------------
// Rename

TEST(Rename, SectionsAndOptionsWithMinimalEdits) {
  const std::string text =
      "[DEFAULT]\n"
      "root = /r\n"
      "[web]\n"
      "a = %(root)s/x\n"
      "[db]\n"
      "root = own\n"
      "b = %(root)s\n"
      "[web]\n"
      "c = %(ROOT)s %%(root)s\n";
  const Analysis a(text, Context{});
  struct Case {
    Position at;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{2, 2},
       "site",
       "[DEFAULT]\nroot = /r\n[site]\na = %(root)s/x\n[db]\nroot = own\nb = %(root)s\n[site]\nc = %(ROOT)s "
       "%%(root)s\n"},
      {{1, 1},
       "base",
       "[DEFAULT]\nbase = /r\n[web]\na = %(base)s/x\n[db]\nroot = own\nb = %(root)s\n[web]\nc = %(base)s "
       "%%(root)s\n"},
      {{5, 0},
       "mine",
       "[DEFAULT]\nroot = /r\n[web]\na = %(root)s/x\n[db]\nmine = own\nb = %(mine)s\n[web]\nc = %(ROOT)s "
       "%%(root)s\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(a.prepare_rename(c.at).has_value());
    auto edits = a.rename(c.at, c.name);
    ASSERT_TRUE(edits.has_value()) << edits.error();
    for (const TextEdit& e : *edits) {
      EXPECT_EQ(e.range.start.line, e.range.end.line);  // each edit one name
      EXPECT_EQ(e.new_text, c.name);
    }
    EXPECT_EQ(apply(a, *edits), c.expected);
  }
  // Refusals: a taken name, a name the text cannot carry, DEFAULT, no name under the cursor.
  EXPECT_FALSE(a.rename({2, 2}, "db").has_value());
  EXPECT_FALSE(a.rename({5, 0}, "b").has_value());
  EXPECT_FALSE(a.rename({5, 0}, "x = y").has_value());
  EXPECT_FALSE(a.rename({2, 2}, "a]b").has_value());
  EXPECT_FALSE(a.prepare_rename({0, 2}).has_value());
  EXPECT_FALSE(a.prepare_rename({3, 8}).has_value());
}

// ---------------------------------------------------------------------------------------
// Bad input

// Every request at positions inside, at the end of and past the text.
void ask_everything(const Analysis& a) {
  for (const Position at :
       {Position{0, 0}, Position{1, 5}, Position{1, 0xFFFFFFFFU}, Position{0xFFFFFFFFU, 3}}) {
    (void)a.completion(at);
    (void)a.hover(at);
    (void)a.definition(at);
    (void)a.prepare_rename(at);
    (void)a.rename(at, "n");
    (void)a.code_actions({at, at});
  }
  (void)a.symbols();
}

TEST(BadInput, InvalidUtf8BinaryAndEmptyTexts) {
  std::string invalid = "[a]\nk\xC3 = \xFF\xFE\n\xF0\x9F\n[\xED\xA0\x80]\n";
  std::string binary(4096, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37);
  for (const std::string& text : {invalid, binary, std::string(), std::string("\xEF\xBB\xBF[a]\r\nx=1\r")}) {
    const Analysis a(text, with_schema());
    ask_everything(a);
    EXPECT_EQ(a.text(), text);
  }
  const Analysis empty("", with_schema());
  EXPECT_TRUE(empty.symbols().empty());
  EXPECT_FALSE(empty.hover({5, 5}).has_value());
  // Invalid UTF-8 is a parse error at its line.
  const Analysis bad(invalid, Context{});
  ASSERT_EQ(bad.diagnostics().size(), 1U);
  EXPECT_EQ(bad.diagnostics()[0].range.start.line, 1U);
}

// Texts made of the format's pieces and stray bytes, mutated at random (a fixed seed):
// every request answers, every range it gives lies in the text with its start before its
// end, and every quick fix and rename applies.
TEST(BadInput, RandomTextsKeepEveryRangeInsideTheText) {
  const std::vector<std::string> pieces = {
      "[server]", "[sever]", "[DEFAULT]",    "[",        "]",     "host", "port",
      "= ",       ": ",      "%(host)s",     "%(",       ")s",    "%%",   "\n",
      "\r\n",     "\r",      "  ",           "\t",       "#",     ";",    "é",
      "😀",        "\xFF",    "\xED\xA0\x80", "\xF0\x9F", "70000", "yes",  "\xEF\xBB\xBF"};
  std::uint64_t seed = 12345;
  const auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  const auto le = [](Position x, Position y) {
    return x.line < y.line || (x.line == y.line && x.character <= y.character);
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t n = next() % 40;
    for (std::size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    const Analysis a(text, with_schema());
    const Position end = a.positions().position_of(text.size());
    const auto inside = [&](const Range& r) {
      EXPECT_TRUE(le(r.start, r.end) && le(r.end, end)) << testing::PrintToString(text);
      EXPECT_LE(a.positions().offset_of(r.end), text.size());
    };
    for (const Diagnostic& d : a.diagnostics()) {
      inside(d.range);
      for (const auto& rel : d.related) inside(rel.location.range);
    }
    for (const CodeAction& fix : a.code_actions({{0, 0}, end})) {
      EXPECT_LT(fix.diagnostic, a.diagnostics().size());
      for (const TextEdit& e : fix.edits) inside(e.range);
      (void)apply(a, fix.edits);
    }
    for (int k = 0; k < 10; ++k) {
      const Position at{static_cast<std::uint32_t>(next() % (end.line + 2)),
                        static_cast<std::uint32_t>(next() % 12)};
      for (const CompletionItem& item : a.completion(at)) inside(item.edit.range);
      if (auto h = a.hover(at)) inside(h->range);
      if (auto r = a.prepare_rename(at)) inside(*r);
      if (auto edits = a.rename(at, "renamed")) {
        for (const TextEdit& e : *edits) inside(e.range);
        (void)apply(a, *edits);
      }
      for (const Location& l : a.definition(at)) inside(l.range);
    }
    for (const Symbol& sym : a.symbols()) {
      inside(sym.range);
      inside(sym.selection);
      for (const Symbol& child : sym.children) inside(child.range);
    }
  }
}

// A problem on every line: the diagnostics kept and the related definitions of each are
// bounded, the count of those left out said at the end.
TEST(BadInput, AProblemOnEveryLineIsBounded) {
  std::string text = "[a]\n";
  for (std::size_t i = 0; i < max_diagnostics + 500; ++i) text += "x = 1\n";
  Context plain;
  plain.uri = "file:///many.ini";
  const Analysis a(text, plain);
  ASSERT_EQ(a.diagnostics().size(), max_diagnostics + 1);
  for (const Diagnostic& d : a.diagnostics()) EXPECT_LE(d.related.size(), max_related);
  EXPECT_EQ(a.diagnostics()[5].related.size(), max_related);
  EXPECT_EQ(a.diagnostics().back().severity, Severity::information);
  EXPECT_NE(a.diagnostics().back().message.find("499 more"), std::string::npos)
      << a.diagnostics().back().message;
}

// A line of 10 MB: one parse, and each request costs that line, not more.
TEST(LongInputs, TenMegabyteLineAnswersEveryRequest) {
  const std::string text = "[server]\nhost = " + std::string(10U << 20, 'x') + "\n";
  const Analysis a(text, with_schema());
  ask_everything(a);
  const auto h = a.hover({1, 0});
  ASSERT_TRUE(h.has_value());
  EXPECT_LT(h->markdown.size(), 4096U);  // the value is shortened
  EXPECT_EQ(a.symbols()[0].children[0].detail.size(), 60U + std::string("…").size());
}

}  // namespace
}  // namespace varnelle::lsp
