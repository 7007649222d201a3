// Tests of rendering a parser as configuration text, and of reading the text back.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;

ConfigParser with_content(CPContent content) {
  ConfigParser cp = emptyCP();
  cp.content = std::move(content);
  return cp;
}

// A reader that keeps option names as written, so a round trip shows only what the
// format itself loses.
ConfigParser identity_reader() {
  ConfigParser cp = emptyCP();
  cp.optionxform = [](std::string_view name) { return Text(name); };
  return cp;
}

// The content as one line per option, sections marked, for readable failures.
Text show(const CPContent& content) {
  Text out;
  for (const auto& [section, options] : content) {
    out += "[" + varnelle::quoted(section) + "]";
    for (const auto& [name, value] : options)
      out += " " + varnelle::quoted(name) + "=" + varnelle::quoted(value);
    out += "\n";
  }
  return out;
}

Text show(const CPResult<ConfigParser>& r) {
  if (r) return show(r->content);
  return "error " + to_string(r.error());
}

// ---------------------------------------------------------------------------------------
// The written form

TEST(Render, WorkedExample) {
  const ConfigParser cp = with_content(CPContent{
      {"DEFAULT", CPOptionMap{{"base", "/srv"}}},
      {"main", CPOptionMap{{"name", "demo"}, {"note", "line one\nline two"}}},
      {"empty", CPOptionMap{}},
  });
  EXPECT_EQ(to_string(cp),
            "[DEFAULT]\n"
            "base: /srv\n"
            "\n"
            "[empty]\n"
            "\n"
            "[main]\n"
            "name: demo\n"
            "note: line one\n"
            "    line two\n"
            "\n");
}

TEST(Render, Cases) {
  struct Case {
    CPContent content;
    std::string_view text;
    CallSite where = {};
  };
  const Case cases[] = {
      {emptyCP().content, ""},
      {CPContent{}, ""},
      {CPContent{{"DEFAULT", {}}, {"s", {}}}, "[s]\n\n"},
      // "DEFAULT" takes its place in code-point order.
      {CPContent{{"DEFAULT", {{"d", "1"}}}, {"alpha", {}}, {"Beta", {}}},
       "[Beta]\n\n[DEFAULT]\nd: 1\n\n[alpha]\n\n"},
      {CPContent{{"DEFAULT", {{"d", "1"}}}, {"ABC", {}}, {"Zeta", {}}},
       "[ABC]\n\n[DEFAULT]\nd: 1\n\n[Zeta]\n\n"},
      // Options in code-point order, whatever the order they were stored in.
      {CPContent{{"s", {{"b", "2"}, {"B", "3"}, {"a", "1"}, {"\xC3\xA4", "4"}}}},
       "[s]\nB: 3\na: 1\nb: 2\n\xC3\xA4: 4\n\n"},
      {CPContent{{"s", {{"k", ""}}}}, "[s]\nk: \n\n"},
      {CPContent{{"s", {{"k", "\n"}}}}, "[s]\nk: \n    \n\n"},
      {CPContent{{"s", {{"k", "a\n"}}}}, "[s]\nk: a\n    \n\n"},
      {CPContent{{"s", {{"k", "a\r\nb\r\n"}}}}, "[s]\nk: a\r\n    b\r\n    \n\n"},
      {CPContent{{"s", {{"k", "a\n\n  b"}}}}, "[s]\nk: a\n    \n      b\n\n"},
      // Everything else in a value is written as it is.
      {CPContent{{"s", {{"k", " \t#;[]:=%(x)s \r"}}}}, "[s]\nk:  \t#;[]:=%(x)s \r\n\n"},
      // Names are neither escaped nor checked.
      {CPContent{{"", {{"", ""}}}}, "[]\n: \n\n"},
      {CPContent{{" a]b\n", {{"x:y", "v"}}}}, "[ a]b\n]\nx:y: v\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.where);
    EXPECT_EQ(to_string(with_content(c.content)), c.text);
  }
}

TEST(Render, UsesOnlyTheContent) {
  ConfigParser cp = with_content(CPContent{{"s", {{"Ref", "%(other)s"}, {"other", "x"}}}});
  const Text plain = to_string(cp);
  cp.optionxform = [](std::string_view) { return Text("changed"); };
  cp.usedefault = false;
  cp.accessfunc = interpolatingAccess(5);
  EXPECT_EQ(to_string(cp), plain);
  EXPECT_EQ(plain, "[s]\nRef: %(other)s\nother: x\n\n");
}

// ---------------------------------------------------------------------------------------
// Reading the text back

// Texts the format carries: no CR or LF, trimmed, and free of the characters that would
// give the line another meaning at its start.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Characters that may stand anywhere inside a name or a value.
  Text inner_char() {
    static constexpr std::string_view pool[] = {"a",
                                                "b",
                                                "Z",
                                                "0",
                                                "7",
                                                "_",
                                                "-",
                                                ".",
                                                "/",
                                                "!",
                                                "%",
                                                "(",
                                                ")",
                                                "#",
                                                ";",
                                                "[",
                                                "\"",
                                                "\\",
                                                " ",
                                                "\t",
                                                "\xC3\xA9",
                                                "\xC3\x84",
                                                "\xC3\x9F",
                                                "\xE2\x82\xAC",
                                                "\xF0\x9F\x98\x80"};
    return Text(pool[static_cast<std::size_t>(below(static_cast<int>(std::size(pool))))]);
  }

  // A text of `min`..`max` characters, none of them in `banned`, not starting with one of
  // `banned_first`, and without blanks at either end.
  Text text(int min, int max, std::string_view banned, std::string_view banned_first) {
    for (;;) {
      Text t;
      const int n = min + below(max - min + 1);
      for (int i = 0; i < n; ++i) {
        Text c = below(3) == 0 ? Text(1, "=:]"[below(3)]) : inner_char();
        if (c.size() == 1 && banned.find(c[0]) != std::string_view::npos) continue;
        t += c;
      }
      t = Text(trim_blanks(t));
      if (static_cast<int>(t.size()) < min) continue;
      if (!t.empty() && banned_first.find(t[0]) != std::string_view::npos) continue;
      return t;
    }
  }

  Text section_name() { return below(8) == 0 ? Text("DEFAULT") : text(1, 8, "]", ""); }
  Text option_name() { return text(1, 8, ":=", "#;["); }
  Text value() {
    Text v = text(0, 10, "", "");
    for (int lines = below(4) == 0 ? below(3) + 1 : 0; lines > 0; --lines) v += "\n" + text(1, 8, "", "#;");
    return v;
  }

  CPContent content() {
    CPContent content = CPContent().set("DEFAULT", {});
    for (int s = below(4); s > 0; --s) {
      CPOptionMap options;
      for (int o = below(5); o > 0; --o) options = options.set(option_name(), value());
      content = content.set(section_name(), options);
    }
    return content;
  }

 private:
  std::mt19937 rng_;
};

