// Strict UTF-8 decoding and encoding, shared by the sources; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnelle::detail {

struct Utf8Decoded {
  char32_t code_point;
  std::size_t length;  // 0 when the bytes at the position are not valid UTF-8
  // When length is 0: the maximal ill-formed subpart there (at least 1), the bytes that
  // begin a valid sequence but stop short of one, which Unicode replaces by one U+FFFD.
  std::size_t ill_formed = 0;
};

/// Decodes the code point starting at text[i]. Rejects overlong forms, surrogates
/// (U+D800..U+DFFF), values above U+10FFFF and truncated sequences (length 0).
inline Utf8Decoded decode_utf8(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  // The well-formed sequences: the lead byte fixes the length and the range of the second
  // byte, which is what excludes overlong forms, surrogates and values above U+10FFFF.
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return {0, 0, k};
    const unsigned char cc = byte(i + k);
    if (cc < lo || cc > hi) return {0, 0, k};
    cp = (cp << 6) | (cc & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, need + 1};
}

/// One step of a walk over text that may hold bytes that are not UTF-8: the code point at
/// text[i] and its length, or, where no valid sequence starts, that one byte as the code
/// point with `valid` false and length 1.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

inline Utf8Step utf8_step(std::string_view text, std::size_t i) noexcept {
  const Utf8Decoded d = decode_utf8(text, i);
  if (d.length == 0) return {static_cast<unsigned char>(text[i]), 1, false};
  return {d.code_point, d.length, true};
}

/// Appends the UTF-8 encoding of a code point.
inline void encode_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// The offset of the first byte that does not start a valid UTF-8 sequence, or npos.
inline std::size_t first_invalid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip ASCII eight bytes at a time; most configuration text is ASCII.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8(text, i);
    if (d.length == 0) return i;
    i += d.length;
  }
  return std::string_view::npos;
}

}  // namespace varnelle::detail
