// Tests of the parser value, the error model, quoted literals and Result.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <compare>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
using namespace std::string_literals;

// The 0.1.0 spellings of the shared constants still compile, as deprecated aliases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(DEFAULT_SECTION == default_section && default_section == "DEFAULT");
// The second half pins the text itself, so changing both spellings together would still stop the
// build.
static_assert(END_OF_INPUT == end_of_input && end_of_input == "end of input");
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------
// emptyCP

TEST(EmptyCP, Fields) {
  const ConfigParser cp = emptyCP();
  // An ASSERT rather than an EXPECT, because the next lines dereference begin(), which an empty
  // map does not allow.
  ASSERT_EQ(cp.content.size(), 1u);
  EXPECT_EQ(cp.content.begin()->first, "DEFAULT");
  EXPECT_TRUE(cp.content.begin()->second.empty());
  EXPECT_TRUE(cp.usedefault);

  using Accessor = CPResult<Text> (*)(const ConfigParser&, std::string_view, std::string_view);
  // target returns null unless the std::function holds exactly this pointer type, so Accessor must
  // match the signature of both functions to the letter. The ASSERT ends the test before the null
  // pointer would be dereferenced.
  ASSERT_NE(cp.accessfunc.target<Accessor>(), nullptr);
  EXPECT_EQ(*cp.accessfunc.target<Accessor>(), &simpleAccess);
  ASSERT_NE(cp.defaulthandler.target<Accessor>(), nullptr);
  EXPECT_EQ(*cp.defaulthandler.target<Accessor>(), &defdefaulthandler);

  // Calling an empty std::function throws std::bad_function_call, so the test stops here if no
  // transform is set.
  ASSERT_TRUE(cp.optionxform);
  EXPECT_EQ(cp.optionxform("HostName"), "hostname");
  EXPECT_EQ(cp.optionxform("host_name-2"), "host_name-2");
  // The input is one code point in two bytes, U+00C4 becoming U+00E4, so lowering each byte by
  // ASCII rules would leave it unchanged.
  EXPECT_EQ(cp.optionxform("\xC3\x84"), "\xC3\xA4");  // Ä to ä
  EXPECT_EQ(cp.optionxform(""), "");
}

TEST(EmptyCP, EveryCallGivesAFreshEqualValue) {
  ConfigParser a = emptyCP();
  const ConfigParser b = emptyCP();
  // The result of set is assigned back to a. Afterwards b, made before the change, must still have
  // its single section, and a value made after the change must equal b; a map shared between calls
  // would fail one of the two.
  a.content = a.content.set("extra", CPOptionMap());
  EXPECT_EQ(b.content.size(), 1u);
  EXPECT_TRUE(emptyCP().content == b.content);
}

// ---------------------------------------------------------------------------------------
// Error kinds: builders, equality, ordering

TEST(CPErrorData, BuildersSetKindAndText) {
  const std::array<std::pair<CPErrorData, CPErrorKind>, 6> built = {{
      {ParseError("p"), CPErrorKind::ParseError},
      {SectionAlreadyExists("s"), CPErrorKind::SectionAlreadyExists},
      {NoSection("n"), CPErrorKind::NoSection},
      {NoOption("o"), CPErrorKind::NoOption},
      {OtherProblem("x"), CPErrorKind::OtherProblem},
      {InterpolationError("i"), CPErrorKind::InterpolationError},
  }};
  // Runs parallel to the table above: texts[i] is the argument given to the builder in built[i],
  // so a new row needs an entry at the same position here.
  const std::string_view texts[] = {"p", "s", "n", "o", "x", "i"};
  for (std::size_t i = 0; i < built.size(); ++i) {
    EXPECT_EQ(built[i].first.kind, built[i].second);
    EXPECT_EQ(built[i].first.text, texts[i]);
  }
}

