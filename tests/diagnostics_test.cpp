// Error facts, the text rules and the diagnostics printer.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <varnelle/diagnostics.hpp>
#include <varnelle/text.hpp>
#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using namespace varnelle;
using varnelle_test::CallSite;

// The cases sit on the edges of what UTF-8 allows: F4 8F BF BF is U+10FFFF, the last code point,
// and F4 90 80 80 would be the one after it. ED B0 80 would encode a surrogate, and C1 BF is an
// overlong form of U+007F.
TEST(Utf8, ValidityFollowsTheSameRules) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xB0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));
}

TEST(Lines, LfCrLfAndLoneCrEachEndALine) {
  const std::string_view text = "one\r\ntwo\rthree\nfour";
  EXPECT_EQ(line_of(text, 1), "one");
  EXPECT_EQ(line_of(text, 2), "two");
  EXPECT_EQ(line_of(text, 3), "three");
  EXPECT_EQ(line_of(text, 4), "four");
  EXPECT_EQ(line_of(text, 5), std::nullopt);
  EXPECT_EQ(line_of("a\n", 2), std::nullopt);  // nothing after the last line end
  EXPECT_EQ(line_of("", 1), std::nullopt);
  const std::vector<TextLine> split = split_lines(text);
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(split[0].end, "\r\n");
  EXPECT_EQ(split[1].end, "\r");
  EXPECT_EQ(split[2].end, "\n");
  EXPECT_EQ(split[3].end, "");
  // CR LF counts as one end, and "four" has none, so four lines give three ends.
  EXPECT_EQ(count_line_ends(text, 0, text.size()), 3u);
  EXPECT_EQ(first_line_end(text), "\r\n");
  // A text without a line end yields "\n" as the default.
  EXPECT_EQ(first_line_end("x"), "\n");
}

TEST(Lines, TheLineIndexAgreesWithLineOf) {
  for (std::string_view text : {"one\r\ntwo\rthree\nfour", "a\n", "", "\n\n", "\r\r\n", "x"}) {
    const LineIndex index(text);
    for (int n = 0; n <= 6; ++n) EXPECT_EQ(index.line(n), line_of(text, n)) << text << " " << n;
  }
}

TEST(Columns, CountCodePointsAndOneForEachByteThatIsNotUtf8) {
  EXPECT_EQ(column_at("abc", 0), 1);
  // Offset 5 is the end of the text: two bytes, one byte and two bytes make three code points, so
  // the column is 4, one past the last.
  EXPECT_EQ(column_at("\xC3\xA9t\xC3\xA9", 5), 4);
  EXPECT_EQ(column_at("a\xFF\xFF"
                      "b",
                      3),
            4);
  // A tab is one column here, whatever width a terminal gives it.
  EXPECT_EQ(column_at("\tx", 1), 2);
  EXPECT_EQ(offset_of_column("\xC3\xA9t\xC3\xA9", 3), 3u);
  // A column past the end is clamped to the size of the text rather than refused.
  EXPECT_EQ(offset_of_column("ab", 9), 2u);
}