TEST(RenderReadBack, GivesBackEveryContentTheFormatCarries) {
  Generator gen(20261220);
  for (int round = 0; round < 2000; ++round) {
    const CPContent content = gen.content();
    const Text text = to_string(with_content(content));
    const CPResult<ConfigParser> back = readstring(identity_reader(), text);
    ASSERT_EQ(show(back), show(content)) << "round " << round << ", text:\n" << text;
  }
}

// Renders the content, reads it back into `reader` and compares with what comes back.
void expect_read_back(const CPContent& content, const CPResult<ConfigParser>& expected,
                      const ConfigParser& reader = identity_reader(), CallSite where = {}) {
  const Text text = to_string(with_content(content));
  SCOPED_TRACE(testing::Message() << where << ": text " << varnelle::quoted(text));
  EXPECT_EQ(show(readstring(reader, text)), show(expected));
}

CPResult<ConfigParser> reads_as(CPContent content) {
  return with_content(std::move(content));
}

// Only the kind and the location are checked here: the message is the tokenizer's or the
// token grammar's rendering, tested with them.
void expect_read_fails(const CPContent& content, std::string_view location, CallSite where = {}) {
  const Text text = to_string(with_content(content));
  SCOPED_TRACE(testing::Message() << where << ": text " << varnelle::quoted(text));
  const CPResult<ConfigParser> back = readstring(identity_reader(), text);
  ASSERT_FALSE(back.has_value()) << show(back);
  EXPECT_EQ(back.error().data.kind, CPErrorKind::ParseError);
  EXPECT_EQ(back.error().location, location);
}

TEST(RenderReadBack, SectionNamesTheHeaderCannotHold) {
  for (const char* name : {"", "a]b", "]", "a\nb", "a\rb", "a\r\n"}) {
    SCOPED_TRACE(varnelle::quoted(name));
    expect_read_fails(CPContent{{name, {{"k", "v"}}}}, "lexer");
  }
}

