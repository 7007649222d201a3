// Varnelle's main interface: lookup, editing, merging, loading, typed values, rendering.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <varnelle/detail/values.hpp>
#include <varnelle/diagnostics.hpp>
#include <varnelle/document.hpp>
#include <varnelle/file_read.hpp>
#include <varnelle/lexer.hpp>
#include <varnelle/parser.hpp>
#include <varnelle/text.hpp>
#include <varnelle/types.hpp>

namespace varnelle {

// ---------------------------------------------------------------------------------------
// Textual forms of values

/// The textual form of T, for setshow (render) and genericget (parse). Specialise it for
/// your own types: `static Text render(const T&)` and
/// `static std::optional<T> parse(std::string_view whole_value)`, which must accept exactly
/// one whole value (ASCII white space around it allowed) and nothing else.
template <class T>
struct text_form;

/// Integers (other than bool and the character types): decimal with an optional leading
/// "-"; out-of-range values do not parse.
template <detail::text_integer T>
struct text_form<T> {
  /// Decimal digits, with "-" when negative.
  static Text render(const T& v) {
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Text(buf, r.ptr);
  }
  /// The integer the whole text (blanks around it allowed) spells, or nullopt.
  static std::optional<T> parse(std::string_view whole) noexcept {
    whole = detail::trim_ascii_space(whole);
    T v{};
    auto r = std::from_chars(whole.data(), whole.data() + whole.size(), v);
    if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) return std::nullopt;
    return v;
  }
};

/// Floating point: the shortest text that reads back to the same value ("inf", "-inf",
/// "nan" included).
template <>
struct text_form<float> {
  /// The shortest text that reads back to v.
  static Text render(const float& v) { return detail::render_floating(v); }
  /// The value the whole text spells (blanks around it allowed), or nullopt.
  static std::optional<float> parse(std::string_view whole) noexcept { return detail::parse_float(whole); }
};
/// Floating point: as for float.
template <>
struct text_form<double> {
  /// The shortest text that reads back to v.
  static Text render(const double& v) { return detail::render_floating(v); }
  /// The value the whole text spells (blanks around it allowed), or nullopt.
  static std::optional<double> parse(std::string_view whole) noexcept { return detail::parse_double(whole); }
};
/// Floating point: as for float.
template <>
struct text_form<long double> {
  /// The shortest text that reads back to v.
  static Text render(const long double& v) { return detail::render_floating(v); }
  /// The value the whole text spells (blanks around it allowed), or nullopt.
  static std::optional<long double> parse(std::string_view whole) noexcept {
    return detail::parse_long_double(whole);
  }
};

/// bool renders as "true" / "false"; reading a bool always goes through getbool.
template <>
struct text_form<bool> {
  /// "true" or "false".
  static Text render(const bool& v) { return v ? "true" : "false"; }
};

/// Text renders as itself and reads back whole.
template <>
struct text_form<Text> {
  /// The text itself.
  static Text render(const Text& v) { return v; }
  /// The whole text, as it is.
  static std::optional<Text> parse(std::string_view whole) { return Text(whole); }
};

// ---------------------------------------------------------------------------------------
// Durations and sizes

/// A duration: one or more groups of a number and a unit, blanks allowed between them
/// ("1h 30min", "2h30m", "1.5s"; a fraction is rounded down to whole nanoseconds); a lone
/// "0" needs no unit. Units, as systemd reads them and compared exactly: ns (nsec), us
/// (usec, µs), ms (msec), s (sec, second, seconds), m (min, minute, minutes), h (hr, hour,
/// hours), d (day, days), w (week, weeks), M (month, months: 30.44 days), y (year, years:
/// 365.25 days). nullopt when the text is no duration or exceeds 2^63-1 ns (about 292
/// years). Blanks around the text are ignored.
[[nodiscard]] std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) noexcept;
/// A size in bytes: a number, then optionally (after blanks) a unit: B; K or KiB (1024); M
/// or MiB (1024^2); G or GiB; T or TiB; P or PiB, in either case. A number of a unit may
/// have a decimal fraction ("1.5G", rounded down to whole bytes); bytes may not. "KB" and
/// the like are refused (they are ambiguous between 1000 and 1024). nullopt when the text
/// is no size or exceeds 2^64-1 bytes.
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text) noexcept;
/// The duration in the largest unit that holds it whole ("90s" is "90s", 3600s is "1h").
[[nodiscard]] Text format_duration(std::chrono::nanoseconds duration);
/// The size in the largest unit that holds it whole: 1024 is "1K", 1000 is "1000".
[[nodiscard]] Text format_size(std::uint64_t bytes);

