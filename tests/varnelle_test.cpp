// Tests of lookup, listing, editing, merging and typed retrieval of parser values.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace varnelle {
// Readable failures: a result prints as its value or its error.
template <class T, class E>
void PrintTo(const Result<T, E>& r, std::ostream* os) {
  // GoogleTest finds this overload by argument-dependent lookup, which is why it sits in the
  // namespace of Result. The test on r comes first, so *r is read for a success and error() for a
  // failure.
  if (r) {
    *os << "value " << testing::PrintToString(*r);
  } else {
    *os << "error " << testing::PrintToString(r.error());
  }
}
}  // namespace varnelle

// A caller's own type with a textual form: "#rrggbb".
struct Rgb {
  // render indexes a 16-digit table with v >> 4, so it needs each channel within 0 to 255; 256
  // would give index 16, past the last digit.
  int r, g, b;
  // Memberwise equality is what expect_value and same_value use to compare a colour that was read
  // back with the one that went in.
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// Specialising text_form is what makes setshow and get<T> accept a caller's type. It has to be
// declared before the first use that would instantiate the primary template for Rgb, hence its
// place above the static_asserts.
template <>
struct varnelle::text_form<Rgb> {
  // Writes two lower-case hex digits per channel and no spaces, so the result has the seven
  // characters that parse asks for.
  static Text render(const Rgb& c) {
    static constexpr char hex[] = "0123456789abcdef";
    Text out = "#";
    for (int v : {c.r, c.g, c.b}) {
      // High digit first, then the low one: 10 gives hex[0] and hex[10], "0a", and 255 gives "ff".
      // Values below 16 keep their leading zero, which parse depends on.
      out += hex[v >> 4];
      out += hex[v & 15];
    }
    return out;
  }
  // Reports failure with nullopt, which genericget turns into its "couldn't parse value" error.
  // Upper-case digits are accepted, since from_chars reads base 16 in either case: "#0a0B0c"
  // becomes 10, 11, 12.
  static std::optional<Rgb> parse(std::string_view s) {
    // The padding has to go before the length check, otherwise " #0a0B0c " would count nine
    // characters and be refused.
    s = detail::trim_ascii_space(s);
    // The exact length guarantees that the three two-character reads below stay inside the view;
    // "#0a0b0" has six characters and stops here. The size is tested before s[0], so an empty view
    // is not indexed.
    if (s.size() != 7 || s[0] != '#') return std::nullopt;
    int v[3];
    for (int i = 0; i < 3; ++i) {
      // The pairs are the half-open ranges [1,3), [3,5) and [5,7) of s, for i = 0, 1 and 2.
      auto r = std::from_chars(s.data() + 1 + 2 * i, s.data() + 3 + 2 * i, v[i], 16);
      // An error code alone is not enough: for "1g" from_chars succeeds after the "1" and stops
      // early. Comparing ptr with the end of the pair requires that both characters were used.
      if (r.ec != std::errc() || r.ptr != s.data() + 3 + 2 * i) return std::nullopt;
    }
    return Rgb{v[0], v[1], v[2]};
  }
};

// A type without one.
struct Opaque {};

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
using namespace std::string_literals;

// These checks run at compile time, so a lost or unwanted textual form breaks the build before a
// test can run.
static_assert(has_text_parse<int> && has_text_render<int>);
static_assert(has_text_parse<unsigned long long> && has_text_parse<short>);
static_assert(has_text_parse<Rgb> && has_text_render<Rgb>);
// A type without a text_form must answer false here and not cause a hard error, so that code can
// ask the question about an arbitrary type.
static_assert(!has_text_parse<Opaque> && !has_text_render<Opaque>);
// Character types are integral to the compiler, but reading "65" as a char would be ambiguous
// between a number and a letter, so they must not slip in with the integers.
static_assert(!has_text_parse<char> && !has_text_parse<char32_t> && !has_text_parse<unsigned char>);
// These three are checked for rendering alone, which is the half that setshow needs.
static_assert(has_text_render<bool> && has_text_render<Text> && has_text_render<long double>);

// ---------------------------------------------------------------------------------------
// Helpers

template <class T>
void expect_error(const CPResult<T>& r, const CPErrorData& data, std::string_view location,
                  CallSite where = {}) {
  // The trace adds the call site to failures raised below; without it they would all point into
  // this helper.
  SCOPED_TRACE(testing::Message() << where);
  // Stops here on an unexpected success, because error() must not be read from a result that holds
  // a value. The ASSERT leaves just this helper, and the calling test goes on.
  ASSERT_FALSE(r.has_value()) << testing::PrintToString(r);
  EXPECT_EQ(r.error().data, data);
  EXPECT_EQ(r.error().location, location);
}

// The expected value has its own type parameter so that a string literal can be compared with a
// Text result without naming the type.
template <class T, class U>
void expect_value(const CPResult<T>& r, const U& expected, CallSite where = {}) {
  // As in expect_error, the trace leads from a failure back to the calling line.
  SCOPED_TRACE(testing::Message() << where);
  // Guards the dereference in the next statement; on failure the message shows the error the
  // result holds.
  ASSERT_TRUE(r.has_value()) << testing::PrintToString(r);
  EXPECT_EQ(*r, expected);
}

// Unwraps a result inside an expression, which lets edits be nested, as in
// ok(set(ok(add_section(...)), ...)). It takes the result by value so that the content can be
// moved out.
template <class T>
T ok(CPResult<T> r, CallSite where = {}) {
  // A fatal ASSERT needs a function returning void, so the failure is recorded with ADD_FAILURE_AT
  // at the caller's position, before value() is called on the failed result.
  if (!r) ADD_FAILURE_AT(where.file, where.line) << "unexpected error " << r.error();
  return std::move(r).value();
}

// Gives nested braces a concrete type to convert to. Names are stored as written, with no
// transform applied.
CPOptionMap opts(std::initializer_list<std::pair<Text, Text>> pairs) {
  return CPOptionMap(pairs);
}

// "DEFAULT" with port = 80 and "web" with host = example, with emptyCP's settings.
ConfigParser web_parser() {
  // Starting from emptyCP keeps its transform, accessor and fallback setting; the next line
  // replaces nothing but the content.
  ConfigParser cp = emptyCP();
  // Assigning the content bypasses set and its name transform, so the option names have to be
  // lower-case already for a transformed lookup to find them.
  cp.content = CPContent{{"DEFAULT", opts({{"port", "80"}})}, {"web", opts({{"host", "example"}})}};
  return cp;
}

using Listing = std::vector<std::pair<Text, Text>>;

// Every section with its options, in order, for comparing whole contents.
std::vector<std::pair<Text, Listing>> dump(const ConfigParser& cp) {
  // Comparing two dumps covers names, values and iteration order, but not the parser's settings;
  // tests that care about those check them separately.
  std::vector<std::pair<Text, Listing>> out;
  for (const auto& [section, options] : cp.content)
    out.emplace_back(section, Listing(options.begin(), options.end()));
  // The result holds copies, so a dump taken before an edit remains a valid record of the earlier
  // content.
  return out;
}

// The error is distinctive, so it would show up in a result if the library consulted this handler.
// Being a plain function, it also has an address that the settings tests can compare through
// std::function::target.
CPResult<Text> always_fails(const ConfigParser&, std::string_view, std::string_view) {
  return Failure{CPErrorInfo{OtherProblem("handler"), "handler"}};
}

// ---------------------------------------------------------------------------------------
// Lookup

struct LookupCase {
  // Views do not own their text; the tables fill them from string literals, which outlive the loop
  // over the rows.
  std::string_view section, option;
  // A Text means the lookup must succeed with it; a CPErrorInfo means it must fail with that
  // payload and location.
  std::variant<Text, CPErrorInfo> expected;
  // Marks the row's own position in the table, since the failing assertion itself is in a shared
  // helper.
  CallSite where = {};
};

// lookup agrees with simpleAccess: the value where it finds one, nullptr where it fails.
void expect_raw_lookup(const ConfigParser& cp, const LookupCase& c) {
  SCOPED_TRACE(testing::Message() << "case at " << c.where << ": (" << c.section << ", " << c.option << ")");
  const CompactText* found = lookup(cp, c.section, c.option);
  const std::optional<std::string_view> view = cp.find(c.section, c.option);
  if (const Text* value = std::get_if<Text>(&c.expected)) {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, *value);
    // find views the stored bytes themselves.
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->data(), found->data());
    EXPECT_EQ(view->size(), found->size());
  } else {
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(view.has_value());
  }
}

// Takes a finished result and not the parser, so the same row can check get, simpleAccess and
// defdefaulthandler alike.
void expect_lookup(const CPResult<Text>& r, const LookupCase& c) {
  SCOPED_TRACE(testing::Message() << "case at " << c.where << ": (" << c.section << ", " << c.option << ")");
  if (const Text* value = std::get_if<Text>(&c.expected)) {
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(r);
    EXPECT_EQ(*r, *value);
  } else {
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(r);
    // Compares the complete error, so a right payload with a wrong location still fails.
    EXPECT_EQ(r.error(), std::get<CPErrorInfo>(c.expected));
  }
}

// Keeps the table rows short by building the error from payload and location in one call.
CPErrorInfo err(CPErrorData data, Text location) {
  return {std::move(data), std::move(location)};
}