TEST(Bom, OneLeadingMarkIsDropped) {
  EXPECT_EQ(without_bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  // Two of the mark's three bytes are not a mark, so they stay.
  EXPECT_EQ(without_bom("\xEF\xBBx"), "\xEF\xBBx");
}

TEST(Excerpt, PutsTheCaretUnderTheColumnCountingCodePoints) {
  EXPECT_EQ(source_excerpt("[\xC3\xA9t\xC3\xA9]x", 6), "[\xC3\xA9t\xC3\xA9]x\n     ^\n");
  // Column 3 of a two-character line is the place just after it, where an error such as a missing
  // bracket is reported.
  EXPECT_EQ(source_excerpt("ab", 3), "ab\n  ^\n");  // at the line end
  EXPECT_EQ(source_excerpt("", 1), "\n^\n");
}

TEST(Excerpt, RepeatsTabsAndPadsEscapesToTheirWidth) {
  // The padding copies the tab itself instead of guessing its width, so the caret lines up at any
  // tab setting.
  EXPECT_EQ(source_excerpt("[a]\tb", 5), "[a]\tb\n   \t^\n");
  // ESC and a byte that is not UTF-8 are shown escaped, never raw.
  EXPECT_EQ(source_excerpt("a\x1b[2Jb", 6), "a\\u{1b}[2Jb\n          ^\n");
  // Column 3 is "z", but the byte before it is shown as the six characters \x{ff}, so the caret is
  // padded by 1 + 6 = 7 spaces.
  EXPECT_EQ(source_excerpt("a\xFFz", 3), "a\\x{ff}z\n       ^\n");
}

TEST(Excerpt, CutsALongLineAroundTheColumn) {
  // The line is far longer than an excerpt may be and the column lies in its middle, so text has
  // to be cut on both sides.
  const std::string line(10'000'000, 'x');
  const std::string shown = source_excerpt(line, 5'000'000);
  EXPECT_LT(shown.size(), 400u);
  const std::string ellipsis = "\xE2\x80\xA6";
  EXPECT_EQ(shown.substr(0, 3), ellipsis);
  const std::size_t end = shown.find('\n');
  // The ellipsis is three bytes but one character, so it is compared as three bytes here and
  // counts as a single space in the caret's padding below.
  EXPECT_EQ(shown.substr(end - 3, 3), ellipsis);
  // The caret stands under the 81st character shown after the leading ellipsis.
  EXPECT_EQ(shown.substr(end + 1), std::string(excerpt_reach + 1, ' ') + "^\n");
}

TEST(SafeMessage, EscapesControlsAndCutsLongQuotedLiterals) {
  EXPECT_EQ(safe_message("couldn't parse \x1b[2J"), "couldn't parse \\u{1b}[2J");
  EXPECT_EQ(safe_message("a\tb\nc\xFF"), "a\\tb\\nc\\x{ff}");
  // Escapes already spelled out in the message are left as they are; a backslash is not escaped a
  // second time.
  EXPECT_EQ(safe_message("unexpected \"\\u{1b}\"; expected \"]\""), "unexpected \"\\u{1b}\"; expected \"]\"");
  // Only the literal is shortened: the ellipsis goes inside its closing quote, and the text after
  // it is kept.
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
        // Each escape is six bytes. 33 of them make 198 bytes, and a 34th would bring the literal
        // to 204, over the limit, so it is dropped whole.
        for (int i = 0; i < 33; ++i) s += "\\u{1b}";
        return s;
      }() + "\xE2\x80\xA6\"");
  // The 3 leaves room for the bytes of the ellipsis that marks the cut.
  EXPECT_LE(safe_message(std::string(100'000, 'y')).size(), max_message_bytes + 3);
}

// ---------------------------------------------------------------------------------------
// Parse failures: the line at fault, rendered without a token dump

struct ParseCase {
  const char* name;
  std::string text;
  CPErrorCause cause;
  // Where the fault is in "f". The source name stays out of the table: g++ 12 at -O2 warns
  // of a string member of a nested aggregate in such a table as maybe used uninitialised.
  int line, column;
  std::string first_line;  // of the rendering
  CallSite where = {};
};

TEST(ParseFacts, EachFailureNamesTheLineAtFaultAndPrintsInPlainWords) {
  const ParseCase cases[] = {
      {"stray continuation after a header", "[s]\n  stray continuation\na = 1\n", CPErrorCause::unplaced_line,
       2, 3, "f:2:3: error: unexpected indented line"},
      {"the same after leading options", "x = 1\n[s]\n  stray\n", CPErrorCause::unplaced_line, 3, 3,
       "f:3:3: error: unexpected indented line"},
      {"indented first line", "  x = 1\n[s]\n", CPErrorCause::unplaced_first_line, 1, 3,
       "f:1:3: error: unexpected indented line"},
      {"tab-indented line after a blank", "[core]\n\n\tbare = false\n", CPErrorCause::unplaced_line, 3, 2,
       "f:3:2: error: unexpected indented line"},
      {"stray line without a final line end", "[s]\n\tx", CPErrorCause::unplaced_line, 2, 2,
       "f:2:2: error: unexpected indented line"},
      {"= in column 1", "[s]\n= v\n", CPErrorCause::bad_line_start, 2, 1,
       "f:2:1: error: unexpected \"=\" at the start of a line"},
      {"unclosed header", "[s]\n[open\nk = v\n", CPErrorCause::unclosed_header, 2, 6,
       "f:2:6: error: section header without its closing \"]\""},
      {"empty header", "[]\n", CPErrorCause::header_without_name, 1, 2,
       "f:1:2: error: section header without a name"},
      {"text after a header", "[a]\tb\n", CPErrorCause::text_after_header, 1, 5,
       "f:1:5: error: unexpected \"b\" after the section header"},
      {"invalid UTF-8",
       "[s]\nk = a\xFF"
       "b\n",
       CPErrorCause::invalid_utf8, 2, 6,
       "f:2:6: error: unexpected byte \"\\x{ff}\": the text is not valid UTF-8"},
      {"a 10 MB line", "[s]\n=" + std::string(10'000'000, 'x') + "\n", CPErrorCause::bad_line_start, 2, 1,
       "f:2:1: error: unexpected \"=\" at the start of a line"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.where << ": " << c.name);
    const CPResult<Document> doc = Document::parse(c.text, "f");
    ASSERT_FALSE(doc);
    const CPErrorInfo& error = doc.error();
    ASSERT_TRUE(error.facts);
    EXPECT_EQ(error.facts->cause, c.cause);
    EXPECT_EQ(error.facts->at, (CPPosition{"f", c.line, c.column}));
    ASSERT_TRUE(error.facts->syntax);
    // The text is the syntax error's rendering, as ever.
    EXPECT_EQ(error.data.text, to_string(*error.facts->syntax));
    const Text shown = render_diagnostic(error, c.text);
    EXPECT_EQ(shown.substr(0, shown.find('\n')), c.first_line);
    for (const char* dump : {"EXTENSIONLINE", "NEWSECTION", "NEWOPTION", "Error parsing config file tokens"})
      EXPECT_EQ(shown.find(dump), Text::npos) << shown;
    EXPECT_LT(shown.size(), 2000u);
    // Every entry point carries the same facts.
    const CPResult<ConfigParser> loaded = readstring(emptyCP(), c.text);
    ASSERT_FALSE(loaded);
    ASSERT_TRUE(loaded.error().facts);
    EXPECT_EQ(loaded.error().facts->cause, c.cause);
    EXPECT_EQ(loaded.error().facts->at->line, c.line);
  }
}

TEST(ParseFacts, TheRenderingShowsTheLineTheCaretAndNotes) {
  const std::string text = "[s]\n  stray continuation\na = 1\n";
  // The two forms of this error name different places. The error's own text gives 3:1, where the
  // parser's message puts the unexpected token, while the facts and the rendering give 2:3, the
  // indented text itself.
  const CPResult<CPSectionList> parsed = parse_string(text);
  ASSERT_FALSE(parsed);
  // The operator<< form stays the error's own text.
  EXPECT_EQ(to_string(parsed.error()),
            "parser: ParseError \"(string):3:1: unexpected ((string):3:1,EXTENSIONLINE \\\"stray "
            "continuation\\\"); "
            "expected end of input\"");
  EXPECT_EQ(render_diagnostic(parsed.error(), text),
            "(string):2:3: error: unexpected indented line\n"
            "  stray continuation\n"
            "  ^\n"
            "note: an indented line continues the option above it; this one follows a section header\n"
            "note: to make it an option of its own, remove its indentation\n");
  // A byte-order mark does not shift the line.
  EXPECT_EQ(render_diagnostic(parsed.error(), "\xEF\xBB\xBF" + text),
            render_diagnostic(parsed.error(), text));
  // Without the text, only the report and its notes.
  EXPECT_EQ(render_diagnostic(parsed.error()).find("  ^"), Text::npos);
}

TEST(ErrorInfo, EqualityAndOrderingLookAtDataAndLocationOnly) {
  const CPResult<CPSectionList> parsed = parse_string(": x\n");
  ASSERT_FALSE(parsed);
  const CPErrorInfo& with = parsed.error();
  // Same data and location as the parsed error, but no facts, so the comparisons below show that
  // facts take no part in them.
  const CPErrorInfo without{with.data, with.location};
  ASSERT_TRUE(with.facts);
  EXPECT_FALSE(without.facts);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with <=> without, std::strong_ordering::equal);
  // The data decides first: "a" sorts before "b" although its location "z" sorts after "a". The
  // location only breaks ties, as on the next line.
  EXPECT_LT((CPErrorInfo{NoSection("a"), "z"}), (CPErrorInfo{NoSection("b"), "a"}));
  EXPECT_LT((CPErrorInfo{NoSection("a"), "a"}), (CPErrorInfo{NoSection("a"), "b"}));
  // Copies share the facts.
  const CPErrorInfo copy = with;
  // Comparing the pointers shows that copying an error does not duplicate its facts.
  EXPECT_EQ(copy.facts.get(), with.facts.get());
  // One pointer more than the kind, its text and the location.
  static_assert(sizeof(CPFactsRef) == sizeof(void*));
}

TEST(ResultAccess, ValueOfATemporaryOutlivesARangeFor) {
  // Run under AddressSanitizer: a reference into the temporary would be read after its end.
  const ConfigParser cp = readstring(emptyCP(), "[s]\na = 1\nb = 2\nc = 3\n").value();
  std::vector<Text> seen;
  // The range-for extends the life of the vector that value() returns, but not that of the result
  // it was called on. A reference into that result would dangle in the loop body, so value() on a
  // temporary has to return by value.
  for (const Text& name : options(cp, "s").value()) seen.push_back(name);
  EXPECT_EQ(seen, (std::vector<Text>{"a", "b", "c"}));
  Text message;
  for (char c : options(cp, "nosuch").error().data.text) message += c;
  EXPECT_EQ(message, "nosuch");
  // decltype of a call gives its exact return type, so a change to returning a reference fails to
  // compile here, with or without a sanitizer.
  static_assert(std::is_same_v<decltype(options(cp, "s").value()), std::vector<Text>>);
  static_assert(std::is_same_v<decltype(options(cp, "s").error()), CPErrorInfo>);
}

// ---------------------------------------------------------------------------------------
// Values: interpolation and conversion, located in a document

const char* const interp_text =
    "[DEFAULT]\n"
    "home = /u\n"
    "[paths]\n"
    "base = /srv\n"
    "data =   %(base)s/%(missing)s\n"
    "wrap = [%(data)s]\n"
    "self = x %(self)s\n"
    "loop_a = %(loop_b)s\n"
    "loop_b = %(loop_a)s\n"
    "lone = 50% off\n"
    "multi = first\n"
    "  second %(nothing)s\n"
    "port = eighty\n";

// Reading "wrap" leads to "data", whose reference to "missing" fails. The chain lists the values
// from the one asked for down to the one at fault, each with the place of its reference counted
// inside that value. The document then turns such a place into a file position.
TEST(ValueFacts, InterpolationNamesTheChainAndThePlaceInEachValue) {
  const Document doc = Document::parse(interp_text, "app.ini").value();
  const ConfigParser& cp = doc.parser();
  const CPResult<Text> wrap = interpolatingAccess(5, cp, "paths", "wrap");
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().data.text, "unresolvable interpolation reference to \"missing\"");
  const CPErrorFacts& facts = *wrap.error().facts;
  EXPECT_EQ(facts.cause, CPErrorCause::interpolation_unresolved);
  EXPECT_EQ(facts.reference, "missing");
  EXPECT_EQ(facts.option, "wrap");
  ASSERT_EQ(facts.chain.size(), 2u);
  // Counted within the value "[%(data)s]", where the reference follows the bracket, and not within
  // the line of the file.
  EXPECT_EQ(facts.chain[0], (CPValueSpot{"paths", "wrap", {"paths/wrap", 1, 2}}));
  EXPECT_EQ(facts.chain[1], (CPValueSpot{"paths", "data", {"paths/data", 1, 10}}));
  // In the file: the reference "%(missing)s" on line 5, after "data =   " and "%(base)s/".
  EXPECT_EQ(doc.locate(wrap.error()), (CPPosition{"app.ini", 5, 19}));
  // The value starts at column 10 of its line and the failing reference at column 10 of the value,
  // which gives 10 + 10 - 1 = 19 in the file.
  EXPECT_EQ(doc.value_origin("paths", "data"), (CPPosition{"app.ini", 5, 10}));
  // The headline and excerpt show the innermost value, where the reference fails; the outer step
  // of the chain becomes a note with its own position, 6:9.
  EXPECT_EQ(render_diagnostic(wrap.error(), doc),
            "app.ini:5:19: error: cannot expand (paths/wrap): no option \"missing\" for the reference in "
            "(paths/data)\n"
            "data =   %(base)s/%(missing)s\n"
            "                  ^\n"
            "note: references are looked up in section \"paths\", then in DEFAULT\n"
            "app.ini:6:9: note: the value of (paths/wrap) refers to \"data\"\n");
}

