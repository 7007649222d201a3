// The etcd library against real etcd members: snapshots, paging under concurrent writes,
// live watching through failures and compaction, guarded publication, TLS and users.
// SPDX-License-Identifier: MIT
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include <varnelle/layers.hpp>

#include <gtest/gtest.h>

#include "etcd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace varnelle;
using namespace varnelle::etcd;
using etcd_test::Cluster;
using etcd_test::eventually;

// Puts every pair in transactions of at most 100 writes (etcd allows 128 by default).
void put_all(const Client& client, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Write> batch;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    batch.push_back(Write{pairs[i].first, pairs[i].second, false});
    // A batch goes out when it is full or when the pairs run out: 250 pairs make transactions of
    // 100, 100 and 50, and an empty list sends nothing.
    if (batch.size() == 100 || i + 1 == pairs.size()) {
      // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
      ASSERT_TRUE(client.transact({}, batch));
      batch.clear();
    }
  }
}

// What subscribers saw, for the tests to wait on.
struct Seen {
  // Guards both vectors, which the callbacks fill while the test thread polls their sizes.
  std::mutex mutex;
  std::vector<std::vector<CPChange>> reloads;
  std::vector<Error> errors;

  WatchOptions options() {
    WatchOptions o;
    o.on_error = [this](const Error& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    };
    return o;
  }
  void attach(LivePrefix& live) {
    live.subscribe(
        [this](const LivePrefix::Snapshot&, const LivePrefix::Snapshot&, const std::vector<CPChange>& c) {
          std::lock_guard lock(mutex);
          reloads.push_back(c);
        });
  }
  std::size_t reload_count() {
    std::lock_guard lock(mutex);
    return reloads.size();
  }
  std::size_t error_count() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

std::string value_of(const LivePrefix& live, const std::string& section, const std::string& option) {
  return get(live.current()->parser(), section, option).value_or("<none>");
}

TEST(EtcdServer, ReadsPutsAndGuardedTransactions) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  const Layout layout{"/cfg", {}, {}};
  ASSERT_TRUE(client.put("/cfg/web/port", "80"));
  ASSERT_TRUE(client.put("/cfg/web/host", "h\n  indented"));
  ASSERT_TRUE(client.put("/cfgx/web/port", "not under /cfg/"));
  auto snapshot = Snapshot::read(client, layout);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(get(snapshot->parser(), "web", "port").value(), "80");
  EXPECT_EQ(get(snapshot->parser(), "web", "host").value(), "h\n  indented");
  EXPECT_EQ(snapshot->kvs().size(), 2u);
  EXPECT_EQ(snapshot->origin("web", "port")->text(), "etcd:/cfg/web/port@2");

  // An older revision reads as it was; a transaction whose comparison fails writes nothing.
  ASSERT_TRUE(client.put("/cfg/web/port", "81"));
  EXPECT_EQ(get(Snapshot::read(client, layout, 2).value().parser(), "web", "port").value_or(""), "80");
  const Compare stale{"/cfg/web/port", {}, Compare::Result::equal, 2};
  const Write w{"/cfg/web/port", "99", false};
  auto lost = client.transact(std::span(&stale, 1), std::span(&w, 1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, Error::Kind::conflict);
  EXPECT_EQ(get(Snapshot::read(client, layout).value().parser(), "web", "port").value(), "81");
  ASSERT_TRUE(client.remove("/cfg/web/port"));
  EXPECT_FALSE(has_option(Snapshot::read(client, layout).value().parser(), "web", "port"));
}

TEST(EtcdServer, PagedSnapshotOfTenThousandKeysHoldsOneRevisionWhileAnotherProcessWrites) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  std::vector<std::pair<std::string, std::string>> pairs;
  // Spreads the keys over 50 sections with 200 options each.
  for (int i = 0; i < 10000; ++i)
    pairs.emplace_back("/big/s" + std::to_string(i % 50) + "/o" + std::to_string(i), "0");
  put_all(cluster->client(), pairs);