TEST(Lookup, WithDefaults) {
  const LookupCase cases[] = {
      {"web", "host", Text("example")},
      {"web", "Host", Text("example")},  // option names are lower-cased first
      {"web", "HOST", Text("example")},
      {"web", "Port", Text("80")},     // from "DEFAULT"
      {"nosuch", "port", Text("80")},  // a missing section still falls back
      {"", "PORT", Text("80")},
      {"DEFAULT", "Port", Text("80")},
      {"Web", "host", err(NoSection("Web"), "get (Web/host)")},  // sections are case-sensitive
      {"web", "Missing", err(NoOption("missing"), "get (web/missing)")},
      {"nosuch", "Missing", err(NoSection("nosuch"), "get (nosuch/missing)")},
      {"DEFAULT", "nothere", err(NoOption("nothere"), "get (DEFAULT/nothere)")},
      {"default", "port", Text("80")},
  };
  const ConfigParser cp = web_parser();
  // A copy that differs in one field: equal results from both parsers show that the field has no
  // influence.
  ConfigParser failing_handler = cp;
  failing_handler.defaulthandler = &always_fails;  // never consulted by the library
  // Each row goes through several entry points, which must agree on values and on errors.
  for (const LookupCase& c : cases) {
    expect_lookup(get(cp, c.section, c.option), c);
    expect_lookup(get<Text>(cp, c.section, c.option), c);
    expect_lookup(simpleAccess(cp, c.section, c.option), c);
    expect_lookup(get(failing_handler, c.section, c.option), c);
    expect_raw_lookup(cp, c);
  }
  // The pointer is the stored value itself, not a copy.
  EXPECT_EQ(lookup(cp, "web", "HOST"), cp.content.find("web")->find("host"));
  // The fallback case gives the address of the entry inside "DEFAULT", again without a copy.
  EXPECT_EQ(lookup(cp, "nosuch", "Port"), cp.content.find("DEFAULT")->find("port"));
}

TEST(Lookup, FindUnderOtherTransformsAndLongNames) {
  // A name past the transform's inline buffer, and a caller's own transform.
  const Text long_name(300, 'K');
  ConfigParser cp = web_parser();
  cp = set(cp, "web", long_name, "long").value();
  EXPECT_EQ(cp.find("web", long_name), std::optional<std::string_view>("long"));
  EXPECT_EQ(cp.find("web", Text(300, 'k')), std::optional<std::string_view>("long"));
  EXPECT_EQ(cp.find("web", Text(301, 'K')), std::nullopt);
  cp.optionxform = [](std::string_view name) { return Text(name) + "_x"; };
  cp = set(cp, "web", "colour", "red").value();
  EXPECT_EQ(cp.find("web", "colour"), std::optional<std::string_view>("red"));
  EXPECT_EQ(cp.find("web", "colour_x"), std::nullopt);
  cp.optionxform = nullptr;  // no transform at all
  EXPECT_EQ(cp.find("web", "colour_x"), std::optional<std::string_view>("red"));
  EXPECT_EQ(cp.find("web", "Host"), std::nullopt);
  EXPECT_EQ(cp.find("web", "port"), std::optional<std::string_view>("80"));
}

static_assert(std::forward_iterator<CPOptionViews::iterator>);
static_assert(std::ranges::forward_range<CPOptionViews>);

TEST(Lookup, OptionViewsOutliveTheParser) {
  std::optional<CPOptionViews> views;
  {
    ConfigParser cp = set(web_parser(), "web", "Alpha", "1").value();
    cp = set(cp, "web", "zeta", "a value too long for any inline buffer").value();
    EXPECT_EQ(cp.option_views("nosuch"), std::nullopt);
    views = cp.option_views("web");
    ASSERT_TRUE(views.has_value());
    // Later edits of the parser, and its end, leave the range's section as it was.
    cp = set(cp, "web", "host", "changed").value();
    cp = remove_section(cp, "web").value();
  }
  std::vector<std::pair<std::string_view, std::string_view>> seen(views->begin(), views->end());
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"alpha", "1"}, {"host", "example"}, {"zeta", "a value too long for any inline buffer"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(views->size(), expected.size());
  EXPECT_EQ(views->find("host"), std::optional<std::string_view>("example"));
  EXPECT_EQ(views->find("HOST"), std::nullopt);  // names as stored, no transform
  EXPECT_EQ(views->find("port"), std::nullopt);  // DEFAULT's options are not the section's
}

// The counterpart of WithDefaults: (web, port) was "80" there and is NoOption("port") here, while
// "DEFAULT" can still be read when it is named directly.
TEST(Lookup, WithoutDefaults) {
  const LookupCase cases[] = {
      {"web", "Host", Text("example")},
      {"DEFAULT", "Port", Text("80")},
      {"web", "port", err(NoOption("port"), "get (web/port)")},
      {"nosuch", "port", err(NoSection("nosuch"), "get (nosuch/port)")},
      {"web", "Missing", err(NoOption("missing"), "get (web/missing)")},
  };
  ConfigParser cp = web_parser();
  // Set on the parser after construction, since the flag is read at lookup time and is not part of
  // the content.
  cp.usedefault = false;
  for (const LookupCase& c : cases) {
    expect_lookup(get(cp, c.section, c.option), c);
    expect_raw_lookup(cp, c);
  }
}

TEST(Lookup, ContentWithoutDefaultGivesThePrimaryErrors) {
  ConfigParser cp = emptyCP();
  // Replaces the whole content, including the empty "DEFAULT" that emptyCP supplies.
  cp.content = CPContent{{"web", opts({{"host", "example"}})}};
  // Makes sure the fallback is switched on; if it were off, the rows would pass without ever
  // trying the absent section.
  ASSERT_TRUE(cp.usedefault);
  const LookupCase cases[] = {
      {"web", "Host", Text("example")},
      {"web", "Port", err(NoOption("port"), "get (web/port)")},
      {"nosuch", "port", err(NoSection("nosuch"), "get (nosuch/port)")},
      {"DEFAULT", "port", err(NoSection("DEFAULT"), "get (DEFAULT/port)")},
  };
  for (const LookupCase& c : cases) expect_lookup(get(cp, c.section, c.option), c);
}

// Called directly, the handler looks names up as given. "Host" therefore misses the stored "host",
// and (nosuch, Port) fails although "DEFAULT" holds "port"; the fallback itself still works, as
// (web, port) shows.
TEST(Lookup, DefdefaulthandlerTransformsNothing) {
  const ConfigParser cp = web_parser();
  const LookupCase cases[] = {
      {"web", "host", Text("example")},
      {"web", "Host", err(NoOption("Host"), "get (web/Host)")},
      {"web", "port", Text("80")},
      {"nosuch", "Port", err(NoSection("nosuch"), "get (nosuch/Port)")},
  };
  for (const LookupCase& c : cases) expect_lookup(defdefaulthandler(cp, c.section, c.option), c);
}

TEST(Lookup, TheParsersOwnTransformNamesTheOption) {
  ConfigParser cp = web_parser();
  // set on the content replaces the options of "web" as a whole, so "x_host" and "Mixed" are
  // stored without passing through a transform.
  cp.content = cp.content.set("web", opts({{"host", "example"}, {"x_host", "prefixed"}, {"Mixed", "kept"}}));
  // With this transform "host" is searched as "x_host" and finds "prefixed", even though a plain
  // "host" is stored beside it.
  cp.optionxform = [](std::string_view name) { return "x_" + Text(name); };
  expect_value(get(cp, "web", "host"), "prefixed");
  // The fallback uses the transformed name too: "DEFAULT" holds "port" but not "x_port", so this
  // fails, and payload and location both show "x_port".
  expect_error(get(cp, "web", "port"), NoOption("x_port"), "get (web/x_port)");
  expect_error(get(cp, "nosuch", "port"), NoSection("nosuch"), "get (nosuch/x_port)");
  // lookup has to apply the same transform as get; the null check protects the dereference below.
  ASSERT_NE(lookup(cp, "web", "host"), nullptr);
  EXPECT_EQ(*lookup(cp, "web", "host"), "prefixed");

  // A transform that keeps case; and no transform at all, which reads as the identity.
  cp.optionxform = [](std::string_view name) { return Text(name); };
  expect_value(get(cp, "web", "Mixed"), "kept");
  expect_error(get(cp, "web", "mixed"), NoOption("mixed"), "get (web/mixed)");
  // Calling an empty std::function would throw, so the library has to test for it before
  // transforming a name.
  cp.optionxform = nullptr;
  expect_value(get(cp, "web", "Mixed"), "kept");
  EXPECT_TRUE(has_option(cp, "web", "Mixed"));
  EXPECT_FALSE(has_option(cp, "web", "mixed"));
}

