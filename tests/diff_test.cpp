// Tests of diff and patch: the changes between two parsers, and applying them.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

namespace varnelle {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// CPChange; elsewhere a failed comparison would fall back to generic printing.
void PrintTo(const CPChange& c, std::ostream* os) {
  // Indexed by the enumerator's value, so the names must keep the order in which CPChangeKind
  // declares its kinds.
  static constexpr const char* kinds[] = {"SectionAdded", "SectionRemoved", "OptionAdded", "OptionRemoved",
                                          "OptionChanged"};
  *os << kinds[static_cast<int>(c.kind)] << " [" << c.section << "] " << c.option;
  // Tests whether a value is present, not whether it is empty: a change from "" to "1" still
  // prints old="".
  if (c.old_value) *os << " old=" << quoted(*c.old_value);
  if (c.new_value) *os << " new=" << quoted(*c.new_value);
}
}  // namespace varnelle

namespace {

using namespace varnelle;
using K = CPChangeKind;

// A text that does not load is reported without ending the test, since a function that returns a
// value cannot use ASSERT_TRUE. The caller then goes on with an empty parser.
ConfigParser load(std::string_view text) {
  CPResult<ConfigParser> cp = readstring(emptyCP(), text);
  EXPECT_TRUE(cp.has_value()) << text;
  return cp.value_or(emptyCP());
}

// The builders for expected changes fix which side is absent: an added option has no old value, a
// removed one has no new value, and a changed one has both.
CPChange added(Text section, Text option, Text value) {
  return {K::OptionAdded, std::move(section), std::move(option), std::nullopt, std::move(value)};
}
CPChange removed(Text section, Text option, Text value) {
  return {K::OptionRemoved, std::move(section), std::move(option), std::move(value), std::nullopt};
}
CPChange changed(Text section, Text option, Text old_value, Text new_value) {
  return {K::OptionChanged, std::move(section), std::move(option), std::move(old_value),
          std::move(new_value)};
}
// A change to a whole section has an empty option name and no values. As changes are compared
// whole, diff must leave those members empty as well.
CPChange section_added(Text section) {
  return {K::SectionAdded, std::move(section), {}, std::nullopt, std::nullopt};
}
CPChange section_removed(Text section) {
  return {K::SectionRemoved, std::move(section), {}, std::nullopt, std::nullopt};
}

struct DiffCase {
  const char* a;
  const char* b;
  std::vector<CPChange> expected;
};

TEST(Diff, ChangesBetweenLoadedTexts) {
  // Each case lists its changes in the order diff must give them. A new section comes before its
  // options, so that patch has a place to put them, and a removed section comes after its options.
  // Quotes are plain characters: going from "v =" to v = "" changes an empty value to one of two
  // characters.
  const DiffCase cases[] = {
      {"", "", {}},
      {"[s]\na = 1\n", "[s]\nA: 1\n", {}},  // layout and name case are not changes
      {"[s]\na = 1\nb = 2\n", "[s]\nb = 2\na = 1\n", {}},
      {"[s]\na = 1\n", "[s]\na = 2\n", {changed("s", "a", "1", "2")}},
      {"[s]\na = 1\n", "[s]\na = 1\nb = x\n  y\n", {added("s", "b", "x\ny")}},
      {"[s]\na = 1\nb = 2\n", "[s]\nb = 2\n", {removed("s", "a", "1")}},
      {"[s]\n",
       "[s]\n[t]\nz = 26\na = 1\n",
       {section_added("t"), added("t", "a", "1"), added("t", "z", "26")}},
      {"[s]\n[t]\nz = 26\na = 1\n",
       "[s]\n",
       {removed("t", "a", "1"), removed("t", "z", "26"), section_removed("t")}},
      {"[e]\n", "", {section_removed("e")}},
      {"top = 1\n", "top = 2\n", {changed("DEFAULT", "top", "1", "2")}},
      // Section order, then option order, whatever the order of the texts.
      {"[b]\nx = 1\n[a]\ny = 1\n",
       "[c]\n[a]\ny = 2\nw = 0\n[b]\n",
       {added("a", "w", "0"), changed("a", "y", "1", "2"), removed("b", "x", "1"), section_added("c")}},
      {"[s]\nv = 1\n",
       "[S]\nv = 1\n",
       {section_added("S"), added("S", "v", "1"), removed("s", "v", "1"), section_removed("s")}},
      {"[s]\nv =\n", "[s]\nv = \"\"\n", {changed("s", "v", "", "\"\"")}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << quoted(c.a) << " to " << quoted(c.b));
    const ConfigParser a = load(c.a), b = load(c.b);
    EXPECT_EQ(diff(a, b), c.expected);
    CPResult<ConfigParser> patched = patch(a, diff(a, b));
    ASSERT_TRUE(patched.has_value());
    // Compares content alone, since that is what a diff describes; settings are left out.
    EXPECT_TRUE(patched->content == b.content);
  }
}

TEST(Diff, DerivedParsersGiveExactlyTheirEdits) {
  const ConfigParser a = load("[web]\nhost = example\nport = 80\n[db]\nname = main\n");
  EXPECT_TRUE(diff(a, a).empty());
  // The caller's "Port" is stored as "port", and the change must carry the stored name.
  const ConfigParser b = set(a, "web", "Port", "8080").value();
  EXPECT_EQ(diff(a, b), std::vector<CPChange>{changed("web", "port", "80", "8080")});
  EXPECT_EQ(diff(b, a), std::vector<CPChange>{changed("web", "port", "8080", "80")});
  // Settings are not content: a parser that differs only in them has no changes.
  ConfigParser c = a;
  // The copy keeps the content of a, so these two assignments are its sole differences from a.
  c.usedefault = false;
  c.accessfunc = interpolatingAccess(5);
  EXPECT_TRUE(diff(a, c).empty());
  // The section is added first and "db" removed second, yet the expected list has "db" before
  // "new": the order of a diff comes from the names, not from the history of edits.
  const ConfigParser d = remove_section(add_section(a, "new").value(), "db").value();
  EXPECT_EQ(diff(a, d), (std::vector<CPChange>{removed("db", "name", "main"), section_removed("db"),
                                               section_added("new")}));
}

struct PatchErrorCase {
  std::vector<CPChange> changes;
  CPErrorData error;
};

TEST(ChangeText, EachKindOnOneLineWithNamesShownSafely) {
  struct Case {
    CPChange change;
    const char* line;
  };
  const std::vector<Case> cases = {
      {section_added("web"), "+ [web]"},
      {section_removed("old one"), "- [old one]"},
      {added("web", "port", "80"), "+ [web] port = \"80\""},
      {removed("web", "host", ""), "- [web] host = \"\""},
      {changed("web", "port", "80", "line\nbreak"), "~ [web] port: \"80\" -> \"line\\nbreak\""},
      {added("caf\xC3\xA9", "\xC3\xBC", "\xE2\x80\xAE"), "+ [caf\xC3\xA9] \xC3\xBC = \"\\u{202e}\""},
      // Names that would not print as themselves on one line are quoted.
      {added("a\tb", "x\ny", "v"), "+ [\"a\\tb\"] \"x\\ny\" = \"v\""},
      {section_added("\"q\""), "+ [\"\\\"q\\\"\"]"},
      {removed("s", "\xFF", "\x1B[2J"), "- [s] \"\\x{ff}\" = \"\\u{1b}[2J\""},
      {section_added("\xE2\x80\xAE"
                     "evil"),
       "+ [\"\\u{202e}evil\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.change), c.line);
  EXPECT_EQ(to_string(K::SectionAdded), "section_added");
  EXPECT_EQ(to_string(K::OptionChanged), "option_changed");
}

TEST(Patch, ChangesThatDoNotFitFailAndApplyNothing) {
  const ConfigParser a = load("[s]\na = 1\n");
  // Each list is applied to a parser holding just s/a = 1. An old value is checked against the
  // stored one, so changing a from "9" to "2" fails although the option exists, and "A" is not
  // found because patch takes names as stored.
  const PatchErrorCase cases[] = {
      {{section_added("s")}, SectionAlreadyExists("s")},
      {{section_added("DEFAULT")}, SectionAlreadyExists("DEFAULT")},
      {{section_removed("t")}, NoSection("t")},
      {{added("t", "a", "1")}, NoSection("t")},
      {{added("s", "a", "2")}, OtherProblem("option (s/a) exists already")},
      {{removed("s", "b", "1")}, NoOption("b")},
      {{removed("s", "a", "2")}, OtherProblem("option (s/a) holds another value")},
      {{changed("s", "A", "1", "2")}, NoOption("A")},  // names as stored, no optionxform
      {{changed("s", "a", "9", "2")}, OtherProblem("option (s/a) holds another value")},
      {{{K::OptionAdded, "s", "b", std::nullopt, std::nullopt}},
       OtherProblem("option (s/b) has no new value")},
      // A later change that does not fit undoes the earlier ones too.
      {{added("s", "b", "2"), section_removed("s"), changed("s", "a", "1", "3")}, NoSection("s")},
  };
  for (const PatchErrorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << ", expecting " << to_string(c.error));
    CPResult<ConfigParser> r = patch(a, c.changes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (CPErrorInfo{c.error, "patch"}));
  }
  // Without old values a change still applies; "DEFAULT" can go like any section.
  CPResult<ConfigParser> r = patch(
      a, std::vector<CPChange>{{K::OptionChanged, "s", "a", std::nullopt, "5"}, section_removed("DEFAULT")});
  // With no old value there is nothing to compare, so the option goes from 1 to 5 whatever it
  // held.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_string(*r), "[s]\na: 5\n\n");
  EXPECT_FALSE(has_section(*r, "DEFAULT"));
}

// A parser holding the same content as cp in nodes of its own, so that a diff against it
// cannot skip anything by identity.
ConfigParser rebuilt(const ConfigParser& cp) {
  // Walking the maps gives names in key order, which is the order from_sorted needs; the pairs are
  // therefore passed on without sorting.
  std::vector<std::pair<Text, CPOptionMap>> sections;
  for (const auto& [name, options] : cp.content) {
    std::vector<std::pair<Text, Text>> pairs(options.begin(), options.end());
    sections.emplace_back(name, CPOptionMap::from_sorted(std::move(pairs)));
  }
  // The copy carries the settings over; replacing the content afterwards leaves the nodes of cp
  // out of the result.
  ConfigParser out = cp;
  out.content = CPContent::from_sorted(std::move(sections));
  return out;
}

// Random parsers and random edit sequences: the diff, applied, gives the edited parser;
// it is the same whether or not the two share structure; reversed, it undoes itself.
TEST(DiffProperty, PatchOfDiffGivesTheTarget) {
  // The fixed seed makes a failing round repeat on the same standard library.
  std::mt19937 rng(20261221);
  // Gives 0 to n - 1, so n must be at least 1.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // One letter, with an "x" after it about one time in three. An alphabet of 12 gives just 24
  // names, so that separate edits often meet in the same section or option.
  auto name = [&](int alphabet) {
    return Text(1, static_cast<char>('a' + pick(alphabet))) + (pick(3) ? "" : "x");
  };
  auto value = [&] {
    static const char* const values[] = {"", "1", "2", "a b", "x\ny", "%(a)s", "\xc3\xa9"};
    return Text(values[pick(7)]);
  };
  // Makes 0 to sections - 1 rounds of filling. The last one, s == 1, goes to DEFAULT; the others
  // draw a name that may repeat, hence the test before add_section, which fails for a section that
  // exists.
  auto random_parser = [&](int sections) {
    ConfigParser cp = emptyCP();
    for (int s = pick(sections); s > 0; --s) {
      const Text section = s == 1 ? Text(default_section) : name(12);
      if (!has_section(cp, section)) cp = add_section(cp, section).value();
      for (int o = pick(40); o > 0; --o) cp = set(cp, section, name(20), value()).value();
    }
    return cp;
  };
  // An edit that fails leaves the parser as it was through value_or, so a sequence may hold steps
  // without effect. The default label takes 4 and 5 of the six draws, and sends a set for an
  // unknown section to DEFAULT, where it must succeed.
  auto edit = [&](const ConfigParser& cp) {
    const std::vector<Text> names = sections(cp);
    const Text section =
        names.empty() || pick(5) == 0 ? name(12) : names[pick(static_cast<int>(names.size()))];
    switch (pick(6)) {
      case 0:
        return add_section(cp, section).value_or(cp);
      case 1:
        return remove_section(cp, section).value_or(cp);
      case 2:
        return remove_option(cp, section, name(20)).value_or(cp);
      case 3:
        return merge(cp, random_parser(3));
      default:
        return set(cp, has_section(cp, section) ? section : Text(default_section), name(20), value()).value();
    }
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const ConfigParser a = random_parser(round % 3 == 0 ? 30 : 6);
    // In every seventh round b is drawn separately from a; otherwise it starts as a copy, so the
    // diff meets parsers derived from one another.
    ConfigParser b = round % 7 == 0 ? random_parser(6) : a;
    for (int n = pick(12); n > 0; --n) b = edit(b);

    const std::vector<CPChange> changes = diff(a, b);
    EXPECT_EQ(changes.empty(), a.content == b.content);
    CPResult<ConfigParser> patched = patch(a, changes);
    ASSERT_TRUE(patched.has_value()) << patched.error();
    ASSERT_TRUE(patched->content == b.content) << to_string(*patched) << "\n---\n" << to_string(b);
    // Replacing either side by a rebuilt copy must give the same list in the same order, so a
    // shortcut for shared nodes cannot change the result.
    EXPECT_EQ(diff(rebuilt(a), b), changes);
    EXPECT_EQ(diff(a, rebuilt(b)), changes);

    CPResult<ConfigParser> undone = patch(b, diff(b, a));
    ASSERT_TRUE(undone.has_value()) << undone.error();
    ASSERT_TRUE(undone->content == a.content);
    // Every change is one the caller can see: added and changed values are b's, removed
    // and old values are a's.
    for (const CPChange& c : changes) {
      if (c.kind == K::SectionAdded) {
        EXPECT_TRUE(has_section(b, c.section) && !has_section(a, c.section));
      }
      if (c.kind == K::SectionRemoved) {
        EXPECT_TRUE(has_section(a, c.section) && !has_section(b, c.section));
      }
      if (c.new_value) {
        // The names in a change are stored names, so they are looked up directly in the content.
        // Both finds must succeed, since their results are dereferenced unchecked.
        EXPECT_EQ(*c.new_value, *b.content.find(c.section)->find(c.option));
      }
      if (c.old_value) {
        EXPECT_EQ(*c.old_value, *a.content.find(c.section)->find(c.option));
      }
      if (c.kind == K::OptionChanged) {
        EXPECT_NE(c.old_value, c.new_value);
      }
    }
  }
}

}  // namespace
