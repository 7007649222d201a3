// Tests of LiveConfig: reloads, subscribers, the watcher, and readers during rewrites.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <varnelle/live.hpp>

#include "test_support.hpp"

namespace {

using namespace varnelle;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test's own directory, removed afterwards.
struct TempDir : varnelle_test::TempDir {
  TempDir() : varnelle_test::TempDir("varnelle-live") {}
};

// The ways a writer puts a new text in place.
using varnelle_test::write_by_rename;
using varnelle_test::write_in_place;
void delete_and_recreate(const fs::path& file, const std::string& text) {
  fs::remove(file);
  std::this_thread::sleep_for(5ms);
  write_in_place(file, text);
}

void append(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::close(fd), 0);
}

// What a LiveConfig reports, for a test to wait on from its own thread.
struct ErrorLog {
  std::mutex mutex;
  std::vector<LiveError> errors;

  std::function<void(const LiveError&)> sink() {
    return [this](const LiveError& e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(e);
    };
  }
  // Waits for an error that satisfies `match` (or gives up after a while).
  bool wait_for(const std::function<bool(const LiveError&)>& match) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const LiveError& e : errors) {
          if (match(e)) return true;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

std::string value_of(const LiveConfig::Snapshot& s, std::string_view section, std::string_view option) {
  return get(s->parser(), section, option).value_or("<none>");
}

// Waits until the live value is `expected` (or gives up after a while).
bool eventually(const LiveConfig& live, std::string_view section, std::string_view option,
                std::string_view expected) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (value_of(live.current(), section, option) == expected) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The version a snapshot holds, or -1 when it holds none.
int version_of(const LiveConfig::Snapshot& s) {
  const std::string text = value_of(s, "meta", "version");
  int v = -1;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() ? v : -1;
}

// The version text: every option of [data] and the closing "end" hold the version, so a
// text read half-written (or a mix of two) shows as a disagreement.
std::string version_text(int v, bool broken) {
  std::string t = "[meta]\nversion = " + std::to_string(v) + "\n[data]\n";
  for (int i = 0; i < 40; ++i) t += "key" + std::to_string(i) + " = " + std::to_string(v) + "\n";
  if (broken) t += "[unclosed\n";
  t += "end = " + std::to_string(v) + "\n";
  return t;
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The entries of a /proc directory once they stop falling: a thread that was joined can
// stay listed for a moment after the join returns, and a descriptor's entry likewise.
std::size_t settled_count(const fs::path& dir, std::size_t at_most = static_cast<std::size_t>(-1)) {
  std::size_t n = count_entries(dir);
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    const std::size_t m = count_entries(dir);
    if (m >= n && n <= at_most) return n;
    n = std::min(n, m);
  }
  return n;
}

TEST(LiveConfig, OpenFailsOnAMissingOrBrokenFile) {
  TempDir dir;
  auto missing = LiveConfig::open(dir.path() / "absent.ini");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LiveError::Kind::input);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.error().message.find("absent.ini: "), std::string::npos) << missing.error().message;

  write_in_place(dir.path() / "bad.ini", "[s]\n: no name\n");
  auto bad = LiveConfig::open(dir.path() / "bad.ini");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, LiveError::Kind::parse);
  ASSERT_TRUE(bad.error().parse.has_value());
  EXPECT_EQ(bad.error().parse->location, "lexer");
}