TEST(Lookup, LowerCasingOfLongAndNonAsciiNames) {
  // Long enough that the name cannot sit in a small fixed-size or inline string buffer.
  const Text long_name(300, 'k');
  // Stored through set with upper-case letters, so the name is lower-cased on the way in; the
  // lookups further down test the way out.
  ConfigParser cp = ok(set(ok(add_section(emptyCP(), "s")), "s", Text(300, 'K'), "long"));
  cp = ok(set(cp, "s", "\xC3\x84RGER", "umlaut"));  // ÄRGER
  cp = ok(set(cp, "s",
              "\xC4\xB0"
              "D",
              "dotted"));  // İD: two bytes become one
  cp = ok(set(cp, "s",
              "A\xFF"
              "B",
              "invalid"));  // not UTF-8
  // The listing shows the stored, lower-cased names in order of unsigned bytes: 'a', 'i' and 'k'
  // come before 0xC3.
  EXPECT_EQ(ok(options(cp, "s")), (std::vector<Text>{"a\xFF"
                                                     "b",
                                                     "id", Text(300, 'k'), "\xC3\xA4rger"}));
  expect_value(get(cp, "s", Text(300, 'K')), "long");
  expect_value(get(cp, "s", long_name), "long");
  // The total is still 127 + 1 + 172 = 300 characters; the change of case lies in the middle, so
  // neither a check of the first letter nor one of the last would be enough.
  expect_value(get(cp, "s", Text(127, 'K') + "k" + Text(172, 'k')), "long");
  expect_value(get(cp, "s", "\xC3\x84rGeR"), "umlaut");
  expect_value(get(cp, "s", "\xC3\xA4rger"), "umlaut");
  expect_value(get(cp, "s",
                   "\xC4\xB0"
                   "d"),
               "dotted");
  // Plain "ID" and the name with U+0130 both lower-case to "id", so they reach the same entry.
  expect_value(get(cp, "s", "ID"), "dotted");
  expect_value(get(cp, "s",
                   "a\xFF"
                   "B"),
               "invalid");
  // One letter longer than the stored name: a prefix match must not count, and the error shows the
  // lower-cased spelling.
  expect_error(get(cp, "s", "\xC3\x84RGERN"), NoOption("\xC3\xA4rgern"), "get (s/\xC3\xA4rgern)");
  // lookup must find the same entries as get for long, non-ASCII and plain ASCII names.
  for (const Text& name : {Text(300, 'K'), Text("\xC3\x84rGeR"), Text("ID")}) {
    ASSERT_NE(lookup(cp, "s", name), nullptr) << name;
    EXPECT_EQ(*lookup(cp, "s", name), ok(get(cp, "s", name)));
  }
  // A lambda that lower-cases like the built-in transform behaves alike.
  cp.optionxform = [](std::string_view name) { return lowercase(name); };
  expect_value(get(cp, "s", Text(300, 'K')), "long");
  expect_value(get(cp, "s", "\xC3\x84rGeR"), "umlaut");
}

TEST(Lookup, GetCallsTheAccessorWithTheParserAndTheNamesAsGiven) {
  ConfigParser cp = web_parser();
  // One record per accessor call. The names are copied into Text because the views are only
  // promised for the duration of the call; the parser is kept as a pointer so that its identity
  // can be compared.
  struct Call {
    const ConfigParser* parser;
    Text section, option;
  };
  // std::function copies its target, so the record is shared; with a capture by value each copy
  // would fill a vector of its own that the test cannot see.
  auto calls = std::make_shared<std::vector<Call>>();
  cp.accessfunc = [calls](const ConfigParser& p, std::string_view s, std::string_view o) -> CPResult<Text> {
    calls->push_back({&p, Text(s), Text(o)});
    // Gives the test an error on demand, one the library would not produce by itself here.
    if (o == "Fail") return Failure{CPErrorInfo{InterpolationError("custom"), "mine"}};
    return Text(" ") + Text(s) + "." + Text(o) + " ";
  };
  // The blanks around the text must survive, as get without a type neither trims nor converts.
  expect_value(get(cp, "Web", "Host"), " Web.Host ");
  EXPECT_EQ(calls->size(), 1u);
  // The accessor receives the caller's parser object itself, not a copy of it.
  EXPECT_EQ(calls->back().parser, &cp);
  // Upper-case letters arrive intact: with a custom accessor, transforming the name is left to
  // that accessor.
  EXPECT_EQ(calls->back().section, "Web");
  EXPECT_EQ(calls->back().option, "Host");

  // Every variant passes the accessor's error through unchanged.
  const CPErrorInfo custom{InterpolationError("custom"), "mine"};
  // The typed variants must not wrap this error in one of their own, so payload and location
  // "mine" stay the same in all six calls.
  EXPECT_EQ(get(cp, "web", "Fail").error(), custom);
  EXPECT_EQ(get<bool>(cp, "web", "Fail").error(), custom);
  EXPECT_EQ(getbool(cp, "web", "Fail").error(), custom);
  EXPECT_EQ(get<int>(cp, "web", "Fail").error(), custom);
  EXPECT_EQ(genericget<double>(cp, "web", "Fail").error(), custom);
  EXPECT_EQ(get<Rgb>(cp, "web", "Fail").error(), custom);
  // One call from the successful get plus six failing ones: each read asks the accessor once,
  // without a retry.
  EXPECT_EQ(calls->size(), 7u);
  for (const Call& c : *calls) EXPECT_EQ(c.parser, &cp);
  // The typed variants convert the accessor's text, not the stored one.
  expect_error(get<bool>(cp, "web", "On"), ParseError("couldn't parse bool  web.On  from (web/On)"),
               "getbool");
}

TEST(Lookup, SimpleAccessNeverCallsTheDefaultHandlerField) {
  ConfigParser cp = web_parser();
  // Shared for the same reason as the call record above: the counter has to be visible through
  // copies of the std::function.
  auto count = std::make_shared<int>(0);
  cp.defaulthandler = [count](const ConfigParser&, std::string_view, std::string_view) -> CPResult<Text> {
    ++*count;
    return Text("from the field");
  };
  // "port" comes from "DEFAULT", which is where a default handler might be expected to run; the
  // result is "80" and not the text of the field.
  expect_value(get(cp, "web", "port"), "80");
  expect_error(get(cp, "web", "none"), NoOption("none"), "get (web/none)");
  expect_error(get(cp, "x", "none"), NoSection("x"), "get (x/none)");
  (void)get<bool>(cp, "web", "port");
  // Covers the four reads above together: a fallback hit, a missing option, a missing section and
  // a typed read.
  EXPECT_EQ(*count, 0);
}

TEST(Lookup, ParserWithoutAccessorReadsAsSimpleAccess) {
  ConfigParser cp = web_parser();
  // An empty accessor is a valid setting; get must check for it, because invoking an empty
  // std::function throws.
  cp.accessfunc = nullptr;
  expect_value(get(cp, "web", "Port"), "80");
  expect_value(get<int>(cp, "web", "Port"), 80);
  // The lookup succeeds through "DEFAULT" and the conversion then fails, so the error comes from
  // getbool, yet its message names "web".
  expect_error(get<bool>(cp, "web", "Port"), ParseError("couldn't parse bool 80 from (web/Port)"), "getbool");
  expect_error(get(cp, "x", "y"), NoSection("x"), "get (x/y)");
}

// ---------------------------------------------------------------------------------------
// Listing and editing

TEST(Editing, SectionsOfEmptyCP) {
  // A new parser does hold a "DEFAULT" section, with no options; sections just leaves it out of
  // the list, while has_section, options and items still see it.
  const ConfigParser cp = emptyCP();
  EXPECT_TRUE(sections(cp).empty());
  EXPECT_TRUE(has_section(cp, "DEFAULT"));
  EXPECT_FALSE(has_section(cp, "default"));
  expect_value(options(cp, "DEFAULT"), std::vector<Text>{});
  expect_value(items(cp, "DEFAULT"), Listing{});
}

TEST(Editing, SectionsAscendAndLeaveOutOnlyDefault) {
  ConfigParser cp = emptyCP();
  // Differing in case is enough to make a distinct section, so none of these five additions fails
  // as a duplicate.
  for (const char* name : {"beta", "Alpha", "alpha", "default", "Default"}) cp = ok(add_section(cp, name));
  // Byte order puts upper-case letters before lower-case ones, hence "Default" before "alpha".
  EXPECT_EQ(sections(cp), (std::vector<Text>{"Alpha", "Default", "alpha", "beta", "default"}));
  // The section "default" is an ordinary one: it can be removed.
  cp = ok(remove_section(cp, "default"));
  EXPECT_EQ(sections(cp), (std::vector<Text>{"Alpha", "Default", "alpha", "beta"}));
  EXPECT_TRUE(has_section(cp, "DEFAULT"));
}

TEST(Editing, SectionNamesOfAnyBytesAreKeptUnaltered) {
  // The s suffix matters for "a\0b": converted from a plain literal, the name would end at the NUL
  // and become "a".
  const Text names[] = {"", " spaced ", "[brackets]", "a\0b"s, "\xFF\xFE", "\xC3\x84", "a/b)", "\n"};
  ConfigParser cp = emptyCP();
  for (const Text& name : names) cp = ok(add_section(cp, name));
  std::vector<Text> expected(std::begin(names), std::end(names));
  // Sorting with Text's own comparison gives the order that sections must produce.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sections(cp), expected);
  for (const Text& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_TRUE(has_section(cp, name));
    // The value is derived from the section's name, so a mix-up between two sections would show in
    // the value read back.
    cp = ok(set(cp, name, "k", name + "!"));
    expect_value(get(cp, name, "K"), name + "!");
    expect_value(items(cp, name), Listing{{"k", name + "!"}});
  }
  EXPECT_FALSE(has_section(cp, "a"));  // "a\0b" is not "a"
  cp = ok(remove_section(cp, "a\0b"s));
  EXPECT_FALSE(has_section(cp, "a\0b"s));
  // One section was removed just above, and "DEFAULT" is not counted by sections.
  EXPECT_EQ(sections(cp).size(), std::size(names) - 1);
}

// Holds the edit as a callable, so that one loop can check operations with different signatures
// against the same expectations.
struct EditErrorCase {
  const char* what;
  std::function<CPResult<ConfigParser>(const ConfigParser&)> edit;
  CPErrorData data;
  Text location;
};

