// Tests of PersistentMap: model-based runs against std::map, sharing, edge keys, large maps.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <varnelle/persistent_map.hpp>

namespace varnelle::detail {

// Walks the tree behind a map and checks what the public interface cannot show: every
// leaf sits at the same depth, every node but the root is filled between its minimum and
// its capacity, each inner node's first keys and prefixes are its children's (the views
// pointing into the leaves that hold the keys), leaf prefixes are their keys', keys
// ascend strictly across the whole map, subtree counts add up and every reference count
// is positive.
struct persistent_map_inspector {
  template <class K, class V>
  static testing::AssertionResult check_shape(const PersistentMap<K, V>& m) {
    using T = persistent_tree<K, V>;
    const tree_node_header* root = m.root_;
    if (!root)
      return m.size() == 0 ? testing::AssertionSuccess() : testing::AssertionFailure() << "size of empty";
    if (root->height != 0 && root->n < 2) return testing::AssertionFailure() << "inner root with one child";
    std::optional<std::string> previous;
    struct Item {
      const tree_node_header* node;
      std::size_t depth;
    };
    std::vector<Item> todo = {{root, 0}};
    std::size_t entries = 0;
    while (!todo.empty()) {
      const Item it = todo.back();
      todo.pop_back();
      const tree_node_header* p = it.node;
      if (p->refs.load() == 0) return testing::AssertionFailure() << "node with no reference";
      if (it.depth + p->height != root->height)
        return testing::AssertionFailure() << "leaves at unequal depths";
      const bool is_root = p == root;
      if (p->height == 0) {
        if (p->n < 1 || p->n > T::leaf_max || (!is_root && p->n < T::leaf_min)) {
          return testing::AssertionFailure() << "leaf of " << p->n << " entries";
        }
        for (std::uint32_t i = 0; i < p->n; ++i) {
          const std::string_view key(T::entries(p)[i].first);
          if (T::prefixes(p)[i] != key_prefix(key)) return testing::AssertionFailure() << "stale leaf prefix";
          if (previous && !(std::string_view(*previous) < key)) {
            return testing::AssertionFailure()
                   << "keys out of order at " << testing::PrintToString(std::string(key));
          }
          previous = std::string(key);
        }
        entries += p->n;
        continue;
      }
      const auto* in = T::as_inner(p);
      if (in->n < 2 || in->n > T::inner_max || in->n > in->capacity || (!is_root && in->n < T::inner_min)) {
        return testing::AssertionFailure() << "inner node of " << in->n << " children";
      }
      std::size_t total = 0;
      for (std::uint32_t i = 0; i < in->n; ++i) {
        const tree_node_header* c = in->child()[i];
        if (c->height + 1 != p->height) return testing::AssertionFailure() << "child height";
        const std::string_view first = T::min_key(c);
        if (in->first()[i].data() != first.data() || in->first()[i] != first) {
          return testing::AssertionFailure() << "first key of child " << i << " is not its own";
        }
        if (in->prefix()[i] != key_prefix(first)) return testing::AssertionFailure() << "stale inner prefix";
        total += T::count(c);
      }
      if (total != in->count)
        return testing::AssertionFailure() << "stored count " << in->count << ", children " << total;
      for (std::uint32_t i = in->n; i > 0; --i) todo.push_back({in->child()[i - 1], it.depth + 1});
    }
    if (entries != m.size()) return testing::AssertionFailure() << "size() disagrees with the tree";
    return testing::AssertionSuccess();
  }

  template <class K, class V>
  static std::uint32_t height(const PersistentMap<K, V>& m) {
    return m.root_ ? m.root_->height + 1u : 0u;
  }

  // The leaves in key order, as their addresses and as their keys.
  template <class K, class V>
  static std::vector<const void*> chunks(const PersistentMap<K, V>& m) {
    std::vector<const void*> out;
    walk_leaves(m, [&](const tree_node_header* leaf) { out.push_back(leaf); });
    return out;
  }
  template <class K, class V>
  static std::vector<std::vector<std::string>> chunk_keys(const PersistentMap<K, V>& m) {
    std::vector<std::vector<std::string>> out;
    walk_leaves(m, [&](const tree_node_header* leaf) {
      auto& keys = out.emplace_back();
      for (std::uint32_t i = 0; i < leaf->n; ++i)
        keys.emplace_back(std::string_view(persistent_tree<K, V>::entries(leaf)[i].first));
    });
    return out;
  }
  template <class K, class V>
  static std::size_t max_chunk() {
    return persistent_tree<K, V>::leaf_max;
  }
  template <class K, class V>
  static std::size_t min_chunk() {
    return persistent_tree<K, V>::leaf_min;
  }

 private:
  template <class K, class V, class F>
  static void walk_leaves(const PersistentMap<K, V>& m, F&& f) {
    using T = persistent_tree<K, V>;
    std::vector<const tree_node_header*> todo;
    if (m.root_) todo.push_back(m.root_);
    while (!todo.empty()) {
      const tree_node_header* p = todo.back();
      todo.pop_back();
      if (p->height == 0) {
        f(p);
        continue;
      }
      const auto* in = T::as_inner(p);
      for (std::uint32_t i = in->n; i > 0; --i) todo.push_back(in->child()[i - 1]);
    }
  }
};

}  // namespace varnelle::detail

