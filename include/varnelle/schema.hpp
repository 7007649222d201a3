// Schemas: declared sections and options, every violation in a document located, and
// sections bound to structs.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/origin.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle {

// ---------------------------------------------------------------------------------------
// Diagnostics

// How bad a diagnostic is (Severity, <varnelle/diagnostics.hpp>): an error fails validation
// and binding, a warning does not; validation gives no notes of their own.

/// The stable codes of diagnostics, for callers and tools that tell them apart.
namespace diagnostic_codes {
inline constexpr std::string_view unknown_section = "unknown-section";    ///< no declaration matches it
inline constexpr std::string_view unknown_option = "unknown-option";      ///< not declared in its section
inline constexpr std::string_view missing_required = "missing-required";  ///< a required option is absent
inline constexpr std::string_view bad_type = "bad-type";                  ///< the value is not of the type
inline constexpr std::string_view out_of_range = "out-of-range";          ///< outside the range, or the field
inline constexpr std::string_view not_one_of = "not-one-of";              ///< not among the declared words
inline constexpr std::string_view duplicate = "duplicate";                ///< given again; one copy is lost
inline constexpr std::string_view deprecated = "deprecated";              ///< declared deprecated
inline constexpr std::string_view renamed = "renamed";                    ///< the old name of an option
inline constexpr std::string_view bad_interpolation = "bad-interpolation";  ///< a reference does not expand
inline constexpr std::string_view parse_error = "parse-error";              ///< the text does not parse
inline constexpr std::string_view schema_syntax = "schema-syntax";      ///< a declaration that does not read
inline constexpr std::string_view schema_conflict = "schema-conflict";  ///< a schema that contradicts itself
inline constexpr std::string_view schema_duplicate = "schema-duplicate";  ///< one option declared twice
/// A clause, range or type given twice in one declaration.
inline constexpr std::string_view schema_repeated_attribute = "schema-repeated-attribute";
}  // namespace diagnostic_codes