TEST(RenderReadBack, OptionNamesTheLineCannotHold) {
  // Cut at the first separator, the rest joining the value.
  expect_read_back(CPContent{{"s", {{"a:b", "v"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"a", "b: v"}}}}));
  expect_read_back(CPContent{{"s", {{"a=b", "v"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"a", "b: v"}}}}));
  expect_read_fails(CPContent{{"s", {{":a", "v"}}}}, "lexer");
  expect_read_fails(CPContent{{"s", {{"=a", "v"}}}}, "lexer");
  // Split over two lines.
  expect_read_back(CPContent{{"s", {{"a\nb", "v"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"a", ""}, {"b", "v"}}}}));
  expect_read_back(CPContent{{"s", {{"a\rb", "v"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"a", ""}, {"b", "v"}}}}));
  // A leading blank makes a continuation line: of the option before it, or of none.
  expect_read_back(CPContent{{"s",
                              {{"\x01"
                                "a",
                                "1"},
                               {" x", "v"}}}},
                   reads_as(CPContent{{"DEFAULT", {}},
                                      {"s",
                                       {{"\x01"
                                         "a",
                                         "1\nx: v"}}}}));
  expect_read_fails(CPContent{{"s", {{" x", "v"}}}}, "parser");
  expect_read_fails(CPContent{{"s", {{"\tx", "v"}}}}, "parser");
  // A leading "#" or ";" makes a comment.
  expect_read_back(CPContent{{"s", {{"#x", "v"}, {";y", "w"}, {"a", "1"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"a", "1"}}}}));
  // A leading "[" makes a section header, or a line that fails.
  expect_read_back(CPContent{{"s", {{"[x] ;c", "v"}, {"a", "1"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {}}, {"x", {{"a", "1"}}}}));
  expect_read_fails(CPContent{{"s", {{"[x", "v"}}}}, "lexer");
  expect_read_fails(CPContent{{"s", {{"[x]y", "v"}}}}, "lexer");
}

TEST(RenderReadBack, BlanksAtTheEndsAreTrimmed) {
  expect_read_back(CPContent{{" s\t", {{"k ", " v "}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"k", "v"}}}}));
  expect_read_back(CPContent{{"s", {{"k", "a \n\t b  \n c"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"k", "a\nb\nc"}}}}));
}

TEST(RenderReadBack, ValueLinesThatReadAsSomethingElse) {
  struct Case {
    std::string_view value;
    CPOptionMap options;
    CallSite where = {};
  };
  const Case cases[] = {
      {"a\n\nb", {{"k", "a\nb"}}},     // an empty line is dropped
      {"a\n \t\nb", {{"k", "a\nb"}}},  // so is a line of blanks
      {"a\n", {{"k", "a"}}},           // and the empty last line of a value ending in LF
      {"\n", {{"k", ""}}},
      {"a\n#c\nb", {{"k", "a\nb"}}},  // a line starting with "#" or ";" is a comment
      {"a\n  ;c", {{"k", "a"}}},
      {"a\nb#c;d", {{"k", "a\nb#c;d"}}},  // not at the start: kept
      {"#a", {{"k", "#a"}}},              // the first line is never a comment
      {"a\rb", {{"b", ""}, {"k", "a"}}},  // a CR ends the line
      {"a\r\nb", {{"k", "a\nb"}}},        // a CR before the LF ends the same line
  };
  for (const Case& c : cases) {
    expect_read_back(CPContent{{"s", {{"k", Text(c.value)}}}},
                     reads_as(CPContent{{"DEFAULT", {}}, {"s", c.options}}), identity_reader(), c.where);
  }
}

TEST(RenderReadBack, EmptyDefaultAndTheReadersNameTransform) {
  // An empty "DEFAULT" is not written; a reader that has one keeps it, empty.
  expect_read_back(CPContent{{"DEFAULT", {}}, {"s", {{"k", "v"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"k", "v"}}}}));
  ConfigParser bare = identity_reader();
  bare.content = CPContent();
  expect_read_back(CPContent{{"DEFAULT", {}}, {"s", {{"k", "v"}}}}, reads_as(CPContent{{"s", {{"k", "v"}}}}),
                   bare);
  // Option names pass through the reader's transform: lower-casing merges names that
  // differ only in case, the later line winning.
  expect_read_back(CPContent{{"s", {{"Key", "1"}, {"key", "2"}, {"Other", "3"}}}},
                   reads_as(CPContent{{"DEFAULT", {}}, {"s", {{"key", "2"}, {"other", "3"}}}}), emptyCP());
}

}  // namespace