/// A number of bytes, read and written in parse_size's form ("512K", "10M", "4096"), for
/// get<ByteSize>: a size is no plain integer, since "512K" does not read as one.
struct ByteSize {
  /// The number of bytes.
  std::uint64_t bytes = 0;
  /// Equal when the numbers of bytes are; ordered by them.
  friend constexpr auto operator<=>(const ByteSize&, const ByteSize&) = default;
};

/// Sizes: parse_size's form, written by format_size.
template <>
struct text_form<ByteSize> {
  /// The size in the largest unit that holds it whole (format_size).
  static Text render(const ByteSize& v) { return format_size(v.bytes); }
  /// The size the whole text spells (blanks around it allowed), or nullopt (parse_size).
  static std::optional<ByteSize> parse(std::string_view whole) noexcept {
    if (std::optional<std::uint64_t> bytes = parse_size(whole)) return ByteSize{*bytes};
    return std::nullopt;
  }
};

namespace detail {
template <class T>
struct chrono_duration : std::false_type {};
template <class R, class P>
struct chrono_duration<std::chrono::duration<R, P> > : std::true_type {};

// The reasons text_form_problem gives for durations and sizes.
Text duration_problem();
Text whole_duration_problem(std::string_view unit);
Text size_problem();

// The duration the text spells as a whole number of D's unit, or nullopt (not a duration,
// not whole, out of D's range).
template <class D>
std::optional<D> duration_in(std::string_view whole) noexcept {
  const std::optional<std::chrono::nanoseconds> ns = parse_duration(whole);
  if (!ns) return std::nullopt;
  if constexpr (std::is_floating_point_v<typename D::rep>) {
    return std::chrono::duration_cast<D>(*ns);
  } else {
    const D d = std::chrono::duration_cast<D>(*ns);
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(d) != *ns) return std::nullopt;
    return d;
  }
}
}  // namespace detail

/// Any std::chrono::duration: parse_duration's form ("30s", "1h30min", "0"). A duration
/// that is not a whole number of the type's unit ("1500ms" for seconds) does not read, as
/// a schema's binding refuses it; a floating-point count reads any duration. Written by
/// format_duration, in nanoseconds' range (about 292 years either way).
template <class R, class P>
struct text_form<std::chrono::duration<R, P> > {
  /// The duration in the largest unit that holds it whole (format_duration).
  static Text render(const std::chrono::duration<R, P>& v) {
    return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  }
  /// The duration the whole text spells in this unit (blanks around it allowed), or nullopt.
  static std::optional<std::chrono::duration<R, P> > parse(std::string_view whole) noexcept {
    return detail::duration_in<std::chrono::duration<R, P> >(whole);
  }
};

/// Why `whole` is not a value of T in text_form<T>'s form, in plain words, for a message
/// after a failed genericget: for integers and floating point, "a leading \"+\" is not
/// accepted", "only decimal numbers are read, without a \"0x\" prefix", "it is out of range
/// (from MIN to MAX)", "negative values are not accepted", "the value is empty" or "expected
/// a decimal integer" / "expected a decimal number"; for durations, "expected a duration
/// (...)" or "it is not a whole number of UNIT" (UNIT as format_duration writes one of the
/// type's unit, "1s"); for ByteSize, "expected a size (...)". Empty when it does read, and
/// for other types. O(size of the value); allocates only its result.
template <class T>
[[nodiscard]] Text text_form_problem(std::string_view whole) {
  if constexpr (detail::text_integer<T> || std::is_floating_point_v<T>) {
    return detail::number_problem(whole, std::is_floating_point_v<T>, std::is_signed_v<T>,
                                  detail::number_range<T>());
  } else if constexpr (detail::chrono_duration<T>::value) {
    if (!parse_duration(whole)) return detail::duration_problem();
    if (detail::duration_in<T>(whole)) return {};
    return detail::whole_duration_problem(
        format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(T(1))));
  } else if constexpr (std::is_same_v<T, ByteSize>) {
    return parse_size(whole) ? Text() : detail::size_problem();
  } else {
    (void)whole;
    return {};
  }
}

/// Whether T has a textual form that genericget can read.
template <class T>
concept has_text_parse = requires(std::string_view s) {
  { text_form<T>::parse(s) } -> std::convertible_to<std::optional<T> >;
};
/// Whether T has a textual form that setshow can write.
template <class T>
concept has_text_render = requires(const T& v) {
  { text_form<T>::render(v) } -> std::convertible_to<Text>;
};