/// One problem, located. `position.line` is 0 for a problem of the file as a whole (a
/// missing section), and for a declaration made in C++ rather than in a schema file.
struct Diagnostic {
  Severity severity = Severity::error;  ///< error, or warning
  Text code;                            ///< one of diagnostic_codes
  Text message;                   ///< one line; names and values in it are written as quoted() writes them
  Text section;                   ///< the section concerned, empty for none
  Text option;                    ///< the option concerned (as written), empty for a section's own problem
  CPPosition position{{}, 0, 0};  ///< where the problem stands
  Text note;                      ///< a second line, such as "did you mean \"port\"?"; empty for none
  Text layer;                     ///< the layer the position lies in, when validating layers; empty otherwise
  /// Where the problem stands, as the one origin type: for a document or a schema text,
  /// kind text named by its source at `position`; when validating layers, the origin of the
  /// definition concerned (a file's or drop-in's position, env:NAME, arg:N, an etcd key).
  Origin origin{};
  /// Equal when every member is.
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

/// Diagnostics in the order they were found.
using Diagnostics = std::vector<Diagnostic>;

/// Whether any of the diagnostics is an error.
[[nodiscard]] bool has_errors(std::span<const Diagnostic> diagnostics) noexcept;

/// "SOURCE:LINE:COLUMN: error: MESSAGE [CODE]" ("SOURCE: ..." without a line), then
/// "\n  note: NOTE" when there is a note. No line end at the end.
[[nodiscard]] Text to_string(const Diagnostic& diagnostic);

/// A text that does not parse, as a parse-error diagnostic in the plain words diagnose
/// gives it: at the line and column at fault, with its first note. At line 0 of `source`
/// when the error carries no place (a caller's own tokenizer error). Cannot fail.
[[nodiscard]] Diagnostic parse_error_diagnostic(const CPErrorInfo& error, std::string_view source);

class Layers;

/// The diagnostic as the printer shows it: its severity and position, "MESSAGE [CODE]" as
/// the message and its note (if any) as a note without a place. Cannot fail.
[[nodiscard]] DiagnosticView diagnose(const Diagnostic& diagnostic);

/// Prints the diagnostic compiler-style, as render_diagnostic prints a library error:
///   FILE:LINE:COLUMN: error: MESSAGE [CODE]
///   the source line
///        ^
///   note: NOTE
/// with the source line taken from `source_text` (left out without it, or for a position
/// on line 0, printed "FILE: error: ..."). O(offset of the line in the text).
[[nodiscard]] Text render_diagnostic(const Diagnostic& diagnostic, std::string_view source_text = {});
/// As above, the line taken from an index of the text (without its byte-order mark) in
/// O(1): for many diagnostics on one text.
[[nodiscard]] Text render_diagnostic(const Diagnostic& diagnostic, const LineIndex& lines);
/// As above, the line taken from the document's text when the diagnostic stands in it
/// (its position names document.source()); otherwise without a source line.
[[nodiscard]] Text render_diagnostic(const Diagnostic& diagnostic, const Document& document);
/// As above, the line taken from the text of the layer the diagnostic stands in (the
/// topmost layer named Diagnostic::layer, or else named by the position's source, that
/// holds a text); without a source line for a layer of values or a name no layer has.
/// The layer's text is read in place, never copied. O(layers + offset of the line).
[[nodiscard]] Text render_diagnostic(const Diagnostic& diagnostic, const Layers& layers);

// ---------------------------------------------------------------------------------------
// Value types

/// The declared type of an option's value.
enum class ValueType {
  text,      // anything
  boolean,   // getbool's words: 1 yes on enabled true / 0 no off disabled false, any case
  integer,   // decimal, optional "-", 64 bits
  floating,  // a decimal or scientific number
  word,      // exactly one of the declared words
  list,      // items split at a separator, each of the item type
  duration,  // "30s", "5min", "1h30min" (see parse_duration)
  size,      // "512K", "10M", "4096" (see parse_size)
};

/// The type's name in the schema file format: "text", "boolean", "integer", "float",
/// "one of", "list of", "duration", "size".
[[nodiscard]] std::string_view type_name(ValueType type) noexcept;

// parse_duration, parse_size, format_duration and format_size, the forms of the duration
// and size types, are declared in <varnelle/varnelle.hpp> (included above): get<T> reads
// std::chrono durations and ByteSize with them.
/// getbool's reading of a text: trimmed of blanks, lower-cased, one of its ten words.
[[nodiscard]] std::optional<bool> parse_boolean(std::string_view text);
/// The items of a list value: split at `separator` (LF for lists of lines), each trimmed
/// of blanks; the empty text (or one of blanks) is the empty list. Views into `text`.
[[nodiscard]] std::vector<std::string_view> split_list(std::string_view text, char separator);

// ---------------------------------------------------------------------------------------
// Declarations

/// What an option that no declaration names is, per section.
enum class UnknownOptions { error, warning, allowed };

struct OptionRule;

namespace detail {
/// Why a checked value did not go into its member: it does not fit (an integer too large
/// for the member's type, a duration that is no whole number of its unit), or the
/// member's type does not read it (text_form<M>::parse refused it).
enum class FieldFault { none, bad_type, out_of_range };
/// Stores a checked value text into a struct member; fills `why` when it fails.
struct FieldBinding {
  std::type_index owner;  // the struct the member belongs to
  std::function<FieldFault(void* object, std::string_view value, const OptionRule& rule, Text& why)> assign;
};
/// Reaches a section's struct inside the bound root: a member, or for a family a map
/// member's element named after the section.
struct SectionBinding {
  std::type_index root;
  std::type_index element;
  std::function<void*(void* root, std::string_view section)> access;
};
}  // namespace detail

/// One declared option.
struct OptionRule {
  Text name;                              ///< as declared
  ValueType type = ValueType::text;       ///< the value's type
  ValueType item_type = ValueType::text;  ///< the items' type, for a list
  std::optional<Text> low;                ///< the range's lower bound, in the type's own form
  std::optional<Text> high;               ///< its upper bound (for integer, floating, duration, size)
  std::vector<Text> words;                ///< for word (and lists of words)
  char separator = ',';                   ///< for a list; '\n' splits at line ends
  bool required = false;                  ///< whether a section that exists must hold it
  std::optional<Text> default_value;      ///< in the type's own form
  Text description;                       ///< one line, or several joined with LF
  bool deprecated = false;                ///< whether check warns where it is given
  Text renamed_to;                        ///< non-empty: this is the old name of that option
  /// Whether the option may be given several times in one block (systemd's After=): every
  /// definition is kept and checked, none is a duplicate.
  bool repeatable = false;
  CPPosition position{{}, 0, 0};          ///< of the declaration's name (line 0: declared in C++)
  CPPosition value_position{{}, 0, 0};    ///< of the declaration's value
  CPPosition default_position{{}, 0, 0};  ///< of its default
  std::shared_ptr<const detail::FieldBinding> binding;  ///< null: not bound
};

/// One declared section, or a family of sections: a name ending in "*" declares every
/// section whose name starts with what comes before the "*" ("remote *" matches
/// "remote origin"; "*" alone matches every section, DEFAULT included). A section takes
/// its exact declaration, else the family with the longest matching prefix.
struct SectionRule {
  Text name;                                       ///< as declared; ending in "*" for a family
  UnknownOptions unknown = UnknownOptions::error;  ///< what options it does not declare are
  /// Whether option names must be written exactly as declared (systemd's units): a name
  /// in another case is then an unknown option. Otherwise they compare as the optionxform
  /// stores them.
  bool exact_names = false;
  Text description;                 ///< one line, or several joined with LF
  std::vector<OptionRule> options;  ///< its declared options
  CPPosition position{{}, 0, 0};    ///< of the declaration's name (line 0: declared in C++)
  std::shared_ptr<const detail::SectionBinding> binding;  ///< null: not bound
  /// Whether this declares a family of sections (its name ends in "*").
  [[nodiscard]] bool family() const noexcept { return !name.empty() && name.back() == '*'; }
};

class Layer;

namespace detail {
struct SchemaIndex;
struct SchemaCache;
template <class M>
struct schema_field;
}  // namespace detail

/// Declared sections and options. Build one in C++ or read one from a schema file; it is
/// then read by validate, bind and sample. A value: copies are O(1) and share the
/// declarations and their compiled index (built once, on first use, by whichever copy
/// needs it first); changing a copy first gives it declarations of its own, so the others
/// never see the change. Any number of threads may read copies at once; changing one
/// Schema object while another thread reads that same object is a race.
///
/// Declaring in C++: `schema.section("server").option("port", &Server::port).range(1,
/// 65535).default_value(8080)`; each call returns a handle for the next, and the handles
/// stay valid while the schema lives (not across copies).
class Schema {
 public:
  class SectionBuilder;
  class OptionBuilder;

