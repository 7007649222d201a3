// Tests of schemas: the value forms, schema files and their own problems, validation of
// documents with every problem located, binding to structs, and samples.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>

#include "schema_support.hpp"
#include "test_support.hpp"

namespace {

using namespace varnelle;
using namespace std::chrono_literals;
using varnelle_test::CallSite;
using varnelle_test::where;

using varnelle_test::schema_of;

// For text that parses as a document; breaking the schema is fine, since that is only found later
// by validate. The name "app.ini" is part of the rendered messages that some tests compare, so
// changing it breaks them.
Document doc_of(std::string_view text) {
  return Document::parse(text, "app.ini").value();
}

// A diagnostic reduced to what the tables compare: "LINE:COLUMN code section/option".
std::string brief(const Diagnostic& d) {
  // Message, note, severity, source and layer are left out, so a test that cares about one of them
  // checks it separately. A diagnostic about a whole section has an empty option and ends in the
  // slash, as in "10:1 unknown-section sever/"; one without a place in the text starts with "0:0".
  return std::to_string(d.position.line) + ":" + std::to_string(d.position.column) + " " + d.code + " " +
         d.section + "/" + d.option;
}

// Keeps the order of the diagnostics, which makes their sorting part of what the callers check.
std::vector<std::string> briefs(const Diagnostics& ds) {
  std::vector<std::string> out;
  for (const Diagnostic& d : ds) out.push_back(brief(d));
  return out;
}

// ---------------------------------------------------------------------------------------
// Value forms

TEST(SchemaValues, Durations) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"30s", 30s},
      {"5min", 5min},
      {"2h", 2h},
      {"1h30min", 90min},
      {"1h 30min", 90min},
      {" 250ms ", 250ms},
      {"3 days", 72h},
      {"1w", 168h},
      {"0", 0s},
      {"10us", 10us},
      {"7ns", 7ns},
      {"5m", 5min},          // minutes, as systemd reads "m" ("M" is months)
      {"30", std::nullopt},  // a number without its unit
      {"1.5h", 90min},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"-5s", std::nullopt},
      {"300000w", std::nullopt},  // past 2^63 ns
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
  EXPECT_EQ(format_duration(90min), "90min");
  EXPECT_EQ(format_duration(3600s), "1h");
  EXPECT_EQ(format_duration(1500ms), "1500ms");
  EXPECT_EQ(format_duration(0s), "0");
}

TEST(SchemaValues, Sizes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"512K", 512 * 1024},
      {"512k", 512 * 1024},
      {"10M", 10u << 20},
      {"10 MiB", 10u << 20},
      {"1G", 1u << 30},
      {"4096", 4096},
      {"4096B", 4096},
      {"2T", std::uint64_t{2} << 40},
      {"16383P", std::uint64_t{16383} << 50},
      {"16384P", std::nullopt},  // 2^64
      {"18446744073709551616", std::nullopt},
      {"10KB", std::nullopt},  // 1000 or 1024: refused
      {"1.5G", std::uint64_t{3} << 29},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"1Q", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_size(c.text), c.want) << c.text;
  EXPECT_EQ(format_size(1024), "1K");
  EXPECT_EQ(format_size(1000), "1000");
  EXPECT_EQ(format_size(std::uint64_t{3} << 30), "3G");
}

// The spellings systemd writes (man systemd.time): its unit names and meanings, fractions,
// and groups run together.
TEST(SchemaValues, DurationsInSystemdSpellings) {
  using days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
  struct Case {
    std::string_view text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"1min", 1min},
      {"2h30m", 150min},
      {"2h 30m 10s", 150min + 10s},
      {"500ms", 500ms},
      {"1.5s", 1500ms},
      {"0.25h", 15min},
      {"1.000000001s", 1s + 1ns},
      {"1.0000000005s", 1s},  // below a nanosecond: rounded down
      {"1month", 2'629'800s},
      {"2M", 2 * 2'629'800s},  // "M" months, "m" minutes
      {"1y", 31'557'600s},
      {"3 years", 3 * 31'557'600s},
      {"1hr", 1h},
      {"2usec", 2us},
      {"5msec", 5ms},
      {"3nsec", 3ns},
      {"4\xC2\xB5s", 4us},
      {"4\xCE\xBCs", 4us},
      {"1w2d", std::chrono::duration_cast<std::chrono::nanoseconds>(days(9))},
      {"293y", std::nullopt},  // past 2^63 ns
      {"1.s", std::nullopt},
      {".5s", std::nullopt},
      {"1.5", std::nullopt},  // a unit is still needed
      {"1MIN", std::nullopt},
      {"5mm", std::nullopt},
      {"1,5s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
}

TEST(SchemaValues, SizesWithDecimalFractions) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"1.5K", 1536},
      {"0.5 MiB", 512 * 1024},
      {"2.25G", (std::uint64_t{9} << 30) / 4},
      {"0.001K", 1},  // 1.024 bytes, rounded down
      {"15.99P", std::uint64_t{15} * (std::uint64_t{1} << 50) + (std::uint64_t{99} << 50) / 100},
      {"16383.9P", (std::uint64_t{16383} << 50) + (std::uint64_t{9} << 50) / 10},
      {"16384.0P", std::nullopt},  // 2^64
      {"1.5", std::nullopt},       // no fraction of a byte
      {"1.5B", std::nullopt},
      {"1.G", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_size(c.text), c.want) << c.text;
}