namespace {

using varnelle::PersistentMap;
using Inspector = varnelle::detail::persistent_map_inspector;
using namespace std::string_literals;

using Map = PersistentMap<std::string, int>;
using Model = std::map<std::string, int>;

// Iteration, size and lookups agree with the model.
testing::AssertionResult same(const Map& m, const Model& model, bool lookups = true) {
  if (m.size() != model.size()) {
    return testing::AssertionFailure() << "size " << m.size() << ", expected " << model.size();
  }
  if (m.empty() != model.empty()) return testing::AssertionFailure() << "empty() is wrong";
  auto it = m.begin();
  for (const auto& [key, value] : model) {
    if (it == m.end()) return testing::AssertionFailure() << "iteration ends early";
    if (it->first != key || it->second != value) {
      return testing::AssertionFailure()
             << "iteration yields " << testing::PrintToString(it->first) << "=" << it->second << ", expected "
             << testing::PrintToString(key) << "=" << value;
    }
    ++it;
  }
  if (it != m.end()) return testing::AssertionFailure() << "iteration runs past the model";
  if (lookups) {
    for (const auto& [key, value] : model) {
      const int* found = m.find(key);
      if (!found || *found != value || !m.contains(key)) {
        return testing::AssertionFailure() << "find misses " << testing::PrintToString(key);
      }
    }
  }
  return testing::AssertionSuccess();
}

// Keys from a small alphabet, so that operations collide often; the alphabet holds a NUL
// byte and bytes that are not UTF-8, which the map must order byte-wise like std::string.
std::string random_key(std::mt19937& rng) {
  static constexpr char alphabet[] = {'a', 'b', 'c', 'A', '\0', '\x7f', '\x80', '\xff'};
  std::uniform_int_distribution<int> length(0, 3), letter(0, sizeof alphabet - 1);
  std::string key;
  for (int n = length(rng); n > 0; --n) key += alphabet[letter(rng)];
  return key;
}

Model model_union(const Model& ours, const Model& theirs, int (*combine)(int, int)) {
  Model out = ours;
  for (const auto& [key, value] : theirs) {
    auto [it, inserted] = out.emplace(key, value);
    if (!inserted) it->second = combine(it->second, value);
  }
  return out;
}

Map numbered(int from, int to) {
  std::vector<std::pair<std::string, int>> pairs;
  for (int i = from; i < to; ++i) {
    std::string key = std::to_string(i);
    pairs.emplace_back(std::string(6 - key.size(), '0') + key, i);
  }
  return Map::from_sorted(std::move(pairs));
}

std::string numbered_key(int i) {
  std::string key = std::to_string(i);
  return std::string(6 - key.size(), '0') + key;
}

struct Version {
  Map map;
  Model model;
};

// One entry of a difference: the key, then each side's value where it has one.
using Difference = std::tuple<std::string, std::optional<int>, std::optional<int>>;

std::vector<Difference> map_difference(const Map& a, const Map& b) {
  std::vector<Difference> out;
  a.for_each_difference(b, [&](const std::string& key, const int* ours, const int* theirs) {
    out.emplace_back(key, ours ? std::optional<int>(*ours) : std::nullopt,
                     theirs ? std::optional<int>(*theirs) : std::nullopt);
  });
  return out;
}

std::vector<Difference> model_difference(const Model& a, const Model& b) {
  std::vector<Difference> out;
  std::set<std::string> keys;
  for (const auto& [key, value] : a) keys.insert(key);
  for (const auto& [key, value] : b) keys.insert(key);
  for (const std::string& key : keys) {
    auto i = a.find(key);
    auto j = b.find(key);
    std::optional<int> ours = i == a.end() ? std::nullopt : std::optional<int>(i->second);
    std::optional<int> theirs = j == b.end() ? std::nullopt : std::optional<int>(j->second);
    if (ours != theirs) out.emplace_back(key, ours, theirs);
  }
  return out;
}

void run_model(std::uint32_t seed, int steps) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::uniform_int_distribution<int> value(-1000, 1000);
  constexpr std::size_t kept_count = 24;
  std::vector<Version> versions;
  versions.push_back({Map(), Model()});

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const Version& base = versions[pick(versions.size())];
    const Version& other = versions[pick(versions.size())];
    Version next;
    const std::size_t op = pick(10);
    SCOPED_TRACE(testing::Message() << "operation " << op);
    switch (op) {
      case 0:
      case 1: {
        std::string key = random_key(rng);
        const int v = value(rng);
        next.map = base.map.set(key, v);
        next.model = base.model;
        next.model[key] = v;
        break;
      }
      case 2:
      case 3: {
        // Erase a present key most of the time, an absent one otherwise.
        std::string key = random_key(rng);
        if (!base.model.empty() && pick(4) != 0) {
          auto it = base.model.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(pick(base.model.size())));
          key = it->first;
        }
        next.map = base.map.erase(key);
        next.model = base.model;
        next.model.erase(key);
        break;
      }
      case 4:
        next.map = base.map.union_with(other.map);
        next.model = model_union(base.model, other.model, [](int, int theirs) { return theirs; });
        break;
      case 5:
        next.map = base.map.union_with(other.map, [](int a, int b) { return a - b; });
        next.model = model_union(base.model, other.model, [](int a, int b) { return a - b; });
        break;
      case 6:
        // max(v, v) == v, so shared subtrees may be taken whole.
        next.map = base.map.union_with(
            other.map, [](int a, int b) { return std::max(a, b); }, true);
        next.model = model_union(base.model, other.model, [](int a, int b) { return std::max(a, b); });
        break;
      case 7: {
        std::vector<std::pair<std::string, int>> sorted(base.model.begin(), base.model.end());
        next.map = Map::from_sorted(std::move(sorted));
        next.model = base.model;
        break;
      }
      case 8: {
        std::vector<std::pair<std::string, int>> pairs;
        for (std::size_t n = pick(60); n > 0; --n) {
          std::string key = random_key(rng);
          const int v = value(rng);
          pairs.emplace_back(key, v);
          next.model[key] = v;  // a later duplicate wins
        }
        next.map = Map::from_unsorted(std::move(pairs));
        break;
      }
      default: {
        // Copies, moves and assignments, including onto a map that held something else.
        Map copy = base.map;
        Map moved(std::move(copy));
        Map assigned = other.map;
        assigned = moved;
        Map target = other.map;
        target = std::move(assigned);
        const Map& alias = target;
        target = alias;
        next.map = target;
        next.model = base.model;
        break;
      }
    }
    ASSERT_TRUE(same(next.map, next.model));
    ASSERT_TRUE(Inspector::check_shape(next.map));
    ASSERT_EQ(map_difference(next.map, base.map), model_difference(next.model, base.model));
    for (int probe = 0; probe < 8; ++probe) {
      const std::string key = random_key(rng);
      ASSERT_EQ(next.map.contains(key), next.model.count(key) == 1) << testing::PrintToString(key);
    }
    if (versions.size() < kept_count) {
      versions.push_back(std::move(next));
    } else {
      versions[pick(kept_count)] = std::move(next);
    }
    // No version may have changed, whatever was derived from it or dropped.
    for (const Version& v : versions) ASSERT_TRUE(same(v.map, v.model, /*lookups=*/step % 16 == 0));
    const Version& a = versions[pick(versions.size())];
    const Version& b = versions[pick(versions.size())];
    ASSERT_EQ(a.map == b.map, a.model == b.model);
    ASSERT_TRUE(a.map == a.map);
    // Versions derived from one another share structure, which the difference skips.
    ASSERT_EQ(map_difference(a.map, b.map), model_difference(a.model, b.model));
  }
}

