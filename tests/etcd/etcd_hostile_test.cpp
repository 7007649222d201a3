// The client against a server that poses as etcd's gateway and answers in hostile ways
// (tests/etcd/hostile_etcd.py, one way per scenario): every such answer ends in a clear
// error, soon, with nothing of it taken in.
// SPDX-License-Identifier: MIT
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include <gtest/gtest.h>

#include "etcd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace varnelle;
using namespace varnelle::etcd;
using etcd_test::eventually;

// hostile_etcd.py running one scenario on a free port, killed at the end of the scope.
class HostileServer {
 public:
  explicit HostileServer(const std::string& scenario, const std::string& password = "") {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", HOSTILE_SERVER, scenario.c_str(), password.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The server prints its port once it listens.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~HostileServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  [[nodiscard]] bool started() const { return port_ > 0; }
  [[nodiscard]] ClientOptions options() const {
    ClientOptions o;
    o.endpoints = {"http://127.0.0.1:" + std::to_string(port_)};
    o.connect_timeout = 1000ms;
    o.request_timeout = 5000ms;  // the hang guard: an error that is not the cap's is a failure
    return o;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

#define START_SERVER(name, ...)                                                        \
  if (!etcd_test::find_program("python3")) GTEST_SKIP() << "python3 is not installed"; \
  HostileServer name(__VA_ARGS__);                                                     \
  ASSERT_TRUE(name.started())

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(EtcdHostile, AnswersPastTheCapAreCutOff) {
  struct Case {
    const char* scenario;
    std::size_t cap;
  };
  for (const Case c : {Case{"huge_length", 0}, Case{"huge_length", 1 << 20}, Case{"endless_chunked", 0},
                       Case{"endless_chunked", 1 << 20}}) {
    SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.cap));
    START_SERVER(server, c.scenario);
    ClientOptions options = server.options();
    if (c.cap) options.max_response_bytes = c.cap;
    const Client client = Client::connect(options).value();
    const EtcdResult<RangeResult> range = client.range_prefix("/app/");
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().kind, Error::Kind::protocol) << range.error().message;
    EXPECT_TRUE(contains(range.error().message, "exceeds max_response_bytes (" +
                                                    std::to_string(options.max_response_bytes) + " bytes)"))
        << range.error().message;
    EXPECT_EQ(client.requests(), 1u);  // the same answer is not asked of the next member
  }
}

TEST(EtcdHostile, PagesMustAdvanceStayWithinTheirLimitAndEnd) {
  struct Case {
    const char* scenario;
    const char* error;
  };
  const Case cases[] = {
      {"more_forever", "exceed max_range_bytes (1048576 bytes)"},
      {"not_advancing", "do not advance"},
      {"too_many", "a page of 101 keys, more than the 100 asked for"},
      {"outside", "past the end of the range"},
      {"empty_more", "holds no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    START_SERVER(server, c.scenario);
    ClientOptions options = server.options();
    options.page_size = 100;
    options.max_range_bytes = 1 << 20;
    const Client client = Client::connect(options).value();
    const EtcdResult<RangeResult> range = client.range_prefix("/app/");
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().kind, Error::Kind::protocol);
    EXPECT_TRUE(contains(range.error().message, c.error)) << range.error().message;
    // Pages of 100 keys of 1 KB: the overall cap stops the endless pages within a few.
    EXPECT_LE(client.requests(), 10u);
  }
}

TEST(EtcdHostile, RevisionsOutOfRangeAreRefused) {
  for (const char* scenario :
       {"revision_max", "revision_negative", "kv_revision_negative", "kv_revision_future"}) {
    SCOPED_TRACE(scenario);
    START_SERVER(server, scenario);
    const Client client = Client::connect(server.options()).value();
    const EtcdResult<Snapshot> read = Snapshot::read(client, Layout{"/app", {}, {}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Error::Kind::protocol);
    EXPECT_TRUE(contains(read.error().message, "revision")) << read.error().message;
  }

  // Revisions no store can give, in snapshots built by hand: publishing or watching from
  // them is an error, not a revision past INT64_MAX.
  START_SERVER(server, "good");
  const Client client = Client::connect(server.options()).value();
  const Layout layout{"/app", {}, {}};
  ConfigParser desired = emptyCP();
  desired = set(add_section(desired, "s").value(), "s", "a", "2").value();
  for (const std::int64_t revision : {std::int64_t{INT64_MAX}, std::int64_t{-1}}) {
    const Snapshot at = Snapshot::build(layout, {}, revision).value();
    const EtcdResult<std::int64_t> published = publish(client, layout, plan_publication(layout, at, desired));
    ASSERT_FALSE(published);
    EXPECT_TRUE(contains(published.error().message, std::to_string(revision))) << published.error().message;

    std::mutex mutex;
    std::vector<Error> errors;
    WatchOptions options;
    options.on_error = [&](const Error& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    };
    auto live = LivePrefix::resume(client, layout, at, options);
    live->watch();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !errors.empty();
    }));
    live->stop();
    EXPECT_EQ(errors[0].kind, Error::Kind::protocol);
    EXPECT_TRUE(contains(errors[0].message, "cannot watch after revision " + std::to_string(revision)))
        << errors[0].message;
    EXPECT_EQ(live->current()->revision(), revision);
  }
}