TEST(SchemaValues, ListsSplitAndTrimItems) {
  EXPECT_EQ(split_list(" a , b,c ", ','), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(split_list("a\nb", '\n'), (std::vector<std::string_view>{"a", "b"}));
  // Blank text is a list of no items, not a list of one empty item. A trailing separator, in
  // contrast, does produce an empty last item, as the next expectation shows.
  EXPECT_TRUE(split_list("  ", ',').empty());
  EXPECT_EQ(split_list("a,", ','), (std::vector<std::string_view>{"a", ""}));
}

// ---------------------------------------------------------------------------------------
// Schema files

TEST(SchemaFile, ReadsTheDeclarationForms) {
  const Schema s = schema_of(R"([server]
# The port clients connect to.
#   Below 1024 needs privileges.
port = integer 1..65535, default 8080
host = text, required
debug = boolean, default no
mode = one of fast safe
timeout = duration, default 30s
cache = size 1K..1G
tags = list of text, separator ,
lines = list of integer ..9, separator newline
name = text, default "a, \"b\""
ratio = float 0..1, deprecated
old_port = renamed to port
@unknown = warning

[remote *]
url = text
)");
  ASSERT_EQ(s.sections().size(), 2u);
  const SectionRule& server = s.sections()[0];
  EXPECT_EQ(server.unknown, UnknownOptions::warning);
  // Eleven, because "@unknown" sets the policy of the section and is not stored as an option. The
  // indexes below follow the order of declaration, so a line inserted into the schema text shifts
  // them.
  ASSERT_EQ(server.options.size(), 11u);
  const auto& o = server.options;
  EXPECT_EQ(o[0].name, "port");
  EXPECT_EQ(o[0].type, ValueType::integer);
  EXPECT_EQ(o[0].low, "1");
  EXPECT_EQ(o[0].high, "65535");
  EXPECT_EQ(o[0].default_value, "8080");
  // One blank after the "#" is removed from each comment line and any further indentation is kept,
  // hence the two blanks before "Below". The lines are joined with LF.
  EXPECT_EQ(o[0].description, "The port clients connect to.\n  Below 1024 needs privileges.");
  EXPECT_EQ(o[0].position.line, 4);
  EXPECT_EQ(o[0].value_position.column, 8);
  EXPECT_TRUE(o[1].required);
  EXPECT_EQ(o[1].description, "");
  EXPECT_EQ(o[2].type, ValueType::boolean);
  EXPECT_EQ(o[2].default_value, "no");
  EXPECT_EQ(o[3].type, ValueType::word);
  EXPECT_EQ(o[3].words, (std::vector<Text>{"fast", "safe"}));
  EXPECT_EQ(o[4].type, ValueType::duration);
  EXPECT_EQ(o[5].type, ValueType::size);
  EXPECT_EQ(o[5].high, "1G");
  EXPECT_EQ(o[6].type, ValueType::list);
  EXPECT_EQ(o[6].item_type, ValueType::text);
  EXPECT_EQ(o[6].separator, ',');
  EXPECT_EQ(o[7].item_type, ValueType::integer);
  EXPECT_EQ(o[7].separator, '\n');
  // A range open at one end leaves that bound as empty text; "..9" has no lower bound.
  EXPECT_EQ(o[7].low, "");
  EXPECT_EQ(o[8].default_value, "a, \"b\"");
  EXPECT_TRUE(o[9].deprecated);
  EXPECT_EQ(o[10].renamed_to, "port");
  EXPECT_TRUE(s.sections()[1].family());
  // The address is compared, so find must return the element of sections() itself. The family's
  // prefix includes the blank before the "*", which is why plain "remote" does not belong to it.
  EXPECT_EQ(s.find("remote origin"), &s.sections()[1]);
  EXPECT_EQ(s.find("remote"), nullptr);
}

TEST(SchemaFile, ProblemsAreRefusedAtTheirOwnPositions) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;  // brief() of each diagnostic
    std::string first_message = {};
    CallSite where = {};
  };
  const Case cases[] = {
      {"[s]\nport = intger\n",
       {"2:8 schema-syntax s/port"},
       "unknown type \"intger\"; expected text, boolean, "
       "integer, float, duration, size, one of or list of"},
      {"[s]\nport = integer 1..10, default 11\n",
       {"2:31 schema-conflict s/port"},
       "the default of option \"port\": \"11\" is out of range 1..10"},
      {"[s]\nport = integer 10..1\n",
       {"2:8 schema-conflict s/port"},
       "the range 10..1 of option \"port\" is empty"},
      {"[s]\nold = renamed to new\n",
       {"2:7 schema-conflict s/old"},
       "option \"old\" is renamed to \"new\", which section \"s\" does not declare"},
      {"[s]\nhost = text, required, default h\n",
       {"2:8 schema-conflict s/host"},
       "option \"host\" is required and has a default, which would never apply"},
      {"[s]\nport = integer\nPort = text\n",
       {"2:1 schema-duplicate s/port"},
       "option \"port\" is declared again on line 3"},
      {"[s]\na = text\n[s]\nb = text\n", {"1:1 schema-duplicate s/"}},
      {"[s]\na = boolean, default maybe\n", {"2:22 schema-conflict s/a"}},
      {"[s]\na = text, requird\n", {"2:11 schema-syntax s/a"}},
      {"[s]\na = text 1..2\n", {"2:10 schema-syntax s/a"}, "text takes no range"},
      {"[s]\na = integer, separator ;\n", {"2:14 schema-syntax s/a"}, "only a list takes a separator"},
      {"[s]\na = size 1X..2\n", {"2:10 schema-conflict s/a"}},
      {"[s]\n@unknwn = error\n", {"2:1 schema-syntax s/"}},
      {"[s]\na = one of\n", {"2:11 schema-syntax s/a"}},
      {"[s]\na = text, default \"open\n", {"2:19 schema-syntax s/a"}},
      // Every problem at once.
      {"[s]\na = intger\nb = integer 5..1\n", {"2:5 schema-syntax s/a", "3:5 schema-conflict s/b"}},
      // A declaration continued on later lines is positioned on the line that holds the
      // problem, past comments and blank lines between them.
      {"[s]\na = text,\n    requird\n", {"3:5 schema-syntax s/a"}},
      {"[s]\na = integer 1..9,\n  default\n\n# why\n  10\n", {"6:3 schema-conflict s/a"}},
      {"[s]\na = text\n  = boolean\n", {"3:3 schema-syntax s/a"}},
  };
  for (const Case& c : cases) {
    Result<Schema, Diagnostics> s = Schema::parse(c.text, "app.schema");
    ASSERT_FALSE(s) << where(c.where);
    EXPECT_EQ(briefs(s.error()), c.want) << where(c.where);
    if (!c.first_message.empty() && !s.error().empty()) {
      EXPECT_EQ(s.error()[0].message, c.first_message) << where(c.where);
    }
  }
}

TEST(SchemaFile, SuggestionsForMisspeltTypesAndClauses) {
  // The suggestion is carried in the note, apart from the message, and both misspellings are
  // reported from one parse: a bad type in one option does not stop the reading of the next.
  Result<Schema, Diagnostics> s = Schema::parse("[s]\na = intger\nb = text, requird\n");
  ASSERT_FALSE(s);
  ASSERT_EQ(s.error().size(), 2u);
  EXPECT_EQ(s.error()[0].note, "did you mean \"integer\"?");
  EXPECT_EQ(s.error()[1].note, "did you mean \"required\"?");
}

// Words of the schema format suggested by their start and by the names other languages
// give the types, beside near misses.
TEST(SchemaFile, SuggestionsForTheFormatsOwnWords) {
  struct Case {
    std::string_view text;
    std::string_view note;
  };
  const Case cases[] = {
      {"[s]\na = bool\n", "did you mean \"boolean\"?"},
      {"[s]\na = interger\n", "did you mean \"integer\"?"},
      {"[s]\na = int 1..5\n", "did you mean \"integer\"?"},
      {"[s]\na = string\n", "did you mean \"text\"?"},
      {"[s]\na = dur\n", "did you mean \"duration\"?"},
      {"[s]\na = text, repeat\n", "did you mean \"repeatable\"?"},
      {"[s]\na = text, repeatabel\n", "did you mean \"repeatable\"?"},
      {"[s]\na = text, req\n", "did you mean \"required\"?"},
      {"[s]\na = text, de\n", ""},  // default or deprecated: neither is meant more
      {"[s]\n@unknown = warn\n", "did you mean \"warning\"?"},
      {"[s]\n@unknown = eror\n", "did you mean \"error\"?"},
      {"[s]\n@names = Exact\n", "did you mean \"exact\"?"},
      {"[s]\n@name = exact\n", "did you mean \"@names\"?"},
      {"[s]\na = zzz\n", ""},
  };
  for (const Case& c : cases) {
    Result<Schema, Diagnostics> s = Schema::parse(c.text, "app.schema");
    ASSERT_FALSE(s) << c.text;
    ASSERT_EQ(s.error().size(), 1u) << c.text;
    EXPECT_EQ(s.error()[0].code, diagnostic_codes::schema_syntax) << c.text;
    EXPECT_EQ(s.error()[0].note, c.note) << c.text;
  }
}