TEST(PersistentMapModel, RandomOperationsAgainstStdMap) {
  for (std::uint32_t seed : {1u, 2u, 3u, 20240601u}) run_model(seed, 2500);
}

// Edits of a map that holds its nodes alone update them in place; snapshots taken on the
// way share those nodes, which must then be copied, never changed.
TEST(PersistentMapModel, InPlaceEditsAgainstStdMap) {
  for (std::uint32_t seed : {5u, 6u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    Map m;
    Model model;
    std::vector<std::pair<Map, Model>> snapshots;
    for (int step = 0; step < 30000; ++step) {
      // Numbered keys, so that the map grows deep enough for several inner levels.
      const std::string key = numbered_key(static_cast<int>(rng() % 6000));
      const int v = static_cast<int>(rng() % 1000);
      if (rng() % 3 != 0) {
        m = std::move(m).set(key, v);
        model[key] = v;
      } else {
        m = std::move(m).erase(key);
        model.erase(key);
      }
      if (step % 997 == 0) {
        ASSERT_TRUE(same(m, model)) << "step " << step;
        ASSERT_TRUE(Inspector::check_shape(m)) << "step " << step;
      }
      if (rng() % 2000 == 0) snapshots.emplace_back(m, model);
    }
    ASSERT_TRUE(same(m, model));
    ASSERT_TRUE(Inspector::check_shape(m));
    EXPECT_GE(Inspector::height(m), 3u);
    for (const auto& [snapshot, snapshot_model] : snapshots) {
      ASSERT_TRUE(same(snapshot, snapshot_model));
      ASSERT_TRUE(Inspector::check_shape(snapshot));
      ASSERT_EQ(map_difference(snapshot, m), model_difference(snapshot_model, model));
    }
  }
}

TEST(PersistentMap, EqualityComparesContentNotShape) {
  // The same content reached by different routes has different trees.
  Map ascending, descending;
  for (int i = 0; i < 100; ++i) ascending = ascending.set(std::to_string(i), i);
  for (int i = 99; i >= 0; --i) descending = descending.set(std::to_string(i), i);
  EXPECT_TRUE(ascending == descending);
  EXPECT_FALSE(ascending == descending.set("5", -5));
  EXPECT_FALSE(ascending == descending.erase("5"));
  EXPECT_FALSE(ascending.erase("5").set("5x", 5) == descending);  // same size, other key
  EXPECT_TRUE(Map() == Map());
  EXPECT_FALSE((Map() == Map{{"", 0}}));
}

TEST(PersistentMap, EdgeKeysAreOrderedByteWise) {
  const Map m{{"a", 1}, {"\xff", 2}, {"", 3},      {"\0"s, 4}, {"a\0b"s, 5},
              {"A", 6}, {"\x80", 7}, {"\0\0"s, 8}, {"ab", 9}};
  std::vector<std::string> keys;
  for (const auto& [key, v] : m) keys.push_back(key);
  const std::vector<std::string> expected = {"", "\0"s, "\0\0"s, "A", "a", "a\0b"s, "ab", "\x80", "\xff"};
  EXPECT_EQ(keys, expected);
  // A key with a NUL byte is not its prefix before the NUL.
  ASSERT_NE(m.find("a\0b"s), nullptr);
  EXPECT_EQ(*m.find("a\0b"s), 5);
  EXPECT_EQ(*m.find("a"), 1);
  EXPECT_EQ(m.find("a\0"s), nullptr);
  EXPECT_EQ(*m.find(""), 3);
  EXPECT_EQ(*m.find("\0"s), 4);
}

TEST(PersistentMap, FindTakesAnyStringViewWithoutCopying) {
  const Map m{{"key", 1}, {"ke", 2}};
  const char buffer[] = "xxkeyxx";
  const std::string_view inside(buffer + 2, 3);  // not NUL-terminated
  ASSERT_NE(m.find(inside), nullptr);
  EXPECT_EQ(*m.find(inside), 1);
  EXPECT_EQ(*m.find(inside.substr(0, 2)), 2);
  EXPECT_EQ(m.find(std::string_view(buffer, 4)), nullptr);
  EXPECT_TRUE(m.contains(inside));
  EXPECT_FALSE(m.contains(std::string_view()));
}

TEST(PersistentMap, InitializerListLaterDuplicateWins) {
  const Map m{{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}};
  EXPECT_TRUE(same(m, Model{{"a", 5}, {"b", 3}, {"c", 4}}));
  EXPECT_TRUE(Inspector::check_shape(m));
  EXPECT_TRUE(same(Map{}, Model{}));
}

TEST(PersistentMap, FromUnsortedLaterDuplicateWins) {
  std::vector<std::pair<std::string, int>> pairs = {{"z", 1}, {"a", 2}, {"z", 3},
                                                    {"m", 4}, {"z", 5}, {"a", 6}};
  const Map m = Map::from_unsorted(std::move(pairs));
  EXPECT_TRUE(same(m, Model{{"a", 6}, {"m", 4}, {"z", 5}}));
  EXPECT_TRUE(same(Map::from_sorted({}), Model{}));
  EXPECT_TRUE(same(Map::from_unsorted({}), Model{}));
}

TEST(PersistentMap, FromSortedWithBuildsEachEntryInPlace) {
  // Views of text construct the keys; sizes around the leaf capacity and far beyond.
  for (int n : {0, 1, 31, 32, 33, 64, 65, 1000, 5000}) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(numbered_key(i));
    const Map m = Map::from_sorted_with(keys.size(), [&](std::size_t i) {
      return std::pair<std::string_view, int>(keys[i], static_cast<int>(i) * 2);
    });
    Model model;
    for (int i = 0; i < n; ++i) model[numbered_key(i)] = i * 2;
    EXPECT_TRUE(same(m, model));
    EXPECT_TRUE(Inspector::check_shape(m));
  }
}

