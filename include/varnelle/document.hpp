// Documents: a configuration text kept byte for byte with what it means, edited in place
// and with a source position for every section and option.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <varnelle/file_read.hpp>
#include <varnelle/lexer.hpp>
#include <varnelle/origin.hpp>
#include <varnelle/types.hpp>

namespace varnelle {

namespace detail {
struct DocumentState;  // defined by the library only
}  // namespace detail

/// One data line or construct of a document's text, as Document::entries lists them.
struct DocumentEntry {
  /// What the entry is.
  enum class Kind {
    section,       ///< a "[name]" header line
    option,        ///< an option definition: its name line and its continuation lines
    continuation,  ///< one continuation line of an option (listed after that option)
  };
  /// Which of the three it is.
  Kind kind;
  /// The section the line belongs to, trimmed as loading trims it: the header's own name,
  /// or "DEFAULT" for options before the first header.
  Text section;
  /// Option: its name as written, trimmed (not transformed). Continuation: its text,
  /// trimmed. Section: the header's name, trimmed.
  Text name;
  /// Option: the value this definition gives (trimmed and joined as loading does).
  /// Empty for the other kinds.
  Text value;
  /// Where the line starts: line of the header or option name line, column 1; for a
  /// continuation, the column of its first character after the indentation.
  CPPosition position;
  /// The line of the construct's last line: an option's last continuation line; the
  /// header's own line for a section; the line itself for a continuation.
  int last_line;
  /// Whether the line comes before the first section header.
  bool leading;
  /// Whether loading keeps this construct: for a section, the occurrence whose options
  /// the section holds (the last one); for an option, the definition whose value the
  /// section holds (the last one of its name in a kept occurrence). What origin() returns.
  bool kept;
  /// Equal when every member is.
  friend bool operator==(const DocumentEntry&, const DocumentEntry&) = default;
};

/// One edit of a batch (Document::edit), meaning what the Document operation of the same
/// name does. rename_section takes the new name in `value`.
struct DocumentEdit {
  /// Which Document operation the edit is.
  enum class Kind { set, remove_option, add_section, remove_section, rename_section };
  /// The operation.
  Kind kind;
  /// The section it edits.
  Text section;
  /// The option it edits (set, remove_option).
  Text option;
  /// The value (set), or the new name (rename_section).
  Text value;