  Schema();
  ///@{
  /// Copies share the declarations until one of them changes (O(1)); a copy's handles are
  /// its own. A moved-from schema is empty.
  Schema(const Schema& other);
  Schema(Schema&&) noexcept;
  Schema& operator=(const Schema& other);
  Schema& operator=(Schema&&) noexcept;
  ///@}
  ~Schema();

  /// The declaration of that section, made empty when it does not exist yet.
  SectionBuilder section(std::string_view name);
  /// The same, bound: binding a Root fills the member `member` from this section. For a
  /// family, `member` is a std::map<Text, S> that gets one element per matching section,
  /// keyed by what follows the family's prefix ("origin" for "remote origin").
  template <class Root, class S>
  SectionBuilder section(std::string_view name, S Root::*member);

  /// Reads a schema file: one section per declared section, one option per declared
  /// option, the value declaring it (see the guide: "integer 1..65535, default 8080",
  /// "text, required", "one of fast safe", "list of text, separator ,"), the comment lines
  /// directly above as its description, "@unknown = error|warning|allowed" per section.
  /// Errors: every problem of the file at its own position (parse-error, schema-syntax,
  /// schema-repeated-attribute, schema-duplicate, schema-conflict); a declaration that a
  /// later one of the same name replaces is checked too. Linear in the size of the text.
  [[nodiscard]] static Result<Schema, Diagnostics> parse(std::string_view text,
                                                         std::string_view source = "(string)");
  /// parse of the file's content, naming the path as source. Throws
  /// std::filesystem::filesystem_error when the file cannot be read.
  [[nodiscard]] static Result<Schema, Diagnostics> read_file(const std::filesystem::path& path);
  /// read_file under `limits`; throws std::filesystem::filesystem_error as readfile does
  /// under them.
  [[nodiscard]] static Result<Schema, Diagnostics> read_file(const std::filesystem::path& path,
                                                             const ReadLimits& limits);

