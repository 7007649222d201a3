// Repeated sections: which blocks a later block replaced and what they dropped, and every
// definition of an option across the blocks of a document and the layers of a stack.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/layers.hpp>

#include "test_support.hpp"

namespace {

using namespace varnelle;
using varnelle_test::CallSite;
using varnelle_test::where;

// A unit whose second [Service] block replaces the first: Type and User are lost,
// ExecStart comes back, and Environment is given twice in the kept block.
constexpr std::string_view unit =
    "[Unit]\n"                        // 1
    "Description = demo\n"            // 2
    "[Service]\n"                     // 3
    "Type = simple\n"                 // 4
    "ExecStart = /bin/old\n"          // 5
    "User = nobody\n"                 // 6
    "Environment = A=1\n"             // 7
    "[Install]\n"                     // 8
    "WantedBy = multi-user.target\n"  // 9
    "[Service]\n"                     // 10
    "ExecStart = /bin/new --flag\n"   // 11
    "Environment = B=2\n"             // 12
    "Environment = C=3\n";            // 13

// A git configuration (unindented: an indented line continues a value here): [remote "origin"]
// written twice, the second without fetch.
constexpr std::string_view gitconfig =
    "[core]\n"                                       // 1
    "bare = false\n"                                 // 2
    "[remote \"origin\"]\n"                          // 3
    "url = git://a\n"                                // 4
    "fetch = +refs/heads/*:refs/remotes/origin/*\n"  // 5
    "[remote \"origin\"]\n"                          // 6
    "url = git://b\n";                               // 7

Document parsed(std::string_view text, std::string_view source) {
  CPResult<Document> doc = Document::parse(text, source);
  if (!doc) ADD_FAILURE() << doc.error();
  return std::move(doc).value();
}

TEST(RepeatedSections, ReplacedBlocksNameBothHeadersAndTheDroppedOptions) {
  struct Case {
    std::string_view text;
    std::vector<ReplacedBlock> want;
    CallSite site = {};
  };
  const Case cases[] = {
      {unit, {{"Service", {"u", 3, 1}, {"u", 10, 1}, {"type", "user"}}}},
      {gitconfig, {{"remote \"origin\"", {"u", 3, 1}, {"u", 6, 1}, {"fetch"}}}},
      // Three blocks: each earlier one against the kept (last) one.
      {"[s]\na=1\nb=1\n[s]\nb=2\nc=2\n[s]\nc=3\n",
       {{"s", {"u", 1, 1}, {"u", 7, 1}, {"a", "b"}}, {"s", {"u", 4, 1}, {"u", 7, 1}, {"b"}}}},
      // Leading options that a later [DEFAULT] replaces.
      {"x=1\n[DEFAULT]\ny=2\n", {{"DEFAULT", {"u", 1, 1}, {"u", 2, 1}, {"x"}}}},
      // Nothing dropped: every option of the earlier block comes back (names folded).
      {"[s]\nA=1\n[t]\n[s]\na=2\n", {}},
      {"[s]\na=1\na=2\n", {}},       // a duplicate inside one block is no replaced block
      {"[s]\n[s]\na=1\n", {}},       // an empty earlier block drops nothing
      {"[s]\na=1\n[S]\nb=2\n", {}},  // section names are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(where(c.site) + Text(c.text));
    EXPECT_EQ(parsed(c.text, "u").replaced_sections(), c.want);
  }
}

TEST(RepeatedSections, AllDefinitionsListEveryBlockInTextOrder) {
  struct Want {
    Text value;
    int line;
    bool kept;
  };
  struct Case {
    std::string_view text;
    std::string_view section, option;
    std::vector<Want> want;
    CallSite site = {};
  };
  const Case cases[] = {
      {unit, "Service", "ExecStart", {{"/bin/old", 5, false}, {"/bin/new --flag", 11, true}}},
      {unit, "Service", "environment", {{"A=1", 7, false}, {"B=2", 12, false}, {"C=3", 13, true}}},
      {unit, "Service", "Type", {{"simple", 4, false}}},  // defined, but dropped
      {unit, "Service", "WantedBy", {}},
      {unit, "Install", "WantedBy", {{"multi-user.target", 9, true}}},
      {gitconfig, "remote \"origin\"", "url", {{"git://a", 4, false}, {"git://b", 7, true}}},
      {"x=1\n[DEFAULT]\nx=2\n", "DEFAULT", "x", {{"1", 1, false}, {"2", 3, true}}},
      {"[s]\nk = a\n  b\n", "s", "k", {{"a\nb", 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(where(c.site) + Text(c.section) + "/" + Text(c.option));
    const Document doc = parsed(c.text, "f.conf");
    const std::vector<DocumentDefinition> got = doc.all_definitions(c.section, c.option);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].value, c.want[i].value);
      EXPECT_EQ(to_string(got[i].origin), "f.conf:" + std::to_string(c.want[i].line) + ":1");
      EXPECT_EQ(got[i].kept, c.want[i].kept);
      EXPECT_EQ(got[i].section, Text(c.section));
    }
    // The kept one is the definition origin() names, holding the value the parser does.
    for (const DocumentDefinition& d : got) {
      if (!d.kept) continue;
      EXPECT_EQ(doc.origin(c.section, c.option), d.origin.position);
      EXPECT_EQ(get(doc.parser(), c.section, c.option).value(), d.value);
    }
  }
}

}  // namespace
