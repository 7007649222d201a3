// Versioned publication against a real three-member cluster: any size published
// atomically, a lost answer recognised, history, rollback, foreign keys and stacked prefixes.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <varnelle/layers.hpp>

#include <gtest/gtest.h>

#include "etcd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace varnelle;
using namespace varnelle::etcd;
using etcd_test::Cluster;

ConfigParser config_of(std::size_t options, std::string_view value) {
  std::string text;
  for (std::size_t s = 0; s < options / 100; ++s) {
    text += "[s" + std::to_string(s) + "]\n";
    for (std::size_t o = 0; o < 100; ++o) text += "o" + std::to_string(o) + " = " + std::string(value) + "\n";
  }
  return readstring(emptyCP(), text).value();
}

std::unique_ptr<Cluster> three() {
  Cluster::Options o;
  o.members = 3;
  return Cluster::start(o);
}

// The one value every option of the snapshot holds, "" for none, "mixed" for a mix.
std::string uniform_value(const ConfigParser& p) {
  std::string seen;
  for (const auto& [section, options] : p.content) {
    for (const auto& [name, value] : options) {
      if (seen.empty()) seen = value;
      if (value != seen) return "mixed";
    }
  }
  return seen;
}

TEST(EtcdPublish, TenThousandOptionsPublishAtomicallyForAReaderBeside) {
  SKIP_WITHOUT_ETCD();
  auto cluster = three();
  ASSERT_TRUE(cluster) << "etcd did not start";
  ClientOptions one;
  one.endpoints = {cluster->endpoint(0)};
  const Client writer = Client::connect(one).value();
  one.endpoints = {cluster->endpoint(1)};
  const Client reader = Client::connect(one).value();
  const Layout layout{"/big", {}, {}};
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mixes{0}, short_reads{0};
  std::thread loop([&] {
    while (!done) {
      EtcdResult<Snapshot> s = Snapshot::read(reader, layout);
      if (!s) continue;
      ++reads;
      const std::string v = uniform_value(s->parser());
      std::size_t n = 0;
      for (const auto& [section, options] : s->parser().content) n += options.size();
      if (v == "mixed") ++mixes;
      if (!v.empty() && n != 10000) ++short_reads;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EtcdResult<Published> first =
      publish_version(writer, layout, Snapshot::read(writer, layout).value(), config_of(10000, "a"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->version, 1);
  EXPECT_GE(first->transactions, 10000u / 128 + 1);  // no transaction over etcd's 128 operations
  EtcdResult<Published> second =
      publish_version(writer, layout, Snapshot::read(writer, layout).value(), config_of(10000, "b"));
  ASSERT_TRUE(second) << second.error().message;
  done = true;
  loop.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixes.load(), 0);
  EXPECT_EQ(short_reads.load(), 0);
  const Snapshot now = Snapshot::read(writer, layout).value();
  EXPECT_EQ(now.version(), 2);
  EXPECT_EQ(uniform_value(now.parser()), "b");
  std::printf("a first push of 10000 options took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 60s);  // a hang guard only
}

// Forwards loopback connections to `target`, and drops the answer to the `drop_nth`
// transaction request (counted from 1) after the request reached etcd.
class DroppingProxy {
 public:
  DroppingProxy(int target_port, int drop_nth) : target_(target_port), drop_nth_(drop_nth) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~DroppingProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (std::thread& t : pumps_) t.join();
  }
  int port() const { return port_; }
  int dropped() const { return dropped_; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }
  void pump(int client) {
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(up);
      return;
    }
    bool dropping = false;
    char buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        if (std::string_view(buf, static_cast<std::size_t>(n)).find("POST /v3/kv/txn") !=
                std::string_view::npos &&
            ++txns_ == drop_nth_)
          dropping = true;
        if (::write(up, buf, static_cast<std::size_t>(n)) != n) break;
      }
      if (fds[1].revents) {
        const ssize_t n = ::read(up, buf, sizeof buf);
        if (n <= 0) break;
        if (dropping) {  // etcd has answered: the request was applied; the answer is lost
          ++dropped_;
          break;
        }
        if (::write(client, buf, static_cast<std::size_t>(n)) != n) break;
      }
    }
    ::close(client);
    ::close(up);
  }
  int target_;
  int drop_nth_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> txns_{0}, dropped_{0};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

TEST(EtcdPublish, APushWhoseAnswerIsLostReportsSuccess) {
  SKIP_WITHOUT_ETCD();
  auto cluster = three();
  ASSERT_TRUE(cluster) << "etcd did not start";
  const int member_port = std::stoi(cluster->endpoint(0).substr(cluster->endpoint(0).rfind(':') + 1));
  // One transaction of keys, then the switch: the switch's answer is the one lost.
  DroppingProxy proxy(member_port, 2);
  ClientOptions o;
  o.endpoints = {"http://127.0.0.1:" + std::to_string(proxy.port()), cluster->endpoint(1)};
  const Client client = Client::connect(o).value();
  const Layout layout{"/lost", {}, {}};
  const ConfigParser desired = readstring(emptyCP(), "[web]\nport = 80\n").value();
  EtcdResult<Published> pushed =
      publish_version(client, layout, Snapshot::read(client, layout).value(), desired);
  EXPECT_EQ(proxy.dropped(), 1);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->version, 1);
  const Snapshot now = Snapshot::read(client, layout).value();
  EXPECT_EQ(now.version(), 1);
  EXPECT_EQ(now.revision(), pushed->revision);
  EXPECT_EQ(get(now.parser(), "web", "port").value_or(""), "80");
}

