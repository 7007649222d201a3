// Tests of the interpolation grammar and of interpolatingAccess.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/diagnostics.hpp>
#include <varnelle/document.hpp>
#include <varnelle/monadic.hpp>
#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;

constexpr std::string_view depth_exceeded = "maximum interpolation depth exceeded";

// A result as one line, so a failed comparison shows both sides in full.
Text show(const CPResult<Text>& r) {
  if (r) return "value " + varnelle::quoted(*r);
  return "error " + to_string(r.error().data) + " at " + varnelle::quoted(r.error().location);
}

Text show(const Result<Text, CPSyntaxError>& r) {
  if (r) return "value " + varnelle::quoted(*r);
  const CPSyntaxError& e = r.error();
  Text out = "syntax error at " + e.position.source + ":" + std::to_string(e.position.line) + ":" +
             std::to_string(e.position.column) + " unexpected " + (e.unexpected ? *e.unexpected : "(none)") +
             " expected [";
  for (const Text& x : e.expected) out += x + "|";
  out += "] messages [";
  for (const Text& m : e.messages) out += m + "|";
  return out + "]";
}

CPResult<Text> value(Text text) {
  return text;
}
CPResult<Text> interp_error(Text message) {
  return Failure{CPErrorInfo{InterpolationError(std::move(message)), "interpolatingAccess"}};
}
CPResult<Text> depth_error() {
  return interp_error(Text(depth_exceeded));
}
CPResult<Text> unresolvable(std::string_view name) {
  return interp_error("unresolvable interpolation reference to \"" + Text(name) + "\"");
}
CPResult<Text> size_error(std::size_t max_bytes) {
  return interp_error("interpolation result exceeds " + std::to_string(max_bytes) + " bytes");
}

ConfigParser with_content(ConfigParser cp, CPContent content) {
  cp.content = std::move(content);
  return cp;
}

// The parser of the worked cases: lower-casing names, usedefault on.
ConfigParser paths_parser() {
  return with_content(emptyCP(), CPContent{
                                     {"DEFAULT", CPOptionMap{{"home", "/u"}, {"tmp", "%(base)s/tmp"}}},
                                     {"paths",
                                      CPOptionMap{
                                          {"base", "/srv"},
                                          {"data", "%(base)s/data"},
                                          {"deep", "%(data)s/x"},
                                          {"up", "%(BASE)s/up"},
                                          {"cfg", "%(home)s/cfg"},
                                          {"pct", "100%%"},
                                          {"pctref", "%(pct)s!"},
                                          {"bad", "%(nosuch)s"},
                                          {"wrap", "[%(bad)s]"},
                                          {"self", "%(self)s"},
                                          {"lone", "50% off"},
                                          {"open", "%(base"},
                                          {"empty", "%()s"},
                                          {"short", "%(base)x"},
                                          {"plain", "no references (here)"},
                                          {"blank", ""},
                                          {"twolines", "a\n%"},
                                          {"lonewrap", "<%(lone)s>"},
                                          {"lonewrapcased", "<%(LONE)s>"},
                                          {"flag", "yes"},
                                          {"flagref", " %(flag)s "},
                                          {"num", "42"},
                                          {"numref", "%(num)s"},
                                          {"badfirst", "%(nosuch)s 50% off"},
                                          {"missingshallow", "%(nosuch)s"},
                                      }},
                                 });
}

void expect_access(const ConfigParser& cp, int depth, std::string_view section, std::string_view option,
                   const CPResult<Text>& expected, CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << where << ": " << section << "/" << option << " with limit " << depth);
  EXPECT_EQ(show(interpolatingAccess(depth, cp, section, option)), show(expected));
}

// ---------------------------------------------------------------------------------------
// The grammar on its own

struct LookupLog {
  std::map<Text, Text, std::less<>> known;
  std::vector<Text> asked;
  CPInterpLookup lookup() {
    return [this](std::string_view name) -> CPResult<Text> {
      asked.emplace_back(name);
      if (name == "inner") return interp_error("the inner message");
      if (auto it = known.find(name); it != known.end()) return it->second;
      return Failure{CPErrorInfo{NoOption(Text(name)), "get (s/" + Text(name) + ")"}};
    };
  }
};

Result<Text, CPSyntaxError> syntax(int line, int column, std::optional<Text> unexpected,
                                   std::vector<Text> expected, std::vector<Text> messages = {}) {
  return Failure{CPSyntaxError{CPPosition{"src", line, column}, std::move(unexpected), std::move(expected),
                               std::move(messages)}};
}

TEST(Interpmain, ItemsAndSyntaxErrors) {
  const Text eoi(end_of_input);
  const Text lit_open = varnelle::quoted("%(");
  const Text lit_close = varnelle::quoted(")s");
  struct Case {
    std::string_view value;
    Result<Text, CPSyntaxError> expected;
  };
  const Case cases[] = {
      {"", Text("")},
      {"no references (here)\nsecond", Text("no references (here)\nsecond")},
      {"100%%", Text("100%")},
      {"%%(a)s", Text("%(a)s")},
      {"%%%%", Text("%%")},
      {"%(a)s", Text("A%%")},  // inserted as it is, not scanned again
      {"[%(a)s|%(b)s]", Text("[A%%|B]")},
      {"%( a )s", Text("blanks")},
      {"%(%(a)s)s", Text("odd)s")},  // the name runs to the first ")"
      {"%(two\nlines)s", Text("LF")},
      // "%" that begins neither "%%" nor "%(": reported at the character after it.
      {"50% off", syntax(1, 4, varnelle::quoted(" "), {lit_open})},
      {"%x", syntax(1, 2, varnelle::quoted("x"), {lit_open})},
      {"50%", syntax(1, 4, eoi, {lit_open})},
      {"%", syntax(1, 2, eoi, {lit_open})},
      {"%%%", syntax(1, 4, eoi, {lit_open})},
      {"%()s", syntax(1, 3, varnelle::quoted(")"), {"interpolation name"})},
      {"%(", syntax(1, 3, eoi, {"interpolation name"})},
      {"%(base", syntax(1, 7, eoi, {"end of interpolation name"})},
      {"%(a)x", syntax(1, 5, varnelle::quoted("x"), {lit_close})},
      {"%(a)", syntax(1, 5, eoi, {lit_close})},
      {"%(a)S", syntax(1, 5, varnelle::quoted("S"), {lit_close})},
      // Lines and columns: LF, CR LF and a lone CR each end a line; columns count code
      // points, a tab being one.
      {"a\n%", syntax(2, 2, eoi, {lit_open})},
      {"a\r\nb\rc%x", syntax(3, 3, varnelle::quoted("x"), {lit_open})},
      {"\t\xC3\xA9%?", syntax(1, 4, varnelle::quoted("?"), {lit_open})},
      {"%\xC3\xA9", syntax(1, 2, varnelle::quoted("\xC3\xA9"), {lit_open})},
      {"%(a\r", syntax(2, 1, eoi, {"end of interpolation name"})},
      // A failed lookup: the message alone, positioned after the reference.
      {"x%(nosuch)s",
       syntax(1, 12, std::nullopt, {}, {"unresolvable interpolation reference to \"nosuch\""})},
      {"%(inner)s", syntax(1, 10, std::nullopt, {}, {"the inner message"})},
      // The first failure ends the expansion.
      {"%(nosuch)s %",
       syntax(1, 11, std::nullopt, {}, {"unresolvable interpolation reference to \"nosuch\""})},
      {"% %(nosuch)s", syntax(1, 2, varnelle::quoted(" "), {lit_open})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnelle::quoted(c.value));
    LookupLog log;
    log.known = {{"a", "A%%"}, {"b", "B"}, {" a ", "blanks"}, {"%(a", "odd"}, {"two\nlines", "LF"}};
    EXPECT_EQ(show(interpmain(log.lookup(), "src", c.value)), show(c.expected));
  }
}

