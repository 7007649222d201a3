// What the language server knows about one open file: its diagnostics, completions,
// hovers, definitions, outline, quick fixes and renames, computed from the file's text,
// the schema that applies to it and the stack it belongs to. Nothing here reads or writes
// JSON: the server turns these values into protocol messages.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/layers.hpp>
#include <varnelle/result.hpp>
#include <varnelle/schema.hpp>

namespace varnelle::lsp {

/// A place in a document as the protocol counts it: a zero-based line and a zero-based
/// offset in UTF-16 code units within that line.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

/// A half-open span of a document, [start, end).
struct Range {
  Position start;
  Position end;
  friend bool operator==(const Range&, const Range&) = default;
};

/// Converts between byte offsets of a UTF-8 text and protocol positions. A byte that is not
/// UTF-8 counts as one code unit; a position past the end of a line means its end; a line
/// past the last means the end of the text. Line ends are "\n", "\r\n" and "\r".
class PositionMap {
 public:
  explicit PositionMap(std::string_view text);
  [[nodiscard]] Position position_of(std::size_t byte_offset) const;
  [[nodiscard]] std::size_t offset_of(Position position) const;
  /// PositionMap(text).offset_of(position) without indexing the whole text: the lines
  /// before the position's are skipped with memchr, so that applying one change to a
  /// large text costs a scan of it, not an index of every line.
  [[nodiscard]] static std::size_t offset_in(std::string_view text, Position position);
  [[nodiscard]] Range range_of(std::size_t begin, std::size_t end) const;
  /// The number of lines (a text ending in a line end has an empty last line).
  [[nodiscard]] std::size_t line_count() const noexcept { return line_starts_.size(); }
  /// The byte offset where line `line` starts; the text's size past the last line.
  [[nodiscard]] std::size_t line_start(std::size_t line) const noexcept {
    return line < line_starts_.size() ? line_starts_[line] : text_.size();
  }
  /// The byte offset where line `line`'s content ends, before its line end.
  [[nodiscard]] std::size_t line_end(std::size_t line) const noexcept;

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

/// A place in some document, for related information and definitions.
struct Location {
  std::string uri;
  Range range;
};

enum class Severity { error = 1, warning = 2, information = 3, hint = 4 };

struct RelatedInformation {
  Location location;
  std::string message;
};

struct Diagnostic {
  Range range;
  Severity severity = Severity::error;
  /// The schema's or the linter's code ("unknown-option", ...), or empty for a parse error.
  std::string code;
  std::string message;  ///< the library's message, with its notes on further lines
  std::vector<RelatedInformation> related;
};

struct TextEdit {
  Range range;
  std::string new_text;
};

/// A quick fix for one diagnostic: the edits that mend it in this document.
struct CodeAction {
  std::string title;
  std::size_t diagnostic = 0;  ///< index into Analysis::diagnostics()
  std::vector<TextEdit> edits;
  bool preferred = false;
};

enum class CompletionKind { section, option, value, reference };

struct CompletionItem {
  std::string label;
  CompletionKind kind = CompletionKind::option;
  std::string detail;         ///< e.g. the declared type and default
  std::string documentation;  ///< Markdown: the description and what the value means
  TextEdit edit;              ///< replaces the word under the cursor
};

struct Hover {
  std::string markdown;
  Range range;
};

/// An outline entry: a section with its options as children, or an option.
struct Symbol {
  enum class Kind { section, option };
  std::string name;
  std::string detail;  ///< an option's value, shortened
  Kind kind = Kind::option;
  Range range;      ///< the whole section or line
  Range selection;  ///< the name
  std::vector<Symbol> children;
};

/// The most diagnostics an Analysis keeps: past them, one information diagnostic says how
/// many more were found, so that a file with a problem on every line stays bounded.
inline constexpr std::size_t max_diagnostics = 10000;
/// The most related definitions one diagnostic names (the nearest ones).
inline constexpr std::size_t max_related = 8;

/// What the server knows about a file beyond its text.
struct Context {
  std::string uri;
  /// The schema that applies to this file, if any.
  std::shared_ptr<const Schema> schema;
  /// The stack this file belongs to, built with this document's current text in place of
  /// its file, and the index of that layer in it; empty when the file stands alone.
  std::optional<Layers> stack;
  std::size_t layer = 0;
  /// The uri of each layer of the stack (empty where a layer has no file).
  std::vector<std::string> layer_uris;
};

/// Everything about one version of one document, computed once when it is made (one parse,
/// the lint, the schema check) and then read by every request until the next change. It
/// holds the text, one offset per line, the sections' spans and the diagnostics (about
/// twice the text's size); a request classifies again the lines it reads, and the quick fix
/// for a missing option and the rename of a section parse the text again. Cannot fail:
/// any text, valid UTF-8 or not, gives an Analysis, and every request clamps its position
/// to the text.
class Analysis {
 public:
  Analysis(std::string text, Context context);
  ~Analysis();
  Analysis(Analysis&&) noexcept;
  Analysis& operator=(Analysis&&) noexcept;

  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const PositionMap& positions() const;

  /// Parse errors, schema problems and lint warnings, each at the exact range at fault.
  [[nodiscard]] const std::vector<Diagnostic>& diagnostics() const;
  /// Section names, option names (from the schema and the stack), values of enumerations and
  /// booleans, and %(name)s references in scope, for the word at `at`.
  [[nodiscard]] std::vector<CompletionItem> completion(Position at) const;
  /// The option under `at`: its declared type, range, default and description, and its
  /// effective value across the stack with the origin of each definition.
  [[nodiscard]] std::optional<Hover> hover(Position at) const;
  /// The definition a %(name)s reference under `at` names, or the definition that wins over
  /// the option under `at` in a higher layer.
  [[nodiscard]] std::vector<Location> definition(Position at) const;
  /// Sections and their options, for the outline.
  [[nodiscard]] std::vector<Symbol> symbols() const;
  /// Quick fixes for the diagnostics that touch `range`.
  [[nodiscard]] std::vector<CodeAction> code_actions(Range range) const;
  /// The range of the section or option name under `at` that can be renamed, if any.
  [[nodiscard]] std::optional<Range> prepare_rename(Position at) const;
  /// The minimal edits that rename the section or option under `at`; an error message where
  /// the new name cannot be written or is taken.
  [[nodiscard]] Result<std::vector<TextEdit>, std::string> rename(Position at,
                                                                  std::string_view new_name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnelle::lsp
