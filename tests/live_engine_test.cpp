// The engine LiveConfig and LiveLayers share: its subscriber list and snapshot cell, the
// young-stamp rule, and what each live object makes of them.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <varnelle/diagnostics.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/live.hpp>

#include "input.hpp"
#include "live/file_watch.hpp"
#include "live/subscribers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace varnelle;

static_assert(Live<LiveConfig>);
static_assert(Live<LiveLayers>);
static_assert(std::is_same_v<LiveConfig::Snapshot, std::shared_ptr<const Document>>);
static_assert(std::is_same_v<LiveLayers::Snapshot, std::shared_ptr<const Layers>>);

using varnelle_test::write_by_rename;
using varnelle_test::write_in_place;

// What a subscriber was told, as one line per call: "OLD->NEW changes N".
struct Calls {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool wait_for(std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (taken().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// A directory with one file, and file times kept to a coarse step while the test runs, as
// on a file system whose clock ticks slowly: two writes of the same size within one step
// then leave the file's stamp as it was, and only the young-stamp rule sees the second.
class LiveEngineTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t step_ns = std::int64_t{50} * 1000000;

  void SetUp() override { detail::set_stamp_granularity(step_ns); }
  void TearDown() override { detail::set_stamp_granularity(0); }

  const fs::path& file() const { return file_; }

  // Writes `first` then (in place, same size) `second`, the second within the same step of
  // the coarse clock as the first, after `between` ran: gives whether the stamps came out
  // equal (they do unless the clock's step fell between the writes; tried again then).
  template <class Between>
  bool write_twice_in_one_step(const std::string& first, const std::string& second, Between between) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Start early in a step, so that both writes fall in it.
      while (detail::wall_clock_ns() % step_ns > step_ns / 4) std::this_thread::sleep_for(1ms);
      write_in_place(file_, first);
      const detail::FileStamp before = detail::stamp_file(file_);
      between();
      write_in_place(file_, second);
      if (detail::stamp_file(file_) == before) return true;
    }
    return false;
  }

  varnelle_test::TempDir dir_{"varnelle-engine"};
  fs::path file_ = dir_.path() / "app.ini";
};

// The polling watcher looks at a young file's text, not only at its stamp: a second write
// that leaves the stamp as it was is still taken.
TEST_F(LiveEngineTest, LiveConfigRechecksAYoungStamp) {
  std::unique_ptr<LiveConfig> live;
  LiveOptions options;
  options.polling = true;
  options.poll_interval = 5ms;
  options.debounce = 5ms;
  ASSERT_TRUE(write_twice_in_one_step("[s]\nv = 1\n", "[s]\nv = 2\n", [&] {
    live = LiveConfig::open(file(), options).value();
    live->watch();
  }));
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !seen && std::chrono::steady_clock::now() < end;) {
    seen = get(live->current()->parser(), "s", "v").value_or("") == "2";
    if (!seen) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(seen);
}

// A reload of the stack trusts a file's stamp only once it is old: a young one is read
// again, and the new text taken although the stamp did not move.
TEST_F(LiveEngineTest, LiveLayersRechecksAYoungStamp) {
  std::unique_ptr<LiveLayers> live;
  ASSERT_TRUE(write_twice_in_one_step("[s]\nv = 1\n", "[s]\nv = 2\n",
                                      [&] { live = LiveLayers::open({Source::file(file())}).value(); }));
  EXPECT_TRUE(live->reload().value());
  EXPECT_EQ(get(live->current()->parser(), "s", "v").value_or(""), "2");
  // The same text again: nothing to swap.
  EXPECT_FALSE(live->reload().value());
}