// A range bound that is not of its type stands where the bound does, the lower or the
// upper one, on a continued line too.
TEST(SchemaFile, BadRangeBoundsArePositionedAtTheBound) {
  struct Case {
    std::string_view text;
    std::string_view want;
    std::string_view message;
  };
  const Case cases[] = {
      {"[s]\na = integer 1..x\n", "2:16 schema-conflict s/a",
       "range bound \"x\" of option \"a\" is not an integer"},
      {"[s]\na = integer y..5\n", "2:13 schema-conflict s/a",
       "range bound \"y\" of option \"a\" is not an integer"},
      {"[s]\nlimit = list of size 1K..2Q, separator ;\n", "2:26 schema-conflict s/limit", ""},
      {"[s]\na = duration,\n  required\nb = duration\n    5s..soon\n", "5:9 schema-conflict s/b", ""},
  };
  for (const Case& c : cases) {
    Result<Schema, Diagnostics> s = Schema::parse(c.text, "app.schema");
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(briefs(s.error()), std::vector<std::string>{std::string(c.want)}) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(s.error()[0].message, c.message) << c.text;
    }
  }
}

// A schema file that does not read as a configuration file is reported as a configuration
// file is (one implementation: parse_error_diagnostic); a replaced declaration is checked
// as a kept one is; a part of a declaration given twice is refused at the second.
TEST(SchemaFile, UnreadableTextsReplacedAndRepeatedDeclarations) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;  // brief() of each diagnostic
    std::size_t which;              // the diagnostic whose message and note are compared
    std::string message;
    std::string note = {};
    CallSite where = {};
  };
  const Case cases[] = {
      // Texts that do not read: at the line at fault, in plain words.
      {"[s]\na = text\n[t]\n  stray\n",
       {"4:3 parse-error /"},
       0,
       "unexpected indented line",
       "an indented line continues the option above it; this one follows a section header"},
      {"[s]\na = text\n\xff = text\n",
       {"3:1 parse-error /"},
       0,
       "unexpected byte \"\\x{ff}\": the text is not valid UTF-8"},
      {"[s]\na = text # caf\xc3\n",
       {"2:15 parse-error /"},
       0,
       "unexpected byte \"\\x{c3}\": the text is not valid UTF-8"},
      {"[s]\n[web\n", {"2:5 parse-error /"}, 0, "section header without its closing \"]\""},
      {"[s]\n= text\n",
       {"2:1 parse-error /"},
       0,
       "unexpected \"=\" at the start of a line",
       "an option needs a name before its \":\" or \"=\""},
      // A declaration that a later one replaces is checked too.
      {"[s]\nport = integer 1..65535, default 0\nport = text\n",
       {"2:1 schema-duplicate s/port", "2:34 schema-conflict s/port"},
       1,
       "the default of option \"port\": \"0\" is out of range 1..65535"},
      {"[s]\na = intger\nA = text\n",
       {"2:1 schema-duplicate s/a", "2:5 schema-syntax s/a"},
       1,
       "unknown type \"intger\"; expected text, boolean, integer, float, duration, size, one of or list of",
       "did you mean \"integer\"?"},
      {"[s]\na = integer 5..1\n[s]\nb = text\n",
       {"1:1 schema-duplicate s/", "2:5 schema-conflict s/a"},
       1,
       "the range 5..1 of option \"a\" is empty"},
      {"[s]\n@unknown = maybe\n@unknown = error\n",
       {"2:1 schema-duplicate s/@unknown", "2:12 schema-syntax s/"},
       1,
       "@unknown is error, warning or allowed, not \"maybe\""},
      // A replaced renamed option is renamed within what it stands among.
      {"[s]\nold = renamed to nope\nold = text\nnew = text\n",
       {"2:1 schema-duplicate s/old", "2:7 schema-conflict s/old"},
       1,
       "option \"old\" is renamed to \"nope\", which section \"s\" does not declare"},
      {"[s]\nold = renamed to new\nold = text\nnew = text\n",
       {"2:1 schema-duplicate s/old"},
       0,
       "option \"old\" is declared again on line 3"},
      {"[s]\nold = renamed to new\nnew = text\n[s]\nx = text\n",
       {"1:1 schema-duplicate s/"},
       0,
       "section \"s\" is declared again on line 4, and reading drops this earlier block"},
      // A part given twice, at the second.
      {"[s]\na = integer, default 5, default 6\n",
       {"2:25 schema-repeated-attribute s/a"},
       0,
       "\"default\" is given twice; a declaration gives each clause once"},
      {"[s]\na = text, required, required\n",
       {"2:21 schema-repeated-attribute s/a"},
       0,
       "\"required\" is given twice; a declaration gives each clause once"},
      {"[s]\na = text, deprecated,\n  deprecated\n",
       {"3:3 schema-repeated-attribute s/a"},
       0,
       "\"deprecated\" is given twice; a declaration gives each clause once"},
      {"[s]\na = list of text, separator ;, separator :\n",
       {"2:32 schema-repeated-attribute s/a"},
       0,
       "\"separator\" is given twice; a declaration gives each clause once"},
      {"[s]\na = integer 1..2 3..4\n",
       {"2:18 schema-repeated-attribute s/a"},
       0,
       "a second range; the declaration's range is 1..2"},
      {"[s]\na = size ..1G, 1K..\n",
       {"2:16 schema-repeated-attribute s/a"},
       0,
       "a second range; the declaration's range is ..1G"},
      {"[s]\na = one of x y, one of z\n",
       {"2:17 schema-repeated-attribute s/a"},
       0,
       "the type is given twice (\"one of\", then \"one of\"); a declaration has one type, then its clauses"},
      {"[s]\na = list of size, integer\n",
       {"2:19 schema-repeated-attribute s/a"},
       0,
       "the type is given twice (\"list of size\", then \"integer\"); a declaration has one type, then its "
       "clauses"},
      {"[s]\na = renamed to b, renamed to c\nb = text\n",
       {"2:19 schema-repeated-attribute s/a"},
       0,
       "the type is given twice (\"renamed to\", then \"renamed to\"); a declaration has one type, then its "
       "clauses"},
      // A range after a comma where the type has none is misplaced, not repeated.
      {"[s]\na = integer, 1..5\n",
       {"2:14 schema-syntax s/a"},
       0,
       "unknown clause \"1..5\"; expected required, default, separator or deprecated"},
  };
  for (const Case& c : cases) {
    Result<Schema, Diagnostics> s = Schema::parse(c.text, "app.schema");
    ASSERT_FALSE(s) << where(c.where);
    EXPECT_EQ(briefs(s.error()), c.want) << where(c.where);
    ASSERT_LT(c.which, s.error().size()) << where(c.where);
    const Diagnostic& d = s.error()[c.which];
    EXPECT_EQ(d.message, c.message) << where(c.where);
    EXPECT_EQ(d.note, c.note) << where(c.where);
    EXPECT_EQ(d.position.source, "app.schema") << where(c.where);
    if (d.code == diagnostic_codes::parse_error) {
      // The same diagnostic as the configuration file's.
      EXPECT_EQ(d, parse_error_diagnostic(Document::parse(c.text, "app.schema").error(), "app.schema"))
          << where(c.where);
    }
  }
  // An error without facts names its source as a whole.
  const Diagnostic unplaced = parse_error_diagnostic(CPErrorInfo{NoSection("web"), "options"}, "app.schema");
  EXPECT_EQ(brief(unplaced), "0:0 parse-error /");
  EXPECT_EQ(unplaced.position.source, "app.schema");
  EXPECT_EQ(unplaced.message, "options: NoSection \"web\"");
}

