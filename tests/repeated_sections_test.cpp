// Repeated sections: which blocks a later block replaced and what they dropped, and every
// definition of an option across the blocks of a document and the layers of a stack.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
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
namespace fs = std::filesystem;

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

// A layer names the replaced blocks by origin and the dropped options as written (the
// first spelling in the replaced block), from the same reading of the format as the
// document's list: continuation lines and comments are no options, names fold.
TEST(RepeatedSections, LayerReplacedBlocksKeepTheWrittenNames) {
  struct Want {
    Text section, block, replaced_by;
    std::vector<Text> dropped;
  };
  struct Case {
    std::string_view text;
    std::vector<Want> want;
    CallSite site = {};
  };
  const Case cases[] = {
      {unit, {{"Service", "u:3:1", "u:10:1", {"Type", "User"}}}},
      // Names differing in case are one option: Port comes back as port, and the first
      // spelling of Mode names it.
      {"[s]\nPort=1\nMode=a\nMODE=b\n[s]\nport=2\n", {{"s", "u:1:1", "u:5:1", {"Mode"}}}},
      // An indented line continues the value above; it defines nothing.
      {"[s]\na = 1\n  b = 2\n[s]\nc = 3\n", {{"s", "u:1:1", "u:4:1", {"a"}}}},
      // Comment lines define nothing; an empty kept block keeps nothing.
      {"[s]\n# x = 1\n; y = 2\nName = v\n[s]\n", {{"s", "u:1:1", "u:5:1", {"Name"}}}},
      // [DEFAULT] given twice, and leading options that a later [DEFAULT] replaces.
      {"[DEFAULT]\nA=1\n[s]\n[DEFAULT]\nB=2\n", {{"DEFAULT", "u:1:1", "u:4:1", {"A"}}}},
      {"\n# top\nLead=1\n[DEFAULT]\nx=2\n", {{"DEFAULT", "u:3:1", "u:4:1", {"Lead"}}}},
      // A byte-order mark and CR LF line ends count as the positions count.
      {"\xEF\xBB\xBF[s]\r\nKey=1\r\n[s]\r\n", {{"s", "u:1:1", "u:3:1", {"Key"}}}},
      // Nothing lost: every option comes back, sections differ by case, one block only.
      {"[s]\nA=1\n[t]\n[s]\na=2\n", {}},
      {"[s]\na=1\n[S]\nb=2\n", {}},
      {"[s]\na=1\na=2\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(where(c.site) + Text(c.text));
    CPResult<Layer> layer = Layer::from_text(c.text, "u");
    ASSERT_TRUE(layer) << layer.error();
    std::vector<Want> got;
    for (const LayerReplacedBlock& r : layer->replaced_sections())
      got.push_back({r.section, to_string(r.block), to_string(r.replaced_by), r.dropped});
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].section, c.want[i].section);
      EXPECT_EQ(got[i].block, c.want[i].block);
      EXPECT_EQ(got[i].replaced_by, c.want[i].replaced_by);
      EXPECT_EQ(got[i].dropped, c.want[i].dropped);
    }
    // The document's list is the same blocks, the names through the optionxform.
    const std::vector<ReplacedBlock> of_document = parsed(c.text, "u").replaced_sections();
    ASSERT_EQ(of_document.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::vector<Text> keys;
      for (const Text& name : got[i].dropped)
        keys.push_back(transform_option_name(layer->parser().optionxform, name));
      EXPECT_EQ(of_document[i].dropped, keys);
    }
  }
  // A merged reading loses nothing; a drop-in's origins are of kind dropin; a layer of
  // values has no blocks.
  CPResult<Layer> merged = Layer::from_text(unit, "u", emptyCP(), ReadOptions{.merge_sections = true});
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->replaced_sections().empty());
  CPResult<Layer> dropin = Layer::from_text(unit, "d.conf", emptyCP(), LayerKind::dropin);
  ASSERT_TRUE(dropin);
  ASSERT_EQ(dropin->replaced_sections().size(), 1u);
  EXPECT_EQ(dropin->replaced_sections()[0].block, dropin->origin_at(3, 1));
  EXPECT_EQ(dropin->replaced_sections()[0].block.kind, OriginKind::dropin);
  EXPECT_TRUE(Layer::from_values(LayerKind::arguments, "arguments", {{"s", "a", "1", "arg:1"}})
                  .replaced_sections()
                  .empty());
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

Layers built(const std::vector<Source>& sources) {
  CPResult<Layers> layers = Layers::build(sources);
  if (!layers) ADD_FAILURE() << layers.error();
  return std::move(layers).value();
}

