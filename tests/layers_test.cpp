// Tests of layered configurations: what a stack means, where each value comes from, the
// sources (files, drop-ins, environment, overrides), edits of one layer and replacing one.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/layers.hpp>

#include "test_support.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;
using varnelle_test::CallSite;
using varnelle_test::TempDir;
using varnelle_test::where;

// Makes the parent directories first, since an ofstream does not create them, and replaces a file
// that is already there. Binary mode keeps the bytes as given, so the lines and columns the tests
// expect can be counted straight from the literals.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A failed build is reported with ADD_FAILURE because the ASSERT macros return without a value and
// so cannot be used in a function that returns Layers. Tests that expect a failure call
// Layers::build themselves.
Layers built(const std::vector<Source>& sources, const ConfigParser& settings = emptyCP()) {
  CPResult<Layers> layers = Layers::build(sources, settings);
  if (!layers) ADD_FAILURE() << layers.error();
  return std::move(layers).value();
}

// Flattens both outcomes into one string, so that a table row can hold the whole expected error,
// kind, text and location together. A build that succeeds where it should fail shows up as
// "(built)" in the mismatch.
Text error_text(const CPResult<Layers>& r) {
  if (r) return "(built)";
  return to_string(r.error().data) + " at " + r.error().location;
}

// ---------------------------------------------------------------------------------------
// Meaning

// Random small texts over few names, so that layers overlap in sections and options.
Text random_text(std::mt19937& rng) {
  // "DEFAULT" brings the fallback section into the mix, "c.d" a name with a dot, and "Y" an option
  // whose case matters to the option transform.
  const char* sections[] = {"DEFAULT", "a", "b", "c.d"};
  const char* options[] = {"x", "Y", "z", "port"};
  Text text;
  // Zero to three sections, so an empty text is among the inputs. Names are drawn with repetition:
  // one text can hold "[a]" twice, or the same option twice in a section, and the duplicate rules
  // get exercised along with the merging.
  const int n = static_cast<int>(rng() % 4);
  for (int s = 0; s < n; ++s) {
    text += "[" + Text(sections[rng() % 4]) + "]\n";
    const int m = static_cast<int>(rng() % 4);
    for (int o = 0; o < m; ++o)
      text += Text(options[rng() % 4]) + " = v" + std::to_string(rng() % 100) + "\n";
  }
  return text;
}

// Checks Layers against a plain model: read each text alone, then merge the results from the
// bottom up. The fixed seed makes a failing round come back on the next run of the same build, and
// the round number in the message says which one it was.
TEST(LayersMeaning, ParserIsTheFoldOfMergeAndReplaceAgreesWithARebuild) {
  std::mt19937 rng(19);
  ConfigParser settings = emptyCP();
  settings.accessfunc = interpolatingAccess(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<Source> sources;
    ConfigParser folded = settings;
    const int n = 1 + static_cast<int>(rng() % 5);
    std::vector<Text> texts;
    for (int i = 0; i < n; ++i) {
      texts.push_back(random_text(rng));
      sources.push_back(Source::text(texts.back(), "t" + std::to_string(i)));
      // Each text is read into the bare settings and not into the running result, so this compares
      // merging of separately parsed layers with what build does. The order matters: the later
      // text is merged over the earlier ones.
      folded = merge(folded, readstring(settings, texts.back()).value());
    }
    const Layers layers = built(sources, settings);
    ASSERT_EQ(layers.parser().content, folded.content) << "round " << round;
    // The settings stay the caller's: the interpolating accessor set once still expands.
    EXPECT_EQ(layers.parser().accessfunc.target_type(), settings.accessfunc.target_type());

    // Replacing one layer gives what building with the new text gives.
    const std::size_t at = rng() % static_cast<std::size_t>(n);
    const Text replacement = random_text(rng);
    // The source keeps its name and place and changes only its text, so the rebuilt stack differs
    // from the first one in exactly this layer.
    sources[at] = Source::text(replacement, "t" + std::to_string(at));
    const Layers rebuilt = built(sources, settings);
    // The new layer is parsed with the same settings as the stack. With another option transform
    // its keys could differ from those of the rebuild, and the comparison would mean nothing.
    CPResult<Layers> replaced =
        layers.replace(at, Layer::from_text(replacement, "t" + std::to_string(at), settings).value());
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->parser().content, rebuilt.parser().content) << "round " << round << " layer " << at;
  }
}