TEST(EtcdPublish, AnOlderLayoutPushWhoseAnswerIsLostReportsSuccess) {
  SKIP_WITHOUT_ETCD();
  auto cluster = three();
  ASSERT_TRUE(cluster) << "etcd did not start";
  const int member_port = std::stoi(cluster->endpoint(0).substr(cluster->endpoint(0).rfind(':') + 1));
  DroppingProxy proxy(member_port, 1);  // its one transaction
  ClientOptions o;
  o.endpoints = {"http://127.0.0.1:" + std::to_string(proxy.port()), cluster->endpoint(1)};
  const Client client = Client::connect(o).value();
  const Layout layout{"/lost-keys", {}, {}};
  const Snapshot read = Snapshot::read(client, layout).value();
  EtcdResult<std::int64_t> pushed = publish(
      client, layout, plan_publication(layout, read, readstring(emptyCP(), "[web]\nport = 80\n").value()));
  EXPECT_EQ(proxy.dropped(), 1);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(get(Snapshot::read(client, layout).value().parser(), "web", "port").value_or(""), "80");
}

TEST(EtcdPublish, HistoryRollbackAndAVersionMissingAKey) {
  SKIP_WITHOUT_ETCD();
  auto cluster = three();
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  const Layout layout{"/h", {}, {}};
  PublishOptions o;
  o.keep = 2;
  o.who = "ops@test";
  std::int64_t switched = 0;
  for (const char* port : {"1", "2", "3"}) {
    const ConfigParser p = readstring(emptyCP(), std::string("[web]\nport = ") + port + "\n").value();
    EtcdResult<Published> pushed =
        publish_version(client, layout, Snapshot::read(client, layout).value(), p, o);
    ASSERT_TRUE(pushed);
    switched = pushed->revision;
  }
  // Nothing changes: nothing is written.
  const Snapshot three_now = Snapshot::read(client, layout).value();
  EtcdResult<Published> same = publish_version(client, layout, three_now, three_now.keys_parser(), o);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->transactions, 0u);
  EXPECT_EQ(same->version, 3);

  std::vector<VersionInfo> kept = history(client, layout).value();
  ASSERT_EQ(kept.size(), 2u);  // version 1 went with keep 2
  EXPECT_EQ(kept[0].version, 2);
  EXPECT_EQ(kept[1].version, 3);
  EXPECT_EQ(kept[1].who, "ops@test");
  EXPECT_EQ(kept[1].summary, "+0 -0 ~1 ([web] port)");
  EXPECT_EQ(kept[1].revision, switched);
  EXPECT_FALSE(Snapshot::read_version(client, layout, 1));
  EXPECT_EQ(get(Snapshot::read_version(client, layout, 2).value().parser(), "web", "port").value_or(""), "2");

  EtcdResult<Published> back = rollback(client, layout, 2, o);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->version, 4);
  const Snapshot four = Snapshot::read(client, layout).value();
  EXPECT_EQ(four.version(), 4);
  EXPECT_EQ(get(four.parser(), "web", "port").value_or(""), "2");
  EXPECT_TRUE(history(client, layout).value().back().summary.starts_with("rollback to 2: "));
  // Version 2's keys are shared by version 4: trimming version 2 leaves them.
  EXPECT_TRUE(publish_version(client, layout, four, readstring(emptyCP(), "[web]\nport = 5\n").value(), o));
  EXPECT_TRUE(rollback(client, layout, 4, o));
  EXPECT_EQ(get(Snapshot::read(client, layout).value().parser(), "web", "port").value_or(""), "2");
  EXPECT_FALSE(rollback(client, layout, 1, o));

  // Another writer deletes a key of the current version: a reader says so.
  const Snapshot current = Snapshot::read(client, layout).value();
  Text victim;
  for (const KeyValue& kv : current.kvs()) {
    if (kv.key.ends_with("/web/port")) victim = kv.key;
  }
  ASSERT_FALSE(victim.empty());
  ASSERT_TRUE(client.remove(victim));
  EtcdResult<Snapshot> broken = Snapshot::read(client, layout);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Error::Kind::layout);
  EXPECT_NE(broken.error().message.find("incomplete"), std::string::npos) << broken.error().message;
}

