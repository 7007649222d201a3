// The parser value, its error model and the text helpers shared by every module.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <varnelle/compact_text.hpp>
#include <varnelle/persistent_map.hpp>
#include <varnelle/result.hpp>

/// Every public name of Varnelle: the parser value, its operations and errors, documents,
/// live configurations and the persistent map.
namespace varnelle {

/// UTF-8 text. Byte-wise order of valid UTF-8 is code-point order, so std::string's own
/// comparisons are the text order. Bytes that are not valid UTF-8 are kept as they are.
using Text = std::string;

// ---------------------------------------------------------------------------------------
// Errors

/// The six kinds of error, in their order.
enum class CPErrorKind {
  ParseError,
  SectionAlreadyExists,
  NoSection,
  NoOption,
  OtherProblem,
  InterpolationError
};

/// The kind's name as written in renderings: "ParseError", "NoSection", ...
std::string_view kind_name(CPErrorKind kind) noexcept;

/// An error kind with its text. Ordered by kind first, then by text.
struct CPErrorData {
  /// What went wrong.
  CPErrorKind kind;
  /// The name or the message that goes with the kind.
  Text text;
  /// Equal when kind and text are.
  friend bool operator==(const CPErrorData&, const CPErrorData&) = default;
  /// By kind, then text.
  friend std::strong_ordering operator<=>(const CPErrorData& a, const CPErrorData& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    return a.text.compare(b.text) <=> 0;
  }
};

///@{
/// Builders for each kind, named after it.
CPErrorData ParseError(Text text);
CPErrorData SectionAlreadyExists(Text section);
CPErrorData NoSection(Text section);
CPErrorData NoOption(Text option);
CPErrorData OtherProblem(Text message);
CPErrorData InterpolationError(Text message);
///@}

struct CPErrorFacts;  // defined in <varnelle/diagnostics.hpp>
struct CPFactsNode;   // the shared block that holds one CPErrorFacts and its count

/// A shared, immutable CPErrorFacts, or nothing. One pointer wide: copies share the facts
/// (an atomic count, safe to copy and destroy from any number of threads) and an empty
/// reference costs no allocation, so errors that carry no facts are as cheap as before.
class CPFactsRef {
 public:
  ///@{
  /// Empty; a copy shares the facts; a move leaves the source empty.
  constexpr CPFactsRef() noexcept = default;
  CPFactsRef(const CPFactsRef& other) noexcept : node_(other.node_) {
    if (node_) retain(node_);
  }
  CPFactsRef(CPFactsRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  CPFactsRef& operator=(CPFactsRef other) noexcept {
    const CPFactsNode* old = node_;
    node_ = other.node_;
    other.node_ = old;
    return *this;
  }
  ~CPFactsRef() {
    if (node_) release(node_);
  }
  ///@}

  /// Holds a copy of `facts` in a new shared block (one allocation).
  [[nodiscard]] static CPFactsRef make(CPErrorFacts facts);

  /// The facts, or nullptr when there are none.
  [[nodiscard]] const CPErrorFacts* get() const noexcept;
  ///@{
  /// Whether there are facts; the facts (only when there are).
  explicit operator bool() const noexcept { return node_ != nullptr; }
  const CPErrorFacts* operator->() const noexcept { return get(); }
  const CPErrorFacts& operator*() const noexcept { return *get(); }
  ///@}

 private:
  explicit CPFactsRef(const CPFactsNode* node) noexcept : node_(node) {}
  static void retain(const CPFactsNode* node) noexcept;
  static void release(const CPFactsNode* node) noexcept;
  const CPFactsNode* node_ = nullptr;
};

/// An error and the location text naming the operation that raised it, with, for the
/// errors that come from reading text or expanding values, the facts they were made from
/// (see CPErrorFacts). Equality and ordering compare `data` and `location` only, never
/// `facts`: two errors with the same kind, text and location are the same error however
/// much each knows about itself.
struct CPErrorInfo {
  /// The kind and its text.
  CPErrorData data;
  /// The operation that raised it: one of the texts in varnelle::locations, for an option
  /// with the section and option after it.
  Text location;
  /// What the error was made from, beside its text; empty for errors that carry nothing
  /// more than their text (and for every error a caller builds without it).
  CPFactsRef facts = {};
  /// Equal when data and location are (whatever the facts).
  friend bool operator==(const CPErrorInfo& a, const CPErrorInfo& b) noexcept {
    return a.data == b.data && a.location == b.location;
  }
  /// By data, then by location.
  friend std::strong_ordering operator<=>(const CPErrorInfo& a, const CPErrorInfo& b) noexcept {
    if (auto c = a.data <=> b.data; c != 0) return c;
    return a.location.compare(b.location) <=> 0;
  }
};

/// The location texts of the library's errors, for callers that tell errors apart by the
/// operation that raised them. The operations on one option (get, set, remove_option,
/// Document::set) add a blank and formatSO(section, option): `get (web/host)`.
namespace locations {
///@{
/// The location of the operation of the same name (the tokenizer and the token grammar
/// for lexer and parser).
inline constexpr std::string_view lexer = "lexer";
inline constexpr std::string_view parser = "parser";
inline constexpr std::string_view get = "get";
inline constexpr std::string_view getbool = "getbool";
inline constexpr std::string_view genericget = "genericget";
inline constexpr std::string_view interpolating_access = "interpolatingAccess";
inline constexpr std::string_view interpolate_all = "interpolate_all";
inline constexpr std::string_view add_section = "add_section";
inline constexpr std::string_view remove_section = "remove_section";
inline constexpr std::string_view options = "options";
inline constexpr std::string_view items = "items";
inline constexpr std::string_view set = "set";
inline constexpr std::string_view remove_option = "remove_option";
inline constexpr std::string_view patch = "patch";
inline constexpr std::string_view document_set = "Document::set";
inline constexpr std::string_view document_add_section = "Document::add_section";
inline constexpr std::string_view document_rename_section = "Document::rename_section";
///@}
}  // namespace locations

/// A value of T or a CPErrorInfo.
template <class T>
using CPResult = Result<T, CPErrorInfo>;

/// The parser value, declared here for the accessor type; defined below.
CPErrorInfo noMsg();
/// (OtherProblem message, ""): a failure with a free message.
CPErrorInfo strMsg(std::string_view message);
/// "(" + section + "/" + option + ")", both copied unchanged.
Text formatSO(std::string_view section, std::string_view option);

/// The text as a double-quoted literal: `\"`, `\\`, `\n`, `\r`, `\t`; any other code point
/// outside U+0020..U+007E as `\u{hex}`; a byte that is not valid UTF-8 as `\x{hex}`.
/// Call it qualified, `varnelle::quoted(s)`: for a std::string argument, unqualified lookup
/// also finds std::quoted, which escapes only quotes and backslashes.
Text quoted(std::string_view text);
/// Appends the escape quoted uses for a value: `\`, kind, then the value in lower-case hex
/// without leading zeros inside braces (kind 'u' gives "\u{e9}", 'x' gives "\x{ff}").
void append_hex_escape(Text& out, char kind, std::uint32_t value);

/// "Kind \"text\"", wrapped in parentheses when precedence is 11 or more.
Text to_string(const CPErrorData& error, int precedence = 0);
/// "[" + each error at precedence 0, separated by "," + "]".
Text to_string(std::span<const CPErrorData> errors);
/// The location, ": " and the error kind at precedence 0 (just the kind when the location
/// is empty): `get (web/host): NoSection "web"`.
Text to_string(const CPErrorInfo& error);
/// Writes to_string(error) of the kind at precedence 0.
std::ostream& operator<<(std::ostream& out, const CPErrorData& error);
/// Writes to_string(error): the location, ": " and the kind.
std::ostream& operator<<(std::ostream& out, const CPErrorInfo& error);

// ---------------------------------------------------------------------------------------
// Text helpers

/// The Unicode simple lower-case mapping of every code point, one for one; bytes that are
/// not valid UTF-8 pass through. ASCII-only text never needs a table look-up, and a result
/// of up to 15 bytes does not allocate.
Text lowercase(std::string_view text);

/// The simple lower-case mapping of one code point (itself when it has none).
char32_t lowercase(char32_t code_point) noexcept;

/// Removes spaces and tabs, the format's blanks, from both ends.
constexpr std::string_view trim_blanks(std::string_view text) noexcept {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------
// The parser value

/// One section's options: option name to value, each held as a CompactText (16 bytes, the
/// text inline up to 15 bytes, else a share of a block of text). Lifetime rule: a map pins
/// exactly the blocks its own entries point into. A loaded section pins the 64 KB load
/// blocks its names and values were copied to (not the source text, which is never kept);
/// an edit stores its new value in a block of its own, so the entries a map no longer holds
/// stop pinning anything once every map that held them is gone.
using CPOptionMap = PersistentMap<CompactText, CompactText>;
/// The whole configuration: section name to its options.
using CPContent = PersistentMap<Text, CPOptionMap>;

/// A section's options as (name, value) views, in ascending name order. The range holds
/// its own share of the section (taking one is O(1) and never copies an entry), so its
/// views stay valid while the range lives, whatever becomes of the parser it came from.
class CPOptionViews {
 public:
  /// One option: its stored name and value.
  using value_type = std::pair<std::string_view, std::string_view>;

  /// Forward iteration over the options; dereferencing yields views, by value.
  class iterator {
   public:
    ///@{
    /// The standard iterator types: a C++20 forward iterator over view pairs (an input
    /// iterator to the older algorithms, as it yields its pairs by value).
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = CPOptionViews::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    ///@}
    /// The end iterator.
    iterator() noexcept = default;
    /// The option it points at, as views into the range's section.
    value_type operator*() const noexcept { return {at_->first.view(), at_->second.view()}; }
    ///@{
    /// Moves to the next option in name order.
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    iterator operator++(int) noexcept {
      auto copy = *this;
      ++at_;
      return copy;
    }
    ///@}
    /// Whether both point at the same option, or both are the end.
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    friend class CPOptionViews;
    explicit iterator(CPOptionMap::const_iterator at) noexcept : at_(at) {}
    CPOptionMap::const_iterator at_;
  };

  /// The options of `options`, sharing it. Does not allocate.
  explicit CPOptionViews(CPOptionMap options) noexcept : options_(std::move(options)) {}
  ///@{
  /// The first option, and the end.
  [[nodiscard]] iterator begin() const noexcept { return iterator(options_.begin()); }
  [[nodiscard]] iterator end() const noexcept { return iterator(options_.end()); }
  ///@}
  /// The number of options. O(1).
  [[nodiscard]] std::size_t size() const noexcept { return options_.size(); }
  /// Whether the section holds no option. O(1).
  [[nodiscard]] bool empty() const noexcept { return options_.empty(); }
  /// The stored value of exactly `name` (no transform), or nullopt. Never allocates.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const noexcept {
    if (const CompactText* v = options_.find(name)) return v->view();
    return std::nullopt;
  }

 private:
  CPOptionMap options_;
};

struct ConfigParser;

/// A lookup function: (parser, section, option) to the value or an error.
using CPAccessor =
    std::function<CPResult<Text>(const ConfigParser&, std::string_view section, std::string_view option)>;
/// The transform applied to option names given by callers and read from text.
using CPOptionXform = std::function<Text(std::string_view)>;

/// The parser value. Every operation returns a new parser and leaves its argument as it
/// was; copying one is O(1) and shares all of its content.
struct ConfigParser {
  /// The sections, by name, each a map of option names to values.
  CPContent content;
  /// Applied to every option name given by a caller or read from a text.
  CPOptionXform optionxform;
  /// Never called by the library's operations, which apply defdefaulthandler's rule
  /// themselves; kept for callers' own accessors.
  CPAccessor defaulthandler;
  /// Whether lookups fall back to "DEFAULT".
  bool usedefault;
  /// What get calls to look a value up: simpleAccess, or interpolatingAccess(depth).
  CPAccessor accessfunc;