TEST(CPErrorData, KindNamesAreThoseOfTheRendering) {
  for (const CPErrorData& e : {ParseError("t"), SectionAlreadyExists("t"), NoSection("t"), NoOption("t"),
                               OtherProblem("t"), InterpolationError("t")}) {
    // For ParseError("t") both sides are ParseError "t". This ties the rendering to kind_name
    // without spelling out the names.
    EXPECT_EQ(to_string(e), Text(kind_name(e.kind)) + " \"t\"");
  }
  // The loop would still pass if a name were misspelt in the one place both sides draw on, so one
  // name is checked against a literal.
  EXPECT_EQ(kind_name(CPErrorKind::SectionAlreadyExists), "SectionAlreadyExists");
}

TEST(CPErrorData, OrderedByKindFirstWhateverTheTexts) {
  // Texts run against the kind order, so a comparison that looked at the text first
  // would get every pair wrong.
  const std::vector<CPErrorData> ascending = {ParseError("zz"),  SectionAlreadyExists("z"),
                                              NoSection("y"),    NoOption("b"),
                                              OtherProblem("a"), InterpolationError("")};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // The expected order comes from the positions alone. With i = 0 and j = 5 it is less,
      // although the text "zz" sorts after the empty one.
      const auto expected = i < j   ? std::strong_ordering::less
                            : i > j ? std::strong_ordering::greater
                                    : std::strong_ordering::equal;
      EXPECT_EQ(ascending[i] <=> ascending[j], expected) << i << " vs " << j;
      // C++ never derives == from <=>, so the two could disagree and each is checked for every
      // pair, including an element with itself.
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " vs " << j;
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;
    }
  }
}

TEST(CPErrorData, WithinAKindOrderedByText) {
  struct Case {
    std::string a, b;
  };
  // Each pair in ascending text order: code-point order, a proper prefix first, bytes
  // compared unsigned so that non-ASCII follows ASCII.
  const Case cases[] = {
      {"a", "b"},          {"", "a"},         {"a", "ab"},          {"Z", "a"},
      {"DEFAULT", "Zeta"}, {"Zeta", "alpha"}, {"\x7f", "\xC3\x84"}, {"\xC3\x84", "\xE2\x82\xAC"},
      {"a\0"s, "a\1"s},    {"a", "a\0"s},
  };
  // The pair "\x7f" and "\xC3\x84" catches signed comparison, where 0xC3 counts as -61 and would
  // sort before 0x7f. The s suffix on the pairs with a NUL keeps that byte; a plain literal
  // converted to std::string would end before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " < " + testing::PrintToString(c.b));
    // The braced list deduces one function pointer type, so it compiles only while all six
    // builders share a signature and none is overloaded.
    for (auto make :
         {&ParseError, &SectionAlreadyExists, &NoSection, &NoOption, &OtherProblem, &InterpolationError}) {
      EXPECT_EQ(make(c.a) <=> make(c.b), std::strong_ordering::less);
      EXPECT_EQ(make(c.b) <=> make(c.a), std::strong_ordering::greater);
      EXPECT_EQ(make(c.a) <=> make(c.a), std::strong_ordering::equal);
      EXPECT_NE(make(c.a), make(c.b));
    }
  }
  // Equality needs both parts to match: the same text under another kind is a different error.
  EXPECT_EQ(NoOption("x"), NoOption("x"));
  EXPECT_NE(NoOption("x"), NoSection("x"));
}

// ---------------------------------------------------------------------------------------
// Rendering

TEST(CPErrorData, RenderingOfEveryKind) {
  struct Case {
    CPErrorData error;
    std::string_view at0;
  };
  const Case cases[] = {
      {ParseError("bad"), R"(ParseError "bad")"},
      {SectionAlreadyExists("web"), R"(SectionAlreadyExists "web")"},
      {NoSection("web"), R"(NoSection "web")"},
      {NoOption("port"), R"(NoOption "port")"},
      {OtherProblem(""), R"(OtherProblem "")"},
      {InterpolationError("loop"), R"(InterpolationError "loop")"},
      {ParseError("say \"hi\"\\"), R"(ParseError "say \"hi\"\\")"},
      {NoSection("a\nb\t\xC3\x84"), R"(NoSection "a\nb\t\u{c4}")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.at0);
    EXPECT_EQ(to_string(c.error, 0), c.at0);
    // 10 and 11 sit on either side of the switch to parentheses, so an off-by-one in the
    // comparison fails here or two lines below.
    EXPECT_EQ(to_string(c.error, 10), c.at0);
    EXPECT_EQ(to_string(c.error, -3), c.at0);
    EXPECT_EQ(to_string(c.error, 11), "(" + std::string(c.at0) + ")");
    EXPECT_EQ(to_string(c.error, 12), "(" + std::string(c.at0) + ")");
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.at0);
  }
  // 12 letters of the kind name, a space and two quotes make 15, with nothing added for the empty
  // text.
  EXPECT_EQ(to_string(OtherProblem("")).size(), 15u);
}

