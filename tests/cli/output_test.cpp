// The varnelle tool's output encodings and messages: JSON, shell words, diffs, diagnostics.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "diagnostics.hpp"
#include "output.hpp"

#include "../test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle_cli;

std::string json(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void expect_json(std::string_view text, std::string_view expected, CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << where);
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

TEST(FindLine, TheLineIndexAgreesWithFindLine) {
  for (std::string_view text : {"one\r\ntwo\rthree\nfour", "a\n", "", "\n\n", "\r\r\n", "x"}) {
    const LineIndex index(text);
    for (int n = 0; n <= 6; ++n) {
      std::string_view a, b;
      const bool found = find_line(text, n, a);
      ASSERT_EQ(index.line(n, b), found) << text << " " << n;
      if (found) {
        EXPECT_EQ(a, b);
      }
    }
  }
}

TEST(Excerpt, PutsTheCaretUnderTheColumnCountingCodePoints) {
  EXPECT_EQ(source_excerpt("[\xC3\xA9t\xC3\xA9]x", 6), "[\xC3\xA9t\xC3\xA9]x\n     ^\n");
  EXPECT_EQ(source_excerpt("ab", 3), "ab\n  ^\n");  // at the line end
  EXPECT_EQ(source_excerpt("", 1), "\n^\n");
}

TEST(Excerpt, RepeatsTabsAndPadsEscapesToTheirWidth) {
  EXPECT_EQ(source_excerpt("[a]\tb", 5), "[a]\tb\n   \t^\n");
  // ESC and a byte that is not UTF-8 are shown escaped, never raw.
  EXPECT_EQ(source_excerpt("a\x1b[2Jb", 6), "a\\u{1b}[2Jb\n          ^\n");
  EXPECT_EQ(source_excerpt("a\xFFz", 3), "a\\x{ff}z\n       ^\n");
}

TEST(Excerpt, CutsALongLineAroundTheColumn) {
  const std::string line(10'000'000, 'x');
  const std::string shown = source_excerpt(line, 5'000'000);
  EXPECT_LT(shown.size(), 400u);
  const std::string ellipsis = "\xE2\x80\xA6";
  EXPECT_EQ(shown.substr(0, 3), ellipsis);
  const std::size_t end = shown.find('\n');
  EXPECT_EQ(shown.substr(end - 3, 3), ellipsis);
  // The caret stands under the 81st character shown after the leading ellipsis.
  EXPECT_EQ(shown.substr(end + 1), std::string(excerpt_reach + 1, ' ') + "^\n");
}

TEST(SafeMessage, EscapesControlsAndCutsLongQuotedLiterals) {
  EXPECT_EQ(safe_message("couldn't parse \x1b[2J"), "couldn't parse \\u{1b}[2J");
  EXPECT_EQ(safe_message("a\tb\nc\xFF"), "a\\tb\\nc\\x{ff}");
  EXPECT_EQ(safe_message("unexpected \"\\u{1b}\"; expected \"]\""), "unexpected \"\\u{1b}\"; expected \"]\"");
  const std::string long_literal = "\"" + std::string(300, 'x') + "\"";
  EXPECT_EQ(safe_message("name " + long_literal + " tail"),
            "name \"" + std::string(max_quoted_bytes, 'x') + "\xE2\x80\xA6\" tail");
  // An escape is never split by the cut.
  std::string escapes = "\"";
  for (int i = 0; i < 100; ++i) escapes += "\\u{1b}";
  escapes += "\"";
  const std::string cut = safe_message(escapes);
  EXPECT_EQ(
      cut, "\"" + [] {
        std::string s;
        for (int i = 0; i < 33; ++i) s += "\\u{1b}";
        return s;
      }() + "\xE2\x80\xA6\"");
  EXPECT_LE(safe_message(std::string(100'000, 'y')).size(), max_message_bytes + 3);
}

TEST(SyntaxError, TakesThePositionFromTheTokenizer) {
  auto problem = locate_syntax_error("[a]\n: bad\n", "app.ini");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->at, (varnelle::CPPosition{"app.ini", 2, 1}));
  EXPECT_TRUE(problem->message.starts_with("app.ini:2:1: unexpected \":\""));
  EXPECT_FALSE(locate_syntax_error("[a]\nk = v\n", "app.ini"));
}

TEST(SyntaxError, MovesATokenGrammarErrorToTheLineAtFault) {
  // A continuation right after a header: the grammar stops after the continuation's line.
  auto problem = locate_syntax_error("[main]\n  cont\n", "app.ini");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->at, (varnelle::CPPosition{"app.ini", 2, 3}));
  EXPECT_EQ(problem->message,
            "app.ini:2:3: unexpected (app.ini:3:1,EXTENSIONLINE \"cont\"); expected end of input");
  EXPECT_FALSE(problem->note.empty());
  // The same at the end of a text without a final line end.
  problem = locate_syntax_error("[main]\n\tcont", "app.ini");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->at, (varnelle::CPPosition{"app.ini", 2, 2}));
  // A leading continuation is reported by the grammar at 1:1.
  problem = locate_syntax_error(" x\n[a]\n", "app.ini");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->at, (varnelle::CPPosition{"app.ini", 1, 2}));
  EXPECT_TRUE(problem->message.starts_with("app.ini:1:2: unexpected (app.ini:2:1,EXTENSIONLINE \"x\")"));
}

