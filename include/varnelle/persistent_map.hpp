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
#include <type_traits>
#include <utility>
#include <vector>

namespace varnelle {

namespace detail {
// Reads the tree's shape (heights, balance, reference counts) for the map's own tests.
struct persistent_map_inspector;
}  // namespace detail

/// An immutable map from text-like keys to values, ordered by key (byte-wise, which for
/// UTF-8 is code-point order). Every "change" returns a new map that shares all untouched
/// nodes with the old one, so copies are O(1) and old versions never change. Reading and
/// copying from any number of threads at once is safe (nodes are reference-counted
/// atomically and never mutated once shared).
///
/// The tree is an AVL tree, so its height stays below 1.45 log2(n + 2); every recursive
/// routine here, destruction included, recurses at most that deep. Each node also holds
/// its subtree's size. When a copy of a key or value (or a union's combine) throws, the
/// operation has no effect: the map and every other version are as they were, and
/// nothing leaks.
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
    m.root_ = build(sorted, 0, sorted.size()).take();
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

  PersistentMap(const PersistentMap& other) noexcept : root_(other.root_) {
    retain(root_);
  }
  PersistentMap(PersistentMap&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
  PersistentMap& operator=(const PersistentMap& other) noexcept {
    if (this != &other) {
      retain(other.root_);
      release(root_);
      root_ = other.root_;
    }
    return *this;
  }
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    if (this != &other) {
      release(root_);
      root_ = std::exchange(other.root_, nullptr);
    }
    return *this;
  }
  ~PersistentMap() { release(root_); }