TEST(EtcdPublish, ForeignKeysAreSkippedAndPrefixesStack) {
  SKIP_WITHOUT_ETCD();
  auto cluster = three();
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  // The 0.2.0 layout with a key of no known shape: one warning, the rest read.
  ASSERT_TRUE(client.put("/old/web/port", "80"));
  ASSERT_TRUE(client.put("/old/hosts/h1/server/port", "9"));
  EXPECT_FALSE(Snapshot::read(client, Layout{"/old", {}, {}}));
  const Snapshot old = Snapshot::read(client, Layout{"/old", {}, {}, true}).value();
  EXPECT_EQ(get(old.parser(), "web", "port").value_or(""), "80");
  ASSERT_EQ(old.warnings().size(), 1u);
  EXPECT_NE(old.warnings()[0].find("/old/hosts/h1/server/port"), std::string::npos);

  // A fleet prefix with a host's prefix nested under it, both versioned, stacked.
  const Layout fleet{"/fleet", {}, {}};
  const Layout host{"/fleet/hosts/h1", {}, {}};
  ASSERT_TRUE(publish_version(client, fleet, Snapshot::read(client, fleet).value(),
                              readstring(emptyCP(), "[server]\nport = 80\nhost = all\n").value()));
  ASSERT_TRUE(publish_version(client, host, Snapshot::read(client, host).value(),
                              readstring(emptyCP(), "[server]\nport = 8080\n").value()));
  auto stack = Layers::build({Source::external(std::make_shared<PrefixSource>(client, fleet)),
                              Source::external(std::make_shared<PrefixSource>(client, host))});
  ASSERT_TRUE(stack) << to_string(stack.error());
  EXPECT_EQ(get(stack->parser(), "server", "port").value_or(""), "8080");
  EXPECT_EQ(get(stack->parser(), "server", "host").value_or(""), "all");
  // The migration from the 0.2.0 layout: one push, the old keys gone, the foreign one kept.
  const Layout migrating{"/old", {}, {}, true};
  const Snapshot before = Snapshot::read(client, migrating).value();
  ASSERT_TRUE(publish_version(client, migrating, before, before.keys_parser()));
  const Snapshot after = Snapshot::read(client, migrating).value();
  EXPECT_EQ(after.version(), 1);
  EXPECT_EQ(get(after.parser(), "web", "port").value_or(""), "80");
  const RangeResult left = client.range_prefix("/old/web/").value();
  EXPECT_TRUE(left.kvs.empty());
}