  /// The edit of Document::set(section, option, value).
  static DocumentEdit set(std::string_view section, std::string_view option, std::string_view value) {
    return {Kind::set, Text(section), Text(option), Text(value)};
  }
  /// The edit of Document::remove_option(section, option).
  static DocumentEdit remove_option(std::string_view section, std::string_view option) {
    return {Kind::remove_option, Text(section), Text(option), {}};
  }
  /// The edit of Document::add_section(section).
  static DocumentEdit add_section(std::string_view section) {
    return {Kind::add_section, Text(section), {}, {}};
  }
  /// The edit of Document::remove_section(section).
  static DocumentEdit remove_section(std::string_view section) {
    return {Kind::remove_section, Text(section), {}, {}};
  }
  /// The edit of Document::rename_section(section, new_name).
  static DocumentEdit rename_section(std::string_view section, std::string_view new_name) {
    return {Kind::rename_section, Text(section), {}, Text(new_name)};
  }
  /// Equal when every member is.
  friend bool operator==(const DocumentEdit&, const DocumentEdit&) = default;
};

class DocumentEditor;

/// A section, or an option of a section, to look up with Document::origins.
struct DocumentKey {
  /// The section.
  Text section;
  /// The option, or nullopt for the section itself.
  std::optional<Text> option;
};

/// How a text is read into a layer of a stack (Source::file and the others take it).
struct ReadOptions {
  /// Merge the blocks of a repeated section: each name takes its last value across all
  /// the blocks ("[s] a=1 b=1 [s] b=2" holds a=1, b=2), instead of the last block
  /// replacing the earlier ones whole (the format's own reading, and the default). Every
  /// definition stays in the layer's index, so Layers::origin() names the later definition.
  bool merge_sections = false;
  /// Equal when every member is.
  friend bool operator==(const ReadOptions&, const ReadOptions&) = default;
};

/// One block of a text: a section's header line and the lines after it up to the next
/// header, or the options before the first header (with the comments between them), which
/// are "DEFAULT"'s.
struct TextBlock {
  /// The section, as its header names it (trimmed), or "DEFAULT".
  std::string_view section;
  /// The block's lines as they stand in the text, line ends included.
  std::string_view text;
  /// The number of the block's first line.
  int line = 1;
};

/// The blocks of `text` in text order, every line of the text after the first block in one
/// of them: each block read alone holds what the text's block holds. One pass, allocating
/// only the list. nullopt when the text is not valid UTF-8 or does not fit the format's
/// grammar (reading the whole text then gives its error).
[[nodiscard]] std::optional<std::vector<TextBlock> > text_blocks(std::string_view text);

/// `text` with only the blocks of the sections named in `keep` and of "DEFAULT" (the
/// options before the first header included): every other line is left empty (ending as the text's
/// first line ends), so each kept line keeps its number and its columns (and a byte-order
/// mark stays). Read in any way the
/// format reads a text, the result holds exactly what `text` holds in those sections (every
/// block of a repeated one is kept), at the same positions. One pass over the text, plus a
/// copy of the kept blocks. nullopt when the text is not valid UTF-8 or does not fit the
/// format's grammar: only reading the whole text then gives its error where it stands.
[[nodiscard]] std::optional<Text> sections_only(std::string_view text,
                                                std::span<const std::string_view> keep);

/// A block of a repeated section that a later block of the same name replaced, with the
/// options lost by it, as Document::replaced_sections lists them.
struct ReplacedBlock {
  /// The section, as its headers name it ("DEFAULT" for options before the first header).
  Text section;
  /// The replaced block's header (for options before the first header, the first of them).
  CPPosition block;
  /// The header of the block the section holds: the last one of that name.
  CPPosition replaced_by;
  /// The options (through the optionxform) the replaced block defines and the kept block
  /// does not, each once, in text order: never empty.
  std::vector<Text> dropped;
  /// Equal when every member is.
  friend bool operator==(const ReplacedBlock&, const ReplacedBlock&) = default;
};

/// One definition of an option in a text, as Document::all_definitions lists them.
struct DocumentDefinition {
  Text section;   ///< the section, as its header names it
  Text option;    ///< the name as written, trimmed
  Text value;     ///< the value this definition gives (trimmed and joined as loading does)
  Origin origin;  ///< the source at the definition's line, column 1 (as origin() gives it)
  /// Whether the section holds this definition's value (DocumentEntry::kept): false for
  /// an earlier duplicate and for the definitions of a replaced block.
  bool kept;
  /// Equal when every member is.
  friend bool operator==(const DocumentDefinition&, const DocumentDefinition&) = default;
};

/// A configuration text together with what it means. An immutable value: copies are O(1)
/// and share everything; any number of threads may read one at once.
///
/// The text is kept byte for byte: a UTF-8 byte-order mark, LF, CR LF or lone-CR line
/// ends, comments, blank lines, the blanks around separators, the case of names,
/// duplicates and options before the first header. The edits change only the lines of the
/// construct they edit, and the parser() of an edited document is always the result of the
/// same operation on the old parser().
///
/// parse costs about what readstring does, plus the text's copy and one record per
/// header and option. An edit costs O(size of the text) in copying (the new text, and the
/// records after the edit moved by what it adds or removes) but parses nothing again: its
/// parser() is the parser operation on the old one, and only the written lines are scanned.
///
/// How the edits treat the cases where the text does not say directly what a section is:
/// - Options before the first header are the "DEFAULT" section, unless a later
///   "[DEFAULT]" header follows: loading then keeps the options under the last such header
///   and drops the leading ones, so every edit of "DEFAULT" works on the options under
///   that last header and leaves the leading options (which cannot come back) as they are.
/// - A section written more than once is held by its last occurrence: set and
///   remove_option work there; earlier occurrences are dead text and stay unchanged.
///   remove_section removes every occurrence.
/// - When the text holds no "DEFAULT" at all (no leading options, no "[DEFAULT]" header),
///   the section still exists, empty; setting an option in it appends a "[DEFAULT]"
///   section at the end of the text rather than writing options before the first header.
/// - A text without a byte-order mark whose edit leaves first a line that starts with
///   U+FEFF (a name beginning with that character) gains a mark in front, so that reading
///   does not take the name's first character for a mark.
class Document {
 public:
  /// Parses a text as readstring(emptyCP() with `optionxform`, text) does, naming
  /// `source` in positions. A leading UTF-8 byte-order mark is kept in text() and skipped
  /// for parsing. An empty optionxform means emptyCP()'s lower-casing. Errors: exactly
  /// readstring's (ParseError at "lexer" or "parser").
  [[nodiscard]] static CPResult<Document> parse(std::string_view text, std::string_view source = "(string)",
                                                CPOptionXform optionxform = {});
  /// Parses as parse does, taking `text` over instead of copying it: for large texts the
  /// caller no longer holds a copy of its own. On failure `text` is left to the caller
  /// unchanged, so that it can report the error on it.
  [[nodiscard]] static CPResult<Document> from_text(Text&& text, std::string_view source = "(string)",
                                                    CPOptionXform optionxform = {});
  /// Parses as parse does, sharing `text` instead of copying it: the Document, its copies
  /// and the documents edited from it hold it alive, and text() is *text. A null pointer
  /// means the empty text. Errors: parse's.
  [[nodiscard]] static CPResult<Document> from_shared(std::shared_ptr<const Text> text,
                                                      std::string_view source = "(string)",
                                                      CPOptionXform optionxform = {});
  /// Reads the file whole and parses it as parse does, naming the path (path.string()) as
  /// source. The buffer read moves into the Document: the file's bytes are held once. Throws
  /// std::filesystem::filesystem_error as readfile does.
  [[nodiscard]] static CPResult<Document> read_file(const std::filesystem::path& path,
                                                    CPOptionXform optionxform = {});
  /// read_file under `limits`; throws std::filesystem::filesystem_error as readfile does
  /// under them.
  [[nodiscard]] static CPResult<Document> read_file(const std::filesystem::path& path,
                                                    CPOptionXform optionxform, const ReadLimits& limits);