TEST(Interpmain, LooksReferencesUpInOrderOncePerOccurrenceAndNoneAfterAFailure) {
  struct Case {
    std::string_view value;
    std::vector<Text> asked;
  };
  const Case cases[] = {
      {"%(a)s%(b)s%(a)s", {"a", "b", "a"}},
      {"%(A)s", {"A"}},  // the name as written: transforming it is the lookup's business
      {"%(a)s%(nosuch)s%(b)s", {"a", "nosuch"}},
      {"%(a)s%(b)s % %(a)s", {"a", "b"}},
      {"%%(a)s", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnelle::quoted(c.value));
    LookupLog log;
    log.known = {{"a", "1"}, {"b", "2"}, {"A", "3"}};
    (void)interpmain(log.lookup(), "src", c.value);
    EXPECT_EQ(log.asked, c.asked);
  }
}

// ---------------------------------------------------------------------------------------
// interpolatingAccess

TEST(InterpolatingAccess, WorkedCases) {
  const ConfigParser cp = paths_parser();
  struct Case {
    std::string_view option;
    CPResult<Text> expected;
    CallSite where = {};
  };
  const Case cases[] = {
      {"base", value("/srv")},
      {"data", value("/srv/data")},
      {"deep", value("/srv/data/x")},
      {"up", value("/srv/up")},
      {"cfg", value("/u/cfg")},
      {"tmp", value("/srv/tmp")},  // from "DEFAULT", its reference resolved in "paths"
      {"pct", value("100%")},
      {"pctref", value("100%!")},
      {"bad", unresolvable("nosuch")},
      {"wrap", unresolvable("nosuch")},
      {"self", depth_error()},
      {"plain", value("no references (here)")},
      {"blank", value("")},
      {"BASE", value("/srv")},  // the requested name is transformed too
      {"nothing", Failure{CPErrorInfo{NoOption("nothing"), "get (paths/nothing)"}}},
      {"NoThing", Failure{CPErrorInfo{NoOption("nothing"), "get (paths/nothing)"}}},
      {"badfirst", unresolvable("nosuch")},  // the early failure wins over the later "%"
  };
  for (const Case& c : cases) expect_access(cp, 5, "paths", c.option, c.expected, c.where);
}

// A reference name read across continuation lines, or holding a control, is named on one
// line with the controls escaped.
TEST(InterpolatingAccess, AnUnresolvableNameIsShownOnOneLine) {
  const CPResult<Document> doc = Document::parse("[s]\nv = x %(a\n  b)s\nw = %(c\x1b[2Jd)s\n");
  ASSERT_TRUE(doc.has_value()) << to_string(doc.error());
  EXPECT_EQ(show(interpolatingAccess(5, doc->parser(), "s", "v")), show(unresolvable("a\\nb")));
  EXPECT_EQ(show(interpolatingAccess(5, doc->parser(), "s", "w")), show(unresolvable("c\\u{1b}[2Jd")));
}

TEST(InterpolatingAccess, SectionsAndTheDefaultFallback) {
  const ConfigParser cp = paths_parser();
  expect_access(cp, 5, "DEFAULT", "tmp", unresolvable("base"));  // "DEFAULT" holds no base
  expect_access(cp, 5, "DEFAULT", "home", value("/u"));
  expect_access(cp, 5, "nosuch", "home", value("/u"));
  expect_access(cp, 5, "nosuch", "tmp", unresolvable("base"));
  expect_access(cp, 5, "nosuch", "zzz", Failure{CPErrorInfo{NoSection("nosuch"), "get (nosuch/zzz)"}});
  expect_access(cp, 5, "Paths", "base", Failure{CPErrorInfo{NoSection("Paths"), "get (Paths/base)"}});

  ConfigParser no_default = cp;
  no_default.usedefault = false;
  expect_access(no_default, 5, "paths", "cfg", unresolvable("home"));
  expect_access(no_default, 5, "paths", "tmp", Failure{CPErrorInfo{NoOption("tmp"), "get (paths/tmp)"}});
  expect_access(no_default, 5, "paths", "data", value("/srv/data"));

  // A value from "DEFAULT" finds a section's option before the default one of that name.
  const ConfigParser shadow =
      with_content(emptyCP(), CPContent{{"DEFAULT", CPOptionMap{{"x", "%(y)s"}, {"y", "default"}}},
                                        {"s", CPOptionMap{{"y", "own"}}}});
  expect_access(shadow, 5, "s", "x", value("own"));
  expect_access(shadow, 5, "t", "x", value("default"));
}

TEST(InterpolatingAccess, NameTransform) {
  ConfigParser identity = paths_parser();
  identity.optionxform = [](std::string_view name) { return Text(name); };
  expect_access(identity, 5, "paths", "up", unresolvable("BASE"));
  expect_access(identity, 5, "paths", "BASE", Failure{CPErrorInfo{NoOption("BASE"), "get (paths/BASE)"}});
  expect_access(identity, 5, "paths", "data", value("/srv/data"));

  ConfigParser unset = paths_parser();
  unset.optionxform = nullptr;  // no transform at all behaves as the identity
  expect_access(unset, 5, "paths", "up", unresolvable("BASE"));

  // Long and non-ASCII names go through the full transform.
  const Text long_name(100, 'N');
  const ConfigParser names = with_content(
      emptyCP(), CPContent{{"s", CPOptionMap{{Text(100, 'n'), "long"},
                                             {"\xC3\xA4rger", "umlaut"},
                                             {"refs", "%(" + long_name + ")s %(\xC3\x84RGER)s"}}}});
  expect_access(names, 5, "s", "refs", value("long umlaut"));
  expect_access(names, 5, "s", long_name, value("long"));
}

TEST(InterpolatingAccess, NeverCallsTheParsersAccessorFields) {
  ConfigParser cp = paths_parser();
  int calls = 0;
  const CPAccessor failing = [&calls](const ConfigParser&, std::string_view,
                                      std::string_view) -> CPResult<Text> {
    ++calls;
    return Failure{strMsg("must not be called")};
  };
  cp.accessfunc = failing;
  cp.defaulthandler = failing;
  expect_access(cp, 5, "paths", "deep", value("/srv/data/x"));
  expect_access(cp, 5, "paths", "tmp", value("/srv/tmp"));
  expect_access(cp, 5, "paths", "bad", unresolvable("nosuch"));
  expect_access(cp, 5, "paths", "nothing", Failure{CPErrorInfo{NoOption("nothing"), "get (paths/nothing)"}});
  EXPECT_EQ(calls, 0);
}