// The two parts of an error spell option names differently: the payload has the transformed name,
// NoOption("port"), while the location keeps what the caller wrote, "remove_option (web/Port)".
// Code that builds either one must keep them apart.
TEST(Editing, EveryErrorWithItsPayloadAndLocation) {
  const EditErrorCase cases[] = {
      {"add DEFAULT", [](auto& cp) { return add_section(cp, "DEFAULT"); }, SectionAlreadyExists("DEFAULT"),
       "add_section"},
      {"add existing", [](auto& cp) { return add_section(cp, "web"); }, SectionAlreadyExists("web"),
       "add_section"},
      {"remove DEFAULT", [](auto& cp) { return remove_section(cp, "DEFAULT"); }, NoSection("DEFAULT"),
       "remove_section"},
      {"remove missing", [](auto& cp) { return remove_section(cp, "x"); }, NoSection("x"), "remove_section"},
      {"remove other case", [](auto& cp) { return remove_section(cp, "Web"); }, NoSection("Web"),
       "remove_section"},
      {"set missing section", [](auto& cp) { return set(cp, "s", "Key", "v"); }, NoSection("s"),
       "set (s/Key)"},
      {"set other case", [](auto& cp) { return set(cp, "WEB", "Key", "v"); }, NoSection("WEB"),
       "set (WEB/Key)"},
      {"setshow missing section", [](auto& cp) { return setshow(cp, "s", "Key", 42); }, NoSection("s"),
       "set (s/Key)"},
      {"setshow own type",
       [](auto& cp) {
         // The value's type plays no part in the failure: the missing section is reported under
         // "set", as for a plain set.
         return setshow(cp, "s", "Color", Rgb{1, 2, 3});
       },
       NoSection("s"), "set (s/Color)"},
      {"remove option, missing section", [](auto& cp) { return remove_option(cp, "s", "Key"); },
       NoSection("s"), "remove_option (s/Key)"},
      {"remove option held only by DEFAULT", [](auto& cp) { return remove_option(cp, "web", "Port"); },
       NoOption("port"), "remove_option (web/Port)"},
      {"remove missing option", [](auto& cp) { return remove_option(cp, "DEFAULT", "HOST"); },
       NoOption("host"), "remove_option (DEFAULT/HOST)"},
      {"NUL in names", [](auto& cp) { return set(cp, "a\0b"s, "K\0"s, "v"); }, NoSection("a\0b"s),
       "set (a\0b/K\0)"s},
  };
  const ConfigParser cp = web_parser();
  // Taken before the loop, so each failed edit is compared with the untouched state and not with
  // what an earlier row left behind.
  const auto before = dump(cp);
  for (const EditErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    CPResult<ConfigParser> r = c.edit(cp);
    // Fatal, because the following lines read error().
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().data, c.data);
    EXPECT_EQ(r.error().location, c.location);
    EXPECT_EQ(dump(cp), before);  // the input is as it was
  }
  // Removing "DEFAULT" is refused even from a parser whose content lacks it.
  ConfigParser bare = cp;
  // Drops even "DEFAULT", which emptyCP would have supplied.
  bare.content = CPContent();
  expect_error(remove_section(bare, "DEFAULT"), NoSection("DEFAULT"), "remove_section");
  expect_error(options(cp, "nosuch"), NoSection("nosuch"), "options");
  expect_error(items(cp, "nosuch"), NoSection("nosuch"), "items");
  expect_error(options(bare, "DEFAULT"), NoSection("DEFAULT"), "options");
}

TEST(Editing, SetTransformsTheNameAndTheLastValueWins) {
  ConfigParser cp = ok(add_section(emptyCP(), "s"));
  cp = ok(set(cp, "s", "Key", "red"));
  // Keeps the state before the second set; the edit returns a new parser, and this one must go on
  // answering "red".
  const ConfigParser red = cp;
  // "KEY" and "Key" both transform to "key", so this replaces the entry and does not add a second
  // one.
  cp = ok(set(cp, "s", "KEY", "blue"));
  expect_value(options(cp, "s"), std::vector<Text>{"key"});
  expect_value(items(cp, "s"), Listing{{"key", "blue"}});
  EXPECT_TRUE(has_option(cp, "s", "kEY"));
  expect_value(get(red, "s", "key"), "red");  // the earlier parser keeps its value
  // A missing section is answered with false and not with an error, unlike options and items.
  EXPECT_FALSE(has_option(cp, "nosuch", "key"));
  EXPECT_FALSE(has_option(cp, "s", "other"));
}

TEST(Editing, HasOptionAndItemsIgnoreDefault) {
  ConfigParser cp = web_parser();
  // The value looks like an interpolation but has to come back from items letter for letter.
  cp = ok(set(cp, "web", "b", "%(a)s"));
  cp = ok(set(cp, "web", "a", "1"));
  // Only the section's own options count here, whereas get on the next line finds the same name
  // through the fallback.
  EXPECT_FALSE(has_option(cp, "web", "port"));
  expect_value(get(cp, "web", "port"), "80");
  EXPECT_TRUE(has_option(cp, "DEFAULT", "PORT"));
  // The options come back in ascending order, although "b" was set before "a".
  expect_value(items(cp, "web"), Listing{{"a", "1"}, {"b", "%(a)s"}, {"host", "example"}});
  expect_value(options(cp, "web"), (std::vector<Text>{"a", "b", "host"}));
  expect_value(items(cp, "DEFAULT"), Listing{{"port", "80"}});
  // Setting in "DEFAULT" by name works like any section and leaves "web" alone.
  cp = ok(set(cp, "DEFAULT", "Extra", "x"));
  expect_value(options(cp, "DEFAULT"), (std::vector<Text>{"extra", "port"}));
  expect_value(options(cp, "web"), (std::vector<Text>{"a", "b", "host"}));
}

TEST(Editing, ValuesAndNamesOfAnyBytesAreStoredExactly) {
  const Text values[] = {"",   "  padded  ", "line one\nline two", "a\0b"s, "\xFF\xC3", "%(x)s %%",
                         "\t", "\r\n"};
  ConfigParser cp = ok(add_section(emptyCP(), "s"));
  int i = 0;
  for (const Text& v : values) {
    // Gives "Opt0", "Opt1" and so on: distinct after lower-casing, so no value overwrites an
    // earlier one.
    const Text name = "Opt" + std::to_string(i++);
    cp = ok(set(cp, "s", name, v));
    // Read back untouched: the untyped get must not trim blanks, stop at a NUL or expand "%(x)s".
    expect_value(get(cp, "s", name), v);
  }
  // Names: empty, with NUL bytes, with bytes that are not UTF-8 (kept, only ASCII and
  // valid UTF-8 letters are lower-cased).
  cp = ok(set(cp, "s", "", "empty name"));
  cp = ok(set(cp, "s", "K\0Y"s, "nul"));
  cp = ok(set(cp, "s", "\xFFZ", "bad"));
  expect_value(get(cp, "s", ""), "empty name");
  expect_value(get(cp, "s", "k\0y"s), "nul");
  expect_value(get(cp, "s", "K\0Y"s), "nul");
  // The stored name is "k\0y"; names are compared over their full length, so "K" does not match
  // it.
  expect_error(get(cp, "s", "K"), NoOption("k"), "get (s/k)");
  expect_value(get(cp, "s", "\xFFz"), "bad");
  EXPECT_TRUE(has_option(cp, "s", "\xFFZ"));
  const auto listed = ok(options(cp, "s"));
  // The empty name sorts first, and the name starting with 0xFF sorts last because bytes compare
  // as unsigned values.
  EXPECT_EQ(listed.front(), "");
  EXPECT_EQ(listed.back(), "\xFFz");
  cp = ok(remove_option(cp, "s", "K\0Y"s));
  EXPECT_FALSE(has_option(cp, "s", "k\0y"s));
  EXPECT_TRUE(has_option(cp, "s", ""));
}

TEST(Editing, RemoveOptionKeepsTheSection) {
  ConfigParser cp = ok(set(ok(add_section(emptyCP(), "s")), "s", "Only", "1"));
  // Edits return new parsers, so this copy must still find the option after its removal from cp.
  const ConfigParser with = cp;
  // "ONLY" goes through the transform and removes the entry stored as "only".
  cp = ok(remove_option(cp, "s", "ONLY"));
  EXPECT_TRUE(has_section(cp, "s"));
  expect_value(items(cp, "s"), Listing{});
  expect_value(options(cp, "s"), std::vector<Text>{});
  expect_value(get(with, "s", "only"), "1");
  // A second removal is an error and not a silent success; the payload has the transformed name
  // and the location the caller's.
  expect_error(remove_option(cp, "s", "Only"), NoOption("only"), "remove_option (s/Only)");
  cp = ok(set(cp, "DEFAULT", "d", "1"));
  // "DEFAULT" cannot be removed as a section, but its options can, which leaves it present and
  // empty.
  cp = ok(remove_option(cp, "DEFAULT", "D"));
  expect_value(options(cp, "DEFAULT"), std::vector<Text>{});
}

