// Tests of the live form of a layered configuration: reloads that re-read only what
// changed, keep the last good stack, tell subscribers the changes, and the watcher.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <varnelle/layers.hpp>

#include "test_support.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;
using varnelle_test::TempDir;

// Writes by rename, as editors and deployment tools do, so that no reader sees half a file.
void replace_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The temporary file lies in the same directory, so the rename below stays within one file
  // system, and its name does not end in ".conf".
  const fs::path temp = path.string() + ".tmp~";
  {
    // The end of this block destroys the stream, which flushes and closes the file before it is
    // renamed.
    std::ofstream out(temp, std::ios::binary);
    out << text;
  }
  fs::rename(temp, path);
}

// Gives one entry per change, with "-" for a missing value: b going from 1 to 2 in [s] is
// "[s]b:1>2 ", trailing blank included. No changes give an empty string.
Text changes_text(const std::vector<CPChange>& changes) {
  Text out;
  for (const CPChange& c : changes) {
    out += "[" + c.section + "]" + c.option + ":" + c.old_value.value_or("-") + ">" +
           c.new_value.value_or("-") + " ";
  }
  return out;
}

class LiveLayersTest : public ::testing::Test {
 protected:
  TempDir dir{"live-layers"};
  fs::path base() const { return dir.path() / "app.conf"; }
  fs::path dropins() const { return dir.path() / "app.conf.d"; }

  // The sources go from weakest to strongest, and each drop-in file is a layer of its own, so two
  // drop-ins make a stack of four. The override sets `arg`, which the tests' files do not use, so
  // it hides none of their values.
  std::unique_ptr<LiveLayers> open(LiveLayersOptions options = {}) {
    auto live = LiveLayers::open({Source::file(base()), Source::dropins({dropins()}),
                                  Source::overrides({Override{"s", "arg", "1", ""}})},
                                 emptyCP(), std::move(options));
    if (!live) ADD_FAILURE() << live.error().message;
    return std::move(live).value();
  }
};

TEST_F(LiveLayersTest, ReloadReadsOnlyWhatChangedAndTellsTheDiff) {
  replace_file(base(), "[s]\nk = base\nkeep = 1\n");
  replace_file(dropins() / "10-a.conf", "[s]\nk = a\n");
  replace_file(dropins() / "20-b.conf", "[s]\nb = 1\n");
  auto live = open();
  std::vector<Text> seen;
  live->subscribe([&](const LiveLayers::Snapshot& before, const LiveLayers::Snapshot& after,
                      const std::vector<CPChange>& changes) {
    EXPECT_NE(before, after);
    seen.push_back(changes_text(changes));
  });
  const LiveLayers::Snapshot first = live->current();
  EXPECT_EQ(get(first->parser(), "s", "k").value(), "a");
  EXPECT_FALSE(live->reload().value());  // nothing changed

  // One drop-in changes: the other layers are the very same values.
  replace_file(dropins() / "20-b.conf", "[s]\nb = 2\n");
  EXPECT_TRUE(live->reload().value());
  const LiveLayers::Snapshot second = live->current();
  ASSERT_EQ(second->layers().size(), 4u);
  EXPECT_TRUE(second->layers()[0].same_as(first->layers()[0]));
  EXPECT_TRUE(second->layers()[1].same_as(first->layers()[1]));
  EXPECT_FALSE(second->layers()[2].same_as(first->layers()[2]));

  // Added, masked-by-removal and renamed drop-ins count as changes of the stack.
  replace_file(dropins() / "30-c.conf", "[s]\nk = c\n");
  EXPECT_TRUE(live->reload().value());
  fs::rename(dropins() / "10-a.conf", dropins() / "40-a.conf");  // now after 30-c: wins again
  EXPECT_TRUE(live->reload().value());
  fs::remove(dropins() / "40-a.conf");
  EXPECT_TRUE(live->reload().value());
  EXPECT_EQ(get(live->current()->parser(), "s", "k").value(), "c");
  // A comment alone swaps the snapshot (origins moved) with no change of values.
  replace_file(base(), "# comment\n[s]\nk = base\nkeep = 1\n");
  EXPECT_TRUE(live->reload().value());
  EXPECT_EQ(live->current()->origin("s", "keep")->where, base().string() + ":4:8");

  EXPECT_EQ(seen, (std::vector<Text>{"[s]b:1>2 ", "[s]k:a>c ", "[s]k:c>a ", "[s]k:a>c ", ""}));
  EXPECT_EQ(get(first->parser(), "s", "k").value(), "a");  // old snapshots never change
}

