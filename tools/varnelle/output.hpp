// Output encodings of the varnelle tool: JSON, shell words and unified diffs.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle_cli {

/// Appends `text` to `out` as a JSON string literal. Control characters, '"', '\\', DEL,
/// U+2028 and U+2029 are escaped; each maximal ill-formed UTF-8 subsequence becomes one
/// U+FFFD, so the output is always valid UTF-8 and valid JSON.
void append_json_string(std::string& out, std::string_view text);

/// Whether a terminal shows `text` as the characters it holds: well-formed UTF-8 without
/// control characters (C0 other than tab and line feed, DEL, C1), U+2028, U+2029 or bidi
/// controls.
bool is_terminal_safe(std::string_view text) noexcept;

/// `text` in single quotes, each "'" written as '\'' : a word that a POSIX shell reads back
/// as exactly `text` and in which nothing is expanded (no $, `, \ or newline is special).
/// A byte that a terminal would not show plainly (see is_terminal_safe) is written as
/// "$(printf '\OOO')" between the quoted runs, so the word never holds it raw and still
/// reads back as exactly `text`.
std::string shell_quote(std::string_view text);

/// Whether `name` can be a POSIX shell variable name: [A-Za-z_][A-Za-z0-9_]*.
bool is_shell_name(std::string_view name) noexcept;

/// Writes one JSON document of nested objects whose leaves are strings, two blanks of
/// indentation per level, members one per line; an empty object is "{}". The document ends
/// with a line feed when its outermost object is closed.
class JsonWriter {
 public:
  /// Names the next member (inside an object); the next call writes its value.
  void key(std::string_view name);
  void open_object();
  void close_object();
  void string(std::string_view value);
  /// {"error": {"kind": K, "message": M, "location": L}} as one member value, on one line.
  void inline_error(std::string_view kind, std::string_view message, std::string_view location);
  [[nodiscard]] std::string& text() noexcept { return out_; }

 private:
  std::string out_;
  std::string pending_key_;
  std::vector<std::size_t> depth_;  // members written so far, per open object
};

/// The change from `old_text` to `new_text` as `diff -u` prints it: "--- OLD_NAME",
/// "+++ NEW_NAME", then hunks with `context` unchanged lines around each change. Lines
/// keep their own line ends (so a CR LF file shows as one); a last line without one is
/// followed by "\ No newline at end of file". Empty when the texts are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name, std::size_t context = 3);

}  // namespace varnelle_cli