// ---------------------------------------------------------------------------------------
// Validation

constexpr std::string_view server_schema = R"([server]
host = text, required
port = integer 1..65535, default 8080
mode = one of fast safe
timeout = duration 1s..1h, default 30s
cache = size 1K..1G
tags = list of integer 1..9
tls = boolean
old_port = renamed to port
legacy = text, deprecated
)";

TEST(SchemaValidate, EveryProblemAtItsPosition) {
  const Schema s = schema_of(server_schema);
  const Document d = doc_of(R"([server]
hots = example.org
port = 70000
mode = fsat
timeout = 30
cache = 2G
tags = 1, 12
tls = maybe
legacy = x
[sever]
)");
  const Diagnostics found = validate(s, d);
  EXPECT_EQ(briefs(found), (std::vector<std::string>{
                               "1:1 missing-required server/host",
                               "2:1 unknown-option server/hots",
                               "3:8 out-of-range server/port",
                               "4:8 not-one-of server/mode",
                               "5:11 bad-type server/timeout",
                               "6:9 out-of-range server/cache",
                               "7:8 out-of-range server/tags",
                               "8:7 bad-type server/tls",
                               "9:1 deprecated server/legacy",
                               "10:1 unknown-section sever/",
                           }));
  EXPECT_EQ(to_string(found[1]),
            "app.ini:2:1: error: option \"hots\" is not declared in section \"server\" [unknown-option]\n"
            "  note: did you mean \"host\"?");
  EXPECT_EQ(found[2].message, "option \"port\": \"70000\" is out of range 1..65535");
  EXPECT_EQ(found[3].note, "did you mean \"fast\"?");
  EXPECT_EQ(found[4].note, "write its unit, as \"30s\"");
  EXPECT_EQ(found[6].message, "option \"tags\": item 2 of the list, \"12\" is out of range 1..9");
  EXPECT_EQ(found[8].severity, Severity::warning);
  EXPECT_EQ(found[9].note, "did you mean \"server\"?");
  EXPECT_TRUE(has_errors(found));
}

TEST(SchemaValidate, SoundDocumentsHaveNoDiagnostics) {
  const Schema s = schema_of(server_schema);
  // The second text sits on the edges: port 1, timeout 1h, cache 1K and the tags 1 and 9 are all
  // bounds, which are inclusive, and "HOST" and "On" show that case does not matter in option
  // names and booleans. In the third, an empty value is a list without items, so the item range
  // 1..9 has nothing to refuse.
  for (std::string_view text : {
           "[server]\nhost = h\n",
           "[server]\nHOST = h\nport = 1\nmode = safe\ntimeout = 1h\ncache = 1K\ntags = 1, 9\ntls = On\n",
           "[server]\nhost = h\ntags =\n",
       }) {
    EXPECT_EQ(briefs(validate(s, doc_of(text))), std::vector<std::string>{}) << text;
  }
}

TEST(SchemaValidate, DuplicatesAreErrorsAtTheDefinitionThatStays) {
  const Schema s = schema_of(server_schema);
  const Diagnostics found = validate(s, doc_of("[server]\nhost = a\nhost = b\n[server]\nhost = c\n"));
  EXPECT_EQ(briefs(found), (std::vector<std::string>{"4:1 duplicate server/"}));
  EXPECT_EQ(found[0].message, "section \"server\" is given again; its block on line 1 is dropped whole");
  // Within one block the later option wins, and "Host" counts as a repeat of "host" because names
  // are compared without regard to case.
  const Diagnostics again = validate(s, doc_of("[server]\nhost = a\nHost = b\n"));
  EXPECT_EQ(briefs(again), (std::vector<std::string>{"3:1 duplicate server/host"}));
  EXPECT_EQ(again[0].message, "option \"host\" is given again; its value on line 2 is ignored");
}

// A systemd unit: names written exactly as declared, and options such as After= given as
// often as needed, each definition checked where it stands.
constexpr std::string_view unit_schema = R"([Unit]
@names = exact
Description = text
After = text, repeatable
Documentation = text, repeatable
[Service]
@names = exact
Type = one of simple exec forking oneshot notify
ExecStart = text, required
RestartSec = duration 100ms..5min, repeatable
TimeoutStartSec = duration
[Install]
@names = exact
@unknown = warning
WantedBy = text, repeatable
)";

TEST(SchemaValidate, SystemdUnitsWithRepeatableOptionsAndExactNames) {
  const Schema s = schema_of(unit_schema);
  const Document sound = doc_of(R"([Unit]
Description=Demo
After=network.target
After=remote-fs.target
Documentation=man:demo(8)
Documentation=https://example.org/demo
[Service]
Type=simple
ExecStart=/usr/bin/demo
RestartSec=500ms
RestartSec=2min
TimeoutStartSec=1min 30s
[Install]
WantedBy=multi-user.target
WantedBy=graphical.target
)");
  EXPECT_EQ(briefs(validate(s, sound)), std::vector<std::string>{});

  const Document faulty = doc_of(R"([Unit]
after=network.target
After=remote-fs.target
[Service]
RestartSec=50ms
Type=simplex
execstart=/bin/true
RestartSec=10min
RestartSec=1s
Type=exec
[Install]
Wantedby=multi-user.target
)");
  const Diagnostics found = validate(s, faulty);
  EXPECT_EQ(briefs(found), (std::vector<std::string>{
                               "2:1 unknown-option Unit/after",
                               "4:1 missing-required Service/ExecStart",
                               "5:12 out-of-range Service/RestartSec",
                               "7:1 unknown-option Service/execstart",
                               "8:12 out-of-range Service/RestartSec",
                               "10:1 duplicate Service/Type",
                               "12:1 unknown-option Install/Wantedby",
                           }));
  EXPECT_EQ(
      to_string(found[3]),
      "app.ini:7:1: error: option \"execstart\" is not declared in section \"Service\" [unknown-option]\n"
      "  note: did you mean \"ExecStart\"?");
  EXPECT_EQ(found[0].note, "did you mean \"After\"?");
  EXPECT_EQ(found[4].message, "option \"RestartSec\": \"10min\" is out of range 100ms..5min");
  EXPECT_EQ(found[6].severity, Severity::warning);

  // Without the two declarations, the same names compare in any case and a repeat is a
  // duplicate.
  const Schema loose = schema_of("[Service]\nExecStart = text\nRestartSec = duration\n");
  EXPECT_EQ(briefs(validate(loose, doc_of("[Service]\nexecstart=/bin/true\nRestartSec=1s\nRestartSec=2s\n"))),
            (std::vector<std::string>{"4:1 duplicate Service/RestartSec"}));

  // Declared in C++, the same.
  Schema built;
  built.section("Unit").exact_names().option("After").repeatable();
  EXPECT_EQ(briefs(validate(built, doc_of("[Unit]\nAfter=a\nAFTER=b\nAfter=c\n"))),
            (std::vector<std::string>{"3:1 unknown-option Unit/AFTER"}));
  EXPECT_NE(built.sample().find("# text, repeatable\n"), std::string::npos) << built.sample();
}