  /// The declarations, in the order they were made.
  [[nodiscard]] const std::vector<SectionRule>& sections() const& noexcept;
  /// Not on a temporary Schema: the reference would outlive it; keep the Schema in a variable.
  const std::vector<SectionRule>& sections() const&& = delete;
  /// The declaration a section of that name takes (exact, else the longest family
  /// prefix), or nullptr. O(length of the name).
  [[nodiscard]] const SectionRule* find(std::string_view section) const;
  /// Where the schema contradicts itself (a default outside its own range or type,
  /// required with a default, a renamed-to that is not declared, an empty range, one
  /// option declared twice, a separator on a non-list): schema-conflict and
  /// schema-duplicate errors. Empty for a sound schema. Computed once per change.
  [[nodiscard]] Diagnostics problems() const;

  /// A sample configuration: every section and every option (not the renamed ones, nor
  /// the deprecated ones a section does not require),
  /// commented out as "#name = value" under "# " lines giving its description, its
  /// declaration and its default. Removing the "#" of every "#name" line gives a file
  /// that validates. A family is written as one section named after its prefix and
  /// "example".
  [[nodiscard]] Text sample() const;

  /// The declared defaults as a layer of values (LayerKind::defaults, named "default",
  /// each value's origin "default"): one value per option that has a default, in every
  /// declared section but the families (which name no section) and without the renamed
  /// options. Put lowest in a stack (`Source::layer(schema.defaults_layer())` first), it
  /// makes Layers::origin and definitions name the default where nothing else gives the
  /// option. A section of the schema with a defaulted option then exists in the stack, so
  /// a required option it lacks is reported as lacking, not the section as missing.
  /// `settings` as Layer::from_values takes them (the stack's). Cannot fail.
  [[nodiscard]] Layer defaults_layer(const ConfigParser& settings = emptyCP()) const;

  /// For the library's own use: the shared declarations behind the value.
  struct Impl;

 private:
  friend struct detail::SchemaIndex;
  friend const detail::SchemaIndex& schema_index(const Schema&);
  void changed();
  // The declarations to change: this schema's own (copied first when shared), with the
  // compiled index dropped.
  std::vector<SectionRule>& edit();
  std::shared_ptr<Impl> impl_;  // null only when moved from
};

/// A declared section, for declaring its options.
class Schema::SectionBuilder {
 public:
  /// What an option that this section does not declare is (default: an error).
  SectionBuilder& unknown(UnknownOptions what);
  /// A description for people, which sample writes above the section.
  SectionBuilder& description(std::string_view text);
  /// Whether this section's option names must be written exactly as declared.
  SectionBuilder& exact_names(bool yes = true);
  /// Declares an option of that type; not bound.
  OptionBuilder option(std::string_view name, ValueType type = ValueType::text);
  /// Declares an option bound to a member of S, its type following the member's: Text
  /// text, bool boolean, an integer type integer, a floating type floating, a
  /// std::chrono::duration duration, a std::vector<X> a list of X's type,
  /// std::optional<X> X's; any other type is text read through text_form<M>::parse.
  template <class S, class M>
  OptionBuilder option(std::string_view name, M S::*member);
  /// Binds the option `name` that this section already declares (read from a schema file,
  /// say) to a member of S, keeping its declaration: `Schema::read_file("app.schema")`,
  /// then `section("server", &App::server).bind("port", &Server::port)`. The name is
  /// matched as lookup matches option names (lower-cased). The member must hold the
  /// declared type: a Text member (or a text_form type) any type, bool a boolean, an
  /// integer type an integer or a size, a floating type a floating or an integer, a
  /// std::chrono::duration a duration, a std::vector a list whose items its element
  /// holds (std::optional<X> as X). Errors, in problems() (so validate and bind give them
  /// instead of checking): schema-conflict at the option's declaration when the member
  /// cannot hold its type, and at the section's when the section declares no such option;
  /// the option then stays unbound.
  template <class S, class M>
  SectionBuilder& bind(std::string_view name, M S::*member);