// A chain of 1000 values, l0 naming l1 and so on, l999 naming a missing option: the facts
// keep the chain's two ends and the count left out, and the report numbers the references
// as the whole chain does.
TEST(ValueFacts, ALongChainKeepsItsEnds) {
  Text text = "[s]\n";
  for (int i = 0; i < 1000; ++i) {
    text += "l" + std::to_string(i) + " = %(" + (i + 1 < 1000 ? "l" + std::to_string(i + 1) : Text("gone")) +
            ")s\n";
  }
  const Document doc = Document::parse(text, "long.ini").value();
  const CPResult<Text> r = interpolatingAccess(2000, doc.parser(), "s", "l0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().data.text, "unresolvable interpolation reference to \"gone\"");
  const CPErrorFacts& facts = *r.error().facts;
  ASSERT_EQ(facts.chain.size(), 2 * chain_kept_each_end);
  EXPECT_EQ(facts.chain_omitted, 1000 - 2 * chain_kept_each_end);
  for (std::size_t i = 0; i < facts.chain.size(); ++i) {
    const std::size_t g = i < chain_kept_each_end ? i : i + facts.chain_omitted;
    const Text name = "l" + std::to_string(g);
    EXPECT_EQ(facts.chain[i], (CPValueSpot{"s", name, {"s/" + name, 1, 1}})) << i;
  }
  EXPECT_EQ(doc.locate(r.error()), (CPPosition{"long.ini", 1001, 8}));
  const Text rendered = render_diagnostic(r.error(), doc);
  EXPECT_EQ(rendered,
            "long.ini:1001:8: error: cannot expand (s/l0): no option \"gone\" for the reference in (s/l999)\n"
            "l999 = %(gone)s\n"
            "       ^\n"
            "note: references are looked up in section \"s\", then in DEFAULT\n"
            "long.ini:2:6: note: the value of (s/l0) refers to \"l1\"\n"
            "long.ini:3:6: note: the value of (s/l1) refers to \"l2\"\n"
            "long.ini:4:6: note: the value of (s/l2) refers to \"l3\"\n"
            "note: ... 993 more references ...\n"
            "long.ini:998:8: note: the value of (s/l996) refers to \"l997\"\n"
            "long.ini:999:8: note: the value of (s/l997) refers to \"l998\"\n"
            "long.ini:1000:8: note: the value of (s/l998) refers to \"l999\"\n");
  // The same facts with the whole chain print the same report.
  CPErrorFacts whole = facts;
  whole.chain_omitted = 0;
  whole.chain.clear();
  for (int i = 0; i < 1000; ++i) {
    const Text name = "l" + std::to_string(i);
    whole.chain.push_back(CPValueSpot{"s", name, {"s/" + name, 1, 1}});
  }
  const CPErrorInfo with_whole{r.error().data, r.error().location, CPFactsRef::make(std::move(whole))};
  EXPECT_EQ(render_diagnostic(with_whole, doc), rendered);
  // Facts built by hand that count a gap their short chain cannot have are read as a whole
  // chain, never past its end.
  CPErrorFacts odd = facts;
  odd.chain.resize(2);
  odd.chain_omitted = 5000;
  const CPErrorInfo with_odd{r.error().data, r.error().location, CPFactsRef::make(std::move(odd))};
  EXPECT_NE(render_diagnostic(with_odd, doc).find("note: the value of (s/l0) refers to \"l1\"\n"),
            Text::npos);
}