TEST(CPErrorData, RenderingOfSequences) {
  EXPECT_EQ(to_string(std::span<const CPErrorData>()), "[]");
  const std::vector<CPErrorData> one = {NoSection("a")};
  EXPECT_EQ(to_string(std::span<const CPErrorData>(one)), R"([NoSection "a"])");
  // The comma inside "b,c" must stay within its quotes, while the commas between elements are
  // written without a space.
  const std::vector<CPErrorData> three = {NoSection("a"), NoOption("b,c"), OtherProblem("")};
  EXPECT_EQ(to_string(three), R"([NoSection "a",NoOption "b,c",OtherProblem ""])");  // a vector converts
}

// The trace lasts until the function returns, so a failing EXPECT_EQ reports the caller's line.
// Inputs holding a NUL must be passed as std::string, since a literal converted to string_view
// ends at its first NUL.
void expect_quoted(std::string_view text, std::string_view expected, CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << where);
  EXPECT_EQ(quoted(text), expected);
}

TEST(Quoted, Table) {
  expect_quoted("", R"("")");
  expect_quoted("plain text ~!", R"("plain text ~!")");
  expect_quoted("\"", R"("\"")");
  expect_quoted("\\", R"("\\")");
  expect_quoted("a\\\"b", R"("a\\\"b")");
  expect_quoted("\n\r\t", R"("\n\r\t")");
  // Other controls: lower-case hex without leading zeros.
  expect_quoted("\0"s, R"("\u{0}")");
  expect_quoted("\x01\x1f", R"("\u{1}\u{1f}")");
  // Vertical tab and form feed have short escapes in C++, but here they take the hex form; of the
  // control characters tested, newline, carriage return and tab are the ones with a letter.
  expect_quoted("\x0b\x0c", R"("\u{b}\u{c}")");
  // 0x7f comes directly after '~' (0x7e), the last printable character, and is escaped like a
  // control.
  expect_quoted("\x7f", R"("\u{7f}")");
  expect_quoted(" ~", R"(" ~")");  // both ends of printable ASCII stay
  // Non-ASCII, one escape per code point whatever its length in bytes.
  expect_quoted("\xC2\x80", R"("\u{80}")");
  expect_quoted("\xC3\xA4x", R"("\u{e4}x")");
  // The three bytes carry the bits 0x2, 0x02 and 0x2c, which give 0x2000 + 0x80 + 0x2c = 0x20ac.
  expect_quoted("\xE2\x82\xAC", R"("\u{20ac}")");
  expect_quoted("\xEF\xBB\xBF", R"("\u{feff}")");
  expect_quoted("\xF0\x9F\x98\x80", R"("\u{1f600}")");
  expect_quoted("\xF4\x8F\xBF\xBF", R"("\u{10ffff}")");
  // Bytes that are not UTF-8, one escape per byte.
  expect_quoted("\xff", R"("\x{ff}")");
  expect_quoted("\x80", R"("\x{80}")");
  expect_quoted("\xC3", R"("\x{c3}")");                                // truncated
  // Only the lead byte is given up: the z that broke the sequence is read again and comes out as
  // itself.
  expect_quoted("\xC3z", R"("\x{c3}z")");                              // bad continuation
  expect_quoted("\xC0\x80", R"("\x{c0}\x{80}")");                      // overlong NUL
  // Decoded by bit pattern alone this would be U+D800, which UTF-8 does not permit. Each of the
  // three bytes is then invalid by itself and gets its own escape.
  expect_quoted("\xED\xA0\x80", R"("\x{ed}\x{a0}\x{80}")");            // surrogate
  // The bits add up to 0x110000, one past the largest code point, which the U+10FFFF case above
  // still accepts.
  expect_quoted("\xF4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")");  // above U+10FFFF
  expect_quoted("\xE2\x82", R"("\x{e2}\x{82}")");
}