  ///@{
  /// The text, byte for byte, byte-order mark included. On a temporary Document, a copy
  /// of the text (O(its size)), so that `Document::parse(...).value().text()` never dangles.
  [[nodiscard]] const Text& text() const& noexcept;
  [[nodiscard]] Text text() const&&;
  ///@}
  /// The text as a share of the one this Document holds (never null): O(1), no copy, and
  /// it stays valid after the Document goes. An edit's result holds a text of its own.
  [[nodiscard]] std::shared_ptr<const Text> shared_text() const noexcept;
  ///@{
  /// The source name given to parse, or the path given to read_file. On a temporary, a copy.
  [[nodiscard]] const Text& source() const& noexcept;
  [[nodiscard]] Text source() const&&;
  ///@}
  ///@{
  /// What the text means: readstring(emptyCP() with the optionxform, text without its BOM).
  /// On a temporary, the parser itself by value (an O(1) copy: the content is shared).
  [[nodiscard]] const ConfigParser& parser() const& noexcept;
  [[nodiscard]] ConfigParser parser() const&&;
  ///@}

  /// The position (source, line, column 1: option names start their line) of the
  /// definition whose value the section holds: the last one of that name (through the
  /// optionxform) in the section's kept occurrence. No "DEFAULT" fallback: nullopt when
  /// the section does not hold the option.
  [[nodiscard]] std::optional<CPPosition> origin(std::string_view section, std::string_view option) const;
  /// The position of the header of the section's kept (last) occurrence; for "DEFAULT"
  /// given only by options before the first header, the first such option. nullopt when
  /// the text does not name the section.
  [[nodiscard]] std::optional<CPPosition> origin(std::string_view section) const;

