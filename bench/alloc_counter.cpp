// Replaces the global operator new / delete to keep a live byte count.
// SPDX-License-Identifier: MIT
#include "alloc_counter.hpp"

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// The program allocates from one thread at a time, so the counters are updated with a plain
// load and store rather than a locked read-modify-write: counting must not slow down the
// C++ code under test beside C peers whose malloc is not counted at all. Concurrent
// allocation could lose counts but is never undefined.
std::atomic<std::size_t> g_live{0};
// What the size headers below add to malloc's own figure, so that malloc_in_use_bytes can
// report the heap as if operator new called malloc directly (C peers' g_malloc and malloc
// carry no such header, and the comparison must not penalise C++ allocations).
std::atomic<std::size_t> g_header_overhead{0};
std::atomic<std::size_t> g_calls{0};
std::atomic<std::size_t> g_peak{0};  // the most g_live has been since the last reset

// glibc's chunk size for a request on 64-bit targets: 8 bytes of size field, 16-byte
// granules, 32 bytes at least.
constexpr std::size_t chunk_size(std::size_t request) noexcept {
  const std::size_t size = (request + 8 + 15) & ~std::size_t{15};
  return size < 32 ? 32 : size;
}

// Wrapping addition: adding the two's complement subtracts.
void add(std::atomic<std::size_t>& counter, std::size_t delta) noexcept {
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

}  // namespace

namespace varnelle_bench {
std::size_t heap_allocations() noexcept {
  return g_calls.load(std::memory_order_relaxed);
}
std::size_t live_heap_bytes() noexcept {
  return g_live.load(std::memory_order_relaxed);
}
std::size_t peak_heap_bytes() noexcept {
  return g_peak.load(std::memory_order_relaxed);
}
void reset_heap_peak() noexcept {
  g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
std::size_t malloc_in_use_bytes() noexcept {
  // uordblks covers the arenas; hblkhd the blocks large enough to get their own mapping.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd - g_header_overhead.load(std::memory_order_relaxed);
}
}  // namespace varnelle_bench

// Sized deallocation is not guaranteed to be used everywhere, so the size is kept in a
// small header in front of each block.
namespace {
constexpr std::size_t header_size = alignof(std::max_align_t);
// The requested bytes are counted, not the allocator's slack or this header.
void* alloc_with_header(std::size_t n) {
  char* p = static_cast<char*>(std::malloc(n + header_size));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  add(g_live, n);
  if (g_live.load(std::memory_order_relaxed) > g_peak.load(std::memory_order_relaxed))
    g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
  add(g_calls, 1);
  add(g_header_overhead, chunk_size(n + header_size) - chunk_size(n));
  return p + header_size;
}
void free_with_header(void* q) noexcept {
  if (!q) return;
  char* p = static_cast<char*>(q) - header_size;
  const std::size_t n = *reinterpret_cast<std::size_t*>(p);
  add(g_live, std::size_t{0} - n);
  add(g_header_overhead, std::size_t{0} - (chunk_size(n + header_size) - chunk_size(n)));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  return alloc_with_header(n);
}
void* operator new[](std::size_t n) {
  return alloc_with_header(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return alloc_with_header(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return alloc_with_header(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  free_with_header(p);
}
void operator delete[](void* p) noexcept {
  free_with_header(p);
}
void operator delete(void* p, std::size_t) noexcept {
  free_with_header(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  free_with_header(p);
}
