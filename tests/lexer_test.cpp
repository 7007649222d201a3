// Tests of the line tokenizer: line kinds, positions, syntax errors and renderings.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <varnelle/lexer.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
using namespace std::string_literals;

// A token as the tokenizer should give it: the position after its line, then the token.
struct Expected {
  // For a line with a line end this is the next line at column 1; without one it is the same line,
  // one past the last character. "[main]" alone has six characters, so its token sits at {1, 7},
  // while "[a]#c\n" gives {2, 1}.
  int line;
  int column;
  CPTok token;
};

using varnelle_test::where;

// The whole list must match in order, so a missing, extra or shifted token fails. The trace built
// from `loc` is added to failures in this scope, since the failing line in here is the same for
// all callers.
void expect_tokens(std::string_view text, const std::vector<Expected>& expected, CallSite loc = {}) {
  SCOPED_TRACE(where(loc));
  const auto result = loken(text, "(string)");
  // A failed ASSERT leaves this helper but not the test that called it, so the checks after the
  // call still run. It also keeps the dereference below away from a result that holds an error.
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  std::vector<CPPosTok> want;
  for (const Expected& e : expected) want.emplace_back(CPPosition{"(string)", e.line, e.column}, e.token);
  EXPECT_EQ(*result, want);
}

// The error's fields, and its rendering, which must be exactly `rendered`.
void expect_lex_error(std::string_view text, int line, int column, std::optional<std::string> unexpected,
                      const std::vector<std::string>& expected, std::string_view rendered,
                      CallSite loc = {}) {
  SCOPED_TRACE(where(loc));
  const auto result = loken(text, "(string)");
  // The streamed text is evaluated only when the check fails, and then `result` does hold tokens,
  // so `size()` can be read.
  ASSERT_FALSE(result.has_value()) << "tokenized into " << result->size() << " tokens";
  const CPSyntaxError& e = result.error();
  EXPECT_EQ(e.position, (CPPosition{"(string)", line, column}));
  EXPECT_EQ(e.unexpected, unexpected);
  EXPECT_EQ(e.expected, expected);
  EXPECT_TRUE(e.messages.empty());
  EXPECT_EQ(to_string(e), rendered);
}

// Order matters in these lists: they are compared element by element, and the rendering joins them
// in the same order. A change here needs the same change in `bad_start_text`.
const std::vector<std::string> bad_start_expected = {"end of input", "whitespace",       "start of comment",
                                                     "empty line",   "start of section", "key/value option"};
// What may follow "]" at once. After one or more blanks the next list applies instead, which has
// "end of input" and "End of line" in place of "empty line".
const std::vector<std::string> bad_tail_expected = {"whitespace", "start of comment", "empty line"};
const std::vector<std::string> bad_tail_blanks_expected = {"whitespace", "start of comment", "end of input",
                                                           "End of line"};
const std::string bad_start_text =
    "expected end of input, whitespace, start of comment, empty line, start of section or key/value option";

TEST(Loken, WorkedExample) {
  const std::string text =
      "# settings\n"
      "[main]\n"
      "name = demo\n"
      "path:/tmp/x\n"
      "  second line  \n"
      "\n"
      "   ; note\n"
      "flag\n"
      "[ two words ]  # c\n"
      "x=1 ; not a comment";
  expect_tokens(text, {
                          {3, 1, NEWSECTION("main")},
                          {4, 1, NEWOPTION("name ", " demo")},
                          {5, 1, NEWOPTION("path", "/tmp/x")},
                          {6, 1, EXTENSIONLINE("second line  ")},
                          {9, 1, NEWOPTION("flag", "")},
                          {10, 1, NEWSECTION(" two words ")},
                          {10, 20, NEWOPTION("x", "1 ; not a comment")},
                      });
}