  /// origin(section, option) for each key with an option, origin(section) for each key
  /// without, in one pass: O(number of headers and options + the options of the sections
  /// asked about + keys), where one origin() call per key costs O(headers and options) each.
  [[nodiscard]] std::vector<std::optional<CPPosition> > origins(std::span<const DocumentKey> keys) const;
  /// The position of the value of the definition origin(section, option) names: its first
  /// character after the separator and the blanks that follow it (for an empty value, the
  /// end of its line). No "DEFAULT" fallback: nullopt when the section does not hold the
  /// option. O(size of the section's kept occurrence).
  [[nodiscard]] std::optional<CPPosition> value_origin(std::string_view section,
                                                       std::string_view option) const;
  /// The place in the text of the character at `in_value` (its line and column, from 1, in
  /// the value as parser() holds it, continuation lines joined; its source is not read) of
  /// the definition a lookup of the option in the section reads: the section's own, or,
  /// when the parser's usedefault is on, "DEFAULT"'s. A column past the end of a line of
  /// the value gives the place just past it. nullopt when neither holds the option or the
  /// value has fewer lines.
  [[nodiscard]] std::optional<CPPosition> locate(std::string_view section, std::string_view option,
                                                 const CPPosition& in_value) const;
  /// Where the value a lookup of the option in the section reads comes from, as the one
  /// origin type prints it ("FILE:LINE:COLUMN"): kind text, named by source(), at the first
  /// character of the value of the section's own definition or, when the parser's
  /// usedefault is on, "DEFAULT"'s (the column value_origin gives). nullopt when neither
  /// holds the option. O(size of that section's kept occurrence).
  [[nodiscard]] std::optional<Origin> origin_of(std::string_view section, std::string_view option) const;
  /// The place in the text an error from this document's text or parser points at, from
  /// its facts: a parse error's line at fault; an interpolation failure's failing reference
  /// or malformed sequence, in the value that holds it; a typed read's value (its first
  /// character). nullopt for an error without facts, or whose place is not in the text.
  [[nodiscard]] std::optional<CPPosition> locate(const CPErrorInfo& error) const;

  /// Every section header, option definition and continuation line in text order,
  /// duplicates and options before the first header included. O(size of the text).
  [[nodiscard]] std::vector<DocumentEntry> entries() const;
  /// The number of option definitions in the text, duplicates, options of dropped blocks
  /// and leading options that a later "[DEFAULT]" hides included: more than parser()
  /// holds exactly when loading dropped some. O(number of headers and definitions), no
  /// allocation.
  [[nodiscard]] std::size_t definition_count() const noexcept;

  /// Every block of a repeated section that a later block replaced while defining options
  /// the later one lacks, so that loading dropped them: one entry per such block, in text
  /// order, each naming both headers and the dropped options ("[Service] at F:9 replaces
  /// the block at F:1, dropping Type"). A block whose options all come back in the kept
  /// block is not listed. Empty in O(number of headers and definitions), no allocation,
  /// when loading dropped no definition; else O(size of the text).
  [[nodiscard]] std::vector<ReplacedBlock> replaced_sections() const;
  /// Every definition of the option (through the optionxform) in the section, in text
  /// order, as `git config --get-all` lists them: the section's every block (the replaced
  /// ones included) and every duplicate, the one the section holds marked kept. For
  /// "DEFAULT", the options before the first header too. No "DEFAULT" fallback. Empty
  /// when the text never defines it. O(size of the text).
  [[nodiscard]] std::vector<DocumentDefinition> all_definitions(std::string_view section,
                                                                std::string_view option) const;

  /// set(parser(), section, option, value) in the text. An existing option's kept
  /// definition is rewritten in place (its written name, separator and the blanks around
  /// it stay; continuation lines are indented as before); a new option goes after the last
  /// option of the section's kept occurrence (or after its header), written with the
  /// caller's spelling in the separator style of the options next to it. Setting the
  /// value the option already has returns the same text. Inserted lines end with the
  /// text's own line end. Errors: set's (NoSection); (OtherProblem "...",
  /// "Document::set (SECTION/OPTION)") for a value or name the text cannot carry: a value
  /// with a CR, blanks at either end of a line, an empty line or one starting with "#" or
  /// ";" after the first, or invalid UTF-8; a new option name that is empty, holds ":",
  /// "=", CR or LF, has blanks at either end or starts with "#", ";" or "[".
  [[nodiscard]] CPResult<Document> set(std::string_view section, std::string_view option,
                                       std::string_view value) const;
  /// remove_option(parser(), section, option) in the text: removes every definition of the
  /// option (name line through last continuation line) in the section's kept occurrence,
  /// so that no earlier duplicate comes back, and nothing else. Errors: remove_option's
  /// (NoSection, NoOption).
  [[nodiscard]] CPResult<Document> remove_option(std::string_view section, std::string_view option) const;
  /// add_section(parser(), section) in the text: appends the header at the end, after a
  /// blank line. Errors: add_section's (SectionAlreadyExists); (OtherProblem "...",
  /// "Document::add_section") for a name the text cannot carry: empty, holding "]",
  /// CR or LF, blanks at either end, or invalid UTF-8.
  [[nodiscard]] CPResult<Document> add_section(std::string_view section) const;
  /// remove_section(parser(), section) in the text: removes every occurrence of the
  /// section, each from its header through its last option. Errors: remove_section's
  /// (NoSection, also for "DEFAULT").
  [[nodiscard]] CPResult<Document> remove_section(std::string_view section) const;