  // Another process rewrites keys and adds new ones as fast as it can while we read.
  const etcd_test::Child writer([&] {
    // The client is made after the fork, so the two processes share no connection.
    auto c = Client::connect(cluster->client_options());
    // The loop has no exit of its own: the writer runs until its Child is destroyed at the end of
    // the test and kills it.
    for (int i = 0;; ++i) {
      (void)c->put("/big/s" + std::to_string(i % 50) + "/o" + std::to_string((i * 7919) % 10000),
                   std::to_string(i));
      (void)c->put("/big/new/n" + std::to_string(i), "x");
    }
  });
  auto options = cluster->client_options();
  // With at least 10000 keys, pages of 500 take 20 requests or more, which leaves the writer time
  // to change keys between two pages of one read.
  options.page_size = 500;
  const Client paged = Client::connect(options).value();
  std::vector<RangeResult> reads;
  for (int round = 0; round < 3; ++round) {
    auto r = paged.range_prefix("/big/");
    ASSERT_TRUE(r) << r.error().message;
    reads.push_back(std::move(*r));
    // The pause lets the writer move on, so that the three reads land on different revisions; the
    // last check of the test relies on it.
    std::this_thread::sleep_for(50ms);
  }

  for (const RangeResult& r : reads) {
    EXPECT_GE(r.requests, 20u);
    // The same revision read in one request is the truth the pages must match.
    auto one_page = cluster->client_options();
    // Larger than the number of keys expected here, so the comparison read fits in one request and
    // cannot itself be split by a write. The check on whole->requests confirms it.
    one_page.page_size = 100000;
    auto whole = Client::connect(one_page).value().range_prefix("/big/", r.revision);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->requests, 1u);
    EXPECT_EQ(r.kvs.size(), whole->kvs.size());
    EXPECT_TRUE(r.kvs == whole->kvs) << "pages mixed revisions at " << r.revision;
    // A key modified after the revision of the read would prove that a later page had looked at a
    // newer state.
    for (const KeyValue& kv : r.kvs) ASSERT_LE(kv.mod_revision, r.revision) << kv.key;
  }
  EXPECT_LT(reads.front().revision, reads.back().revision) << "the writer did not run during the reads";
}

TEST(EtcdServer, LiveSettlesABurstIntoOneReloadWithTheDiff) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  ASSERT_TRUE(client.put("/live/app.ini", "[web]\nport = 80\nhost = a\n"));
  Seen seen;
  WatchOptions options = seen.options();
  options.settle = 300ms;
  auto live = LivePrefix::open(client, Layout{"/live", "app.ini", {}}, options);
  ASSERT_TRUE(live) << live.error().message;
  seen.attach(**live);
  (*live)->watch();
  const std::int64_t first = (*live)->current()->revision();

  // Three writes well inside the settling time, the second in a transaction of two.
  ASSERT_TRUE(client.put("/live/web/port", "81"));
  const Write pair[] = {{"/live/web/host", "b", false}, {"/live/db/name", "x", false}};
  ASSERT_TRUE(client.transact({}, pair));
  ASSERT_TRUE(client.put("/live/web/port", "82"));
  ASSERT_TRUE(eventually([&] { return seen.reload_count() >= 1; }));
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(seen.reload_count(), 1u);
  const std::vector<CPChange> expected = {
      {CPChangeKind::SectionAdded, "db", "", std::nullopt, std::nullopt},
      {CPChangeKind::OptionAdded, "db", "name", std::nullopt, "x"},
      {CPChangeKind::OptionChanged, "web", "host", "a", "b"},
      {CPChangeKind::OptionChanged, "web", "port", "80", "82"},
  };
  EXPECT_EQ(seen.reloads[0], expected);
  EXPECT_EQ((*live)->current()->revision(), first + 3);
  EXPECT_EQ((*live)->current()->origin("web", "port")->text(),
            "etcd:/live/web/port@" + std::to_string(first + 3));

  // A delete of the key falls back to the text's value; a stray key keeps the last good
  // snapshot and reports the key.
  ASSERT_TRUE(client.remove("/live/web/port"));
  ASSERT_TRUE(eventually([&] { return value_of(**live, "web", "port") == "80"; }));
  ASSERT_TRUE(client.put("/live/stray", "?"));
  ASSERT_TRUE(eventually([&] { return seen.error_count() >= 1; }));
  EXPECT_EQ(seen.errors[0].kind, Error::Kind::layout);
  EXPECT_EQ(value_of(**live, "web", "host"), "b");
  ASSERT_TRUE(client.remove("/live/stray"));
  ASSERT_TRUE(client.put("/live/web/host", "c"));
  EXPECT_TRUE(eventually([&] { return value_of(**live, "web", "host") == "c"; }));
  (*live)->stop();
  EXPECT_FALSE((*live)->watching());
}

