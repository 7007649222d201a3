// The token grammar with the parse entry points, and the interpolation grammar.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/file_read.hpp>
#include <varnelle/lexer.hpp>
#include <varnelle/types.hpp>

namespace varnelle {

/// A section's options in text order, duplicates kept.
using CPOptionList = std::vector<std::pair<Text, Text> >;
/// The sections of a text in text order, duplicates kept.
using CPSectionList = std::vector<std::pair<Text, CPOptionList> >;

/// Runs the token grammar over a tokenizer result: trims names and values, joins
/// continuation lines with "\n" and puts options before the first header into a leading
/// "DEFAULT" entry. Errors: (ParseError, "lexer") for a tokenizer failure,
/// (ParseError, "parser") for a continuation line that belongs to no option; the text is
/// the syntax error's rendering.
[[nodiscard]] CPResult<CPSectionList> detokenize(std::string_view source,
                                                 const Result<std::vector<CPPosTok>, CPSyntaxError>& tokens);

/// Parses a text under the source name "(string)". Errors as detokenize.
[[nodiscard]] CPResult<CPSectionList> parse_string(std::string_view text);

/// Reads the file whole (dropping one UTF-8 byte-order mark) and parses it, naming the
/// path as given in positions. Errors as detokenize; throws std::filesystem::filesystem_error
/// when the file cannot be opened or read.
[[nodiscard]] CPResult<CPSectionList> read_file(const std::filesystem::path& path);
/// read_file under `limits`, through read_text_file's reader: also throws
/// std::filesystem::filesystem_error for what that reader refuses, with its code
/// (invalid_argument for what is not a regular file, file_too_large, or
/// resource_unavailable_try_again for a read that would block).
[[nodiscard]] CPResult<CPSectionList> read_file(const std::filesystem::path& path, const ReadLimits& limits);
/// The 0.2.0 name of read_file(path), kept for one release.
[[deprecated("use read_file")]] [[nodiscard]] inline CPResult<CPSectionList> parse_file(
    const std::filesystem::path& path) {
  return read_file(path);
}
/// The 0.2.0 name of read_file(path, limits), kept for one release.
[[deprecated("use read_file")]] [[nodiscard]] inline CPResult<CPSectionList> parse_file(
    const std::filesystem::path& path, const ReadLimits& limits) {
  return read_file(path, limits);
}

/// Reads the stream to its end (dropping one UTF-8 byte-order mark) and parses it, naming
/// `description` in positions. Errors as detokenize; throws std::ios_base::failure when the
/// stream goes bad.
[[nodiscard]] CPResult<CPSectionList> parse_handle(std::istream& stream,
                                                   std::string_view description = "<stream>");

/// Looks a reference name up during interpolation.
using CPInterpLookup = std::function<CPResult<Text>(std::string_view name)>;

/// Expands "%(name)s" references (through `lookup`, with the name as written) and "%%" in
/// one value, naming `source` in positions (line and column from 1 at the value's first
/// character, counted as the tokenizer counts them). Fails with a syntax error for a
/// malformed "%" sequence: one expectation, quoted("%(") or quoted(")s") for a literal,
/// or "interpolation name" / "end of interpolation name"; the unexpected item is
/// quoted(c) or "end of input", and the position is where reading stopped, so for a
/// literal whose second character is wrong it is that character's column. Fails with a
/// message-only error (no unexpected item, no expectation, positioned after the
/// reference) when a lookup fails: the InterpolationError's own text, else
/// "unresolvable interpolation reference to \"NAME\"".
[[nodiscard]] Result<Text, CPSyntaxError> interpmain(const CPInterpLookup& lookup, std::string_view source,
                                                     std::string_view value);

}  // namespace varnelle

#endif  // C++20
