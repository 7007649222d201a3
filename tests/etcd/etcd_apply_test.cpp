// Watch events applied to a snapshot one by one give the snapshot a whole build of the keys
// they leave gives, and the changes that need the whole build say so.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <varnelle/etcd.hpp>

#include "etcd/snapshot_state.hpp"
#include "etcd/watch_stream.hpp"

namespace {

using namespace varnelle;
using namespace varnelle::etcd;
using varnelle::etcd::detail::WatchEvent;

WatchEvent put(std::string key, std::string value, std::int64_t revision) {
  return WatchEvent{revision, false, KeyValue{std::move(key), std::move(value), revision, revision}};
}
WatchEvent del(std::string key, std::int64_t revision) {
  return WatchEvent{revision, true, KeyValue{std::move(key), {}, 0, revision}};
}

// The keys a store holds after the events, as a range read would give them.
std::vector<KeyValue> after(std::vector<KeyValue> kvs, const std::vector<WatchEvent>& events) {
  std::map<Text, KeyValue> keys;
  for (KeyValue& kv : kvs) keys.emplace(kv.key, std::move(kv));
  for (const WatchEvent& e : events) {
    if (e.removed) {
      keys.erase(e.kv.key);
    } else {
      auto [it, fresh] = keys.try_emplace(e.kv.key, e.kv);
      if (!fresh) it->second = KeyValue{e.kv.key, e.kv.value, it->second.create_revision, e.kv.mod_revision};
    }
  }
  std::vector<KeyValue> out;
  for (auto& [key, kv] : keys) out.push_back(kv);
  return out;
}

void expect_same(const Snapshot& applied, const Snapshot& built) {
  EXPECT_EQ(applied.revision(), built.revision());
  EXPECT_EQ(applied.parser().content, built.parser().content);
  EXPECT_EQ(applied.keys_parser().content, built.keys_parser().content);
  ASSERT_EQ(applied.kvs().size(), built.kvs().size());
  for (std::size_t i = 0; i < built.kvs().size(); ++i) {
    EXPECT_EQ(applied.kvs()[i].key, built.kvs()[i].key);
    EXPECT_EQ(applied.kvs()[i].value, built.kvs()[i].value);
    EXPECT_EQ(applied.kvs()[i].mod_revision, built.kvs()[i].mod_revision);
  }
  EXPECT_EQ(applied.values(), built.values());
  for (const auto& [section, options] : built.parser().content) {
    for (const auto& [name, value] : options) {
      EXPECT_EQ(applied.origin(section, name), built.origin(section, name)) << section << "." << name;
    }
  }
}

TEST(EtcdApply, EventsAppliedOneByOneGiveTheWholeBuildsSnapshot) {
  const Layout layout{"/app", "config", {}};
  const std::vector<KeyValue> start = {
      {"/app/", "3", 3, 3},
      {"/app/a%2Fb/x", "slash", 2, 2},
      {"/app/config", "[web]\nport = 80\nname = text\n[text_only]\nk = v\n", 2, 2},
      {"/app/db/host", "db1", 2, 2},
      {"/app/db/port", "5432", 2, 2},
      {"/app/web/Port", "8080", 1, 1},
      {"/app/web/host", "w1", 1, 3},
      {"/app/web/tls", "on", 3, 3},
  };
  const Snapshot base = Snapshot::build(layout, start, 3).value();
  struct Case {
    const char* what;
    std::vector<WatchEvent> events;
    bool applied;  // false: it needs the whole build
  };
  const Case cases[] = {
      {"a new option in a section", {put("/app/web/extra", "1", 4)}, true},
      {"a changed value", {put("/app/db/host", "db2", 4)}, true},
      {"a new section", {put("/app/cache/size", "10", 4)}, true},
      {"a new section before the others", {put("/app/0first/k", "v", 4)}, true},
      {"an option deleted, its section kept", {del("/app/db/port", 4)}, true},
      {"a delete of a key that is not there", {del("/app/db/none", 4)}, true},
      {"a key of the whole text overridden", {put("/app/web/name", "key", 4)}, true},
      {"an escaped name", {put("/app/a%2Fb/y", "2", 4), del("/app/a%2Fb/x", 5)}, true},
      {"a transaction: puts and deletes at one revision",
       {put("/app/web/host", "w2", 4), del("/app/web/tls", 4), put("/app/db/user", "u", 4)},
       true},
      {"a deleted range then new keys",
       {del("/app/web/host", 4), del("/app/web/tls", 4), put("/app/web/host", "w3", 5),
        put("/app/z/last", "z", 6)},
       true},
      {"the publication marker", {put("/app/", "4", 4), put("/app/db/host", "db3", 4)}, true},
      {"events the snapshot holds already",
       {put("/app/db/host", "old", 3), put("/app/db/host", "db4", 4)},
       true},
      {"an option put twice", {put("/app/db/host", "a", 4), put("/app/db/host", "b", 5)}, true},
      {"a whole section deleted", {del("/app/db/host", 4), del("/app/db/port", 4)}, false},
      {"the whole text changed", {put("/app/config", "[web]\nport = 1\n", 4)}, false},
      {"a section key", {put("/app/empty/", "", 4)}, false},
      {"a name another key holds after optionxform", {put("/app/web/port", "1", 4)}, false},
      {"a name of non-canonical escaping", {put("/app/a%2fb/z", "1", 4)}, false},
      {"a key of no known shape", {put("/app/a/b/c", "1", 4)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t revision = c.events.back().revision;
    std::optional<Snapshot> applied = Snapshot::State::apply(layout, base, c.events, revision);
    ASSERT_EQ(applied.has_value(), c.applied);
    if (!applied) continue;
    const std::vector<WatchEvent> fresh(c.events.begin(), c.events.end());
    std::vector<WatchEvent> later;
    for (const WatchEvent& e : fresh)
      if (e.revision > base.revision()) later.push_back(e);
    const Snapshot built = Snapshot::build(layout, after(start, later), revision).value();
    expect_same(*applied, built);
    // The base is a value: what was applied left it as it was.
    expect_same(base, Snapshot::build(layout, start, 3).value());
  }
}

TEST(EtcdApply, ALongRunOfEventsStaysTheWholeBuildsSnapshot) {
  const Layout layout{"/p", {}, {}};
  std::vector<KeyValue> kvs;
  for (int i = 0; i < 50; ++i) {
    kvs.push_back(KeyValue{"/p/s" + std::to_string(i % 5) + "/o" + std::to_string(100 + i), "v", 1, 1});
  }
  std::sort(kvs.begin(), kvs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
  Snapshot current = Snapshot::build(layout, kvs, 1).value();
  std::vector<KeyValue> keys = kvs;
  // Puts, overwrites and deletes spread over the sections, each section keeping keys.
  for (std::int64_t r = 2; r < 200; ++r) {
    const int n = static_cast<int>(r * 37 % 60);
    const std::string key = "/p/s" + std::to_string(n % 5) + "/o" + std::to_string(100 + n);
    const bool remove = r % 3 == 0 && n % 10 != 0;  // o100, o110, ... stay in every section
    const std::vector<WatchEvent> events = {remove ? del(key, r) : put(key, std::to_string(r), r)};
    std::optional<Snapshot> next = Snapshot::State::apply(layout, current, events, r);
    ASSERT_TRUE(next) << r;
    keys = after(keys, events);
    current = *next;
  }
  expect_same(current, Snapshot::build(layout, keys, 199).value());
}

}  // namespace