TEST(InterpolatingAccess, DepthLimit) {
  const ConfigParser cp = paths_parser();
  for (int limit : {0, -1, INT_MIN}) {
    expect_access(cp, limit, "paths", "base", depth_error());
    expect_access(cp, limit, "paths", "nothing", depth_error());  // checked before any lookup
    expect_access(cp, limit, "nosuch", "nothing", depth_error());
  }
  expect_access(cp, 1, "paths", "base", value("/srv"));
  expect_access(cp, 1, "paths", "pct", value("100%"));
  expect_access(cp, 1, "paths", "data", depth_error());
  expect_access(cp, 2, "paths", "data", value("/srv/data"));
  expect_access(cp, 2, "paths", "deep", depth_error());
  expect_access(cp, 3, "paths", "deep", value("/srv/data/x"));
  expect_access(cp, INT_MAX, "paths", "deep", value("/srv/data/x"));
  // A nested read checks its limit before looking its name up.
  expect_access(cp, 1, "paths", "missingshallow", depth_error());
  expect_access(cp, 2, "paths", "missingshallow", unresolvable("nosuch"));
  // A syntax error is found while reading, so a limit of 1 suffices to see it.
  EXPECT_FALSE(interpolatingAccess(1, cp, "paths", "lone").error().data.text.starts_with("maximum"));
}

TEST(InterpolatingAccess, SyntaxErrorsAreRenderedWithTheValuesOwnSourceName) {
  const ConfigParser cp = paths_parser();
  struct Case {
    std::string_view option;
    std::string_view message;
    CallSite where = {};
  };
  const Case cases[] = {
      {"lone", R"x(paths/lone:1:4: unexpected " "; expected "%(")x"},
      {"LONE", R"x(paths/LONE:1:4: unexpected " "; expected "%(")x"},  // the name as passed
      {"open", "paths/open:1:7: unexpected end of input; expected end of interpolation name"},
      {"empty", R"x(paths/empty:1:3: unexpected ")"; expected interpolation name)x"},
      {"short", R"x(paths/short:1:8: unexpected "x"; expected ")s")x"},
      {"twolines", R"x(paths/twolines:2:2: unexpected end of input; expected "%(")x"},
      // Inside a referenced value: that value's source name, with the reference as written.
      {"lonewrap", R"x(paths/lone:1:4: unexpected " "; expected "%(")x"},
      {"lonewrapcased", R"x(paths/LONE:1:4: unexpected " "; expected "%(")x"},
  };
  for (const Case& c : cases) expect_access(cp, 5, "paths", c.option, interp_error(Text(c.message)), c.where);
}

TEST(InterpolatingAccess, TypedGetThroughTheInterpolatingAccessor) {
  ConfigParser cp = paths_parser();
  cp.accessfunc = interpolatingAccess(5);
  EXPECT_EQ(show(get(cp, "paths", "data")), show(value("/srv/data")));
  EXPECT_EQ(show(get<Text>(cp, "paths", "bad")), show(unresolvable("nosuch")));

  const CPResult<bool> flag = get<bool>(cp, "paths", "flagref");
  ASSERT_TRUE(flag.has_value());
  EXPECT_TRUE(*flag);
  const CPResult<int> num = get<int>(cp, "paths", "numref");
  ASSERT_TRUE(num.has_value());
  EXPECT_EQ(*num, 42);

  // Interpolation errors pass through unchanged; a conversion sees the expanded text.
  EXPECT_EQ(get<bool>(cp, "paths", "self").error(), depth_error().error());
  EXPECT_EQ(get<int>(cp, "paths", "wrap").error(), unresolvable("nosuch").error());
  EXPECT_EQ(get<bool>(cp, "paths", "nothing").error(),
            (CPErrorInfo{NoOption("nothing"), "get (paths/nothing)"}));
  EXPECT_EQ(get<bool>(cp, "paths", "data").error(),
            (CPErrorInfo{ParseError("couldn't parse bool /srv/data from (paths/data)"), "getbool"}));
  EXPECT_EQ(get<int>(cp, "paths", "pctref").error(),
            (CPErrorInfo{ParseError("couldn't parse value 100%! from (paths/pctref)"), "genericget"}));
}

// ---------------------------------------------------------------------------------------
// Long chains, cycles and repeated references

Text chain_name(int i) {
  return "o" + std::to_string(i);
}

TEST(InterpolatingAccess, ChainOfOneHundredThousandReferences) {
  constexpr int length = 100000;
  std::vector<std::pair<Text, Text>> options;
  for (int i = 0; i < length; ++i) options.emplace_back(chain_name(i), "%(" + chain_name(i + 1) + ")s.");
  options.emplace_back(chain_name(length), "end");
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
  const Text expected = "end" + Text(length, '.');
  expect_access(cp, 200000, "s", "o0", value(expected));
  expect_access(cp, length + 1, "s", "o0", value(expected));  // k referenced values need k + 1
  expect_access(cp, length, "s", "o0", depth_error());
  expect_access(cp, INT_MAX, "s", chain_name(length / 2), value("end" + Text(length / 2, '.')));
}

TEST(InterpolatingAccess, CyclesExhaustAnyLimit) {
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{
                                  {"DEFAULT", CPOptionMap{{"viadefault", "%(back)s"}}},
                                  {"s", CPOptionMap{{"self", "%(Self)s"},
                                                    {"a", "%(b)s"},
                                                    {"b", "x%(c)s"},
                                                    {"c", "%(a)s"},
                                                    {"entry", "%(ok)s%(ok)s%(loop)s"},
                                                    {"ok", "fine"},
                                                    {"loop", "%(ok)s%(loop2)s"},
                                                    {"loop2", "%(loop)s"},
                                                    {"back", "%(viadefault)s"},
                                                    {"late", "%(ok)s%(self)s%(nosuch)s"}}},
                              });
  for (int limit : {2, 3, 10, 1000, INT_MAX - 1, INT_MAX}) {
    for (std::string_view option : {"self", "a", "b", "c", "entry", "loop", "back", "viadefault", "late"}) {
      expect_access(cp, limit, "s", option, depth_error());
    }
  }
}

TEST(InterpolatingAccess, RepeatedReferencesExpandOnceEach) {
  // Each level references the next twice: 2^60 occurrences in all, so only an expansion
  // that reuses what it has already expanded finishes.
  constexpr int levels = 60;
  std::vector<std::pair<Text, Text>> options;
  for (int i = 0; i < levels; ++i) {
    options.emplace_back("l" + std::to_string(i),
                         "%(l" + std::to_string(i + 1) + ")s%(L" + std::to_string(i + 1) + ")s");
  }
  options.emplace_back("l" + std::to_string(levels), "");
  options.emplace_back("x0", "%(x1)s%(x1)s");
  for (int i = 1; i < 20; ++i)
    options.emplace_back("x" + std::to_string(i),
                         "%(x" + std::to_string(i + 1) + ")s%(x" + std::to_string(i + 1) + ")s");
  options.emplace_back("x20", "ab");
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
  expect_access(cp, INT_MAX, "s", "l0", value(""));
  expect_access(cp, levels + 1, "s", "l0", value(""));
  expect_access(cp, levels, "s", "l0", depth_error());

  Text expected;
  for (int i = 0; i < (1 << 20); ++i) expected += "ab";
  expect_access(cp, 21, "s", "x0", value(expected));
  expect_access(cp, 20, "s", "x0", depth_error());
}

TEST(InterpolatingAccess, ARepeatedNameNeedsTheSameDepthWhereverItIsRead) {
  // "two" needs a limit of 3. Read first from near the top, it succeeds; read again at
  // the end of a longer chain, the limit no longer suffices.
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{{"s", CPOptionMap{{"two", "%(one)s"},
                                                          {"one", "%(zero)s"},
                                                          {"zero", "z"},
                                                          {"shallowfirst", "%(two)s%(far)s"},
                                                          {"deepfirst", "%(far)s%(two)s"},
                                                          {"far", "%(farther)s"},
                                                          {"farther", "%(two)s"}}}});
  expect_access(cp, 4, "s", "shallowfirst", depth_error());
  expect_access(cp, 6, "s", "shallowfirst", value("zz"));
  expect_access(cp, 5, "s", "shallowfirst", depth_error());
  expect_access(cp, 4, "s", "deepfirst", depth_error());
  expect_access(cp, 6, "s", "deepfirst", value("zz"));
}

// ---------------------------------------------------------------------------------------
// The byte bound

// Nine options in 2.5 KB: a0 is a hundred "x", each aN references aN-1 fifty times, so aN
// would expand to 100 * 50^N bytes (a8: 3.9e15).
ConfigParser laughs_parser() {
  std::vector<std::pair<Text, Text>> options{{"a0", Text(100, 'x')}};
  for (int n = 1; n <= 8; ++n) {
    Text v;
    for (int i = 0; i < 50; ++i) v += "%(a" + std::to_string(n - 1) + ")s";
    options.emplace_back("a" + std::to_string(n), v);
  }
  return with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
}

void expect_bounded(const ConfigParser& cp, int depth, std::size_t max_bytes, std::string_view option,
                    const CPResult<Text>& expected, CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << where << ": s/" << option << " with limit " << depth << " and bound "
                                  << max_bytes);
  const CPResult<Text> got = interpolatingAccess(depth, max_bytes, cp, "s", option);
  // Long texts are compared by length and content, not shown.
  if (got && expected && got->size() > 1000) {
    EXPECT_EQ(got->size(), expected->size());
    EXPECT_TRUE(*got == *expected);
  } else {
    EXPECT_EQ(show(got), show(expected));
  }
}

