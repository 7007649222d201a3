// PersistentMap: an immutable ordered map that shares structure between versions.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <varnelle/detail/persistent_map_tree.hpp>

namespace varnelle {

/// An immutable map from text-like keys to values, ordered by key (byte-wise, which for
/// UTF-8 is code-point order). Every "change" returns a new map that shares all untouched
/// nodes with the old one, so copies are O(1) and old versions never change. Reading and
/// copying from any number of threads at once is safe (nodes are reference-counted
/// atomically and never mutated once shared).
///
/// The map is a B+-tree: leaves hold up to 16 entries in key order, inner nodes up to 32
/// children with the first eight bytes of each child's first key inline, so a lookup
/// reads about one node per level and a million entries sit five levels deep. Every
/// routine is a loop or recurses at most as deep as the tree is high, destruction included.
///
/// When a copy of a key or value (or a union's combine) throws, the operation has no
/// effect: the map and every other version are as they were, and nothing leaks.
///
/// K must convert to std::string_view (Text, std::string).
template <class K, class V>
class PersistentMap {
  using tree = detail::persistent_tree<K, V>;
  using header = detail::tree_node_header;
  using Ref = typename tree::Ref;

 public:
  ///@{
  /// The standard container types: keys K, mapped values V, entries as pairs.
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const value_type&;
  using const_reference = const value_type&;
  ///@}

  class const_iterator;
  /// Iteration never changes the map: every iterator is a const_iterator.
  using iterator = const_iterator;

  /// The empty map. Does not allocate.
  PersistentMap() noexcept = default;

  /// A map of the given pairs; where a key repeats, the later pair wins. O(n log n).
  PersistentMap(std::initializer_list<std::pair<K, V> > pairs) {
    for (const auto& p : pairs) *this = std::move(*this).set(p.first, p.second);
  }

  /// The same, for pairs of other types that K and V construct from (text for CompactText).
  template <class A, class B>
  requires(!std::is_same_v<std::pair<A, B>, std::pair<K, V> > && std::is_constructible_v<K, const A&> &&
           std::is_constructible_v<V, const B&>)
      PersistentMap(std::initializer_list<std::pair<A, B> > pairs) {
    for (const auto& p : pairs) *this = std::move(*this).set(K(p.first), V(p.second));
  }

  /// A map built from pairs in strictly ascending key order, in O(n) time; leaves are
  /// filled completely. Precondition: keys strictly ascending (use from_unsorted otherwise).
  static PersistentMap from_sorted(std::vector<std::pair<K, V> >&& sorted) {
    PersistentMap m;
    m.root_ = tree::build_sorted(sorted).take();
    return m;
  }

  /// A map of n entries in strictly ascending key order, built in O(n): entry i is
  /// constructed in place from make(i), a pair whose members construct K and V (views of
  /// text for Text), so each key and value is made exactly once. Precondition: the keys
  /// make returns ascend strictly.
  template <class Make>
  static PersistentMap from_sorted_with(std::size_t n, Make&& make) {
    PersistentMap m;
    m.root_ = tree::build_sorted(n, [&make](typename tree::LeafBuilder& b, std::size_t i) {
                auto&& [key, value] = make(i);
                b.emplace(std::forward<decltype(key)>(key), std::forward<decltype(value)>(value));
              }).take();
    return m;
  }

  /// The same as from_sorted for pairs of other types that K and V construct from (text
  /// for CompactText): each entry is made from its pair once, in O(n) in all.
  template <class A, class B>
  requires(!std::is_same_v<std::pair<A, B>, std::pair<K, V> > && std::is_constructible_v<K, const A&> &&
           std::is_constructible_v<V, const B&>) static PersistentMap
      from_sorted(std::vector<std::pair<A, B> >&& sorted) {
    return from_sorted_with(sorted.size(), [&sorted](std::size_t i) {
      return std::pair<const A&, const B&>(sorted[i].first, sorted[i].second);
    });
  }