static_assert(Live<LivePrefix>);
static_assert(std::is_same_v<LivePrefix::Snapshot, std::shared_ptr<const Snapshot>>);

// The subscriber list LivePrefix shares with the file watchers: one watched change reaches
// each subscriber once, and one subscriber's throw goes to on_error while the next is
// still called.
TEST(EtcdServer, EachSubscriberSeesOneWatchedReloadOnce) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  ASSERT_TRUE(client.put("/one/s/v", "1"));
  Seen seen;
  auto live = LivePrefix::open(client, Layout{"/one", {}, {}}, seen.options());
  ASSERT_TRUE(live);
  (*live)->subscribe([](const LivePrefix::Snapshot&, const LivePrefix::Snapshot&,
                        const std::vector<CPChange>&) { throw std::runtime_error("first"); });
  seen.attach(**live);
  (*live)->watch();
  ASSERT_TRUE(client.put("/one/s/v", "2"));
  ASSERT_TRUE(eventually([&] { return seen.reload_count() >= 1; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(seen.reload_count(), 1u);
  EXPECT_EQ(seen.reloads[0], (std::vector<CPChange>{{CPChangeKind::OptionChanged, "s", "v", "1", "2"}}));
  ASSERT_EQ(seen.error_count(), 1u);
  EXPECT_EQ(seen.errors[0].kind, Error::Kind::subscriber);
  EXPECT_EQ(seen.errors[0].message, "a subscriber threw: first");
  (*live)->stop();
}

TEST(EtcdServer, CompactionPastTheWatchReadsThePrefixAgain) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  ASSERT_TRUE(client.put("/c/s/a", "1"));
  Seen seen;
  auto live = LivePrefix::open(client, Layout{"/c", {}, {}}, seen.options());
  ASSERT_TRUE(live);
  seen.attach(**live);
  // Changes made while nobody watches, then compacted away.
  ASSERT_TRUE(client.put("/c/s/a", "2"));
  ASSERT_TRUE(client.put("/c/s/b", "3"));
  const std::int64_t last = client.put("/c/other/x", "4").value();
  ASSERT_TRUE(client.compact(last));
  auto old = Snapshot::read(client, Layout{"/c", {}, {}}, 2);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, Error::Kind::compacted);

  (*live)->watch();
  ASSERT_TRUE(eventually([&] { return (*live)->current()->revision() == last; }));
  EXPECT_EQ(value_of(**live, "s", "a"), "2");
  EXPECT_EQ(value_of(**live, "s", "b"), "3");
  ASSERT_EQ(seen.reload_count(), 1u);
  EXPECT_EQ(seen.reloads[0].size(), 4u);  // a changed, b added, [other] and x added
  // And watching goes on from there.
  ASSERT_TRUE(client.put("/c/s/a", "5"));
  EXPECT_TRUE(eventually([&] { return value_of(**live, "s", "a") == "5"; }));
}

TEST(EtcdServer, NoMemberKeepsTheLastGoodSnapshotReportsAndResumes) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  ASSERT_TRUE(client.put("/r/s/v", "before"));
  Seen seen;
  WatchOptions options = seen.options();
  options.max_retry_interval = 200ms;
  auto live = LivePrefix::open(client, Layout{"/r", {}, {}}, options);
  ASSERT_TRUE(live);
  (*live)->watch();
  cluster->kill(0);
  ASSERT_TRUE(eventually([&] { return seen.error_count() >= 2; }));
  EXPECT_EQ(seen.errors[0].kind, Error::Kind::unavailable);
  EXPECT_EQ(value_of(**live, "s", "v"), "before");
  auto failed = (*live)->reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::unavailable);
  EXPECT_NE(failed.error().message.find(cluster->endpoint(0)), std::string::npos) << failed.error().message;

  ASSERT_TRUE(cluster->restart(0));
  ASSERT_TRUE(client.put("/r/s/v", "after"));
  EXPECT_TRUE(eventually([&] { return value_of(**live, "s", "v") == "after"; }));
}