// ---------------------------------------------------------------------------------------
// Lookup

/// Looks optionxform(option) up in section with the "DEFAULT" fallback (defdefaulthandler).
/// Errors: NoSection / NoOption at "get (section/transformed option)".
[[nodiscard]] CPResult<Text> simpleAccess(const ConfigParser& cp, std::string_view section,
                                          std::string_view option);

/// The stored value of optionxform(option) in section, falling back to "DEFAULT" when
/// usedefault is on (simpleAccess's rule), without copying it: nullptr when neither holds
/// it. The parser's accessfunc is not consulted, so values come back as stored, never
/// interpolated. Allocates nothing for a short name under the built-in transform. The
/// pointer stays valid while cp.content (or any copy of it, or any map derived from it
/// that keeps that option) lives: assigning to or destroying the last of them ends it.
[[nodiscard]] const CompactText* lookup(const ConfigParser& cp, std::string_view section,
                                        std::string_view option);

/// What get_view gives: the value get<Text> would give, as a share of the stored text
/// instead of a copy, or a miss whose error is built only when asked for.
class CPValueView {
 public:
  /// Whether the lookup found a value.
  [[nodiscard]] bool has_value() const noexcept { return found_; }
  /// Whether the lookup found a value.
  explicit operator bool() const noexcept { return found_; }
  ///@{
  /// The value; has_value() must hold. A share of the stored text (O(1)): it and the views
  /// taken from it stay valid while this result or a copy of the handle lives, whatever
  /// becomes of the parser.
  [[nodiscard]] const CompactText& value() const noexcept { return value_; }
  [[nodiscard]] const CompactText& operator*() const noexcept { return value_; }
  [[nodiscard]] const CompactText* operator->() const noexcept { return &value_; }
  ///@}
  /// The value as a view (empty on a miss), valid while this result lives.
  [[nodiscard]] std::string_view view() const noexcept { return value_.view(); }
  /// The error get<Text> gives for this miss, built now; has_value() must not hold. For
  /// the plain accessor it reads the parser and the names given to get_view again, so
  /// those must still live: call it where the lookup was made.
  [[nodiscard]] CPErrorInfo error() const;
  ///@{
  /// What get<Text> gives for the same lookup: the value copied, or error() (whose lifetime
  /// rule holds here too).
  [[nodiscard]] CPResult<Text> result() const;
  operator CPResult<Text>() const {
    return result();
  }  // NOLINT: as get<Text> returns it
     ///@}

 private:
  friend CPValueView get_view(const ConfigParser&, std::string_view, std::string_view);
  CompactText value_;
  std::optional<CPErrorInfo> error_;  // a custom accessfunc's own error
  const ConfigParser* cp_ = nullptr;
  std::string_view section_, option_;
  bool found_ = false;
  bool section_found_ = false;
};

/// get<Text>(cp, section, option) without copying the value or building an error: the
/// same lookup through the parser's accessfunc, the same value and (through error()) the
/// same error. Under the plain accessor (simpleAccess) a hit shares the stored text and a
/// miss records only which of section and option was absent: neither allocates for a name
/// of up to 128 bytes under the built-in transform. Under another accessfunc (an
/// interpolating one) the value it builds moves into the result, and its error is kept.
[[nodiscard]] CPValueView get_view(const ConfigParser& cp, std::string_view section, std::string_view option);

/// Looks option up as given (no transform) in section, falling back to "DEFAULT" when
/// usedefault is on. Errors: (NoSection section) when the section is absent, else
/// (NoOption option), both at "get (section/option)"; a failed fallback is never reported.
[[nodiscard]] CPResult<Text> defdefaulthandler(const ConfigParser& cp, std::string_view section,
                                               std::string_view option);

/// Reads the value through the parser's accessfunc as a boolean: "1", "yes", "on",
/// "enabled", "true" or "0", "no", "off", "disabled", "false" after trimming blanks and
/// lower-casing. Errors: the accessor's, unchanged; else (ParseError "couldn't parse bool V
/// from (section/option)", "getbool").
[[nodiscard]] CPResult<bool> getbool(const ConfigParser& cp, std::string_view section,
                                     std::string_view option);

/// Reads the value through the parser's accessfunc in T's textual form. Errors: the
/// accessor's, unchanged; else (ParseError "couldn't parse value V from (section/option)",
/// "genericget").
template <class T>
requires has_text_parse<T>
[[nodiscard]] CPResult<T> genericget(const ConfigParser& cp, std::string_view section,
                                     std::string_view option);

