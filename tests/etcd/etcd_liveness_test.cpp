// The etcd client against members that stop answering (SIGSTOP), TLS mistakes, plain http
// with a user, and compactions that overtake a paged read.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "etcd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace varnelle;
using namespace varnelle::etcd;
using etcd_test::Cluster;
using etcd_test::eventually;
using Clock = std::chrono::steady_clock;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A follower of the cluster (not the leader), or -1.
int follower(const Cluster& cluster) {
  const int leader = cluster.leader();
  if (leader < 0) return -1;
  return (leader + 1) % cluster.size();
}

// The client options of the cluster with member `first` tried first.
ClientOptions starting_at(const Cluster& cluster, int first) {
  ClientOptions o = cluster.client_options();
  std::rotate(o.endpoints.begin(), o.endpoints.begin() + first, o.endpoints.end());
  return o;
}

TEST(EtcdLiveness, AWatchLeavesAStoppedMemberWithinItsBoundAndFollowsTheNext) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({.members = 3, .cert_dir = {}, .extra_args = {}});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const int stopped = follower(*cluster);
  ASSERT_GE(stopped, 0);
  ClientOptions o = starting_at(*cluster, stopped);
  o.watch_quiet_timeout = 2000ms;
  o.first_byte_timeout = 1000ms;
  const Client client = Client::connect(o).value();
  ASSERT_TRUE(client.put("/w/s/v", "1"));  // answered by the first endpoint: the watch starts there
  std::mutex mutex;
  std::vector<Error> errors;
  WatchOptions w;
  w.max_retry_interval = 200ms;
  w.on_error = [&](const Error& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e);
  };
  auto live = LivePrefix::open(client, Layout{"/w", {}, {}}, w).value();
  live->watch();
  ASSERT_TRUE(client.put("/w/s/v", "2"));
  ASSERT_TRUE(eventually([&] { return get(live->current()->parser(), "s", "v") == "2"; }));

  // The documented bound is watch_quiet_timeout + first_byte_timeout (3 s here); the
  // margin over it is for a loaded machine, so that this guards against a stall (the watch
  // staying on the stopped member) rather than timing the move.
  const auto bound = o.watch_quiet_timeout + o.first_byte_timeout;
  const auto margin = 10000ms;
  cluster->pause(stopped, true);
  const Clock::time_point at = Clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !errors.empty();
      },
      bound + margin + 1000ms));
  const auto noticed = Clock::now() - at;
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors[0].kind, Error::Kind::unavailable);
    EXPECT_TRUE(contains(errors[0].message, cluster->endpoint(stopped))) << errors[0].message;
    EXPECT_TRUE(contains(errors[0].message, "watch_quiet_timeout")) << errors[0].message;
  }
  EXPECT_LT(noticed, bound + margin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count();
  // Writes through the two members that still answer reach the watch on another member.
  const Client others = Client::connect(starting_at(*cluster, (stopped + 1) % 3)).value();
  ASSERT_TRUE(others.put("/w/s/v", "3"));
  EXPECT_TRUE(eventually([&] { return get(live->current()->parser(), "s", "v") == "3"; }));
  live->stop();
  cluster->pause(stopped, false);
}

TEST(EtcdLiveness, ARequestLeavesAStoppedFirstEndpointAfterTheFirstByteDeadline) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({.members = 3, .cert_dir = {}, .extra_args = {}});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const int stopped = follower(*cluster);
  ASSERT_GE(stopped, 0);
  ClientOptions o = starting_at(*cluster, stopped);
  o.first_byte_timeout = 500ms;
  o.request_timeout = 30000ms;  // never reached: the first-byte deadline moves on first
  const Client client = Client::connect(o).value();
  ASSERT_TRUE(client.put("/g/s/v", "1"));  // a pooled connection to the member, kept open
  // The bound: a connect and a first byte at most first_byte_timeout each on the stopped
  // member, then the next one's answer; the margin is for a loaded machine, and keeps the
  // guard well below request_timeout, which it tells apart.
  const auto bound = 2 * o.first_byte_timeout + 10000ms;
  cluster->pause(stopped, true);
  for (int round = 0; round < 2; ++round) {  // a new connection, then with the next member preferred
    const Clock::time_point at = Clock::now();
    auto r = client.range_prefix("/g/");
    const auto took = Clock::now() - at;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kvs.size(), 1U);
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  }
  // With every member stopped the error says why, naming the deadline.
  for (int i = 0; i < 3; ++i) cluster->pause(i, true);
  auto none = client.range_prefix("/g/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Error::Kind::unavailable);
  EXPECT_TRUE(contains(none.error().message, "first_byte_timeout")) << none.error().message;
  for (int i = 0; i < 3; ++i) cluster->pause(i, false);
}