TEST_F(LiveLayersTest, AFailingLayerKeepsTheLastGoodStackAndNamesItsPosition) {
  replace_file(base(), "[s]\nk = base\n");
  fs::create_directories(dropins());
  auto live = open();
  const LiveLayers::Snapshot good = live->current();

  replace_file(dropins() / "10-bad.conf", "[s]\nk = 1\n[oops\n");
  Result<bool, LiveError> r = live->reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LiveError::Kind::parse);
  EXPECT_NE(r.error().message.find((dropins() / "10-bad.conf").string() + ":3:6"), Text::npos)
      << r.error().message;
  EXPECT_EQ(live->current(), good);

  fs::remove(dropins() / "10-bad.conf");
  fs::remove(base());
  r = live->reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LiveError::Kind::input);
  EXPECT_EQ(r.error().message, base().string() + ": No such file or directory");
  EXPECT_EQ(live->current(), good);

  replace_file(base(), "[s]\nk = back\n");
  EXPECT_TRUE(live->reload().value());
  EXPECT_EQ(get(live->current()->parser(), "s", "k").value(), "back");
}

// The validator judges the first stack at open as it judges every reload: a refusal at
// open is open's error, one later keeps the stack held; what it throws is kept too.
TEST_F(LiveLayersTest, TheValidatorJudgesTheFirstStackAtOpenAndEveryReload) {
  std::vector<std::size_t> held_layers;  // the size of the stack the validator was shown as current
  LiveLayersOptions options;
  options.validator = [&](const Layers& candidate, const Layers& current) -> std::optional<Text> {
    held_layers.push_back(current.layers().size());
    const Text port = get(candidate.parser(), "s", "port").value_or("");
    if (port == "throw") throw std::runtime_error("cannot tell");
    if (port != "80" && port != "8080") return "port " + port + " is not allowed";
    return std::nullopt;
  };
  fs::create_directories(dropins());
  replace_file(base(), "[s]\nport = 22\n");
  auto refused = LiveLayers::open({Source::file(base())}, emptyCP(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LiveError::Kind::refused);
  EXPECT_EQ(refused.error().message, "port 22 is not allowed");
  EXPECT_EQ(held_layers, std::vector<std::size_t>{0});  // nothing held yet: the empty stack

  replace_file(base(), "[s]\nport = throw\n");
  auto threw = LiveLayers::open({Source::file(base())}, emptyCP(), options);
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error().kind, LiveError::Kind::refused);
  EXPECT_EQ(threw.error().message, "cannot tell");
  EXPECT_TRUE(threw.error().exception);

  replace_file(base(), "[s]\nport = 80\n");
  auto live = open(options);
  ASSERT_TRUE(live);
  const LiveLayers::Snapshot good = live->current();
  held_layers.clear();
  replace_file(dropins() / "10-port.conf", "[s]\nport = 443\n");
  Result<bool, LiveError> r = live->reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LiveError::Kind::refused);
  EXPECT_EQ(r.error().message, "port 443 is not allowed");
  EXPECT_EQ(live->current(), good);
  EXPECT_EQ(held_layers, std::vector<std::size_t>{2});  // the stack held: the file and the overrides

  replace_file(dropins() / "10-port.conf", "[s]\nport = 8080\n");
  EXPECT_TRUE(live->reload().value());
  EXPECT_EQ(get(live->current()->parser(), "s", "port").value(), "8080");
}

TEST_F(LiveLayersTest, TheWatcherSeesRenamesAndNewDropins) {
  replace_file(base(), "[s]\nk = 0\n");
  LiveLayersOptions options;
  options.debounce = std::chrono::milliseconds(5);
  std::vector<LiveError> errors;
  // Callbacks can run on the watcher's thread, so `m` guards what they share with the test. These
  // objects are declared before `live` and so are destroyed after it, as the callbacks hold
  // references to them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Text> values;
  options.on_error = [&](const LiveError& e) {
    std::lock_guard lock(m);
    errors.push_back(e);
  };
  auto live = open(options);
  live->subscribe(
      [&](const LiveLayers::Snapshot&, const LiveLayers::Snapshot& now, const std::vector<CPChange>&) {
        std::lock_guard lock(m);
        values.push_back(get(now->parser(), "s", "k").value());
        cv.notify_all();
      });
  live->watch();
  // The predicate is checked under the lock before waiting, so a value that arrived earlier is not
  // missed. It looks at the last value alone, so an extra reload in between does not fail the
  // test.
  const auto wait_for = [&](std::string_view value) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return !values.empty() && values.back() == value; });
  };
  replace_file(base(), "[s]\nk = 1\n");
  EXPECT_TRUE(wait_for("1"));
  replace_file(dropins() / "10-x.conf", "[s]\nk = 2\n");  // the directory did not exist
  EXPECT_TRUE(wait_for("2"));
  replace_file(dropins() / "10-x.conf", "[s]\nk = 3\n");
  EXPECT_TRUE(wait_for("3"));
  live->stop();
  EXPECT_FALSE(live->watching());
  std::lock_guard lock(m);
  EXPECT_TRUE(errors.empty()) << errors.front().message;
}