TEST(SchemaValidate, RenamedOptionsReadAsTheirNewName) {
  const Schema s = schema_of(server_schema);
  // The old name is checked by the rule of the option it now stands for: 99999 is outside the
  // 1..65535 of "port". Both diagnostics keep the name the document uses, the first at the name
  // and the second at the value in column 12.
  const Diagnostics alone = validate(s, doc_of("[server]\nhost = h\nold_port = 99999\n"));
  EXPECT_EQ(briefs(alone),
            (std::vector<std::string>{"3:1 renamed server/old_port", "3:12 out-of-range server/old_port"}));
  const Diagnostics both = validate(s, doc_of("[server]\nhost = h\nold_port = 1\nport = 2\n"));
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].note, "\"port\" is also given, and wins");
}

TEST(SchemaValidate, DefaultFallbacksCountAsPresentAtTheirDefinition) {
  const Schema s = schema_of(R"([DEFAULT]
app = text, required
[server]
host = text, required
port = integer 1..65535
[client]
port = integer 1..65535
)");
  // DEFAULT's host and port serve both sections; its bad port is reported once, at its
  // own line.
  const Diagnostics found =
      validate(s, doc_of("[DEFAULT]\napp = a\nhost = h\nport = 0\n[server]\n[client]\n"));
  EXPECT_EQ(briefs(found), (std::vector<std::string>{"4:8 out-of-range client/port"}));
  EXPECT_EQ(found[0].message,
            "option \"port\": \"0\" is out of range 1..65535 (from DEFAULT, for section \"client\")");
  // An option of DEFAULT that no section declares is unknown.
  const Diagnostics unknown = validate(s, doc_of("[DEFAULT]\napp = a\nhots = h\n[server]\nhost = h\n"));
  EXPECT_EQ(briefs(unknown), (std::vector<std::string>{"3:1 unknown-option DEFAULT/hots"}));
  // The suggestion is taken from the names of the other sections too: DEFAULT itself declares only
  // "app", and "host" belongs to "server".
  EXPECT_EQ(unknown[0].note, "did you mean \"host\"?");
  // Options before the first header are DEFAULT's.
  EXPECT_EQ(briefs(validate(s, doc_of("app = a\n[server]\nhost = h\n"))), std::vector<std::string>{});
}

TEST(SchemaValidate, MissingSectionsAndRequiredOptions) {
  const Schema s =
      schema_of("[DEFAULT]\napp = text, required\n[server]\nhost = text, required\n[extra]\nx = text\n");
  // A missing section matters only through its required options, so the absent "extra" goes
  // unreported. Nothing in the text can be pointed at, so the position is 0:0, which sorts first
  // and is left out of the rendered message, where only the source name remains.
  const Diagnostics found = validate(s, doc_of("[other]\n"));
  EXPECT_EQ(briefs(found),
            (std::vector<std::string>{"0:0 missing-required DEFAULT/app", "0:0 missing-required server/host",
                                      "1:1 unknown-section other/"}));
  EXPECT_EQ(found[1].message, "section \"server\" is missing, and its option \"host\" is required");
  EXPECT_EQ(to_string(found[1]),
            "app.ini: error: section \"server\" is missing, and its option \"host\" is required "
            "[missing-required]");
}

