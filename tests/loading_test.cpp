// Tests of loading text, files and streams into a parser, and of the direct loading path
// against the token path it stands for.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
namespace fs = std::filesystem;

// The fixture files are found through VARNELLE_TEST_DATA_DIR, a macro the build has to define as
// the test data directory. Being a constant at namespace scope, the path is set up before a test
// body uses it.
const fs::path data_dir = fs::path(VARNELLE_TEST_DATA_DIR) / "reading";

using varnelle_test::where;

using Sections = std::vector<std::pair<Text, std::vector<std::pair<Text, Text>>>>;

// The whole content of a parser as plain vectors, for readable comparisons.
Sections dump(const ConfigParser& cp) {
  Sections out;
  // Sections and options come out in the map's own order, not in the order of the text, and
  // vectors compare element by element. Expected lists must therefore be written in byte order, as
  // in "DEFAULT", "Main", "main", "s".
  for (const auto& [section, options] : cp.content) {
    out.emplace_back(section, std::vector<std::pair<Text, Text>>());
    for (const auto& [name, value] : options) out.back().second.emplace_back(name, value);
  }
  return out;
}

// Lays the given sections over cp, which is a copy, so the caller's parser stays as it was. A
// listed section replaces one of the same name whole, and sections not listed stay, such as the
// empty "DEFAULT" of emptyCP(). Option names go in exactly as written, without passing through
// optionxform.
ConfigParser with_content(ConfigParser cp, const Sections& sections) {
  for (const auto& [section, options] : sections) {
    CPOptionMap map;
    // set() hands back the new map rather than changing this one, so the result has to be assigned
    // or the option is lost.
    for (const auto& [name, value] : options) map = map.set(name, value);
    cp.content = cp.content.set(section, map);
  }
  return cp;
}

void expect_loaded(const ConfigParser& cp, std::string_view text, const Sections& expected,
                   CallSite loc = {}) {
  // The trace adds the place of the calling line to each failure below, since the line numbers in
  // here are the same for all callers. A failed ASSERT leaves only this helper; the calling test
  // goes on.
  SCOPED_TRACE(where(loc));
  const CPResult<ConfigParser> loaded = readstring(cp, text);
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  EXPECT_EQ(dump(*loaded), expected);
}

// A transform that copies each name unchanged, so names that differ only in case stay separate
// options.
CPOptionXform identity() {
  return [](std::string_view s) { return Text(s); };
}

// ---------------------------------------------------------------------------------------
// What loading does