TEST(Loken, LineKinds) {
  // Only comments, blanks and line ends: nothing.
  expect_tokens("", {});
  expect_tokens("\n\n# a\n; b\n   \n\t\n  # indented\n", {});
  expect_tokens("# no line end", {});
  expect_tokens("   ", {});
  // Section headers and their line tails.
  expect_tokens("[main]", {{1, 7, NEWSECTION("main")}});
  expect_tokens("[a] ;c", {{1, 7, NEWSECTION("a")}});
  expect_tokens("[a]   ", {{1, 7, NEWSECTION("a")}});
  expect_tokens("[a]#c\n", {{2, 1, NEWSECTION("a")}});
  expect_tokens("[a;b#c]\n", {{2, 1, NEWSECTION("a;b#c")}});
  expect_tokens("[[x]\n", {{2, 1, NEWSECTION("[x")}});
  // Option lines: the name runs to the first separator, the value to the line end.
  expect_tokens("k:", {{1, 3, NEWOPTION("k", "")}});
  // A bare name and a name with an empty value give the same token; just the column differs, 2
  // here against 3 for "k:".
  expect_tokens("k", {{1, 2, NEWOPTION("k", "")}});
  expect_tokens("k=a=b", {{1, 6, NEWOPTION("k", "a=b")}});
  expect_tokens("a=b:c", {{1, 6, NEWOPTION("a", "b:c")}});
  expect_tokens("k : v", {{1, 6, NEWOPTION("k ", " v")}});
  expect_tokens("a#b=c", {{1, 6, NEWOPTION("a#b", "c")}});
  expect_tokens("a]b[=c ; d  ", {{1, 13, NEWOPTION("a]b[", "c ; d  ")}});
  expect_tokens("x = \t", {{1, 6, NEWOPTION("x ", " \t")}});
  // Comments win over continuations; a blank start is never an option.
  expect_tokens("#x=1\n  ;x=1\n", {});
  expect_tokens("k=v\n  # not a continuation\n", {{2, 1, NEWOPTION("k", "v")}});
  // With a blank in front, a separator may come first: the rest of the line is a continuation. The
  // same ": x" without the blank is an error, as LinesThatFitNoKind shows.
  expect_tokens("  : x", {{1, 6, EXTENSIONLINE(": x")}});
  expect_tokens("  name = value", {{1, 15, EXTENSIONLINE("name = value")}});
  expect_tokens("  a#b;c ", {{1, 9, EXTENSIONLINE("a#b;c ")}});
  expect_tokens("  [x]", {{1, 6, EXTENSIONLINE("[x]")}});
  // A tab is a blank.
  expect_tokens("\tx", {{1, 3, EXTENSIONLINE("x")}});
  expect_tokens("\t\t\n", {});
  // Other white space is not.
  expect_tokens("\fx\n", {{2, 1, NEWOPTION("\fx", "")}});
  expect_tokens("\v:a\n", {{2, 1, NEWOPTION("\v", "a")}});
}

TEST(Loken, LineEnds) {
  const std::vector<Expected> tokens = {{2, 1, NEWSECTION("s")},
                                        {3, 1, NEWOPTION("a", "1")},
                                        {4, 1, EXTENSIONLINE("x")},
                                        {5, 1, NEWOPTION("b", "")}};
  // The four texts differ just in their line ends and must give the same tokens and positions, so
  // CR LF has to count as one line end.
  expect_tokens("[s]\na=1\n  x\nb\n", tokens);
  expect_tokens("[s]\r\na=1\r\n  x\r\nb\r\n", tokens);
  expect_tokens("[s]\ra=1\r  x\rb\r", tokens);
  expect_tokens("[s]\r\na=1\r  x\nb\r\n", tokens);
  // CR CR is two line ends; LF CR is two as well; blank lines in between count.
  expect_tokens("a\r\rb\n\rc",
                {{2, 1, NEWOPTION("a", "")}, {4, 1, NEWOPTION("b", "")}, {5, 2, NEWOPTION("c", "")}});
  // A CR never belongs to a value or a name.
  expect_tokens("k = v \r\n", {{2, 1, NEWOPTION("k ", " v ")}});
  expect_tokens("[a]  \r", {{2, 1, NEWSECTION("a")}});
}

