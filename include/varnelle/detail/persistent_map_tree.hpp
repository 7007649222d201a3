// The persistent B+-tree behind PersistentMap: nodes, leaves, building, edits, unions.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnelle::detail {

// Reads the tree's shape (fill, depths, separators, reference counts) for the map's tests.
struct persistent_map_inspector;

/// The first eight bytes of a key as a big-endian number, zero-padded. Prefixes order like
/// the keys they come from wherever they differ; equal prefixes need the whole keys.
inline std::uint64_t key_prefix(std::string_view key) noexcept {
  std::uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
  } else if (!key.empty()) {
    std::memcpy(&v, key.data(), key.size());
  }
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

/// Compares two keys whose first eight bytes are known equal (their prefixes tie), eight
/// bytes at a time from there: the same order as std::string_view::compare, without a call
/// for the short keys that configurations have.
inline int compare_after_prefix(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 8;
  for (; i + 8 <= common; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

/// What every node starts with. A node is immutable once another reference to it exists.
struct tree_node_header {
  mutable std::atomic<std::uint32_t> refs{1};
  std::uint16_t n = 0;        // entries of a leaf, children of an inner node
  std::uint8_t capacity = 0;  // a leaf's allocated entries
  std::uint8_t height = 0;    // 0 for a leaf; every child is one lower than its parent
};

/// A B+-tree whose leaves hold the entries in key order and whose inner nodes hold, per
/// child, its first key (a view into the leaf that stores it) and that key's prefix. A
/// search compares prefixes and reads a key itself only when they tie, so it rarely leaves
/// the node it is in. Every non-root node holds between a quarter and all of its capacity;
/// the root holds at least two children (or is a leaf), so the height is at most
/// log8(n / 4) + 2.
template <class K, class V>
struct persistent_tree {
  using value_type = std::pair<const K, V>;
  using header = tree_node_header;

  // A change copies the one leaf it touches, every key and value in it: leaves are kept
  // narrower than inner nodes, whose copies only share their children.
  static constexpr std::uint32_t leaf_max = 16;
  static constexpr std::uint32_t leaf_min = 4;
  static constexpr std::uint32_t inner_max = 32;
  static constexpr std::uint32_t inner_min = 8;
  // Far beyond any tree that fits in memory (8^22 entries).
  static constexpr std::size_t max_height = 24;

  static std::string_view key_view(const K& k) noexcept { return std::string_view(k); }

  // An inner node: this header and count, then `capacity` prefixes, first keys (views of
  // each child's first key, in the leaf that stores it) and children. Nodes are allocated
  // for exactly the children they are made with, so a small map pays for no empty slots.
  struct inner : header {
    std::size_t count = 0;  // entries in this subtree

    static constexpr std::size_t bytes(std::size_t capacity) noexcept {
      return sizeof(inner) + capacity * (sizeof(std::uint64_t) + sizeof(std::string_view) + sizeof(header*));
    }
    unsigned char* raw() noexcept { return reinterpret_cast<unsigned char*>(this) + sizeof(inner); }
    const unsigned char* raw() const noexcept {
      return reinterpret_cast<const unsigned char*>(this) + sizeof(inner);
    }
    std::uint64_t* prefix() noexcept { return reinterpret_cast<std::uint64_t*>(raw()); }
    const std::uint64_t* prefix() const noexcept { return reinterpret_cast<const std::uint64_t*>(raw()); }
    std::string_view* first() noexcept {
      return reinterpret_cast<std::string_view*>(raw() + capacity * sizeof(std::uint64_t));
    }
    const std::string_view* first() const noexcept {
      return reinterpret_cast<const std::string_view*>(raw() + capacity * sizeof(std::uint64_t));
    }
    header** child() noexcept {
      return reinterpret_cast<header**>(raw() +
                                        capacity * (sizeof(std::uint64_t) + sizeof(std::string_view)));
    }
    header* const* child() const noexcept {
      return reinterpret_cast<header* const*>(raw() +
                                              capacity * (sizeof(std::uint64_t) + sizeof(std::string_view)));
    }
  };
  static_assert(sizeof(inner) % alignof(std::string_view) == 0);

  // A leaf: this header, then `capacity` prefixes, then `capacity` entries.
  static constexpr std::size_t leaf_entries_offset(std::size_t capacity) noexcept {
    const std::size_t raw = sizeof(header) + capacity * sizeof(std::uint64_t);
    return (raw + alignof(value_type) - 1) / alignof(value_type) * alignof(value_type);
  }
  static constexpr std::size_t leaf_align() noexcept {
    return std::max({alignof(header), alignof(std::uint64_t), alignof(value_type)});
  }
  static constexpr bool leaf_overaligned() noexcept {
    return leaf_align() > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
  static std::uint64_t* prefixes(header* l) noexcept {
    return reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(l) + sizeof(header));
  }
  static const std::uint64_t* prefixes(const header* l) noexcept {
    return reinterpret_cast<const std::uint64_t*>(reinterpret_cast<const unsigned char*>(l) + sizeof(header));
  }
  static value_type* entries(header* l) noexcept {
    return std::launder(reinterpret_cast<value_type*>(reinterpret_cast<unsigned char*>(l) +
                                                      leaf_entries_offset(l->capacity)));
  }
  static const value_type* entries(const header* l) noexcept {
    return std::launder(reinterpret_cast<const value_type*>(reinterpret_cast<const unsigned char*>(l) +
                                                            leaf_entries_offset(l->capacity)));
  }
  static const inner* as_inner(const header* p) noexcept { return static_cast<const inner*>(p); }
  static inner* as_inner(header* p) noexcept { return static_cast<inner*>(p); }

  static header* allocate_leaf(std::size_t capacity) {
    const std::size_t bytes = leaf_entries_offset(capacity) + capacity * sizeof(value_type);
    void* raw;
    if constexpr (leaf_overaligned()) {
      raw = ::operator new(bytes, std::align_val_t(leaf_align()));
    } else {
      raw = ::operator new(bytes);
    }
    header* l = ::new (raw) header;
    l->capacity = static_cast<std::uint8_t>(capacity);
    return l;
  }
  static void destroy_leaf(header* l) noexcept {
    value_type* d = entries(l);
    for (std::uint32_t i = l->n; i > 0; --i) d[i - 1].~value_type();
    l->~header();
    if constexpr (leaf_overaligned()) {
      ::operator delete(static_cast<void*>(l), std::align_val_t(leaf_align()));
    } else {
      ::operator delete(static_cast<void*>(l));
    }
  }

  static header* retain(const header* p) noexcept {
    if (p) p->refs.fetch_add(1, std::memory_order_relaxed);
    return const_cast<header*>(p);
  }
  // Recursion follows the tree, so it is bounded by the height.
  static void release(const header* p) noexcept {
    if (p && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(const_cast<header*>(p));
  }
  static void destroy(header* p) noexcept {
    if (p->height == 0) {
      destroy_leaf(p);
      return;
    }
    inner* in = as_inner(p);
    prefetch_children(in);
    for (std::uint32_t i = 0; i < in->n; ++i) release(in->child()[i]);
    in->~inner();
    ::operator delete(static_cast<void*>(in));
  }
  static bool unique(const header* p) noexcept { return p->refs.load(std::memory_order_acquire) == 1; }

  static std::size_t count(const header* p) noexcept {
    if (!p) return 0;
    return p->height == 0 ? p->n : as_inner(p)->count;
  }
  static std::string_view min_key(const header* p) noexcept {
    return p->height == 0 ? key_view(entries(p)[0].first) : as_inner(p)->first()[0];
  }
  static std::uint64_t min_prefix(const header* p) noexcept {
    return p->height == 0 ? prefixes(p)[0] : as_inner(p)->prefix()[0];
  }
  static std::string_view max_key(const header* p) noexcept {
    while (p->height != 0) p = as_inner(p)->child()[p->n - 1];
    return key_view(entries(p)[p->n - 1].first);
  }
  static std::uint32_t min_fill(const header* p) noexcept { return p->height == 0 ? leaf_min : inner_min; }
  static std::uint32_t max_fill(const header* p) noexcept { return p->height == 0 ? leaf_max : inner_max; }

  // One owned reference to a node (or none). Every routine below holds what it builds in
  // Refs, so that when a copy of a key or value throws half-way, every reference taken so
  // far is dropped again: old versions keep their nodes and nothing leaks.
  class Ref {
   public:
    Ref() noexcept = default;
    explicit Ref(header* adopted) noexcept : p_(adopted) {}
    static Ref share(const header* p) noexcept { return Ref(retain(p)); }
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
    header* get() const noexcept { return p_; }
    header* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    header* take() noexcept { return std::exchange(p_, nullptr); }

   private:
    header* p_ = nullptr;
  };

  // A leaf under construction, sized for its final number of entries. Destroys what it
  // holds unless taken, so a copy that throws half-way leaks nothing.
  class LeafBuilder {
   public:
    explicit LeafBuilder(std::size_t capacity) : l_(allocate_leaf(capacity)) {}
    LeafBuilder(const LeafBuilder&) = delete;
    LeafBuilder& operator=(const LeafBuilder&) = delete;
    ~LeafBuilder() {
      if (l_) destroy_leaf(l_);
    }
    template <class... Args>
    void emplace(Args&&... args) {
      value_type* e = ::new (static_cast<void*>(entries(l_) + l_->n)) value_type(std::forward<Args>(args)...);
      prefixes(l_)[l_->n] = key_prefix(key_view(e->first));
      ++l_->n;
    }
    value_type& back() noexcept { return entries(l_)[l_->n - 1]; }
    Ref take() noexcept { return Ref(std::exchange(l_, nullptr)); }

   private:
    header* l_;
  };

  // Points child i of in at c (an owned reference), with its first key and prefix.
  static void put_child(inner* in, std::uint32_t i, header* c) noexcept {
    in->child()[i] = c;
    in->first()[i] = min_key(c);
    in->prefix()[i] = min_prefix(c);
  }

  // An empty inner node of the given height, with room for `capacity` children.
  static Ref new_inner(std::uint8_t height, std::uint32_t capacity) {
    inner* in = ::new (::operator new(inner::bytes(capacity))) inner;
    in->height = height;
    in->capacity = static_cast<std::uint8_t>(capacity);
    return Ref(in);
  }

  // An inner node over the owned children kids[0, k), 1 <= k <= inner_max.
  static Ref make_inner(std::uint8_t height, Ref* kids, std::uint32_t k) {
    Ref r = new_inner(height, k);
    fill_inner(as_inner(r.get()), kids, k);
    return r;
  }

  // What an edit of a subtree returns: the new subtree, and a second one after it when a
  // node had to split.
  struct Grown {
    Ref left;
    Ref right;
  };

  // An inner node, or two when the children overflow one, over kids[0, k).
  static Grown group(std::uint8_t height, Ref* kids, std::uint32_t k) {
    if (k <= inner_max) return {make_inner(height, kids, k), Ref()};
    const std::uint32_t half = k / 2;
    // Allocate both before moving any child in, so a failure leaves kids whole.
    Ref a = new_inner(height, half);
    Ref b = new_inner(height, k - half);
    fill_inner(as_inner(a.get()), kids, half);
    fill_inner(as_inner(b.get()), kids + half, k - half);
    return {std::move(a), std::move(b)};
  }
  static void fill_inner(inner* in, Ref* kids, std::uint32_t k) noexcept {
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
      total += count(kids[i].get());
      put_child(in, i, kids[i].take());
    }
    in->n = static_cast<std::uint16_t>(k);
    in->count = total;
  }

  // ---- Search -------------------------------------------------------------------------

  static int compare(std::uint64_t kp, std::string_view key, std::uint64_t p,
                     std::string_view other) noexcept {
    if (kp != p) return kp < p ? -1 : 1;
    return key.compare(other);
  }

  // The number of prefixes in pre[0, n) before kp (or, with `or_equal`, not after it), by a
  // binary search without unpredictable branches.
  template <bool or_equal>
  static std::uint32_t count_below(const std::uint64_t* pre, std::uint32_t n, std::uint64_t kp) noexcept {
    if (n == 0) return 0;
    const std::uint64_t* first = pre;
    std::uint32_t len = n;
    while (len > 1) {
      const std::uint32_t half = len / 2;
      const bool below = or_equal ? first[half] <= kp : first[half] < kp;
      first += below ? half : 0;
      len -= half;
    }
    const bool below = or_equal ? *first <= kp : *first < kp;
    return static_cast<std::uint32_t>(first - pre) + (below ? 1u : 0u);
  }

  // The child of in whose range holds key: the last one whose first key is not after it.
  // Prefixes settle it but for first keys that share key's prefix, which are read.
  static std::uint32_t route(const inner* in, std::uint64_t kp, std::string_view key) noexcept {
    const std::uint64_t* pre = in->prefix();
    std::uint32_t i = count_below<true>(pre + 1, in->n - 1u, kp);
    while (i > 0 && pre[i] == kp && compare_after_prefix(key, in->first()[i]) < 0) --i;
    return i;
  }

  // The index in leaf l of the first entry not before key; `found` when it is key.
  static std::uint32_t leaf_position(const header* l, std::uint64_t kp, std::string_view key,
                                     bool& found) noexcept {
    const std::uint64_t* pre = prefixes(l);
    std::uint32_t i = count_below<false>(pre, l->n, kp);
    for (; i < l->n && pre[i] == kp; ++i) {
      const int order = compare_after_prefix(key, key_view(entries(l)[i].first));
      if (order <= 0) {
        found = order == 0;
        return i;
      }
    }
    found = false;
    return i;
  }

  // Whether a stored key with key's prefix is key: the first eight bytes are known equal.
  static bool same_key(std::string_view key, std::string_view stored) noexcept {
    if (key.size() != stored.size()) return false;
    return key.size() <= 8 || compare_after_prefix(key, stored) == 0;
  }

  // Asks for every cache line of a node's n prefixes at once, so that the binary search
  // over them waits for one memory access, not one per step.
  static void prefetch(const std::uint64_t* pre, std::uint32_t n) noexcept {
    const char* at = reinterpret_cast<const char*>(pre);
    for (std::uint32_t line = 0; line < n * sizeof(std::uint64_t); line += 64) __builtin_prefetch(at + line);
  }

  static const V* find(const header* p, std::string_view key) noexcept {
    if (!p) return nullptr;
    const std::uint64_t kp = key_prefix(key);
    while (p->height != 0) {
      const inner* in = as_inner(p);
      prefetch(in->prefix(), in->n);
      p = in->child()[route(in, kp, key)];
    }
    const std::uint64_t* pre = prefixes(p);
    prefetch(pre, p->n);
    for (std::uint32_t i = count_below<false>(pre, p->n, kp); i < p->n && pre[i] == kp; ++i) {
      const value_type& e = entries(p)[i];
      if (same_key(key, key_view(e.first))) return &e.second;
    }
    return nullptr;
  }

  // ---- Building -----------------------------------------------------------------------

  // Builds the inner levels over nodes (all of one height, in key order), each level cut
  // into nearly equal groups of at most inner_max.
  static Ref build_levels(std::vector<Ref>& nodes) {
    if (nodes.empty()) return Ref();
    while (nodes.size() > 1) {
      const std::size_t total = nodes.size();
      const std::size_t groups = (total + inner_max - 1) / inner_max;
      const auto height = static_cast<std::uint8_t>(nodes[0]->height + 1);
      std::vector<Ref> next;
      next.reserve(groups);
      std::size_t at = 0;
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t size = total / groups + (g < total % groups ? 1 : 0);
        next.push_back(make_inner(height, nodes.data() + at, static_cast<std::uint32_t>(size)));
        at += size;
      }
      nodes = std::move(next);
    }
    return std::move(nodes[0]);
  }

  // A tree of `total` entries in strictly ascending key order, entry i constructed in its
  // leaf by emplace(builder, i). Leaves are filled completely, but for an even spread.
  template <class Emplace>
  static Ref build_sorted(std::size_t total, Emplace&& emplace) {
    if (total == 0) return Ref();
    const std::size_t leaves = (total + leaf_max - 1) / leaf_max;
    if (leaves == 1) {
      LeafBuilder b(total);
      for (std::size_t i = 0; i < total; ++i) emplace(b, i);
      return b.take();
    }
    std::vector<Ref> nodes;
    nodes.reserve(leaves);
    std::size_t at = 0;
    for (std::size_t i = 0; i < leaves; ++i) {
      const std::size_t size = total / leaves + (i < total % leaves ? 1 : 0);
      LeafBuilder b(size);
      for (std::size_t end = at + size; at < end; ++at) emplace(b, at);
      nodes.push_back(b.take());
    }
    return build_levels(nodes);
  }

  // A tree of the pairs, which ascend strictly; they are moved out of v.
  template <class Pair>
  static Ref build_sorted(std::vector<Pair>& v) {
    return build_sorted(v.size(), [&v](LeafBuilder& b, std::size_t i) {
      b.emplace(std::move(v[i].first), std::move(v[i].second));
    });
  }

  // ---- Edits that copy the path ---------------------------------------------------------

  // The leaf l with key bound to value at pos (replacing the entry there when `replaced`),
  // as one leaf or two when it overflows. The new entry is moved in last of all reads of key.
  static Grown leaf_with(const header* l, std::uint32_t pos, bool replaced, K& key, V& value) {
    const value_type* d = entries(l);
    const std::uint32_t total = l->n + (replaced ? 0 : 1);
    auto put = [&](LeafBuilder& b, std::uint32_t i) {
      if (i < pos) {
        b.emplace(d[i]);
      } else if (i == pos) {
        b.emplace(std::move(key), std::move(value));
      } else {
        b.emplace(d[i - (replaced ? 0 : 1)]);
      }
    };
    if (total <= leaf_max) {
      LeafBuilder b(total);
      for (std::uint32_t i = 0; i < total; ++i) put(b, i);
      return {b.take(), Ref()};
    }
    const std::uint32_t half = total / 2;
    LeafBuilder first(half), second(total - half);
    for (std::uint32_t i = 0; i < half; ++i) put(first, i);
    for (std::uint32_t i = half; i < total; ++i) put(second, i);
    return {first.take(), second.take()};
  }

  // Asks for the cache lines of all of in's children at once: the reference counts a copy
  // of in takes (or its destruction drops) are then updated in cache, not one memory
  // access after another (each atomic update waits for its line).
  static void prefetch_children(const inner* in) noexcept {
    for (std::uint32_t j = 0; j < in->n; ++j) __builtin_prefetch(in->child()[j], 1);
  }

  // The children of in as owned references, with child i replaced by g (one or two).
  static std::uint32_t children_with(const inner* in, std::uint32_t i, Grown& g, Ref* kids) noexcept {
    prefetch_children(in);
    std::uint32_t k = 0;
    for (std::uint32_t j = 0; j < i; ++j) kids[k++] = Ref::share(in->child()[j]);
    if (g.left) kids[k++] = std::move(g.left);
    if (g.right) kids[k++] = std::move(g.right);
    for (std::uint32_t j = i + 1; j < in->n; ++j) kids[k++] = Ref::share(in->child()[j]);
    return k;
  }

  static Grown insert(const header* t, std::uint64_t kp, K& key, V& value) {
    if (t->height == 0) {
      bool found;
      const std::uint32_t pos = leaf_position(t, kp, key_view(key), found);
      return leaf_with(t, pos, found, key, value);
    }
    const inner* in = as_inner(t);
    const std::uint32_t i = route(in, kp, key_view(key));
    Grown g = insert(in->child()[i], kp, key, value);
    std::array<Ref, inner_max + 1> kids;
    const std::uint32_t k = children_with(in, i, g, kids.data());
    return group(t->height, kids.data(), k);
  }

  static Ref set(const header* root, K& key, V& value) {
    if (!root) {
      LeafBuilder b(1);
      b.emplace(std::move(key), std::move(value));
      return b.take();
    }
    const std::uint64_t kp = key_prefix(key_view(key));
    Grown g = insert(root, kp, key, value);
    if (!g.right) return std::move(g.left);
    Ref kids[2] = {std::move(g.left), std::move(g.right)};
    return make_inner(static_cast<std::uint8_t>(root->height + 1), kids, 2);
  }

  // Copies of the entries of leaves a and b (adjacent, a first) but the one at skip in a
  // (none when skip is past a's end), cut into one leaf or two.
  static Grown merged_leaves(const header* a, std::uint32_t skip, const header* b) {
    const std::uint32_t total = a->n - (skip < a->n ? 1 : 0) + b->n;
    const value_type* da = entries(a);
    const value_type* db = entries(b);
    auto source = [&](std::uint32_t i) -> const value_type& {
      const std::uint32_t from_a = a->n - (skip < a->n ? 1 : 0);
      if (i < from_a) return da[i < skip ? i : i + 1];
      return db[i - from_a];
    };
    if (total <= leaf_max) {
      LeafBuilder out(total);
      for (std::uint32_t i = 0; i < total; ++i) out.emplace(source(i));
      return {out.take(), Ref()};
    }
    const std::uint32_t half = total / 2;
    LeafBuilder x(half), y(total - half);
    for (std::uint32_t i = 0; i < half; ++i) x.emplace(source(i));
    for (std::uint32_t i = half; i < total; ++i) y.emplace(source(i));
    return {x.take(), y.take()};
  }

  // An inner node with the children of a then of b (both owned or shared), as one or two.
  static Grown merged_inners(const inner* a, const inner* b, Ref& a_ref, Ref& b_ref) {
    std::array<Ref, 2 * inner_max> kids;
    std::uint32_t k = 0;
    prefetch_children(a);
    prefetch_children(b);
    for (std::uint32_t j = 0; j < a->n; ++j) kids[k++] = Ref::share(a->child()[j]);
    for (std::uint32_t j = 0; j < b->n; ++j) kids[k++] = Ref::share(b->child()[j]);
    a_ref = Ref();
    b_ref = Ref();
    if (k <= inner_max) return {make_inner(a->height, kids.data(), k), Ref()};
    return group(a->height, kids.data(), k);
  }

  // The subtree t without key, which it holds. The result may be underfull; its parent
  // mends that against a sibling.
  static Ref remove(const header* t, std::uint64_t kp, std::string_view key) {
    if (t->height == 0) {
      bool found;
      const std::uint32_t pos = leaf_position(t, kp, key, found);
      if (t->n == 1) return Ref();
      const value_type* d = entries(t);
      LeafBuilder b(t->n - 1u);
      for (std::uint32_t i = 0; i < t->n; ++i) {
        if (i != pos) b.emplace(d[i]);
      }
      return b.take();
    }
    const inner* in = as_inner(t);
    const std::uint32_t i = route(in, kp, key);
    Ref c = remove(in->child()[i], kp, key);
    std::array<Ref, inner_max + 1> kids;
    std::uint32_t k;
    if (c && c->n >= min_fill(c.get())) {
      Grown g{std::move(c), Ref()};
      k = children_with(in, i, g, kids.data());
    } else {
      // Underfull (or empty): merge with a neighbour, or share its entries evenly.
      const std::uint32_t s = i > 0 ? i - 1 : i + 1;
      const std::uint32_t lo = std::min(i, s);
      Grown g = mend(in->child()[s], std::move(c), s < i);
      k = 0;
      for (std::uint32_t j = 0; j < lo; ++j) kids[k++] = Ref::share(in->child()[j]);
      if (g.left) kids[k++] = std::move(g.left);
      if (g.right) kids[k++] = std::move(g.right);
      for (std::uint32_t j = lo + 2; j < in->n; ++j) kids[k++] = Ref::share(in->child()[j]);
    }
    return group(t->height, kids.data(), k).left;
  }

  // The sibling s joined with the underfull c (s before c when s_first), as one node or two.
  static Grown mend(const header* s, Ref c, bool s_first) {
    if (!c) {
      // c lost its last entry: the sibling stands alone.
      return {Ref::share(s), Ref()};
    }
    if (s->height == 0) {
      const header* a = s_first ? s : c.get();
      const header* b = s_first ? c.get() : s;
      return merged_leaves(a, a->n, b);
    }
    Ref s_ref = Ref::share(s);
    const inner* a = as_inner(s_first ? s : c.get());
    const inner* b = as_inner(s_first ? c.get() : s);
    Ref keep_c = std::move(c);
    return merged_inners(a, b, s_ref, keep_c);
  }

  static Ref erase(const header* root, std::string_view key) {
    Ref r = remove(root, key_prefix(key), key);
    // An inner root left with one child gives way to it.
    while (r && r->height != 0 && r->n == 1) r = Ref::share(as_inner(r.get())->child()[0]);
    return r;
  }

  // ---- Edits in place -------------------------------------------------------------------

  // Whether a unique leaf's value can be replaced in place without risk of a throw.
  static constexpr bool values_move_safely = std::is_nothrow_move_assignable_v<V>;

  // key bound to value in the tree rooted at root, which the caller owns alone: nodes that
  // nothing else refers to are updated in place, the rest copied. Returns the new root.
  // When a copy throws, the tree is as it was.
  static header* set_in_place(header* root, K& key, V& value) {
    if (!root || !unique(root)) {
      Ref r = set(root, key, value);
      release(root);
      return r.take();
    }
    const std::uint64_t kp = key_prefix(key_view(key));
    std::array<inner*, max_height> path;
    std::array<std::uint32_t, max_height> at;
    std::size_t depth = 0;
    header* p = root;
    while (p->height != 0 && unique(p)) {
      inner* in = as_inner(p);
      const std::uint32_t i = route(in, kp, key_view(key));
      path[depth] = in;
      at[depth++] = i;
      p = in->child()[i];
    }
    // p is shared, or a unique leaf. The edit below it copies; only a split needs room in
    // the unique parent, and a full parent sends the whole edit down the copying path.
    if (depth == 0) {
      // Reached only for a unique leaf root.
      bool found;
      const std::uint32_t pos = leaf_position(p, kp, key_view(key), found);
      if (found && values_move_safely) {
        entries(p)[pos].second = std::move(value);
        return root;
      }
      Ref r = set(root, key, value);
      release(root);
      return r.take();
    }
    if (p->height == 0 && unique(p)) {
      bool found;
      const std::uint32_t pos = leaf_position(p, kp, key_view(key), found);
      if (found && values_move_safely) {
        entries(p)[pos].second = std::move(value);
        return root;
      }
    }
    if (path[depth - 1]->n == path[depth - 1]->capacity) {
      // The child may split: take the copying path from the root down.
      Ref r = set(root, key, value);
      release(root);
      return r.take();
    }
    const std::size_t before = count(p);
    Grown g = insert(p, kp, key, value);
    const std::size_t after = count(g.left.get()) + count(g.right.get());
    // From here on nothing throws.
    inner* parent = path[depth - 1];
    const std::uint32_t i = at[depth - 1];
    release(parent->child()[i]);
    put_child(parent, i, g.left.take());
    if (g.right) {
      for (std::uint32_t j = parent->n; j > i + 1; --j) {
        parent->child()[j] = parent->child()[j - 1];
        parent->first()[j] = parent->first()[j - 1];
        parent->prefix()[j] = parent->prefix()[j - 1];
      }
      put_child(parent, i + 1, g.right.take());
      ++parent->n;
    }
    fix_path(path.data(), at.data(), depth, after - before);
    return root;
  }

  // After the subtree under path[depth - 1] changed: counts move by delta, and each first
  // key that views the changed subtree's leftmost leaf is taken again.
  static void fix_path(inner** path, const std::uint32_t* at, std::size_t depth, std::size_t delta) noexcept {
    for (std::size_t d = depth; d > 0; --d) {
      inner* in = path[d - 1];
      in->count += delta;  // unsigned wrap-around subtracts
      const std::uint32_t i = at[d - 1];
      in->first()[i] = min_key(in->child()[i]);
      in->prefix()[i] = min_prefix(in->child()[i]);
    }
  }

  // The tree without key (which it holds), updating unique nodes in place where the change
  // stays within one leaf that remains full enough; otherwise copies.
  static header* erase_in_place(header* root, std::string_view key) {
    if (!unique(root)) {
      Ref r = erase(root, key);
      release(root);
      return r.take();
    }
    const std::uint64_t kp = key_prefix(key);
    std::array<inner*, max_height> path;
    std::array<std::uint32_t, max_height> at;
    std::size_t depth = 0;
    header* p = root;
    while (p->height != 0 && unique(p)) {
      inner* in = as_inner(p);
      const std::uint32_t i = route(in, kp, key);
      path[depth] = in;
      at[depth++] = i;
      p = in->child()[i];
    }
    const std::uint32_t floor = depth == 0 ? 1 : min_fill(p);
    if (depth == 0 || p->n <= floor) {
      Ref r = erase(root, key);
      release(root);
      return r.take();
    }
    // p keeps enough entries or children: its own edit needs no neighbour.
    Ref replacement;
    if (p->height == 0) {
      bool found;
      const std::uint32_t pos = leaf_position(p, kp, key, found);
      const value_type* d = entries(p);
      LeafBuilder b(p->n - 1u);
      for (std::uint32_t i = 0; i < p->n; ++i) {
        if (i != pos) b.emplace(d[i]);
      }
      replacement = b.take();
    } else {
      replacement = remove(p, kp, key);
      if (replacement->n < inner_min) {
        Ref r = erase(root, key);
        release(root);
        return r.take();
      }
    }
    inner* parent = path[depth - 1];
    const std::uint32_t i = at[depth - 1];
    release(parent->child()[i]);
    put_child(parent, i, replacement.take());
    fix_path(path.data(), at.data(), depth, static_cast<std::size_t>(-1));
    return root;
  }

  // ---- Walking leaves -------------------------------------------------------------------

  // A position at one entry of a tree, with the path of inner nodes above its leaf.
  struct Cursor {
    std::array<const inner*, max_height> node{};
    std::array<std::uint32_t, max_height> index{};
    std::size_t depth = 0;
    const header* leaf = nullptr;  // null at the end
    std::uint32_t pos = 0;

    explicit Cursor(const header* root) noexcept {
      if (root) descend(root);
    }
    bool done() const noexcept { return leaf == nullptr; }
    const value_type& entry() const noexcept { return entries(leaf)[pos]; }
    std::string_view key() const noexcept { return key_view(entry().first); }
    void descend(const header* p) noexcept {
      while (p->height != 0) {
        node[depth] = as_inner(p);
        index[depth++] = 0;
        p = as_inner(p)->child()[0];
      }
      leaf = p;
      pos = 0;
    }
    void next() noexcept {
      if (++pos < leaf->n) return;
      next_leaf();
    }
    // Past the rest of this leaf.
    void next_leaf() noexcept { skip_up(depth); }
    // Past the whole subtree at path level `level` (depth: the leaf itself).
    void skip_up(std::size_t level) noexcept {
      depth = level;
      while (depth > 0) {
        const std::size_t d = depth - 1;
        if (++index[d] < node[d]->n) {
          descend(node[d]->child()[index[d]]);
          return;
        }
        depth = d;
      }
      leaf = nullptr;
      pos = 0;
    }
    // The first key after this leaf, if any.
    bool next_leaf_key(std::string_view& out) const noexcept {
      for (std::size_t d = depth; d > 0; --d) {
        if (index[d - 1] + 1 < node[d - 1]->n) {
          out = node[d - 1]->first()[index[d - 1] + 1];
          return true;
        }
      }
      return false;
    }
    // The node of the given height the cursor stands at the very start of, or null.
    const header* start_of(std::uint32_t height) const noexcept {
      if (pos != 0) return nullptr;
      if (height == 0) return leaf;
      // node[depth - h] has height h; the cursor is at its start when every index below is 0.
      if (height > depth) return nullptr;
      for (std::size_t d = depth - height; d < depth; ++d) {
        if (index[d] != 0) return nullptr;
      }
      return node[depth - height];
    }
    std::uint32_t tree_height() const noexcept { return static_cast<std::uint32_t>(depth); }
  };

  /// Calls f(key, ours, theirs) for each key held by only one tree (the other pointer null)
  /// or by both with values that are not equal(ours, theirs), in key order, until f
  /// returns false. Subtrees both trees share are skipped whole, unread. Returns false
  /// when f stopped it.
  template <class F, class Equal>
  static bool for_each_difference(const header* a, const header* b, F& f, Equal& equal) {
    if (a == b) return true;
    Cursor x(a), y(b);
    while (!x.done() || !y.done()) {
      if (!x.done() && !y.done()) {
        // The largest node both cursors start together is shared: skip it.
        bool skipped = false;
        const std::uint32_t top = std::min(x.tree_height(), y.tree_height());
        for (std::uint32_t h = top + 1; h-- > 0;) {
          const header* nx = x.start_of(h);
          if (nx && nx == y.start_of(h)) {
            x.skip_up(x.depth - h);
            y.skip_up(y.depth - h);
            skipped = true;
            break;
          }
        }
        if (skipped) continue;
        const int order = x.key().compare(y.key());
        if (order == 0) {
          if (!equal(std::as_const(x.entry().second), std::as_const(y.entry().second)) &&
              !f(x.entry().first, &x.entry().second, &y.entry().second)) {
            return false;
          }
          x.next();
          y.next();
        } else if (order < 0) {
          if (!f(x.entry().first, &x.entry().second, static_cast<const V*>(nullptr))) return false;
          x.next();
        } else {
          if (!f(y.entry().first, static_cast<const V*>(nullptr), &y.entry().second)) return false;
          y.next();
        }
      } else if (!x.done()) {
        if (!f(x.entry().first, &x.entry().second, static_cast<const V*>(nullptr))) return false;
        x.next();
      } else {
        if (!f(y.entry().first, static_cast<const V*>(nullptr), &y.entry().second)) return false;
        y.next();
      }
    }
    return true;
  }

  // ---- Unions ---------------------------------------------------------------------------

  // The combine of the plain union: their value wins, so their entries serve as they are.
  struct theirs_win {
    const V& operator()(const V&, const V& theirs) const noexcept { return theirs; }
  };

  // One entry of a merged run: ours, theirs, or both (to be combined).
  struct Source {
    const value_type* ours;
    const value_type* theirs;
  };

  // Collects the leaves of a union in key order: whole leaves taken from either side, and
  // runs of single entries cut into new leaves, none below leaf_min unless the union is
  // that small.
  template <class Combine>
  struct UnionBuilder {
    Combine& combine;
    std::vector<Ref> leaves;
    std::vector<Source> loose;

    void add(Source s) {
      loose.push_back(s);
      if (loose.size() == 2 * leaf_max) cut(leaf_max);
    }
    // Turns the first `n` loose entries into leaves of nearly equal size.
    void cut(std::size_t n) {
      const std::size_t k = (n + leaf_max - 1) / leaf_max;
      std::size_t at = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const std::size_t size = n / k + (i < n % k ? 1 : 0);
        LeafBuilder b(size);
        for (std::size_t end = at + size; at < end; ++at) emit(b, loose[at]);
        leaves.push_back(b.take());
      }
      loose.erase(loose.begin(), loose.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void emit(LeafBuilder& b, const Source& s) {
      constexpr bool plain = std::is_same_v<std::remove_cvref_t<Combine>, theirs_win>;
      if (s.ours && s.theirs) {
        if constexpr (plain) {
          b.emplace(*s.theirs);
        } else {
          V combined = combine(std::as_const(s.ours->second), std::as_const(s.theirs->second));
          b.emplace(s.theirs->first, std::move(combined));
        }
      } else {
        b.emplace(s.ours ? *s.ours : *s.theirs);
      }
    }
    // A whole leaf, kept as it is unless a short run of single entries stands before it.
    void take_leaf(const header* l, bool ours) {
      if (l->n < leaf_min) {
        // A small root leaf: its entries join the run.
        const value_type* d = entries(l);
        for (std::uint32_t i = 0; i < l->n; ++i) add(ours ? Source{d + i, nullptr} : Source{nullptr, d + i});
        return;
      }
      if (!loose.empty() && loose.size() < leaf_min) {
        const value_type* d = entries(l);
        for (std::uint32_t i = 0; i < l->n; ++i)
          loose.push_back(ours ? Source{d + i, nullptr} : Source{nullptr, d + i});
        cut(loose.size());
        return;
      }
      if (!loose.empty()) cut(loose.size());
      leaves.push_back(Ref::share(l));
    }
    Ref finish() {
      if (!loose.empty() && loose.size() < leaf_min && !leaves.empty()) {
        // Too few for a leaf of their own: join the leaf before them.
        Ref last = std::move(leaves.back());
        leaves.pop_back();
        const value_type* d = entries(last.get());
        std::vector<Source> run;
        run.reserve(last->n + loose.size());
        for (std::uint32_t i = 0; i < last->n; ++i) run.push_back({d + i, nullptr});
        run.insert(run.end(), loose.begin(), loose.end());
        loose.swap(run);
        cut(loose.size());
      } else if (!loose.empty()) {
        cut(loose.size());
      }
      return build_levels(leaves);
    }
  };

  template <class Combine>
  static Ref unite(const header* a, const header* b, Combine& combine, bool idempotent) {
    constexpr bool plain = std::is_same_v<std::remove_cvref_t<Combine>, theirs_win>;
    if (!a) return Ref::share(b);
    if (!b) return Ref::share(a);
    if (a == b && (plain || idempotent)) return Ref::share(a);
    const std::size_t na = count(a), nb = count(b);
    // A few keys against many: edit the larger tree key by key, sharing all it keeps.
    if (nb * 16 < na || na * 16 < nb) {
      const bool few_theirs = nb < na;
      header* out = retain(few_theirs ? a : b);
      Ref holder(out);
      Cursor c(few_theirs ? b : a);
      for (; !c.done(); c.next()) {
        const value_type& e = c.entry();
        const V* there = find(holder.get(), c.key());
        if (there && &e.second == there && (plain || idempotent)) continue;
        if (few_theirs) {
          K k(e.first);
          V v = there ? V(combine(std::as_const(*there), std::as_const(e.second))) : V(e.second);
          holder = Ref(set_in_place(holder.take(), k, v));
        } else {
          // Ours into theirs: their value wins, or the combine of ours and theirs.
          if (there && plain) continue;
          K k(e.first);
          V v = there ? V(combine(std::as_const(e.second), std::as_const(*there))) : V(e.second);
          holder = Ref(set_in_place(holder.take(), k, v));
        }
      }
      return holder;
    }
    UnionBuilder<Combine> out{combine, {}, {}};
    out.leaves.reserve(na / leaf_max + nb / leaf_max + 2);
    Cursor x(a), y(b);
    while (!x.done() && !y.done()) {
      if (x.pos == 0 && y.pos == 0 && x.leaf == y.leaf && (plain || idempotent)) {
        out.take_leaf(y.leaf, false);
        x.next_leaf();
        y.next_leaf();
        continue;
      }
      const int order = x.key().compare(y.key());
      if (order < 0) {
        if (x.pos == 0 && x.leaf != y.leaf && max_key(x.leaf) < y.key()) {
          out.take_leaf(x.leaf, true);
          x.next_leaf();
        } else {
          out.add({&x.entry(), nullptr});
          x.next();
        }
      } else if (order > 0) {
        if (y.pos == 0 && x.leaf != y.leaf && max_key(y.leaf) < x.key()) {
          out.take_leaf(y.leaf, false);
          y.next_leaf();
        } else {
          out.add({nullptr, &y.entry()});
          y.next();
        }
      } else {
        if constexpr (plain) {
          // Their leaf serves whole when it holds every key of ours in its range.
          if (x.pos == 0 && y.pos == 0 && covers(x, y)) {
            out.take_leaf(y.leaf, false);
            const std::string_view last = max_key(y.leaf);
            y.next_leaf();
            while (!x.done() && x.key() <= last) x.next();
            continue;
          }
        }
        out.add({&x.entry(), &y.entry()});
        x.next();
        y.next();
      }
    }
    for (; !x.done(); x.next()) {
      if (x.pos == 0) {
        out.take_leaf(x.leaf, true);
        x.pos = x.leaf->n - 1;
      } else {
        out.add({&x.entry(), nullptr});
      }
    }
    for (; !y.done(); y.next()) {
      if (y.pos == 0) {
        out.take_leaf(y.leaf, false);
        y.pos = y.leaf->n - 1;
      } else {
        out.add({nullptr, &y.entry()});
      }
    }
    return out.finish();
  }

  // Whether y's leaf, from where both cursors stand (at the start of their leaves, on the
  // same key), holds every key x holds up to that leaf's last key.
  static bool covers(const Cursor& x, const Cursor& y) noexcept {
    const header* yl = y.leaf;
    const std::string_view last = key_view(entries(yl)[yl->n - 1].first);
    const value_type* yd = entries(yl);
    std::uint32_t j = 0;
    const header* xl = x.leaf;
    const value_type* xd = entries(xl);
    for (std::uint32_t i = 0; i < xl->n; ++i) {
      const std::string_view k = key_view(xd[i].first);
      if (k > last) return true;
      while (j < yl->n && key_view(yd[j].first) < k) ++j;
      if (j == yl->n || key_view(yd[j].first) != k) return false;
    }
    std::string_view after;
    return !x.next_leaf_key(after) || after > last;
  }
};

}  // namespace varnelle::detail

#endif  // C++20