  /// rename_section(parser(), section, new_name) in the text: every header of the section
  /// (the kept occurrence and the earlier ones) is rewritten with the new name, keeping the
  /// blanks inside its brackets and whatever follows the closing bracket; no other line
  /// changes. The section keeps its options and its place in the text. Errors: (NoSection
  /// section, "Document::rename_section") when the section does not exist, also for
  /// "DEFAULT", which cannot be renamed; (SectionAlreadyExists new_name, ...) when the new
  /// name exists (every parser has a "DEFAULT"); (OtherProblem "...", ...) for a new name
  /// the text cannot carry, as add_section refuses it. Costs what set does.
  [[nodiscard]] CPResult<Document> rename_section(std::string_view section, std::string_view new_name) const;

  /// The edits applied in order, as if one by one (the text and parser() of the result are
  /// those of the single operations in sequence), in one pass: O(size of the text + total
  /// size of the edits), against O(size of the text) per edit one by one. A text with
  /// lone-CR line ends is edited one by one. Errors: the first edit that fails gives its
  /// error, exactly as its single operation would; nothing is applied then.
  [[nodiscard]] CPResult<Document> edit(std::span<const DocumentEdit> edits) const;

  /// Equal text, source, meaning (content and usedefault) and structure.
  friend bool operator==(const Document& a, const Document& b);

 private:
  friend class DocumentEditor;
  using State = detail::DocumentState;  // the shared, immutable representation
  explicit Document(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

/// Several edits of one document in one pass, for callers that decide each edit on the
/// meaning so far (a merge) or want to know which edit failed. Each call applies one edit
/// as the Document operation of that name would on the document edited so far, with that
/// operation's errors (a failed call changes nothing), and returns whether the text
/// changed. finish() gives the edited document: the same text and parser() as the same
/// operations one by one.
///
/// The single Document edits are this editor with one edit, so both write new lines alike.
///
/// Costs: the constructor O(1); the first section the edits name costs one pass over the
/// headers and options, the second indexes them all; each edit O(log of the options) for
/// the meaning plus, for the text, O(its lines) and O(options of the section) once per
/// section it touches; finish() O(size of the text), scanning only the lines the edits
/// wrote. Not for use from several threads at once; the document it started from never
/// changes.
class DocumentEditor {
 public:
  /// An editor starting from document, which it leaves as it is.
  explicit DocumentEditor(const Document& document);
  ///@{
  /// Moves the edits under way; the editor moved from is left empty.
  DocumentEditor(DocumentEditor&&) noexcept;
  DocumentEditor& operator=(DocumentEditor&&) noexcept;
  ///@}
  ~DocumentEditor();

  ///@{
  /// What the text means so far; on a temporary editor, by value (an O(1) copy).
  [[nodiscard]] const ConfigParser& parser() const& noexcept;
  [[nodiscard]] ConfigParser parser() const&&;
  ///@}

  ///@{
  /// The Document operation of the same name on the document edited so far, with its errors;
  /// whether the text changed.
  [[nodiscard]] CPResult<bool> set(std::string_view section, std::string_view option, std::string_view value);
  [[nodiscard]] CPResult<bool> remove_option(std::string_view section, std::string_view option);
  [[nodiscard]] CPResult<bool> add_section(std::string_view section);
  [[nodiscard]] CPResult<bool> remove_section(std::string_view section);
  [[nodiscard]] CPResult<bool> rename_section(std::string_view section, std::string_view new_name);
  ///@}
  /// Whichever of the above `edit` names.
  [[nodiscard]] CPResult<bool> apply(const DocumentEdit& edit);

  /// The edited document. The editor is left empty: only destruction or assignment may
  /// follow.
  [[nodiscard]] Document finish() &&;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnelle

#endif  // C++20