TEST(Loken, PositionsCountCodePoints) {
  // "é" is two bytes, "€" three and "😀" four; each is one column, as is a tab.
  expect_tokens("é=€😀", {{1, 5, NEWOPTION("é", "€😀")}});
  expect_tokens("\tx\t", {{1, 4, EXTENSIONLINE("x\t")}});
  // Five code points precede the end of input, so the column is 6; counted in bytes it would be
  // 12.
  expect_lex_error("k=v\n[é€😀x", 2, 6, "end of input", {"\"]\""},
                   "(string):2:6: unexpected end of input; expected \"]\"");
  // An unexpected character outside ASCII is rendered as a hexadecimal escape, not as itself. The
  // three code points of "[é]" put it in column 4.
  expect_lex_error(
      "[é]😀", 1, 4, "\"\\u{1f600}\"", bad_tail_expected,
      "(string):1:4: unexpected \"\\u{1f600}\"; expected whitespace, start of comment or empty line");
}

TEST(Loken, NulIsAnOrdinaryCharacter) {
  // The `s` suffix keeps the full length of the literal. Without it the text would be cut at its
  // first NUL, leaving "a" alone.
  const std::string text = "a\0b=c\0d\n[s\0]\n \0\n"s;
  expect_tokens(
      text, {{2, 1, NEWOPTION("a\0b"s, "c\0d"s)}, {3, 1, NEWSECTION("s\0"s)}, {4, 1, EXTENSIONLINE("\0"s)}});
  expect_lex_error(
      "[a]\0"s, 1, 4, "\"\\u{0}\"", bad_tail_expected,
      "(string):1:4: unexpected \"\\u{0}\"; expected whitespace, start of comment or empty line");
}

TEST(Loken, LinesThatFitNoKind) {
  // An option needs a name before its separator, so ":" or "=" in column 1 fits no line kind, and
  // the error lists the starts that the tokenizer would take.
  expect_lex_error(": x", 1, 1, "\":\"", bad_start_expected,
                   "(string):1:1: unexpected \":\"; " + bad_start_text);
  expect_lex_error("=x", 1, 1, "\"=\"", bad_start_expected,
                   "(string):1:1: unexpected \"=\"; " + bad_start_text);
  // Only the last line is bad: nothing survives.
  expect_lex_error("[s]\na=1\n  b\n\n=", 5, 1, "\"=\"", bad_start_expected,
                   "(string):5:1: unexpected \"=\"; " + bad_start_text);
  expect_lex_error("a\r\n:\r\n", 2, 1, "\":\"", bad_start_expected,
                   "(string):2:1: unexpected \":\"; " + bad_start_text);
}

