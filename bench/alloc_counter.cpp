// Replaces the global operator new / delete to keep a live byte count.
// SPDX-License-Identifier: MIT
#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {
std::atomic<std::size_t> g_live{0};

}  // namespace

namespace varnelle_bench {
std::size_t live_heap_bytes() noexcept { return g_live.load(std::memory_order_relaxed); }
std::size_t malloc_in_use_bytes() noexcept { return mallinfo2().uordblks; }
}  // namespace varnelle_bench

// Sized deallocation is not guaranteed to be used everywhere, so the size is kept in a
// small header in front of each block.
namespace {
constexpr std::size_t kHeader = alignof(std::max_align_t);
// The requested bytes are counted, not the allocator's slack or this header.
void* alloc_with_header(std::size_t n) {
  char* p = static_cast<char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  g_live.fetch_add(n, std::memory_order_relaxed);
  return p + kHeader;
}
void free_with_header(void* q) noexcept {
  if (!q) return;
  char* p = static_cast<char*>(q) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return alloc_with_header(n); }
void* operator new[](std::size_t n) { return alloc_with_header(n); }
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
void operator delete(void* p) noexcept { free_with_header(p); }
void operator delete[](void* p) noexcept { free_with_header(p); }
void operator delete(void* p, std::size_t) noexcept { free_with_header(p); }
void operator delete[](void* p, std::size_t) noexcept { free_with_header(p); }
