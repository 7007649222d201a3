// Tests of schemas composed with the rest of the library: shared copies, validation and
// binding over stacks of layers, schemas read from files bound to structs, a schema's
// defaults as a layer, and the structural checks of lint.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <varnelle/layers.hpp>
#include <varnelle/lint.hpp>
#include <varnelle/schema.hpp>

#include "schema_support.hpp"
#include "test_support.hpp"

namespace {

using namespace varnelle;
using namespace std::chrono_literals;
using varnelle_test::CallSite;
using varnelle_test::where;

using varnelle_test::schema_of;

// "SOURCE:LINE:COLUMN code section/option @layer".
std::string placed(const Diagnostic& d) {
  return d.position.source + ":" + std::to_string(d.position.line) + ":" + std::to_string(d.position.column) +
         " " + d.code + " " + d.section + "/" + d.option + " @" + d.layer;
}

std::vector<std::string> placed(const Diagnostics& ds) {
  std::vector<std::string> out;
  for (const Diagnostic& d : ds) out.push_back(placed(d));
  return out;
}

// A scratch directory removed at the end of the test.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    path = std::filesystem::temp_directory_path() /
           ("varnelle_compose_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path write(const std::filesystem::path& name, std::string_view text) const {
    const std::filesystem::path p = path / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

constexpr std::string_view server_schema = R"([server]
host = text, required
port = integer 1..65535, default 8080
timeout = duration 1s..1h, default 30s
mode = one of fast safe, default safe
)";

// ---------------------------------------------------------------------------------------
// Shared copies

TEST(SchemaShare, CopiesShareUntilOneChanges) {
  const Schema a = schema_of(server_schema);
  Schema b = a;
  EXPECT_EQ(&a.sections(), &b.sections());  // the same declarations, not a deep copy
  EXPECT_EQ(a.find("server"), b.find("server"));
  b.section("extra").option("x");
  EXPECT_NE(&a.sections(), &b.sections());
  EXPECT_EQ(a.sections().size(), 1u);
  EXPECT_EQ(b.sections().size(), 2u);
  EXPECT_EQ(a.find("extra"), nullptr);
  EXPECT_NE(b.find("extra"), nullptr);
  // The original's index still points into its own declarations.
  const Document d = Document::parse("[server]\nhost = h\n[extra]\nx = 1\n", "app.ini").value();
  EXPECT_EQ(validate(a, d).size(), 1u);  // extra is unknown there
  EXPECT_TRUE(validate(b, d).empty());
  Schema moved = std::move(b);
  EXPECT_EQ(moved.sections().size(), 2u);
  EXPECT_TRUE(b.sections().empty());  // NOLINT(bugprone-use-after-move): a moved-from schema is empty
  EXPECT_TRUE(validate(b, Document::parse("", "e.ini").value()).empty());
}

TEST(SchemaShare, CopiesAreReadFromManyThreadsAtOnce) {
  // The first validation of any copy builds the shared index; the others wait for it.
  const Schema shared = schema_of(server_schema);
  const Document d = Document::parse("[server]\nport = 0\n", "app.ini").value();
  std::vector<Diagnostics> found(8);
  std::vector<std::thread> threads;
  for (Diagnostics& out : found) {
    threads.emplace_back([&shared, &d, &out] {
      Schema mine = shared;
      out = validate(mine, d);
      mine.section("server").option("extra");  // a change of its own, unseen by the others
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Diagnostics& out : found) EXPECT_EQ(out, found.front());
  EXPECT_EQ(found.front().size(), 2u);  // host missing, port out of range
  EXPECT_EQ(shared.sections().front().options.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// Stacks of layers

struct Server {
  Text host;
  int port = 0;
  std::chrono::seconds timeout{};
  Text mode;
};

struct App {
  Server server;
};

Schema bound_server_schema() {
  Schema s;
  s.section("server", &App::server)
      .option("host", &Server::host)
      .required()
      .option("port", &Server::port)
      .range(1, 65535)
      .default_value(8080)
      .option("timeout", &Server::timeout)
      .range(1s, 1h)
      .default_value(30s)
      .option("mode", &Server::mode)
      .one_of({"fast", "safe"})
      .default_value("safe");
  return s;
}

TEST(SchemaLayers, BindsAStackOfFileDropInEnvironmentAndArguments) {
  const ScratchDir dir;
  const auto file = dir.write("app.conf", "[server]\nhost = base\nport = 80\n").string();
  const auto dropin = dir.write("app.conf.d/10-port.conf", "[server]\nport = 81\n").string();
  const std::vector<Source> sources = {
      Source::file(file), Source::dropins({dir.path / "app.conf.d"}),
      Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__SERVER__TIMEOUT", "5min"}}),
      Source::overrides({Override{"server", "mode", "fast", ""}})};
  const CPResult<Layers> stack = Layers::build(sources);
  ASSERT_TRUE(stack) << stack.error().data.text;
  const Schema s = bound_server_schema();
  Result<App, Diagnostics> app = bind<App>(s, *stack);
  ASSERT_TRUE(app) << to_string(app.error().front());
  EXPECT_EQ(app->server.host, "base");
  EXPECT_EQ(app->server.port, 81);
  EXPECT_EQ(app->server.timeout, 5min);
  EXPECT_EQ(app->server.mode, "fast");
  // The same for one section bound to the struct itself.
  Schema own;
  own.section("server").option("port", &Server::port).option("host", &Server::host);
  own.section("server").unknown(UnknownOptions::allowed);
  Result<Server, Diagnostics> one = bind<Server>(own, *stack, "server");
  ASSERT_TRUE(one) << to_string(one.error().front());
  EXPECT_EQ(one->port, 81);

  // Every problem stands where the layer a lookup reads defines the value.
  const CPResult<Layers> bad = Layers::build({
      Source::file(file),
      Source::dropins({dir.path / "app.conf.d"}),
      Source::text("[server]\nport = 0\n", dropin),  // a later text layer wins for port
      Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__SERVER__TIMEOUT", "2h"}}),
      Source::overrides({Override{"server", "mode", "slow", ""}, Override{"server", "prot", "1", ""}}),
  });
  ASSERT_TRUE(bad) << bad.error().data.text;
  Result<App, Diagnostics> failed = bind<App>(s, *bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(placed(failed.error()), placed(validate(s, *bad)));
  // Sorted by source.
  EXPECT_EQ(placed(failed.error()), (std::vector<std::string>{
                                        dropin + ":2:8 out-of-range server/port @" + dropin,
                                        "arg:1:0:0 not-one-of server/mode @arguments",
                                        "arg:2:0:0 unknown-option server/prot @arguments",
                                        "env:APP__SERVER__TIMEOUT:0:0 out-of-range server/timeout @env:APP",
                                    }));
}

TEST(SchemaLayers, UnknownSectionsStandAtTheHeaderOfTheLayerThatDefinesThem) {
  const Schema s = schema_of(server_schema);
  struct Case {
    CallSite where;
    std::vector<Source> sources;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{},
       {Source::text("[srever]\nhost = h\n[server]\nhost = h\n", "etc.conf")},
       {"etc.conf:1:1 unknown-section srever/ @etc.conf"}},
      // The highest layer that has the section's header.
      {{},
       {Source::text("[server]\nhost = h\n[x]\na = 1\n", "base.conf"),
        Source::text("# local\n\n[x]\nb = 2\n", "local.conf")},
       {"local.conf:3:1 unknown-section x/ @local.conf"}},
      // A layer of values names the section but has no header: the file's header stands.
      {{},
       {Source::text("[server]\nhost = h\n[x]\na = 1\n", "base.conf"),
        Source::overrides({Override{"x", "b", "2", ""}})},
       {"base.conf:3:1 unknown-section x/ @base.conf"}},
      // Only a layer of values names it: at the layer, without a line.
      {{},
       {Source::text("[server]\nhost = h\n", "base.conf"),
        Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__X__B", "2"}})},
       {"env:APP:0:0 unknown-section x/ @env:APP"}},
  };
  for (const Case& c : cases) {
    const CPResult<Layers> stack = Layers::build(c.sources);
    ASSERT_TRUE(stack) << where(c.where);
    EXPECT_EQ(placed(validate(s, *stack)), c.want) << where(c.where);
  }
  // As one Document, the same position.
  const Diagnostics one =
      validate(s, Document::parse("[srever]\nhost = h\n[server]\nhost = h\n", "etc.conf").value());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(placed(one[0]), "etc.conf:1:1 unknown-section srever/ @");
}

TEST(SchemaLayers, DefaultsAsTheLowestLayerShowInOrigins) {
  const Schema s =
      schema_of(std::string(server_schema) +
                "old_port = renamed to port\n[remote *]\nurl = text, default x\n[db]\nname = text\n");
  const Layer defaults = s.defaults_layer();
  EXPECT_EQ(defaults.kind(), LayerKind::defaults);
  EXPECT_EQ(defaults.kind_name(), "default");
  EXPECT_EQ(defaults.name(), "default");
  // Only the declared sections' defaulted options: no family, no renamed name, no [db].
  EXPECT_EQ(defaults.parser().content.size(), 1u);
  const CPResult<Layers> stack = Layers::build({
      Source::layer(defaults),
      Source::text("[server]\nhost = h\nport = 81\n", "etc.conf"),
  });
  ASSERT_TRUE(stack);
  const std::optional<ValueOrigin> timeout = stack->origin("server", "timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->layer, 0u);
  EXPECT_EQ(timeout->kind, LayerKind::defaults);
  EXPECT_EQ(timeout->where, "default");
  EXPECT_EQ(timeout->value, "30s");
  EXPECT_EQ(timeout->position, std::nullopt);
  std::vector<std::string> port;
  for (const ValueOrigin& o : stack->definitions("server", "port"))
    port.push_back(o.where + "=" + o.value + (o.winner ? " (wins)" : ""));
  EXPECT_EQ(port, (std::vector<std::string>{"default=8080", "etc.conf:3:8=81 (wins)"}));
  EXPECT_TRUE(validate(s, *stack).empty());
  // Binding over it reads the defaults from the stack, as any layer's values.
  const Schema bound = bound_server_schema();
  const CPResult<Layers> with_defaults = Layers::build(
      {Source::layer(bound.defaults_layer()), Source::text("[server]\nhost = h\n", "etc.conf")});
  ASSERT_TRUE(with_defaults);
  Result<App, Diagnostics> app = bind<App>(bound, *with_defaults);
  ASSERT_TRUE(app) << to_string(app.error().front());
  EXPECT_EQ(app->server.port, 8080);
  EXPECT_EQ(app->server.timeout, 30s);
}

// ---------------------------------------------------------------------------------------
// Schemas read from files, bound to structs

struct Limits {
  std::uint64_t body = 0;
  double ratio = 0;
  std::vector<std::chrono::milliseconds> backoff;
  std::optional<bool> strict;
};

struct Site {
  Server server;
  Limits limits;
  std::map<Text, Limits> pools;
};

constexpr std::string_view site_schema = R"([server]
host = text, required
port = integer 1..65535, default 8080
timeout = duration 1s..1h, default 30s
mode = one of fast safe, default safe
[limits]
body = size ..10M, default 1M
ratio = integer 0..10
backoff = list of duration, default "10ms, 1s"
strict = boolean
[pool *]
body = size
)";

TEST(SchemaFileBind, DeclaredOptionsBindToMembersWithTheirDeclarations) {
  Schema s = schema_of(site_schema);
  s.section("server", &Site::server)
      .bind("host", &Server::host)
      .bind("PORT", &Server::port)  // matched as lookup matches names
      .bind("timeout", &Server::timeout)
      .bind("mode", &Server::mode);
  s.section("limits", &Site::limits)
      .bind("body", &Limits::body)
      .bind("ratio", &Limits::ratio)
      .bind("backoff", &Limits::backoff)
      .bind("strict", &Limits::strict);
  s.section("pool *", &Site::pools).bind("body", &Limits::body);
  ASSERT_TRUE(s.problems().empty()) << to_string(s.problems().front());
  const Document d =
      Document::parse("[server]\nhost = h\nport = 81\n[limits]\nratio = 3\n[pool a]\nbody = 2K\n", "site.ini")
          .value();
  Result<Site, Diagnostics> site = bind<Site>(s, d);
  ASSERT_TRUE(site) << to_string(site.error().front());
  EXPECT_EQ(site->server.host, "h");
  EXPECT_EQ(site->server.port, 81);
  EXPECT_EQ(site->server.timeout, 30s);  // the file's defaults
  EXPECT_EQ(site->server.mode, "safe");
  EXPECT_EQ(site->limits.body, 1024u * 1024);
  EXPECT_EQ(site->limits.ratio, 3.0);
  EXPECT_EQ(site->limits.backoff, (std::vector<std::chrono::milliseconds>{10ms, 1000ms}));
  EXPECT_EQ(site->limits.strict, std::nullopt);
  ASSERT_EQ(site->pools.count("a"), 1u);
  EXPECT_EQ(site->pools.at("a").body, 2048u);
  // The declarations' checks still apply, at the document's positions.
  Result<Site, Diagnostics> bad =
      bind<Site>(s, Document::parse("[server]\nhost = h\nport = 0\n", "b.ini").value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(placed(bad.error()), (std::vector<std::string>{"b.ini:3:8 out-of-range server/port @"}));
}

TEST(SchemaFileBind, MembersThatCannotHoldTheDeclaredTypeAreSchemaConflicts) {
  struct Wrong {
    bool port = false;
    int timeout = 0;
    std::vector<int> backoff;
    std::chrono::seconds body{};
    Text host;
  };
  struct Case {
    CallSite where;
    std::function<void(Schema::SectionBuilder&)> declare;
    std::string want;  // placed() of the one problem, then its message
  };
  const std::vector<Case> cases = {
      {{},
       [](Schema::SectionBuilder& b) { b.bind("port", &Wrong::port); },
       "app.schema:3:1 schema-conflict server/port @: option \"port\" is of type integer, which its bound "
       "member (of type boolean) cannot hold"},
      {{},
       [](Schema::SectionBuilder& b) { b.bind("timeout", &Wrong::timeout); },
       "app.schema:4:1 schema-conflict server/timeout @: option \"timeout\" is of type duration, which its "
       "bound member (of type integer) cannot hold"},
      {{},
       [](Schema::SectionBuilder& b) { b.bind("prot", &Wrong::port); },
       "app.schema:1:1 schema-conflict server/prot @: option \"prot\" is bound, but section \"server\" does "
       "not declare it"},
  };
  for (const Case& c : cases) {
    Schema s = schema_of(server_schema);
    Schema::SectionBuilder b = s.section("server");
    c.declare(b);
    const Diagnostics problems = s.problems();
    ASSERT_EQ(problems.size(), 1u) << where(c.where);
    EXPECT_EQ(placed(problems[0]) + ": " + problems[0].message, c.want) << where(c.where);
    // validate and bind give the problem instead of checking.
    EXPECT_EQ(validate(s, Document::parse("[server]\nhost = h\n", "x.ini").value()), problems)
        << where(c.where);
  }
  // A list member's items, and a text member, hold what they are declared.
  Schema s = schema_of(site_schema);
  s.section("limits").bind("backoff", &Wrong::backoff).bind("body", &Wrong::body);
  s.section("server").bind("port", &Wrong::host);
  std::vector<std::string> got;
  for (const Diagnostic& d : s.problems()) got.push_back(d.option + ": " + d.message);
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "backoff: option \"backoff\" is of type list of duration, which its bound member (of type "
                "list of integer) cannot hold",
                "body: option \"body\" is of type size, which its bound member (of type duration) cannot "
                "hold"}));
}

// ---------------------------------------------------------------------------------------
// Lint

TEST(Lint, EachStructuralWarningHasItsCodeAndPosition) {
  struct Case {
    CallSite where;
    std::string_view text;
    std::vector<std::string> want;  // "LINE:COLUMN code section/option: message"
  };
  const auto line = [](const Diagnostic& d) {
    return std::to_string(d.position.line) + ":" + std::to_string(d.position.column) + " " + d.code + " " +
           d.section + "/" + d.option + ": " + d.message;
  };
  const std::vector<Case> cases = {
      {{}, "[a]\nx = 1\n", {}},
      {{},
       "[a]\nx = 1\n[b]\n[a]\ny = 2\n[a]\n",
       {"4:1 repeated-section a/: section \"a\" is given again; the block at line 1 is dropped whole",
        "6:1 repeated-section a/: section \"a\" is given again; the block at line 4 is dropped whole"}},
      // Compared through the optionxform; each repeat names the one just before it.
      {{},
       "[a]\nPort = 1\nport = 2\nPORT = 3\n[b]\nport = 4\n",
       {"3:1 repeated-option a/port: option \"port\" is given again in section \"a\"; the value at line 2 is "
        "dropped",
        "4:1 repeated-option a/PORT: option \"port\" is given again in section \"a\"; the value at line 3 is "
        "dropped"}},
      {{},
       "x = 1\ny = 2\n[a]\n",
       {"1:1 leading-options DEFAULT/x: options before the first section header go to DEFAULT, which every "
        "section falls back to"}},
      {{},
       "x = 1\n[DEFAULT]\ny = 2\n",
       {"1:1 leading-options DEFAULT/x: options before the first section header are dropped: the [DEFAULT] "
        "header at line 2 replaces them"}},
      {{},
       "[a]\nx = 1\n  y = 2\n  http://h\n  pytest>=7\n",
       {"3:3 continuation-like-option a/x: indented line looks like \"name = value\", but it continues the "
        "value of option \"x\" above"}},
      {{},
       "[a]\nflag\n",
       {"2:1 option-without-separator a/flag: option line without \":\" or \"=\": read as option \"flag\" "
        "with an empty value"}},
  };
  for (const Case& c : cases) {
    const CPResult<Document> doc = Document::parse(c.text, "lint.ini");
    ASSERT_TRUE(doc) << where(c.where);
    std::vector<std::string> got;
    for (const Diagnostic& d : lint(*doc)) {
      EXPECT_EQ(d.severity, Severity::warning) << where(c.where);
      EXPECT_EQ(d.position.source, "lint.ini") << where(c.where);
      got.push_back(line(d));
    }
    EXPECT_EQ(got, c.want) << where(c.where);
  }
}

TEST(Lint, ValidateReportsTheSameRepeatsAsErrors) {
  // The schema's duplicate errors come from the same walk: one per lost block or value, at
  // what stays.
  Schema s;
  s.section("a").option("port", ValueType::integer);
  const Document d = Document::parse("[a]\nport = 1\nport = 2\n[a]\nport = 3\nport = 4\n", "d.ini").value();
  std::vector<std::string> errors;
  for (const Diagnostic& e : validate(s, d)) errors.push_back(placed(e) + ": " + e.message);
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "d.ini:4:1 duplicate a/ @: section \"a\" is given again; its block on line 1 is dropped "
                "whole",
                "d.ini:6:1 duplicate a/port @: option \"port\" is given again; its value on line 5 is "
                "ignored"}));
  std::vector<std::string> warnings;
  for (const Diagnostic& w : lint(d)) warnings.push_back(std::to_string(w.position.line) + " " + w.code);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"3 repeated-option", "4 repeated-section", "6 repeated-option"}));
}

}  // namespace