// The rule itself: young for the window after the later of the two file times, never for a
// file that is not there.
TEST(YoungStamp, TheWindowFollowsTheLaterFileTime) {
  constexpr std::int64_t ms = 1000000;
  constexpr std::int64_t t = std::int64_t{1700000000} * 1000 * ms;
  struct Case {
    std::int64_t mtime, ctime, at;
    bool exists, young;
  } const cases[] = {
      {t, t, t, true, true},
      {t, t, t + 199 * ms, true, true},
      {t, t, t + 200 * ms, true, false},
      {t, t, t + 10'000 * ms, true, false},
      {t - 500 * ms, t, t + 100 * ms, true, true},  // ctime moved (a write, a chmod)
      {t, t - 500 * ms, t + 100 * ms, true, true},  // mtime set ahead (touch -d)
      {t, t, t, false, false},
  };
  for (const Case& c : cases) {
    detail::FileStamp s;
    s.exists = c.exists;
    s.mtime_ns = c.mtime;
    s.ctime_ns = c.ctime;
    EXPECT_EQ(detail::young_stamp(s, c.at), c.young) << (c.at - t) / ms << " ms";
  }
}

// Each live object tells each subscriber of one watched reload once, with the snapshots on
// either side and the changes between them; one subscriber's throw reaches on_error and
// the others are still called.
TEST_F(LiveEngineTest, EachSubscriberSeesOneWatchedReloadOnce) {
  detail::set_stamp_granularity(0);
  write_in_place(file(), "[s]\nv = 1\n");
  const auto describe = [](const auto& previous, const auto& current, const std::vector<CPChange>& changes) {
    return get(previous->parser(), "s", "v").value_or("") + "->" +
           get(current->parser(), "s", "v").value_or("") + " changes " + std::to_string(changes.size());
  };
  std::atomic<int> errors{0};
  const auto check = [&](auto& live, Calls& calls) {
    live.subscribe(
        [&](const auto&, const auto&, const std::vector<CPChange>&) { throw std::runtime_error("x"); });
    live.subscribe([&](const auto& previous, const auto& current, const std::vector<CPChange>& changes) {
      calls.add(describe(previous, current, changes));
    });
    live.watch();
    write_by_rename(file(), "[s]\nv = 2\n");
    ASSERT_TRUE(calls.wait_for(1));
    std::this_thread::sleep_for(150ms);  // no second call for the same change
    live.stop();
    EXPECT_EQ(calls.taken(), std::vector<std::string>{"1->2 changes 1"});
  };
  {
    LiveOptions options;
    options.debounce = 5ms;
    options.on_error = [&](const LiveError& e) { errors += e.kind == LiveError::Kind::subscriber; };
    auto live = LiveConfig::open(file(), options).value();
    Calls calls;
    check(*live, calls);
    EXPECT_EQ(errors.exchange(0), 1);
  }
  write_in_place(file(), "[s]\nv = 1\n");
  {
    LiveLayersOptions options;
    options.debounce = 5ms;
    options.on_error = [&](const LiveError& e) { errors += e.kind == LiveError::Kind::subscriber; };
    auto live = LiveLayers::open({Source::file(file())}, emptyCP(), options).value();
    Calls calls;
    check(*live, calls);
    EXPECT_EQ(errors.exchange(0), 1);
  }
}

// A reload's error carries the library's error: a parse error with its facts, so that
// render_diagnostic shows the line and the caret; any other with its message.
TEST_F(LiveEngineTest, ALiveErrorCarriesTheLibrarysError) {
  detail::set_stamp_granularity(0);
  write_in_place(file(), "[s]\nv = 1\n");
  auto config = LiveConfig::open(file()).value();
  auto layers = LiveLayers::open({Source::file(file())}).value();
  const std::string broken = "[s]\n  stray\n";
  write_by_rename(file(), broken);
  for (const LiveError& e : {config->reload().error(), layers->reload().error()}) {
    EXPECT_EQ(e.kind, LiveError::Kind::parse);
    ASSERT_TRUE(e.parse);
    EXPECT_EQ(e.error, *e.parse);
    const Text shown = render_diagnostic(e.error, broken);
    EXPECT_NE(shown.find(file().string() + ":2:3: error:"), Text::npos) << shown;
    EXPECT_NE(shown.find("\n  stray\n  ^\n"), Text::npos) << shown;
  }
  fs::remove(file());
  const LiveError gone = config->reload().error();
  EXPECT_EQ(gone.kind, LiveError::Kind::input);
  EXPECT_EQ(gone.error.data.kind, CPErrorKind::OtherProblem);
  EXPECT_EQ(gone.error.data.text, gone.message);
  EXPECT_EQ(gone.error.location, "LiveConfig::reload");
}

// The former PascalCase kinds name the same values.
TEST(LiveErrorKind, TheFormerNamesStayTheSameKinds) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(LiveError::Kind::Parse, LiveError::Kind::parse);
  EXPECT_EQ(LiveError::Kind::Input, LiveError::Kind::input);
  EXPECT_EQ(LiveError::Kind::Unsettled, LiveError::Kind::unsettled);
  EXPECT_EQ(LiveError::Kind::Subscriber, LiveError::Kind::subscriber);
  EXPECT_EQ(LiveError::Kind::Refused, LiveError::Kind::refused);
#pragma GCC diagnostic pop
}

// The subscriber list: calls in the order added, a subscriber may unsubscribe itself or
// another during a notification (the one under way keeps its copy; the next does not call
// it), and a throw goes to the handler while the rest are called.
TEST(SubscriberList, CallsInOrderAndSurvivesChangesDuringANotification) {
  detail::SubscriberList<std::function<void(int)>> list;
  std::vector<std::string> calls;
  std::size_t second = 0;
  const std::size_t first = list.add([&](int n) {
    calls.push_back("first " + std::to_string(n));
    list.remove(second);
  });
  second = list.add([&](int n) { calls.push_back("second " + std::to_string(n)); });
  list.add([&](int) { throw std::runtime_error("third"); });
  EXPECT_NE(first, 0u);
  int thrown = 0;
  list.notify([&] { ++thrown; }, 1);
  list.notify([&] { ++thrown; }, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1", "first 2"}));
  EXPECT_EQ(thrown, 2);
  list.remove(12345);  // unknown: no effect
}

// The snapshot cell under readers on other threads: every load gives a whole snapshot
// that was stored, never a freed one.
TEST(SnapshotCell, ReadersSeeOnlyStoredSnapshots) {
  detail::SnapshotCell<std::vector<int>> cell;
  EXPECT_EQ(cell.load(), nullptr);
  cell.store(std::make_shared<const std::vector<int>>(64, 0));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto held = cell.load();
        for (int v : *held) torn += v != held->front();
      }
    });
  }
  for (int i = 1; i <= 500; ++i) cell.store(std::make_shared<const std::vector<int>>(64, i));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.load()->front(), 500);
}

}  // namespace
