// The environment layer's section matching: a variable's section piece reaches a section
// of the layers below whatever its case and however it spells blanks and dashes.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <varnelle/layers.hpp>

#include "test_support.hpp"

namespace {

using namespace varnelle;
using varnelle_test::CallSite;
using varnelle_test::where;

using Variables = std::vector<std::pair<Text, Text>>;

Layers built(const std::vector<Source>& sources) {
  CPResult<Layers> layers = Layers::build(sources);
  if (!layers) ADD_FAILURE() << layers.error();
  return std::move(layers).value();
}

std::vector<Text> sources_of(const std::vector<LayerNote>& notes) {
  std::vector<Text> out;
  for (const LayerNote& n : notes) out.push_back(n.source);
  return out;
}

constexpr std::string_view below_text =
    "[Journal]\nStorage = auto\n"
    "[Desktop Entry]\nName = App\n"
    "[Remote.Origin]\nurl = git://a\n"
    "[build-cache]\ndir = /tmp\n"
    "[a b]\nk = 1\n"
    "[A_B]\nk = 2\n"
    "[\xC3\x87"
    "a Va]\nk = 3\n";  // "Ça Va": the case of letters beyond ASCII folds too

TEST(LayersEnvironment, SectionPiecesMatchTheSectionsBelow) {
  struct Case {
    Text variable;
    Text section, option;  // where the value lands
    bool warned, noted;
    CallSite site = {};
  };
  const Case cases[] = {
      {"JD__JOURNAL__STORAGE", "Journal", "storage", false, false},
      {"JD__journal__Storage", "Journal", "storage", false, false},
      {"JD__DESKTOP_ENTRY__NAME", "Desktop Entry", "name", false, false},
      {"JD__REMOTE__ORIGIN__URL", "Remote.Origin", "url", false, false},
      {"JD__BUILD_CACHE__DIR", "build-cache", "dir", false, false},
      {"JD__\xC3\x87"
       "A_VA__K",
       "\xC3\x87"
       "a Va",
       "k", false, false},
      // [a b] and [A_B] both match: the lower-cased name, new, and a warning.
      {"JD__A_B__K", "a_b", "k", true, false},
      // Nothing matches: a new lower-cased section, and a note.
      {"JD__NEW__KEY", "new", "key", false, true},
      {"JD__DESKTOP__ENTRY__NAME", "desktop.entry", "name", false, true},  // "." is no blank
      {"JD__DEFAULT__LEVEL", "DEFAULT", "level", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(where(c.site) + c.variable);
    const Layers layers = built({Source::text(Text(below_text), "below.conf"),
                                 Source::environment("JD", Variables{{c.variable, "v"}})});
    EXPECT_EQ(get(layers.parser(), c.section, c.option).value_or("(none)"), "v");
    const std::optional<ValueOrigin> origin = layers.origin(c.section, c.option);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->where, "env:" + c.variable);
    EXPECT_EQ(sources_of(layers.warnings()), c.warned ? std::vector<Text>{c.variable} : std::vector<Text>{});
    EXPECT_EQ(sources_of(layers.notes()), c.noted ? std::vector<Text>{c.variable} : std::vector<Text>{});
  }
}

TEST(LayersEnvironment, MessagesNameTheVariableAndTheSections) {
  const Layers layers =
      built({Source::text(Text(below_text), "below.conf"),
             Source::environment("JD", Variables{{"JD__A_B__K", "v"}, {"JD__NEW__KEY", "w"}})});
  ASSERT_EQ(layers.warnings().size(), 1u);
  EXPECT_EQ(layers.warnings()[0].message,
            "env:JD__A_B__K: matches several sections ([A_B], [a b]); set in [a_b]");
  ASSERT_EQ(layers.notes().size(), 1u);
  EXPECT_EQ(layers.notes()[0].message,
            "env:JD__NEW__KEY: no section below matches; set in a new section [new]");
  // The existing sections keep their own values; the ambiguous one went to neither.
  EXPECT_EQ(get(layers.parser(), "a b", "k").value(), "1");
  EXPECT_EQ(get(layers.parser(), "A_B", "k").value(), "2");
}

TEST(LayersEnvironment, MatchesOnlyTheLayersBelowAndTheSettings) {
  // A section only a later layer holds is not below the environment.
  const Layers later = built({Source::environment("JD", Variables{{"JD__JOURNAL__STORAGE", "v"}}),
                              Source::text("[Journal]\nx = 1\n", "above.conf")});
  EXPECT_EQ(get(later.parser(), "journal", "storage").value_or("(none)"), "v");
  EXPECT_EQ(sources_of(later.notes()), std::vector<Text>{"JD__JOURNAL__STORAGE"});

  // The settings' content is the bottom of the stack.
  ConfigParser settings = readstring(emptyCP(), "[Journal]\n").value();
  CPResult<Layers> over =
      Layers::build({Source::environment("JD", Variables{{"JD__JOURNAL__STORAGE", "v"}})}, settings);
  ASSERT_TRUE(over);
  EXPECT_EQ(get(over->parser(), "Journal", "storage").value_or("(none)"), "v");
  EXPECT_TRUE(over->notes().empty());
}

}  // namespace