TEST(Readstring, IntoEmptyParser) {
  // Even a text with no section at all gives a parser with a "DEFAULT" section that has no
  // options.
  expect_loaded(emptyCP(), "", {{"DEFAULT", {}}});
  expect_loaded(emptyCP(), "# nothing\n\n", {{"DEFAULT", {}}});
  expect_loaded(emptyCP(), "[s]\na: 1\n", {{"DEFAULT", {}}, {"s", {{"a", "1"}}}});
  expect_loaded(emptyCP(), "[s]\n[t]\n", {{"DEFAULT", {}}, {"s", {}}, {"t", {}}});
  const CPResult<ConfigParser> loaded = readstring(emptyCP(), "[s]\na: 1\n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->usedefault);
  using Fn = Text (*)(std::string_view);
  // target() gives null unless the std::function holds exactly a plain function pointer of type
  // Fn. Wrapping the default transform in a lambda would fail here, even one that only calls
  // lowercase.
  ASSERT_NE(loaded->optionxform.target<Fn>(), nullptr);
  EXPECT_EQ(*loaded->optionxform.target<Fn>(), static_cast<Fn>(&lowercase));
}

TEST(Readstring, MergesOverWhatIsThere) {
  // One base serves all the loads below: each gives its result as a new parser, so every
  // expectation starts from these same three sections.
  const ConfigParser base = with_content(
      emptyCP(),
      {{"DEFAULT", {{"x", "1"}, {"y", "2"}}}, {"s", {{"a", "1"}, {"b", "2"}}}, {"main", {{"k", "v"}}}});
  // Leading options go into the existing "DEFAULT".
  expect_loaded(base, "y=3\nz=4\n",
                {{"DEFAULT", {{"x", "1"}, {"y", "3"}, {"z", "4"}}},
                 {"main", {{"k", "v"}}},
                 {"s", {{"a", "1"}, {"b", "2"}}}});
  // The text's value wins; nothing is removed.
  expect_loaded(
      base, "[s]\nb: 3\n",
      {{"DEFAULT", {{"x", "1"}, {"y", "2"}}}, {"main", {{"k", "v"}}}, {"s", {{"a", "1"}, {"b", "3"}}}});
  // Section names are never transformed.
  expect_loaded(base, "[Main]\nk=w\n",
                {{"DEFAULT", {{"x", "1"}, {"y", "2"}}},
                 {"Main", {{"k", "w"}}},
                 {"main", {{"k", "v"}}},
                 {"s", {{"a", "1"}, {"b", "2"}}}});
}

// Within one text a second [s] discards the first, so only y is left here, whereas loading [s]
// over a parser that already has that section keeps its other options, as the merging test shows.
TEST(Readstring, RepeatsInOneText) {
  // A repeated section replaces the earlier one whole.
  expect_loaded(emptyCP(), "[s]\nx: 1\n[t]\n[s]\ny: 2\n", {{"DEFAULT", {}}, {"s", {{"y", "2"}}}, {"t", {}}});
  // So does a header naming DEFAULT after leading options.
  expect_loaded(emptyCP(), "a=1\n[DEFAULT]\nb=2\n", {{"DEFAULT", {{"b", "2"}}}});
  // A repeated option: the last one wins, also when the names meet only after the transform.
  expect_loaded(emptyCP(), "[s]\nk: 1\nk: 2\n", {{"DEFAULT", {}}, {"s", {{"k", "2"}}}});
  // An unrelated option stands between the two spellings, so the match must also be found when the
  // equal names are not neighbours.
  expect_loaded(emptyCP(), "[s]\nPort: 1\nx=0\nPORT: 2\n",
                {{"DEFAULT", {}}, {"s", {{"port", "2"}, {"x", "0"}}}});
  // After lowercasing the text reads b=1, a=2, b=3, a=4. The last of each name wins, giving a=4
  // and b=3, and the result is ordered by name rather than by first appearance.
  expect_loaded(emptyCP(), "[s]\nB=1\na=2\nb=3\nA=4\n", {{"DEFAULT", {}}, {"s", {{"a", "4"}, {"b", "3"}}}});
}

TEST(Readstring, OptionNamesPassThroughTheTransform) {
  expect_loaded(emptyCP(), "[s]\nPort: 90\n", {{"DEFAULT", {}}, {"s", {{"port", "90"}}}});
  // The default transform also folds letters outside ASCII and keeps the space inside a name.
  // "ärger" comes after "host name" because its first UTF-8 byte, 0xC3, is greater than that of
  // "h", 0x68.
  expect_loaded(emptyCP(), "[s]\nÄrger = ja\nHOST Name = x\n",
                {{"DEFAULT", {}}, {"s", {{"host name", "x"}, {"ärger", "ja"}}}});
  const CPResult<ConfigParser> loaded = readstring(emptyCP(), "[s]\nPort: 90\n");
  ASSERT_TRUE(loaded.has_value());
  // The option is stored as "port" yet asked for as "Port": get() has to put the name through the
  // same transform as loading does.
  EXPECT_EQ(get(*loaded, "s", "Port").value(), "90");
  // The new value must replace the old one, as "Port" from the text becomes the "port" already
  // there.
  const ConfigParser base = with_content(emptyCP(), {{"s", {{"port", "80"}}}});
  expect_loaded(base, "[s]\nPort: 90\n", {{"DEFAULT", {}}, {"s", {{"port", "90"}}}});

  ConfigParser keep_case = emptyCP();
  keep_case.optionxform = identity();
  expect_loaded(keep_case, "[s]\nPort: 1\nport: 2\n",
                {{"DEFAULT", {}}, {"s", {{"Port", "1"}, {"port", "2"}}}});
  ConfigParser upper = emptyCP();
  upper.optionxform = [](std::string_view s) {
    Text out(s);
    // Lower and upper case ASCII letters are 32 apart, so "o" (111) becomes "O" (79). Other bytes
    // pass through unchanged, and the cast brings the int result back to char.
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return out;
  };
  expect_loaded(upper, "[s]\nPort: 1\n", {{"DEFAULT", {}}, {"s", {{"PORT", "1"}}}});
  ConfigParser no_transform = emptyCP();
  // An empty std::function throws when called, so loading has to test for it first; names are then
  // kept as written.
  no_transform.optionxform = nullptr;
  expect_loaded(no_transform, "[s]\nPort: 1\n", {{"DEFAULT", {}}, {"s", {{"Port", "1"}}}});
}

TEST(Readstring, FailedLoadChangesNothingAndSettingsStay) {
  ConfigParser base = with_content(emptyCP(), {{"s", {{"a", "1"}}}});
  // Both settings are moved off their defaults, so that a load that rebuilt the parser from
  // emptyCP() instead of carrying them over would show.
  base.usedefault = false;
  base.accessfunc = interpolatingAccess(7);
  const Sections before = dump(base);

  // The valid [s] and [t] come before the stray ":" at the end, so a loader that applied sections
  // as it went would already have changed a to 2 by the time it failed.
  const CPResult<ConfigParser> failed = readstring(base, "[s]\na=2\n[t]\nb=3\n:");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().location, "lexer");
  EXPECT_EQ(dump(base), before);
  // This text splits into tokens without trouble and fails one stage later, hence "parser" rather
  // than "lexer": an indented line right after a header has no option to continue. The line "  b"
  // is the fourth, and the position reported, 5:1, is the one just after its line end.
  const CPResult<ConfigParser> failed_grammar = readstring(base, "[s]\na=2\n[t]\n  b\n");
  ASSERT_FALSE(failed_grammar.has_value());
  EXPECT_EQ(
      failed_grammar.error(),
      (CPErrorInfo{
          ParseError("(string):5:1: unexpected ((string):5:1,EXTENSIONLINE \"b\"); expected end of input"),
          "parser"}));

  // The value is stored as "%(a)s!" and expanded on access. The a=1 it refers to comes only from
  // base, so the "1!" below also shows that the merge kept the old option.
  const CPResult<ConfigParser> loaded = readstring(base, "[s]\nb = %(a)s!\n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->usedefault);
  EXPECT_EQ(get(*loaded, "s", "b").value(), "1!");  // the interpolating accessor is still there
  EXPECT_EQ(dump(base), before);
}

// ---------------------------------------------------------------------------------------
// Files and streams

TEST(Readfile, FilesAndTheirErrors) {
  // The root value shows how continuation lines are stored: joined by a newline, with their
  // indentation gone.
  const CPResult<ConfigParser> loaded = readfile(emptyCP(), data_dir / "simple.ini");
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  EXPECT_EQ(dump(*loaded), (Sections{{"DEFAULT", {}},
                                     {"paths", {{"root", "/srv/app\n/srv/extra"}}},
                                     {"server", {{"host", "example.org"}, {"port", "8080"}}}}));
  const CPResult<ConfigParser> bom = readfile(emptyCP(), data_dir / "bom.ini");
  ASSERT_TRUE(bom.has_value());
  EXPECT_EQ(dump(*bom), (Sections{{"DEFAULT", {}}, {"s", {{"k", "v"}}}}));
  const fs::path latin1 = data_dir / "latin1.ini";
  // An error in a file carries the path where a string's error has "(string)", followed by line
  // and column.
  EXPECT_EQ(readfile(emptyCP(), latin1).error(),
            (CPErrorInfo{ParseError(latin1.string() + ":2:8: unexpected \"\\x{e9}\"; expected valid UTF-8"),
                         "lexer"}));
  // A file that cannot be opened is reported by an exception, not through the CPResult, which is
  // kept for errors in the text. The cast to void says that the result is dropped on purpose.
  EXPECT_THROW((void)readfile(emptyCP(), data_dir / "no such file.ini"), fs::filesystem_error);
}

TEST(Readhandle, StreamsAndTheirErrors) {
  // The three leading bytes are the UTF-8 byte order mark. It has to be skipped, or the first line
  // would not begin with "[".
  std::istringstream in("\xEF\xBB\xBF[s]\nK = v\n");
  const CPResult<ConfigParser> loaded = readhandle(emptyCP(), in, "in");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(dump(*loaded), (Sections{{"DEFAULT", {}}, {"s", {{"k", "v"}}}}));
  std::istringstream bad("[s]\n[t\n");
  EXPECT_EQ(readhandle(emptyCP(), bad, "in").error(),
            (CPErrorInfo{ParseError("in:2:3: unexpected \"\\n\"; expected \"]\""), "lexer"}));
  std::istringstream broken("[s]\n");
  // Setting badbit does not throw by itself, as a stream's exception mask is empty by default, so
  // the exception expected below comes from readhandle.
  broken.setstate(std::ios_base::badbit);
  EXPECT_THROW((void)readhandle(emptyCP(), broken), std::ios_base::failure);
}

// ---------------------------------------------------------------------------------------
// The direct path against the token path

// readstring must give exactly what readutil gives over parse_string's list, or exactly
// parse_string's error.
void expect_same_as_token_path(const ConfigParser& cp, std::string_view text, CallSite loc = {}) {
  const CPResult<ConfigParser> direct = readstring(cp, text);
  const CPResult<CPSectionList> list = parse_string(text);
  // When the two disagree, exactly one of them holds an error, and the message must take it from
  // that one: if the direct load succeeded, the list is the side that failed.
  ASSERT_EQ(direct.has_value(), list.has_value())
      << where(loc) << " text " << quoted(text) << ": "
      << (direct ? to_string(list.error()) : to_string(direct.error()));
  // Both failed here, so there is no content to compare; the errors must agree in full, in message
  // and position as well as in location.
  if (!list) {
    EXPECT_EQ(direct.error(), list.error()) << where(loc) << " text " << quoted(text);
    return;
  }
  const ConfigParser slow = readutil(cp, *list);
  EXPECT_TRUE(direct->content == slow.content) << where(loc) << " text " << quoted(text);
  EXPECT_EQ(direct->usedefault, slow.usedefault);
}

// The default transform, the identity and no transform at all, each on an empty parser, then the
// first two again over existing content.
std::vector<ConfigParser> parsers_under_test() {
  ConfigParser keep_case = emptyCP();
  keep_case.optionxform = identity();
  ConfigParser no_transform = emptyCP();
  no_transform.optionxform = nullptr;
  // "Port" and "B" are names that lowercasing cannot produce. They get in because with_content
  // skips the transform, so the default parser is also tested over keys its own loading would not
  // create.
  const Sections existing = {{"DEFAULT", {{"d", "0"}, {"Port", "1"}}}, {"s", {{"a", "1"}, {"B", "2"}}}};
  return {emptyCP(), keep_case, no_transform, with_content(emptyCP(), existing),
          with_content(keep_case, existing)};
}

TEST(DirectLoading, FixedCorpus) {
  // Line ends come as "\n", "\r\n" and a lone "\r", and many texts stop without one. The text with
  // NUL bytes needs its explicit length of 7, as a plain literal would be cut at the first NUL.
  const std::vector<std::string> corpus = {
      "",
      "\n",
      "   ",
      "# c",
      "[s]",
      "[s]\n",
      "k",
      "k=",
      "k = v",
      "a=1\n[s]\nb=2",
      "[s]\nB=1\nb=2\nA=3\na=4\n",
      "[s]\nk=1\n[s]\nj=2\n",
      "x=1\n[DEFAULT]\ny=2\n",
      "[ two words ]\n name = demo \n",
      "k = a\n  b  \n\tc\n",
      "k =\n  x\n",
      "k=1\n  # c\n\n  b\n",
      "[s]\r\nk = v\r\n  w\r\n",
      "[s]\rk=v\r  w\r",
      "[a]\n[b]\n[a]\n",
      "[z]\nz=1\n[y]\ny=1\n[x]\nx=1\n",
      "Ärger=1\näRGER=2\nÉ=3\n",
      // Names of every length around a word, with the bytes on both sides of "A"-"Z".
      "@AZ[`az{@AZ[`az{=1\n",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ=1\nabcdefghÄ=2\nABCDEFGHÉ=3\nABCDEFG=4\nABCDEFGHI=5\n",
      "\xEF\xBB\xBF[s]\n",
      std::string("a\0b=c\0\n", 7),
      // Each way of failing, early and late.
      ":",
      "=x",
      "[s]\n: x",
      "[",
      "[]",
      "[abc",
      "[a]x",
      "[a] x",
      "[s]\n  x",
      "a=1\n[s]\n  x\n",
      "  x\n[s]\n",
      "# c\n\t y\n",
      "[s]\nk=1\n[t]\n  x\n[u]\n  y\n",
      "a=1\n  b\n[s]\n[t]\n  x\n",
      "k=\xff",
      "[s]\n\xc3(",
      "[a]\xff",
      "[\xff]",
      "  x\n:",
      "[s]\n  x\n=",
      "k=v\n[s\xff",
      "[s]\nk=v\xed\xa0\x80\n",
  };
  for (const ConfigParser& cp : parsers_under_test()) {
    for (const std::string& text : corpus) expect_same_as_token_path(cp, text);
  }
}

// Texts built line by line from pieces that exercise every line kind, odd names, every
// line end and every failure, in random order.
std::string random_text(std::mt19937& rng) {
  // Several names differ only in case, among them "Port", "PORT" and "port", so that they collide
  // under the default transform and stay apart under the identity. "[k]" looks like a header when
  // it starts a line and is ordinary text on an indented one.
  static const std::vector<std::string> names = {"a",
                                                 "A",
                                                 "b",
                                                 "Port",
                                                 "PORT",
                                                 "port",
                                                 "host name",
                                                 "x_y-z.1",
                                                 "Ä",
                                                 "ä",
                                                 "éclair",
                                                 "k#1",
                                                 "k;2",
                                                 "[k]",
                                                 "DEFAULT",
                                                 "z",
                                                 "LongerName_With.Parts",
                                                 "longername_with.parts",
                                                 "Name\xC3\x84Long"};
  static const std::vector<std::string> values = {"",   "1",     " 2 ", "a b",     "x=y:z", "; not a comment",
                                                  "\t", "%(a)s", "é€😀", "  v  \t", "[v]"};
  static const std::vector<std::string> sections = {"s", "t", "S", "DEFAULT", " s ", "two words", "ü", "s;1"};
  static const std::vector<std::string> separators = {"=", ":", " = ", " : ", "\t=\t"};
  static const std::vector<std::string> blanks = {" ", "  ", "\t", " \t"};
  static const std::vector<std::string> tails = {"", " ", " ; note", "#c", "\t# c"};
  static const std::vector<std::string> bad = {":x",    "=y",     "[",     "[abc", "[a]x",
                                               "[a] x", "k=\xff", "\xc3(", "[]"};
  // Repeating "\n" weights the choice: three in five line ends are "\n", one is "\r\n" and one is
  // "\r".
  static const std::vector<std::string> ends = {"\n", "\n", "\n", "\r\n", "\r"};
  // The vector must not be empty, as its size is the divisor. Each call draws one number from rng.
  const auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };

  std::string text;
  // From 0 to 23 lines; 0 gives the empty text.
  const int lines = static_cast<int>(rng() % 24);
  // Only a quarter of the texts may take a piece from bad. The others can still fail, through an
  // indented line that has no option before it to continue.
  const bool may_fail = rng() % 4 == 0;
  for (int i = 0; i < lines; ++i) {
    // Out of 100 lines about 15 are headers, 40 options, 15 indented text, 10 indented comments
    // and 17 blank. The last 3 are bad pieces if may_fail is set and further blank lines if not.
    const unsigned kind = rng() % 100;
    if (kind < 15) {
      text += "[" + pick(sections) + "]" + pick(tails);
    } else if (kind < 55) {
      text += pick(names);
      // One option in eight is a bare name with neither separator nor value.
      if (rng() % 8 != 0) text += pick(separators) + pick(values);
    } else if (kind < 70) {
      text += pick(blanks) + pick(names) + pick(values);
    } else if (kind < 80) {
      text += pick(blanks) + (rng() % 2 ? "# " : ";") + pick(values);
    } else if (kind < 97 || !may_fail) {
      if (rng() % 2) text += pick(blanks);
    } else {
      text += pick(bad);
    }
    // Every line but the last gets a line end; the last gets one half of the time, so texts that
    // stop in the middle of a line are covered too.
    if (i + 1 < lines || rng() % 2) text += pick(ends);
  }
  return text;
}