TEST(PersistentMap, SetReplacesAndEraseOfAbsentKeyIsTheSameMap) {
  const Map m{{"a", 1}, {"b", 2}};
  const Map replaced = m.set("a", 10);
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(*replaced.find("a"), 10);
  EXPECT_EQ(*m.find("a"), 1);
  const Map same_map = m.erase("nope");
  EXPECT_EQ(same_map.find("a"), m.find("a"));  // nothing was copied
  EXPECT_TRUE(same(m.erase("a").erase("b"), Model{}));
  EXPECT_TRUE(same(Map().erase("x"), Model{}));
}

// How many entries of `after` still sit in the very node that `before` holds them in.
std::size_t shared_entries(const Map& before, const Map& after) {
  std::size_t shared = 0;
  for (const auto& [key, value] : after) shared += before.find(key) == &value;
  return shared;
}

TEST(PersistentMapSharing, ChangesCopyOnlyThePathToTheKey) {
  const Map m = numbered(0, 1000);
  // A change copies the inner nodes on its path and the one leaf it touches (an erase
  // that leaves a leaf underfull also copies the neighbour it merges with).
  const std::size_t leaf = Inspector::max_chunk<std::string, int>();

  const Map changed = m.set(numbered_key(500), -1);
  EXPECT_GE(shared_entries(m, changed), 1000 - leaf);
  EXPECT_NE(changed.find(numbered_key(500)), m.find(numbered_key(500)));
  EXPECT_EQ(*m.find(numbered_key(500)), 500);

  const Map added = m.set("zzz", 1);
  EXPECT_GE(shared_entries(m, added), 1000 - leaf);

  const Map erased = m.erase(numbered_key(3));
  EXPECT_GE(shared_entries(m, erased), 999 - 2 * leaf);
  EXPECT_TRUE(m.contains(numbered_key(3)));

  const Map copy = m;
  EXPECT_EQ(shared_entries(m, copy), 1000u);
}