TEST(Editing, RemoveSectionDropsItsOptions) {
  ConfigParser cp = ok(set(web_parser(), "web", "a", "1"));
  const ConfigParser before = cp;
  cp = ok(remove_section(cp, "web"));
  EXPECT_FALSE(has_section(cp, "web"));
  EXPECT_TRUE(sections(cp).empty());
  expect_error(get(cp, "web", "host"), NoSection("web"), "get (web/host)");
  // Without the section, the lookup still falls back to "DEFAULT", so removing a section does not
  // make every read from it fail.
  expect_value(get(cp, "web", "port"), "80");
  cp = ok(add_section(cp, "web"));
  expect_value(items(cp, "web"), Listing{});  // a new section does not revive old options
  expect_value(get(before, "web", "a"), "1");
}

TEST(Editing, EveryEditKeepsTheSettings) {
  ConfigParser cp = web_parser();
  // The settings are changed away from emptyCP's, so an edit that rebuilt the parser from emptyCP
  // would be noticed.
  cp.usedefault = false;
  using Xform = Text (*)(std::string_view);
  // Stored as a function pointer on purpose: target<Xform>() finds the callable only by its exact
  // type, and a bare lambda would have an unnameable one.
  Xform upper = [](std::string_view s) {
    Text out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  };
  cp.optionxform = upper;
  cp.defaulthandler = &always_fails;
  cp.accessfunc = &defdefaulthandler;
  using Accessor = CPResult<Text> (*)(const ConfigParser&, std::string_view, std::string_view);
  // target returns null when the stored type differs, so each pointer is tested before it is
  // dereferenced. The function addresses are compared, as std::function itself has no equality.
  auto same_settings = [&](const ConfigParser& p) {
    return p.usedefault == false && p.optionxform.target<Xform>() &&
           *p.optionxform.target<Xform>() == upper && p.defaulthandler.target<Accessor>() &&
           *p.defaulthandler.target<Accessor>() == &always_fails && p.accessfunc.target<Accessor>() &&
           *p.accessfunc.target<Accessor>() == &defdefaulthandler;
  };
  const ConfigParser added = ok(add_section(cp, "s"));
  EXPECT_TRUE(same_settings(added));
  const ConfigParser stored = ok(set(added, "s", "key", "v"));
  EXPECT_TRUE(same_settings(stored));
  // Shows that the custom transform was used by the edit and not merely carried along: "key" is
  // stored as "KEY".
  expect_value(options(stored, "s"), std::vector<Text>{"KEY"});
  EXPECT_TRUE(same_settings(ok(setshow(stored, "s", "n", 5))));
  // "Key" becomes "KEY" under this transform, so the removal finds its entry and ok has a value to
  // unwrap.
  EXPECT_TRUE(same_settings(ok(remove_option(stored, "s", "Key"))));
  EXPECT_TRUE(same_settings(ok(remove_section(stored, "s"))));
}

TEST(Editing, SetshowStoresTheRendering) {
  ConfigParser cp = ok(add_section(emptyCP(), "s"));
  cp = ok(setshow(cp, "s", "i", -42));
  // The largest unsigned 64-bit value, 18446744073709551615, would turn negative if it passed
  // through a signed type.
  cp = ok(setshow(cp, "s", "u", std::numeric_limits<std::uint64_t>::max()));
  // 0.1 has no exact binary form; the rendering must be the short "0.1" and not a long run of
  // digits.
  cp = ok(setshow(cp, "s", "d", 0.1));
  // The sign of zero has to be written out, since -0.0 == 0.0 would hide its loss in a later
  // comparison.
  cp = ok(setshow(cp, "s", "z", -0.0));
  cp = ok(setshow(cp, "s", "f", 2.5f));
  cp = ok(setshow(cp, "s", "inf", -std::numeric_limits<double>::infinity()));
  cp = ok(setshow(cp, "s", "b", true));
  cp = ok(setshow(cp, "s", "B", false));  // same transformed name: replaces
  // Text is stored as it is, trailing blank included, without quotes or escapes.
  cp = ok(setshow(cp, "s", "t", Text("as is ")));
  // 255 gives "ff", 0 gives "00" and 16 gives "10", so the stored text is "#ff0010".
  cp = ok(setshow(cp, "s", "c", Rgb{255, 0, 16}));
  expect_value(items(cp, "s"), Listing{{"b", "false"},
                                       {"c", "#ff0010"},
                                       {"d", "0.1"},
                                       {"f", "2.5"},
                                       {"i", "-42"},
                                       {"inf", "-inf"},
                                       {"t", "as is "},
                                       {"u", "18446744073709551615"},
                                       {"z", "-0"}});
}

// ---------------------------------------------------------------------------------------
// Merge

ConfigParser parser_of(std::initializer_list<std::pair<Text, CPOptionMap>> content) {
  // Writes the content directly, which is how the merge tests get names such as "NAME" into a
  // parser; set would have lower-cased them.
  ConfigParser cp = emptyCP();
  cp.content = CPContent(content);
  return cp;
}

// Sections are joined option by option, not replaced: "s" keeps a = 1 from the first parser and
// takes b = 3 from the second.
TEST(Merge, SecondsValuesAndSettingsWin) {
  const ConfigParser first = parser_of({{"DEFAULT", opts({{"d", "first"}})},
                                        {"s", opts({{"a", "1"}, {"b", "2"}})},
                                        {"only_first", opts({{"x", "1"}})}});
  ConfigParser second = parser_of(
      {{"DEFAULT", opts({{"e", "second"}})}, {"s", opts({{"b", "3"}})}, {"only_second", opts({{"y", "2"}})}});
  // These settings differ from the first parser's, so it is visible whose settings the result
  // carries.
  second.usedefault = false;
  second.accessfunc = &defdefaulthandler;
  second.defaulthandler = &always_fails;
  // Snapshots of both inputs, to show afterwards that merge changed neither of them.
  const auto first_before = dump(first), second_before = dump(second);

  const ConfigParser merged = merge(first, second);
  EXPECT_EQ(dump(merged), (std::vector<std::pair<Text, Listing>>{
                              {"DEFAULT", {{"d", "first"}, {"e", "second"}}},
                              {"only_first", {{"x", "1"}}},
                              {"only_second", {{"y", "2"}}},
                              {"s", {{"a", "1"}, {"b", "3"}}},
                          }));
  using Accessor = CPResult<Text> (*)(const ConfigParser&, std::string_view, std::string_view);
  EXPECT_FALSE(merged.usedefault);
  EXPECT_EQ(*merged.accessfunc.target<Accessor>(), &defdefaulthandler);
  EXPECT_EQ(*merged.defaulthandler.target<Accessor>(), &always_fails);
  EXPECT_EQ(dump(first), first_before);
  EXPECT_EQ(dump(second), second_before);

  // The other way round, first's settings and values win.
  const ConfigParser back = merge(second, first);
  // The setting comes from whichever parser is the second argument, so swapping the arguments
  // swaps the result.
  EXPECT_TRUE(back.usedefault);
  expect_value(items(back, "s"), Listing{{"a", "1"}, {"b", "2"}});
}

TEST(Merge, FirstsNamesPassThroughSecondsTransform) {
  // Names that transform alike: the greatest untransformed name supplies the value.
  const ConfigParser first =
      parser_of({{"s", opts({{"NAME", "upper"}, {"Name", "title"}, {"other", "o"}})},
                 {"t", opts({{"Name", "title"}, {"name", "lower"}, {"NAME", "upper"}})}});
  // Has neither "s" nor "t", so what happens to those sections is due to the transform alone and
  // not to competing values.
  const ConfigParser second = parser_of({{"u", opts({{"Kept", "as stored"}})}});
  const ConfigParser merged = merge(first, second);
  // In byte order "NAME" < "Name", and both become "name"; the greater one is "Name", so its value
  // "title" remains.
  expect_value(items(merged, "s"), Listing{{"name", "title"}, {"other", "o"}});
  // Here "name" is the greatest of the three spellings and supplies "lower", whatever order the
  // options were listed in.
  expect_value(items(merged, "t"), Listing{{"name", "lower"}});
  // Second's own names stay as stored, even where its transform would change them.
  expect_value(items(merged, "u"), Listing{{"Kept", "as stored"}});

  // Second's transform is the one used, not first's.
  ConfigParser upper_second = second;
  // Maps to upper case, so the resulting names differ from what the first parser's lower-casing
  // would have given.
  upper_second.optionxform = [](std::string_view s) {
    Text out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  };
  // The three names now meet in "NAME", but the winner is still chosen by the untransformed name,
  // so the value is "lower" as before.
  expect_value(items(merge(first, upper_second), "t"), Listing{{"NAME", "lower"}});
  expect_value(items(merge(first, upper_second), "s"), Listing{{"NAME", "title"}, {"OTHER", "o"}});
  // Without a transform, names stay.
  ConfigParser plain_second = second;
  // An empty function must be recognised before use; then no two names meet and all three options
  // remain.
  plain_second.optionxform = nullptr;
  expect_value(items(merge(first, plain_second), "t"),
               Listing{{"NAME", "upper"}, {"Name", "title"}, {"name", "lower"}});
  // A transform that changes nothing keeps first's names and values.
  ConfigParser identity_second = second;
  identity_second.optionxform = [](std::string_view s) { return Text(s); };
  expect_value(items(merge(first, identity_second), "s"),
               Listing{{"NAME", "upper"}, {"Name", "title"}, {"other", "o"}});
}