TEST(EtcdServer, ThreeMembersKillingTheLeaderWhileWatching) {
  SKIP_WITHOUT_ETCD();
  // Three members need two for a majority, so the cluster can lose one and still elect a leader
  // and accept writes.
  auto cluster = Cluster::start({.members = 3, .cert_dir = {}, .extra_args = {}});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  ASSERT_TRUE(client.put("/k/s/v", "1"));
  Seen seen;
  auto live = LivePrefix::open(client, Layout{"/k", {}, {}}, seen.options());
  ASSERT_TRUE(live);
  seen.attach(**live);
  (*live)->watch();
  ASSERT_TRUE(client.put("/k/s/v", "2"));
  ASSERT_TRUE(eventually([&] { return value_of(**live, "s", "v") == "2"; }));

  const int leader = cluster->leader();
  ASSERT_GE(leader, 0);
  cluster->kill(leader);
  // Read at once after the kill: the value comes from the snapshot held in memory and needs no
  // member.
  EXPECT_EQ(value_of(**live, "s", "v"), "2");
  // A linearizable write and read go through once the other two elect a leader, with the
  // dead member skipped.
  ASSERT_TRUE(eventually([&] { return bool(client.put("/k/s/v", "3")); }));
  EXPECT_TRUE(eventually([&] { return value_of(**live, "s", "v") == "3"; }));
  auto snapshot = Snapshot::read(client, Layout{"/k", {}, {}});
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(get(snapshot->parser(), "s", "v").value(), "3");
}

TEST(EtcdServer, ConcurrentPublicationsNeverInterleave) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  const Layout layout{"/p", {}, {}};
  put_all(client, {{"/p/s/a", "1"}, {"/p/s/b", "2"}});
  const Snapshot read = Snapshot::read(client, layout).value();
  // Both read the same revision; the second loses whatever the first changed, even when
  // the first only deletes.
  const ConfigParser only_a = readstring(emptyCP(), "[s]\na = 1\n").value();
  const ConfigParser changed = readstring(emptyCP(), "[s]\na = 1\nb = 2\nc = 3\n").value();
  ASSERT_TRUE(publish(client, layout, plan_publication(layout, read, only_a)));
  auto lost = publish(client, layout, plan_publication(layout, read, changed));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, Error::Kind::conflict);
  EXPECT_NE(lost.error().message.find("changed after revision " + std::to_string(read.revision())),
            std::string::npos);
  const Snapshot after = Snapshot::read(client, layout).value();
  EXPECT_EQ(after.keys_parser().content, only_a.content);
  // Planned again from what is there now, it goes through.
  ASSERT_TRUE(publish(client, layout, plan_publication(layout, after, changed)));
  EXPECT_EQ(Snapshot::read(client, layout).value().keys_parser().content, changed.content);
}