TEST(LiveConfig, ReloadSwapsOnlyGoodNewTextAndTellsSubscribersInOrder) {
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  write_in_place(file, "[web]\nport = 80\nhost = a\n");
  std::vector<std::string> errors;
  LiveOptions options;
  options.on_error = [&](const LiveError& e) { errors.push_back(e.message); };
  auto opened = LiveConfig::open(file, options);
  ASSERT_TRUE(opened.has_value());
  LiveConfig& live = **opened;
  const LiveConfig::Snapshot first = live.current();
  EXPECT_EQ(first->source(), file.string());

  std::vector<std::string> calls;
  live.subscribe([&](const LiveConfig::Snapshot& previous, const LiveConfig::Snapshot& current,
                     const std::vector<CPChange>& changes) {
    calls.push_back("first " + value_of(previous, "web", "port") + "->" + value_of(current, "web", "port") +
                    " changes " + std::to_string(changes.size()));
  });
  live.subscribe([&](const LiveConfig::Snapshot&, const LiveConfig::Snapshot&, const std::vector<CPChange>&) {
    calls.push_back("thrower");
    throw std::runtime_error("subscriber failed");
  });
  const std::size_t third =
      live.subscribe([&](const LiveConfig::Snapshot&, const LiveConfig::Snapshot& current,
                         const std::vector<CPChange>& changes) {
        calls.push_back("third " + value_of(current, "web", "port"));
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0], (CPChange{CPChangeKind::OptionChanged, "web", "port", "80", "8080"}));
      });

  // The same text again is no change.
  Result<bool, LiveError> same = live.reload();
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  EXPECT_EQ(live.current(), first);

  write_in_place(file, "[web]\nport = 8080\nhost = a\n");
  Result<bool, LiveError> changed = live.reload();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 80->8080 changes 1", "thrower", "third 8080"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("a subscriber threw: subscriber failed"), std::string::npos) << errors[0];
  // The old snapshot is untouched and still readable.
  EXPECT_EQ(value_of(first, "web", "port"), "80");

  // Broken, then gone: the good snapshot stays, the errors come back, no subscriber runs.
  const LiveConfig::Snapshot good = live.current();
  calls.clear();
  write_in_place(file, "[web\nport = 1\n");
  Result<bool, LiveError> broken = live.reload();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, LiveError::Kind::parse);
  fs::remove(file);
  Result<bool, LiveError> gone = live.reload();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, LiveError::Kind::input);
  EXPECT_EQ(live.current(), good);
  EXPECT_TRUE(calls.empty());

  // A comment is a new text with no changes; an unsubscribed subscriber is not called.
  live.unsubscribe(third);
  write_in_place(file, "# tuned\n[web]\nport = 8080\nhost = a\n");
  ASSERT_TRUE(live.reload().value_or(false));
  EXPECT_EQ(calls, (std::vector<std::string>{"first 8080->8080 changes 0", "thrower"}));
}

// What can stand at the path instead of a readable regular file. Each is put where nothing
// is, and each must give an Input error at once, without a read that blocks or never ends.
struct Hostile {
  const char* what;
  std::function<void(const fs::path&)> make;
  std::errc code;
};

const std::vector<Hostile>& hostile_things() {
  static const std::vector<Hostile> things = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       std::errc::invalid_argument},
      {"a sparse file of 1 TiB",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
         ASSERT_EQ(::close(fd), 0);
       },
       std::errc::file_too_large},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       std::errc::invalid_argument},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, std::errc::is_a_directory},
      {"a unix socket",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         struct sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, p.c_str(), p.string().size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(::close(fd), 0);
       },
       std::errc::no_such_device_or_address},
  };
  return things;
}

TEST(LiveConfig, OpenRefusesAnythingButABoundedRegularFile) {
  TempDir dir;
  for (const Hostile& thing : hostile_things()) {
    SCOPED_TRACE(thing.what);
    const fs::path file = dir.path() / "app.ini";
    thing.make(file);
    auto opened = LiveConfig::open(file);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, LiveError::Kind::input);
    EXPECT_EQ(opened.error().code, thing.code) << opened.error().message;
    EXPECT_EQ(opened.error().message.rfind(file.string() + ": ", 0), 0u) << opened.error().message;
    fs::remove_all(file);
  }

  // The limit holds for the size a file states and for what a file gives while read
  // (files under /proc state a size of 0).
  LiveOptions small;
  small.max_file_bytes = 64;
  write_in_place(dir.path() / "big.ini", "[s]\n" + std::string(60, '#') + "\n");
  write_in_place(dir.path() / "fits.ini", "[s]\n" + std::string(59, '#') + "\n");
  fs::create_symlink("/proc/self/maps", dir.path() / "growing.ini");
  EXPECT_TRUE(LiveConfig::open(dir.path() / "fits.ini", small).has_value());
  for (const char* name : {"big.ini", "growing.ini"}) {
    auto opened = LiveConfig::open(dir.path() / name, small);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error().code, std::errc::file_too_large) << name;
    EXPECT_NE(opened.error().message.find("larger than the limit of 64 bytes"), std::string::npos)
        << opened.error().message;
  }
}