// ---------------------------------------------------------------------------------------
// Generic errors, formatSO, CPErrorInfo

TEST(CPErrorInfo, GenericConstructors) {
  EXPECT_EQ(noMsg(), (CPErrorInfo{OtherProblem(""), ""}));
  EXPECT_EQ(strMsg("boom"), (CPErrorInfo{OtherProblem("boom"), ""}));
  EXPECT_EQ(strMsg("a\0b"s), (CPErrorInfo{OtherProblem("a\0b"s), ""}));
  // The second member, the location, takes part in equality too, so the same error with a
  // different location is not equal.
  EXPECT_NE(strMsg(""), (CPErrorInfo{OtherProblem(""), "x"}));
  EXPECT_EQ(strMsg(""), noMsg());
}

TEST(FormatSO, CopiesBothNamesUnchanged) {
  EXPECT_EQ(formatSO("s", "o"), "(s/o)");
  EXPECT_EQ(formatSO("", ""), "(/)");
  // Separators inside the names are not escaped, so the result cannot be split back into its two
  // names reliably.
  EXPECT_EQ(formatSO("a/b", "c)d"), "(a/b/c)d)");
  EXPECT_EQ(formatSO("S p", " Key "), "(S p/ Key )");
  // The expected literal needs the s suffix as well, or it would end after the opening
  // parenthesis.
  EXPECT_EQ(formatSO("\0"s, "\xff"), "(\0/\xff)"s);
}

TEST(CPErrorInfo, Rendering) {
  const CPErrorInfo located{NoSection("web"), "get (web/host)"};
  EXPECT_EQ(to_string(located), R"(get (web/host): NoSection "web")");
  // strMsg leaves the location empty, and then the colon and space are left out along with it.
  EXPECT_EQ(to_string(strMsg("boom")), R"(OtherProblem "boom")");
  std::ostringstream out;
  out << located;
  EXPECT_EQ(out.str(), R"(get (web/host): NoSection "web")");
  EXPECT_EQ(located, (CPErrorInfo{NoSection("web"), "get (web/host)"}));
  EXPECT_NE(located, (CPErrorInfo{NoSection("web"), "get (web/Host)"}));
  EXPECT_NE(located, (CPErrorInfo{NoOption("web"), "get (web/host)"}));
}

// ---------------------------------------------------------------------------------------
// Result

const CPErrorInfo boom_error{OtherProblem("boom"), "here"};

TEST(Result, HoldsAValueOrAnError) {
  const CPResult<int> ok = 42;
  const CPResult<int> bad = Failure{boom_error};
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(ok.value(), 42);
  EXPECT_EQ(*ok, 42);
  EXPECT_FALSE(bad.has_value());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error(), boom_error);
  EXPECT_THROW((void)bad.value(), BadResultAccess);
  // The same access through a temporary, caught as the base class, so handlers for
  // std::logic_error see it as well.
  EXPECT_THROW((void)CPResult<int>(Failure{boom_error}).value(), std::logic_error);
  static_assert(std::is_base_of_v<std::logic_error, BadResultAccess>);
  // A Result must start out with a value or an error; there is no empty state to construct by
  // default.
  static_assert(!std::is_default_constructible_v<CPResult<int>>);

  const CPResult<Text> text = Text("abc");
  EXPECT_EQ(text->size(), 3u);
  CPResult<Text> mutable_text = Text("abc");
  mutable_text->push_back('d');
  *mutable_text += "e";
  EXPECT_EQ(mutable_text.value(), "abcde");
}