TEST(Loken, MalformedSectionHeaders) {
  // No name.
  expect_lex_error("[]", 1, 2, "\"]\"", {}, "(string):1:2: unexpected \"]\"");
  // An empty name is refused in column 2 with an empty list of expected items, unlike a name that
  // is begun but not closed, where "]" is expected.
  expect_lex_error("[", 1, 2, "end of input", {}, "(string):1:2: unexpected end of input");
  expect_lex_error("[\nx", 1, 2, "\"\\n\"", {}, "(string):1:2: unexpected \"\\n\"");
  expect_lex_error("[\r\n", 1, 2, "\"\\r\"", {}, "(string):1:2: unexpected \"\\r\"");
  // No closing bracket.
  expect_lex_error("[abc", 1, 5, "end of input", {"\"]\""},
                   "(string):1:5: unexpected end of input; expected \"]\"");
  // A name cannot run over a line end, so the "]" on the next line does not close the first
  // header.
  expect_lex_error("[abc\n[d]", 1, 5, "\"\\n\"", {"\"]\""},
                   "(string):1:5: unexpected \"\\n\"; expected \"]\"");
  expect_lex_error("x\n[abc\r\n", 2, 5, "\"\\r\"", {"\"]\""},
                   "(string):2:5: unexpected \"\\r\"; expected \"]\"");
  // Something after the bracket, straight after it or after blanks.
  expect_lex_error("[a]x", 1, 4, "\"x\"", bad_tail_expected,
                   "(string):1:4: unexpected \"x\"; expected whitespace, start of comment or empty line");
  expect_lex_error("[a]b]", 1, 4, "\"b\"", bad_tail_expected,
                   "(string):1:4: unexpected \"b\"; expected whitespace, start of comment or empty line");
  expect_lex_error("[a]]", 1, 4, "\"]\"", bad_tail_expected,
                   "(string):1:4: unexpected \"]\"; expected whitespace, start of comment or empty line");
  expect_lex_error(
      "[a] x", 1, 5, "\"x\"", bad_tail_blanks_expected,
      "(string):1:5: unexpected \"x\"; expected whitespace, start of comment, end of input or End of line");
  // The blanks are taken first and the error sits on the character after them: "[a]" fills columns
  // 1 to 3, the space, tab and space 4 to 6, so "=" is in column 7.
  expect_lex_error(
      "[a] \t =1\n", 1, 7, "\"=\"", bad_tail_blanks_expected,
      "(string):1:7: unexpected \"=\"; expected whitespace, start of comment, end of input or End of line");
  // The header commits: an option reading of the line is never tried.
  expect_lex_error("[a]=b", 1, 4, "\"=\"", bad_tail_expected,
                   "(string):1:4: unexpected \"=\"; expected whitespace, start of comment or empty line");
}

TEST(Loken, InvalidUtf8) {
  // At the first bad byte, whatever follows it.
  expect_lex_error("a\xff", 1, 2, "\"\\x{ff}\"", {"valid UTF-8"},
                   "(string):1:2: unexpected \"\\x{ff}\"; expected valid UTF-8");
  // The byte c3 opens a two-byte sequence that "(" cannot continue, so the error is at c3 itself,
  // after the three characters of "k=v". The ":" on the last line would be an error too, but it
  // comes later in the text.
  expect_lex_error("[s]\nk=v\xc3(\n:", 2, 4, "\"\\x{c3}\"", {"valid UTF-8"},
                   "(string):2:4: unexpected \"\\x{c3}\"; expected valid UTF-8");
  expect_lex_error("\r\xed\xa0\x80", 2, 1, "\"\\x{ed}\"", {"valid UTF-8"},  // a surrogate
                   "(string):2:1: unexpected \"\\x{ed}\"; expected valid UTF-8");
  expect_lex_error("é\xc0\x80", 1, 2, "\"\\x{c0}\"", {"valid UTF-8"},  // overlong
                   "(string):1:2: unexpected \"\\x{c0}\"; expected valid UTF-8");
  // The byte e2 starts a three-byte sequence of which two bytes are there; the error is placed at
  // its start, column 3, not where the input stops.
  expect_lex_error("k=\xe2\x82", 1, 3, "\"\\x{e2}\"", {"valid UTF-8"},  // truncated
                   "(string):1:3: unexpected \"\\x{e2}\"; expected valid UTF-8");
  // Where the bad byte ends a line that would fail there only because it is cut, or where
  // the line fails at the byte itself, the bad byte is reported.
  expect_lex_error("[ab\xff]", 1, 4, "\"\\x{ff}\"", {"valid UTF-8"},
                   "(string):1:4: unexpected \"\\x{ff}\"; expected valid UTF-8");
  expect_lex_error("[\xff]", 1, 2, "\"\\x{ff}\"", {"valid UTF-8"},
                   "(string):1:2: unexpected \"\\x{ff}\"; expected valid UTF-8");
  expect_lex_error("[a]\xff", 1, 4, "\"\\x{ff}\"", {"valid UTF-8"},
                   "(string):1:4: unexpected \"\\x{ff}\"; expected valid UTF-8");
  expect_lex_error("[a]  \xff", 1, 6, "\"\\x{ff}\"", {"valid UTF-8"},
                   "(string):1:6: unexpected \"\\x{ff}\"; expected valid UTF-8");
  // A syntax error before the bad byte comes first.
  expect_lex_error(":\xff", 1, 1, "\":\"", bad_start_expected,
                   "(string):1:1: unexpected \":\"; " + bad_start_text);
  expect_lex_error("[a]x\xff", 1, 4, "\"x\"", bad_tail_expected,
                   "(string):1:4: unexpected \"x\"; expected whitespace, start of comment or empty line");
  expect_lex_error("[ab\n\xff", 1, 4, "\"\\n\"", {"\"]\""},
                   "(string):1:4: unexpected \"\\n\"; expected \"]\"");
}