 private:
  friend class Schema;
  friend class OptionBuilder;
  void bind_field(std::string_view name, std::shared_ptr<const detail::FieldBinding> binding,
                  ValueType member_type, ValueType member_item_type);
  SectionBuilder(Schema* schema, std::size_t index) noexcept : schema_(schema), index_(index) {}
  SectionRule& rule() const;
  OptionBuilder add(OptionRule rule);
  Schema* schema_;
  std::size_t index_;
};

/// A declared option, for its constraints. Each call returns the handle again.
class Schema::OptionBuilder {
 public:
  /// The option's type (default: text).
  OptionBuilder& type(ValueType type);
  /// The items' type of a list.
  OptionBuilder& item_type(ValueType type);
  /// Makes the option required in every section that exists and matches.
  OptionBuilder& required(bool yes = true);
  /// Bounds, inclusive, in the type's form ("1K", "30s"); an empty text leaves that end open.
  OptionBuilder& range(std::string_view low, std::string_view high);
  /// Bounds from numbers or std::chrono durations.
  template <class L, class H>
  OptionBuilder& range(const L& low, const H& high) {
    return range(std::string_view(render(low)), std::string_view(render(high)));
  }
  /// The value an absent option takes, in the type's form or as a value of the member's
  /// type (numbers, bool, durations, texts, vectors, text_form types).
  template <class V>
  OptionBuilder& default_value(const V& value) {
    return set_default(render(value));
  }
  /// Makes the option one of these words (the items of a list, for a list).
  OptionBuilder& one_of(std::initializer_list<std::string_view> words);
  /// The separator of a list's items (default ','; '\\n' splits at line ends).
  OptionBuilder& separator(char separator);
  /// A description for people, which sample writes above the option.
  OptionBuilder& description(std::string_view text);
  /// Marks the option deprecated: check warns where it is given.
  OptionBuilder& deprecated(bool yes = true);
  /// Marks the option repeatable: each of its definitions in a block is checked, and
  /// giving it again is no duplicate.
  OptionBuilder& repeatable(bool yes = true);
  /// Marks this as the old name of option `name`: check warns and names the new one.
  OptionBuilder& renamed_to(std::string_view name);

  /// The next option of the same section.
  OptionBuilder option(std::string_view name, ValueType type = ValueType::text) {
    return SectionBuilder(schema_, section_).option(name, type);
  }
  /// The next option of the same section, bound to a member as SectionBuilder::option binds it.
  template <class S, class M>
  OptionBuilder option(std::string_view name, M S::*member) {
    return SectionBuilder(schema_, section_).option(name, member);
  }