TEST(Merge, BuiltInTransformLowerCasesNonAsciiNames) {
  // "\xC3\x84" is Ä; "\xFF" is not UTF-8 and stays.
  const ConfigParser first = parser_of({{"s", opts({{"\xC3\x84rger", "1"},
                                                    {"\xFF"
                                                     "A",
                                                     "2"},
                                                    {"plain", "3"}})}});
  // The second parser contributes just its transform here. In the result 0xC3 and 0xFF sort after
  // the ASCII name "plain".
  expect_value(items(merge(first, emptyCP()), "s"), Listing{{"plain", "3"},
                                                            {"\xC3\xA4rger", "1"},
                                                            {"\xFF"
                                                             "a",
                                                             "2"}});
}

TEST(Merge, TransformedNameMeetsSecondsName) {
  // First's "Key" becomes "key", which second also holds: second's value wins.
  const ConfigParser first = parser_of({{"s", opts({{"Key", "first"}, {"z", "1"}})}});
  // Holds both spellings, which set could not produce with the built-in transform.
  const ConfigParser second = parser_of({{"s", opts({{"key", "second"}, {"Key", "stored"}})}});
  // Three rules meet here: the first's "Key" becomes "key" and loses to "second", the second's own
  // "Key" stays as stored, and "z" is carried over.
  expect_value(items(merge(first, second), "s"), Listing{{"Key", "stored"}, {"key", "second"}, {"z", "1"}});
}

TEST(Merge, WithItself) {
  const ConfigParser plain = parser_of({{"DEFAULT", opts({{"a", "1"}})}, {"s", opts({{"b", "2"}})}});
  // With lower-case names the transform changes nothing, so merging a parser with itself gives the
  // same content.
  EXPECT_EQ(dump(merge(plain, plain)), dump(plain));
  const ConfigParser mixed = parser_of({{"s", opts({{"Name", "v"}, {"x", "1"}})}});
  // With a mixed-case name it does not: the first's copy becomes "name", the second's stays
  // "Name", and the result holds both.
  expect_value(items(merge(mixed, mixed), "s"), Listing{{"Name", "v"}, {"name", "v"}, {"x", "1"}});
}

TEST(Merge, UnchangedSectionsAreSharedNotCopied) {
  ConfigParser first = parser_of({{"a", opts({{"k", "first a"}})}, {"b", opts({{"k", "first b"}})}});
  // Derived from first by one edit, so section "a" is common to both parsers while "b" differs.
  const ConfigParser second = ok(set(first, "b", "k", "second b"));
  const ConfigParser merged = merge(first, second);
  expect_value(get(merged, "a", "k"), "first a");
  expect_value(get(merged, "b", "k"), "second b");
  // Section "a" is the same in both and holds only lower-case names: nothing is rebuilt.
  EXPECT_EQ(merged.content.find("a")->find("k"), first.content.find("a")->find("k"));
}

TEST(Merge, EmptyParsers) {
  EXPECT_EQ(dump(merge(emptyCP(), emptyCP())), dump(emptyCP()));
  const ConfigParser web = web_parser();
  // emptyCP brings an empty "DEFAULT", which must not wipe the options of the other parser's
  // "DEFAULT".
  EXPECT_EQ(dump(merge(web, emptyCP())), dump(web));
  EXPECT_EQ(dump(merge(emptyCP(), web)), dump(web));
  ConfigParser bare = web;
  bare.content = CPContent();
  // Two parsers without "DEFAULT" give a result without it; merge does not add the section by
  // itself.
  EXPECT_EQ(dump(merge(bare, bare)), dump(bare));
  EXPECT_EQ(dump(merge(bare, web)), dump(web));
}

// ---------------------------------------------------------------------------------------
// getbool

ConfigParser with_value(std::string_view value, std::string_view option = "flag") {
  // The value is stored exactly as given, while the option name passes through the transform, so
  // callers may ask for it in another case.
  return ok(set(ok(add_section(emptyCP(), "web")), "web", option, value));
}

// The value is trimmed, lower-cased and then compared as a whole word: " \t oN\t " becomes "oN",
// then "on", which is true.
TEST(Getbool, TheTenWordsAfterTrimmingAndLowerCasing) {
  struct Case {
    Text value;
    bool expected;
  };
  const Case cases[] = {
      {"1", true},
      {"yes", true},
      {"YES", true},
      {"On", true},
      {"TRUE", true},
      {"Enabled", true},
      {"  yes  ", true},
      {"\tyes\t", true},
      {" \t oN\t ", true},
      {"true", true},
      {"0", false},
      {"no", false},
      {"OFF", false},
      {"False", false},
      {"disabled", false},
      {" 0\t", false},
      {"No", false},
      {"enabled", true},
      {"DISABLED", false},
      {"off", false},
      // U+0130 lower-cases to "i": the Unicode mapping, not ASCII only, is applied.
      {"D\xC4\xB0SABLED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    const ConfigParser cp = with_value(c.value);
    // getbool and get<bool> must give the same answer; the second call also asks with another
    // spelling of the option.
    expect_value(getbool(cp, "web", "flag"), c.expected);
    expect_value(get<bool>(cp, "web", "Flag"), c.expected);
  }
}

// The near misses show that a match must be exact: "y", "01" and "yes please" are not accepted.
// The message quotes the raw value, so for "" it has two blanks in a row between "bool" and
// "from".
TEST(Getbool, EverythingElseFailsWithTheUntrimmedValueInTheMessage) {
  const Text values[] = {"y", "t", "n", "f", "01", "2", "-1", "yes please", "truth", "", "  ", "tru e",
                         // Only space and tab are trimmed.
                         "\nyes", "yes\r", "\xC2\xA0yes", "yes\0"s, "\vno", "on\f",
                         // Case folding, unlike lower-casing, would turn long s (U+017F) into "s".
                         "ye\xC5\xBF", "\xEF\xBC\xB9\xEF\xBD\x85\xEF\xBD\x93", "+1", "1.0", "Y\xC3\x89S"};
  for (const Text& v : values) {
    SCOPED_TRACE(testing::PrintToString(v));
    expect_error(getbool(with_value(v), "web", "flag"),
                 ParseError("couldn't parse bool " + v + " from (web/flag)"), "getbool");
  }
}

TEST(Getbool, MessageNamesTheCallersOption) {
  const ConfigParser cp = with_value(" Maybe ", "debug");
  // The message shows the option as the caller spelled it, "Debug", not the stored "debug"; the
  // double blanks are the message's own plus those of the value.
  expect_error(getbool(cp, "web", "Debug"), ParseError("couldn't parse bool  Maybe  from (web/Debug)"),
               "getbool");
  expect_error(get<bool>(cp, "web", "DEBUG"), ParseError("couldn't parse bool  Maybe  from (web/DEBUG)"),
               "getbool");
  // Taken from "DEFAULT" through another section: the message names the section asked.
  const ConfigParser fallback = ok(set(emptyCP(), "DEFAULT", "debug", "maybe"));
  expect_error(getbool(fallback, "any", "Debug"), ParseError("couldn't parse bool maybe from (any/Debug)"),
               "getbool");
  const Text message = "couldn't parse bool maybe from (web/Debug)";
  // Reads the message through data.text, the field a caller would use to display it.
  EXPECT_EQ(getbool(with_value("maybe", "debug"), "web", "Debug").error().data.text, message);
}

TEST(Getbool, LookupErrorsPassThrough) {
  const ConfigParser cp = with_value("yes");
  // The location is "get (...)" and not "getbool", which lets a caller tell a failed lookup from a
  // value that could not be converted.
  expect_error(getbool(cp, "web", "Missing"), NoOption("missing"), "get (web/missing)");
  expect_error(get<bool>(cp, "nosuch", "flag"), NoSection("nosuch"), "get (nosuch/flag)");
  // The typed read uses the same fallback: "OTHER" becomes "other", is found in "DEFAULT", and
  // "on" is true.
  expect_value(getbool(ok(set(cp, "DEFAULT", "other", "on")), "web", "OTHER"), true);
}

// ---------------------------------------------------------------------------------------
// genericget

template <class T>
void expect_parsed(std::string_view value, T expected, CallSite where = {}) {
  // The value goes through PrintToString so that NUL and other unprintable bytes are legible in
  // the trace.
  SCOPED_TRACE(testing::Message() << "value " << testing::PrintToString(Text(value)) << " at " << where);
  const ConfigParser cp = with_value(value, "port");
  // Asks for "Port" where "port" is stored, so the name transform is covered by each typed read as
  // well.
  expect_value(genericget<T>(cp, "web", "Port"), expected);
  expect_value(get<T>(cp, "web", "Port"), expected);
}

// T appears in no parameter and has to be named at the call, as in expect_unparsed<int>("4 2").
template <class T>
void expect_unparsed(std::string_view value, CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << "value " << testing::PrintToString(Text(value)) << " at " << where);
  const ConfigParser cp = with_value(value, "port");
  // The expected message contains the value before trimming, and the option as requested.
  const CPErrorData data = ParseError("couldn't parse value " + Text(value) + " from (web/Port)");
  expect_error(genericget<T>(cp, "web", "Port"), data, "genericget");
  expect_error(get<T>(cp, "web", "Port"), data, "genericget");
}