TEST(InterpolationBound, ExponentialFanOutStopsAtTheBound) {
  const ConfigParser cp = laughs_parser();
  const std::size_t a1 = 5000, a2 = 250000, a3 = 12500000;
  // Exactly at the bound succeeds, one byte below it fails, for the value itself and for a
  // value it references.
  expect_bounded(cp, 10, a1, "a1", value(Text(a1, 'x')));
  expect_bounded(cp, 10, a1 - 1, "a1", size_error(a1 - 1));
  expect_bounded(cp, 10, a2, "a2", value(Text(a2, 'x')));
  expect_bounded(cp, 10, a2 - 1, "a2", size_error(a2 - 1));
  expect_bounded(cp, 10, a1 - 1, "a3", size_error(a1 - 1));
  expect_bounded(cp, 10, 99, "a0", size_error(99));  // a value without references too
  expect_bounded(cp, 10, 0, "a0", size_error(0));
  // The default bound keeps a3 (12.5 MB) and refuses a4 (625 MB) and beyond, at every
  // depth that lets the expansion reach the bottom.
  EXPECT_EQ(interpolatingAccess(10, cp, "s", "a3").value().size(), a3);
  for (int depth : {9, INT_MAX}) {
    for (std::string_view option : {"a4", "a8"}) {
      expect_bounded(cp, depth, default_interpolation_max_bytes, option,
                     size_error(default_interpolation_max_bytes));
      EXPECT_EQ(show(interpolatingAccess(depth, cp, "s", option)), show(size_error(64u << 20)));
    }
  }
  // Where the depth runs out before the bottom, the depth error comes first.
  for (int depth : {1, 2, 5, 8}) expect_bounded(cp, depth, a1, "a8", depth_error());
  // The accessor and chained forms carry the bound.
  ConfigParser bound = cp;
  bound.accessfunc = interpolatingAccess(10, a1 - 1);
  EXPECT_EQ(show(get(bound, "s", "a1")), show(size_error(a1 - 1)));
  EXPECT_EQ(show(get(bound, "s", "a0")), show(value(Text(100, 'x'))));
  bound.accessfunc = interpolatingAccess(10);
  EXPECT_EQ(show(get(bound, "s", "a8")), show(size_error(default_interpolation_max_bytes)));
  EXPECT_EQ(show(monadic::interpolatingAccess(10, a1 - 1, "s", "a1", cp)), show(size_error(a1 - 1)));
  EXPECT_EQ(show(cp | monadic::interpolatingAccess(10, a1, "s", "a1")), show(value(Text(a1, 'x'))));
}

TEST(InterpolationBound, EachTextIsBoundOnItsOwnAndTheFirstFailureInReadingOrderWins) {
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{{"s", CPOptionMap{{"six", "123456"},
                                                          {"twelve", "%(six)s%(six)s"},
                                                          {"prefixed", "abcd%(six)s"},
                                                          {"deep", "%(d1)s"},
                                                          {"d1", "%(d2)s"},
                                                          {"d2", "%(six)s"},
                                                          {"longthendeep", "0123456789%(deep)s"},
                                                          {"deepthenlong", "%(deep)s0123456789"},
                                                          {"bigthenbad", "%(twelve)s%(nosuch)s"},
                                                          {"badthenbig", "%(nosuch)s%(twelve)s"},
                                                          {"selfloop", "xxxx%(selfloop)s"},
                                                          {"reuse", "%(twelve)s%(twelve)s"},
                                                          {"sixtwice", "%(six)s%(six)s"}}}});
  expect_bounded(cp, 10, 12, "twelve", value("123456123456"));
  expect_bounded(cp, 10, 11, "twelve", size_error(11));
  expect_bounded(cp, 10, 9, "prefixed", size_error(9));
  expect_bounded(cp, 10, 10, "prefixed", value("abcd123456"));
  // A chain whose depth runs out is reported as such however the bound stands, unless a
  // text passes the bound before the reading gets there.
  expect_bounded(cp, 3, 100, "deep", depth_error());
  expect_bounded(cp, 4, 100, "deep", value("123456"));
  expect_bounded(cp, 3, 5, "deep", depth_error());
  expect_bounded(cp, 4, 5, "deep", size_error(5));
  expect_bounded(cp, 4, 9, "longthendeep", size_error(9));
  expect_bounded(cp, 4, 9, "deepthenlong", depth_error());
  expect_bounded(cp, 5, 9, "deepthenlong", size_error(9));
  expect_bounded(cp, 10, 11, "bigthenbad", size_error(11));
  expect_bounded(cp, 10, 11, "badthenbig", unresolvable("nosuch"));
  // A cycle runs out of depth whatever the bound: no text along it grows.
  for (std::size_t bound : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{100}, SIZE_MAX}) {
    expect_bounded(cp, 1000, bound, "selfloop", bound < 4 ? size_error(bound) : depth_error());
  }
  // A name that failed on the bound fails every later reference to it, and one that fit
  // fits every later one.
  expect_bounded(cp, 10, 11, "reuse", size_error(11));
  expect_bounded(cp, 10, 12, "reuse", size_error(12));
  expect_bounded(cp, 10, 24, "reuse", value("123456123456123456123456"));
  expect_bounded(cp, 10, 12, "sixtwice", value("123456123456"));
  expect_bounded(cp, 10, SIZE_MAX, "reuse", value("123456123456123456123456"));
}