TEST(SchemaValidate, UnknownOptionPoliciesAndFamilies) {
  // A section rule with the exact name goes before any family: "[*]" matches every name and allows
  // unknown options, yet "strict" still reports its "b". Only "anything" falls through to "[*]".
  const Schema s = schema_of(R"([strict]
a = text
[lenient]
@unknown = warning
a = text
[open]
@unknown = allowed
[remote *]
url = text, required
[remote special *]
port = integer
[*]
@unknown = allowed
)");
  const Diagnostics found = validate(s, doc_of(R"([strict]
b = 1
[lenient]
b = 1
[open]
b = 1
[remote origin]
url = u
[remote special x]
port = p
[anything]
z = 1
)"));
  // "remote special x" takes the longest matching family, which does not require a url.
  EXPECT_EQ(briefs(found),
            (std::vector<std::string>{"2:1 unknown-option strict/b", "4:1 unknown-option lenient/b",
                                      "10:8 bad-type remote special x/port"}));
  EXPECT_EQ(found[1].severity, Severity::warning);
}

TEST(SchemaValidate, SuggestionTiesGoToTheFirstDeclared) {
  const Schema s = schema_of("[s]\nabd = text\nabc = text\nport = text\nPorts = text\n");
  // "PORT2" is one edit from both "port" and "Ports" once case is ignored, so the tie falls to
  // "port", which is declared first. Comparing with case would make "port" five edits away.
  const Diagnostics found = validate(s, doc_of("[s]\nabx = 1\nPORT2 = 1\nzzzzzz = 1\n"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].note, "did you mean \"abd\"?");  // abd and abc are both one edit away
  EXPECT_EQ(found[1].note, "did you mean \"port\"?");
  EXPECT_EQ(found[2].note, "");  // nothing is close
}

TEST(SchemaValidate, InterpolatedValuesOnRequest) {
  const Schema s = schema_of("[DEFAULT]\nbase = integer\n[s]\nport = integer 1..65535\nbad = text\n");
  const Document d = doc_of("[DEFAULT]\nbase = 80\n[s]\nport = %(base)s000\nbad = %(nowhere)s\n");
  // By default the raw text is checked: "%(base)s000" is not an integer, and the reference to
  // "nowhere" is ordinary text. With interpolation the port becomes "80000", a proper integer
  // above 65535, so its code changes from bad-type to out-of-range, and the reference that cannot
  // be resolved is reported at its value.
  EXPECT_EQ(briefs(validate(s, d)), (std::vector<std::string>{"4:8 bad-type s/port"}));
  EXPECT_EQ(briefs(validate(s, d, ValidateOptions{10})),
            (std::vector<std::string>{"4:8 out-of-range s/port", "5:7 bad-interpolation s/bad"}));
}

TEST(SchemaValidate, ContradictoryCppSchemasAreReportedInsteadOfChecks) {
  Schema s;
  // The default 11 lies outside 1..10, and the next statement declares the port again. Asking for
  // section "server" twice continues the same section and is no duplicate, unlike a repeated
  // header in a schema file. The positions are 0:0 because a schema built in C++ has no text.
  s.section("server").option("port", ValueType::integer).range(1, 10).default_value(11);
  s.section("server").option("port");
  // The port 5 would pass the range, so whatever is reported comes from the schema itself.
  const Diagnostics found = validate(s, doc_of("[server]\nport = 5\n"));
  EXPECT_EQ(briefs(found), (std::vector<std::string>{"0:0 schema-duplicate server/port",
                                                     "0:0 schema-conflict server/port"}));
  EXPECT_EQ(s.problems(), found);
}

TEST(SchemaValidate, ManyUnknownNamesStayCheap) {
  // Thousands of unknown names against hundreds of declared ones: the suggestions are
  // bounded, every name is still reported.
  Schema s;
  auto section = s.section("s");
  for (int i = 0; i < 500; ++i) section.option("declared_option_" + std::to_string(i));
  std::string text = "[s]\n";
  // Each name has two letters swapped, so the first ones are close to a declared name and would
  // earn a suggestion. Checking every pair would take 500 * 1000 comparisons.
  for (int i = 0; i < 1000; ++i) text += "declared_optoin_" + std::to_string(i) + " = 1\n";
  const Diagnostics found = validate(s, doc_of(text));
  ASSERT_EQ(found.size(), 1000u);
  // Only the first and the last name are checked for a note, which leaves the point where
  // suggestions stop free to change.
  EXPECT_FALSE(found.front().note.empty());
  EXPECT_TRUE(found.back().note.empty());
}

// The whole optimal-string-alignment table, ASCII letters compared without case: what a
// suggestion is measured by, without a band or an early stop.
std::size_t full_distance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The note for an unknown name: the nearest declared name within one edit for names of up
// to 4 characters, two up to 8, three beyond, the first on a tie; none past 64 characters.
std::string nearest_note(std::string_view name, const std::vector<std::string>& declared) {
  if (name.size() > 64) return "";
  std::size_t best = (name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3) + 1;
  std::string found;
  for (const std::string& c : declared) {
    if (c.size() > 64) continue;
    if (const std::size_t d = full_distance(name, c); d < best) {
      best = d;
      found = c;
    }
  }
  return found.empty() ? "" : "did you mean \"" + found + "\"?";
}

// The notes validation gives the unknown options of `names` in section s against `declared`.
std::map<std::string, std::string> notes_for(const std::vector<std::string>& declared,
                                             const std::vector<std::string>& names) {
  std::string schema = "[s]\n", text = "[s]\n";
  for (const std::string& d : declared) schema += d + " = text\n";
  for (const std::string& n : names) text += n + " = 1\n";
  std::map<std::string, std::string> notes;
  for (const Diagnostic& d : validate(schema_of(schema), doc_of(text))) notes[d.option] = d.note;
  return notes;
}

TEST(SchemaValidate, SuggestionsAreTheNearestByTheWholeTable) {
  const std::string p(62, 'p');
  struct Case {
    std::vector<std::string> declared;
    std::string unknown, note;
    CallSite site = {};
  };
  const Case cases[] = {
      {{"abcdefghij"}, "bacdefghji", "abcdefghij"},     // two swaps of neighbours
      {{"abcdefgh"}, "badcfehg", ""},                   // four
      {{"abcdefghij"}, "abcdefghijklm", "abcdefghij"},  // three more characters: the band's edge
      {{"abcdefghij"}, "abcdefghijklmn", ""},
      {{"abcdefghijkl"}, "xyzdefghijkl", "abcdefghijkl"},  // the first three differ
      {{"abcdefghijkl"}, "abcdefghixyz", "abcdefghijkl"},  // the last three
      {{"abcdefghijkl"}, "abcdefghwxyz", ""},
      {{"abcdefghijkm", "abcdefghijkl"}, "abcdefghijkx", "abcdefghijkm"},  // a tie: the first declared
      {{"abcdefghijkx", "ABCDEFGHIJKL"}, "abcdefghijlk", "ABCDEFGHIJKL"},  // letters compared without case
      {{p + "ab"}, p + "ba", p + "ab"},                                    // 64 characters
      {{p + "abc"}, p + "bac", ""},                                        // 65: too long to suggest for
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notes_for(c.declared, {c.unknown})[c.unknown],
              c.note.empty() ? "" : "did you mean \"" + c.note + "\"?")
        << where(c.site);
    EXPECT_EQ(nearest_note(c.unknown, c.declared), c.note.empty() ? "" : "did you mean \"" + c.note + "\"?")
        << where(c.site);
  }
  // Random names over a small alphabet, many of them a few edits from each other.
  std::mt19937 rng(7);
  const auto random_name = [&] {
    std::string n(1 + rng() % 12, 'a');
    for (char& ch : n) ch = "abAB"[rng() % 4];
    return n;
  };
  const auto lower = [](std::string n) {
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return n;
  };
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> taken;
    std::vector<std::string> declared, unknown;
    while (declared.size() < 20)
      if (std::string n = random_name(); taken.insert(lower(n)).second) declared.push_back(n);
    while (unknown.size() < 10)
      if (std::string n = random_name(); taken.insert(lower(n)).second) unknown.push_back(n);
    const std::map<std::string, std::string> notes = notes_for(declared, unknown);
    for (const std::string& n : unknown) {
      ASSERT_TRUE(notes.contains(n)) << n;
      EXPECT_EQ(notes.at(n), nearest_note(n, declared)) << "round " << round << ", " << n;
    }
  }
}