struct InterpCase {
  const char* option;
  CPErrorCause cause;
  int line, column;  // in app.ini (kept out of a nested aggregate, as in ParseCase)
  std::string message;
  CallSite where = {};
};

TEST(ValueFacts, EachInterpolationFailureSaysWhatItIs) {
  const Document doc = Document::parse(interp_text, "app.ini").value();
  const InterpCase cases[] = {
      {"self", CPErrorCause::interpolation_cycle, 7, 10,
       "cannot expand (paths/self): the value of (paths/self) refers to itself"},
      {"loop_a", CPErrorCause::interpolation_cycle, 9, 10,
       "cannot expand (paths/loop_a): the reference to \"loop_a\" leads back to a value being expanded"},
      {"lone", CPErrorCause::interpolation_syntax, 10, 11,
       "cannot expand (paths/lone): malformed \"%\" in the value of (paths/lone)"},
      {"multi", CPErrorCause::interpolation_unresolved, 12, 10,
       "cannot expand (paths/multi): no option \"nothing\" for the reference in (paths/multi)"},
  };
  for (const InterpCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.where << ": " << c.option);
    const CPResult<Text> r = interpolatingAccess(20, doc.parser(), "paths", c.option);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().facts);
    EXPECT_EQ(r.error().facts->cause, c.cause);
    const CPPosition at{"app.ini", c.line, c.column};
    EXPECT_EQ(doc.locate(r.error()), at);
    const DiagnosticView view = diagnose(r.error(), &doc);
    EXPECT_EQ(view.message, c.message);
    EXPECT_EQ(view.position, at);
  }
  // The texts are those of the interpolation rules, whatever the facts.
  EXPECT_EQ(interpolatingAccess(20, doc.parser(), "paths", "self").error().data.text,
            "maximum interpolation depth exceeded");
  const CPResult<Text> shallow = interpolatingAccess(0, doc.parser(), "paths", "base");
  EXPECT_EQ(shallow.error().facts->cause, CPErrorCause::interpolation_depth);
  const CPResult<Text> bound = interpolatingAccess(5, 3, doc.parser(), "paths", "base");
  EXPECT_EQ(bound.error().facts->cause, CPErrorCause::interpolation_bound);
  EXPECT_EQ(bound.error().facts->bound, 3u);
  EXPECT_TRUE(is_interpolation_bound_error(bound.error()));
}

