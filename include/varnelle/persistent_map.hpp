// PersistentMap: an immutable ordered map that shares structure between versions.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelle {

/// An immutable map from text-like keys to values, ordered by key (byte-wise, which for
/// UTF-8 is code-point order). Every "change" returns a new map that shares all untouched
/// nodes with the old one, so copies are O(1) and old versions never change. Reading and
/// copying from any number of threads at once is safe (nodes are reference-counted
/// atomically and never mutated once shared).
///
/// The tree is an AVL tree, so its height stays below 1.45 log2(n + 2); every recursive
/// routine here, destruction included, recurses at most that deep.
///
/// K must convert to std::string_view (Text, std::string).
template <class K, class V>
class PersistentMap {
  struct Node;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const value_type&;
  using const_reference = const value_type&;

  class const_iterator;
  using iterator = const_iterator;

  /// The empty map. Does not allocate.
  PersistentMap() noexcept = default;

  /// A map of the given pairs; where a key repeats, the later pair wins. O(n log n).
  PersistentMap(std::initializer_list<std::pair<K, V>> pairs) {
    for (const auto& p : pairs) *this = set(p.first, p.second);
  }

  /// A map built from pairs in strictly ascending key order, in O(n) time.
  /// Precondition: keys strictly ascending (use from_unsorted otherwise).
  static PersistentMap from_sorted(std::vector<std::pair<K, V>>&& sorted) {
    PersistentMap m;
    m.root_ = build(sorted, 0, sorted.size());
    m.size_ = sorted.size();
    return m;
  }