// A LivePrefix over a hostile server's watch, with what it reported and published.
struct Watched {
  std::mutex mutex;
  std::vector<Error> errors;
  int swaps = 0;
  std::unique_ptr<LivePrefix> live;

  explicit Watched(const Client& client) {
    WatchOptions options;
    options.on_error = [this](const Error& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    };
    auto opened = LivePrefix::open(client, Layout{"/app", {}, {}}, options);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return;
    live = std::move(*opened);
    live->subscribe(
        [this](const LivePrefix::Snapshot&, const LivePrefix::Snapshot&, const std::vector<CPChange>&) {
          std::lock_guard lock(mutex);
          ++swaps;
        });
    live->watch();
  }
  // The first error reported, waited for.
  std::optional<Error> first_error() {
    if (!eventually([&] {
          std::lock_guard lock(mutex);
          return !errors.empty();
        })) {
      return std::nullopt;
    }
    std::lock_guard lock(mutex);
    return errors.front();
  }
};

TEST(EtcdHostile, AWatchMessageWithABadEventPublishesNothingOfIt) {
  struct Case {
    const char* scenario;
    const char* error;
  };
  for (const Case c :
       {Case{"watch_bad_second", "event 2 of a watch message has a key or value that is not base64"},
        Case{"watch_revision_max", "event 1 of a watch message has a modification revision"}}) {
    SCOPED_TRACE(c.scenario);
    START_SERVER(server, c.scenario);
    const Client client = Client::connect(server.options()).value();
    Watched watched(client);
    ASSERT_TRUE(watched.live);
    const std::optional<Error> error = watched.first_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Error::Kind::protocol);
    EXPECT_TRUE(contains(error->message, c.error)) << error->message;
    // Resuming meets the same message again: still nothing of it is taken.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(watched.mutex);
      return watched.errors.size() >= 2;
    }));
    watched.live->stop();
    const LivePrefix::Snapshot now = watched.live->current();
    EXPECT_EQ(now->revision(), 2);
    EXPECT_EQ(get(now->parser(), "s", "a").value_or(""), "1");
    EXPECT_FALSE(has_option(now->parser(), "s", "b"));
    EXPECT_EQ(watched.swaps, 0);
  }
}

TEST(EtcdHostile, AWatchLineWithoutEndIsBounded) {
  START_SERVER(server, "no_newline");
  ClientOptions options = server.options();
  options.max_response_bytes = 1 << 20;
  const Client client = Client::connect(options).value();
  Watched watched(client);
  ASSERT_TRUE(watched.live);
  const std::optional<Error> error = watched.first_error();
  ASSERT_TRUE(error);
  watched.live->stop();
  EXPECT_EQ(error->kind, Error::Kind::protocol);
  EXPECT_TRUE(contains(error->message, "exceeds max_response_bytes (1048576 bytes) in one message"))
      << error->message;
}

TEST(EtcdHostile, SecretsTheServerEchoesAreScrubbed) {
  const std::string password = "pw-\"Quoted\"-S3cret";
  const std::string token = "tok-Zq81secret";
  struct Case {
    const char* scenario;
    bool watch;
    Error::Kind kind;
  };
  const Case cases[] = {
      {"echo_password", false, Error::Kind::auth},
      {"echo_password_raw", false, Error::Kind::protocol},
      {"echo_token", false, Error::Kind::protocol},
      {"watch_echo_token", true, Error::Kind::protocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    START_SERVER(server, c.scenario, password);
    ClientOptions options = server.options();
    options.user = "app";
    options.password = password;
    const Client client = Client::connect(options).value();
    std::optional<Error> error;
    if (c.watch) {
      Watched watched(client);
      ASSERT_TRUE(watched.live);
      error = watched.first_error();
      watched.live->stop();
    } else if (EtcdResult<RangeResult> range = client.range_prefix("/app/"); !range) {
      error = range.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind) << error->message;
    EXPECT_TRUE(contains(error->message, "***")) << error->message;
    for (const std::string& secret :
         {password, std::string("pw-\\\"Quoted\\\"-S3cret"), token, std::string("S3cret")}) {
      EXPECT_FALSE(contains(error->message, secret)) << error->message;
    }
  }
}

}  // namespace