// The whole trimmed text has to be a decimal number in the range of the type. Anything left over,
// as in "42abc" or "4.0", is an error and not a partial result.
TEST(Genericget, Integers) {
  expect_parsed<int>("42", 42);
  expect_parsed<int>(" 42 ", 42);
  expect_parsed<int>("\t\n\v\f\r 42\r\n", 42);  // ASCII white space around the value
  expect_parsed<int>("-7", -7);
  expect_parsed<int>("0", 0);
  expect_parsed<int>("-0", 0);
  expect_parsed<int>("007", 7);
  expect_parsed<int>("2147483647", 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
  // would give a wider type.
  expect_parsed<int>("-2147483648", -2147483647 - 1);
  expect_unparsed<int>("42abc");
  expect_unparsed<int>("4 2");
  expect_unparsed<int>("forty-two");
  expect_unparsed<int>("");
  expect_unparsed<int>("   ");
  // A leading plus is refused, as std::from_chars also does; a minus is the one sign accepted.
  expect_unparsed<int>("+5");
  expect_unparsed<int>("--5");
  expect_unparsed<int>("- 5");
  expect_unparsed<int>("0x10");
  expect_unparsed<int>("1e3");
  expect_unparsed<int>("4.0");
  // One past the largest int: out-of-range input fails and is neither wrapped nor clamped.
  expect_unparsed<int>("2147483648");
  expect_unparsed<int>("-2147483649");
  expect_unparsed<int>("99999999999999999999999");
  expect_unparsed<int>(
      "\xC2\xA0"
      "5");  // no-break space is not white space here
  // The NUL is part of the value and no terminator, so it counts as a leftover character.
  expect_unparsed<int>("5\0"s);
  expect_parsed<unsigned>("4294967295", 4294967295u);
  expect_unparsed<unsigned>("4294967296");
  expect_unparsed<unsigned>("-1");
  // For unsigned types even a negative zero is refused, though "-0" is a valid int.
  expect_unparsed<unsigned>("-0");
  expect_parsed<short>("-32768", static_cast<short>(-32768));
  expect_unparsed<short>("32768");
  expect_unparsed<unsigned short>("65536");
  expect_parsed<long long>("-9223372036854775808", std::numeric_limits<long long>::min());
  expect_unparsed<long long>("9223372036854775808");
  expect_parsed<unsigned long long>("18446744073709551615", std::numeric_limits<unsigned long long>::max());
  expect_unparsed<unsigned long long>("18446744073709551616");
}

// Like the integers, the text must be used up completely; in addition exponents, a bare leading or
// trailing point and the words for infinity and NaN are accepted.
TEST(Genericget, FloatingPoint) {
  expect_parsed<double>("2.5", 2.5);
  expect_parsed<double>(" 2.5\t", 2.5);
  expect_parsed<double>("1e3", 1000.0);
  expect_parsed<double>("-1.5E-3", -1.5e-3);
  expect_parsed<double>("42", 42.0);
  expect_parsed<double>(".5", 0.5);
  expect_parsed<double>("5.", 5.0);
  expect_parsed<double>("inf", std::numeric_limits<double>::infinity());
  expect_parsed<double>("-INFINITY", -std::numeric_limits<double>::infinity());
  expect_parsed<float>("2.5", 2.5f);
  // Must equal the float nearest to 0.1, which is not the same number as the double nearest to
  // 0.1.
  expect_parsed<float>("0.1", 0.1f);
  expect_parsed<long double>("2.5", 2.5L);
  expect_parsed<long double>("0.1", 0.1L);
  expect_unparsed<double>("");
  expect_unparsed<double>(".");
  expect_unparsed<double>("2.5f");
  expect_unparsed<double>("1,5");
  expect_unparsed<double>("+2.5");
  // Hexadecimal notation is refused for floating types just as "0x10" is for integers.
  expect_unparsed<double>("0x1p3");
  expect_unparsed<double>("2.5 2.5");
  expect_unparsed<double>("1e400");
  // Fits in a double but exceeds the largest float, about 3.4e38, so the range check must follow
  // the requested type.
  expect_unparsed<float>("1e40");
  expect_unparsed<long double>("1e5000");
  // Too small even for the subnormals of an extended-precision long double: underflow is an error
  // and does not quietly become zero.
  expect_unparsed<long double>("1e-5000");
  // NaN is unequal to itself, so expect_parsed cannot be used and isnan is asked instead.
  for (const char* nan : {"nan", "-nan", " NaN "}) {
    const ConfigParser cp = with_value(nan);
    EXPECT_TRUE(std::isnan(ok(get<double>(cp, "web", "flag")))) << nan;
    EXPECT_TRUE(std::isnan(ok(get<float>(cp, "web", "flag")))) << nan;
    EXPECT_TRUE(std::isnan(ok(get<long double>(cp, "web", "flag")))) << nan;
  }
  // Since -0.0 == 0.0 holds, the sign bit is the only evidence that the minus was kept.
  EXPECT_TRUE(std::signbit(ok(get<double>(with_value("-0"), "web", "flag"))));
  EXPECT_TRUE(std::signbit(ok(get<double>(with_value("-nan"), "web", "flag"))));
  // Subnormal values of every floating type read back, in decimal.
  EXPECT_EQ(ok(get<double>(with_value("5e-324"), "web", "flag")), std::numeric_limits<double>::denorm_min());
  // 1e-45 is not exactly representable; the nearest float is the smallest subnormal, about
  // 1.4e-45.
  EXPECT_EQ(ok(get<float>(with_value("1e-45"), "web", "flag")), std::numeric_limits<float>::denorm_min());
  // The smallest long double depends on the platform's format, so its text is rendered here and
  // not written out.
  const Text tiny = text_form<long double>::render(std::numeric_limits<long double>::denorm_min());
  EXPECT_EQ(ok(get<long double>(with_value(tiny), "web", "flag")),
            std::numeric_limits<long double>::denorm_min());
}

// One stored text gives three outcomes: unchanged as Text, true as bool, an error as int.
TEST(Get, TheVariantFollowsTheRequestedType) {
  const ConfigParser cp = with_value(" True ");
  expect_value(get(cp, "web", "flag"), " True ");
  expect_value(get<bool>(cp, "web", "flag"), true);
  expect_unparsed<int>(" True ");
  // A number is not a boolean word, and a boolean word is not a number.
  expect_error(get<bool>(with_value("2"), "web", "flag"), ParseError("couldn't parse bool 2 from (web/flag)"),
               "getbool");
  expect_value(get<int>(with_value("1"), "web", "flag"), 1);
  expect_value(get<bool>(with_value("1"), "web", "flag"), true);
  // A caller's own type.
  expect_parsed<Rgb>(" #0a0B0c ", Rgb{10, 11, 12});
  // One digit short, so the length check in parse refuses it.
  expect_unparsed<Rgb>("#0a0b0");
  expect_unparsed<Rgb>("red");
}

TEST(Get, CallersOwnTypeRoundTrips) {
  ConfigParser cp = ok(add_section(emptyCP(), "ui"));
  // Both ends of the channel range, and 18, 52, 86, which is "#123456": six different digits, so
  // swapped channels or digits would be noticed.
  const Rgb colours[] = {{0, 0, 0}, {255, 255, 255}, {18, 52, 86}};
  for (const Rgb& c : colours) {
    cp = ok(setshow(cp, "ui", "Colour", c));
    expect_value(get<Rgb>(cp, "ui", "colour"), c);
  }
}

// ---------------------------------------------------------------------------------------
// setshow then get, for every provided textual form

template <class T>
testing::AssertionResult same_value(const T& a, const T& b) {
  // Must be decided at compile time, because isnan and signbit do not exist for Text.
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) || std::isnan(b)) {
      // Two NaNs count as the same when their signs agree; the payload bits are not compared, as
      // the textual form "nan" does not carry them.
      if (std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b))
        return testing::AssertionSuccess();
    } else if (a == b && std::signbit(a) == std::signbit(b)) {
      // Equality alone would accept 0.0 for -0.0, hence the sign check in the condition above.
      return testing::AssertionSuccess();
    }
  } else if (a == b) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << testing::PrintToString(a) << " came back as "
                                     << testing::PrintToString(b);
}

template <class T>
void expect_round_trips(const std::vector<T>& values) {
  // Stays unchanged through the loop: each setshow returns a new parser, so one value cannot hide
  // the failure of the next.
  ConfigParser cp = ok(add_section(emptyCP(), "s"));
  // For std::vector<bool> the elements are proxies; naming the element type T makes v a real bool.
  for (const T& v : values) {
    CPResult<ConfigParser> stored = setshow(cp, "s", "Value", v);
    ASSERT_TRUE(stored.has_value());
    // Stored as "Value" and asked for as "VALUE", so both names have to transform to "value".
    const CPResult<T> back = get<T>(*stored, "s", "VALUE");
    // The message includes the stored text, which shows whether rendering or parsing went wrong.
    ASSERT_TRUE(back.has_value()) << "stored as " << testing::PrintToString(get(*stored, "s", "value"))
                                  << ": " << testing::PrintToString(back);
    EXPECT_TRUE(same_value(v, *back))
        << "stored as " << testing::PrintToString(ok(get(*stored, "s", "value")));
  }
}

template <class T>
std::vector<T> integer_values(std::mt19937_64& rng) {
  using L = std::numeric_limits<T>;
  // The limits and their neighbours are where range checks and sign handling are most likely to go
  // wrong.
  std::vector<T> values = {
      L::min(), L::max(), T(0), T(1), static_cast<T>(L::min() + 1), static_cast<T>(L::max() - 1)};
  // Left out for unsigned types, where the cast would just repeat the maximum.
  if constexpr (std::is_signed_v<T>) values.push_back(T(-1));
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t bits = rng();
    // Shifting by 0 to 63 spreads the values over short and long numbers; unshifted 64-bit values
    // would nearly all have 19 or 20 digits. The cast then keeps the low bits that fit in T.
    values.push_back(static_cast<T>(bits >> (rng() % 64)));  // all magnitudes
  }
  return values;
}

