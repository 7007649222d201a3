// Counts the bytes the program asks operator new / malloc-free C++ allocation for, so that
// benchmarks can report the heap a loaded structure holds.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace varnelle_bench {

/// Calls to operator new so far.
std::size_t heap_allocations() noexcept;

/// Bytes currently allocated through operator new (requested sizes, no allocator overhead).
std::size_t live_heap_bytes() noexcept;

/// The most live_heap_bytes() has been since the last reset_heap_peak() (or the start).
std::size_t peak_heap_bytes() noexcept;
/// Starts watching the peak again from the bytes live now.
void reset_heap_peak() noexcept;

/// Bytes in use in the C heap (malloc's own figure, allocator overhead included, mapped
/// blocks too); sees allocations made with malloc by C peers as well as operator new. The
/// size headers this counter puts in front of operator new's blocks are left out.
std::size_t malloc_in_use_bytes() noexcept;

/// Live heap bytes allocated between construction and live_delta(), for measuring what a
/// structure built in between holds.
class HeapProbe {
 public:
  HeapProbe() noexcept : start_(live_heap_bytes()) {}
  [[nodiscard]] std::size_t live_delta() const noexcept { return live_heap_bytes() - start_; }

 private:
  std::size_t start_;
};

/// malloc_in_use_bytes() grown since construction.
class MallocProbe {
 public:
  MallocProbe() noexcept : start_(malloc_in_use_bytes()) {}
  [[nodiscard]] std::size_t delta() const noexcept { return malloc_in_use_bytes() - start_; }

 private:
  std::size_t start_;
};

}  // namespace varnelle_bench