TEST(ValueFacts, ATypedReadIsLocatedAtItsValue) {
  const Document doc = Document::parse(interp_text, "app.ini").value();
  // The file has "port"; the lookup finds it under "Port" too, and the message repeats the
  // spelling that was asked for.
  const CPResult<int> port = get<int>(doc.parser(), "paths", "Port");
  ASSERT_FALSE(port);
  // Equality ignores the facts, so the cause and the value are checked separately below.
  EXPECT_EQ(port.error(),
            (CPErrorInfo{ParseError("couldn't parse value eighty from (paths/Port)"), "genericget"}));
  EXPECT_EQ(port.error().facts->cause, CPErrorCause::conversion);
  EXPECT_EQ(port.error().facts->value, "eighty");
  EXPECT_EQ(doc.locate(port.error()), (CPPosition{"app.ini", 13, 8}));
  // Through the DEFAULT fallback, the definition in DEFAULT.
  const CPResult<bool> home = get<bool>(doc.parser(), "paths", "home");
  ASSERT_FALSE(home);
  // The message still names (paths/home), the option that was asked for, while the position is
  // that of the definition that supplied the value.
  EXPECT_EQ(doc.locate(home.error()), (CPPosition{"app.ini", 2, 8}));
  EXPECT_EQ(
      render_diagnostic(home.error(), doc),
      "app.ini:2:8: error: couldn't parse bool /u from (paths/home)\n"
      "home = /u\n"
      "       ^\n"
      "note: a boolean is one of 1, yes, on, enabled, true, 0, no, off, disabled, false, in any case\n");
}