/// The value through the parser's accessfunc: as text for Text, through getbool for bool,
/// through genericget for any other T with a textual form. Errors: the accessor's,
/// unchanged, and those of getbool / genericget.
template <class T = Text>
[[nodiscard]] CPResult<T> get(const ConfigParser& cp, std::string_view section, std::string_view option);

// ---------------------------------------------------------------------------------------
// Listing and editing (none of these consult "DEFAULT" for another section)

/// The section names in ascending order, without "DEFAULT". Cannot fail.
[[nodiscard]] std::vector<Text> sections(const ConfigParser& cp);
/// Whether the content holds a section of exactly this name. Cannot fail.
[[nodiscard]] bool has_section(const ConfigParser& cp, std::string_view section);
/// Adds an empty section. Errors: (SectionAlreadyExists section, "add_section").
[[nodiscard]] CPResult<ConfigParser> add_section(const ConfigParser& cp, std::string_view section);
/// Removes a section with its options. Errors: (NoSection "DEFAULT", "remove_section") for
/// "DEFAULT"; (NoSection section, "remove_section") when absent.
[[nodiscard]] CPResult<ConfigParser> remove_section(const ConfigParser& cp, std::string_view section);
/// The section's option names in ascending order. Errors: (NoSection section, "options").
[[nodiscard]] CPResult<std::vector<Text> > options(const ConfigParser& cp, std::string_view section);
/// Whether the section holds optionxform(option); false when the section is absent.
[[nodiscard]] bool has_option(const ConfigParser& cp, std::string_view section, std::string_view option);
/// The section's (name, value) pairs in ascending name order, values as stored.
/// Errors: (NoSection section, "items").
[[nodiscard]] CPResult<std::vector<std::pair<Text, Text> > > items(const ConfigParser& cp,
                                                                   std::string_view section);
/// Stores value under optionxform(option), replacing any earlier value; the value is kept
/// exactly as given. Errors: (NoSection section, "set (section/option)"), the option as the
/// caller wrote it.
[[nodiscard]] CPResult<ConfigParser> set(const ConfigParser& cp, std::string_view section,
                                         std::string_view option, std::string_view value);
/// set with the value rendered by text_form<T>. Errors as set.
template <class T>
requires has_text_render<T>
[[nodiscard]] CPResult<ConfigParser> setshow(const ConfigParser& cp, std::string_view section,
                                             std::string_view option, const T& value);
/// Removes optionxform(option) from the section (the section stays). Errors:
/// (NoSection section, ...) or (NoOption transformed option, ...), both at
/// "remove_option (section/option)" with the option as the caller wrote it.
[[nodiscard]] CPResult<ConfigParser> remove_option(const ConfigParser& cp, std::string_view section,
                                                   std::string_view option);
/// Every section of both; first's option names pass through second's optionxform, and
/// second's values and settings win. Cannot fail.
[[nodiscard]] ConfigParser merge(const ConfigParser& first, const ConfigParser& second);

// ---------------------------------------------------------------------------------------
// Differences

/// What one CPChange does.
enum class CPChangeKind {
  SectionAdded,    ///< the section appears (its options follow as OptionAdded)
  SectionRemoved,  ///< the section goes (its options precede it as OptionRemoved)
  OptionAdded,     ///< new_value set
  OptionRemoved,   ///< old_value set
  OptionChanged    ///< old_value and new_value set, and different
};

/// One change between two parsers' contents. Names are as stored (after optionxform);
/// option is empty for the section kinds, whose values are both empty.
struct CPChange {
  /// What the change does.
  CPChangeKind kind;
  /// The section it is in.
  Text section;
  /// The option, or empty for the section kinds.
  Text option;
  /// The value before (OptionRemoved, OptionChanged).
  std::optional<Text> old_value;
  /// The value after (OptionAdded, OptionChanged).
  std::optional<Text> new_value;
  /// Equal when every member is.
  friend bool operator==(const CPChange&, const CPChange&) = default;
};

/// The kind's name in snake case: "section_added", "section_removed", "option_added",
/// "option_removed", "option_changed". Cannot fail.
[[nodiscard]] std::string_view to_string(CPChangeKind kind) noexcept;
/// The change on one line, as `varnelle diff` prints it: "+ [section]", "- [section]",
/// "+ [section] option = VALUE", "- [section] option = VALUE", "~ [section] option: OLD ->
/// NEW", values as quoted() writes them; a name is quoted too when it would not print as
/// itself on one line (a control, line-separator or bidi character, bytes that are not
/// UTF-8, a leading '"'). No line break at the end. Cannot fail; O(size of the change).
[[nodiscard]] Text to_string(const CPChange& change);