 private:
  friend class SectionBuilder;
  OptionBuilder(Schema* schema, std::size_t section, std::size_t index) noexcept
      : schema_(schema), section_(section), index_(index) {}
  OptionRule& rule() const;
  OptionBuilder& set_default(Text text);
  template <class V>
  Text render(const V& value) const;
  Schema* schema_;
  std::size_t section_;
  std::size_t index_;
};

// ---------------------------------------------------------------------------------------
// Validation and binding

/// How validate reads values.
struct ValidateOptions {
  /// 0: values are checked as stored. N >= 1: a value holding "%" is first expanded as
  /// interpolatingAccess(N) expands it (in the section that reads it), and a failure is
  /// a bad-interpolation error.
  int interpolation_depth = 0;
};

/// Every problem of the document against the schema, in text order (problems of the file
/// as a whole first): the schema's own problems() when it has any (and nothing else);
/// else unknown sections and options (with "did you mean" the closest declared name),
/// missing required options (at the section's header; at the file for a missing
/// section), values of the wrong type, out of range or not among the words (at the
/// value), sections and options given twice (errors: loading loses one), deprecated and
/// renamed options (warnings). An option a section does not hold but DEFAULT does counts
/// as present, checked and positioned at the DEFAULT definition; DEFAULT's own options
/// are known when any section declares them. Cannot fail. O(size of the document +
/// size of the schema + sections x their declared options).
[[nodiscard]] Diagnostics validate(const Schema& schema, const Document& document,
                                   const ValidateOptions& options = {});

class Layers;

/// validate over a stack of layers: the checks of what the stack means (its parser()), each
/// problem of a value positioned where the layer a lookup reads defines it, with `layer`
/// naming that layer ("env:NAME", "arg:N" for a layer without a text, with line 0).
/// Sections and options given twice within one file are not reported here (validate that
/// file's Document for them); missing required options are at line 0. Cannot fail.
/// O(size of the stack's meaning + diagnostics × layers × log n).
[[nodiscard]] Diagnostics validate(const Schema& schema, const Layers& layers,
                                   const ValidateOptions& options = {});

namespace detail {
Diagnostics bind_into(const Schema& schema, const Document& document, const ValidateOptions& options,
                      std::type_index root_type, void* root, const std::string_view* only_section);
Diagnostics bind_into(const Schema& schema, const Layers& layers, const ValidateOptions& options,
                      std::type_index root_type, void* root, const std::string_view* only_section);
}  // namespace detail

/// Validates the document and fills a T from every section bound to T's members (see
/// Schema::section with a member): values, then DEFAULT's, then defaults; a member whose
/// option is absent and has no default keeps its initial value. Errors: every error
/// diagnostic of validate, plus out-of-range for a value that does not fit its member;
/// warnings go to `warnings` when given. T must be default-constructible.
template <class T>
[[nodiscard]] Result<T, Diagnostics> bind(const Schema& schema, const Document& document,
                                          const ValidateOptions& options = {},
                                          Diagnostics* warnings = nullptr);
/// The same for one section whose options are bound to members of T itself
/// (`option("port", &Server::port)`); only that section (and what it takes from
/// DEFAULT) is validated.
template <class T>
[[nodiscard]] Result<T, Diagnostics> bind(const Schema& schema, const Document& document,
                                          std::string_view section, const ValidateOptions& options = {},
                                          Diagnostics* warnings = nullptr);

/// bind over a stack of layers: fills a T from what the stack means (its parser()), every
/// diagnostic positioned and named by layer as validate(schema, layers) places it.
/// Errors and warnings as bind over a Document, except that sections and options given
/// twice within one file are not reported (validate or lint that file's Document).
/// O(size of the stack's meaning + diagnostics × layers × log n).
template <class T>
[[nodiscard]] Result<T, Diagnostics> bind(const Schema& schema, const Layers& layers,
                                          const ValidateOptions& options = {},
                                          Diagnostics* warnings = nullptr);
/// bind over a stack of layers for one section bound to members of T itself.
template <class T>
[[nodiscard]] Result<T, Diagnostics> bind(const Schema& schema, const Layers& layers,
                                          std::string_view section, const ValidateOptions& options = {},
                                          Diagnostics* warnings = nullptr);

// ---------------------------------------------------------------------------------------
// Template definitions

namespace detail {

template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A> > : std::true_type {};
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T> > : std::true_type {};
template <class T>
struct is_chrono_duration : std::false_type {};
template <class R, class P>
struct is_chrono_duration<std::chrono::duration<R, P> > : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class V, class C, class A>
struct is_text_map<std::map<Text, V, C, A> > : std::true_type {};

std::optional<std::int64_t> parse_schema_integer(std::string_view text) noexcept;
std::optional<double> parse_schema_floating(std::string_view text) noexcept;

/// The declared type a member of type M implies.
template <class M>
constexpr ValueType schema_type_of() {
  if constexpr (is_std_optional<M>::value) {
    return schema_type_of<typename M::value_type>();
  } else if constexpr (std::is_same_v<M, Text>) {
    return ValueType::text;
  } else if constexpr (is_std_vector<M>::value) {
    return ValueType::list;
  } else if constexpr (std::is_same_v<M, bool>) {
    return ValueType::boolean;
  } else if constexpr (std::is_integral_v<M>) {
    return ValueType::integer;
  } else if constexpr (std::is_floating_point_v<M>) {
    return ValueType::floating;
  } else if constexpr (is_chrono_duration<M>::value) {
    return ValueType::duration;
  } else {
    return ValueType::text;
  }
}

template <class M>
constexpr ValueType schema_item_type_of() {
  if constexpr (is_std_optional<M>::value) {
    return schema_item_type_of<typename M::value_type>();
  } else if constexpr (is_std_vector<M>::value && !std::is_same_v<M, Text>) {
    return schema_type_of<typename M::value_type>();
  } else {
    return ValueType::text;
  }
}

/// Reads a value that validation has accepted for `type` into `out`.
template <class M>
FieldFault read_field(std::string_view text, ValueType type, const OptionRule& rule, M& out, Text& why) {
  if constexpr (is_std_optional<M>::value) {
    typename M::value_type v{};
    if (FieldFault f = read_field(text, type, rule, v, why); f != FieldFault::none) return f;
    out = std::move(v);
    return FieldFault::none;
  } else if constexpr (std::is_same_v<M, Text>) {
    out = Text(text);
    return FieldFault::none;
  } else if constexpr (is_std_vector<M>::value) {
    M items;
    for (std::string_view item : split_list(text, rule.separator)) {
      typename M::value_type v{};
      if (FieldFault f = read_field(item, rule.item_type, rule, v, why); f != FieldFault::none) return f;
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return FieldFault::none;
  } else if constexpr (std::is_same_v<M, bool>) {
    std::optional<bool> b = parse_boolean(text);
    if (!b) {
      why = "not a boolean";
      return FieldFault::bad_type;
    }
    out = *b;
    return FieldFault::none;
  } else if constexpr (std::is_integral_v<M>) {
    if (type == ValueType::size) {
      std::optional<std::uint64_t> v = parse_size(text);
      if (v && std::in_range<M>(*v)) {
        out = static_cast<M>(*v);
        return FieldFault::none;
      }
    } else if (std::optional<std::int64_t> v = parse_schema_integer(text); v && std::in_range<M>(*v)) {
      out = static_cast<M>(*v);
      return FieldFault::none;
    }
    why = "too large for its field (" + std::to_string(+std::numeric_limits<M>::min()) + ".." +
          std::to_string(+std::numeric_limits<M>::max()) + ")";
    return FieldFault::out_of_range;
  } else if constexpr (std::is_floating_point_v<M>) {
    std::optional<double> v = parse_schema_floating(text);
    if (!v) {
      why = "not a number";
      return FieldFault::bad_type;
    }
    out = static_cast<M>(*v);
    return FieldFault::none;
  } else if constexpr (is_chrono_duration<M>::value) {
    std::optional<std::chrono::nanoseconds> ns = parse_duration(text);
    if (!ns) {
      why = "not a duration";
      return FieldFault::bad_type;
    }
    const M d = std::chrono::duration_cast<M>(*ns);
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(d) != *ns) {
      why = "not a whole number of its field's unit (" +
            format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(M(1))) + ")";
      return FieldFault::out_of_range;
    }
    out = d;
    return FieldFault::none;
  } else {
    static_assert(has_text_parse<M>, "a bound member needs text_form<M>::parse");
    std::optional<M> v = text_form<M>::parse(text);
    if (!v) {
      why = "not a valid value for its field";
      return FieldFault::bad_type;
    }
    out = std::move(*v);
    return FieldFault::none;
  }
}

/// The text form of a value given to range or default_value.
template <class V>
Text schema_text_of(const V& value, char separator) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return Text(std::string_view(value));
  } else if constexpr (is_std_optional<V>::value) {
    return value ? schema_text_of(*value, separator) : Text();
  } else if constexpr (is_std_vector<V>::value) {
    Text out;
    bool first = true;
    for (const auto& item : value) {
      if (!first) {
        out += separator;
        if (separator != '\n') out += ' ';
      }
      first = false;
      out += schema_text_of(item, separator);
    }
    return out;
  } else if constexpr (std::is_same_v<V, bool>) {
    return value ? "yes" : "no";
  } else if constexpr (is_chrono_duration<V>::value) {
    return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else {
    static_assert(has_text_render<V>, "default_value and range need text_form<V>::render");
    return text_form<V>::render(value);
  }
}

}  // namespace detail

