// Lint: what a text that parses may not mean what it seems to, as located warnings.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <string_view>

#include <varnelle/document.hpp>
#include <varnelle/schema.hpp>

namespace varnelle {

/// The stable codes of lint's warnings.
namespace diagnostic_codes {
/// A section header given again: loading drops the earlier block whole.
inline constexpr std::string_view repeated_section = "repeated-section";
/// An option given again in one block: the later value wins.
inline constexpr std::string_view repeated_option = "repeated-option";
/// Options before the first section header: they go to DEFAULT, or are dropped when a
/// "[DEFAULT]" header follows.
inline constexpr std::string_view leading_options = "leading-options";
/// An indented line that reads like "name = value" but continues the value above it.
inline constexpr std::string_view continuation_like_option = "continuation-like-option";
/// An option line with neither ":" nor "=": an option with an empty value.
inline constexpr std::string_view option_without_separator = "option-without-separator";
}  // namespace diagnostic_codes

/// The structural warnings of a document that parses, in the order of its text, each at
/// the position of its entry (severity warning, one of the codes above, `section` and
/// `option` the names concerned): a section given again (at the repeated header, naming
/// the line of the block it drops), an option given again in one block (at the later
/// definition, naming the earlier's line), options before the first header (once, at the
/// first), an indented line that looks like "name = value" (at that line), and an option
/// line with neither ":" nor "=". Option names are compared as the document's optionxform
/// stores them. validate's duplicate errors come from the same walk of the entries.
/// Cannot fail. O(size of the document × log options per block).
[[nodiscard]] Diagnostics lint(const Document& document);

}  // namespace varnelle

#endif  // C++20