/// The changes that turn a's content into b's, in ascending section order and, within a
/// section, ascending option order; an added section comes before its options, a removed
/// one after them. Empty when the contents are equal. Settings (optionxform, accessors,
/// usedefault) are not compared. Sections and options the two parsers share (one derived
/// from the other) are skipped unread: the cost follows the size of the change plus the
/// logarithm of the sizes, not the sizes themselves. Cannot fail.
[[nodiscard]] std::vector<CPChange> diff(const ConfigParser& a, const ConfigParser& b);

/// cp with the changes applied in order, so that patch(a, diff(a, b)) has b's content
/// (and a's settings). Names are used as stored, without optionxform; "DEFAULT" is added
/// and removed like any section. Errors, all at "patch": (SectionAlreadyExists section)
/// when an added section exists; (NoSection section) when a removed section, or the
/// section of an option change, is absent; (NoOption option) when a removed or changed
/// option is absent; (OtherProblem "option (section/option) exists already") for an added
/// option that exists; (OtherProblem "option (section/option) holds another value") when
/// it does not hold old_value (when one is given); (OtherProblem "option (section/option)
/// has no new value") for an added or changed option without new_value. On failure
/// nothing is applied.
[[nodiscard]] CPResult<ConfigParser> patch(const ConfigParser& cp, std::span<const CPChange> changes);

// ---------------------------------------------------------------------------------------
// Loading (all or nothing: on failure the parser is unchanged)

/// Parses the text and merges it over cp (the text's values win, settings stay).
/// Errors: (ParseError, "lexer") or (ParseError, "parser").
[[nodiscard]] CPResult<ConfigParser> readstring(const ConfigParser& cp, std::string_view text);
/// readstring of the file's content (one leading UTF-8 byte-order mark dropped), naming the
/// path as given in positions. Throws
/// std::filesystem::filesystem_error when the file cannot be opened or read.
[[nodiscard]] CPResult<ConfigParser> readfile(const ConfigParser& cp, const std::filesystem::path& path);
/// readfile under `limits`: the file is read as read_text_file reads it, and what that
/// reader refuses (not a regular file, over the limit, a read that would block) throws
/// std::filesystem::filesystem_error with the refusal's code.
[[nodiscard]] CPResult<ConfigParser> readfile(const ConfigParser& cp, const std::filesystem::path& path,
                                              const ReadLimits& limits);
/// readstring of the stream's remaining content (one leading byte-order mark dropped),
/// naming `description` in positions. Throws
/// std::ios_base::failure when the stream goes bad.
[[nodiscard]] CPResult<ConfigParser> readhandle(const ConfigParser& cp, std::istream& stream,
                                                std::string_view description = "<stream>");
/// Merges a parsed section list over cp, option names through cp's optionxform.
[[nodiscard]] ConfigParser readutil(const ConfigParser& cp, const CPSectionList& list);
/// The content of a section list, names unchanged; later sections and options of the same
/// name replace earlier ones.
[[nodiscard]] CPContent fromAL(const CPSectionList& list);
/// Stores each section of the list into acc, replacing whole any section of the same name.
[[nodiscard]] CPContent readfile_go(const CPSectionList& list, CPContent acc);

// ---------------------------------------------------------------------------------------
// Interpolation

/// The byte bound of interpolatingAccess and interpolate_all when the caller gives none:
/// 64 MiB, far above any real value, far below what a hostile file could expand to.
inline constexpr std::size_t default_interpolation_max_bytes = std::size_t{64} << 20;

/// The value with "%(name)s" references (looked up in `section` with one less depth) and
/// "%%" expanded. Errors: (InterpolationError "maximum interpolation depth exceeded") when
/// depth < 1 or a chain runs deeper; the lookup's own error for the requested option;
/// (InterpolationError "unresolvable interpolation reference to \"name\"") for a missing
/// reference; (InterpolationError rendering of the syntax error) for a malformed value;
/// all at "interpolatingAccess" except the lookup's.
/// The expansion is bounded: as soon as the text of the value, or of any value it
/// references, would grow past `max_bytes`, it fails with (InterpolationError
/// "interpolation result exceeds N bytes", "interpolatingAccess"), N being max_bytes,
/// before holding more than that; a value longer than the bound without references fails
/// so too. Whichever failure the reading meets first, in reading order, is the one
/// returned. SIZE_MAX means no bound; the forms without max_bytes use
/// default_interpolation_max_bytes.
[[nodiscard]] CPResult<Text> interpolatingAccess(int depth, std::size_t max_bytes, const ConfigParser& cp,
                                                 std::string_view section, std::string_view option);