TEST(Result, ValueOr) {
  const CPResult<int> ok = 1;
  const CPResult<int> bad = Failure{boom_error};
  EXPECT_EQ(ok.value_or(7), 1);
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_EQ(CPResult<Text>(Failure{boom_error}).value_or("fallback"), "fallback");
  EXPECT_EQ(CPResult<Text>(Text("v")).value_or("fallback"), "v");
}

TEST(Result, AndThenTransformOrElse) {
  const CPResult<int> ok = 20;
  const CPResult<int> bad = Failure{boom_error};
  const CPErrorInfo other{NoOption("x"), "there"};
  auto half = [](int v) -> CPResult<int> {
    if (v % 2) return Failure{CPErrorInfo{ParseError("odd"), "half"}};
    return v / 2;
  };
  EXPECT_EQ(ok.and_then(half), CPResult<int>(10));
  // 20 becomes 10, then 5, and the third call finds 5 odd and returns its own error, which
  // replaces the value.
  EXPECT_EQ(ok.and_then(half).and_then(half).and_then(half).error(),
            (CPErrorInfo{ParseError("odd"), "half"}));
  EXPECT_EQ(bad.and_then(half).error(), boom_error);  // f never runs

  int calls = 0;
  auto show = [&calls](int v) {
    ++calls;
    return std::to_string(v);
  };
  const CPResult<Text> shown = ok.transform(show);
  EXPECT_EQ(shown.value(), "20");
  EXPECT_EQ(bad.transform(show).error(), boom_error);
  // transform ran on a value and on an error, so a count of one shows that the function is skipped
  // for the error.
  EXPECT_EQ(calls, 1);

  // Turns one kind of error into a value and hands the others back, so the checks below cover
  // recovery, an error passed on and a value left alone.
  auto recover = [](const CPErrorInfo& e) -> CPResult<int> {
    if (e.data.kind == CPErrorKind::OtherProblem) return -1;
    return Failure{e};
  };
  EXPECT_EQ(bad.or_else(recover).value(), -1);
  EXPECT_EQ(CPResult<int>(Failure{other}).or_else(recover).error(), other);
  EXPECT_EQ(ok.or_else(recover).value(), 20);
}

// A unique_ptr cannot be copied, so these lines compile only while the members called on an rvalue
// move the value out. A copy anywhere on that path is a build error rather than a failed check.
TEST(Result, RvalueMembersMoveMoveOnlyValues) {
  using P = std::unique_ptr<int>;
  CPResult<P> r = std::make_unique<int>(5);
  CPResult<int> deref = std::move(r).and_then([](P p) -> CPResult<int> { return *p; });
  EXPECT_EQ(deref.value(), 5);
  CPResult<P> s = std::make_unique<int>(6);
  CPResult<int> mapped = std::move(s).transform([](P p) { return *p + 1; });
  EXPECT_EQ(mapped.value(), 7);
  CPResult<P> t = std::make_unique<int>(8);
  P taken = std::move(t).value();
  EXPECT_EQ(*taken, 8);
  CPResult<P> u = Failure{boom_error};
  CPErrorInfo e = std::move(u).error();
  EXPECT_EQ(e, boom_error);
  CPResult<P> w = Failure{boom_error};
  // The star applies to the pointer that value_or returns, a temporary that lives until the end of
  // the full expression.
  EXPECT_EQ(*std::move(w).value_or(std::make_unique<int>(9)), 9);
}

TEST(Result, Equality) {
  EXPECT_EQ(CPResult<int>(1), CPResult<int>(1));
  EXPECT_NE(CPResult<int>(1), CPResult<int>(2));
  EXPECT_EQ(CPResult<int>(Failure{boom_error}), CPResult<int>(Failure{boom_error}));
  EXPECT_NE(CPResult<int>(Failure{boom_error}), CPResult<int>(Failure{noMsg()}));
  // A value never equals an error, and the next line checks the same pair with the operands
  // swapped.
  EXPECT_NE(CPResult<int>(1), CPResult<int>(Failure{boom_error}));
  EXPECT_NE(CPResult<int>(Failure{boom_error}), CPResult<int>(1));
}

}  // namespace