TEST(InterpolationBound, TheBoundErrorIsToldApartFromTheOthers) {
  const ConfigParser cp = with_content(
      emptyCP(),
      CPContent{{"s", CPOptionMap{{"big", "0123456789"}, {"loop", "%(loop)s"}, {"bad", "%(nosuch)s"}}}});
  const CPResult<Text> bound = interpolatingAccess(10, 5, cp, "s", "big");
  ASSERT_FALSE(bound.has_value());
  EXPECT_TRUE(is_interpolation_bound_error(bound.error()));
  for (const char* option : {"loop", "bad"}) {
    const CPResult<Text> other = interpolatingAccess(10, 5, cp, "s", option);
    ASSERT_FALSE(other.has_value()) << option;
    EXPECT_FALSE(is_interpolation_bound_error(other.error())) << option;
  }
  // The same words under another kind or location, or with no number, are not the bound.
  for (const CPErrorInfo& e :
       {CPErrorInfo{OtherProblem("interpolation result exceeds 5 bytes"), "interpolatingAccess"},
        CPErrorInfo{InterpolationError("interpolation result exceeds 5 bytes"), "elsewhere"},
        CPErrorInfo{InterpolationError("interpolation result exceeds  bytes"), "interpolatingAccess"},
        CPErrorInfo{InterpolationError("interpolation results exceed 5 bytes in total"),
                    "interpolate_all"}}) {
    EXPECT_FALSE(is_interpolation_bound_error(e)) << to_string(e);
  }
}

// ---------------------------------------------------------------------------------------
// interpolate_all

// interpolate_all's results against interpolatingAccess, one value at a time.
void expect_all_agrees(const ConfigParser& cp, std::string_view section, int depth, std::size_t max_bytes,
                       CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << where << ": " << section << " with limit " << depth << " and bound "
                                  << max_bytes);
  const auto all = interpolate_all(cp, section, depth, max_bytes);
  const CPResult<std::vector<Text>> names = options(cp, section);
  ASSERT_EQ(all.has_value(), names.has_value());
  if (!all) {
    EXPECT_EQ(all.error(), (CPErrorInfo{NoSection(Text(section)), "interpolate_all"}));
    return;
  }
  ASSERT_EQ(all->size(), names->size());
  for (std::size_t i = 0; i < all->size(); ++i) {
    const auto& [name, result] = (*all)[i];
    ASSERT_EQ(name, (*names)[i]);
    ASSERT_EQ(show(result), show(interpolatingAccess(depth, max_bytes, cp, section, name))) << name;
  }
}

TEST(InterpolateAll, EveryValueAsInterpolatingAccessGivesIt) {
  const ConfigParser worked = paths_parser();
  for (int depth : {-1, 0, 1, 2, 5, INT_MAX}) {
    for (std::string_view section : {"paths", "DEFAULT", "nosuch"}) {
      expect_all_agrees(worked, section, depth, SIZE_MAX);
      expect_all_agrees(worked, section, depth, 5);
    }
  }
  const ConfigParser laughs = laughs_parser();
  for (int depth : {1, 5, 9, INT_MAX}) {
    for (std::size_t bound : {std::size_t{5000}, std::size_t{250000}})
      expect_all_agrees(laughs, "s", depth, bound);
  }
  const auto all = interpolate_all(laughs, "s", 10).value();
  EXPECT_TRUE(all[3].second == value(Text(12500000, 'x')));
  for (std::size_t i = 4; i < all.size(); ++i) {
    EXPECT_EQ(show(all[i].second), show(size_error(default_interpolation_max_bytes))) << all[i].first;
  }
  // The results together: a0 to a3 take 12,755,100 bytes.
  EXPECT_TRUE(interpolate_all(laughs, "s", 10, default_interpolation_max_bytes, 12755100).has_value());
  EXPECT_EQ(interpolate_all(laughs, "s", 10, default_interpolation_max_bytes, 12755099).error(),
            (CPErrorInfo{InterpolationError("interpolation results exceed 12755099 bytes in total"),
                         "interpolate_all"}));
}

TEST(InterpolateAll, ALongChainReadWithALimitShorterThanIt) {
  // Options in ascending order reach ever deeper down the chain: the first 400 values
  // expand, the rest run out of depth, and the memo of one serves the next.
  constexpr int length = 1200;
  std::vector<std::pair<Text, Text>> options{{"k0000", "start"}};
  char name[8];
  for (int i = 1; i < length; ++i) {
    std::snprintf(name, sizeof name, "k%04d", i);
    char previous[8];
    std::snprintf(previous, sizeof previous, "k%04d", i - 1);
    options.emplace_back(name, "%(" + Text(previous) + ")s.");
  }
  options.emplace_back("loop", "%(loop)s");
  options.emplace_back("wide", "%(k0399)s%(k0399)s%(k0399)s");
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
  expect_all_agrees(cp, "s", 400, SIZE_MAX);
  expect_all_agrees(cp, "s", 400, 300);
  expect_all_agrees(cp, "s", length + 1, 2000);
}

// ---------------------------------------------------------------------------------------
// Against the direct recursive definition

// interpolatingAccess written as the recursion it is defined by, over interpmain. Only
// for small limits: its native stack grows with the depth.
CPResult<Text> reference_access(int depth, const ConfigParser& cp, std::string_view section,
                                std::string_view option) {
  if (depth < 1) return depth_error();
  const Text name = cp.optionxform ? cp.optionxform(option) : Text(option);
  CPResult<Text> raw = defdefaulthandler(cp, section, name);
  if (!raw) return raw;
  const Result<Text, CPSyntaxError> expanded = interpmain(
      [&](std::string_view reference) { return reference_access(depth - 1, cp, section, reference); },
      Text(section) + "/" + Text(option), *raw);
  if (expanded) return *expanded;
  const CPSyntaxError& e = expanded.error();
  if (!e.unexpected && e.expected.empty()) return interp_error(e.messages.front());
  return interp_error(to_string(e));
}

// The same recursion with the byte bound: a text fails as soon as it would pass
// max_bytes, each text counted on its own. Reads items as interpmain does and leaves the
// rendering of a syntax error to it (the references before the error expand again to the
// same texts).
CPResult<Text> bounded_reference(int depth, std::size_t max_bytes, const ConfigParser& cp,
                                 std::string_view section, std::string_view option) {
  if (depth < 1) return depth_error();
  const Text name = cp.optionxform ? cp.optionxform(option) : Text(option);
  CPResult<Text> raw = defdefaulthandler(cp, section, name);
  if (!raw) return raw;
  const std::string_view v = *raw;
  const auto nested = [&](std::string_view reference) {
    return bounded_reference(depth - 1, max_bytes, cp, section, reference);
  };
  Text out;
  const auto append = [&](std::string_view piece) {
    if (piece.size() > max_bytes - out.size()) return false;
    out += piece;
    return true;
  };
  for (std::size_t i = 0; i < v.size();) {
    bool ok = true;
    if (v[i] != '%') {
      ok = append(v.substr(i, 1));
      ++i;
    } else if (v.substr(i, 2) == "%%") {
      ok = append("%");
      i += 2;
    } else if (const std::size_t close = v.find(')', i + 2);
               v.substr(i, 2) == "%(" && close != std::string_view::npos && close > i + 2 &&
               close + 1 < v.size() && v[close + 1] == 's') {
      const std::string_view reference = v.substr(i + 2, close - i - 2);
      const CPResult<Text> r = nested(reference);
      if (!r) {
        return r.error().data.kind == CPErrorKind::InterpolationError
                   ? interp_error(r.error().data.text)
                   : unresolvable(escape_for_terminal(reference));
      }
      ok = append(*r);
      i = close + 2;
    } else {
      const Result<Text, CPSyntaxError> e = interpmain(nested, Text(section) + "/" + Text(option), v);
      return interp_error(to_string(e.error()));
    }
    if (!ok) return size_error(max_bytes);
  }
  return out;
}