TEST(SchemaValidate, SuggestionSearchesStopWhenTheirWorkIsSpent) {
  // 20,000 declared names that share 56 characters: each search for a name far from all of
  // them would fill a band of every comparison. The first name is one edit from the first
  // declared and is found within its search's share; the far ones spend theirs and then the
  // whole, so the last, one edit from the second declared, gets no suggestion. Every name
  // is still reported.
  const std::string p(56, 'p');
  std::mt19937 rng(3);
  std::vector<std::string> declared;
  for (int i = 0; i < 20000; ++i) {
    std::string tail = "b";
    for (int k = 0; k < 7; ++k) tail += static_cast<char>('b' + rng() % 25);
    declared.push_back(p + tail);
  }
  std::vector<std::string> names = {p + "a" + declared[0].substr(57)};
  for (int i = 0; i < 62; ++i) names.push_back(p + "c" + std::to_string(1000000 + i));
  names.push_back(p + "z" + declared[1].substr(57));
  const std::map<std::string, std::string> notes = notes_for(declared, names);
  ASSERT_EQ(notes.size(), names.size());
  EXPECT_EQ(notes.at(names.front()), "did you mean \"" + declared[0] + "\"?");
  EXPECT_EQ(notes.at(names.back()), "");
  for (std::size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(notes.at(names[i]), "") << names[i];
  // Against two declared names, the same last name is suggested its neighbour.
  EXPECT_EQ(notes_for({declared[0], declared[1]}, {names.back()}).at(names.back()),
            "did you mean \"" + declared[1] + "\"?");
}

TEST(SchemaValidate, MessagesListAFewOfManyWords) {
  const std::string long_word(150, 'w'), longer_word(250, 'v');
  struct Case {
    std::vector<std::string> words;
    std::string listed;
    CallSite site = {};
  };
  std::vector<std::string> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back("w" + std::to_string(i));
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  const Case cases[] = {
      {{"fast", "safe"}, "fast, safe"},
      {sixteen, "w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15"},
      {seventeen, "w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15 and 1 more"},
      {{long_word, std::string(150, 'u'), "c"},
       long_word + " and 2 more"},  // the next one would pass 200 bytes
      {{longer_word, "b", "c"}, "its 3 words"},
  };
  for (const Case& c : cases) {
    std::string schema = "[s]\nm = one of";
    for (const std::string& w : c.words) schema += " " + w;
    const Diagnostics found = validate(schema_of(schema + "\n"), doc_of("[s]\nm = nothing\n"));
    ASSERT_EQ(found.size(), 1u) << where(c.site);
    EXPECT_EQ(found[0].message, "option \"m\": \"nothing\" is not one of " + c.listed) << where(c.site);
  }

  // 20,000 words and 2,000 sections of a family, each with a bad value or a good one: each
  // message stays short, every word is still accepted.
  std::string schema = "[h *]\nm = one of";
  for (int i = 0; i < 20000; ++i) schema += " w" + std::to_string(i);
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "[h " + std::to_string(i) + "]\nm = " + (i % 2 ? "w" + std::to_string(19999 - i) : "bad") + "\n";
  const Diagnostics found = validate(schema_of(schema + "\n"), doc_of(text));
  ASSERT_EQ(found.size(), 1000u);
  for (const Diagnostic& d : found) {
    EXPECT_EQ(d.code, "not-one-of");
    EXPECT_TRUE(d.message.ends_with(" w14, w15 and 19984 more")) << d.message;
    EXPECT_LT(d.message.size(), 200u);
  }
}

TEST(SchemaValidate, LayersPositionEachValueInTheLayerThatGivesIt) {
  const Schema s = schema_of(server_schema);
  // The "mode" of base.ini is valid but hidden by the one in local.ini. Validation looks at the
  // value that wins, so the bad word is reported in local.ini, while the port, which no later
  // layer replaces, is reported in base.ini.
  const CPResult<Layers> stack = Layers::build({
      Source::text("[server]\nhost = h\nport = 70000\nmode = fast\n", "base.ini"),
      Source::text("[server]\nmode = fsat\nprot = 1\n", "local.ini"),
  });
  ASSERT_TRUE(stack);
  const Diagnostics found = validate(s, *stack);
  ASSERT_EQ(found.size(), 3u);
  // Sorted by source: base.ini's port, then local.ini's words and name.
  EXPECT_EQ(brief(found[0]), "3:8 out-of-range server/port");
  EXPECT_EQ(found[0].position.source, "base.ini");
  EXPECT_EQ(found[0].layer, "base.ini");
  EXPECT_EQ(brief(found[1]), "2:8 not-one-of server/mode");
  EXPECT_EQ(found[1].layer, "local.ini");
  EXPECT_EQ(brief(found[2]), "3:1 unknown-option server/prot");
  EXPECT_EQ(found[2].note, "did you mean \"port\"?");
}

// A stack keeps no name as written and one definition per option, so exact names and the
// hidden definitions of a repeatable option are checked in each text layer: a unit and its
// drop-in.
TEST(SchemaValidate, LayersCheckExactNamesInEveryTextLayer) {
  const Schema s = schema_of(unit_schema);
  const CPResult<Layers> stack = Layers::build({
      Source::text("[Service]\nExecStart=/usr/bin/demo\nrestartsec=1s\n", "demo.service"),
      Source::text("[Service]\nRestartSec=2s\nexecStart=/usr/bin/other\n", "override.conf"),
  });
  ASSERT_TRUE(stack);
  const Diagnostics found = validate(s, *stack);
  EXPECT_EQ(briefs(found), (std::vector<std::string>{"3:1 unknown-option Service/restartsec",
                                                     "3:1 unknown-option Service/execStart"}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].layer, "demo.service");
  EXPECT_EQ(found[1].layer, "override.conf");
  EXPECT_EQ(to_string(found[1].origin), "override.conf:3:1");
  EXPECT_EQ(found[1].note, "did you mean \"ExecStart\"?");

  // A repeatable option's hidden definitions are checked in their own layer.
  const CPResult<Layers> repeats = Layers::build({
      Source::text("[Service]\nExecStart=/usr/bin/demo\nRestartSec=1h\nRestartSec=1s\n", "demo.service"),
      Source::text("[Service]\nRestartSec=10ms\nRestartSec=2s\n", "override.conf"),
  });
  ASSERT_TRUE(repeats);
  const Diagnostics hidden = validate(s, *repeats);
  EXPECT_EQ(briefs(hidden), (std::vector<std::string>{"3:12 out-of-range Service/RestartSec",
                                                      "2:12 out-of-range Service/RestartSec"}));
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_EQ(to_string(hidden[1].origin), "override.conf:2:12");
}

TEST(SchemaValidate, LayersPlaceAMissingRequiredOptionAtTheTopmostHeader) {
  const Schema s = schema_of(server_schema);
  const CPResult<Layers> stack = Layers::build({
      Source::text("[server]\nport = 80\n", "base.ini"),
      Source::text("# local\n[server]\nmode = fast\n", "local.ini"),
      Source::overrides({Override{"server", "port", "81", "arg:1"}}),
  });
  ASSERT_TRUE(stack);
  const Diagnostics found = validate(s, *stack);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(brief(found[0]), "2:1 missing-required server/host");
  EXPECT_EQ(found[0].position.source, "local.ini");
  EXPECT_EQ(found[0].layer, "local.ini");
}

// ---------------------------------------------------------------------------------------
// Binding

struct Port {
  int value = 0;
};

}  // namespace

// The anonymous namespace is closed for this, since a specialization has to be declared in a
// namespace that encloses its template. It must also come before the first use of Port as an
// option's type, in config_schema below.
template <>
struct varnelle::text_form<Port> {
  static std::optional<Port> parse(std::string_view s) {
    // Taking a substring works on empty text as well, where reading the first character would not
    // be valid; an empty value simply has no colon and is refused. The digits are left to the int
    // form, so its rules for signs and overflow hold here too.
    if (s.substr(0, 1) != ":") return std::nullopt;
    std::optional<int> v = text_form<int>::parse(s.substr(1));
    if (!v) return std::nullopt;
    return Port{*v};
  }
  // Writes the form that parse accepts, Port{9000} as ":9000"; the two have to stay inverse to
  // each other.
  static Text render(const Port& p) { return ":" + std::to_string(p.value); }
};