// With the identity transform "Key" and "key" stay two options. Under the default one, which lets
// "PORT" find "port" elsewhere in these tests, the upper layer would override the lower and both
// lookups would give "b".
TEST(LayersMeaning, SettingsAreTheBottomAndTheirOptionTransformApplies) {
  ConfigParser settings = emptyCP();
  settings.optionxform = [](std::string_view s) { return Text(s); };  // keep case
  settings = set(settings, "DEFAULT", "Base", "1").value();
  const Layers layers = built({Source::text("[s]\nKey = a\n"), Source::text("[s]\nkey = b\n")}, settings);
  EXPECT_EQ(get(layers.parser(), "s", "Key").value(), "a");
  EXPECT_EQ(get(layers.parser(), "s", "key").value(), "b");
  // "Base" is not in [s]; the lookup falls back to the "DEFAULT" section that came with the
  // settings.
  EXPECT_EQ(get(layers.parser(), "s", "Base").value(), "1");
  EXPECT_EQ(layers.origin("s", "Base"), std::nullopt);  // the settings' content is no layer
}

// ---------------------------------------------------------------------------------------
// Provenance

class LayersOrigin : public ::testing::Test {
 protected:
  TempDir dir{"layers-origin"};
  Layers layers;

  // The files have to be on disk before build reads them. The sources go from lowest to highest:
  // vendor.conf, etc.conf, the environment, the overrides. Many expected positions in the tests
  // below are lines and columns of these two texts, so adding a line or a space here shifts them.
  void SetUp() override {
    write(dir.path() / "vendor.conf",
          "[DEFAULT]\n"
          "timeout = 30\n"
          "[server]\n"
          "port = 80\n"
          "Host: example.org\n"
          "motd = first\n"
          "  second\n");
    write(dir.path() / "etc.conf",
          "[server]\n"
          "port = 8080\n"
          "port   =    8081\n"  // a duplicate: the later one in the text wins
          "[server]\n"          // a second occurrence replaces the first whole
          "port = 9090\n"
          "n\xC3\xA9 = \xC3\xA9t\xC3\xA9 = \xC3\xA9\n");
    // The environment is handed over as a list of pairs, so variables set in the shell that runs
    // the tests cannot change the outcome.
    layers = built(
        {Source::file(dir.path() / "vendor.conf"), Source::file(dir.path() / "etc.conf"),
         Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__SERVER__HOST", "env.org"}}),
         Source::overrides({Override{"server", "motd", "hi", ""}})});
  }
  // The path as a string is also how the file's layer is named, so it serves as the prefix of
  // every expected "path:line:column" for that file.
  Text etc() const { return (dir.path() / "etc.conf").string(); }
  Text vendor() const { return (dir.path() / "vendor.conf").string(); }
};

// Positions are one-based and point at the first character of the value, not at the option. In
// "port = 9090" the name takes columns 1 to 4 and the "=" column 6, so the value starts at 8. In
// the last row the value starts at column 6 when characters are counted; counting bytes would give
// 7, as the first accented letter takes two.
TEST_F(LayersOrigin, NamesTheLayerAndTheValuesPosition) {
  struct Case {
    std::string_view section, option;
    Text where, value;
    LayerKind kind;
    bool via_default;
    // Stands last with a default so that the rows can leave it out; it is used only in the failure
    // messages, to tell which row failed.
    CallSite site = {};
  };
  const Case cases[] = {
      {"server", "port", etc() + ":5:8", "9090", LayerKind::file, false},
      {"server", "PORT", etc() + ":5:8", "9090", LayerKind::file, false},
      {"server", "host", "env:APP__SERVER__HOST", "env.org", LayerKind::environment, false},
      {"server", "motd", "arg:1", "hi", LayerKind::arguments, false},
      {"server", "timeout", vendor() + ":2:11", "30", LayerKind::file, true},
      {"nowhere", "timeout", vendor() + ":2:11", "30", LayerKind::file, true},  // as get falls back
      {"server", "n\xC3\xA9", etc() + ":6:6", "\xC3\xA9t\xC3\xA9 = \xC3\xA9", LayerKind::file,
       false},  // columns count characters
  };
  for (const Case& c : cases) {
    const std::optional<ValueOrigin> o = layers.origin(c.section, c.option);
    ASSERT_TRUE(o) << where(c.site);
    EXPECT_EQ(o->where, c.where) << where(c.site);
    EXPECT_EQ(o->value, c.value) << where(c.site);
    // The origin and the ordinary lookup must agree on the value, whichever of the two changes.
    EXPECT_EQ(o->value, get(layers.parser(), c.section, c.option).value()) << where(c.site);
    EXPECT_EQ(o->kind, c.kind) << where(c.site);
    EXPECT_EQ(o->via_default, c.via_default) << where(c.site);
    // For a fallback the origin names the section that really holds the value, so asking for
    // "nowhere" reports "DEFAULT".
    EXPECT_EQ(o->section, c.via_default ? "DEFAULT" : c.section) << where(c.site);
    EXPECT_TRUE(o->winner) << where(c.site);
  }
  EXPECT_EQ(layers.origin("server", "absent"), std::nullopt);
  // The fallback goes one way: a section looks into "DEFAULT", but "DEFAULT" does not find what
  // only [server] defines.
  EXPECT_EQ(layers.origin("DEFAULT", "port"), std::nullopt);
}

