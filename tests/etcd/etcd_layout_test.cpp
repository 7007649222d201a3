// The etcd library's parts that need no server: JSON, base64, names, snapshots built from
// keys, and publication plans.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <varnelle/etcd.hpp>

#include "etcd/json.hpp"

namespace {

using namespace varnelle;
using namespace varnelle::etcd;
namespace json = varnelle::etcd::detail;

TEST(EtcdBase64, RoundTripsEveryByteAndRejectsOtherText) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // These lengths leave every remainder of a division by three: 3 and 255 need no padding, 2 needs
  // one padding character, and 1, 4 and 256 need two. Length 0 must give an empty string, not an
  // error.
  for (std::size_t n : {0, 1, 2, 3, 4, 255, 256}) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(json::base64_decode(json::base64_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(json::base64_encode("a"), "YQ==");
  EXPECT_EQ(json::base64_encode("ab"), "YWI=");
  EXPECT_EQ(json::base64_decode("YWI"), "ab");  // padding is optional
  // "Y" carries six bits, too few for a byte; "!" and the space are outside the alphabet, and "-"
  // and "_" belong to the URL-safe variant, which is refused too.
  for (const char* bad : {"Y", "YW!=", "YW I", "Y-_a"}) EXPECT_FALSE(json::base64_decode(bad)) << bad;
}

TEST(EtcdJson, ReadsGatewayAnswers) {
  // The gateway writes 64-bit integers as JSON strings, so revision is quoted here while count is
  // a bare number; int_or has to read both.
  auto v = json::parse_json(
      R"({"header":{"revision":"12"},"kvs":[{"key":"YQ==","mod_revision":"7"}],"more":true,"count":3,)"
      R"("s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","n":null,"f":false})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("header")->int_or("revision", 0), 12);
  EXPECT_EQ(v->int_or("count", 0), 3);
  EXPECT_EQ(v->int_or("absent", -1), -1);
  EXPECT_EQ(v->int_or("s", 0), std::nullopt);  // present but no integer
  EXPECT_TRUE(v->find("more")->boolean);
  EXPECT_EQ(v->find("kvs")->items.at(0).string_or("key"), "YQ==");
  EXPECT_EQ(v->string_or("s"), "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->find("n")->type, json::JsonValue::Type::null);
}

TEST(EtcdJson, RejectsWhatIsNotOneJsonValue) {
  // The brackets are balanced, so nesting depth alone is the reason for the refusal: 100 levels
  // are too many, while the 60 at the end of this test still parse.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& bad :
       std::vector<std::string>{"", "{", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "\"\\x\"", "\"\\u12\"", "tru",
                                "-", "{} {}", "\"open", "[1 2]", deep}) {
    EXPECT_FALSE(json::parse_json(bad)) << bad;
  }
  EXPECT_TRUE(json::parse_json(std::string(60, '[') + std::string(60, ']')));
}

TEST(EtcdJson, WritesObjectsEtcdReads) {
  std::string s = json::JsonObject()
                      .add("key", "a\"b\\c\n\x01")
                      .add_int("limit", 3)
                      .add_bool("serializable", true)
                      .add_raw("x", "[]")
                      .done();
  EXPECT_EQ(s, R"({"key":"a\"b\\c\u000a\u0001","limit":"3","serializable":true,"x":[]})");
  auto back = json::parse_json(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->string_or("key"), "a\"b\\c\n\x01");
}

TEST(EtcdNames, EscapeSlashAndPercentOnly) {
  struct Case {
    std::string name, escaped;
  };
  // The percent sign must be escaped along with the slash: a name that is literally "%2F" becomes
  // "%252F" and comes back as itself, where otherwise it would come back as "/".
  for (const Case& c : {Case{"plain", "plain"}, Case{"a/b", "a%2Fb"}, Case{"50%", "50%25"},
                        Case{"%2F", "%252F"}, Case{"/", "%2F"}, Case{"", ""}, Case{"é x", "é x"}}) {
    EXPECT_EQ(escape_name(c.name), c.escaped) << c.name;
    EXPECT_EQ(unescape_name(c.escaped), c.name) << c.escaped;
  }
  EXPECT_EQ(unescape_name("a%2fb%41"), "a/bA");  // any hex escape, either case
  for (const char* bad : {"%", "%2", "a%zz", "%G0"}) EXPECT_FALSE(unescape_name(bad)) << bad;
  const Layout layout{"/fleet/web", {}, {}};
  // Section and option are escaped one by one, so the slashes left in the key are those of the
  // prefix and the two separators.
  EXPECT_EQ(option_key(layout, "a/b", "x%"), "/fleet/web/a%2Fb/x%25");
  // The end of a prefix range is exclusive: the last byte goes up by one, "/" (0x2f) to "0"
  // (0x30). A trailing 0xff cannot go up, so it is dropped and the byte before it is raised; when
  // nothing is left, a single zero byte tells etcd to read to the end of the key space.
  EXPECT_EQ(prefix_end("/fleet/"), "/fleet0");
  EXPECT_EQ(prefix_end("a\xff"), "b");
  EXPECT_EQ(prefix_end("\xff"), std::string(1, '\0'));
}

KeyValue kv(std::string key, std::string value, std::int64_t rev) {
  return KeyValue{key, value, rev, rev};
}

// The 0.2.0 spellings of the error kinds still compile (deprecated) and are the same values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(EtcdNames, OldErrorKindSpellingsAreTheNewValues) {
  const std::pair<Error::Kind, Error::Kind> spellings[] = {
      {Error::Kind::Options, Error::Kind::options},
      {Error::Kind::Unavailable, Error::Kind::unavailable},
      {Error::Kind::Auth, Error::Kind::auth},
      {Error::Kind::Compacted, Error::Kind::compacted},
      {Error::Kind::Conflict, Error::Kind::conflict},
      {Error::Kind::Protocol, Error::Kind::protocol},
      {Error::Kind::Layout, Error::Kind::layout},
      {Error::Kind::Parse, Error::Kind::parse},
      {Error::Kind::Subscriber, Error::Kind::subscriber},
  };
  for (const auto& [old_name, new_name] : spellings) EXPECT_EQ(old_name, new_name);
  // A caller that tests an error against the old spelling still sees it.
  ClientOptions options;
  options.endpoints = {"ftp://127.0.0.1:2379"};
  const EtcdResult<Client> refused = Client::connect(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Options);
}
#pragma GCC diagnostic pop

TEST(EtcdSnapshot, BuildsTheParserAndOriginsFromKeys) {
  const Layout layout{"/app", "app.ini", {}};
  // "/app/" is the prefix's own marker and "/app/empty/" a section without options. The port is
  // given both in the text and as a key, to show which one wins.
  auto s = Snapshot::build(
      layout,
      {kv("/app/", "4", 9), kv("/app/a%2Fb/Port", "80", 3),
       kv("/app/app.ini",
          "[server]\nhost = text\nport = 1\n"
          "[text]\nonly = here\n",
          5),
       kv("/app/empty/", "", 4), kv("/app/server/port", "8080", 6), kv("/app/DEFAULT/x", "1", 2)},
      10);
  ASSERT_TRUE(s) << s.error().message;
  // The revision is the one passed to build, not the newest among the keys, which is 9.
  EXPECT_EQ(s->revision(), 10);
  const ConfigParser& cp = s->parser();
  EXPECT_EQ(get(cp, "a/b", "port").value(), "80");       // names through optionxform
  EXPECT_EQ(get(cp, "server", "port").value(), "8080");  // the key wins over the text
  EXPECT_EQ(get(cp, "server", "host").value(), "text");
  EXPECT_EQ(get(cp, "text", "x").value(), "1");  // DEFAULT fallback
  EXPECT_TRUE(has_section(cp, "empty"));
  EXPECT_FALSE(has_section(s->keys_parser(), "text"));
  ASSERT_TRUE(s->document());
  // The document keeps the text as stored, with port = 1, although a key overrides that value in
  // the parser.
  EXPECT_EQ(s->document()->text(), "[server]\nhost = text\nport = 1\n[text]\nonly = here\n");

  EXPECT_EQ(s->origin("server", "PORT")->text(), "etcd:/app/server/port@6");
  EXPECT_EQ(s->origin("server", "host")->text(), "etcd:/app/app.ini@5:2:8");
  // Lookup goes by the transformed name, but the origin keeps the key as spelled in etcd, with its
  // capital P and its escape.
  EXPECT_EQ(s->origin("a/b", "port")->key, "/app/a%2Fb/Port");
  EXPECT_FALSE(s->origin("text", "x"));  // no DEFAULT fallback
  EXPECT_FALSE(s->origin("nowhere", "x"));
}

// A prefix's values, as a layer of a stack, keep their keys and revisions as origins of
// kind etcd; KeyOrigin prints what its Origin prints, a key with a line end quoted.
TEST(EtcdSnapshot, ValuesInAStackKeepTheirEtcdOrigins) {
  const Layout layout{"/app", "app.ini", {}};
  const Snapshot s = Snapshot::build(layout,
                                     {kv("/app/app.ini", "[server]\nhost = text\n", 5),
                                      kv("/app/server/port", "8080", 6), kv("/app/DEFAULT/level", "3", 2)},
                                     10)
                         .value();
  const Layers stack =
      Layers::build({Source::layer(PrefixSource::layer_of(s, "etcd:/app", emptyCP()))}).value();
  struct Case {
    const char* section;
    const char* option;
    Origin expected;
  };
  const Case cases[] = {
      {"server", "port", Origin::etcd_key("/app/server/port", 6)},
      {"server", "host", Origin::etcd_key("/app/app.ini", 5, CPPosition{"/app/app.ini", 2, 8})},
      {"server", "level", Origin::etcd_key("/app/DEFAULT/level", 2)},  // through DEFAULT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.expected));
    const std::optional<ValueOrigin> found = stack.origin(c.section, c.option);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->origin, c.expected);
    EXPECT_EQ(found->where, to_string(c.expected));
    if (const std::optional<KeyOrigin> key = s.origin(c.section, c.option)) {
      EXPECT_EQ(key->origin(), c.expected);
      EXPECT_EQ(key->text(), to_string(c.expected));
    }
  }
  const KeyOrigin odd{"/app/a\nb", 3, {}};
  EXPECT_EQ(odd.text(), "etcd:\"/app/a\\nb\"@3");
  EXPECT_EQ(odd.text(), to_string(odd.origin()));
}

