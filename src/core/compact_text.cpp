// The blocks that CompactText handles share.
// SPDX-License-Identifier: MIT
#include <varnelle/compact_text.hpp>

#include <atomic>
#include <new>
#include <ostream>

namespace varnelle::detail {

namespace {
std::atomic<std::size_t> live_chunks{0};
std::atomic<std::size_t> live_chunk_bytes{0};
}  // namespace

TextChunk* TextChunk::make(std::size_t capacity) {
  void* raw = ::operator new(sizeof(TextChunk) + capacity);
  auto* c = ::new (raw) TextChunk;
  c->capacity = static_cast<std::uint32_t>(capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : capacity);
  live_chunks.fetch_add(1, std::memory_order_relaxed);
  live_chunk_bytes.fetch_add(sizeof(TextChunk) + c->capacity, std::memory_order_relaxed);
  return c;
}

void TextChunk::free(TextChunk* c) noexcept {
  live_chunk_bytes.fetch_sub(sizeof(TextChunk) + c->capacity, std::memory_order_relaxed);
  c->~TextChunk();
  ::operator delete(static_cast<void*>(c));
  live_chunks.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t live_text_chunks() noexcept {
  return live_chunks.load(std::memory_order_relaxed);
}

std::size_t live_text_chunk_bytes() noexcept {
  return live_chunk_bytes.load(std::memory_order_relaxed);
}

}  // namespace varnelle::detail

namespace varnelle {
std::ostream& operator<<(std::ostream& out, const CompactText& text) {
  return out << text.view();
}
}  // namespace varnelle
