// Output encodings of the varnelle tool: JSON strings, shell words and caret diagnostics.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace varnelle_cli {

/// Appends `text` to `out` as a JSON string literal. Control characters, '"', '\\', DEL,
/// U+2028 and U+2029 are escaped; each maximal ill-formed UTF-8 subsequence becomes one
/// U+FFFD, so the output is always valid UTF-8 and valid JSON.
void append_json_string(std::string& out, std::string_view text);

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
/// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

/// `text` in single quotes, each "'" written as '\'' : a word that a POSIX shell reads back
/// as exactly `text` and in which nothing is expanded (no $, `, \ or newline is special).
std::string shell_quote(std::string_view text);

/// Whether `name` can be a POSIX shell variable name: [A-Za-z_][A-Za-z0-9_]*.
bool is_shell_name(std::string_view name) noexcept;

/// A syntax error as compilers print one: the message (whose text begins with
/// "SOURCE:LINE:COLUMN: "), a line feed, the source line at LINE and a line with a caret
/// under COLUMN (columns count code points; every tab before the column is repeated in the
/// padding, so the caret lines up however wide tabs are). `content` is the text that was
/// parsed. When the message has no position of that shape, or the line does not exist,
/// only the message is given. Always ends with a line feed.
std::string render_diagnostic(std::string_view message, std::string_view source, std::string_view content);

/// A token-grammar error moved to the line at fault. The token grammar reports where it
/// stopped, which is the position recorded with the offending token: the start of the line
/// after it (or the end of the text). `message` has the shape
/// "SOURCE:L:C: unexpected (SOURCE:TL:TC,TOKEN)..."; the result has the leading position
/// replaced by the token's own line (TL - 1 when TC is 1, else TL) and its first non-blank
/// column, the rest unchanged. A message of another shape is returned as it is.
std::string at_offending_token(std::string_view message, std::string_view source, std::string_view content);

/// The 1-based line `line` of `content` without its line end (LF, CR LF or a lone CR end a
/// line); false when the text has fewer lines. The empty text after a final line end is
/// not a line.
bool find_line(std::string_view content, int line, std::string_view& out) noexcept;

}  // namespace varnelle_cli
