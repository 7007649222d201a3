// The varnelle tool's output encodings: JSON, shell words, diffs.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "output.hpp"
#include "records.hpp"

#include "../test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle_cli;

// append_json_string appends to a string the caller owns, so starting from an empty one makes the
// result its output alone, surrounding quotes included.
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
  // The explicit length keeps the leading NUL; a view built from the bare literal would end before
  // it and be empty.
  expect_json(std::string_view("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")");
  expect_json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"");
  // JSON allows these two separators raw, but JavaScript before ES2019 took them for line ends
  // inside a string literal.
  expect_json("\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")");
}

TEST(JsonString, ReplacesEachMaximalIllFormedSubsequenceWithOneReplacementCharacter) {
  auto fffd = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
    return s;
  };
  auto q = [](const std::string& inner) { return "\"" + inner + "\""; };
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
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
  // After ED only 80 to 9F may follow, so ED is an error by itself, and A0 and 80 are then stray
  // continuation bytes: three in all.
  expect_json("\xED\xA0\x80", q(fffd(3)));      // a surrogate
  expect_json("\xF4\x90\x80\x80", q(fffd(4)));  // above U+10FFFF
  expect_json("\xF0\x9F\x98", q(fffd(1)));
  expect_json("\x80", q(fffd(1)));
}

TEST(ShellQuote, SingleQuotesEverythingAndSplicesQuotes) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting reopened.
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
  EXPECT_EQ(shell_quote("$(id) `id` \\ \n"), "'$(id) `id` \\ \n'");
}

TEST(ShellName, IsAPosixVariableName) {
  for (std::string_view ok : {"a", "_", "A_1", "log_level", "_x9"}) EXPECT_TRUE(is_shell_name(ok)) << ok;
  for (std::string_view bad : {"", "1a", "log-level", "a.b", "a b", "\xC3\xA9", "a$"})
    EXPECT_FALSE(is_shell_name(bad)) << bad;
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
  // The changed line is the sixth; three lines of context before it and the two left after it give
  // a range that starts at 3 and is six lines long.
  EXPECT_EQ(
      unified_diff(before, after, "app.ini", "app.ini"),
      "--- app.ini\n+++ app.ini\n@@ -3,6 +3,6 @@\n a = 1\n b = 2\n c = 3\n-d = 4\n+d = 40\n e = 5\n f = 6\n");
  EXPECT_EQ(unified_diff(before, before, "a", "b"), "");
}

TEST(Diff, CountsEmptyRangesAndMarksAMissingLineEnd) {
  // An empty side has the range 0,0, while a count of 1 is left out, hence "+1".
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

// Only an origin in a file carries "file", and only one at a line "line" and "column";
// every other kind is its printed form alone.
TEST(Records, JsonGivesFileFieldsOnlyForAFile) {
  using varnelle::Origin;
  const struct {
    Origin origin;
    std::string_view fields;
  } cases[] = {
      {Origin::in_text("a.ini", 3, 7), R"("origin": "a.ini:3:7", "file": "a.ini", "line": 3, "column": 7)"},
      {Origin::in_text("d/10.conf", 1, 2, varnelle::OriginKind::dropin),
       R"("origin": "d/10.conf:1:2", "file": "d/10.conf", "line": 1, "column": 2)"},
      {Origin::in_text("whole.ini"), R"("origin": "whole.ini", "file": "whole.ini")"},
      {Origin::environment_variable("APP__S__K"), R"("origin": "env:APP__S__K")"},
      {Origin::argument_number(2), R"("origin": "arg:2")"},
      {Origin::declared_default(), R"("origin": "default")"},
      {Origin::etcd_key("/p/s/k", 42, varnelle::CPPosition{"/p/s/k", 2, 3}),
       R"("origin": "etcd:/p/s/k@42:2:3")"},
  };
  for (const auto& c : cases) {
    RecordWriter w(RecordFormat::json, "options");
    ASSERT_TRUE(w.add({"s", "k", "v", &c.origin, std::nullopt}));
    EXPECT_EQ(w.finish(), "{\"options\": [\n  {\"section\": \"s\", \"option\": \"k\", \"value\": \"v\", " +
                              std::string(c.fields) + "}\n]}\n");
  }
}

// Lines quote a value with a line end, -z writes it as it is and refuses only a NUL.
TEST(Records, LinesQuoteWhatNulRecordsKeep) {
  const Record two{"s", "k", "a\nb", nullptr, true};
  RecordWriter lines(RecordFormat::lines, "");
  ASSERT_TRUE(lines.add(two));
  EXPECT_EQ(lines.finish(), "* s.k=\"a\\nb\"\n");
  RecordWriter nul(RecordFormat::nul, "");
  ASSERT_TRUE(nul.add(two));
  EXPECT_FALSE(nul.add({"s", "z", std::string_view("x\0y", 3), nullptr, std::nullopt}));
  EXPECT_EQ(nul.finish(), std::string("* s.k\na\nb\0", 10));
}

}  // namespace