Text random_value(std::mt19937& rng, bool acyclic, int index, const std::vector<Text>& names) {
  std::uniform_int_distribution<int> pieces(0, 4);
  std::uniform_int_distribution<int> kind(0, 99);
  Text v;
  for (int n = pieces(rng); n > 0; --n) {
    const int k = kind(rng);
    if (k < 40) {
      int lo = acyclic ? index + 1 : 0;
      if (lo >= static_cast<int>(names.size())) {
        v += "t";
        continue;
      }
      Text target = names[std::uniform_int_distribution<int>(lo, static_cast<int>(names.size()) - 1)(rng)];
      if (k % 3 == 0) target[0] = static_cast<char>(target[0] - 'a' + 'A');
      v += "%(" + target + ")s";
    } else if (k < 70) {
      v += std::string_view("ab\n %x")[static_cast<std::size_t>(k % 6)];
    } else if (k < 80) {
      v += "%%";
    } else if (k < 86) {
      v += "%(missing)s";
    } else {
      static constexpr std::string_view broken[] = {"%", "%(", "%()s", "%(a)x", "%(a", "%?", "\r\n"};
      v += broken[static_cast<std::size_t>(k) % std::size(broken)];
    }
  }
  return v;
}

TEST(InterpolatingAccess, AgreesWithTheRecursiveDefinition) {
  std::mt19937 rng(20261220);
  const std::vector<Text> names = {"a", "b", "c", "d", "e", "f"};
  const std::vector<Text> sections = {"s", "t", "DEFAULT", "nosuch"};
  for (int round = 0; round < 3000; ++round) {
    const bool acyclic = round % 2 == 0;
    ConfigParser cp = emptyCP();
    if (round % 5 == 1) cp.usedefault = false;
    if (round % 7 == 3) cp.optionxform = [](std::string_view n) { return Text(n); };
    CPContent content;
    for (const Text& section : {Text("DEFAULT"), Text("s"), Text("t")}) {
      CPOptionMap options;
      for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) continue;  // leave gaps for the fallback
        options = options.set(names[static_cast<std::size_t>(i)], random_value(rng, acyclic, i, names));
      }
      content = content.set(section, options);
    }
    cp.content = content;
    const std::size_t bounds[] = {0, 1, 2, 3, 5, 8, 13, SIZE_MAX};
    const std::size_t max_bytes = bounds[static_cast<std::size_t>(round) % std::size(bounds)];
    for (const Text& section : sections) {
      const auto all = interpolate_all(cp, section, round % 9 - 1, max_bytes);
      if (all) {
        for (const auto& [name, result] : *all) {
          ASSERT_EQ(show(result), show(interpolatingAccess(round % 9 - 1, max_bytes, cp, section, name)))
              << "interpolate_all, round " << round << ", " << section << "/" << name << ", content\n"
              << to_string(cp);
        }
      }
      for (Text option : names) {
        if (option == "c") option = "C";
        const int limit = acyclic ? std::uniform_int_distribution<int>(-1, 9)(rng)
                                  : std::uniform_int_distribution<int>(-1, 6)(rng);
        ASSERT_EQ(show(interpolatingAccess(limit, max_bytes, cp, section, option)),
                  show(bounded_reference(limit, max_bytes, cp, section, option)))
            << "round " << round << ", " << section << "/" << option << ", limit " << limit << ", bound "
            << max_bytes << ", content\n"
            << to_string(cp);
        ASSERT_EQ(show(interpolatingAccess(limit, cp, section, option)),
                  show(reference_access(limit, cp, section, option)))
            << "round " << round << ", " << section << "/" << option << ", limit " << limit << ", content\n"
            << to_string(cp);
        if (acyclic) {
          // Without a cycle every chain is shorter than the number of names.
          ASSERT_EQ(show(interpolatingAccess(INT_MAX, cp, section, option)),
                    show(reference_access(static_cast<int>(names.size()) + 2, cp, section, option)))
              << "round " << round << ", " << section << "/" << option << ", content\n"
              << to_string(cp);
        }
      }
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Several sections at once, and the bounds on hostile files

// Sections that read DEFAULT's values as DEFAULT does, and sections that change what they
// mean by holding a name one of them reaches: a fallback shadowed at the bottom of a
// chain, a missing reference supplied, a syntax error (whose text names the section), a
// cycle, and a value that passes a small bound.
ConfigParser sections_parser() {
  return with_content(
      emptyCP(),
      CPContent{
          {"DEFAULT", CPOptionMap{{"base", "/d"},
                                  {"p", "%(base)s/p"},
                                  {"deep", "%(p)s/%(p)s/deep"},
                                  {"bad", "[%(nosuch)s]"},
                                  {"syn", "50% off"},
                                  {"wrap", "<%(syn)s>"},
                                  {"c1", "%(c2)s"},
                                  {"c2", "x%(c1)s"},
                                  {"wide", "%(deep)s%(deep)s%(deep)s"}}},
          {"plain", CPOptionMap{{"x", "%(deep)s"},
                                {"y", "%(bad)s"},
                                {"z", "%(wrap)s"},
                                {"c", "%(c1)s"},
                                {"w", "%(wide)s"},
                                {"again", "%(x)s%(deep)s"}}},
          {"shadow", CPOptionMap{{"base", "/s"}, {"x", "%(deep)s"}, {"y", "%(bad)s"}, {"w", "%(WIDE)s"}}},
          {"supply",
           CPOptionMap{{"nosuch", "found"}, {"y", "%(bad)s"}, {"z", "%(wrap)s"}, {"x", "%(deep)s"}}},
          {"cycle", CPOptionMap{{"c2", "%(c1)s"}, {"c", "%(c1)s"}, {"x", "%(deep)s"}}},
      });
}

void expect_sections_agree(const ConfigParser& cp, int depth, std::size_t max_bytes, CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << where << ": limit " << depth << ", bound " << max_bytes);
  const auto every = interpolate_sections(cp, depth, max_bytes, SIZE_MAX);
  ASSERT_TRUE(every.has_value());
  ASSERT_EQ(every->size(), cp.content.size());
  std::size_t i = 0;
  for (const auto& [section, options] : cp.content) {
    const auto& [name, results] = (*every)[i++];
    ASSERT_EQ(name, section);
    ASSERT_EQ(results.size(), options.size());
    std::size_t j = 0;
    for (const auto& [option, value] : options) {
      EXPECT_EQ(results[j].first, option);
      EXPECT_EQ(show(results[j].second), show(interpolatingAccess(depth, max_bytes, cp, section, option)))
          << section << "/" << option;
      ++j;
    }
  }
}