template <class V>
Text Schema::OptionBuilder::render(const V& value) const {
  return detail::schema_text_of(value, rule().separator);
}

/// Declares an option bound to a member of S, its type following the member's (as the
/// declaration in SectionBuilder says).
template <class S, class M>
Schema::OptionBuilder Schema::SectionBuilder::option(std::string_view name, M S::*member) {
  OptionRule r;
  r.name = Text(name);
  r.type = detail::schema_type_of<M>();
  r.item_type = detail::schema_item_type_of<M>();
  auto assign = [member](void* object, std::string_view value, const OptionRule& rule, Text& why) {
    return detail::read_field(value, rule.type, rule, static_cast<S*>(object)->*member, why);
  };
  r.binding =
      std::make_shared<const detail::FieldBinding>(detail::FieldBinding{std::type_index(typeid(S)), assign});
  return add(std::move(r));
}

/// Binds the declared option `name` to `member` (see the declaration in SectionBuilder).
template <class S, class M>
Schema::SectionBuilder& Schema::SectionBuilder::bind(std::string_view name, M S::*member) {
  auto assign = [member](void* object, std::string_view value, const OptionRule& rule, Text& why) {
    return detail::read_field(value, rule.type, rule, static_cast<S*>(object)->*member, why);
  };
  bind_field(
      name,
      std::make_shared<const detail::FieldBinding>(detail::FieldBinding{std::type_index(typeid(S)), assign}),
      detail::schema_type_of<M>(), detail::schema_item_type_of<M>());
  return *this;
}

