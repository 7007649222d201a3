// UTF-8 encoding, beside the decoding rules of <varnelle/text.hpp>; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include <varnelle/text.hpp>

namespace varnelle::detail {

using varnelle::first_invalid_utf8;
using varnelle::utf8_step;
using varnelle::Utf8Step;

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

}  // namespace varnelle::detail
