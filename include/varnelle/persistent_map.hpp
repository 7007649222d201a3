// PersistentMap: an immutable ordered map that shares structure between versions.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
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
/// nodes and chunks with the old one, so copies are O(1) and old versions never change. Reading and
/// copying from any number of threads at once is safe (nodes are reference-counted
/// atomically and never mutated once shared).
///
/// The tree is an AVL tree whose nodes each hold a sorted chunk of up to 16 entries, so
/// its height stays below 1.45 log2(n + 2); every recursive routine here, destruction
/// included, recurses at most that deep. Each node also holds its subtree's size. Entries
/// live in chunks shared between versions: a change copies the one chunk it touches, so
/// a loaded map costs a few bytes per entry beyond the entry itself.
///
/// When a copy of a key or value (or a union's combine) throws, the operation has no
/// effect: the map and every other version are as they were, and nothing leaks.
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
    const std::size_t chunks = (sorted.size() + chunk_fill - 1) / chunk_fill;
    m.root_ = build(sorted, chunks, 0, chunks).take();
    return m;
  }

  /// A map built from pairs in any order; where a key repeats, the later pair wins.
  /// O(n log n).
  static PersistentMap from_unsorted(std::vector<std::pair<K, V>>&& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return key_view(a.first) < key_view(b.first); });
    // Keep the last of each run of equal keys.
    std::size_t out = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i + 1 < pairs.size() && key_view(pairs[i].first) == key_view(pairs[i + 1].first)) continue;
      if (out != i) pairs[out] = std::move(pairs[i]);
      ++out;
    }
    pairs.resize(out);
    return from_sorted(std::move(pairs));
  }

  PersistentMap(const PersistentMap& other) noexcept : root_(other.root_) { retain(root_); }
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
    // The key can only be in the chunk with the greatest first key not after it: descend
    // comparing the first keys the nodes hold, then search that one chunk.
    const Chunk* floor = nullptr;
    for (const Node* n = root_; n;) {
      const int order = key.compare(n->first);
      if (order < 0) {
        n = n->left;
      } else {
        if (order == 0) return &n->chunk->data()->second;
        floor = n->chunk;
        n = n->right;
      }
    }
    if (!floor) return nullptr;
    // The first entry is ruled out already; a three-way search of the rest stops at a match.
    const value_type* d = floor->data();
    std::uint32_t lo = 1, hi = floor->n;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const int order = key.compare(key_view(d[mid].first));
      if (order == 0) return &d[mid].second;
      if (order < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return nullptr;
  }

  /// Whether key is present. O(log n); never allocates.
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  /// A map with key bound to value (replacing any earlier value). O(log n); allocates the
  /// O(log n) node headers on the path to key and one copy of the chunk that holds key
  /// (two when it splits), and shares the rest with *this.
  [[nodiscard]] PersistentMap set(K key, V value) const {
    PersistentMap m;
    m.root_ = insert(root_, key, value).take();
    return m;
  }

  /// A map without key (the same map when key is absent). O(log n); allocates the
  /// O(log n) node headers on the path to key and one copy of the chunk that held key,
  /// and shares the rest with *this.
  [[nodiscard]] PersistentMap erase(std::string_view key) const {
    if (!contains(key)) return *this;
    PersistentMap m;
    m.root_ = remove(root_, key).take();
    return m;
  }

  /// The union of *this and other; where both hold a key, other's value wins.
  /// Subtrees and chunks held by only one side, or shared by both, are kept, not rebuilt;
  /// a chunk is copied only where the other side's keys fall within its range. The cost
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

  /// Calls visit(key, ours, theirs) for each key where *this and other differ, in ascending
  /// key order: ours (from *this) or theirs (from other) is nullptr on the side that lacks
  /// the key, and both are set when equal(*ours, *theirs) is false. Subtrees and chunks
  /// that the two maps share (one derived from the other) are skipped unread, so the cost
  /// follows the nodes on the changed paths: O(d log n) for maps d edits apart, O(n + m)
  /// for maps that share nothing. Never allocates; visit may throw (the walk then stops).
  template <class Visit, class Equal = std::equal_to<>>
  void for_each_difference(const PersistentMap& other, Visit&& visit, Equal&& equal = Equal()) const {
    DiffCursor a(root_), b(other.root_);
    while (!a.done() && !b.done()) {
      const DiffPiece& pa = a.top();
      const DiffPiece& pb = b.top();
      if (pa.node || pb.node) {
        if (pa.node == pb.node) {
          a.pop();
          b.pop();
        } else if (pa.node && (!pb.node || pa.node->height >= pb.node->height)) {
          // Open the taller subtree: a subtree both maps share has one height in both, so
          // it comes to the top of both cursors at once.
          a.open();
        } else {
          b.open();
        }
        continue;
      }
      if (pa.chunk == pb.chunk && pa.index == pb.index) {
        a.pop();
        b.pop();
        continue;
      }
      const value_type& ea = a.entry();
      const value_type& eb = b.entry();
      const int order = key_view(ea.first).compare(key_view(eb.first));
      if (order < 0) {
        visit(ea.first, &ea.second, static_cast<const V*>(nullptr));
        a.advance();
      } else if (order > 0) {
        visit(eb.first, static_cast<const V*>(nullptr), &eb.second);
        b.advance();
      } else {
        if (!equal(std::as_const(ea.second), std::as_const(eb.second)))
          visit(ea.first, &ea.second, &eb.second);
        a.advance();
        b.advance();
      }
    }
    a.drain([&](const value_type& e) { visit(e.first, &e.second, static_cast<const V*>(nullptr)); });
    b.drain([&](const value_type& e) { visit(e.first, static_cast<const V*>(nullptr), &e.second); });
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
    reference operator*() const noexcept { return stack_[depth_ - 1]->chunk->data()[index_]; }
    pointer operator->() const noexcept { return &stack_[depth_ - 1]->chunk->data()[index_]; }
    const_iterator& operator++() noexcept {
      const Node* top = stack_[depth_ - 1];
      if (++index_ < top->chunk->n) return *this;
      index_ = 0;
      --depth_;
      descend_left(top->right);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto copy = *this;
      ++*this;
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      if (a.depth_ != b.depth_ || a.index_ != b.index_) return false;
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
    std::uint32_t index_ = 0;  // the entry within the chunk of the top node
  };

  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(root_); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return end(); }

 private:
  friend struct detail::persistent_map_inspector;

  // Entries live in chunks of 1..chunk_max, in ascending key order, each one allocation of
  // exactly its entries behind a small header. A tree node refers to one chunk; every key
  // of its left subtree sorts before the chunk's first key, every key of its right subtree
  // after its last. Chunks are reference-counted apart from the nodes, so that copying a
  // node on a changed path copies a header, not the entries: a change copies the one chunk
  // it touches.
  static constexpr std::uint32_t chunk_max = 16;
  // The fill of the chunks that from_sorted makes: room for a few inserts before a split.
  static constexpr std::uint32_t chunk_fill = 12;

  struct Chunk {
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t n = 0;  // entries constructed so far, then all of them

    static constexpr std::size_t offset() noexcept {
      return (sizeof(Chunk) + alignof(value_type) - 1) / alignof(value_type) * alignof(value_type);
    }
    value_type* data() noexcept {
      return std::launder(reinterpret_cast<value_type*>(reinterpret_cast<unsigned char*>(this) + offset()));
    }
    const value_type* data() const noexcept {
      return std::launder(
          reinterpret_cast<const value_type*>(reinterpret_cast<const unsigned char*>(this) + offset()));
    }
    std::string_view first_key() const noexcept { return key_view(data()[0].first); }
    std::string_view last_key() const noexcept { return key_view(data()[n - 1].first); }
  };

  static constexpr std::size_t chunk_align() noexcept {
    return std::max(alignof(Chunk), alignof(value_type));
  }
  static constexpr bool chunk_overaligned() noexcept {
    return chunk_align() > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
  static Chunk* allocate_chunk(std::size_t entries) {
    const std::size_t bytes = Chunk::offset() + entries * sizeof(value_type);
    void* raw;
    if constexpr (chunk_overaligned()) {
      raw = ::operator new(bytes, std::align_val_t(chunk_align()));
    } else {
      raw = ::operator new(bytes);
    }
    return ::new (raw) Chunk;
  }
  static void destroy_chunk(Chunk* c) noexcept {
    value_type* d = c->data();
    for (std::uint32_t i = c->n; i > 0; --i) d[i - 1].~value_type();
    c->~Chunk();
    if constexpr (chunk_overaligned()) {
      ::operator delete(static_cast<void*>(c), std::align_val_t(chunk_align()));
    } else {
      ::operator delete(static_cast<void*>(c));
    }
  }
  static Chunk* retain_chunk(const Chunk* c) noexcept {
    c->refs.fetch_add(1, std::memory_order_relaxed);
    return const_cast<Chunk*>(c);
  }
  static void release_chunk(Chunk* c) noexcept {
    if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_chunk(c);
  }

  // A chunk under construction, sized for its final number of entries. Destroys what it
  // holds unless taken, so a copy that throws half-way leaks nothing.
  class ChunkBuilder {
   public:
    explicit ChunkBuilder(std::size_t entries) : c_(allocate_chunk(entries)) {}
    ChunkBuilder(const ChunkBuilder&) = delete;
    ChunkBuilder& operator=(const ChunkBuilder&) = delete;
    ~ChunkBuilder() {
      if (c_) destroy_chunk(c_);
    }
    template <class... Args>
    void emplace(Args&&... args) {
      ::new (static_cast<void*>(c_->data() + c_->n)) value_type(std::forward<Args>(args)...);
      ++c_->n;
    }
    Chunk* take() noexcept { return std::exchange(c_, nullptr); }

   private:
    Chunk* c_;
  };

  struct Node {
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t height = 1;
    std::size_t count = 0;  // entries in this subtree: size() and unions need no walk
    Node* left = nullptr;
    Node* right = nullptr;
    Chunk* chunk = nullptr;  // one reference, never null in a finished node
    // The chunk's first key, so that a lookup descends without reading the chunks on its
    // way (the chunk never moves, so neither does the key this views).
    std::string_view first;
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
      release_chunk(n->chunk);
      delete n;
    }
  }
  static bool unique(const Node* n) noexcept { return n->refs.load(std::memory_order_acquire) == 1; }
  static void fix_shape(Node* n) noexcept {
    n->height = 1 + std::max(height(n->left), height(n->right));
    n->count = n->chunk->n + count(n->left) + count(n->right);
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

  // A childless node holding the builder's chunk.
  static Ref leaf(ChunkBuilder& b) {
    Node* node = new Node;
    node->chunk = b.take();
    node->first = node->chunk->first_key();
    node->count = node->chunk->n;
    return Ref(node);
  }

  // A node with t's children and shape (its count moved by `delta`) holding the builder's
  // chunk instead of t's.
  static Ref with_chunk(const Node* t, ChunkBuilder& b, std::ptrdiff_t delta) {
    Node* node = new Node;
    node->chunk = b.take();
    node->first = node->chunk->first_key();
    node->left = retain(t->left);
    node->right = retain(t->right);
    node->height = t->height;
    node->count = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(t->count) + delta);
    return Ref(node);
  }

  // A node with n's chunk and the children l, r. Reuses n in place when nobody else can
  // see it (a node made earlier in the same operation), otherwise copies its header and
  // shares its chunk.
  static Ref rebuild(Ref n, Ref l, Ref r) {
    Node* node;
    if (unique(n.get())) {
      node = n.take();
      release(node->left);
      release(node->right);
    } else {
      node = new Node;
      node->chunk = retain_chunk(n->chunk);
      node->first = n->first;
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

  // Joins l < r of any heights.
  static Ref concat(Ref l, Ref r) {
    if (!l) return r;
    if (!r) return l;
    MinSplit s = remove_min(r.get());
    return join(std::move(l), std::move(s.min), std::move(s.rest));
  }

  struct Split {
    Ref left;
    Ref right;
  };

  // Splits t into the keys before `key` (up to and including it when `inclusive`) and the
  // rest. A chunk that straddles the cut is copied into two.
  static Split split(Ref t, std::string_view key, bool inclusive) {
    if (!t) return {};
    const Chunk* c = t->chunk;
    auto goes_left = [&](std::string_view k) { return inclusive ? k <= key : k < key; };
    Ref l = Ref::share(t->left);
    Ref r = Ref::share(t->right);
    if (!goes_left(c->first_key())) {
      Split s = split(std::move(l), key, inclusive);
      Ref right = join(std::move(s.right), std::move(t), std::move(r));
      return {std::move(s.left), std::move(right)};
    }
    if (goes_left(c->last_key())) {
      Split s = split(std::move(r), key, inclusive);
      Ref left = join(std::move(l), std::move(t), std::move(s.left));
      return {std::move(left), std::move(s.right)};
    }
    const value_type* d = c->data();
    std::uint32_t cut = 1;
    while (goes_left(key_view(d[cut].first))) ++cut;
    ChunkBuilder before(cut), after(c->n - cut);
    for (std::uint32_t i = 0; i < cut; ++i) before.emplace(d[i]);
    for (std::uint32_t i = cut; i < c->n; ++i) after.emplace(d[i]);
    Ref a = leaf(before);
    Ref b = leaf(after);
    Ref left = join(std::move(l), std::move(a), Ref());
    Ref right = join(Ref(), std::move(b), std::move(r));
    return {std::move(left), std::move(right)};
  }

  // The combine of the plain union: their value wins, so their entries serve as they are.
  struct theirs_win {
    const V& operator()(const V&, const V& theirs) const noexcept { return theirs; }
  };

  // One entry of a merged run: ours, theirs, or both (to be combined).
  struct Source {
    const value_type* ours;
    const value_type* theirs;
  };

  // A perfectly balanced tree of the chunk nodes nodes[lo, hi), all fresh and childless.
  static Ref build_nodes(std::vector<Ref>& nodes, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return Ref();
    const std::size_t mid = lo + (hi - lo) / 2;
    Ref l = build_nodes(nodes, lo, mid);
    Ref r = build_nodes(nodes, mid + 1, hi);
    Node* n = nodes[mid].take();
    n->left = l.take();
    n->right = r.take();
    fix_shape(n);
    return Ref(n);
  }

  template <class Combine>
  static Ref unite(Ref a, Ref b, Combine& combine, bool idempotent) {
    if (!a) return b;
    if (!b) return a;
    if (idempotent && a.get() == b.get()) return a;
    // Cut a around the key range of b's root chunk; the part within it meets that chunk.
    const Chunk* bc = b->chunk;
    Split low = split(std::move(a), bc->first_key(), false);
    Split high = split(std::move(low.right), bc->last_key(), true);
    Ref l = unite(std::move(low.left), Ref::share(b->left), combine, idempotent);
    Ref r = unite(std::move(high.right), Ref::share(b->right), combine, idempotent);
    Ref mid = std::move(high.left);
    if (!mid) return join(std::move(l), std::move(b), std::move(r));

    constexpr bool plain = std::is_same_v<std::remove_cvref_t<Combine>, theirs_win>;
    const value_type* theirs = bc->data();
    const value_type* theirs_end = theirs + bc->n;
    // b's chunk serves as it is when it is the very chunk a holds there (and combine(v, v)
    // is v), or when their values win and a holds no key in that range that b lacks.
    if (idempotent && !mid->left && !mid->right && mid->chunk == bc) {
      return join(std::move(l), std::move(b), std::move(r));
    }
    if constexpr (plain) {
      bool covered = true;
      const value_type* j = theirs;
      for (const_iterator it(mid.get()); covered && it != const_iterator(); ++it) {
        const std::string_view k = key_view(it->first);
        while (j != theirs_end && key_view(j->first) < k) ++j;
        covered = j != theirs_end && key_view(j->first) == k;
      }
      if (covered) return join(std::move(l), std::move(b), std::move(r));
    }

    // Merge the two sorted runs and cut the result into chunks.
    std::vector<Source> merged;
    merged.reserve(mid->count + bc->n);
    {
      const value_type* j = theirs;
      for (const_iterator it(mid.get()); it != const_iterator(); ++it) {
        const std::string_view k = key_view(it->first);
        while (j != theirs_end && key_view(j->first) < k) merged.push_back({nullptr, j++});
        if (j != theirs_end && key_view(j->first) == k) {
          merged.push_back({&*it, j++});
        } else {
          merged.push_back({&*it, nullptr});
        }
      }
      while (j != theirs_end) merged.push_back({nullptr, j++});
    }
    const std::size_t total = merged.size();
    const std::size_t chunks = (total + chunk_max - 1) / chunk_max;
    std::vector<Ref> nodes;
    nodes.reserve(chunks);
    std::size_t next = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t size = total / chunks + (i < total % chunks ? 1 : 0);
      ChunkBuilder builder(size);
      for (std::size_t end = next + size; next < end; ++next) {
        const Source& s = merged[next];
        if (s.ours && s.theirs) {
          if constexpr (plain) {
            builder.emplace(*s.theirs);
          } else {
            V combined = combine(std::as_const(s.ours->second), std::as_const(s.theirs->second));
            builder.emplace(s.theirs->first, std::move(combined));
          }
        } else {
          builder.emplace(s.ours ? *s.ours : *s.theirs);
        }
      }
      nodes.push_back(leaf(builder));
    }
    if (chunks == 1) return join(std::move(l), std::move(nodes[0]), std::move(r));
    Ref middle = build_nodes(nodes, 0, chunks);
    return concat(concat(std::move(l), std::move(middle)), std::move(r));
  }

  // One pending piece of a map's remaining entries during for_each_difference: a whole
  // subtree not yet opened (node set), or a chunk from one of its entries on.
  struct DiffPiece {
    const Node* node;
    const Chunk* chunk;
    std::uint32_t index;
  };

  // The entries of one map not yet visited, in key order, as a stack of pieces with the
  // next piece on top. Opening a subtree replaces it by its left subtree, its chunk and its
  // right subtree, so the stack holds at most two pieces per level of the tree.
  class DiffCursor {
   public:
    explicit DiffCursor(const Node* root) noexcept { push_tree(root); }
    bool done() const noexcept { return depth_ == 0; }
    const DiffPiece& top() const noexcept { return stack_[depth_ - 1]; }
    void pop() noexcept { --depth_; }
    void open() noexcept {
      const Node* n = stack_[--depth_].node;
      push_tree(n->right);
      stack_[depth_++] = {nullptr, n->chunk, 0};
      push_tree(n->left);
    }
    // Precondition: the top piece is a chunk.
    const value_type& entry() const noexcept { return top().chunk->data()[top().index]; }
    void advance() noexcept {
      DiffPiece& t = stack_[depth_ - 1];
      if (++t.index == t.chunk->n) --depth_;
    }
    // Hands every remaining entry to f, in order.
    template <class F>
    void drain(F&& f) {
      while (!done()) {
        if (top().node) {
          open();
        } else {
          f(entry());
          advance();
        }
      }
    }

   private:
    void push_tree(const Node* n) noexcept {
      if (n) stack_[depth_++] = {n, nullptr, 0};
    }
    // Two pieces per level of an AVL tree of height at most 64 (see const_iterator).
    std::array<DiffPiece, 2 * 64 + 2> stack_{};
    std::size_t depth_ = 0;
  };

  // The index in c of the first entry not before key.
  static std::uint32_t position(const Chunk* c, std::string_view key) noexcept {
    const value_type* d = c->data();
    const value_type* it = std::lower_bound(
        d, d + c->n, key, [](const value_type& e, std::string_view k) { return key_view(e.first) < k; });
    return static_cast<std::uint32_t>(it - d);
  }

  static Ref insert(const Node* t, K& key, V& value) {
    if (!t) {
      ChunkBuilder b(1);
      b.emplace(std::move(key), std::move(value));
      return leaf(b);
    }
    const Chunk* c = t->chunk;
    const std::string_view k = key_view(key);
    // The key goes into this chunk when it falls within its range, or beside it when the
    // subtree on that side is empty.
    if (t->left && k < c->first_key()) {
      Ref l = insert(t->left, key, value);
      return balance(Ref::share(t), std::move(l), Ref::share(t->right));
    }
    if (t->right && k > c->last_key()) {
      Ref r = insert(t->right, key, value);
      return balance(Ref::share(t), Ref::share(t->left), std::move(r));
    }
    const value_type* d = c->data();
    const std::uint32_t pos = position(c, k);
    const std::uint32_t replaced = pos < c->n && key_view(d[pos].first) == k ? 1 : 0;
    const std::uint32_t total = c->n + 1 - replaced;
    // Entry i of the changed run; the new entry is moved in, so k is not read after it.
    auto put = [&](ChunkBuilder& b, std::uint32_t i) {
      if (i < pos) {
        b.emplace(d[i]);
      } else if (i == pos) {
        b.emplace(std::move(key), std::move(value));
      } else {
        b.emplace(d[i - 1 + replaced]);
      }
    };
    if (total <= chunk_max) {
      ChunkBuilder b(total);
      for (std::uint32_t i = 0; i < total; ++i) put(b, i);
      return with_chunk(t, b, replaced ? 0 : 1);
    }
    // A full chunk splits in two; joining them back grows the subtree by at most one level.
    const std::uint32_t half = total / 2;
    ChunkBuilder first(half), second(total - half);
    for (std::uint32_t i = 0; i < half; ++i) put(first, i);
    for (std::uint32_t i = half; i < total; ++i) put(second, i);
    Ref a = leaf(first);
    Ref b = leaf(second);
    Ref right = join(Ref(), std::move(b), Ref::share(t->right));
    return join(Ref::share(t->left), std::move(a), std::move(right));
  }

  // Precondition: key is present in t.
  static Ref remove(const Node* t, std::string_view key) {
    const Chunk* c = t->chunk;
    if (key < c->first_key()) {
      Ref l = remove(t->left, key);
      return balance(Ref::share(t), std::move(l), Ref::share(t->right));
    }
    if (key > c->last_key()) {
      Ref r = remove(t->right, key);
      return balance(Ref::share(t), Ref::share(t->left), std::move(r));
    }
    if (c->n == 1) return concat(Ref::share(t->left), Ref::share(t->right));
    const std::uint32_t pos = position(c, key);
    const value_type* d = c->data();
    ChunkBuilder b(c->n - 1);
    for (std::uint32_t i = 0; i < c->n; ++i) {
      if (i != pos) b.emplace(d[i]);
    }
    return with_chunk(t, b, -1);
  }

  // A perfectly balanced tree over the chunks [lo, hi) of v cut into `chunks` runs of
  // nearly equal size; the pairs are moved out of v.
  static Ref build(std::vector<std::pair<K, V>>& v, std::size_t chunks, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return Ref();
    const std::size_t mid = lo + (hi - lo) / 2;
    Ref l = build(v, chunks, lo, mid);
    Ref r = build(v, chunks, mid + 1, hi);
    const std::size_t q = v.size() / chunks, extra = v.size() % chunks;
    const std::size_t begin = mid * q + std::min(mid, extra);
    const std::size_t end = begin + q + (mid < extra ? 1 : 0);
    ChunkBuilder b(end - begin);
    for (std::size_t i = begin; i < end; ++i) b.emplace(std::move(v[i].first), std::move(v[i].second));
    Ref n = leaf(b);
    n->left = l.take();
    n->right = r.take();
    fix_shape(n.get());
    return n;
  }

  Node* root_ = nullptr;
};

}  // namespace varnelle