TEST(DirectLoading, RandomTexts) {
  // The seed is fixed, so a failing text comes up again when the test is rerun. A change to the
  // draws in random_text changes all the texts after it.
  std::mt19937 rng(20240601);
  // Built once and shared by all the texts, which works because a load leaves the parser it is
  // given unchanged.
  const std::vector<ConfigParser> parsers = parsers_under_test();
  int failures = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(rng);
    failures += !parse_string(text).has_value();
    for (const ConfigParser& cp : parsers) expect_same_as_token_path(cp, text);
    // Stops at the first text that disagrees. An ASSERT in the helper returns only from the
    // helper, so the loop has to look for the failure itself.
    if (HasFailure()) break;
  }
  // Both outcomes must be well represented for the comparison to mean something.
  EXPECT_GT(failures, 400);
  // The bounds are 10% and 90% of the 4000 texts. After an early break the count covers only the
  // texts tried so far, so the lower bound can then fail as well, merely as a consequence.
  EXPECT_LT(failures, 3600);
}

TEST(DirectLoading, FilesAndStreamsMatchTheirParseEntryPoints) {
  for (const char* name : {"simple.ini", "bom.ini", "latin1.ini", "bad_header.ini"}) {
    const fs::path path = data_dir / name;
    const CPResult<ConfigParser> direct = readfile(emptyCP(), path);
    const CPResult<CPSectionList> list = read_file(path);
    ASSERT_EQ(direct.has_value(), list.has_value()) << name;
    if (list) {
      EXPECT_TRUE(direct->content == readutil(emptyCP(), *list).content) << name;
    } else {
      EXPECT_EQ(direct.error(), list.error()) << name;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Long inputs: every path is iterative.

TEST(LongInputs, ManySections) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
  const CPResult<ConfigParser> loaded = readstring(emptyCP(), text);
  ASSERT_TRUE(loaded.has_value());
  // The 200000 sections of the text plus "DEFAULT". The parsed list below holds only what the text
  // wrote, so it has one fewer.
  EXPECT_EQ(loaded->content.size(), 200001u);
  EXPECT_EQ(get(*loaded, "s199999", "k").value(), "199999");
  const CPResult<CPSectionList> list = parse_string(text);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 200000u);
  EXPECT_TRUE(readutil(emptyCP(), *list).content == loaded->content);
  // A stray continuation line at the very end still fails, at its own line.
  const CPResult<ConfigParser> failed = readstring(emptyCP(), text + "[last]\n  x\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().data.text,
            "(string):400003:1: unexpected ((string):400003:1,EXTENSIONLINE \"x\"); expected end of input");
}

TEST(LongInputs, ManyContinuationLines) {
  std::string text = "[s]\nk = first\n";
  for (int i = 0; i < 200000; ++i) text += "  line\n";
  const CPResult<ConfigParser> loaded = readstring(emptyCP(), text);
  ASSERT_TRUE(loaded.has_value());
  const Text value = get(*loaded, "s", "k").value();
  // "first" is 5 bytes, and each continuation adds a newline and "line", 5 more, its indentation
  // being dropped: 1000005 bytes in all.
  EXPECT_EQ(value.size(), 5 + 200000 * 5u);
  // One newline for each continuation line and none at the end, since newlines join the lines
  // rather than close them.
  EXPECT_EQ(std::count(value.begin(), value.end(), '\n'), 200000);
  EXPECT_TRUE(value.starts_with("first\nline\n"));
  EXPECT_TRUE(value.ends_with("\nline"));
  const CPResult<CPSectionList> list = parse_string(text);
  ASSERT_TRUE(list.has_value());
  // The first option of the first section in the list: the token path must build the same long
  // value as the direct one.
  EXPECT_EQ((*list)[0].second[0].second, value);
}

}  // namespace