TEST(InterpolateSections, EveryValueAsInterpolatingAccessGivesIt) {
  const ConfigParser cp = sections_parser();
  ConfigParser no_fallback = cp;
  no_fallback.usedefault = false;
  // A transform that is not idempotent: the shared memo must be keyed by transformed
  // names, and a transformed name never transformed again.
  ConfigParser renaming = cp;
  renaming.optionxform = [](std::string_view name) {
    if (name == "base") return Text("p");
    return name == "p" ? Text("base") : Text(name);
  };
  for (const ConfigParser* parser :
       {&cp, static_cast<const ConfigParser*>(&no_fallback), static_cast<const ConfigParser*>(&renaming)}) {
    for (int depth : {0, 1, 2, 3, 4, 5, INT_MAX}) {
      for (std::size_t bound : {SIZE_MAX, std::size_t{12}, std::size_t{40}}) {
        expect_sections_agree(*parser, depth, bound);
      }
    }
  }
  // The one total bound covers every section.
  const auto few = interpolate_sections(cp, 5, SIZE_MAX, 20);
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error(), (CPErrorInfo{InterpolationError("interpolation results exceed 20 bytes in total"),
                                      "interpolate_all"}));
}

// Sections of many options whose reads keep running out of depth: past a point the
// expansion works out what each name needs and fails a reference that needs more depth
// than is left without reading it, and a long cycle so too. Each value must still be what
// interpolatingAccess, reading it alone, gives it.
TEST(InterpolateSections, ValuesThatRunOutOfDepthAsInterpolatingAccessGivesThem) {
  std::mt19937 rng(20270102);
  std::vector<Text> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(100 + i));
  for (int round = 0; round < 400; ++round) {
    const bool acyclic = round % 3 != 0;
    CPContent content;
    for (const Text& section : {Text("DEFAULT"), Text("s"), Text("t")}) {
      CPOptionMap options;
      for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
        if (pick == 0 && section != "s") continue;  // a gap for the fallback
        // Mostly a link to the next name, so that chains run long, between random pieces
        // (a failure or a text past the bound before the link stops the read there); a
        // loop back to the first name closes a cycle through all of them.
        Text v = pick % 4 == 0 ? random_value(rng, acyclic, i, names) : Text();
        if (pick < 7 && i + 1 < static_cast<int>(names.size())) {
          v += "%(" + names[static_cast<std::size_t>(i) + 1] + ")s";
        } else if (pick < 7 && !acyclic) {
          v += "%(" + names[0] + ")s";
        }
        if (pick % 3 == 0) v += random_value(rng, acyclic, i, names);
        options = options.set(names[static_cast<std::size_t>(i)], v);
      }
      content = content.set(section, options);
    }
    const ConfigParser cp = with_content(emptyCP(), content);
    const int depth = std::uniform_int_distribution<int>(1, 10)(rng);
    const std::size_t bounds[] = {SIZE_MAX, 0, 1, 3, 12};
    const std::size_t max_bytes = bounds[static_cast<std::size_t>(round) % std::size(bounds)];
    SCOPED_TRACE(testing::Message() << "round " << round << ", content\n" << to_string(cp));
    expect_sections_agree(cp, depth, max_bytes);
    expect_all_agrees(cp, "s", depth, max_bytes);
    if (testing::Test::HasFailure()) return;
  }
}

// The byte pattern of a fan-out: "a0" holds 64 bytes and each "aN" sixteen references to
// "aN-1", so that "a5" is exactly 64 MiB, the default bound, and `tail` follows in a5.
std::vector<std::pair<Text, Text>> fan_out(std::string_view tail) {
  std::vector<std::pair<Text, Text>> options{{"a0", Text(64, 'x')}};
  for (int n = 1; n <= 5; ++n) {
    Text v;
    for (int i = 0; i < 16; ++i) v += "%(a" + std::to_string(n - 1) + ")s";
    if (n == 5) v += tail;
    options.emplace_back("a" + std::to_string(n), v);
  }
  return options;
}

// Files whose expansion does a great deal of work for little text: each finishes, with
// the results or errors it should have (their time and memory are measured by the
// benchmarks).
TEST(InterpolationBounds, HostileFilesFinishWithTheirResults) {
  const CPResult<Text> unresolvable = interp_error("unresolvable interpolation reference to \"missing\"");
  const CPErrorInfo over_total{
      InterpolationError("interpolation results exceed " + std::to_string(default_interpolation_max_bytes) +
                         " bytes in total"),
      "interpolate_all"};

  // DEFAULT's a5 builds 64 MiB and then fails; 2000 sections each name it. The failure is
  // worked out once, not by every section.
  {
    CPContent content{{"DEFAULT", CPOptionMap::from_unsorted(fan_out("%(missing)s"))}};
    for (int i = 0; i < 2000; ++i)
      content = content.set("s" + std::to_string(i), CPOptionMap{{"x", "%(a5)s"}});
    const ConfigParser cp = with_content(emptyCP(), content);
    const auto every = interpolate_sections(cp, 10);
    ASSERT_TRUE(every.has_value()) << to_string(every.error());
    ASSERT_EQ(every->size(), 2001u);
    for (const auto& [section, results] : *every) {
      if (section == "DEFAULT") {
        ASSERT_EQ(results.size(), 6u);
        EXPECT_EQ(results[4].second.value().size(), std::size_t{4} << 20);
        EXPECT_EQ(show(results[5].second), show(unresolvable));
        continue;
      }
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(show(results[0].second), show(unresolvable)) << section;
    }
  }

  // One section of many options that each build 64 MiB from a remembered 4 MiB text and
  // then fail: past the bound's worth of failed work, the call stops.
  {
    std::vector<std::pair<Text, Text>> options = fan_out("");
    options.pop_back();
    Text sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "%(a4)s";
    for (int i = 0; i < 200; ++i) options.emplace_back("f" + std::to_string(i), sixteen + "%(nope)s");
    const ConfigParser cp =
        with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
    const auto all = interpolate_all(cp, "s", 10);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error(), over_total);
  }

  // 32 options each naming a 64 MiB value would hold 2 GiB: the default total stops it.
  {
    std::vector<std::pair<Text, Text>> options = fan_out("");
    for (int i = 0; i < 32; ++i) options.emplace_back("r" + std::to_string(i), "%(a5)s");
    const ConfigParser cp =
        with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
    const auto all = interpolate_all(cp, "s", 10);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error(), over_total);
  }

  // A cycle through 30,000 options read at the largest limit: every value fails with the
  // depth error, the later ones from what the first read learnt.
  {
    constexpr int length = 30000;
    std::vector<std::pair<Text, Text>> options;
    for (int i = 0; i < length; ++i)
      options.emplace_back("k" + std::to_string(i), "%(k" + std::to_string((i + 1) % length) + ")s");
    const ConfigParser cp =
        with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
    const auto all = interpolate_all(cp, "s", INT_MAX);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), std::size_t{length});
    for (const auto& [name, result] : *all) ASSERT_EQ(show(result), show(depth_error())) << name;
  }
}

// A chain of `length` options named `prefix` and a number, each naming the next: the last
// one names the first with `cycle`, else it holds "end".
std::vector<std::pair<Text, Text>> chain_options(std::string_view prefix, int length, bool cycle) {
  std::vector<std::pair<Text, Text>> options;
  for (int i = 0; i < length; ++i) {
    const Text name = Text(prefix) + std::to_string(i);
    if (i + 1 == length && !cycle) {
      options.emplace_back(name, "end");
    } else {
      options.emplace_back(name, "%(" + Text(prefix) + std::to_string((i + 1) % length) + ")s");
    }
  }
  return options;
}

// The chain alone in section "s".
ConfigParser chain_parser(int length, bool cycle) {
  return with_content(emptyCP(),
                      CPContent{{"s", CPOptionMap::from_unsorted(chain_options("o", length, cycle))}});
}