TEST(PersistentMapSharing, UnionSharesWhatOnlyOneSideHolds) {
  const Map low = numbered(0, 500), high = numbered(500, 1000), all = numbered(0, 1000);
  const std::size_t leaf = Inspector::max_chunk<std::string, int>();

  const Map joined = low.union_with(high);
  EXPECT_TRUE(same(joined, Model(all.begin(), all.end())));
  EXPECT_TRUE(Inspector::check_shape(joined));
  EXPECT_GE(shared_entries(low, joined) + shared_entries(high, joined), 1000 - 2 * leaf);
  EXPECT_TRUE(high.union_with(low) == joined);

  // An empty side: the other map comes back whole.
  EXPECT_EQ(shared_entries(all, all.union_with(Map())), 1000u);
  EXPECT_EQ(shared_entries(all, Map().union_with(all)), 1000u);
  EXPECT_TRUE(same(Map().union_with(Map()), Model{}));

  // Identical maps: with an idempotent combine nothing is rebuilt.
  const Map self = all.union_with(all);
  EXPECT_EQ(self.size(), 1000u);
  EXPECT_EQ(shared_entries(all, self), 1000u);
  // A derived map shares all but a path with its origin, and so does their union.
  const Map derived = all.set(numbered_key(250), -250);
  const Map merged = all.union_with(derived);
  EXPECT_EQ(merged.size(), 1000u);
  EXPECT_EQ(*merged.find(numbered_key(250)), -250);
  EXPECT_GE(shared_entries(all, merged), 1000 - 2 * leaf);

  // A combine that is not idempotent must see every common key, even in shared subtrees.
  const Map doubled = all.union_with(all, [](int a, int b) { return a + b; });
  EXPECT_EQ(doubled.size(), 1000u);
  EXPECT_EQ(*doubled.find(numbered_key(999)), 1998);
  EXPECT_EQ(*all.find(numbered_key(999)), 999);
}

TEST(PersistentMapSharing, OverlappingUnionTheirValuesWin) {
  const Map a{{"a", 1}, {"b", 2}, {"c", 3}};
  const Map b{{"b", 20}, {"d", 40}};
  EXPECT_TRUE(same(a.union_with(b), Model{{"a", 1}, {"b", 20}, {"c", 3}, {"d", 40}}));
  EXPECT_TRUE(same(b.union_with(a), Model{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 40}}));
  // The combine receives (ours, theirs) in that order.
  EXPECT_TRUE(same(a.union_with(b, [](int ours, int theirs) { return ours * 100 + theirs; }),
                   Model{{"a", 1}, {"b", 220}, {"c", 3}, {"d", 40}}));
}

// Keys 0, step, 2 step, ... as fixed-width numbers, so that other keys fit between them.
Map spaced(int entries, int step) {
  std::vector<std::pair<std::string, int>> pairs;
  for (int i = 0; i < entries; ++i) pairs.emplace_back(numbered_key(i * step), i * step);
  return Map::from_sorted(std::move(pairs));
}

Model model_of(const Map& m) {
  return Model(m.begin(), m.end());
}

int number(const std::string& key) {
  return std::stoi(key);
}

// A value that counts how often two of it are compared.
struct Counted {
  int v = 0;
  static inline long compares = 0;
  friend bool operator==(const Counted& a, const Counted& b) {
    ++compares;
    return a.v == b.v;
  }
};