namespace {

// The initial values matter: an option that is neither given nor has a default leaves its member
// as it was, which "untouched" makes visible with a value other than the empty one.
struct Server {
  Text host;
  int port = 0;
  std::chrono::seconds timeout{};
  bool tls = false;
  std::vector<int> tags;
  std::optional<Text> motd;
  Text untouched = "kept";
  std::uint64_t cache = 0;
  Port admin;
};

struct Remote {
  Text url;
  friend bool operator==(const Remote&, const Remote&) = default;
};

// Both ways of binding a section: "server" fills one member, while each section of the "remote *"
// family becomes an entry of the map.
struct Config {
  Server server;
  std::map<Text, Remote> remotes;
};

Schema config_schema() {
  Schema s;
  // Calls such as range and default_value apply to the option named last, so their order in the
  // chain is significant. The type of a field decides how its value is read, except for "cache": a
  // std::uint64_t could be a plain number, and the explicit size type is what makes "512K" mean
  // 524288.
  s.section("server", &Config::server)
      .option("host", &Server::host)
      .required()
      .option("port", &Server::port)
      .range(1, 65535)
      .default_value(8080)
      .option("timeout", &Server::timeout)
      .range(1s, 1h)
      .default_value(30s)
      .option("tls", &Server::tls)
      .option("tags", &Server::tags)
      .option("motd", &Server::motd)
      .option("untouched", &Server::untouched)
      .option("cache", &Server::cache)
      .type(ValueType::size)
      .option("admin", &Server::admin)
      .default_value(Port{9000});
  s.section("remote *", &Config::remotes).option("url", &Remote::url).required();
  return s;
}

TEST(SchemaBind, FillsStructsFromSectionsDefaultAndDefaults) {
  const Schema s = config_schema();
  const Document d = doc_of(R"([DEFAULT]
tls = yes
[server]
host = example.org
tags = 1, 2,3
cache = 512K
[remote origin]
url = https://a
[remote backup]
url = https://b
)");
  Result<Config, Diagnostics> c = bind<Config>(s, d);
  // The streamed text is evaluated only if the assertion fails, so error() is not touched on a
  // successful result.
  ASSERT_TRUE(c) << to_string(c.error().front());
  EXPECT_EQ(c->server.host, "example.org");
  EXPECT_EQ(c->server.port, 8080);
  EXPECT_EQ(c->server.timeout, 30s);
  EXPECT_TRUE(c->server.tls);  // from DEFAULT
  EXPECT_EQ(c->server.tags, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c->server.motd, std::nullopt);
  EXPECT_EQ(c->server.untouched, "kept");
  EXPECT_EQ(c->server.cache, 512u * 1024);
  EXPECT_EQ(c->server.admin.value, 9000);
  // Keyed by what follows the family's prefix.
  EXPECT_EQ(c->remotes, (std::map<Text, Remote>{{"backup", {"https://b"}}, {"origin", {"https://a"}}}));
}

// The same checks as in validation run first, and any error means that no struct is returned. The
// admin port "9000" is refused by the custom form for its missing colon, and the family's section
// is checked for its required url like a plain one.
TEST(SchemaBind, ReturnsEveryDiagnosticInsteadOfAStruct) {
  const Schema s = config_schema();
  const Document d = doc_of("[server]\nport = 0\ntimeout = 1500ms\nadmin = 9000\n[remote x]\n");
  Result<Config, Diagnostics> c = bind<Config>(s, d);
  ASSERT_FALSE(c);
  EXPECT_EQ(briefs(c.error()),
            (std::vector<std::string>{"1:1 missing-required server/host", "2:8 out-of-range server/port",
                                      "3:11 out-of-range server/timeout", "4:9 bad-type server/admin",
                                      "5:1 missing-required remote x/url"}));
  // 1500ms is within 1s..1h but is no whole number of seconds.
  Result<Config, Diagnostics> inexact = bind<Config>(s, doc_of("[server]\nhost = h\ntimeout = 1500ms\n"));
  ASSERT_FALSE(inexact);
  EXPECT_EQ(briefs(inexact.error()), (std::vector<std::string>{"3:11 out-of-range server/timeout"}));
  EXPECT_EQ(inexact.error()[0].message,
            "option \"timeout\": \"1500ms\" is not a whole number of its field's unit (1s)");
}

TEST(SchemaBind, OneSectionIntoItsOwnStruct) {
  // The narrow field sets a limit of its own: no range is declared for the port, yet 40000 is
  // refused because std::int16_t ends at 32767. Naming the section in the call binds it alone, so
  // "[other]", which the schema does not declare, does not stand in the way.
  struct Small {
    std::int16_t port = 0;
    Text name;
  };
  Schema s;
  s.section("db").option("port", &Small::port).option("name", &Small::name).default_value("main");
  Result<Small, Diagnostics> ok = bind<Small>(s, doc_of("[db]\nport = 5432\n[other]\nx = 1\n"), "db");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 5432);
  EXPECT_EQ(ok->name, "main");
  Result<Small, Diagnostics> big = bind<Small>(s, doc_of("[db]\nport = 40000\n"), "db");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error()[0].message, "option \"port\": \"40000\" is too large for its field (-32768..32767)");
}

TEST(SchemaBind, WarningsGoBesideTheStruct) {
  Schema s;
  s.section("db").unknown(UnknownOptions::warning).option("port", &Server::port);
  Diagnostics warnings;
  // The section's policy makes "prot" a warning, so the binding succeeds; the diagnostic is handed
  // out through the last argument, as the result holds either a struct or errors.
  Result<Server, Diagnostics> r = bind<Server>(s, doc_of("[db]\nport = 1\nprot = 2\n"), "db", {}, &warnings);
  ASSERT_TRUE(r);
  EXPECT_EQ(briefs(warnings), (std::vector<std::string>{"3:1 unknown-option db/prot"}));
}

// ---------------------------------------------------------------------------------------
// Samples

TEST(SchemaSample, UncommentedSampleValidates) {
  // Covers each source of a sample value: the default if there is one, otherwise the first word of
  // a choice or the lower bound of a range, otherwise nothing. The renamed option is left out, and
  // the family is shown under an example name. Clauses come out in a fixed order, with the
  // separator after the default although it is declared before it.
  const Schema s = schema_of(R"(# The front end.
[server]
# Where it listens.
host = text, required
port = integer 1..65535, default 8080
mode = one of fast safe
timeout = duration 5s..1min
name = text, default "a, b"
lines = list of text, separator newline, default "x\ny"
old = renamed to port
[remote *]
url = text, required
)");
  const Text sample = s.sample();
  EXPECT_EQ(sample, R"(# The front end.
[server]

# Where it listens.
# text, required
#host =

# integer 1..65535, default 8080
#port = 8080

# one of fast safe
#mode = fast

# duration 5s..1min
#timeout = 5s

# text, default "a, b"
#name = a, b

# list of text, default "x\ny", separator newline
#lines = x
#	y

[remote example]

# text, required
#url =
)");
  Text uncommented;
  std::size_t begin = 0;
  // Relies on the sample ending in LF, so that each search finds a line end and the last step
  // lands exactly on the size of the text.
  while (begin < sample.size()) {
    const std::size_t end = sample.find('\n', begin);
    std::string_view line = std::string_view(sample).substr(begin, end - begin + 1);
    // A "#" followed by a blank is explanation and stays a comment; any other "#" hides a setting
    // and is removed. The line "#<tab>y" thus becomes "<tab>y", whose leading tab makes it a
    // continuation of "lines = x". The size check comes first so that the second character exists.
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && line[1] != '\n') line.remove_prefix(1);
    uncommented += line;
    begin = end + 1;
  }
  // The required host and url are uncommented with empty values, which is enough: an empty text
  // counts as given.
  EXPECT_EQ(briefs(validate(s, doc_of(uncommented))), std::vector<std::string>{}) << uncommented;
}

// A deprecated option is left out of the sample, unless it is required: the sample must
// still validate once uncommented.
TEST(SchemaSample, ADeprecatedOptionIsWrittenOnlyWhenRequired) {
  const Schema s = schema_of("[server]\nhost = text, deprecated, required\nold = text, deprecated\n");
  EXPECT_EQ(s.sample(), "[server]\n\n# text, required, deprecated\n#host =\n");
  const Diagnostics found = validate(s, doc_of("[server]\nhost =\n"));
  EXPECT_FALSE(has_errors(found));
  EXPECT_EQ(briefs(found), std::vector<std::string>{"2:1 deprecated server/host"});
}

// "[ ]" declares the section of the empty name, which "[]" cannot write.
TEST(SchemaSample, SectionOfTheEmptyNameReadsBack) {
  const Schema s = schema_of("[ ]\na = text, default x\n");
  const Text sample = s.sample();
  EXPECT_EQ(sample, "[ ]\n\n# text, default x\n#a = x\n");
  const CPResult<Document> d = Document::parse(sample, "sample.ini");
  ASSERT_TRUE(d) << to_string(d.error());
  // The blank between the brackets is trimmed on reading, so the section is found under the empty
  // name.
  EXPECT_TRUE(d->parser().content.find(""));
}

}  // namespace
