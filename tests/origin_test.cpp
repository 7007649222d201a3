// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <varnelle/origin.hpp>

using namespace varnelle;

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

}  // namespace