TEST(ValueOrigin, TheValuesOwnColumn) {
  const Document doc =
      Document::parse("[s]\nk:v\nname  =  \xC3\xA9t\xC3\xA9\nflag\nempty =\nm = a\n  # c\n\tb\n", "f")
          .value();
  // The origin is the first character after the separator and any blanks: column 3 for "k:v", and
  // column 10 for "name", with two blanks on each side of its equals sign.
  EXPECT_EQ(doc.value_origin("s", "k"), (CPPosition{"f", 2, 3}));
  EXPECT_EQ(doc.value_origin("s", "name"), (CPPosition{"f", 3, 10}));
  // An option without a separator, or with nothing after it, still has an origin: the column just
  // past the end of its line, 5 for "flag" and 8 for "empty =".
  EXPECT_EQ(doc.value_origin("s", "flag"), (CPPosition{"f", 4, 5}));
  EXPECT_EQ(doc.value_origin("s", "empty"), (CPPosition{"f", 5, 8}));
  EXPECT_EQ(doc.value_origin("s", "nosuch"), std::nullopt);
  // Line 2 of the value is the continuation line, past the comment line between.
  EXPECT_EQ(doc.locate("s", "m", CPPosition{{}, 2, 1}), (CPPosition{"f", 8, 2}));
  // The value of "m" has two lines, "a" and "b", so there is no third to locate; the comment line
  // between them does not count.
  EXPECT_EQ(doc.locate("s", "m", CPPosition{{}, 3, 1}), std::nullopt);
  // On the value's first line the columns add up from its origin: 10 + 3 - 1 = 12, counted in code
  // points and not in bytes.
  EXPECT_EQ(doc.locate("s", "name", CPPosition{{}, 1, 3}), (CPPosition{"f", 3, 12}));
}