TEST(PersistentMapDifference, SkipsWhatTheMapsShare) {
  using CMap = PersistentMap<std::string, Counted>;
  constexpr int n = 50000;
  auto key = [](int i) {
    std::string k = std::to_string(i);
    return std::string(6 - k.size(), '0') + k;
  };
  auto build = [&] {
    std::vector<std::pair<std::string, Counted>> pairs;
    for (int i = 0; i < n; ++i) pairs.emplace_back(key(i), Counted{i});
    return CMap::from_sorted(std::move(pairs));
  };
  const CMap a = build();
  auto differences = [](const CMap& x, const CMap& y) {
    std::vector<std::string> keys;
    Counted::compares = 0;
    x.for_each_difference(y, [&](const std::string& k, const Counted* ours, const Counted* theirs) {
      keys.push_back(k + (ours ? "<" : "") + (theirs ? ">" : ""));
    });
    return keys;
  };

  EXPECT_TRUE(differences(a, a).empty());
  EXPECT_EQ(Counted::compares, 0);

  // One edit anywhere: only the chunks on its path are read, never the whole map.
  struct Case {
    const char* what;
    CMap b;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"first key changed", a.set(key(0), Counted{-1}), {key(0) + "<>"}},
      {"middle key changed", a.set(key(n / 2), Counted{-1}), {key(n / 2) + "<>"}},
      {"last key changed", a.set(key(n - 1), Counted{-1}), {key(n - 1) + "<>"}},
      {"same value stored again", a.set(key(77), Counted{77}), {}},
      {"key added", a.set(key(1234) + "x", Counted{1}), {key(1234) + "x>"}},
      {"key added after all", a.set("zz", Counted{1}), {"zz>"}},
      {"key erased", a.erase(key(4321)), {key(4321) + "<"}},
      {"three edits apart",
       a.erase(key(10)).set(key(30000), Counted{0}).set("a", Counted{0}),
       {key(10) + "<", key(30000) + "<>", "a>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(differences(a, c.b), c.expected);
    EXPECT_LT(Counted::compares, 400) << "entries compared";
    // The other way round the sides swap.
    std::vector<std::string> swapped;
    for (std::string k : c.expected) {
      if (k.ends_with("<>")) {
      } else if (k.ends_with('<')) {
        k.back() = '>';
      } else {
        k.back() = '<';
      }
      swapped.push_back(k);
    }
    EXPECT_EQ(differences(c.b, a), swapped);
  }

  // Maps built apart share nothing: every entry is compared, and none differs.
  const CMap copy = build();
  EXPECT_TRUE(differences(a, copy).empty());
  EXPECT_EQ(Counted::compares, n);
  EXPECT_EQ(differences(a, copy.set(key(9), Counted{0})), std::vector<std::string>{key(9) + "<>"});

  // Against the empty map every entry is one-sided.
  EXPECT_EQ(differences(CMap(), a).size(), static_cast<std::size_t>(n));
  EXPECT_EQ(differences(a, CMap()).front(), key(0) + "<");
}

TEST(PersistentMapDifference, StopsWhenTheVisitorThrows) {
  const Map a = {{"a", 1}, {"b", 2}, {"c", 3}};
  int visits = 0;
  EXPECT_THROW(a.for_each_difference(Map(),
                                     [&](const std::string&, const int*, const int*) {
                                       ++visits;
                                       throw std::runtime_error("stop");
                                     }),
               std::runtime_error);
  EXPECT_EQ(visits, 1);
}

TEST(PersistentMapChunks, EditsAtChunkBoundaries) {
  const Map base = spaced(240, 10);
  const Model base_model = model_of(base);
  const auto chunks = Inspector::chunk_keys(base);
  ASSERT_GT(chunks.size(), 4u);
  const std::size_t max = Inspector::max_chunk<std::string, int>();

  for (std::size_t c = 0; c < chunks.size(); ++c) {
    SCOPED_TRACE(testing::Message() << "chunk " << c << " of " << chunks.size());
    const int first = number(chunks[c].front()), last = number(chunks[c].back());
    struct Case {
      const char* what;
      std::vector<std::pair<int, std::optional<int>>> steps;  // key, value (none: erase)
    };
    std::vector<Case> cases = {
        {"insert before the first", {{first - 1, -1}}},
        {"insert after the last", {{last + 1, -1}}},
        {"replace the first and the last", {{first, -1}, {last, -2}}},
        {"erase the first", {{first, std::nullopt}}},
        {"erase the last", {{last, std::nullopt}}},
        {"erase the first, insert before it", {{first, std::nullopt}, {first - 2, -1}}},
    };
    Case fill{"fill until it splits", {}};
    for (int k = 1; k <= static_cast<int>(max - chunks[c].size()) + 1; ++k)
      fill.steps.push_back({first + k, -k});
    cases.push_back(fill);
    Case fill_back{"fill at the back until it splits", {}};
    for (int k = 1; k <= static_cast<int>(max - chunks[c].size()) + 1; ++k) {
      fill_back.steps.push_back({last + k % 10, -k});
    }
    cases.push_back(fill_back);
    Case empty{"erase the whole chunk", {}};
    for (const std::string& key : chunks[c]) empty.steps.push_back({number(key), std::nullopt});
    cases.push_back(empty);
    Case refill{"erase the whole chunk, then insert into the gap", {}};
    refill.steps = empty.steps;
    refill.steps.push_back({first + 3, 3});
    refill.steps.push_back({last - 3, 4});
    cases.push_back(refill);

    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.what);
      Map m = base;
      Model model = base_model;
      for (const auto& [n, value] : tc.steps) {
        if (n < 0) continue;
        const std::string key = numbered_key(n);
        if (value) {
          m = m.set(key, *value);
          model[key] = *value;
        } else {
          m = m.erase(key);
          model.erase(key);
        }
        ASSERT_TRUE(Inspector::check_shape(m));
      }
      ASSERT_TRUE(same(m, model));
      if (tc.what == fill.what) {
        EXPECT_EQ(Inspector::chunks(m).size(), chunks.size() + 1);
      }
      if (tc.what == empty.what) {
        // The emptied leaf merged with a neighbour, or shared its entries with one.
        EXPECT_LE(Inspector::chunks(m).size(), chunks.size());
        EXPECT_GE(Inspector::chunks(m).size(), chunks.size() - 1);
      }
    }
  }
  EXPECT_TRUE(same(base, base_model));
  EXPECT_EQ(Inspector::chunk_keys(base), chunks);
}

