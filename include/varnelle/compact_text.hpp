// CompactText: the 16-byte text handle that option maps store their names and values in.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace varnelle {

class CompactText;

namespace detail {

/// An immutable, reference-counted block of bytes that CompactText handles point into. A
/// loader fills one block of about 64 KB with the names and values of many consecutive
/// options; a text made on its own (by an edit) gets a block of exactly its size. A block
/// is freed when the last handle into it goes.
struct TextChunk {
  mutable std::atomic<std::uint32_t> refs{1};
  std::uint32_t capacity = 0;  // bytes after the header
  std::uint64_t used = 0;      // bytes written so far (the whole text of a one-text block)

  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }

  static TextChunk* make(std::size_t capacity);
  static void retain(const TextChunk* c) noexcept { c->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(const TextChunk* c) noexcept {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free(const_cast<TextChunk*>(c));
  }
  static void free(TextChunk* c) noexcept;
};
static_assert(sizeof(TextChunk) == 16);

/// Number of blocks alive in this process, for the tests of what a map keeps alive.
std::size_t live_text_chunks() noexcept;

/// Bytes the blocks alive in this process take (headers included), for the benchmarks that
/// tell a map's text from its tree.
std::size_t live_text_chunk_bytes() noexcept;

/// Copies texts into shared blocks of up to 64 KB (growing from a first block sized for
/// the text at hand), for a loader that makes many handles at once. Texts of up to 15 bytes never reach a
/// block (they sit in the handle).
class TextArena {
 public:
  TextArena() noexcept = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() {
    if (chunk_) TextChunk::release(chunk_);
  }
  /// A handle holding a copy of text.
  CompactText make(std::string_view text);
  /// Sizes the first block for about this many bytes of text in all (a small text then
  /// gets a small block); later blocks double up to the full size.
  void expect(std::size_t bytes) noexcept {
    next_ = bytes < min_chunk ? min_chunk : bytes > chunk_bytes ? chunk_bytes : bytes;
  }

 private:
  static constexpr std::size_t chunk_bytes = 65536 - sizeof(TextChunk) - 16;
  static constexpr std::size_t min_chunk = 256;
  TextChunk* chunk_ = nullptr;
  std::size_t next_ = 4096;
};

}  // namespace detail

