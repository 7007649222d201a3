// The varnelle tool's output encodings: JSON strings, shell words, caret diagnostics.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <string_view>

#include "output.hpp"

namespace {

using namespace varnelle_cli;

std::string json(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void expect_json(std::string_view text, std::string_view expected,
                 std::source_location where = std::source_location::current()) {
  SCOPED_TRACE(testing::Message() << where.file_name() << ":" << where.line());
  EXPECT_EQ(json(text), expected);
}

TEST(JsonString, EscapesWhatJsonAndJavaScriptCannotHoldRaw) {
  expect_json("", R"("")");
  expect_json("plain /path", R"("plain /path")");
  expect_json("a\"b\\c", R"("a\"b\\c")");
  expect_json("\n\r\t\b\f", R"("\n\r\t\b\f")");
  expect_json(std::string_view("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")");
  expect_json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"");
  expect_json("\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")");
}

TEST(JsonString, ReplacesEachMaximalIllFormedSubsequenceWithOneReplacementCharacter) {
  auto fffd = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
    return s;
  };
  auto q = [](const std::string& inner) { return "\"" + inner + "\""; };
  expect_json(
      "a\xFF"
      "b",
      q("a" + fffd(1) + "b"));
  expect_json("\xC0\xAF", q(fffd(2)));  // an overlong form: two errors
  expect_json("\xE2\x82", q(fffd(1)));  // a truncated sequence: one error
  expect_json(
      "\xE2\x82"
      "x",
      q(fffd(1) + "x"));
  expect_json("\xED\xA0\x80", q(fffd(3)));      // a surrogate
  expect_json("\xF4\x90\x80\x80", q(fffd(4)));  // above U+10FFFF
  expect_json("\xF0\x9F\x98", q(fffd(1)));
  expect_json("\x80", q(fffd(1)));
}

TEST(Utf8, ValidityFollowsTheSameRules) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xB0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));
}

TEST(ShellQuote, SingleQuotesEverythingAndSplicesQuotes) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
  EXPECT_EQ(shell_quote("$(id) `id` \\ \n"), "'$(id) `id` \\ \n'");
}

TEST(ShellName, IsAPosixVariableName) {
  for (std::string_view ok : {"a", "_", "A_1", "log_level", "_x9"}) EXPECT_TRUE(is_shell_name(ok)) << ok;
  for (std::string_view bad : {"", "1a", "log-level", "a.b", "a b", "\xC3\xA9", "a$"})
    EXPECT_FALSE(is_shell_name(bad)) << bad;
}

TEST(FindLine, CountsLfCrLfAndLoneCrAsLineEnds) {
  std::string_view line;
  const std::string_view text = "one\r\ntwo\rthree\nfour";
  ASSERT_TRUE(find_line(text, 1, line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(find_line(text, 2, line));
  EXPECT_EQ(line, "two");
  ASSERT_TRUE(find_line(text, 3, line));
  EXPECT_EQ(line, "three");
  ASSERT_TRUE(find_line(text, 4, line));
  EXPECT_EQ(line, "four");
  EXPECT_FALSE(find_line(text, 5, line));
  EXPECT_FALSE(find_line("a\n", 2, line));  // nothing after the last line end
  EXPECT_FALSE(find_line("", 1, line));
}

void expect_diagnostic(std::string_view message, std::string_view content, std::string_view expected,
                       std::source_location where = std::source_location::current()) {
  SCOPED_TRACE(testing::Message() << where.file_name() << ":" << where.line());
  EXPECT_EQ(render_diagnostic(message, "app.ini", content), expected);
}

TEST(Diagnostic, PutsTheCaretUnderTheColumnCountingCodePoints) {
  expect_diagnostic("app.ini:2:1: unexpected \":\"", "[a]\n: x\n", "app.ini:2:1: unexpected \":\"\n: x\n^\n");
  expect_diagnostic("app.ini:1:3: m", "[]\n", "app.ini:1:3: m\n[]\n  ^\n");
  // Two-byte and four-byte characters each take one column.
  expect_diagnostic("app.ini:1:4: m", "\xC3\xA9\xF0\x9F\x98\x80[x",
                    "app.ini:1:4: m\n\xC3\xA9\xF0\x9F\x98\x80[x\n   ^\n");
  // A column one past the end of the line.
  expect_diagnostic("app.ini:1:5: m", "[abc", "app.ini:1:5: m\n[abc\n    ^\n");
}

TEST(Diagnostic, RepeatsTabsInThePadding) {
  expect_diagnostic("app.ini:1:4: m", "\t[a]x\n", "app.ini:1:4: m\n\t[a]x\n\t  ^\n");
  expect_diagnostic("app.ini:1:6: m", "[a]\t\tx", "app.ini:1:6: m\n[a]\t\tx\n   \t\t^\n");
}

TEST(Diagnostic, GivesOnlyTheMessageWithoutAUsablePosition) {
  expect_diagnostic("other.ini:1:1: m", "x", "other.ini:1:1: m\n");
  expect_diagnostic("app.ini: m", "x", "app.ini: m\n");
  expect_diagnostic("app.ini:0:1: m", "x", "app.ini:0:1: m\n");
  expect_diagnostic("app.ini:3:1: m", "a\nb\n", "app.ini:3:1: m\n");
  // A source name that itself holds colons.
  EXPECT_EQ(render_diagnostic("c:/x:1:2: m", "c:/x", "ab"), "c:/x:1:2: m\nab\n ^\n");
}

TEST(OffendingToken, MovesATokenGrammarErrorToTheLineAtFault) {
  // A continuation right after a header: the grammar stops after the continuation's line.
  EXPECT_EQ(at_offending_token(
                "app.ini:3:1: unexpected (app.ini:3:1,EXTENSIONLINE \"cont\"); expected end of input",
                "app.ini", "[main]\n  cont\n"),
            "app.ini:2:3: unexpected (app.ini:3:1,EXTENSIONLINE \"cont\"); expected end of input");
  // The same at the end of a text without a final line end: the token is on its own line.
  EXPECT_EQ(at_offending_token(
                "app.ini:2:7: unexpected (app.ini:2:7,EXTENSIONLINE \"cont\"); expected end of input",
                "app.ini", "[main]\n\tcont"),
            "app.ini:2:2: unexpected (app.ini:2:7,EXTENSIONLINE \"cont\"); expected end of input");
  // A leading continuation is reported at 1:1 but names the token.
  EXPECT_EQ(
      at_offending_token("app.ini:1:1: unexpected (app.ini:2:1,EXTENSIONLINE \"x\"); expected Error parsing "
                         "config file tokens",
                         "app.ini", " x\n[a]\n"),
      "app.ini:1:2: unexpected (app.ini:2:1,EXTENSIONLINE \"x\"); expected Error parsing config file tokens");
  // Anything else is left alone.
  for (std::string_view m :
       {"app.ini:1:1: unexpected \":\"", "app.ini:3:1: unexpected end of input",
        "app.ini:3:1: unexpected (other:3:1,X)", "app.ini:9:1: unexpected (app.ini:9:1,X)"}) {
    EXPECT_EQ(at_offending_token(m, "app.ini", "a\n"), m);
  }
}

}  // namespace