TEST(PersistentMapChunks, UnionsWhereChunksStraddle) {
  // a's chunks and b's cut each other's ranges: every third key against every odd key of a
  // middle range (common keys: the odd multiples of three), b built by sets so that its
  // chunks differ from from_sorted's.
  std::vector<std::pair<std::string, int>> a_pairs;
  for (int i = 0; i < 3000; i += 3) a_pairs.emplace_back(numbered_key(i), i);
  const Map a = Map::from_sorted(std::move(a_pairs));
  Map b;
  for (int i = 1499; i >= 501; i -= 2) b = b.set(numbered_key(i), -i);
  const Map c = spaced(40, 71);  // a few wide chunks over the whole range
  const Model am = model_of(a), bm = model_of(b), cm = model_of(c);
  ASSERT_TRUE(Inspector::check_shape(b));

  struct Pair {
    const Map* x;
    const Map* y;
    const Model* xm;
    const Model* ym;
    const char* what;
  };
  const Pair pairs[] = {{&a, &b, &am, &bm, "a with b"},
                        {&b, &a, &bm, &am, "b with a"},
                        {&a, &c, &am, &cm, "a with c"},
                        {&c, &b, &cm, &bm, "c with b"}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    const Map plain = p.x->union_with(*p.y);
    EXPECT_TRUE(same(plain, model_union(*p.xm, *p.ym, [](int, int theirs) { return theirs; })));
    EXPECT_TRUE(Inspector::check_shape(plain));
    const Map minus = p.x->union_with(*p.y, [](int x, int y) { return x - y; });
    EXPECT_TRUE(same(minus, model_union(*p.xm, *p.ym, [](int x, int y) { return x - y; })));
    EXPECT_TRUE(Inspector::check_shape(minus));
    const Map larger = p.x->union_with(
        *p.y, [](int x, int y) { return std::max(x, y); }, true);
    EXPECT_TRUE(same(larger, model_union(*p.xm, *p.ym, [](int x, int y) { return std::max(x, y); })));
    EXPECT_TRUE(Inspector::check_shape(larger));
  }
  EXPECT_TRUE(same(a, am));
  EXPECT_TRUE(same(b, bm));
  EXPECT_TRUE(same(c, cm));
}

// How many chunks of `after` are chunks of one of `sources`, the very same allocation.
std::size_t shared_chunks(const Map& after, std::initializer_list<const Map*> sources) {
  std::set<const void*> known;
  for (const Map* m : sources) {
    for (const void* chunk : Inspector::chunks(*m)) known.insert(chunk);
  }
  std::size_t shared = 0;
  for (const void* chunk : Inspector::chunks(after)) shared += known.count(chunk);
  return shared;
}

TEST(PersistentMapChunks, UntouchedChunksAreShared) {
  const Map m = spaced(600, 10);
  const std::size_t n = Inspector::chunks(m).size();
  const auto keys = Inspector::chunk_keys(m);

  // A change inside one chunk copies that chunk only, wherever the path rotates.
  const Map replaced = m.set(keys[n / 2][1], -1);
  EXPECT_EQ(shared_chunks(replaced, {&m}), n - 1);
  const Map inserted = m.set(numbered_key(number(keys[3][0]) + 1), -1);
  EXPECT_EQ(shared_chunks(inserted, {&m}), n - 1);
  const Map erased = m.erase(keys[n - 1].back());
  EXPECT_EQ(shared_chunks(erased, {&m}), n - 1);
  // A split replaces one chunk by two.
  Map split = m;
  for (int k = 1; Inspector::chunks(split).size() == n; ++k)
    split = split.set(numbered_key(number(keys[5][0]) + k), k);
  EXPECT_EQ(Inspector::chunks(split).size(), n + 1);
  EXPECT_EQ(shared_chunks(split, {&m}), n - 1);

  // Disjoint ranges: every chunk of the union comes from one side or the other.
  std::vector<std::pair<std::string, int>> low_pairs(m.begin(), m.end()), high_pairs;
  high_pairs.assign(low_pairs.begin() + 300, low_pairs.end());
  low_pairs.resize(300);
  const Map low = Map::from_sorted(std::move(low_pairs)), high = Map::from_sorted(std::move(high_pairs));
  const Map joined = low.union_with(high);
  EXPECT_TRUE(joined == m);
  EXPECT_EQ(shared_chunks(joined, {&low, &high}), Inspector::chunks(joined).size());
  const Map joined_back = high.union_with(low, [](int x, int) { return x; });
  EXPECT_EQ(shared_chunks(joined_back, {&low, &high}), Inspector::chunks(joined_back).size());

  // One key of b falls inside a chunk of a: only that chunk is rebuilt.
  const Map one{{numbered_key(number(keys[7][2]) + 5), 1}};
  const Map with_one = m.union_with(one);
  EXPECT_EQ(with_one.size(), m.size() + 1);
  EXPECT_TRUE(Inspector::check_shape(with_one));
  EXPECT_GE(shared_chunks(with_one, {&m}), n - 1);

  // A derived map shares all but one chunk with its origin, and so does their union.
  const Map merged = m.union_with(replaced);
  EXPECT_TRUE(merged == replaced);
  EXPECT_EQ(shared_chunks(merged, {&replaced}), n);
  const Map merged_back = replaced.union_with(
      m, [](int x, int y) { return std::max(x, y); }, true);
  EXPECT_EQ(shared_chunks(merged_back, {&m, &replaced}), n - 1);
  EXPECT_EQ(*merged_back.find(keys[n / 2][1]), number(keys[n / 2][1]));
}