TEST(Loken, SourceNameAndTokenSources) {
  const auto result = loken("[s]\nk=v", "conf/app.ini");
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[1].first, (CPPosition{"conf/app.ini", 2, 4}));
  const auto error = loken("x\n:", "conf/app.ini");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(to_string(error.error()).substr(0, 32), "conf/app.ini:2:1: unexpected \":\"");
}

TEST(Loken, LongInputsDoNotRecurse) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "[s]\n  \n";
  const auto result = loken(text, "(string)");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), 200000u);
  EXPECT_EQ(result->back().first.line, 400000);
  // One line of 1048576 characters with no separator is a single option name, so the work per
  // character must not nest either. Its position is one column past the end.
  const std::string line(1 << 20, 'x');
  const auto one = loken(line, "(string)");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->front().first.column, (1 << 20) + 1);
}

TEST(TokenOrder, KindFirstThenPayload) {
  // The payloads are in the opposite order, so the kind alone must decide. The order of kinds
  // checked here is IGNOREDATA, NEWSECTION, NEWSECTION_EOF, EXTENSIONLINE, NEWOPTION.
  EXPECT_LT(NEWSECTION("b"), NEWSECTION_EOF("a"));
  EXPECT_LT(NEWSECTION_EOF("a"), EXTENSIONLINE("a"));
  EXPECT_LT(EXTENSIONLINE("z"), NEWOPTION("a", "a"));
  EXPECT_LT(IGNOREDATA(), NEWSECTION(""));
  EXPECT_LT(NEWOPTION("a", "z"), NEWOPTION("b", "a"));
  EXPECT_LT(NEWOPTION("a", "a"), NEWOPTION("a", "b"));
  EXPECT_LT(NEWSECTION("a"), NEWSECTION("ab"));
  EXPECT_LT(NEWSECTION("Z"), NEWSECTION("a"));
  EXPECT_LT(NEWSECTION("z"), NEWSECTION("é"));  // code-point order, not signed bytes
  EXPECT_EQ(NEWOPTION("k", "v"), NEWOPTION("k", "v"));
  EXPECT_NE(NEWOPTION("k", "v"), NEWOPTION("k", "w"));
  EXPECT_NE(NEWSECTION("a"), NEWSECTION_EOF("a"));
  EXPECT_EQ(IGNOREDATA(), IGNOREDATA());
  EXPECT_EQ(std::max(NEWSECTION("a"), EXTENSIONLINE("a")), EXTENSIONLINE("a"));
  EXPECT_EQ(std::min(NEWOPTION("b", ""), NEWOPTION("a", "z")), NEWOPTION("a", "z"));
}