TEST_F(LayersOrigin, DefinitionsListEveryKeptDefinitionLowestFirstWithTheWinnerLast) {
  // Renders each definition as "where=value", with " *" for the winner and " (DEFAULT)" for a
  // fallback, so that a single comparison covers the number of definitions, their order and which
  // one wins.
  const auto summary = [&](std::string_view section, std::string_view option) {
    std::vector<Text> out;
    for (const ValueOrigin& d : layers.definitions(section, option))
      out.push_back(d.where + "=" + d.value + (d.winner ? " *" : "") + (d.via_default ? " (DEFAULT)" : ""));
    return out;
  };
  // etc.conf's first [server] is replaced whole by its second, so its ports define nothing.
  EXPECT_EQ(summary("server", "port"), (std::vector<Text>{vendor() + ":4:8=80", etc() + ":5:8=9090 *"}));
  EXPECT_EQ(summary("server", "host"),
            (std::vector<Text>{vendor() + ":5:7=example.org", "env:APP__SERVER__HOST=env.org *"}));
  // A value continued over two lines is one definition. It is joined with a line feed and placed
  // where its first line starts, 6:8.
  EXPECT_EQ(summary("server", "motd"), (std::vector<Text>{vendor() + ":6:8=first\nsecond", "arg:1=hi *"}));
  EXPECT_EQ(summary("server", "timeout"), (std::vector<Text>{vendor() + ":2:11=30 * (DEFAULT)"}));
  EXPECT_TRUE(summary("server", "absent").empty());

  // Duplicates inside one section are listed in text order, the later winning.
  const Layers dup = built({Source::text("[s]\nk = 1\nk = 2\n", "d")});
  std::vector<Text> got;
  for (const ValueOrigin& d : dup.definitions("s", "k")) got.push_back(d.where + (d.winner ? " *" : ""));
  EXPECT_EQ(got, (std::vector<Text>{"d:2:5", "d:3:5 *"}));
  // A section's own definition in a lower layer beats a "DEFAULT" one in a higher layer.
  const Layers low = built({Source::text("[s]\nk = own\n", "a"), Source::text("[DEFAULT]\nk = def\n", "b")});
  // Layer b is the higher one, yet the last entry is a's. The end of the list therefore marks the
  // definition in force, not the highest layer that has one.
  EXPECT_EQ(low.origin("s", "k")->where, "a:2:5");
  EXPECT_EQ(low.definitions("s", "k").back().where, "a:2:5");
  EXPECT_TRUE(low.definitions("s", "k").back().winner);
}

// origins() is origin() asked of every option of the merged content, in one walk: the
// same definition for each option a layer gives in its own section, none for the rest.
void expect_origins_agree(const Layers& layers, CallSite site = {}) {
  const std::vector<ValueOrigin> all = layers.origins();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const ValueOrigin& a, const ValueOrigin& b) {
    return std::pair(a.section, a.option) < std::pair(b.section, b.option);
  })) << where(site);
  std::size_t matched = 0;
  for (const auto& [section, options] : layers.parser().content) {
    for (const auto& [key, value] : options) {
      const auto at = std::find_if(all.begin(), all.end(), [&, &s = section, &k = key](const ValueOrigin& o) {
        return o.section == s && o.option == k;
      });
      const std::optional<ValueOrigin> one = layers.origin(section, key);
      if (one && !one->via_default) {
        ASSERT_NE(at, all.end()) << where(site) << ": " << section << "." << key;
        EXPECT_EQ(*at, *one) << where(site) << ": " << section << "." << key;
        EXPECT_EQ(at->value, value) << where(site);
        ++matched;
      } else {
        EXPECT_EQ(at, all.end()) << where(site) << ": " << section << "." << key;
      }
    }
  }
  EXPECT_EQ(matched, all.size()) << where(site);
}