TEST(PersistentMapLarge, MillionAscendingInsertsThenDestruction) {
  {
    Map m;
    for (int i = 0; i < 1'000'000; ++i) m = m.set(std::to_string(1'000'000 + i), i);
    EXPECT_EQ(m.size(), 1'000'000u);
    // An AVL tree of a million nodes is at most 28 high.
    EXPECT_LE(Inspector::height(m), 28u);
    EXPECT_TRUE(Inspector::check_shape(m));
    std::size_t n = 0;
    for (const auto& kv : m) n += kv.second == static_cast<int>(n);
    EXPECT_EQ(n, 1'000'000u);
    // Descending erases take the tree apart from the other side.
    for (int i = 999'999; i >= 800'000; --i) m = m.erase(std::to_string(1'000'000 + i));
    EXPECT_EQ(m.size(), 800'000u);
    EXPECT_TRUE(Inspector::check_shape(m));
  }  // destruction of what is left
}

TEST(PersistentMapLarge, MillionFromSortedAndUnion) {
  const Map big = numbered(0, 1'000'000);
  EXPECT_EQ(big.size(), 1'000'000u);
  EXPECT_LE(Inspector::height(big), 20u);  // perfectly balanced
  EXPECT_TRUE(Inspector::check_shape(big));
  const Map small = numbered(999'990, 1'000'000).union_with(Map{{"zzz", 1}});
  const Map joined = big.union_with(small);
  EXPECT_EQ(joined.size(), 1'000'001u);
  EXPECT_TRUE(Inspector::check_shape(joined));
  const Map reversed = small.union_with(big);
  EXPECT_TRUE(reversed == joined);
}

TEST(PersistentMapThreads, ConcurrentCopiesAndDerivations) {
  // Reference counts are the only thing threads touch together; a data race or a lost
  // count shows here under the thread sanitizer, or as a use-after-free under ASan.
  const Map base = numbered(0, 2000);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&base, &ok, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t));
      bool good = true;
      for (int i = 0; i < 2000; ++i) {
        const int k = static_cast<int>(rng() % 2000);
        Map copy = base;
        Map derived = copy.set(numbered_key(k), -k).erase(numbered_key((k + 1) % 2000));
        good = good && *derived.find(numbered_key(k)) == -k && *base.find(numbered_key(k)) == k &&
               derived.size() == 1999;
      }
      ok[static_cast<std::size_t>(t)] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int good : ok) EXPECT_TRUE(good);
  EXPECT_TRUE(Inspector::check_shape(base));
}

// A value whose copies can be made to throw, and which counts its live instances: a map
// operation that throws must leave every earlier version intact and leak nothing.
struct Fragile {
  static inline long live = 0;
  static inline long copies_until_throw = -1;  // negative: never throw
  int v;
  explicit Fragile(int value) : v(value) { ++live; }
  Fragile(const Fragile& o) : v(o.v) {
    if (copies_until_throw == 0) throw std::runtime_error("copy failed");
    if (copies_until_throw > 0) --copies_until_throw;
    ++live;
  }
  Fragile(Fragile&& o) noexcept : v(o.v) { ++live; }
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) noexcept = default;
  ~Fragile() { --live; }
};

TEST(PersistentMapExceptions, ThrowingCopiesLeaveVersionsIntactAndLeakNothing) {
  using FMap = PersistentMap<std::string, Fragile>;
  {
    std::mt19937 rng(7);
    std::vector<std::pair<FMap, Model>> versions;
    versions.emplace_back(FMap(), Model());
    int thrown = 0;
    for (int step = 0; step < 3000; ++step) {
      const auto& [base, base_model] = versions[rng() % versions.size()];
      const auto& [other, other_model] = versions[rng() % versions.size()];
      const std::string key = random_key(rng);
      const int v = static_cast<int>(rng() % 100);
      Fragile::copies_until_throw = static_cast<long>(rng() % 12);
      try {
        FMap next;
        Model next_model;
        switch (rng() % 4) {
          case 0:
            next = base.set(key, Fragile(v));
            next_model = base_model;
            next_model[key] = v;
            break;
          case 1:
            next = base.erase(key);
            next_model = base_model;
            next_model.erase(key);
            break;
          case 2:
            next = base.union_with(other);
            next_model = model_union(base_model, other_model, [](int, int theirs) { return theirs; });
            break;
          default:
            next = base.union_with(other, [](const Fragile& a, const Fragile& b) {
              if (a.v == b.v && b.v % 3 == 0) throw std::runtime_error("combine failed");
              return Fragile(a.v + b.v);
            });
            next_model = model_union(base_model, other_model, [](int a, int b) { return a + b; });
            break;
        }
        Fragile::copies_until_throw = -1;
        versions.emplace_back(std::move(next), std::move(next_model));
        if (versions.size() > 16) versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(rng() % 16));
      } catch (const std::runtime_error&) {
        Fragile::copies_until_throw = -1;
        ++thrown;
      }
      for (const auto& [m, model] : versions) {
        ASSERT_EQ(m.size(), model.size()) << "step " << step;
        auto it = m.begin();
        for (const auto& [k, value] : model) {
          ASSERT_EQ(it->first, k) << "step " << step;
          ASSERT_EQ(it->second.v, value) << "step " << step;
          ++it;
        }
        ASSERT_TRUE(Inspector::check_shape(m));
      }
    }
    EXPECT_GT(thrown, 100);
  }
  EXPECT_EQ(Fragile::live, 0) << "instances leaked by operations that threw";
}

}  // namespace