// What the reload throws (here through the option-name transform) comes back as a LiveError
// from open() and reload(), and goes to on_error from the watcher, which goes on watching.
TEST(LiveConfig, NothingThrownWhileReloadingEscapes) {
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  LiveOptions options;
  options.debounce = 5ms;
  ErrorLog log;
  options.on_error = log.sink();
  options.optionxform = [](std::string_view name) -> Text {
    if (name == "oom") throw std::bad_alloc();
    if (name == "boom") throw std::runtime_error("boom in the transform");
    return Text(name);
  };
  write_in_place(file, "[s]\noom = 1\n");
  auto failed = LiveConfig::open(file, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, LiveError::Kind::input);
  EXPECT_EQ(failed.error().code, std::errc::not_enough_memory);

  write_in_place(file, "[s]\nv = 0\n");
  auto live = LiveConfig::open(file, options).value();
  write_in_place(file, "[s]\nboom = 1\n");
  Result<bool, LiveError> thrown = live->reload();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, LiveError::Kind::input);
  EXPECT_EQ(thrown.error().message, file.string() + ": boom in the transform");
  EXPECT_TRUE(thrown.error().exception != nullptr);

  live->watch();
  write_by_rename(file, "[s]\noom = 2\n");
  EXPECT_TRUE(log.wait_for([](const LiveError& e) { return e.code == std::errc::not_enough_memory; }));
  write_by_rename(file, "[s]\nv = 1\n");
  EXPECT_TRUE(eventually(*live, "s", "v", "1"));
}

// A validator refuses texts that parse; the snapshot held stays and the refusal is reported.
TEST(LiveConfig, AValidatorCanRefuseANewSnapshot) {
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  ErrorLog log;
  LiveOptions options;
  options.debounce = 5ms;
  options.on_error = log.sink();
  std::vector<std::string> held;  // the port of the snapshot the validator was shown
  options.validator = [&](const Document& candidate,
                          const LiveConfig::Snapshot& current) -> std::optional<Text> {
    held.push_back(current ? value_of(current, "s", "port") : "<null>");
    const std::string port = get(candidate.parser(), "s", "port").value_or("");
    if (port == "throw") throw std::runtime_error("cannot tell");
    if (port == "0") return Text("port 0 is not a port");
    return std::nullopt;
  };

  write_in_place(file, "[s]\nport = 0\n");
  auto refused = LiveConfig::open(file, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LiveError::Kind::refused);
  EXPECT_EQ(refused.error().message, file.string() + ": port 0 is not a port");

  write_in_place(file, "[s]\nport = 80\n");
  auto live = LiveConfig::open(file, options).value();
  const LiveConfig::Snapshot good = live->current();
  write_in_place(file, "[s]\nport = 0\n");
  Result<bool, LiveError> again = live->reload();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, LiveError::Kind::refused);
  write_in_place(file, "[s]\nport = throw\n");
  Result<bool, LiveError> threw = live->reload();
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().kind, LiveError::Kind::refused);
  EXPECT_EQ(threw.error().message, file.string() + ": the validator threw: cannot tell");
  EXPECT_TRUE(threw.error().exception != nullptr);
  EXPECT_EQ(live->current(), good);
  EXPECT_EQ(held, (std::vector<std::string>{"<null>", "<null>", "80", "80"}));

  live->watch();
  write_by_rename(file, "[s]\nport = 0\n");
  EXPECT_TRUE(log.wait_for([](const LiveError& e) { return e.kind == LiveError::Kind::refused; }));
  EXPECT_EQ(live->current(), good);
  write_by_rename(file, "[s]\nport = 81\n");
  EXPECT_TRUE(eventually(*live, "s", "port", "81"));
}