// Bits has to be an unsigned type of the same size as T, because bit_cast refuses a pair of
// different sizes.
template <class T, class Bits>
std::vector<T> floating_values(std::mt19937_64& rng) {
  using L = std::numeric_limits<T>;
  // L::min() is the smallest normal value, so half of it is a subnormal; zeros, infinities and
  // NaNs appear with both signs.
  std::vector<T> values = {T(0),           -T(0),        T(1),          T(0.1),          L::min(),
                           -L::min(),      L::max(),     L::lowest(),   L::denorm_min(), -L::denorm_min(),
                           L::min() / 2,   L::epsilon(), L::infinity(), -L::infinity(),  L::quiet_NaN(),
                           -L::quiet_NaN()};
  for (int i = 0; i < 2000; ++i) {
    // Every bit pattern is a valid value: normal, subnormal, infinite or NaN.
    values.push_back(std::bit_cast<T>(static_cast<Bits>(rng())));
  }
  return values;
}

// Builds values from a mantissa and an exponent, in place of the bit patterns that floating_values
// uses.
std::vector<long double> long_double_values(std::mt19937_64& rng) {
  using L = std::numeric_limits<long double>;
  std::vector<long double> values = {0.0L,
                                     -0.0L,
                                     1.0L,
                                     0.1L,
                                     L::min(),
                                     -L::min(),
                                     L::max(),
                                     L::lowest(),
                                     L::denorm_min(),
                                     -L::denorm_min(),
                                     L::min() / 3,
                                     L::epsilon(),
                                     L::infinity(),
                                     -L::infinity(),
                                     L::quiet_NaN(),
                                     -L::quiet_NaN()};
  // Full-precision mantissas over the whole exponent range, subnormals included (random
  // bit patterns would include the x87 format's invalid encodings).
  for (int i = 0; i < 2000; ++i) {
    // Setting the top bit puts the mantissa between 2^63 and 2^64, so it has 64 significant bits.
    const long double mantissa = static_cast<long double>(rng() | (std::uint64_t{1} << 63));
    // With 64 digits and exponent limits of 16384 and -16381 this gives -16509 to 16320. At the
    // top the value stays below 2^16384 and is finite; at the bottom it reaches the subnormals.
    // The remainder is cast to int before the negative offset is added, as unsigned arithmetic
    // would wrap.
    const int exponent = static_cast<int>(rng() % static_cast<std::uint64_t>(
                                                      L::max_exponent - L::min_exponent + L::digits + 1)) +
                         L::min_exponent - 2 * L::digits;
    // Scaling by a power of two is exact for normal results; near the bottom of the range ldexp
    // rounds to a subnormal.
    const long double v = std::ldexp(mantissa, exponent);
    values.push_back(rng() % 2 ? v : -v);
  }
  return values;
}

TEST(SetshowGet, EveryTextualFormRoundTrips) {
  // The fixed seed makes a failure repeatable. The generator is passed along by reference, so
  // adding or reordering calls below changes the values drawn after them.
  std::mt19937_64 rng(12345);
  expect_round_trips(integer_values<short>(rng));
  expect_round_trips(integer_values<unsigned short>(rng));
  expect_round_trips(integer_values<int>(rng));
  expect_round_trips(integer_values<unsigned>(rng));
  expect_round_trips(integer_values<long>(rng));
  expect_round_trips(integer_values<unsigned long>(rng));
  expect_round_trips(integer_values<long long>(rng));
  expect_round_trips(integer_values<unsigned long long>(rng));
  expect_round_trips(floating_values<float, std::uint32_t>(rng));
  expect_round_trips(floating_values<double, std::uint64_t>(rng));
  expect_round_trips(long_double_values(rng));
  // bool is written by setshow but read by getbool, so this shows that the rendered words are
  // among those getbool accepts.
  expect_round_trips(std::vector<bool>{true, false});
  // Text has no syntax to satisfy, so blanks, NUL, invalid UTF-8 and line breaks must all come
  // back unchanged.
  std::vector<Text> texts = {"", " padded ", "a\0b"s, "\xFF", "line\nline", "%(x)s"};
  for (int i = 0; i < 200; ++i) {
    Text t;
    // Builds strings of 0 to 11 bytes, each the low byte of a random number, so NUL and invalid
    // UTF-8 can occur.
    for (std::uint64_t n = rng() % 12; n > 0; --n) t += static_cast<char>(rng());
    texts.push_back(t);
  }
  expect_round_trips(texts);
}

// ---------------------------------------------------------------------------------------
// Durations and sizes through get

TEST(Genericget, DurationsReadAsTheSchemaReadsThemInTheRequestedUnit) {
  using namespace std::chrono_literals;
  using std::chrono::duration;
  expect_parsed<std::chrono::seconds>("30s", 30s);
  expect_parsed<std::chrono::seconds>(" 1h 30min ", 5400s);
  expect_parsed<std::chrono::seconds>("0", 0s);
  expect_parsed<std::chrono::seconds>("2000ms", 2s);
  expect_parsed<std::chrono::seconds>("1 week", 604800s);
  expect_parsed<std::chrono::milliseconds>("1500ms", 1500ms);
  expect_parsed<std::chrono::milliseconds>("1s 5ms", 1005ms);
  expect_parsed<std::chrono::minutes>("2h", 120min);
  expect_parsed<std::chrono::nanoseconds>("7ns", 7ns);
  expect_parsed<duration<double>>("1500ms", duration<double>(1.5));  // a floating count takes any
  expect_parsed<duration<std::int32_t, std::ratio<86400>>>("2w",
                                                           duration<std::int32_t, std::ratio<86400>>(14));
  // Not a whole number of the unit, not a duration, or past 2^63-1 ns: genericget's error.
  expect_unparsed<std::chrono::seconds>("1500ms");
  expect_unparsed<std::chrono::minutes>("90s");
  expect_unparsed<std::chrono::microseconds>("1ns");
  expect_unparsed<std::chrono::seconds>("30");
  expect_parsed<std::chrono::seconds>("5m", 300s);  // minutes, as systemd reads it
  expect_unparsed<std::chrono::seconds>("-5s");
  expect_unparsed<std::chrono::seconds>("1.5s");
  expect_unparsed<std::chrono::seconds>("");
  expect_unparsed<std::chrono::seconds>("300years");
  expect_unparsed<std::chrono::seconds>("107000d");  // beyond 292 years of nanoseconds
}

TEST(Genericget, SizesReadAsByteSize) {
  expect_parsed<ByteSize>("512K", ByteSize{512 * 1024});
  expect_parsed<ByteSize>("4096", ByteSize{4096});
  expect_parsed<ByteSize>(" 10 MiB ", ByteSize{10u << 20});
  expect_parsed<ByteSize>("1g", ByteSize{std::uint64_t{1} << 30});
  expect_parsed<ByteSize>("3B", ByteSize{3});
  expect_parsed<ByteSize>("15P", ByteSize{std::uint64_t{15} << 50});
  expect_parsed<ByteSize>("18446744073709551615", ByteSize{UINT64_MAX});
  expect_unparsed<ByteSize>("512KB");  // 1000 or 1024: refused
  expect_unparsed<ByteSize>("16384P");
  expect_unparsed<ByteSize>("18446744073709551616");
  expect_unparsed<ByteSize>("-1K");
  expect_parsed<ByteSize>("1.5M", ByteSize{3u << 19});
  expect_unparsed<ByteSize>("K");
  expect_unparsed<ByteSize>("");
}

TEST(Genericget, DurationAndSizeProblemsSayWhy) {
  struct Case {
    Text why;
    Text expected;
  };
  const std::vector<Case> cases = {
      {text_form_problem<std::chrono::seconds>("1500ms"), "it is not a whole number of 1s"},
      {text_form_problem<std::chrono::minutes>("90s"), "it is not a whole number of 1min"},
      {text_form_problem<std::chrono::seconds>("5q"),
       "expected a duration (numbers with units: ns, us, ms, s, m or min, h, d, w, M for months, y; as 30s, "
       "2h30m or 1.5s)"},
      {text_form_problem<std::chrono::seconds>("1h"), ""},
      {text_form_problem<ByteSize>("1KB"),
       "expected a size (a whole number of bytes, or a number of K, M, G, T or P: 512K, 1.5G)"},
      {text_form_problem<ByteSize>("1K"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.why, c.expected);
}

TEST(SetshowGet, DurationsAndSizesRoundTripInTheirShortestForm) {
  using namespace std::chrono_literals;
  const ConfigParser cp = ok(readstring(emptyCP(), "[s]\n"));
  const ConfigParser written = ok(setshow(ok(setshow(ok(setshow(cp, "s", "t", 5400s)), "s", "ms", 1500ms)),
                                          "s", "b", ByteSize{2u << 20}));
  EXPECT_EQ(get(written, "s", "t").value(), "90min");
  EXPECT_EQ(get(written, "s", "ms").value(), "1500ms");
  EXPECT_EQ(get(written, "s", "b").value(), "2M");
  EXPECT_EQ(get<std::chrono::seconds>(written, "s", "t").value(), 5400s);
  EXPECT_EQ(get<std::chrono::milliseconds>(written, "s", "ms").value(), 1500ms);
  EXPECT_EQ(get<ByteSize>(written, "s", "b").value().bytes, 2u << 20);
}

}  // namespace