TEST_F(LayersOrigin, OriginsOfEveryOptionAgreeWithOrigin) {
  expect_origins_agree(layers);
  // Random stacks over few names, layers of values among them, over settings of their own.
  std::mt19937 rng(23);
  ConfigParser settings = emptyCP();
  settings.content = readstring(emptyCP(), "[a]\nx = base\nbase = 1\n").value().content;
  for (int round = 0; round < 200; ++round) {
    std::vector<Source> sources;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (rng() % 4 == 0) {
        std::vector<Override> given;
        for (int k = 0; k < 3; ++k)
          given.push_back(Override{rng() % 2 ? "a" : "DEFAULT", rng() % 2 ? "x" : "Z", "o", ""});
        sources.push_back(Source::overrides(std::move(given)));
      } else {
        sources.push_back(Source::text(random_text(rng), "t" + std::to_string(i)));
      }
    }
    expect_origins_agree(built(sources, settings));
    if (HasFailure()) FAIL() << "round " << round;
  }
}

TEST(LayersOrigins, TwentyThousandLayersInOneWalk) {
  // Each layer gives an option of its own and the one every layer gives; asking each
  // layer for each option would be 4 * 10^8 lookups.
  constexpr int n = 20000;
  std::vector<Source> sources;
  for (int i = 0; i < n; ++i) {
    sources.push_back(Source::text("[s" + std::to_string(i % 100) + "]\nk" + std::to_string(i) + " = " +
                                       std::to_string(i) + "\n[all]\nshared = " + std::to_string(i) + "\n",
                                   "d" + std::to_string(i)));
  }
  const Layers layers = built(sources);
  const std::vector<ValueOrigin> all = layers.origins();
  ASSERT_EQ(all.size(), std::size_t{n} + 1);
  EXPECT_EQ(all.front().section, "all");
  EXPECT_EQ(all.front().where, "d" + std::to_string(n - 1) + ":4:10");  // the highest layer wins
  EXPECT_EQ(all.front().layer, std::size_t{n} - 1);
  for (const ValueOrigin& o : all) {
    if (o.section == "all") continue;
    const Text i = o.option.substr(1);
    EXPECT_EQ(o.layer_name, "d" + i);
    EXPECT_EQ(o.value, i);
    EXPECT_EQ(o.where, "d" + i + ":2:" + std::to_string(o.option.size() + 4));
  }
}