// Writers that rewrite the file in place and pause on the way: an empty or partial text
// that parses is never published, only the whole one once the writer is done.
TEST(LiveInPlace, APausingWriterIsPublishedOnlyWhenDone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const std::string& first, const std::string& rest)> write;
  };
  const std::vector<Case> cases = {
      {"truncated and closed, appended 50 ms later",
       [](const fs::path& f, const std::string& first, const std::string& rest) {
         write_in_place(f, "");
         std::this_thread::sleep_for(50ms);
         append(f, first + rest);
       }},
      {"truncated and closed, appended 1.5 s later",
       [](const fs::path& f, const std::string& first, const std::string& rest) {
         write_in_place(f, "");
         std::this_thread::sleep_for(1500ms);
         append(f, first + rest);
       }},
      {"half written, 1.5 s with the file open, then the rest",
       [](const fs::path& f, const std::string& first, const std::string& rest) {
         const int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
         std::this_thread::sleep_for(1500ms);
         ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
         ASSERT_EQ(::close(fd), 0);
       }},
  };
  const std::string whole = version_text(1, false);
  const std::size_t cut = whole.find("key20");  // both halves parse
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / "app.ini";
    write_in_place(file, version_text(0, false));
    auto live = LiveConfig::open(file).value();
    std::mutex mutex;
    std::vector<std::string> published;
    live->subscribe(
        [&](const LiveConfig::Snapshot&, const LiveConfig::Snapshot& current, const std::vector<CPChange>&) {
          std::lock_guard<std::mutex> lock(mutex);
          published.push_back(current->text());
        });
    live->watch();
    c.write(file, whole.substr(0, cut), whole.substr(cut));
    EXPECT_TRUE(eventually(*live, "data", "end", "1"));
    live.reset();
    EXPECT_EQ(published, std::vector<std::string>{whole});
  }

  // A file left empty is taken once it stays so for empty_delay.
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  write_in_place(file, version_text(0, false));
  LiveOptions options;
  options.empty_delay = 100ms;
  auto live = LiveConfig::open(file, options).value();
  live->watch();
  write_in_place(file, "");
  EXPECT_TRUE(eventually(*live, "data", "end", "<none>"));
  EXPECT_EQ(live->current()->text(), "");
}

class LiveWatch : public testing::TestWithParam<bool> {
 protected:
  LiveOptions options() const {
    LiveOptions o;
    o.polling = GetParam();
    o.debounce = 5ms;
    o.poll_interval = 10ms;
    return o;
  }
};