TEST(EtcdSnapshot, KeysOfNoKnownShapeAreErrorsNamingThem) {
  const Layout layout{"/app", "app.ini", {}};
  for (const char* key : {"/other/s/o", "/app/stray", "/app/s/o/deeper", "/app/s%zz/o", "/app/s/o%2"}) {
    auto s = Snapshot::build(layout, {kv("/app/s/fine", "1", 2), kv(key, "v", 3)}, 3);
    ASSERT_FALSE(s) << key;
    EXPECT_EQ(s.error().kind, Error::Kind::layout);
    EXPECT_NE(s.error().message.find(key), std::string::npos) << s.error().message;
  }
  auto bad_text = Snapshot::build(layout, {kv("/app/app.ini", "[s]\n  indented first\n", 7)}, 7);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind, Error::Kind::parse);
  ASSERT_TRUE(bad_text.error().parse);
  EXPECT_TRUE(bad_text.error().message.starts_with("etcd:/app/app.ini@7: ")) << bad_text.error().message;
  // Without a text key, its name is a stray key like any other.
  EXPECT_FALSE(Snapshot::build(Layout{"/app", {}, {}}, {kv("/app/app.ini", "", 1)}, 1));
}

TEST(EtcdPublication, PutsChangesDeletesTheRestAndMarksThePrefix) {
  const Layout layout{"/app", "app.ini", {}};
  auto current = Snapshot::build(
                     layout,
                     {kv("/app/", "1", 1), kv("/app/app.ini", "[t]\nx = 1\n", 2), kv("/app/gone/", "", 3),
                      kv("/app/s/keep", "same", 4), kv("/app/s/change", "old", 5), kv("/app/s/drop", "x", 6)},
                     6)
                     .value();
  ConfigParser desired =
      readstring(emptyCP(), "[s]\nkeep = same\nchange = new\nadded = a/b\n[empty]\n[x/y]\nz% = 1\n").value();
  Publication p = plan_publication(layout, current, desired);
  EXPECT_EQ(p.read_revision, 6);
  std::vector<std::string> shown;
  for (const Write& w : p.writes)
    shown.push_back((w.remove ? "del " : "put ") + w.key + (w.remove ? "" : "=" + w.value));
  // The unchanged "keep" is absent. A section without options is put as a key ending in a slash,
  // and such a key is deleted when its section is no longer wanted. The marker comes last and
  // holds the revision the plan was made from, 6.
  EXPECT_EQ(shown, (std::vector<std::string>{"put /app/empty/=", "del /app/gone/", "put /app/s/added=a/b",
                                             "put /app/s/change=new", "del /app/s/drop",
                                             "put /app/x%2Fy/z%25=1", "put /app/=6"}));
  // The text key is not an option key: it stays as it is.
  EXPECT_FALSE(p.changes.empty());

  // Publishing what is there writes nothing, marker included.
  auto same = Snapshot::build(layout, {kv("/app/s/keep", "same", 4)}, 9).value();
  EXPECT_TRUE(
      plan_publication(layout, same, readstring(emptyCP(), "[s]\nkeep = same\n").value()).writes.empty());
}

}  // namespace

namespace {

// An etcd error prints through render_diagnostic: in plain words, and a parse error of the
// whole-text key at its line with a caret (the key's text travels with the error).
TEST(EtcdErrors, PrintThroughRenderDiagnostic) {
  const Error unavailable{Error::Kind::unavailable, "http://10.0.0.1:2379: Couldn't connect to server", {}};
  EXPECT_EQ(cause_of(unavailable.info()), CPErrorCause::remote);
  EXPECT_EQ(unavailable.info().location, "etcd");
  EXPECT_EQ(render_diagnostic(unavailable.info()),
            "error: http://10.0.0.1:2379: Couldn't connect to server\n");
  EXPECT_EQ(
      PrefixSource::error_info("etcd:/app", unavailable),
      (CPErrorInfo{OtherProblem("etcd:/app: http://10.0.0.1:2379: Couldn't connect to server"), "etcd"}));

  auto bad_text =
      Snapshot::build(Layout{"/app", "app.ini", {}}, {kv("/app/app.ini", "[s]\na = 1\n[t\n", 7)}, 7);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(render_diagnostic(bad_text.error().info()),
            "etcd:/app/app.ini@7:3:3: error: section header without its closing \"]\"\n[t\n  ^\n");
}

}  // namespace