TEST(TokenRendering, EveryKindAtBothPrecedences) {
  struct Case {
    CPTok token;
    std::string standalone;
  };
  const Case cases[] = {
      {IGNOREDATA(), "IGNOREDATA"},
      {NEWSECTION("main"), "NEWSECTION \"main\""},
      {NEWSECTION_EOF("a b"), "NEWSECTION_EOF \"a b\""},
      {EXTENSIONLINE("say \"hi\"\t\\"), "EXTENSIONLINE \"say \\\"hi\\\"\\t\\\\\""},
      {NEWOPTION("k", "v"), "NEWOPTION (\"k\",\"v\")"},
      {NEWOPTION("", "é\n"), "NEWOPTION (\"\",\"\\u{e9}\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.token), c.standalone);
    // Together with the check at 11 this pins the limit: precedence 10 adds no parentheses, 11
    // does, and the default must act like 10.
    EXPECT_EQ(to_string(c.token, 10), c.standalone);
    const std::string wrapped =
        c.token.kind == CPTokKind::IGNOREDATA ? c.standalone : "(" + c.standalone + ")";
    EXPECT_EQ(to_string(c.token, 11), wrapped);
    EXPECT_EQ(to_string(c.token, 100), wrapped);
  }
  const std::vector<CPTok> tokens = {NEWSECTION("s"), IGNOREDATA(), NEWOPTION("k", "v")};
  EXPECT_EQ(to_string(std::span<const CPTok>(tokens)),
            "[NEWSECTION \"s\",IGNOREDATA,NEWOPTION (\"k\",\"v\")]");
  EXPECT_EQ(to_string(std::span<const CPTok>()), "[]");
}

TEST(PositionRendering, PositionsAndPositionedTokens) {
  EXPECT_EQ(to_string(CPPosition{"(string)", 3, 14}), "(string):3:14");
  EXPECT_EQ(to_string(CPPosition{"", 1, 1}), ":1:1");
  EXPECT_EQ(to_string(CPPosTok{CPPosition{"a.ini", 2, 1}, EXTENSIONLINE("x")}),
            "(a.ini:2:1,EXTENSIONLINE \"x\")");
  EXPECT_EQ(to_string(CPPosTok{CPPosition{"a.ini", 9, 5}, NEWOPTION("k", "v")}),
            "(a.ini:9:5,NEWOPTION (\"k\",\"v\"))");
  // The source name is compared first, then the line, then the column, so "a" at 9:9 comes before
  // "b" at 1:1.
  EXPECT_LT((CPPosition{"a", 9, 9}), (CPPosition{"b", 1, 1}));
  EXPECT_LT((CPPosition{"a", 1, 9}), (CPPosition{"a", 2, 1}));
  EXPECT_LT((CPPosition{"a", 2, 1}), (CPPosition{"a", 2, 2}));
}

TEST(SyntaxErrorRendering, PartsThatAreThereAndThoseThatAreNot) {
  const CPPosition at{"f.ini", 4, 2};
  struct Case {
    CPSyntaxError error;
    std::string text;
  };
  // The parts that are present are joined by "; ", and "syntax error" appears only when there is
  // nothing unexpected, nothing expected and no message. The last expected item is joined by "or"
  // with no comma before it, as in "A, B or C".
  const Case cases[] = {
      {{at, std::nullopt, {}, {}}, "f.ini:4:2: syntax error"},
      {{at, "\"x\"", {}, {}}, "f.ini:4:2: unexpected \"x\""},
      {{at, std::nullopt, {"A"}, {}}, "f.ini:4:2: expected A"},
      {{at, "end of input", {"A", "B"}, {}}, "f.ini:4:2: unexpected end of input; expected A or B"},
      {{at, "\"x\"", {"A", "B", "C"}, {}}, "f.ini:4:2: unexpected \"x\"; expected A, B or C"},
      {{at, "\"x\"", {"A", "B", "C", "D"}, {"m1", "m2"}},
       "f.ini:4:2: unexpected \"x\"; expected A, B, C or D; m1; m2"},
      {{at, std::nullopt, {}, {"only a message"}}, "f.ini:4:2: only a message"},
      {{at, std::nullopt, {"A"}, {"m"}}, "f.ini:4:2: expected A; m"},
      {{at, "\"x\"", {}, {"m"}}, "f.ini:4:2: unexpected \"x\"; m"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