  /// The stored value of optionxform(option) in section, falling back to "DEFAULT" when
  /// usedefault is on, as a view: nullopt when neither holds it. Values come back as
  /// stored (accessfunc is not consulted, so never interpolated). Builds no error and,
  /// for a name of up to 128 bytes under the built-in transform, allocates nothing, hit
  /// or miss. The view stays valid while `content` (or a copy of it, or a map derived from
  /// it that keeps the option) lives. Cannot fail.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view section, std::string_view option) const;
  /// The section's own options (not DEFAULT's) as views, in ascending name order, in a
  /// range that shares the section and so outlives any change to this parser; nullopt
  /// when the section is absent. O(1); never allocates.
  [[nodiscard]] std::optional<CPOptionViews> option_views(std::string_view section) const noexcept;
};

/// The name of the section every other section falls back to.
inline constexpr std::string_view default_section = "DEFAULT";
/// The 0.1.0 spelling of default_section.
[[deprecated("use varnelle::default_section")]] inline constexpr std::string_view DEFAULT_SECTION =
    default_section;

/// The initial parser: an empty "DEFAULT" section, `lowercase` as optionxform,
/// defdefaulthandler, usedefault on and simpleAccess. A function, so it is safe to call
/// during static initialisation.
ConfigParser emptyCP();

}  // namespace varnelle

#endif  // C++20