TEST(EtcdLiveness, PlainHttpWithAUserIsRefusedOffLoopbackUnlessAllowed) {
  struct Case {
    std::string endpoint;
    std::string user;
    bool insecure_plaintext;
    bool refused;
  };
  for (const Case& c : {
           Case{"http://10.0.0.1:2379", "app", false, true},
           Case{"http://etcd.example:2379", "app", false, true},
           Case{"http://10.0.0.1:2379", "app", true, false},
           Case{"http://10.0.0.1:2379", "", false, false},
           Case{"https://10.0.0.1:2379", "app", false, false},
           Case{"http://127.0.0.1:2379", "app", false, false},
           Case{"http://localhost:2379", "app", false, false},
           Case{"http://[::1]:2379", "app", false, false},
       }) {
    SCOPED_TRACE(c.endpoint + " " + c.user);
    ClientOptions o;
    o.endpoints = {"https://10.0.0.2:2379", c.endpoint};
    o.user = c.user;
    o.password = c.user.empty() ? "" : "pw-S3cret";
    o.insecure_plaintext = c.insecure_plaintext;
    auto r = Client::connect(o);
    ASSERT_EQ(!r, c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(r.error().kind, Error::Kind::options);
    EXPECT_EQ(r.error().message, "endpoint 2 '" + c.endpoint +
                                     "' is plain http: with a user, the password and every token would cross "
                                     "the network in clear; use https://, or allow plain http with "
                                     "insecure_plaintext");
  }
  for (std::chrono::milliseconds ClientOptions::*timeout :
       {&ClientOptions::connect_timeout, &ClientOptions::first_byte_timeout, &ClientOptions::request_timeout,
        &ClientOptions::watch_quiet_timeout}) {
    ClientOptions o;
    o.endpoints = {"http://127.0.0.1:2379"};
    o.*timeout = 0ms;
    auto r = Client::connect(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::options);
  }
}

TEST(EtcdLiveness, TlsMistakesAreReportedAsWhatTheyAre) {
  SKIP_WITHOUT_ETCD();
  if (!etcd_test::find_program("openssl")) GTEST_SKIP() << "openssl is not installed: skipping";
  etcd_test::TempTree certs;
  ASSERT_TRUE(etcd_test::make_certificates(certs.path()));
  auto cluster = Cluster::start({.members = 1, .cert_dir = certs.path(), .extra_args = {}});
  ASSERT_TRUE(cluster) << "etcd did not start";

  struct Case {
    const char* what;
    ClientOptions options;
    Error::Tls tls;
    std::string words;
  };
  auto wrong_ca = cluster->client_options();
  wrong_ca.ca_file = certs.path() / "other.crt";
  auto missing_ca = cluster->client_options();
  missing_ca.ca_file = certs.path() / "absent.crt";
  auto no_cert = cluster->client_options();
  no_cert.cert_file.clear();
  no_cert.key_file.clear();
  const Case cases[] = {
      {"wrong CA", wrong_ca, Error::Tls::certificate, "not signed by a CA this client trusts"},
      {"CA file missing", missing_ca, Error::Tls::ca_file, "the CA file cannot be read"},
      {"no client certificate", no_cert, Error::Tls::client_certificate, "client certificate"},
      {"wrong host name", cluster->client_options(), Error::Tls::host_name, "not for this host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tls == Error::Tls::host_name) {
      // The member reads its certificate at each handshake: one of the same CA and key,
      // for another host only.
      ASSERT_EQ(
          etcd_test::run_shell("cd '" + certs.path().string() +
                               "' && printf 'subjectAltName=DNS:elsewhere.example\\n' > other-san.ext && "
                               "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                               "-out server.crt -days 2 -extfile other-san.ext >/dev/null 2>&1"),
          0);
    }
    auto r = Client::connect(c.options).value().range_prefix("/t/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::unavailable);
    ASSERT_TRUE(r.error().tls) << r.error().message;
    EXPECT_EQ(*r.error().tls, c.tls) << r.error().message;
    EXPECT_TRUE(contains(r.error().message, "no etcd member could be reached over TLS")) << r.error().message;
    EXPECT_TRUE(contains(r.error().message, c.words)) << r.error().message;
  }
  // A member that is merely down is no TLS mistake.
  auto down = cluster->client_options();
  cluster->kill(0);
  auto r = Client::connect(down).value().range_prefix("/t/");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().tls) << r.error().message;
}

TEST(EtcdLiveness, APagedReadOvertakenByACompactionStartsOverAtTheNewestRevision) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  ClientOptions o = cluster->client_options();
  o.page_size = 10;
  const Client client = Client::connect(o).value();
  std::vector<Write> batch;
  for (int i = 0; i < 2000; ++i) {
    batch.push_back(Write{"/c/s/k" + std::to_string(10000 + i), std::to_string(i), false});
    if (batch.size() == 100) {
      ASSERT_TRUE(client.transact({}, batch));
      batch.clear();
    }
  }
  const Layout layout{"/c", {}, {}};
  // Once the read has taken a few pages, another writer writes and compacts past it.
  const Client writer = cluster->client();
  const std::size_t before = client.requests();
  std::atomic<bool> compacted{false};
  std::thread compactor([&] {
    while (client.requests() < before + 5) std::this_thread::yield();
    auto at = writer.put("/c/s/k10000", "changed");
    if (at && writer.compact(*at)) compacted = true;
  });
  auto read = Snapshot::read(client, layout);
  compactor.join();
  ASSERT_TRUE(compacted);
  ASSERT_TRUE(read) << read.error().message;
  // It started over: more pages than one pass takes, at the revision of the change.
  EXPECT_GT(client.requests() - before, 201U);
  EXPECT_EQ(get(read->parser(), "s", "k10000").value(), "changed");
  EXPECT_EQ(read->kvs().size(), 2000U);

  // Compacted past again and again, it gives up after the documented number of restarts.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      auto at = writer.put("/c/s/k10001", "churn");
      if (at) (void)writer.compact(*at);
      std::this_thread::sleep_for(5ms);
    }
  });
  ClientOptions tiny = o;
  tiny.page_size = 1;
  auto churned = Snapshot::read(Client::connect(tiny).value(), layout);
  done = true;
  churn.join();
  ASSERT_FALSE(churned);
  EXPECT_EQ(churned.error().kind, Error::Kind::compacted);
  EXPECT_TRUE(contains(churned.error().message, "4 times")) << churned.error().message;
}

}  // namespace
