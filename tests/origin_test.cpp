// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/origin.hpp>
#include <varnelle/schema.hpp>

#include "test_support.hpp"

using namespace varnelle;
namespace fs = std::filesystem;

namespace varnelle {
// Failures show an origin as it prints, with its kind.
inline void PrintTo(const Origin& origin, std::ostream* out) {
  *out << to_string(origin.kind) << " " << to_string(origin);
}
}  // namespace varnelle

namespace {

// One printed form per kind; names that could break a line or a field are quoted.
TEST(Origin, PrintedForms) {
  struct Case {
    Origin origin;
    std::string_view printed;
  };
  const Case cases[] = {
      {Origin::in_text("app.ini", 4, 8), "app.ini:4:8"},
      {Origin::in_text("app.ini"), "app.ini"},
      {Origin::in_text("/etc/app.d/10-x.conf", 2, 1, OriginKind::dropin), "/etc/app.d/10-x.conf:2:1"},
      {Origin::environment_variable("APP__SERVER__PORT"), "env:APP__SERVER__PORT"},
      {Origin::argument_number(3), "arg:3"},
      {Origin::declared_default(), "default"},
      {Origin::etcd_key("/fleet/app/server/port", 17), "etcd:/fleet/app/server/port@17"},
      {Origin::etcd_key("/fleet/app", 9, CPPosition{"/fleet/app", 3, 8}), "etcd:/fleet/app@9:3:8"},
      {Origin{OriginKind::external, "vault:kv/app#3", std::nullopt, 0}, "vault:kv/app#3"},
      {Origin::in_text("caf\xc3\xa9.ini", 1, 1), "caf\xc3\xa9.ini:1:1"},
      {Origin::in_text("a\tb.ini", 1, 2), "\"a\\tb.ini\":1:2"},
      {Origin::in_text("a\nb.ini", 5, 1), "\"a\\nb.ini\":5:1"},
      {Origin::in_text("x\x1b[2J.ini", 1, 1), "\"x\\u{1b}[2J.ini\":1:1"},
      {Origin::in_text("bad\xff.ini"), "\"bad\\x{ff}.ini\""},
      {Origin::environment_variable("A\nB"), "env:\"A\\nB\""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.origin), c.printed);
}

TEST(Origin, KindNames) {
  EXPECT_EQ(to_string(OriginKind::text), "text");
  EXPECT_EQ(to_string(OriginKind::environment), "env");
  EXPECT_EQ(to_string(OriginKind::argument), "arg");
  EXPECT_EQ(to_string(OriginKind::fallback), "default");
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One definition, read through each way in: a Document of the file and a stack holding
// the file, a drop-in, the environment, overrides or a source's own values all say the
// same Origin, the printed `where` is its printed form, and the lookup's DEFAULT fallback
// is the same for both.
TEST(OneOrigin, EachWayInGivesTheSameOriginForOneDefinition) {
  const varnelle_test::TempDir dir("origin");
  const fs::path file = dir.path() / "app.ini";
  const std::string text = "[DEFAULT]\nlevel = 3\n[server]\nport =  8080\n";
  write(file, text);
  const fs::path dropin = dir.path() / "app.conf.d" / "10-port.conf";
  write(dropin, text);
  const Document doc = Document::read_file(file).value();
  const Layers dropins = Layers::build({Source::dropins({dropin.parent_path()})}).value();

  struct Case {
    const char* what;
    Layers stack;
    const char* section;
    const char* option;
    Origin expected;
    bool via_default;
  };
  const Case cases[] = {
      {"file", Layers::build({Source::file(file)}).value(), "server", "PORT",
       Origin::in_text(file.string(), 4, 9), false},
      {"file, through DEFAULT", Layers::build({Source::file(file)}).value(), "server", "level",
       Origin::in_text(file.string(), 2, 9), true},
      {"text", Layers::build({Source::text(text, "inline.ini")}).value(), "server", "port",
       Origin::in_text("inline.ini", 4, 9), false},
      {"drop-in", dropins, "server", "port", Origin::in_text(dropin.string(), 4, 9, OriginKind::dropin),
       false},
      {"environment",
       Layers::build(
           {Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__SERVER__PORT", "1"}})})
           .value(),
       "server", "port", Origin::environment_variable("APP__SERVER__PORT"), false},
      {"environment, DEFAULT",
       Layers::build(
           {Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__DEFAULT__LEVEL", "1"}})})
           .value(),
       "server", "level", Origin::environment_variable("APP__DEFAULT__LEVEL"), true},
      {"argument",
       Layers::build(
           {Source::overrides({parse_override("a.b=1").value(), parse_override("server.port=9").value()})})
           .value(),
       "server", "port", Origin::argument_number(2), false},
      {"override with its own text",
       Layers::build({Source::overrides({Override{"server", "port", "9", "cli:--port"}})}).value(), "server",
       "port", Origin{OriginKind::external, "cli:--port", std::nullopt, 0}, false},
      {"values with their own text",
       Layers::build(
           {Source::layer(Layer::from_values(LayerKind::external, "vault",
                                             {LayerValue{"server", "port", "1", "vault:kv/app#3"}}))})
           .value(),
       "server", "port", Origin{OriginKind::external, "vault:kv/app#3", std::nullopt, 0}, false},
      {"values with an origin",
       Layers::build({Source::layer(Layer::from_values(
                         LayerKind::external, "store",
                         {LayerValue{"server", "port", "1", {}, Origin::etcd_key("/app/server/port", 42)}}))})
           .value(),
       "server", "port", Origin::etcd_key("/app/server/port", 42), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ValueOrigin> found = c.stack.origin(c.section, c.option);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->origin, c.expected);
    EXPECT_EQ(found->where, to_string(c.expected));
    EXPECT_EQ(found->position, c.expected.position);
    EXPECT_EQ(found->via_default, c.via_default);
    const std::vector<ValueOrigin> all = c.stack.definitions(c.section, c.option);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().origin, c.expected);
  }
  // The Document of the file says what the file layer says; the drop-in differs in kind only.
  EXPECT_EQ(doc.origin_of("server", "PORT"), Origin::in_text(file.string(), 4, 9));
  EXPECT_EQ(doc.origin_of("server", "level"), Origin::in_text(file.string(), 2, 9));
  EXPECT_EQ(doc.origin_of("server", "port")->position, doc.value_origin("server", "port"));
  EXPECT_EQ(doc.origin_of("server", "level")->position, doc.locate("server", "level", CPPosition{{}, 1, 1}));
  EXPECT_FALSE(doc.origin_of("server", "missing"));
  EXPECT_FALSE(doc.origin_of("nowhere", "port"));
  EXPECT_EQ(Document::read_file(dropin).value().origin_of("server", "port")->position,
            dropins.origin("server", "port")->origin.position);
}

// The fallback rule is the same for a Document and a stack: DEFAULT is searched for a
// section that lacks the option (also one that is absent), never for DEFAULT itself twice,
// and not at all with usedefault off; a value of the stack's settings belongs to no layer.
TEST(OneOrigin, TheDefaultFallbackIsOneRule) {
  const std::string text = "[DEFAULT]\na = 1\n[s]\nb = 2\n";
  const Document doc = Document::parse(text, "x.ini").value();
  const Layers stack = Layers::build({Source::text(text, "x.ini")}).value();
  ConfigParser off = emptyCP();
  off.usedefault = false;
  const Layers stack_off = Layers::build({Source::text(text, "x.ini")}, off).value();
  const ConfigParser base = set(add_section(emptyCP(), "s").value(), "s", "a", "from settings").value();
  const Layers stack_base = Layers::build({Source::text(text, "x.ini")}, base).value();
  struct Case {
    const char* section;
    const char* option;
    int line;  // 0: not found
  };
  const Case cases[] = {{"s", "b", 4},       {"s", "a", 2},       {"absent", "a", 2},
                        {"DEFAULT", "a", 2}, {"DEFAULT", "b", 0}, {"s", "c", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.option);
    const std::optional<Origin> from_doc = doc.origin_of(c.section, c.option);
    const std::optional<ValueOrigin> from_stack = stack.origin(c.section, c.option);
    ASSERT_EQ(from_doc.has_value(), c.line > 0);
    ASSERT_EQ(from_stack.has_value(), c.line > 0);
    if (c.line == 0) continue;
    EXPECT_EQ(from_doc->position->line, c.line);
    EXPECT_EQ(from_stack->origin, *from_doc);
    EXPECT_EQ(doc.locate(c.section, c.option, CPPosition{{}, 1, 1}), from_doc->position);
  }
  EXPECT_FALSE(stack_off.origin("s", "a"));
  EXPECT_TRUE(stack_off.definitions("s", "a").empty());
  EXPECT_EQ(stack_off.origin("DEFAULT", "a")->origin, Origin::in_text("x.ini", 2, 5));
  EXPECT_FALSE(stack_base.origin("s", "a"));  // the settings' own [s] a hides DEFAULT's
}

// A file name with a tab or a line end is printed quoted wherever an origin is printed,
// while the position keeps the name as it is.
TEST(OneOrigin, NamesThatCouldForgeOutputArePrintedQuoted) {
  const varnelle_test::TempDir dir("origin");
  const fs::path file = dir.path() / "a\tb.ini";
  write(file, "[s]\nk = v\n");
  const Layers stack = Layers::build({Source::file(file)}).value();
  const ValueOrigin found = stack.origin("s", "k").value();
  EXPECT_EQ(found.position->source, file.string());
  EXPECT_EQ(found.where, varnelle::quoted(file.string()) + ":2:5");
  EXPECT_EQ(to_string(found.origin), found.where);

  const Document doc = Document::parse("[s]\nk = v\n", "evil\n/x.ini:9:9: error: forged").value();
  EXPECT_EQ(to_string(doc.origin_of("s", "k").value()), "\"evil\\n/x.ini:9:9: error: forged\":2:5");
  const Layers env =
      Layers::build({Source::environment("A", std::vector<std::pair<Text, Text>>{{"A__S__K", "1"}})}).value();
  EXPECT_EQ(env.origin("s", "k")->where, "env:A__S__K");
}

// Schema diagnostics carry the origin of what they are about: the document's source at the
// position, or when validating a stack the origin of the definition a lookup reads (a
// file's position, an environment variable, an argument) and a header's layer.
TEST(OneOrigin, SchemaDiagnosticsCarryTheOrigin) {
  const Schema schema = Schema::parse("[server]\nhost = text, required\nport = integer 1..65535\n").value();
  const Document doc = Document::parse("[server]\nhost = h\nport = 70000\n", "app.ini").value();
  const Diagnostics in_doc = validate(schema, doc);
  ASSERT_EQ(in_doc.size(), 1u);
  EXPECT_EQ(in_doc[0].origin, Origin::in_text("app.ini", 3, 8));

  const Layers stack =
      Layers::build(
          {Source::text("[server]\nport = 1\nextra = 1\n", "base.ini"),
           Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__SERVER__PORT", "0"}}),
           Source::overrides({parse_override("server.extra=2").value()})})
          .value();
  const Diagnostics in_stack = validate(schema, stack);
  ASSERT_EQ(in_stack.size(), 3u);
  std::vector<std::pair<Text, Text>> seen;  // code, printed origin
  for (const Diagnostic& d : in_stack) seen.emplace_back(d.code, to_string(d.origin));
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<Text, Text>> expected = {{"missing-required", "base.ini:1:1"},
                                                       {"out-of-range", "env:APP__SERVER__PORT"},
                                                       {"unknown-option", "arg:1"}};
  EXPECT_EQ(seen, expected);
  for (const Diagnostic& d : in_stack)
    if (d.origin.has_line()) {
      EXPECT_EQ(d.origin.position, d.position);
    }

  const Diagnostics bad = Schema::parse("[s]\na = intger\n", "app.schema").error();
  ASSERT_FALSE(bad.empty());
  EXPECT_EQ(bad[0].origin, Origin::in_text("app.schema", bad[0].position.line, bad[0].position.column));
  EXPECT_EQ(bad[0].origin.name, "app.schema");
}

}  // namespace