TEST_F(LayersOrigin, AMalformedLayerFailsWithItsPosition) {
  write(dir.path() / "bad.conf", "[ok]\na = 1\n  :oops\n[broken\n");
  const CPResult<Layers> r =
      Layers::build({Source::file(dir.path() / "vendor.conf"), Source::file(dir.path() / "bad.conf")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().data.kind, CPErrorKind::ParseError);
  EXPECT_NE(to_string(r.error().data).find((dir.path() / "bad.conf").string() + ":4:8"), Text::npos)
      << to_string(r.error().data);
}

// ---------------------------------------------------------------------------------------
// Sources

TEST(LayersSources, FilesRequiredAndOptionalAndWhatIsNoFile) {
  TempDir dir("layers-files");
  write(dir.path() / "a.conf", "[s]\nk = a\n");
  fs::create_directory(dir.path() / "adir");
  // Each link names the other, relative to their own directory. A link can be made before its
  // target exists, and opening either one then never reaches a file.
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("loop1", dir.path() / "loop2");

  // A missing optional file adds no layer at all, not an empty one: the stack has one layer, and
  // the path is kept in the skipped notes.
  const Layers ok =
      built({Source::optional_file(dir.path() / "missing.conf"), Source::file(dir.path() / "a.conf")});
  EXPECT_EQ(ok.layers().size(), 1u);
  ASSERT_EQ(ok.skipped().size(), 1u);
  EXPECT_EQ(ok.skipped()[0].source, (dir.path() / "missing.conf").string());

  struct Case {
    Source source;
    Text error;
    CallSite site = {};
  };
  const Text d = dir.path().string();
  // The reasons are the C library's own texts for the system errors, so the rows depend on its
  // wording. "Optional" forgives only a file that is absent: a directory in its place fails just
  // as it does for a required file.
  const Case cases[] = {
      {Source::file(dir.path() / "missing.conf"),
       "OtherProblem \"" + d + "/missing.conf: No such file or directory\" at Layers::build"},
      {Source::file(dir.path() / "adir"), "OtherProblem \"" + d + "/adir: Is a directory\" at Layers::build"},
      {Source::optional_file(dir.path() / "adir"),
       "OtherProblem \"" + d + "/adir: Is a directory\" at Layers::build"},
      {Source::file(dir.path() / "loop1"),
       "OtherProblem \"" + d + "/loop1: Too many levels of symbolic links\" at Layers::build"},
      {Source::dropins({dir.path() / "a.conf"}),
       "OtherProblem \"" + d + "/a.conf: Not a directory\" at Layers::build"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(Layers::build({c.source})), c.error) << where(c.site);
}

TEST(LayersSources, ConfigSourcesReadSystemdsSearchPathAndNeverLeaveTheRoot) {
  TempDir dir("layers-config-sources");
  const fs::path root = dir.path() / "root";
  write(root / "usr/lib/app.conf", "[s]\nk = usr\nmain = usr\n");
  write(root / "run/app.conf", "[s]\nmain = run\n");  // the first of the path that has it
  write(root / "usr/lib/app.conf.d/10-a.conf", "[s]\nk = usr10\n");
  write(root / "etc/app.conf.d/10-a.conf", "[s]\nk = etc10\n");  // masks /usr/lib's 10-a.conf
  write(root / "usr/lib/app.conf.d/20-b.conf", "[s]\nk = usr20\n");
  fs::create_directories(root / "run/app.conf.d");
  fs::create_symlink("/dev/null", root / "run/app.conf.d/20-b.conf");
  // Links inside the root: absolute ones start again at the root, ".." stops there.
  write(root / "srv/shared.conf", "[s]\nshared = inside\n");
  write(dir.path() / "srv/shared.conf", "[s]\nshared = OUTSIDE\n");
  write(dir.path() / "outside.conf", "[s]\nescaped = yes\n");
  fs::create_symlink("/srv/shared.conf", root / "etc/app.conf.d/30-shared.conf");
  fs::create_symlink("../../../../outside.conf", root / "etc/app.conf.d/40-up.conf");
  write(root / "outside.conf", "[s]\nescaped = no\n");

  const Layers layers = built(config_sources("app.conf", root));
  std::vector<Text> names;
  for (const Layer& l : layers.layers())
    names.push_back(fs::path(l.name()).lexically_relative(root).string());
  EXPECT_EQ(names, (std::vector<Text>{"run/app.conf", "etc/app.conf.d/10-a.conf", "srv/shared.conf",
                                      "outside.conf"}));
  EXPECT_EQ(get(layers.parser(), "s", "main").value(), "run");
  EXPECT_EQ(get(layers.parser(), "s", "k").value(), "etc10");
  EXPECT_EQ(get(layers.parser(), "s", "shared").value(), "inside");
  EXPECT_EQ(get(layers.parser(), "s", "escaped").value(), "no");
  ASSERT_EQ(layers.skipped().size(), 1u);
  EXPECT_EQ(layers.skipped()[0].path, (root / "run/app.conf.d/20-b.conf").string());

  // No main file anywhere: the first place is the one skipped.
  const Layers none = built(config_sources("none.conf", root));
  EXPECT_TRUE(none.layers().empty());
  ASSERT_EQ(none.skipped().size(), 1u);
  EXPECT_EQ(none.skipped()[0].source, (root / "etc/none.conf").string());

  fs::create_symlink("loop", root / "etc/loop");
  EXPECT_EQ(resolve_beneath(root, "/etc/loop").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(resolve_beneath(root, "/etc/app.conf.d/10-a.conf/x").error(), std::errc::not_a_directory);
  EXPECT_EQ(resolve_beneath(root, "/../../etc/app.conf.d").value(), root / "etc/app.conf.d");
}

TEST(LayersSources, DropinsMaskByNameSortAcrossDirectoriesAndObeyDevNull) {
  TempDir dir("layers-dropins");
  const fs::path etc = dir.path() / "etc", run = dir.path() / "run", lib = dir.path() / "lib";
  // All three lib files set "k", so the final value shows which file was read last and which were
  // masked. "only" is set in this file alone and shows that later drop-ins merge over it without
  // replacing the section.
  write(lib / "app.conf.d" / "10-base.conf", "[s]\nk = lib10\nonly = lib\n");
  write(lib / "app.conf.d" / "50-net.conf", "[s]\nk = lib50\n");
  write(lib / "app.conf.d" / "90-last.conf", "[s]\nk = lib90\n");
  write(lib / "app.conf.d" / "readme.txt", "not a drop-in");
  write(lib / "app.conf.d" / ".hidden.conf", "[s]\nk = hidden\n");
  write(etc / "app.conf.d" / "50-net.conf", "[s]\nk = etc50\n");  // masks lib's 50-net.conf
  write(run / "app.conf.d" / "70-run.conf", "[s]\nrun = yes\n");
  fs::create_directories(etc / "app.conf.d");
  fs::create_symlink("/dev/null", etc / "app.conf.d" / "90-last.conf");  // masks lib's, reads nothing

  // The directories are listed from highest priority to lowest: for a file name found in several,
  // the first directory wins. "none" does not exist and is passed over without an error.
  const Layers layers = built({Source::dropins("app.conf", {etc, run, dir.path() / "none", lib})});
  std::vector<Text> names;
  for (const Layer& l : layers.layers())
    names.push_back(fs::path(l.name()).lexically_relative(dir.path()).string());
  // The layers follow the file names, not the directories, so lib's 10 comes before etc's 50. This
  // list is also what shows that the hidden file was ignored: its "k" would be overridden later
  // on, and the value alone would not give it away.
  EXPECT_EQ(names, (std::vector<Text>{"lib/app.conf.d/10-base.conf", "etc/app.conf.d/50-net.conf",
                                      "run/app.conf.d/70-run.conf"}));
  EXPECT_EQ(layers.layers()[1].kind(), LayerKind::dropin);
  // 70-run.conf comes later but does not set "k", so the value from 50-net.conf stands. "lib90"
  // here would mean that the /dev/null link had failed to mask lib's file.
  EXPECT_EQ(get(layers.parser(), "s", "k").value(), "etc50");
  EXPECT_EQ(get(layers.parser(), "s", "only").value(), "lib");
  ASSERT_EQ(layers.skipped().size(), 1u);
  EXPECT_EQ(layers.skipped()[0].source, "90-last.conf");

  // A drop-in that is a directory or a dangling link is an error naming it.
  fs::create_directories(run / "app.conf.d" / "80-dir.conf");
  EXPECT_EQ(error_text(Layers::build({Source::dropins("app.conf", {etc, run, lib})})),
            "OtherProblem \"" + (run / "app.conf.d" / "80-dir.conf").string() +
                ": Is a directory\" at Layers::build");
  // Removed before the next bad entry is made, so that each build has exactly one reason to fail.
  fs::remove(run / "app.conf.d" / "80-dir.conf");
  fs::create_symlink("nowhere", run / "app.conf.d" / "80-dangling.conf");
  EXPECT_EQ(error_text(Layers::build({Source::dropins("app.conf", {etc, run, lib})})),
            "OtherProblem \"" + (run / "app.conf.d" / "80-dangling.conf").string() +
                ": No such file or directory\" at Layers::build");
}

TEST(LayersSources, EnvironmentMapsNamesAndWarnsOfTheRest) {
  // Names are split at double underscores after the prefix: the last piece is the option, and the
  // pieces before it are joined with dots into the section. APP__REMOTE__ORIGIN__URL becomes "url"
  // in [remote.origin], while the single underscore in MAX_SIZE stays. Names come out in lower
  // case, except that DEFAULT remains the fallback section.
  const std::vector<std::pair<Text, Text>> env = {
      {"APP__SERVER__PORT", "8080"},
      {"APP__REMOTE__ORIGIN__URL", "git://x"},
      {"APP__DEFAULT__LEVEL", "debug"},
      {"APP__LOG__MAX_SIZE", "10M"},
      {"APP__PORT", "1"},     // no section
      {"APP__A____B", "2"},   // an empty piece
      {"APP__S__#X", "3"},    // no option a text can hold
      {"APP_HOME", "/home"},  // not under the prefix
      {"APPLE__S__K", "4"},   // nor this
      {"OTHER__SERVER__PORT", "5"},
  };
  const Layers layers = built({Source::environment("APP", env)});
  const ConfigParser& cp = layers.parser();
  EXPECT_EQ(get(cp, "server", "port").value(), "8080");
  EXPECT_EQ(get(cp, "remote.origin", "url").value(), "git://x");
  EXPECT_EQ(get(cp, "DEFAULT", "level").value(), "debug");
  EXPECT_EQ(get(cp, "log", "max_size").value(), "10M");
  EXPECT_EQ(sections(cp), (std::vector<Text>{"log", "remote.origin", "server"}));
  std::vector<Text> warned;
  for (const LayerNote& n : layers.warnings()) warned.push_back(n.source);
  // Warnings come in the order of the variable names, not in that of the list, where APP__PORT
  // stands before APP__A____B. Variables outside the prefix are passed over without a warning.
  EXPECT_EQ(warned, (std::vector<Text>{"APP__A____B", "APP__PORT", "APP__S__#X"}));
  EXPECT_EQ(layers.warnings()[1].message,
            "env:APP__PORT: names no section (expected APP__SECTION__OPTION); skipped");
  EXPECT_EQ(layers.layers()[0].name(), "env:APP");
}

TEST(LayersSources, ParseOverride) {
  struct Case {
    std::string_view text;
    std::optional<Override> want;
    CallSite site = {};
  };
  // The plain form takes its value after the first "=" and splits the rest at the last dot, so
  // "remote.origin.url" gives the section "remote.origin". Brackets fix the section instead: it
  // may then contain "=", and the option may contain dots, as "c.d" does. The value is kept as it
  // is, spaces included, and may be empty; section and option may not.
  const Case cases[] = {
      {"server.port=80", Override{"server", "port", "80", ""}},
      {"remote.origin.url=git://a=b", Override{"remote.origin", "url", "git://a=b", ""}},
      {"s.k=", Override{"s", "k", "", ""}},
      {"s.k= spaced ", Override{"s", "k", " spaced ", ""}},
      {"[a.b].c.d=x", Override{"a.b", "c.d", "x", ""}},
      {"[a=b].c=x", Override{"a=b", "c", "x", ""}},
      {"DEFAULT.level=1", Override{"DEFAULT", "level", "1", ""}},
      {"port=80", std::nullopt},
      {"server.port", std::nullopt},
      {".port=80", std::nullopt},
      {"server.=80", std::nullopt},
      {"[a.b]c=x", std::nullopt},
      {"[a.b.c=x", std::nullopt},
      {"[].c=x", std::nullopt},
  };
  for (const Case& c : cases) {
    const CPResult<Override> got = parse_override(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << where(c.site) << " " << got.error();
      EXPECT_EQ(*got, *c.want) << where(c.site);
    } else {
      ASSERT_FALSE(got) << where(c.site);
      // The error quotes the whole argument, so one message is enough to find it on a command
      // line.
      EXPECT_EQ(got.error(), (CPErrorInfo{OtherProblem("expected SECTION.OPTION=VALUE: " + Text(c.text)),
                                          "parse_override"}))
          << where(c.site);
    }
  }
}

// An outside source as a store would be: values with origins of its own, and a text.
class FakeStore : public LayerSource {
 public:
  Text name() const override { return "store:/app"; }
  // Counts its calls and puts the number into the value's origin, so a test can tell from "@1"
  // which snapshot a value came from. A failing call is counted too.
  CPResult<Layer> snapshot(const ConfigParser& settings) override {
    ++reads;
    if (fail) return Failure{CPErrorInfo{OtherProblem("store:/app: unreachable"), "FakeStore"}};
    return Layer::from_values(LayerKind::external, name(),
                              {{"server", "Port", "7000", "store:/app/server/port@" + std::to_string(reads)}},
                              settings, "store");
  }
  int reads = 0;
  bool fail = false;
};

TEST(LayersSources, AnOutsideSourceGivesValuesWithItsOwnOrigins) {
  auto store = std::make_shared<FakeStore>();
  const Layers layers = built({Source::text("[server]\nport = 1\n", "base"), Source::external(store)});
  const std::optional<ValueOrigin> o = layers.origin("server", "port");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->where, "store:/app/server/port@1");
  EXPECT_EQ(o->kind_name, "store");
  EXPECT_EQ(o->layer_name, "store:/app");
  EXPECT_EQ(o->position, std::nullopt);
  store->fail = true;
  EXPECT_EQ(error_text(Layers::build({Source::external(store)})),
            "OtherProblem \"store:/app: unreachable\" at FakeStore");

  // A whole text from a source: positions name the layer.
  const Layer text =
      Layer::from_text("[a]\nb = c\n", "store:/app/config@9", emptyCP(), LayerKind::external, "store")
          .value();
  const Layers with_text = built({Source::layer(text)});
  EXPECT_EQ(with_text.origin("a", "b")->where, "store:/app/config@9:2:5");
  EXPECT_TRUE(text.document());
  // The layer's Document reads the layer's own text, not a copy of it.
  EXPECT_EQ(&text.document()->text(), text.text());
}

// ---------------------------------------------------------------------------------------
// Edits

TEST(LayersEdit, EditsOneFileLayerMinimallyAndRefusesOthers) {
  TempDir dir("layers-edit");
  const Text vendor = (dir.path() / "vendor.conf").string(), etc = (dir.path() / "etc.conf").string();
  write(vendor, "# vendor\n[server]\nport = 80\nhost = a\n");
  write(etc, "# mine\n[server]\nport=8080\n\n[other]\nx: 1\n");
  const Layers layers = built(
      {Source::file(vendor), Source::file(etc), Source::overrides({Override{"server", "host", "b", ""}})});

  // A layer is addressed by its name, which for a file is its path. The edit returns a new stack,
  // so all the edits below start from the same unedited one and do not build on each other.
  const Layers edited = layers.set(etc, "server", "port", "9000").value();
  EXPECT_EQ(*edited.layers()[1].text(), "# mine\n[server]\nport=9000\n\n[other]\nx: 1\n");
  EXPECT_EQ(edited.layers()[0].text(), layers.layers()[0].text());  // the same layer, untouched
  EXPECT_EQ(get(edited.parser(), "server", "port").value(), "9000");
  // The text has no spaces around "=", and the edit keeps it so: the value starts at column 6,
  // right after "port=".
  EXPECT_EQ(edited.origin("server", "port")->where, etc + ":3:6");
  EXPECT_EQ(get(layers.parser(), "server", "port").value(), "8080");  // the old value stays

  // Removing the top definition uncovers the one below it.
  const Layers removed = layers.remove_option(etc, "server", "port").value();
  EXPECT_EQ(get(removed.parser(), "server", "port").value(), "80");
  EXPECT_EQ(removed.origin("server", "port")->where, vendor + ":3:8");
  const Layers added = layers.add_section(vendor, "new").value();
  EXPECT_TRUE(has_section(added.parser(), "new"));
  // [other] exists only in etc.conf, so removing it there removes it from the result as well,
  // unlike [server], which the vendor file also defines.
  const Layers gone = layers.remove_section(etc, "other").value();
  EXPECT_FALSE(has_section(gone.parser(), "other"));
  EXPECT_TRUE(
      has_section(layers.remove_section(etc, "server").value().parser(), "server"));  // still in vendor

  struct Case {
    CPResult<Layers> result;
    Text error;
    CallSite site = {};
  };
  // The first two calls are turned down by Layers itself, because of the layer's kind or an
  // unknown name. The last two reach the text of etc.conf and carry the error of the edit with its
  // section and option. The last one also shows that set does not create a missing section.
  const Case cases[] = {
      {layers.set("arguments", "server", "port", "1"),
       "OtherProblem \"layer arguments is not a file (arg): only file layers can be edited\" at Layers::set"},
      {layers.set("nope.conf", "server", "port", "1"),
       "OtherProblem \"no layer named nope.conf\" at Layers::set"},
      {layers.remove_option(etc, "server", "absent"), "NoOption \"absent\" at remove_option (server/absent)"},
      {layers.set(etc, "missing", "k", "v"), "NoSection \"missing\" at set (missing/k)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.result), c.error) << where(c.site);
}

// ---------------------------------------------------------------------------------------
// Reads from temporaries

// What an accessor gives on a temporary stack, layer or document is a value of its own:
// bound to a reference it lives as long as the reference, after the temporary (the sole
// owner of what it read from) is gone. Under AddressSanitizer a reference into the
// temporary would be a use after free here.
TEST(TemporaryReads, OutliveTheTemporaryTheyWereReadFrom) {
  const Source text = Source::text("[s]\nk = v\n", "t.conf");
  const ConfigParser& stack = Layers::build({text}).value().parser();
  const ConfigParser& settings =
      Layers::build({text}, readstring(emptyCP(), "[base]\nb = 1\n").value()).value().settings();
  const auto& skipped =
      Layers::build({Source::optional_file("/nonexistent/varnelle.conf")}).value().skipped();
  const ConfigParser& layer = Layer::from_text("[s]\nk = layer\n", "l.conf").value().parser();
  const Text& name = Layer::from_text("[s]\n", "named.conf").value().name();
  const Text& doc_text = Document::parse("[d]\nx = 1\n", "d.conf").value().text();
  const Text& source = Document::parse("[d]\n", "source.conf").value().source();
  const ConfigParser& doc = Document::parse("[d]\nx = 2\n").value().parser();
  EXPECT_EQ(get(stack, "s", "k").value(), "v");
  EXPECT_EQ(get(settings, "base", "b").value(), "1");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(get(layer, "s", "k").value(), "layer");
  EXPECT_EQ(name, "named.conf");
  EXPECT_EQ(doc_text, "[d]\nx = 1\n");
  EXPECT_EQ(source, "source.conf");
  EXPECT_EQ(get(doc, "d", "x").value(), "2");
}

}  // namespace
