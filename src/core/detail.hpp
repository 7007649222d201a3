// Internal interfaces shared between the library's sources; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/parser.hpp>
#include <varnelle/text.hpp>
#include <varnelle/types.hpp>

namespace varnelle::detail {

/// Whether xform is the library's own `lowercase`, which lets hot paths lower-case into a
/// stack buffer instead of calling through std::function.
bool is_builtin_lowercase(const CPOptionXform& xform) noexcept;

/// Lower-cases ASCII-only `text` into `out` (at least text.size() bytes; `out` may be
/// text.data() itself) and returns true; returns false, leaving `out` partly written, when
/// text holds a byte of 0x80 or above.
bool lowercase_ascii(std::string_view text, char* out) noexcept;

/// Applies one option-name transform to name after name: the library's own lower-casing of
/// a short ASCII name is written into a buffer inside the object, so a lookup through it
/// allocates nothing but its result.
class NameTransform {
 public:
  explicit NameTransform(const CPOptionXform& xform) noexcept
      : xform_(xform), builtin_(is_builtin_lowercase(xform)) {}
  NameTransform(const NameTransform&) = delete;
  NameTransform& operator=(const NameTransform&) = delete;

  /// The transformed name, valid until the next call.
  std::string_view operator()(std::string_view name) {
    if (!xform_) return name;
    if (builtin_ && name.size() <= buffer_.size() && lowercase_ascii(name, buffer_.data())) {
      return std::string_view(buffer_.data(), name.size());
    }
    scratch_ = transform_option_name(xform_, name);
    return scratch_;
  }

 private:
  const CPOptionXform& xform_;
  bool builtin_;
  Text scratch_;
  std::array<char, 128> buffer_;
};

/// The source name of text given as a string.
inline constexpr std::string_view string_source = "(string)";

/// Whether a lookup of an option that `section` does not hold goes on to "DEFAULT": when
/// usedefault is on and the section is not "DEFAULT" itself (which was searched already).
/// The one statement of the fallback rule: every lookup, origin and definition list uses it.
inline bool falls_back_to_default(const ConfigParser& cp, std::string_view section) noexcept {
  return cp.usedefault && section != default_section;
}

/// Where an already transformed option name was found: its section (nullptr when the
/// section is absent), its value (nullptr when neither the section nor, through the
/// fallback, "DEFAULT" holds it) and whether "DEFAULT" gave it. The value lives in the
/// parser's content.
struct FoundOption {
  const CPOptionMap* section;
  const CompactText* value;
  bool via_default = false;  ///< the value is "DEFAULT"'s, the section not holding the option

  /// The section whose definition gives the value: `asked` itself, or "DEFAULT".
  [[nodiscard]] std::string_view holder(std::string_view asked) const noexcept {
    return via_default ? default_section : asked;
  }
};

/// Looks an already transformed name up in the section, then in "DEFAULT" when
/// falls_back_to_default: defdefaulthandler's rule, without building an error. Documents
/// and layer stacks ask it where a lookup finds an option, then find that definition.
FoundOption find_option(const ConfigParser& cp, std::string_view section, std::string_view option);

/// The first character of non-empty `rest` as a quoted literal: one code point, or one
/// byte when the bytes there are not valid UTF-8.
Text quoted_character(std::string_view rest);

/// getbool's reading of a text: trimmed of blanks, lower-cased, one of its ten words.
std::optional<bool> boolean_word(std::string_view text);

/// Whether lowercase(text) == text, without allocating.
bool is_lowercase_fixed_point(std::string_view text) noexcept;

/// Parses a text straight into content, as fromAL over parse_string's list with every
/// option name passed through xform would give, with exactly parse_string's errors (the
/// source name in positions is `source`). Skips the token vector and the section list.
CPResult<CPContent> parse_content(std::string_view text, std::string_view source, const CPOptionXform& xform);

/// What an exception says for itself (its what()), if anything: for the live forms'
/// reports of what a reload or a subscriber threw.
std::optional<Text> what_of(const std::exception_ptr& thrown);

/// detokenize, with the text the tokens were read from (the facts of a failure point at
/// the first character of the line at fault that is not a blank; without the text, column 1).
CPResult<CPSectionList> detokenize_text(std::string_view source,
                                        const Result<std::vector<CPPosTok>, CPSyntaxError>& tokens,
                                        std::string_view text);

/// The expansion behind interpolatingAccess.
CPResult<Text> interpolate(int depth, std::size_t max_bytes, const ConfigParser& cp, std::string_view section,
                           std::string_view option);

/// The expansion behind interpolate_all.
CPResult<std::vector<std::pair<Text, CPResult<Text>>>> interpolate_section(int depth, std::size_t max_bytes,
                                                                           std::size_t max_total_bytes,
                                                                           const ConfigParser& cp,
                                                                           std::string_view section);

/// The expansion behind interpolate_sections.
CPResult<std::vector<std::pair<Text, std::vector<std::pair<Text, CPResult<Text>>>>>> interpolate_sections(
    int depth, std::size_t max_bytes, std::size_t max_total_bytes, const ConfigParser& cp);

}  // namespace varnelle::detail