TEST(RepeatedSections, MergingReadKeepsEveryBlocksOptions) {
  struct Case {
    std::string_view section, option;
    std::optional<Text> replaced, merged;  // the value under each reading
    CallSite site = {};
  };
  const Case cases[] = {
      {"Service", "Type", std::nullopt, "simple"},
      {"Service", "User", std::nullopt, "nobody"},
      {"Service", "ExecStart", "/bin/new --flag", "/bin/new --flag"},
      {"Service", "Environment", "C=3", "C=3"},
      {"Install", "WantedBy", "multi-user.target", "multi-user.target"},
  };
  const Layers replaced = built({Source::text(Text(unit), "u.service")});
  const Layers merged = built({Source::text(Text(unit), "u.service", ReadOptions{.merge_sections = true})});
  EXPECT_FALSE(replaced.layers()[0].read_options().merge_sections);
  EXPECT_TRUE(merged.layers()[0].read_options().merge_sections);
  for (const Case& c : cases) {
    SCOPED_TRACE(where(c.site) + Text(c.section) + "/" + Text(c.option));
    const CPResult<Text> plain = get(replaced.parser(), c.section, c.option);
    EXPECT_EQ(plain ? std::optional<Text>(*plain) : std::nullopt, c.replaced);
    ASSERT_TRUE(c.merged);
    EXPECT_EQ(get(merged.parser(), c.section, c.option).value_or("(none)"), *c.merged);
  }
  // The later definition is the one origin() names; the earlier block's own show too.
  EXPECT_EQ(merged.origin("Service", "ExecStart")->where, "u.service:11:13");
  EXPECT_EQ(merged.origin("Service", "Type")->where, "u.service:4:8");
  EXPECT_EQ(sections(merged.parser()), sections(replaced.parser()));

  // A file read merged stays merged through an edit of its layer.
  const varnelle_test::TempDir dir("repeated-sections");
  const fs::path path = dir.path() / "u.service";
  std::ofstream(path, std::ios::binary) << unit;
  const Layers from_file = built({Source::file(path, ReadOptions{.merge_sections = true})});
  EXPECT_EQ(get(from_file.parser(), "Service", "Type").value_or("(none)"), "simple");
  CPResult<Layers> edited = from_file.set(path.string(), "Service", "Group", "adm");
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->layers()[0].read_options().merge_sections);
  EXPECT_EQ(get(edited->parser(), "Service", "Type").value_or("(none)"), "simple");
  EXPECT_EQ(get(edited->parser(), "Service", "Group").value_or("(none)"), "adm");
}

TEST(RepeatedSections, StackDefinitionsAcrossBlocksAndLayers) {
  const Layers layers = built(
      {Source::text(Text(unit), "u.service"),
       Source::text("[Service]\nExecStart = /bin/dropin\n", "override.conf"),
       Source::environment("U", std::vector<std::pair<Text, Text>>{{"U__SERVICE__EXECSTART", "/bin/env"}}),
       Source::overrides({Override{"Service", "ExecStart", "/bin/arg", ""}})});
  struct Want {
    std::size_t layer;
    Text value, origin;
    bool kept, winner;
  };
  const std::vector<Want> want = {
      {0, "/bin/old", "u.service:5:13", false, false},
      {0, "/bin/new --flag", "u.service:11:13", true, false},
      {1, "/bin/dropin", "override.conf:2:13", true, false},
      {2, "/bin/env", "env:U__SERVICE__EXECSTART", true, false},
      {3, "/bin/arg", "arg:1", true, true},
  };
  const std::vector<StackDefinition> got = layers.all_definitions("Service", "EXECSTART");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].layer, want[i].layer);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(to_string(got[i].origin), want[i].origin);
    EXPECT_EQ(got[i].kept, want[i].kept);
    EXPECT_EQ(got[i].winner, want[i].winner);
    EXPECT_EQ(got[i].section, "Service");
  }
  EXPECT_EQ(got[3].origin.kind, OriginKind::environment);
  EXPECT_EQ(got[4].origin.kind, OriginKind::argument);
  EXPECT_EQ(get(layers.parser(), "Service", "ExecStart").value(), "/bin/arg");

  // Within a merged layer, the last definition across the blocks is the kept one, and the
  // last of a block's duplicates wins as it does in one block (many, so that an unstable
  // order would show).
  Text many = "[s]\n";
  for (int i = 0; i < 40; ++i) many += "d = " + std::to_string(i) + "\n";
  many += "[t]\n[s]\ne = 1\n";
  const Layers dups = built({Source::text(many, "dups", ReadOptions{true})});
  EXPECT_EQ(get(dups.parser(), "s", "d").value_or("(none)"), "39");
  EXPECT_EQ(dups.origin("s", "d")->where, "dups:41:5");
  EXPECT_EQ(dups.all_definitions("s", "d").size(), 40u);
  EXPECT_TRUE(dups.all_definitions("s", "d").back().winner);

  const Layers merged = built({Source::text("[s]\nk=1\n[s]\nj=0\n[t]\n[s]\nx=1\n", "m", ReadOptions{true})});
  const std::vector<StackDefinition> k = merged.all_definitions("s", "k");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_TRUE(k[0].kept && k[0].winner);
  EXPECT_TRUE(merged.all_definitions("t", "k").empty());
  EXPECT_TRUE(merged.all_definitions("none", "k").empty());
}

TEST(RepeatedSections, LiveReloadKeepsAMergedFilesReading) {
  const varnelle_test::TempDir dir("repeated-sections-live");
  const fs::path path = dir.path() / "u.service";
  std::ofstream(path, std::ios::binary) << unit;
  auto live = LiveLayers::open({Source::file(path, ReadOptions{.merge_sections = true})});
  ASSERT_TRUE(live);
  // Nothing changed: the layer read merged is the one kept, not read again plainly.
  Result<bool, LiveError> again = (*live)->reload();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  std::ofstream(path, std::ios::binary) << unit << "[Service]\nNice = 5\n";
  ASSERT_TRUE((*live)->reload());
  const LiveLayers::Snapshot now = (*live)->current();
  EXPECT_EQ(get(now->parser(), "Service", "Type").value_or("(none)"), "simple");
  EXPECT_EQ(get(now->parser(), "Service", "Nice").value_or("(none)"), "5");
}

}  // namespace