// Long chains and a long cycle read at a limit of 1000, as `varnelle json --interpolate=1000`
// reads them: most values run out of depth far down. Each failure keeps only the ends of
// its chain, so the call holds little per value and finishes (the test's timeout is the
// guard against a run that does not).
TEST(InterpolationBounds, ValuesThatRunOutOfDepthDeepDownKeepABoundedChain) {
  struct Case {
    int length;
    bool cycle;
  };
  for (const Case c : {Case{5000, false}, Case{200000, false}, Case{60000, true}}) {
    SCOPED_TRACE(testing::Message() << c.length << (c.cycle ? " in a cycle" : " in a chain"));
    const ConfigParser cp = chain_parser(c.length, c.cycle);
    const auto every = interpolate_sections(cp, 1000);
    ASSERT_TRUE(every.has_value()) << to_string(every.error());
    ASSERT_EQ(every->size(), 1u);
    const CPExpandedSection& results = every->front().second;
    ASSERT_EQ(results.size(), static_cast<std::size_t>(c.length));
    std::size_t failed = 0;
    for (const auto& [name, result] : results) {
      // o{i} reaches "end" with i + ... lookups: those within 1000 of it succeed.
      const int index = std::stoi(name.substr(1));
      if (!c.cycle && c.length - index <= 1000) {
        ASSERT_TRUE(result.has_value()) << name;
        ASSERT_EQ(*result, "end");
        continue;
      }
      ++failed;
      ASSERT_EQ(show(result), show(depth_error())) << name;
      const CPFactsRef& facts = result.error().facts;
      ASSERT_TRUE(facts) << name;
      EXPECT_EQ(facts->cause, CPErrorCause::interpolation_depth) << name;
      ASSERT_LE(facts->chain.size(), 2 * chain_kept_each_end) << name;
      ASSERT_FALSE(facts->chain.empty()) << name;
      EXPECT_EQ(facts->chain.front().option, name);
      EXPECT_LE(facts->chain.size() + facts->chain_omitted, 1000u) << name;
    }
    EXPECT_EQ(failed, static_cast<std::size_t>(c.cycle ? c.length : c.length - 1000));
  }
}

// A cycle through L options read at limit D: a read from any of its values meets L names
// and then its first again, and D - 1 references fit, so it is a cycle when L < D and runs
// out of depth otherwise, whatever the section learnt before.
TEST(InterpolationBounds, ALongCycleIsACycleOnlyWhereTheLimitReachesAroundIt) {
  struct Case {
    int length;
    int depth;
    CPErrorCause cause;
  };
  for (const Case c :
       {Case{40, 39, CPErrorCause::interpolation_depth}, Case{40, 40, CPErrorCause::interpolation_depth},
        Case{40, 41, CPErrorCause::interpolation_cycle}, Case{300, 100, CPErrorCause::interpolation_depth},
        Case{300, 301, CPErrorCause::interpolation_cycle}}) {
    SCOPED_TRACE(testing::Message() << "cycle of " << c.length << " at limit " << c.depth);
    // Read first, a chain longer than the limit: its values run out of depth, so that the
    // section has learnt what its names need before it reads the cycle.
    std::vector<std::pair<Text, Text>> options = chain_options("a", c.depth + 20, false);
    for (auto& option : chain_options("k", c.length, true)) options.push_back(std::move(option));
    const ConfigParser cp =
        with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
    const auto all = interpolate_all(cp, "s", c.depth);
    ASSERT_TRUE(all.has_value());
    for (const auto& [name, result] : *all) {
      if (name[0] == 'a') continue;
      ASSERT_EQ(show(result), show(depth_error())) << name;
      ASSERT_EQ(result.error().facts->cause, c.cause) << name;
      ASSERT_EQ(interpolatingAccess(c.depth, cp, "s", name).error().facts->cause, c.cause) << name;
    }
  }
}

// Once a section's reads have run out of depth often enough, a reference whose value is
// known to need more depth than is left fails at once. What stops a read before its deep
// reference (a text past the bound, a nested text that takes the value past it, a
// malformed "%", a missing name) still decides the outcome, as reading it shows.
TEST(InterpolateAll, WhatStopsAReadBeforeADeepReferenceStillDecides) {
  std::vector<std::pair<Text, Text>> options;
  // c00 ... c49 a chain to "e": read at limit 3, each of them runs out of depth.
  for (int i = 0; i < 50; ++i) {
    const Text next = i + 1 < 50 ? "%(c" + Text(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + ")s" : "e";
    options.emplace_back("c" + Text(i < 10 ? "0" : "") + std::to_string(i), next);
  }
  const std::pair<const char*, const char*> values[] = {
      {"t1", "abcd%(c00)s"}, {"t2", "%(ab)s%(cd)s%(c00)s"},
      {"t3", "%x%(c00)s"},   {"t4", "%(nope)s%(c00)s"},
      {"t5", "%(c49)s"},     {"t6", "%(c48)s"},
      {"ab", "ab"},          {"cd", "cd"},
  };
  // d1 ... d6 name t1 ... t6: read after the chain and before what they name.
  for (const auto& [name, value] : values) {
    options.emplace_back(name, value);
    if (name[0] == 't') options.emplace_back(Text("d") + (name + 1), Text("%(") + name + ")s");
  }
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
  expect_all_agrees(cp, "s", 3, 3);
  expect_all_agrees(cp, "s", 3, SIZE_MAX);
  const auto all = interpolate_all(cp, "s", 3, 3).value();
  const std::map<Text, CPResult<Text>> at_bound_3(all.begin(), all.end());
  EXPECT_EQ(show(at_bound_3.at("d1")), show(size_error(3)));
  EXPECT_EQ(show(at_bound_3.at("d2")), show(size_error(3)));
  EXPECT_EQ(show(at_bound_3.at("d3")).find("maximum"), Text::npos);
  EXPECT_EQ(show(at_bound_3.at("d4")),
            show(interp_error("unresolvable interpolation reference to \"nope\"")));
  EXPECT_EQ(show(at_bound_3.at("d5")), show(value("e")));
  EXPECT_EQ(show(at_bound_3.at("d6")), show(depth_error()));
}

// What the failures' facts hold counts toward the bound on failed work: a read through
// values with long names that runs out of depth keeps sixteen of them, three copies of
// each name, about 100 KB here. Under a total bound of 20,000 bytes that is too much,
// although no result holds any text.
TEST(InterpolateAll, TheNamesAFailureKeepsCountTowardTheTotal) {
  std::vector<std::pair<Text, Text>> options;
  const auto name = [](int i) { return Text(2000, 'n') + std::to_string(i); };
  for (int i = 0; i < 30; ++i) options.emplace_back(name(i), "%(" + name(i + 1) + ")s");
  const ConfigParser cp =
      with_content(emptyCP(), CPContent{{"s", CPOptionMap::from_unsorted(std::move(options))}});
  const auto within = interpolate_all(cp, "s", 25, 1000, default_interpolation_max_bytes);
  ASSERT_TRUE(within.has_value());
  for (const auto& [option, result] : *within) ASSERT_FALSE(result.has_value()) << option;
  const auto past = interpolate_all(cp, "s", 25, 1000, 20000);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(),
            (CPErrorInfo{InterpolationError("interpolation results exceed 20000 bytes in total"),
                         "interpolate_all"}));
}

}  // namespace