// ---------------------------------------------------------------------------------------
// What can be written

TEST(Writable, NamesAndValuesSayWhyNot) {
  // An empty string means there is no problem; otherwise the result is the reason in words.
  EXPECT_EQ(section_name_problem("ok name"), "");
  EXPECT_EQ(section_name_problem("a]b"), "the section name holds a closing bracket or a line end");
  EXPECT_EQ(option_name_problem("#k"), "the option name starts with a comment character or a bracket");
  EXPECT_EQ(option_name_problem("a=b"), "the option name holds a separator or a line end");
  // Indentation on a continuation line is not part of the value when it is read, so the blank
  // before "b" would be lost on the way back.
  EXPECT_EQ(value_problem("a\n b"), "line 2 of the value has blanks at an end");
  EXPECT_EQ(value_problem("a\nb"), "");
  // The transform in emptyCP() lower-cases names, while a default-constructed one leaves them as
  // they are.
  EXPECT_EQ(transform_option_name(emptyCP().optionxform, "HostName"), "hostname");
  EXPECT_EQ(transform_option_name(CPOptionXform{}, "HostName"), "HostName");
}

TEST(Report, AViewPrintsAsTheLibrarysErrorsDo) {
  // The view is built by hand, without an error behind it: a warning with an escape character in
  // its message, one note without a position and one placed in another file.
  const DiagnosticView view{Severity::warning,
                            CPPosition{"f", 1, 3},
                            "something \x1b[31m odd",
                            {{std::nullopt, "plain note"}, {CPPosition{"g", 4, 1}, "placed note"}}};
  EXPECT_EQ(
      render_diagnostic(view, "ab\tc\n"),
      "f:1:3: warning: something \\u{1b}[31m odd\nab\tc\n  ^\nnote: plain note\ng:4:1: note: placed note\n");
  // Passing a prepared LineIndex must print the same as passing the text.
  EXPECT_EQ(render_diagnostic(view, LineIndex("ab\tc\n")), render_diagnostic(view, "ab\tc\n"));
  // An error without facts prints its own text.
  EXPECT_EQ(render_diagnostic(CPErrorInfo{NoSection("web"), "options"}),
            "error: options: NoSection \"web\"\n");
}

}  // namespace