TEST(Json, WritesNestedObjectsOneMemberPerLine) {
  JsonWriter json;
  json.open_object();
  json.key("a");
  json.open_object();
  json.key("k");
  json.string("v\n");
  json.key("e");
  json.inline_error("K", "M", "L");
  json.close_object();
  json.key("empty");
  json.open_object();
  json.close_object();
  json.close_object();
  EXPECT_EQ(
      json.text(),
      "{\n  \"a\": {\n    \"k\": \"v\\n\",\n    \"e\": {\"error\": {\"kind\": \"K\", \"message\": \"M\", "
      "\"location\": \"L\"}}\n  },\n  \"empty\": {}\n}\n");
  JsonWriter none;
  none.open_object();
  none.close_object();
  EXPECT_EQ(none.text(), "{}\n");
}

TEST(Diff, OneChangedLineIsOneRemovedAndOneAdded) {
  const std::string before = "# c\n[s]\na = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\n";
  const std::string after = "# c\n[s]\na = 1\nb = 2\nc = 3\nd = 40\ne = 5\nf = 6\n";
  EXPECT_EQ(
      unified_diff(before, after, "app.ini", "app.ini"),
      "--- app.ini\n+++ app.ini\n@@ -3,6 +3,6 @@\n a = 1\n b = 2\n c = 3\n-d = 4\n+d = 40\n e = 5\n f = 6\n");
  EXPECT_EQ(unified_diff(before, before, "a", "b"), "");
}

TEST(Diff, CountsEmptyRangesAndMarksAMissingLineEnd) {
  EXPECT_EQ(unified_diff("", "[s]\n", "f", "f"), "--- f\n+++ f\n@@ -0,0 +1 @@\n+[s]\n");
  EXPECT_EQ(unified_diff("a\nb", "a\nc", "f", "f"),
            "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end "
            "of file\n");
  // CR LF lines keep their ends; changes far apart make two hunks.
  std::string a, b;
  for (int i = 0; i < 20; ++i) {
    a += "l" + std::to_string(i) + "\r\n";
    b += (i == 2 || i == 17 ? "x" : "l") + std::to_string(i) + "\r\n";
  }
  const std::string diff = unified_diff(a, b, "f", "f");
  EXPECT_NE(diff.find("@@ -1,6 +1,6 @@\n l0\r\n l1\r\n-l2\r\n+x2\r\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("@@ -15,6 +15,6 @@\n"), std::string::npos) << diff;
}

}  // namespace