// Every way of replacing the file is picked up; a broken file is never published.
TEST_P(LiveWatch, PicksUpEveryKindOfReplacement) {
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  write_in_place(file, "[s]\nv = 0\n");
  std::atomic<int> failures{0};
  LiveOptions o = options();
  o.on_error = [&](const LiveError&) { ++failures; };
  auto live = LiveConfig::open(file, o).value();
  live->watch();
  EXPECT_TRUE(live->watching());

  write_by_rename(file, "[s]\nv = 1\n");
  EXPECT_TRUE(eventually(*live, "s", "v", "1")) << "rename";
  delete_and_recreate(file, "[s]\nv = 2\n");
  EXPECT_TRUE(eventually(*live, "s", "v", "2")) << "delete and recreate";
  write_in_place(file, "[s]\nv = 3\n");
  EXPECT_TRUE(eventually(*live, "s", "v", "3")) << "truncate then write";
  {
    // Truncated first, written a while later.
    std::ofstream out(file, std::ios::trunc);
    out.flush();
    std::this_thread::sleep_for(30ms);
    out << "[s]\nv = 4\n";
  }
  EXPECT_TRUE(eventually(*live, "s", "v", "4")) << "truncate, pause, write";

  write_in_place(file, "[s\nv = 5\n");
  for (auto end = std::chrono::steady_clock::now() + 5s;
       failures == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(failures, 1) << "the broken file is reported";
  EXPECT_EQ(value_of(live->current(), "s", "v"), "4");
  write_by_rename(file, "[s]\nv = 6\n");
  EXPECT_TRUE(eventually(*live, "s", "v", "6")) << "good again";

  live->stop();
  EXPECT_FALSE(live->watching());
  write_by_rename(file, "[s]\nv = 7\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(value_of(live->current(), "s", "v"), "6") << "stopped watchers do not reload";
  live->watch();
  EXPECT_TRUE(eventually(*live, "s", "v", "7")) << "a change made while stopped is found on watching again";
}

// A file reached through a link that is swapped by rename, as Kubernetes updates a
// mounted ConfigMap: app.ini -> ..data/app.ini, and ..data replaced by another link.
TEST_P(LiveWatch, PicksUpASwappedLinkOnTheWay) {
  TempDir dir;
  for (const char* version : {"v1", "v2"}) {
    fs::create_directory(dir.path() / version);
    write_in_place(dir.path() / version / "app.ini", std::string("[s]\nv = ") + version + "\n");
  }
  fs::create_directory_symlink("v1", dir.path() / "..data");
  fs::create_symlink("..data/app.ini", dir.path() / "app.ini");
  auto live = LiveConfig::open(dir.path() / "app.ini", options()).value();
  EXPECT_EQ(value_of(live->current(), "s", "v"), "v1");
  live->watch();
  std::this_thread::sleep_for(100ms);  // the watcher is in place, so only an event can tell
  fs::create_directory_symlink("v2", dir.path() / "..data_tmp");
  fs::rename(dir.path() / "..data_tmp", dir.path() / "..data");
  EXPECT_TRUE(eventually(*live, "s", "v", "v2"));
}

TEST_P(LiveWatch, ReadersSeeOnlyWholeWrittenVersionsWhileTheFileIsRewritten) {
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  write_in_place(file, version_text(0, false));
  LiveOptions o = options();
  o.debounce = 2ms;
  o.poll_interval = 3ms;
  auto live = LiveConfig::open(file, o).value();

  constexpr int version_count = 1000;
  std::vector<std::atomic<bool>> broken(version_count + 2);
  std::atomic<bool> done{false};
  std::atomic<long> mixed{0}, backwards{0}, broken_seen{0}, reads{0};
  std::atomic<int> notifications{0}, bad_notifications{0};
  std::mutex example_mutex;
  std::string example;  // the first text read that was not one whole version
  live->subscribe([&](const LiveConfig::Snapshot& previous, const LiveConfig::Snapshot& current,
                      const std::vector<CPChange>& changes) {
    ++notifications;
    const int a = version_of(previous);
    const int b = version_of(current);
    // Every option but none changes from one version to the next.
    if (!(a < b) || changes.size() != 42) ++bad_notifications;
  });
  live->watch();

  std::vector<std::thread> readers;
  for (int r = 0; r < 16; ++r) {
    readers.emplace_back([&] {
      int previous = 0;
      while (!done.load()) {
        const LiveConfig::Snapshot s = live->current();
        ++reads;
        const std::string version = value_of(s, "meta", "version");
        const int v = version_of(s);
        if (v < 0) {
          if (++mixed == 1) {
            std::lock_guard<std::mutex> lock(example_mutex);
            example = s->text();
          }
          continue;
        }
        if (v < previous) ++backwards;
        previous = v;
        if (broken[static_cast<std::size_t>(v)].load()) ++broken_seen;
        if (value_of(s, "data", "end") != version) ++mixed;
        for (int i = 0; i < 40; i += 7) {
          if (value_of(s, "data", "key" + std::to_string(i)) != version) ++mixed;
        }
      }
    });
  }

  for (int v = 1; v <= version_count; ++v) {
    const bool bad = v % 50 == 0;
    broken[static_cast<std::size_t>(v)] = bad;
    // Polling cannot tell a file truncated in place from one that is meant to be empty,
    // nor see two same-sized writes within one tick of the file clock: it is tested with
    // writers that replace the file by rename, the way to update a file atomically.
    if (v % 2 == 0 || GetParam()) {
      write_by_rename(file, version_text(v, bad));
    } else {
      write_in_place(file, version_text(v, bad));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(v % 10 == 0 ? 8000 : 500));
  }
  write_by_rename(file, version_text(version_count + 1, false));
  const bool caught_up = eventually(*live, "meta", "version", std::to_string(version_count + 1));
  done = true;
  for (std::thread& t : readers) t.join();
  live.reset();  // the watcher stops before the counters go

  EXPECT_TRUE(caught_up);
  EXPECT_EQ(mixed, 0) << "reads of a version with options from another, such as "
                      << testing::PrintToString(example);
  EXPECT_EQ(broken_seen, 0) << "reads of a version that does not parse";
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(bad_notifications, 0);
  EXPECT_GT(notifications, 10) << "versions published during the run";
  EXPECT_GT(reads, 1000);
}

// Destroying the object while its watcher is in the middle of a reload (inside a slow
// subscriber) waits for that reload and leaves no thread or descriptor behind.
TEST_P(LiveWatch, DestructionDuringAReloadIsClean) {
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  write_in_place(file, "[s]\nv = 0\n");
  // Counted after one watcher has come and gone: a sanitizer's runtime starts a thread of
  // its own with the program's first.
  LiveConfig::open(file, options()).value()->watch();
  const std::size_t fds_before = settled_count("/proc/self/fd");
  const std::size_t threads_before = settled_count("/proc/self/task");
  for (int round = 0; round < 20; ++round) {
    auto live = LiveConfig::open(file, options()).value();
    std::atomic<bool> entered{false}, finished{false};
    live->subscribe(
        [&](const LiveConfig::Snapshot&, const LiveConfig::Snapshot&, const std::vector<CPChange>&) {
          entered = true;
          std::this_thread::sleep_for(20ms);
          finished = true;
        });
    live->watch();
    write_by_rename(file, "[s]\nv = " + std::to_string(round + 1) + "\n");
    if (round % 2 == 0) {
      for (auto end = std::chrono::steady_clock::now() + 5s;
           !entered && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(entered.load());
    }
    live.reset();
    EXPECT_EQ(entered.load(), finished.load()) << "a subscriber cut off half-way";
  }
  // Twenty rounds that each left a thread or a descriptor behind would show as twenty.
  EXPECT_LE(settled_count("/proc/self/fd", fds_before), fds_before);
  EXPECT_LE(settled_count("/proc/self/task", threads_before), threads_before);
}

// Each hostile thing put at the watched path is reported, by the watcher and by reload(),
// without the watcher hanging; a good file put back afterwards is picked up.
TEST_P(LiveWatch, ReportsAnythingButABoundedRegularFileAndRecovers) {
  TempDir dir;
  const fs::path file = dir.path() / "app.ini";
  write_in_place(file, "[s]\nv = 0\n");
  ErrorLog log;
  LiveOptions o = options();
  o.on_error = log.sink();
  auto live = LiveConfig::open(file, o).value();
  live->watch();
  int version = 0;
  for (const Hostile& thing : hostile_things()) {
    SCOPED_TRACE(thing.what);
    const LiveConfig::Snapshot good = live->current();
    fs::remove(file);
    thing.make(file);
    EXPECT_TRUE(log.wait_for([&](const LiveError& e) { return e.code == thing.code; }));
    Result<bool, LiveError> direct = live->reload();
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().code, thing.code);
    EXPECT_EQ(live->current(), good);
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.errors.clear();
    }
    fs::remove_all(file);
    write_by_rename(file, "[s]\nv = " + std::to_string(++version) + "\n");
    EXPECT_TRUE(eventually(*live, "s", "v", std::to_string(version)));
  }
}

// Writes that never leave the file quiet for the debounce still publish whole versions,
// within max_delay of each other.
TEST_P(LiveWatch, AStreamOfWritesStillPublishes) {
  const bool polling = GetParam();
  // Polling cannot tell a half-written file from a whole one: it is shown only writers
  // that replace the file by rename.
  for (const bool in_place : {false, true}) {
    if (polling && in_place) continue;
    SCOPED_TRACE(in_place ? "in place" : "by rename");
    TempDir dir;
    const fs::path file = dir.path() / "app.ini";
    write_in_place(file, version_text(0, false));
    LiveOptions o;
    o.polling = polling;
    o.max_delay = 300ms;
    auto live = LiveConfig::open(file, o).value();
    std::atomic<int> whole{0}, torn{0};
    live->subscribe(
        [&](const LiveConfig::Snapshot&, const LiveConfig::Snapshot& current, const std::vector<CPChange>&) {
          const int v = version_of(current);
          ++(v >= 0 && current->text() == version_text(v, false) ? whole : torn);
        });
    live->watch();
    // Every write comes sooner than both the debounce and the polling interval allow.
    const auto gap = polling ? 50ms : 10ms;
    for (int v = 1; v * gap < 2500ms; ++v) {
      if (in_place) {
        write_in_place(file, version_text(v, false));
      } else {
        write_by_rename(file, version_text(v, false));
      }
      std::this_thread::sleep_for(gap);
    }
    const int during = whole.load();
    live.reset();
    EXPECT_GE(during, 2) << "versions published while the writes went on";
    EXPECT_EQ(torn, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LiveWatch, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Polling" : "Notified";
                         });

}  // namespace