TEST(EtcdPublish, TheLoserOfTwoPushesWritesNothingAndAWatcherFollowsTheWinner) {
  SKIP_WITHOUT_ETCD();
  auto cluster = three();
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  const Layout layout{"/race", {}, {}};
  auto live = LivePrefix::open(client, layout).value();
  live->watch();
  const Snapshot empty = Snapshot::read(client, layout).value();
  ASSERT_TRUE(publish_version(client, layout, empty, config_of(300, "won")));
  EtcdResult<Published> lost = publish_version(client, layout, empty, config_of(300, "lost"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, Error::Kind::conflict);
  // The loser's keys are gone again: only the winner's version and its head remain.
  const RangeResult all = client.range_prefix("/race/.versions/").value();
  EXPECT_EQ(all.kvs.size(), 300u);
  EXPECT_TRUE(etcd_test::eventually([&] { return live->current()->version() == 1; }));
  EXPECT_EQ(uniform_value(live->current()->parser()), "won");
  // A second version, over several transactions, reaches the watcher whole.
  ASSERT_TRUE(
      publish_version(client, layout, Snapshot::read(client, layout).value(), config_of(300, "next")));
  EXPECT_TRUE(etcd_test::eventually([&] { return live->current()->version() == 2; }));
  EXPECT_EQ(uniform_value(live->current()->parser()), "next");
  live->stop();
}

// A read of a versioned prefix takes the head and that version's keys, at the head's
// revision, never the other kept versions nor the history; a watcher resumed between a
// version's keys and its switch still follows the switch whole.
TEST(EtcdPublish, AVersionedReadTakesOnlyTheHeadsVersion) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  ClientOptions small = cluster->client_options();
  small.page_size = 50;
  const Client client = Client::connect(small).value();
  const Layout layout{"/v", {}, {}};
  std::vector<std::int64_t> switched;
  for (int v = 1; v <= 6; ++v) {
    // publish_config's default on a new prefix is the versioned layout.
    EtcdResult<Published> pushed = publish_config(client, layout, Snapshot::read(client, layout).value(),
                                                  config_of(200, "v" + std::to_string(v)));
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(pushed->version, v);
    switched.push_back(pushed->revision);
  }
  const Snapshot now = Snapshot::read(client, layout).value();
  EXPECT_EQ(uniform_value(now.parser()), "v6");
  EXPECT_EQ(now.kvs().size(), 201u);  // the head and its version's 200 keys
  // One page up to the head, then four of the version's keys (five versions of 200 keys are kept).
  EXPECT_EQ(now.requests(), 5u);
  EXPECT_EQ(uniform_value(Snapshot::read(client, layout, switched[3]).value().parser()), "v4");
  // A kept version: its history key, then its keys.
  const Snapshot kept = Snapshot::read_version(client, layout, 3).value();
  EXPECT_EQ(uniform_value(kept.parser()), "v3");
  EXPECT_EQ(kept.version(), 3);
  EXPECT_EQ(kept.requests(), 5u);

  // Resumed from a read just before the sixth switch (its keys all written by then).
  const Snapshot before = Snapshot::read(client, layout, switched[5] - 1).value();
  ASSERT_EQ(before.version(), 5);
  std::atomic<int> errors{0};
  WatchOptions o;
  o.on_error = [&](const Error&) { ++errors; };
  auto live = LivePrefix::resume(client, layout, before, o);
  live->watch();
  EXPECT_TRUE(etcd_test::eventually([&] { return live->current()->version() == 6; }));
  EXPECT_EQ(uniform_value(live->current()->parser()), "v6");
  // A later switch, too.
  ASSERT_TRUE(publish_config(client, layout, now, config_of(200, "v7")));
  EXPECT_TRUE(etcd_test::eventually([&] { return live->current()->version() == 7; }));
  EXPECT_EQ(uniform_value(live->current()->parser()), "v7");
  live->stop();
  EXPECT_EQ(errors.load(), 0);
}

// publish_config's choice of layout, and the older layout's read of one request.
TEST(EtcdPublish, PublishConfigKeepsThePrefixsLayout) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  const ConfigParser one = readstring(emptyCP(), "[web]\nport = 1\n").value();
  const ConfigParser two = readstring(emptyCP(), "[web]\nport = 2\n").value();
  const Layout keys{"/k", {}, {}};
  PublishOptions forced;
  forced.layout = PublishLayout::keys;
  EtcdResult<Published> first =
      publish_config(client, keys, Snapshot::read(client, keys).value(), one, forced);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->version, 0);
  EXPECT_EQ(first->transactions, 1u);
  const Snapshot old = Snapshot::read(client, keys).value();
  EXPECT_EQ(old.requests(), 1u);
  EXPECT_EQ(chosen_layout(keys, old, PublishLayout::automatic), PublishLayout::keys);
  ASSERT_TRUE(publish_config(client, keys, old, two));
  const Snapshot still = Snapshot::read(client, keys).value();
  EXPECT_EQ(still.version(), 0);
  EXPECT_EQ(get(still.parser(), "web", "port").value_or(""), "2");
  EXPECT_EQ(chosen_layout(keys, still, PublishLayout::versions), PublishLayout::versions);

  // A prefix holding only a nested prefix's key holds neither layout.
  const Layout fleet{"/f", {}, {}, true};
  ASSERT_TRUE(client.put("/f/hosts/h1/web/port", "9"));
  const Snapshot foreign = Snapshot::read(client, fleet).value();
  EXPECT_EQ(chosen_layout(fleet, foreign, PublishLayout::automatic), PublishLayout::versions);
  ASSERT_TRUE(publish_config(client, fleet, foreign, one));
  const Snapshot versioned = Snapshot::read(client, fleet).value();
  EXPECT_EQ(versioned.version(), 1);
  EtcdResult<Published> refused = publish_config(client, fleet, versioned, two, forced);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::options);
  EXPECT_EQ(Snapshot::read(client, fleet).value().version(), 1);
}

}  // namespace