TEST(EtcdServer, TlsWithClientCertificatesUsersAndTokenRenewal) {
  SKIP_WITHOUT_ETCD();
  if (!etcd_test::find_program("openssl")) GTEST_SKIP() << "openssl is not installed: skipping";
  etcd_test::TempTree certs;
  ASSERT_TRUE(etcd_test::make_certificates(certs.path()));
  auto cluster =
      Cluster::start({.members = 1, .cert_dir = certs.path(), .extra_args = {"--auth-token-ttl=1"}});
  ASSERT_TRUE(cluster) << "etcd did not start";
  ASSERT_TRUE(cluster->client().put("/t/s/v", "secret-free"));

  // The wrong CA, or no client certificate, is refused before any request is answered.
  auto wrong_ca = cluster->client_options();
  wrong_ca.ca_file = certs.path() / "other.crt";
  auto no_cert = cluster->client_options();
  no_cert.cert_file.clear();
  no_cert.key_file.clear();
  for (const ClientOptions& o : {wrong_ca, no_cert}) {
    auto r = Client::connect(o).value().range_prefix("/t/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::unavailable) << r.error().message;
  }

  // Users: root with a password, then authentication on.
  const std::string ctl = cluster->etcdctl();
  ASSERT_EQ(etcd_test::run_shell(ctl + " user add root --new-user-password=pw-root-1 >/dev/null 2>&1"), 0);
  ASSERT_EQ(etcd_test::run_shell(ctl + " auth enable >/dev/null 2>&1"), 0);
  auto user = cluster->client_options();
  user.user = "root";
  user.password = "pw-root-1";
  const Client authed = Client::connect(user).value();
  auto first = Snapshot::read(authed, Layout{"/t", {}, {}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(get(first->parser(), "s", "v").value(), "secret-free");
  // The token lives a second; later requests get a new one by themselves.
  std::this_thread::sleep_for(2500ms);
  auto later = authed.put("/t/s/v", "again");
  ASSERT_TRUE(later) << later.error().message;

  user.password = "pw-wrong-2";
  auto refused = Client::connect(user).value().range_prefix("/t/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::auth);
  EXPECT_EQ(refused.error().message.find("pw-wrong-2"), std::string::npos) << refused.error().message;
  // Without a user, an authenticated cluster refuses the request itself.
  auto anonymous = cluster->client().range_prefix("/t/");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().kind, Error::Kind::auth) << anonymous.error().message;
}

TEST(EtcdServer, EndpointOptionsAreCheckedWithoutRepeatingSecrets) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string message;
  };
  for (const Case& c :
       {Case{{}, "no etcd endpoint given"},
        Case{{"127.0.0.1:2379"}, "endpoint 1 '127.0.0.1:2379' is not an http:// or https:// URL"},
        Case{{"http://h:1", "https://u:s3cret@h:2"},
             "endpoint 2 holds a user name or password; give them as the client's user and password"},
        Case{{"http://h:1/v3"},
             "endpoint 1 'http://h:1/v3' has a path; give only the scheme, host and port"}}) {
    ClientOptions o;
    o.endpoints = c.endpoints;
    auto r = Client::connect(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::options);
    EXPECT_EQ(r.error().message, c.message);
  }
  ClientOptions o;
  o.endpoints = {"http://127.0.0.1:2379/"};
  EXPECT_EQ(Client::connect(o).value().options().endpoints[0], "http://127.0.0.1:2379");
  for (std::size_t ClientOptions::*bound :
       {&ClientOptions::max_response_bytes, &ClientOptions::max_range_bytes}) {
    ClientOptions unbounded = o;
    unbounded.*bound = 0;
    auto r = Client::connect(unbounded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "max_response_bytes and max_range_bytes must be above 0");
  }
}

}  // namespace