  /// A map built from pairs in any order; where a key repeats, the later pair wins.
  /// O(n log n).
  static PersistentMap from_unsorted(std::vector<std::pair<K, V>>&& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return key_view(a.first) < key_view(b.first);
    });
    // Keep the last of each run of equal keys.
    std::size_t out = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i + 1 < pairs.size() && key_view(pairs[i].first) == key_view(pairs[i + 1].first))
        continue;
      if (out != i) pairs[out] = std::move(pairs[i]);
      ++out;
    }
    pairs.resize(out);
    return from_sorted(std::move(pairs));
  }

  PersistentMap(const PersistentMap& other) noexcept : root_(other.root_), size_(other.size_) {
    retain(root_);
  }
  PersistentMap(PersistentMap&& other) noexcept : root_(other.root_), size_(other.size_) {
    other.root_ = nullptr;
    other.size_ = 0;
  }
  PersistentMap& operator=(const PersistentMap& other) noexcept {
    if (this != &other) {
      retain(other.root_);
      release(root_);
      root_ = other.root_;
      size_ = other.size_;
    }
    return *this;
  }
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    if (this != &other) {
      release(root_);
      root_ = std::exchange(other.root_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~PersistentMap() { release(root_); }

  /// Number of entries. O(1).
  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  /// The value stored under key, or nullptr. O(log n); never allocates.
  [[nodiscard]] const V* find(std::string_view key) const noexcept {
    const Node* n = root_;
    while (n) {
      const int c = key.compare(key_view(n->kv.first));
      if (c == 0) return &n->kv.second;
      n = c < 0 ? n->left : n->right;
    }
    return nullptr;
  }

  /// Whether key is present. O(log n); never allocates.
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  /// A map with key bound to value (replacing any earlier value). O(log n); allocates the
  /// O(log n) nodes on the path to key and shares the rest with *this.
  [[nodiscard]] PersistentMap set(K key, V value) const {
    bool added = false;
    PersistentMap m;
    m.root_ = insert(root_, key, value, added);
    m.size_ = size_ + (added ? 1 : 0);
    return m;
  }

  /// A map without key (the same map when key is absent). O(log n); allocates the
  /// O(log n) nodes on the path to key and shares the rest with *this.
  [[nodiscard]] PersistentMap erase(std::string_view key) const {
    if (!contains(key)) return *this;
    PersistentMap m;
    m.root_ = remove(root_, key);
    m.size_ = size_ - 1;
    return m;
  }

  /// The union of *this and other; where both hold a key, other's value wins.
  /// Subtrees held by only one side are shared, not rebuilt: the cost is
  /// O(m log(n/m + 1)) for sizes m <= n.
  [[nodiscard]] PersistentMap union_with(const PersistentMap& other) const {
    return union_with(other, [](const V&, const V& theirs) { return theirs; }, true);
  }

  /// The union of *this and other; where both hold a key, the value is
  /// combine(our value, their value). When `idempotent` is true, combine(v, v) must equal
  /// v, which lets subtrees that both sides share be reused whole.
  template <class Combine>
  [[nodiscard]] PersistentMap union_with(const PersistentMap& other, Combine&& combine,
                                         bool idempotent = false) const {
    retain(root_);
    retain(other.root_);
    std::size_t common = 0;
    PersistentMap m;
    m.root_ = unite(root_, other.root_, combine, idempotent, common);
    m.size_ = size_ + other.size_ - common;
    return m;
  }

  /// Whether two maps hold the same keys with equal values. Maps that share their root
  /// compare equal in O(1).
  friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    auto i = a.begin();
    for (auto j = b.begin(); j != b.end(); ++i, ++j) {
      if (!(key_view(i->first) == key_view(j->first)) || !(i->second == j->second)) return false;
    }
    return true;
  }

  /// Forward iteration in ascending key order. The iterator keeps its path on a fixed
  /// stack (AVL height bound), so it never allocates.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PersistentMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() noexcept = default;
    reference operator*() const noexcept { return stack_[depth_ - 1]->kv; }
    pointer operator->() const noexcept { return &stack_[depth_ - 1]->kv; }
    const_iterator& operator++() noexcept {
      const Node* n = stack_[--depth_]->right;
      descend_left(n);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto copy = *this;
      ++*this;
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      if (a.depth_ != b.depth_) return false;
      return a.depth_ == 0 || a.stack_[a.depth_ - 1] == b.stack_[b.depth_ - 1];
    }

   private:
    friend class PersistentMap;
    explicit const_iterator(const Node* root) noexcept { descend_left(root); }
    void descend_left(const Node* n) noexcept {
      for (; n; n = n->left) stack_[depth_++] = n;
    }
    // An AVL tree of height 64 would need more than 2^44 nodes.
    std::array<const Node*, 64> stack_{};
    std::size_t depth_ = 0;
  };

  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(root_); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return end(); }

 private:
  struct Node {
    template <class KK, class VV>
    Node(KK&& k, VV&& v) : kv(std::forward<KK>(k), std::forward<VV>(v)) {}
    explicit Node(const value_type& p) : kv(p) {}
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t height = 1;
    Node* left = nullptr;
    Node* right = nullptr;
    value_type kv;
  };

  static std::string_view key_view(const K& k) noexcept { return std::string_view(k); }
  static std::uint32_t height(const Node* n) noexcept { return n ? n->height : 0; }
  static Node* retain(const Node* n) noexcept {
    if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
    return const_cast<Node*>(n);
  }
  static void release(Node* n) noexcept {
    // Recursion follows the tree, so it is bounded by the height.
    if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      release(n->left);
      release(n->right);
      delete n;
    }
  }
  static bool unique(const Node* n) noexcept {
    return n->refs.load(std::memory_order_acquire) == 1;
  }
  static void fix_height(Node* n) noexcept {
    n->height = 1 + std::max(height(n->left), height(n->right));
  }

  // Ownership convention below: every Node* argument and result is an owned reference
  // unless it is `const Node*`, which is borrowed.

  // A node with n's entry and the children l, r. Reuses n when nobody else can see it,
  // otherwise copies its entry.
  static Node* rebuild(Node* n, Node* l, Node* r) {
    if (unique(n)) {
      release(n->left);
      release(n->right);
    } else {
      Node* copy;
      try {
        copy = new Node(n->kv);
      } catch (...) {
        release(l);
        release(r);
        release(n);
        throw;
      }
      release(n);
      n = copy;
    }
    n->left = l;
    n->right = r;
    fix_height(n);
    return n;
  }

  // Joins l < n < r whose heights differ by at most 2, rotating as needed.
  static Node* balance(Node* n, Node* l, Node* r) {
    const auto hl = height(l), hr = height(r);
    if (hl > hr + 1) {
      Node* ll = retain(l->left);
      Node* lr = retain(l->right);
      if (height(ll) >= height(lr)) return rebuild(l, ll, rebuild(n, lr, r));
      Node* lrl = retain(lr->left);
      Node* lrr = retain(lr->right);
      Node* new_left = rebuild(l, ll, lrl);
      Node* new_right = rebuild(n, lrr, r);
      return rebuild(lr, new_left, new_right);
    }
    if (hr > hl + 1) {
      Node* rl = retain(r->left);
      Node* rr = retain(r->right);
      if (height(rr) >= height(rl)) return rebuild(r, rebuild(n, l, rl), rr);
      Node* rll = retain(rl->left);
      Node* rlr = retain(rl->right);
      Node* new_left = rebuild(n, l, rll);
      Node* new_right = rebuild(r, rlr, rr);
      return rebuild(rl, new_left, new_right);
    }
    return rebuild(n, l, r);
  }

  // Joins l < n < r of any heights. Recursion descends one spine: O(|h(l) - h(r)|).
  static Node* join(Node* l, Node* n, Node* r) {
    if (height(l) > height(r) + 1) {
      Node* ll = retain(l->left);
      Node* t = join(retain(l->right), n, r);
      return balance(l, ll, t);
    }
    if (height(r) > height(l) + 1) {
      Node* rr = retain(r->right);
      Node* t = join(l, n, retain(r->left));
      return balance(r, t, rr);
    }
    return rebuild(n, l, r);
  }

  struct Split {
    Node* left;
    Node* middle;  // the node holding the key, or nullptr
    Node* right;
  };

  // Splits the owned tree t around key.
  static Split split(Node* t, std::string_view key) {
    if (!t) return {nullptr, nullptr, nullptr};
    const int c = key.compare(key_view(t->kv.first));
    Node* l = retain(t->left);
    Node* r = retain(t->right);
    if (c == 0) {
      return {l, t, r};
    }
    if (c < 0) {
      Split s = split(l, key);
      return {s.left, s.middle, join(s.right, t, r)};
    }
    Split s = split(r, key);
    return {join(l, t, s.left), s.middle, s.right};
  }

  template <class Combine>
  static Node* unite(Node* a, Node* b, Combine& combine, bool idempotent, std::size_t& common) {
    if (!a) return b;
    if (!b) return a;
    if (idempotent && a == b) {
      common += count(a);
      release(b);
      return a;
    }
    Split s = split(a, key_view(b->kv.first));
    Node* bl = retain(b->left);
    Node* br = retain(b->right);
    Node* l = unite(s.left, bl, combine, idempotent, common);
    Node* r = unite(s.right, br, combine, idempotent, common);
    Node* mid = b;
    if (s.middle) {
      ++common;
      mid = new Node(b->kv.first, combine(s.middle->kv.second, b->kv.second));
      release(s.middle);
      release(b);
    }
    return join(l, mid, r);
  }

  static std::size_t count(const Node* n) noexcept {
    // Only reached for subtrees shared by both sides of a union; walks the tree with an
    // explicit stack so that the bound is the height.
    std::size_t total = 0;
    std::array<const Node*, 64> stack{};
    std::size_t depth = 0;
    for (;;) {
      for (; n; n = n->left) stack[depth++] = n;
      if (depth == 0) return total;
      n = stack[--depth];
      ++total;
      n = n->right;
    }
  }

  static Node* insert(const Node* t, K& key, V& value, bool& added) {
    if (!t) {
      added = true;
      return new Node(std::move(key), std::move(value));
    }
    const int c = key_view(key).compare(key_view(t->kv.first));
    if (c == 0) {
      Node* n = new Node(std::move(key), std::move(value));
      n->left = retain(t->left);
      n->right = retain(t->right);
      n->height = t->height;
      return n;
    }
    if (c < 0) {
      Node* l = insert(t->left, key, value, added);
      return balance(retain(t), l, retain(t->right));
    }
    Node* r = insert(t->right, key, value, added);
    return balance(retain(t), retain(t->left), r);
  }

  struct MinSplit {
    Node* rest;
    Node* min;
  };
  static MinSplit remove_min(const Node* t) {
    if (!t->left) return {retain(t->right), retain(t)};
    MinSplit s = remove_min(t->left);
    return {balance(retain(t), s.rest, retain(t->right)), s.min};
  }

  // Precondition: key is present in t.
  static Node* remove(const Node* t, std::string_view key) {
    const int c = key.compare(key_view(t->kv.first));
    if (c < 0) return balance(retain(t), remove(t->left, key), retain(t->right));
    if (c > 0) return balance(retain(t), retain(t->left), remove(t->right, key));
    if (!t->left) return retain(t->right);
    if (!t->right) return retain(t->left);
    MinSplit s = remove_min(t->right);
    return balance(s.min, retain(t->left), s.rest);
  }

  static Node* build(std::vector<std::pair<K, V>>& v, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return nullptr;
    const std::size_t mid = lo + (hi - lo) / 2;
    Node* l = build(v, lo, mid);
    Node* r = build(v, mid + 1, hi);
    Node* n = new Node(std::move(v[mid].first), std::move(v[mid].second));
    n->left = l;
    n->right = r;
    fix_height(n);
    return n;
  }

  Node* root_ = nullptr;
  size_type size_ = 0;
};

}  // namespace varnelle
