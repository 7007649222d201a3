// Internal interfaces shared between the library's sources; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

#include <varnelle/parser.hpp>
#include <varnelle/types.hpp>

namespace varnelle::detail {

/// Whether xform is the library's own `lowercase`, which lets hot paths lower-case into a
/// stack buffer instead of calling through std::function.
bool is_builtin_lowercase(const CPOptionXform& xform) noexcept;

/// Lower-cases ASCII-only `text` into `out` (at least text.size() bytes; `out` may be
/// text.data() itself) and returns true; returns false, leaving `out` partly written, when
/// text holds a byte of 0x80 or above.
bool lowercase_ascii(std::string_view text, char* out) noexcept;

/// The source name of text given as a string.
inline constexpr std::string_view string_source = "(string)";

/// The first character of non-empty `rest` as a quoted literal: one code point, or one
/// byte when the bytes there are not valid UTF-8.
Text quoted_character(std::string_view rest);

/// Whether lowercase(text) == text, without allocating.
bool is_lowercase_fixed_point(std::string_view text) noexcept;

/// Parses a text straight into content, as fromAL over parse_string's list with every
/// option name passed through xform would give, with exactly parse_string's errors (the
/// source name in positions is `source`). Skips the token vector and the section list.
CPResult<CPContent> parse_content(std::string_view text, std::string_view source, const CPOptionXform& xform);

/// The expansion behind interpolatingAccess.
CPResult<Text> interpolate(int depth, const ConfigParser& cp, std::string_view section,
                           std::string_view option);

}  // namespace varnelle::detail