namespace {

TEST(EtcdServer, PrefixIsALayerOfAStackWithOriginsAndLiveChanges) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  ASSERT_TRUE(client.put("/stack/app.ini", "[web]\nport = 1\nhost = text\n"));
  // The text was put just before, so its revision is port_rev - 1, which the origins below rely
  // on.
  const std::int64_t port_rev = client.put("/stack/web/port", "8080").value();
  auto source = std::make_shared<PrefixSource>(client, Layout{"/stack", "app.ini", {}});
  EXPECT_EQ(source->name(), "etcd:/stack");
  // Later sources win: the prefix, at index 1, overrides vendor.ini at index 0 for port, while
  // timeout is found only in vendor.ini.
  auto stack = Layers::build(
      {Source::text("[web]\nport = 80\ntimeout = 5\n", "vendor.ini"), Source::external(source)});
  ASSERT_TRUE(stack) << to_string(stack.error());
  EXPECT_EQ(get(stack->parser(), "web", "port").value(), "8080");
  EXPECT_EQ(get(stack->parser(), "web", "timeout").value(), "5");
  const auto origin = stack->origin("web", "port");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->where, "etcd:/stack/web/port@" + std::to_string(port_rev));
  EXPECT_EQ(origin->kind_name, "etcd");
  std::vector<std::string> wheres;
  for (const auto& d : stack->definitions("web", "port")) wheres.push_back(d.where);
  // One definition from vendor.ini, one from the text key and one from the port's own key, listed
  // from the weakest to the strongest.
  ASSERT_EQ(wheres.size(), 3u);
  EXPECT_EQ(wheres[0], "vendor.ini:2:8");
  EXPECT_EQ(wheres[1], "etcd:/stack/app.ini@" + std::to_string(port_rev - 1) + ":2:8");
  EXPECT_EQ(stack->origin("web", "host")->where,
            "etcd:/stack/app.ini@" + std::to_string(port_rev - 1) + ":3:8");

  // Watched: a later put arrives as a new layer, at the revision after the snapshot's, and
  // a member that goes away is reported through the stack's error callback.
  std::mutex mutex;
  std::vector<Layer> layers;
  std::vector<CPErrorInfo> failures;
  // The callbacks hold references to the mutex and the vectors above, so the watch has to end
  // before those go out of scope.
  LayerSourceEvents events;
  events.changed = [&](std::optional<Layer> next) {
    std::lock_guard lock(mutex);
    // Without a layer there is nothing to keep, so an empty optional is passed over.
    if (next) layers.push_back(*next);
  };
  events.failed = [&](const CPErrorInfo& e) {
    std::lock_guard lock(mutex);
    failures.push_back(e);
  };
  ASSERT_TRUE(client.put("/stack/web/port", "9090"));  // between the snapshot and the watch
  std::unique_ptr<LayerWatch> watching = source->watch(events);
  ASSERT_TRUE(watching);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // Checks the newest layer, because the watch may deliver more than one before the value shows
    // up.
    return !layers.empty() && get(layers.back().parser(), "web", "port").value_or("") == "9090";
  }));
  auto replaced = stack->replace(1, layers.back());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(get(replaced->parser(), "web", "port").value(), "9090");
  cluster->kill(0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !failures.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(failures[0].location, "etcd");
    // The text starts with the source's name, which tells the reader of a stack with several
    // sources which one failed.
    EXPECT_TRUE(failures[0].data.text.starts_with("etcd:/stack: ")) << failures[0].data.text;
  }
  watching.reset();
}

}  // namespace

namespace {

TEST(EtcdServer, LiveLayersFollowThePrefixAndReportItsFailures) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const Client client = cluster->client();
  ASSERT_TRUE(client.put("/ll/web/port", "8080"));
  std::mutex mutex;
  std::vector<std::vector<CPChange>> diffs;
  std::vector<LiveError> errors;
  LiveLayersOptions options;
  // Errors and diffs are collected under one mutex, as the callbacks may run while the test thread
  // polls.
  options.on_error = [&](const LiveError& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e);
  };
  auto live =
      LiveLayers::open({Source::text("[web]\nport = 80\nhost = a\n", "vendor.ini"),
                        Source::external(std::make_shared<PrefixSource>(client, Layout{"/ll", {}, {}}))},
                       emptyCP(), options);
  ASSERT_TRUE(live) << live.error().message;
  (*live)->subscribe(
      [&](const LiveLayers::Snapshot&, const LiveLayers::Snapshot&, const std::vector<CPChange>& c) {
        std::lock_guard lock(mutex);
        diffs.push_back(c);
      });
  (*live)->watch();
  EXPECT_EQ(get((*live)->current()->parser(), "web", "port").value(), "8080");
  ASSERT_TRUE(client.put("/ll/web/host", "b"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !diffs.empty();
  }));
  {
    std::lock_guard lock(mutex);
    // The diff is taken over the merged layers: host was already "a" in vendor.ini, so the new key
    // counts as a changed option and not an added one.
    EXPECT_EQ(diffs[0], (std::vector<CPChange>{{CPChangeKind::OptionChanged, "web", "host", "a", "b"}}));
  }
  EXPECT_TRUE((*live)->current()->origin("web", "host")->where.starts_with("etcd:/ll/web/host@"));
  cluster->kill(0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }));
  // Losing the member does not take its layer away: host stays at "b" and does not fall back to
  // the "a" of vendor.ini.
  EXPECT_EQ(get((*live)->current()->parser(), "web", "host").value(), "b");
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(errors[0].message.find("etcd:/ll"), std::string::npos) << errors[0].message;
  }
  (*live)->stop();
}

}  // namespace