/// Whether the error is interpolatingAccess's byte-bound failure above (and not, say, a
/// depth or reference failure), so that a caller can point at the bound it passed.
[[nodiscard]] bool is_interpolation_bound_error(const CPErrorInfo& error) noexcept;
/// interpolatingAccess with the default bound.
[[nodiscard]] CPResult<Text> interpolatingAccess(int depth, const ConfigParser& cp, std::string_view section,
                                                 std::string_view option);
/// interpolatingAccess bound to a depth limit and a byte bound, for a parser's accessfunc.
[[nodiscard]] CPAccessor interpolatingAccess(int depth, std::size_t max_bytes);
/// interpolatingAccess bound to a depth limit and the default bound.
[[nodiscard]] CPAccessor interpolatingAccess(int depth);
/// Every option of a section with its expansion, in ascending order of the names.
using CPExpandedSection = std::vector<std::pair<Text, CPResult<Text> > >;
/// Every option of the section (its own, not DEFAULT's, in ascending order) with
/// interpolatingAccess(depth, max_bytes, cp, section, option), result for result. One memo
/// serves the whole section, so the time follows the total size of the results rather
/// than the number of values times their depth; the texts it remembers between values
/// take at most max_bytes. Errors: (NoSection section, "interpolate_all"); (InterpolationError
/// "interpolation results exceed N bytes in total", "interpolate_all") as soon as the
/// results together would pass max_total_bytes (N), or the bytes that failed reads built
/// before failing would pass the larger of N and max_bytes: N caps what the call holds,
/// and with the bound, the work it does.
[[nodiscard]] CPResult<CPExpandedSection> interpolate_all(
    const ConfigParser& cp, std::string_view section, int depth,
    std::size_t max_bytes = default_interpolation_max_bytes,
    std::size_t max_total_bytes = default_interpolation_max_bytes);
/// interpolate_all of every section of the content, DEFAULT included, in the content's
/// order, with one total bound over them all. A value of DEFAULT that reaches none of a
/// section's own options expands there as in DEFAULT, so it is expanded once for all the
/// sections (a value that fails is not built again by each section naming it). Errors:
/// interpolate_all's total one, at "interpolate_all".
[[nodiscard]] CPResult<std::vector<std::pair<Text, CPExpandedSection> > > interpolate_sections(
    const ConfigParser& cp, int depth, std::size_t max_bytes = default_interpolation_max_bytes,
    std::size_t max_total_bytes = default_interpolation_max_bytes);

// ---------------------------------------------------------------------------------------
// Rendering

/// The content as configuration text: sections and options in ascending order, "DEFAULT"
/// in its place (left out when empty), "name: value" lines, continuation lines indented by
/// four blanks, an empty line after each section. Cannot fail.
[[nodiscard]] Text to_string(const ConfigParser& cp);

// ---------------------------------------------------------------------------------------
// Template definitions

template <class T>
requires has_text_parse<T> CPResult<T> genericget(const ConfigParser& cp, std::string_view section,
                                                  std::string_view option) {
  CPResult<Text> raw = detail::access(cp, section, option);
  if (!raw) return Failure{std::move(raw).error()};
  if (std::optional<T> v = text_form<T>::parse(*raw)) return std::move(*v);
  return Failure{detail::conversion_failure(locations::genericget, *raw, section, option)};
}

template <class T>
CPResult<T> get(const ConfigParser& cp, std::string_view section, std::string_view option) {
  if constexpr (std::is_same_v<T, Text>) {
    return detail::access(cp, section, option);
  } else if constexpr (std::is_same_v<T, bool>) {
    return getbool(cp, section, option);
  } else {
    static_assert(has_text_parse<T>, "get<T>: specialise varnelle::text_form<T> with a parse function");
    return genericget<T>(cp, section, option);
  }
}

template <class T>
requires has_text_render<T> CPResult<ConfigParser> setshow(const ConfigParser& cp, std::string_view section,
                                                           std::string_view option, const T& value) {
  return set(cp, section, option, text_form<T>::render(value));
}

}  // namespace varnelle

#endif  // C++20