template <class Root, class S>
Schema::SectionBuilder Schema::section(std::string_view name, S Root::*member) {
  SectionBuilder builder = section(name);
  std::shared_ptr<const detail::SectionBinding> binding;
  if constexpr (detail::is_text_map<S>::value) {
    auto access = [member](void* root, std::string_view section) -> void* {
      return &(static_cast<Root*>(root)->*member)[Text(section)];
    };
    binding = std::make_shared<const detail::SectionBinding>(detail::SectionBinding{
        std::type_index(typeid(Root)), std::type_index(typeid(typename S::mapped_type)), access});
  } else {
    auto access = [member](void* root, std::string_view) -> void* {
      return &(static_cast<Root*>(root)->*member);
    };
    binding = std::make_shared<const detail::SectionBinding>(
        detail::SectionBinding{std::type_index(typeid(Root)), std::type_index(typeid(S)), access});
  }
  builder.rule().binding = std::move(binding);
  changed();
  return builder;
}

template <class T>
Result<T, Diagnostics> bind(const Schema& schema, const Document& document, const ValidateOptions& options,
                            Diagnostics* warnings) {
  T out{};
  Diagnostics found = detail::bind_into(schema, document, options, std::type_index(typeid(T)), &out, nullptr);
  if (has_errors(found)) return Failure{std::move(found)};
  if (warnings) *warnings = std::move(found);
  return out;
}

template <class T>
Result<T, Diagnostics> bind(const Schema& schema, const Document& document, std::string_view section,
                            const ValidateOptions& options, Diagnostics* warnings) {
  T out{};
  Diagnostics found =
      detail::bind_into(schema, document, options, std::type_index(typeid(T)), &out, &section);
  if (has_errors(found)) return Failure{std::move(found)};
  if (warnings) *warnings = std::move(found);
  return out;
}

template <class T>
Result<T, Diagnostics> bind(const Schema& schema, const Layers& layers, const ValidateOptions& options,
                            Diagnostics* warnings) {
  T out{};
  Diagnostics found = detail::bind_into(schema, layers, options, std::type_index(typeid(T)), &out, nullptr);
  if (has_errors(found)) return Failure{std::move(found)};
  if (warnings) *warnings = std::move(found);
  return out;
}

template <class T>
Result<T, Diagnostics> bind(const Schema& schema, const Layers& layers, std::string_view section,
                            const ValidateOptions& options, Diagnostics* warnings) {
  T out{};
  Diagnostics found = detail::bind_into(schema, layers, options, std::type_index(typeid(T)), &out, &section);
  if (has_errors(found)) return Failure{std::move(found)};
  if (warnings) *warnings = std::move(found);
  return out;
}

}  // namespace varnelle

#endif  // C++20