  /// Number of entries. O(1).
  [[nodiscard]] size_type size() const noexcept { return count(root_); }
  [[nodiscard]] bool empty() const noexcept { return root_ == nullptr; }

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
    PersistentMap m;
    m.root_ = insert(root_, key, value).take();
    return m;
  }

  /// A map without key (the same map when key is absent). O(log n); allocates the
  /// O(log n) nodes on the path to key and shares the rest with *this.
  [[nodiscard]] PersistentMap erase(std::string_view key) const {
    if (!contains(key)) return *this;
    PersistentMap m;
    m.root_ = remove(root_, key).take();
    return m;
  }

  /// The union of *this and other; where both hold a key, other's value wins.
  /// Subtrees held by only one side, or shared by both, are kept, not rebuilt: the cost
  /// is O(m log(n/m + 1)) for sizes m <= n, and less when the maps share structure.
  [[nodiscard]] PersistentMap union_with(const PersistentMap& other) const {
    theirs_win combine;
    PersistentMap m;
    m.root_ = unite(Ref::share(root_), Ref::share(other.root_), combine, true).take();
    return m;
  }

  /// The union of *this and other; where both hold a key, the value is
  /// combine(our value, their value). When `idempotent` is true, combine(v, v) must equal
  /// v, which lets subtrees that both sides share be reused whole.
  template <class Combine>
  [[nodiscard]] PersistentMap union_with(const PersistentMap& other, Combine&& combine,
                                         bool idempotent = false) const {
    PersistentMap m;
    m.root_ = unite(Ref::share(root_), Ref::share(other.root_), combine, idempotent).take();
    return m;
  }

  /// Whether two maps hold the same keys with equal values. Maps that share their root
  /// compare equal in O(1).
  friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
    if (a.size() != b.size()) return false;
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
  friend struct detail::persistent_map_inspector;

  struct Node {
    template <class KK, class VV>
    Node(KK&& k, VV&& v) : kv(std::forward<KK>(k), std::forward<VV>(v)) {}
    explicit Node(const value_type& p) : kv(p) {}
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t height = 1;
    std::size_t count = 1;  // entries in this subtree: size() and unions need no walk
    Node* left = nullptr;
    Node* right = nullptr;
    value_type kv;
  };

  static std::string_view key_view(const K& k) noexcept { return std::string_view(k); }
  static std::uint32_t height(const Node* n) noexcept { return n ? n->height : 0; }
  static std::size_t count(const Node* n) noexcept { return n ? n->count : 0; }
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
  static void fix_shape(Node* n) noexcept {
    n->height = 1 + std::max(height(n->left), height(n->right));
    n->count = 1 + count(n->left) + count(n->right);
  }

  // One owned reference to a node (or none). Every routine below takes and returns its
  // nodes as Refs, so that when a copy of a key or value throws half-way through an
  // operation, every reference taken so far is dropped again: the old versions keep
  // their nodes and nothing leaks.
  class Ref {
   public:
    Ref() noexcept = default;
    explicit Ref(Node* adopted) noexcept : p_(adopted) {}
    static Ref share(const Node* n) noexcept { return Ref(retain(n)); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
      if (this != &o) {
        release(p_);
        p_ = std::exchange(o.p_, nullptr);
      }
      return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { release(p_); }
    Node* get() const noexcept { return p_; }
    Node* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    Node* take() noexcept { return std::exchange(p_, nullptr); }

   private:
    Node* p_ = nullptr;
  };

  static std::uint32_t height(const Ref& n) noexcept { return height(n.get()); }

  // A node with n's entry and the children l, r. Reuses n in place when nobody else can
  // see it (a node made earlier in the same operation), otherwise copies its entry.
  static Ref rebuild(Ref n, Ref l, Ref r) {
    Node* node;
    if (unique(n.get())) {
      node = n.take();
      release(node->left);
      release(node->right);
    } else {
      node = new Node(n->kv);
      // n's own reference is dropped when it goes out of scope.
    }
    node->left = l.take();
    node->right = r.take();
    fix_shape(node);
    return Ref(node);
  }

  // Joins l < n < r whose heights differ by at most 2, rotating as needed.
  static Ref balance(Ref n, Ref l, Ref r) {
    const auto hl = height(l), hr = height(r);
    if (hl > hr + 1) {
      Ref ll = Ref::share(l->left);
      Ref lr = Ref::share(l->right);
      if (height(ll) >= height(lr)) {
        Ref new_right = rebuild(std::move(n), std::move(lr), std::move(r));
        return rebuild(std::move(l), std::move(ll), std::move(new_right));
      }
      Ref lrl = Ref::share(lr->left);
      Ref lrr = Ref::share(lr->right);
      Ref new_left = rebuild(std::move(l), std::move(ll), std::move(lrl));
      Ref new_right = rebuild(std::move(n), std::move(lrr), std::move(r));
      return rebuild(std::move(lr), std::move(new_left), std::move(new_right));
    }
    if (hr > hl + 1) {
      Ref rl = Ref::share(r->left);
      Ref rr = Ref::share(r->right);
      if (height(rr) >= height(rl)) {
        Ref new_left = rebuild(std::move(n), std::move(l), std::move(rl));
        return rebuild(std::move(r), std::move(new_left), std::move(rr));
      }
      Ref rll = Ref::share(rl->left);
      Ref rlr = Ref::share(rl->right);
      Ref new_left = rebuild(std::move(n), std::move(l), std::move(rll));
      Ref new_right = rebuild(std::move(r), std::move(rlr), std::move(rr));
      return rebuild(std::move(rl), std::move(new_left), std::move(new_right));
    }
    return rebuild(std::move(n), std::move(l), std::move(r));
  }

  // Joins l < n < r of any heights. Recursion descends one spine: O(|h(l) - h(r)|).
  static Ref join(Ref l, Ref n, Ref r) {
    if (height(l) > height(r) + 1) {
      Ref ll = Ref::share(l->left);
      Ref t = join(Ref::share(l->right), std::move(n), std::move(r));
      return balance(std::move(l), std::move(ll), std::move(t));
    }
    if (height(r) > height(l) + 1) {
      Ref rr = Ref::share(r->right);
      Ref t = join(std::move(l), std::move(n), Ref::share(r->left));
      return balance(std::move(r), std::move(t), std::move(rr));
    }
    return rebuild(std::move(n), std::move(l), std::move(r));
  }

  struct Split {
    Ref left;
    Ref middle;  // the node holding the key, or none
    Ref right;
  };

  // Splits t around key.
  static Split split(Ref t, std::string_view key) {
    if (!t) return {};
    const int c = key.compare(key_view(t->kv.first));
    Ref l = Ref::share(t->left);
    Ref r = Ref::share(t->right);
    if (c == 0) return {std::move(l), std::move(t), std::move(r)};
    if (c < 0) {
      Split s = split(std::move(l), key);
      Ref right = join(std::move(s.right), std::move(t), std::move(r));
      return {std::move(s.left), std::move(s.middle), std::move(right)};
    }
    Split s = split(std::move(r), key);
    Ref left = join(std::move(l), std::move(t), std::move(s.left));
    return {std::move(left), std::move(s.middle), std::move(s.right)};
  }

  // The combine of the plain union: their value wins, so their node serves as it is.
  struct theirs_win {
    const V& operator()(const V&, const V& theirs) const noexcept { return theirs; }
  };

  template <class Combine>
  static Ref unite(Ref a, Ref b, Combine& combine, bool idempotent) {
    if (!a) return b;
    if (!b) return a;
    if (idempotent && a.get() == b.get()) return a;
    Split s = split(std::move(a), key_view(b->kv.first));
    Ref l = unite(std::move(s.left), Ref::share(b->left), combine, idempotent);
    Ref r = unite(std::move(s.right), Ref::share(b->right), combine, idempotent);
    if (s.middle) {
      if constexpr (!std::is_same_v<std::remove_cvref_t<Combine>, theirs_win>) {
        V combined = combine(std::as_const(s.middle->kv.second), std::as_const(b->kv.second));
        b = Ref(new Node(b->kv.first, std::move(combined)));
      }
    }
    return join(std::move(l), std::move(b), std::move(r));
  }

  static Ref insert(const Node* t, K& key, V& value) {
    if (!t) return Ref(new Node(std::move(key), std::move(value)));
    const int c = key_view(key).compare(key_view(t->kv.first));
    if (c == 0) {
      Node* n = new Node(std::move(key), std::move(value));
      n->left = retain(t->left);
      n->right = retain(t->right);
      n->height = t->height;
      n->count = t->count;
      return Ref(n);
    }
    if (c < 0) {
      Ref l = insert(t->left, key, value);
      return balance(Ref::share(t), std::move(l), Ref::share(t->right));
    }
    Ref r = insert(t->right, key, value);
    return balance(Ref::share(t), Ref::share(t->left), std::move(r));
  }

  struct MinSplit {
    Ref rest;
    Ref min;
  };
  static MinSplit remove_min(const Node* t) {
    if (!t->left) return {Ref::share(t->right), Ref::share(t)};
    MinSplit s = remove_min(t->left);
    Ref rest = balance(Ref::share(t), std::move(s.rest), Ref::share(t->right));
    return {std::move(rest), std::move(s.min)};
  }

  // Precondition: key is present in t.
  static Ref remove(const Node* t, std::string_view key) {
    const int c = key.compare(key_view(t->kv.first));
    if (c < 0) {
      Ref l = remove(t->left, key);
      return balance(Ref::share(t), std::move(l), Ref::share(t->right));
    }
    if (c > 0) {
      Ref r = remove(t->right, key);
      return balance(Ref::share(t), Ref::share(t->left), std::move(r));
    }
    if (!t->left) return Ref::share(t->right);
    if (!t->right) return Ref::share(t->left);
    MinSplit s = remove_min(t->right);
    return balance(std::move(s.min), Ref::share(t->left), std::move(s.rest));
  }

  static Ref build(std::vector<std::pair<K, V>>& v, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return Ref();
    const std::size_t mid = lo + (hi - lo) / 2;
    Ref l = build(v, lo, mid);
    Ref r = build(v, mid + 1, hi);
    Node* n = new Node(std::move(v[mid].first), std::move(v[mid].second));
    n->left = l.take();
    n->right = r.take();
    fix_shape(n);
    return Ref(n);
  }

  Node* root_ = nullptr;
};

}  // namespace varnelle