// watch() returns with its watches in place: a change made between open() and watch() is
// in the snapshot when it returns, one made right after it is seen, and rewrites of the
// same size within one clock tick of the file times (equal stamps on a reused inode) are
// each seen too.
TEST_F(LiveLayersTest, NoChangeIsMissedAroundWatchOrWithinOneFileTimeTick) {
  replace_file(base(), "[s]\nk = 0\n");
  LiveLayersOptions options;
  options.debounce = std::chrono::milliseconds(0);
  std::mutex m;
  std::condition_variable cv;
  std::vector<Text> values;
  auto live = open(options);
  live->subscribe(
      [&](const LiveLayers::Snapshot&, const LiveLayers::Snapshot& now, const std::vector<CPChange>&) {
        std::lock_guard lock(m);
        values.push_back(get(now->parser(), "s", "k").value());
        cv.notify_all();
      });
  replace_file(base(), "[s]\nk = 1\n");
  live->watch();
  // Read without waiting: the change was made before watch(), so watch() itself must have taken it
  // in.
  EXPECT_EQ(get(live->current()->parser(), "s", "k").value(), "1");
  // One-digit rounds keep the file the same size; a round 10 would make it one byte longer and so
  // easier to notice.
  for (int round = 2; round <= 9; ++round) {
    replace_file(base(), "[s]\nk = " + std::to_string(round) + "\n");
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return !values.empty() && values.back() == std::to_string(round); }))
        << "round " << round;
  }
  live->stop();
}

// An outside source that pushes its new layers, as a store's watch would.
class PushingSource : public LayerSource {
 public:
  // The handle's lifetime is the subscription: destroying it clears `events`, after which push()
  // and fail() do nothing. It holds a plain pointer, so the source must outlive it.
  struct Watch : LayerWatch {
    PushingSource* source;
    explicit Watch(PushingSource* s) : source(s) {}
    ~Watch() override {
      std::lock_guard lock(source->m);
      source->events.reset();
    }
  };
  Text name() const override { return "push:/app"; }
  CPResult<Layer> snapshot(const ConfigParser& settings) override { return layer(settings, "0"); }
  std::unique_ptr<LayerWatch> watch(LayerSourceEvents e) override {
    std::lock_guard lock(m);
    events = std::move(e);
    return std::make_unique<Watch>(this);
  }
  static Layer layer(const ConfigParser& settings, const Text& value) {
    return Layer::from_values(LayerKind::external, "push:/app", {{"s", "k", value, "push:/app/s/k@" + value}},
                              settings, "push");
  }
  // `m` is held during the call, so the destructor of Watch waits for an event in progress. For
  // the same reason `changed` must not destroy the watch on this thread, as `m` is not recursive.
  void push(const Text& value) {
    std::lock_guard lock(m);
    if (events) events->changed(layer(emptyCP(), value));
  }
  void fail() {
    std::lock_guard lock(m);
    if (events) events->failed(CPErrorInfo{OtherProblem("push:/app: no member answers"), "PushingSource"});
  }
  std::mutex m;
  std::optional<LayerSourceEvents> events;
};

TEST_F(LiveLayersTest, AnOutsideSourceChangesTheStackThroughItsWatch) {
  replace_file(base(), "[s]\nk = file\n");
  auto source = std::make_shared<PushingSource>();
  std::mutex m;
  std::condition_variable cv;
  std::vector<Text> origins, errors;
  LiveLayersOptions options;
  options.on_error = [&](const LiveError& e) {
    std::lock_guard lock(m);
    errors.push_back(e.message);
    cv.notify_all();
  };
  auto live = LiveLayers::open({Source::file(base()), Source::external(source)}, emptyCP(), options).value();
  EXPECT_EQ(live->current()->origin("s", "k")->where, "push:/app/s/k@0");
  live->subscribe(
      [&](const LiveLayers::Snapshot&, const LiveLayers::Snapshot& now, const std::vector<CPChange>&) {
        std::lock_guard lock(m);
        origins.push_back(now->origin("s", "k")->where);
        cv.notify_all();
      });
  live->watch();
  source->push("7");
  // The failure comes after a good push and must reach `on_error` without undoing it: k is still
  // "7" at the end.
  source->fail();
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return !origins.empty() && !errors.empty(); }));
    EXPECT_EQ(origins, (std::vector<Text>{"push:/app/s/k@7"}));
    EXPECT_EQ(errors, (std::vector<Text>{"push:/app: no member answers"}));
  }
  EXPECT_EQ(get(live->current()->parser(), "s", "k").value(), "7");
  // Destroying `live` ends the Watch, whose destructor empties `events`. The test still holds
  // `source`, so it can look at it afterwards.
  live.reset();  // stops the watch: the source is told no more
  EXPECT_FALSE(source->events);
}

}  // namespace