  /// A map built from pairs in any order; where a key repeats, the later pair wins.
  /// O(n log n). The pairs may be of any types that K and V construct from.
  template <class A = K, class B = V>
  static PersistentMap from_unsorted(std::vector<std::pair<A, B> >&& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return std::string_view(a.first) < std::string_view(b.first);
    });
    // Keep the last of each run of equal keys.
    std::size_t out = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i + 1 < pairs.size() && std::string_view(pairs[i].first) == std::string_view(pairs[i + 1].first))
        continue;
      if (out != i) pairs[out] = std::move(pairs[i]);
      ++out;
    }
    pairs.resize(out);
    return from_sorted(std::move(pairs));
  }

  ///@{
  /// Copies and moves are O(1) and never allocate: a copy shares every node.
  PersistentMap(const PersistentMap& other) noexcept : root_(tree::retain(other.root_)) {}
  PersistentMap(PersistentMap&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
  PersistentMap& operator=(const PersistentMap& other) noexcept {
    if (this != &other) {
      tree::retain(other.root_);
      tree::release(root_);
      root_ = other.root_;
    }
    return *this;
  }
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    if (this != &other) {
      tree::release(root_);
      root_ = std::exchange(other.root_, nullptr);
    }
    return *this;
  }
  ///@}
  ~PersistentMap() { tree::release(root_); }

  /// Number of entries. O(1).
  [[nodiscard]] size_type size() const noexcept { return tree::count(root_); }
  /// Whether the map has no entries. O(1).
  [[nodiscard]] bool empty() const noexcept { return root_ == nullptr; }

  /// The value stored under key, or nullptr. O(log n); never allocates. The pointer stays
  /// valid while any map holding that entry lives.
  [[nodiscard]] const V* find(std::string_view key) const noexcept { return tree::find(root_, key); }

  /// Whether key is present. O(log n); never allocates.
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  /// A map with key bound to value (replacing any earlier value). O(log n); copies the
  /// nodes on the path to key and the one leaf that holds key (two when it splits), and
  /// shares the rest with *this.
  [[nodiscard]] PersistentMap set(K key, V value) const& {
    PersistentMap m;
    m.root_ = tree::set(root_, key, value).take();
    return m;
  }

  /// The same as set, consuming *this: nodes that no other map shares are updated in
  /// place instead of copied, which makes building a map one key at a time cheap. When a
  /// copy throws, *this keeps its content.
  [[nodiscard]] PersistentMap set(K key, V value) && {
    root_ = tree::set_in_place(root_, key, value);
    return std::move(*this);
  }

  /// A map without key (the same map when key is absent). O(log n); copies the nodes on
  /// the path to key and the leaf that held key (and a neighbour when they merge), and
  /// shares the rest with *this.
  [[nodiscard]] PersistentMap erase(std::string_view key) const& {
    if (!contains(key)) return *this;
    PersistentMap m;
    m.root_ = tree::erase(root_, key).take();
    return m;
  }

  /// The same as erase, consuming *this and updating unshared nodes in place.
  [[nodiscard]] PersistentMap erase(std::string_view key) && {
    if (contains(key)) root_ = tree::erase_in_place(root_, key);
    return std::move(*this);
  }

  /// The union of *this and other; where both hold a key, other's value wins.
  /// Leaves held by only one side, or shared by both, are kept, not copied: a leaf is
  /// copied only where the other side's keys fall within its range. When one map is
  /// much smaller, its entries are set into the other, which keeps all else it shares;
  /// otherwise the cost is linear in the number of leaves.
  [[nodiscard]] PersistentMap union_with(const PersistentMap& other) const {
    typename tree::theirs_win combine;
    PersistentMap m;
    m.root_ = tree::unite(root_, other.root_, combine, true).take();
    return m;
  }

  /// The union of *this and other; where both hold a key, the value is
  /// combine(our value, their value). When `idempotent` is true, combine(v, v) must equal
  /// v, which lets leaves and subtrees that both sides share be reused whole.
  template <class Combine>
  [[nodiscard]] PersistentMap union_with(const PersistentMap& other, Combine&& combine,
                                         bool idempotent = false) const {
    PersistentMap m;
    m.root_ = tree::unite(root_, other.root_, combine, idempotent).take();
    return m;
  }

  /// Calls visit(key, ours, theirs) for each key where *this and other differ, in ascending
  /// key order: ours (from *this) or theirs (from other) is nullptr on the side that lacks
  /// the key, and both are set when equal(*ours, *theirs) is false. Subtrees and leaves
  /// that the two maps share (one derived from the other by set, erase or union_with) are
  /// skipped unread, so the cost follows the nodes on the changed paths: O(d log n) for
  /// maps d edits apart, O(n + m) for maps that share nothing. Never allocates; visit may
  /// throw (the walk then stops).
  template <class Visit, class Equal = std::equal_to<> >
  void for_each_difference(const PersistentMap& other, Visit&& visit, Equal&& equal = Equal()) const {
    auto each = [&](const K& key, const V* ours, const V* theirs) {
      visit(key, ours, theirs);
      return true;
    };
    tree::for_each_difference(root_, other.root_, each, equal);
  }

  /// Whether two maps hold the same keys with equal values. Shared subtrees are not
  /// compared, so maps that share their root compare equal in O(1).
  friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
    if (a.size() != b.size()) return false;
    auto stop = [](const K&, const V*, const V*) { return false; };
    std::equal_to<> equal;
    return tree::for_each_difference(a.root_, b.root_, stop, equal);
  }

  /// Forward iteration in ascending key order. The iterator keeps its path on a fixed
  /// stack (the tree's height bound), so it never allocates.
  class const_iterator {
   public:
    ///@{
    /// The standard iterator types: a forward iterator over const entries.
    using iterator_category = std::forward_iterator_tag;
    using value_type = PersistentMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;
    ///@}

    /// The end iterator.
    const_iterator() noexcept : at_(nullptr) {}
    /// The entry it points at.
    reference operator*() const noexcept { return at_.entry(); }
    /// The entry it points at.
    pointer operator->() const noexcept { return &at_.entry(); }
    ///@{
    /// Moves to the next entry in key order.
    const_iterator& operator++() noexcept {
      at_.next();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto copy = *this;
      ++*this;
      return copy;
    }
    ///@}
    /// Whether both point at the same entry of the same map, or both are the end.
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.at_.leaf == b.at_.leaf && a.at_.pos == b.at_.pos;
    }

   private:
    friend class PersistentMap;
    explicit const_iterator(const header* root) noexcept : at_(root) {}
    typename tree::Cursor at_;
  };

  ///@{
  /// The first entry in key order, and the end.
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(root_); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return end(); }
  ///@}

 private:
  friend struct detail::persistent_map_inspector;
  static std::string_view key_view(const K& k) noexcept { return std::string_view(k); }

  header* root_ = nullptr;
};

}  // namespace varnelle

#endif  // C++20