/// A name or value as an option map stores it: 16 bytes, the text itself for up to 15
/// bytes, otherwise a share of an immutable block of text (see detail::TextChunk) with the
/// text's offset and length there. Copies are O(1) (an atomic count for a shared text);
/// the bytes never change once made, so handles may be read and copied from any number
/// of threads. It converts implicitly to std::string_view, which stays valid while the
/// handle (or any copy of it) lives, and to std::string (a copy).
class CompactText {
 public:
  /// The empty text. Does not allocate.
  CompactText() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  /// A copy of text: in the handle for up to 15 bytes, else in a block of its own.
  template <class T>
  requires(std::is_convertible_v<const T&, std::string_view> &&
           !std::is_same_v<std::remove_cvref_t<T>, CompactText>)
      CompactText(const T& text) {  // NOLINT: implicit, as std::string's own conversions are
    assign(std::string_view(text));
  }
  ///@{
  /// Copies share the text; a move leaves the source empty.
  CompactText(const CompactText& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    if (const detail::TextChunk* c = chunk()) detail::TextChunk::retain(c);
  }
  CompactText(CompactText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memset(other.bytes_, 0, sizeof other.bytes_);
  }
  CompactText& operator=(const CompactText& other) noexcept {
    CompactText copy(other);
    swap(copy);
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    CompactText moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~CompactText() {
    if (const detail::TextChunk* c = chunk()) detail::TextChunk::release(c);
  }
  ///@}

  /// The first byte. Valid while this handle or a copy lives.
  [[nodiscard]] const char* data() const noexcept {
    if (const detail::TextChunk* c = chunk()) return c->bytes() + offset();
    return reinterpret_cast<const char*>(bytes_);
  }
  /// The length in bytes.
  [[nodiscard]] std::size_t size() const noexcept {
    const unsigned tag = bytes_[15];
    if (tag != shared_tag) return tag;
    std::uint32_t s = 0;
    std::memcpy(&s, bytes_ + 12, 3);
    if (s == big_size) return static_cast<std::size_t>(chunk()->used);
    return s;
  }
  ///@{
  /// The string_view members of the same name, on view().
  [[nodiscard]] std::size_t length() const noexcept { return size(); }
  [[nodiscard]] const char* begin() const noexcept { return data(); }
  [[nodiscard]] const char* end() const noexcept { return data() + size(); }
  [[nodiscard]] char operator[](std::size_t i) const noexcept { return data()[i]; }
  [[nodiscard]] std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  [[nodiscard]] std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find(s, pos);
  }
  [[nodiscard]] std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  [[nodiscard]] int compare(std::string_view s) const noexcept { return view().compare(s); }
  [[nodiscard]] char front() const noexcept { return data()[0]; }
  [[nodiscard]] char back() const noexcept { return data()[size() - 1]; }
  [[nodiscard]] std::size_t find_first_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_of(s, pos);
  }
  [[nodiscard]] std::size_t find_first_not_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  [[nodiscard]] bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  [[nodiscard]] bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  ///@}
  /// Whether the text is empty.
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  /// The text as a view.
  [[nodiscard]] std::string_view view() const noexcept { return std::string_view(data(), size()); }
  /// The text as a view.
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  /// A copy of the text (implicit, so that code written for std::string values keeps
  /// compiling; prefer view() where a view will do).
  operator std::string() const { return std::string(view()); }  // NOLINT: implicit by design
  /// A copy of the text.
  [[nodiscard]] std::string str() const { return std::string(view()); }
  /// Exchanges two handles.
  void swap(CompactText& other) noexcept {
    unsigned char t[16];
    std::memcpy(t, bytes_, 16);
    std::memcpy(bytes_, other.bytes_, 16);
    std::memcpy(other.bytes_, t, 16);
  }

  ///@{
  /// Byte-wise comparisons of the texts.
  friend bool operator==(const CompactText& a, const CompactText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const CompactText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactText& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactText& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactText& a, const CompactText& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }
  friend std::strong_ordering operator<=>(const CompactText& a, std::string_view b) noexcept {
    return a.view().compare(b) <=> 0;
  }
  ///@}

 private:
  friend class detail::TextArena;
  static constexpr unsigned shared_tag = 0x80;
  static constexpr std::uint32_t big_size = 0xFFFFFF;

  // Layout: inline, bytes 0..14 hold the text and byte 15 its length; shared, bytes 0..7
  // the block, 8..11 the offset, 12..14 the length (all ones: the block's whole text) and
  // byte 15 shared_tag.
  const detail::TextChunk* chunk() const noexcept {
    if (bytes_[15] != shared_tag) return nullptr;
    const detail::TextChunk* c;
    std::memcpy(&c, bytes_, sizeof c);
    return c;
  }
  std::uint32_t offset() const noexcept {
    std::uint32_t o;
    std::memcpy(&o, bytes_ + 8, 4);
    return o;
  }
  void set_shared(const detail::TextChunk* c, std::uint32_t offset, std::size_t size) noexcept {
    std::memcpy(bytes_, &c, sizeof c);
    std::memcpy(bytes_ + 8, &offset, 4);
    const std::uint32_t s = size >= big_size ? big_size : static_cast<std::uint32_t>(size);
    std::memcpy(bytes_ + 12, &s, 3);
    bytes_[15] = shared_tag;
  }
  void assign(std::string_view text) {
    std::memset(bytes_, 0, sizeof bytes_);
    if (text.size() <= 15) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      bytes_[15] = static_cast<unsigned char>(text.size());
      return;
    }
    detail::TextChunk* c = detail::TextChunk::make(text.size());
    std::memcpy(c->bytes(), text.data(), text.size());
    c->used = text.size();
    set_shared(c, 0, text.size() >= big_size ? big_size : text.size());
  }

  alignas(8) unsigned char bytes_[16];
};
static_assert(sizeof(CompactText) == 16);

/// Writes the text's bytes unchanged.
std::ostream& operator<<(std::ostream& out, const CompactText& text);

namespace detail {
inline CompactText TextArena::make(std::string_view text) {
  if (text.size() <= 15 || text.size() > chunk_bytes / 4) return CompactText(text);
  if (!chunk_ || chunk_->capacity - chunk_->used < text.size()) {
    const std::size_t size = next_ < text.size() ? text.size() : next_;
    next_ = next_ * 2 > chunk_bytes ? chunk_bytes : next_ * 2;
    TextChunk* fresh = TextChunk::make(size);
    if (chunk_) TextChunk::release(chunk_);
    chunk_ = fresh;
  }
  CompactText t;
  const auto at = static_cast<std::uint32_t>(chunk_->used);
  std::memcpy(chunk_->bytes() + at, text.data(), text.size());
  chunk_->used += text.size();
  TextChunk::retain(chunk_);
  t.set_shared(chunk_, at, text.size());
  return t;
}
}  // namespace detail

}  // namespace varnelle

#endif  // C++20
