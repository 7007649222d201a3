// Schemas: declarations built in C++ or read from a schema file, the checks of a document
// against them, binding to structs, and sample configurations.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <varnelle/diagnostics.hpp>
#include <varnelle/layers.hpp>

#include "ascii.hpp"
#include "detail.hpp"
#include "input.hpp"
#include "schema/repeats.hpp"
#include "units.hpp"

namespace varnelle {

namespace codes = diagnostic_codes;

namespace {
// The library's quoted literal (unqualified, std::quoted would be found too).
Text q(std::string_view text) {
  return varnelle::quoted(text);
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Diagnostics

bool has_errors(std::span<const Diagnostic> diagnostics) noexcept {
  // An empty list, or one that holds no diagnostic of severity error, gives false. Schema::parse
  // uses this answer to choose between returning the schema and returning the problems.
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const Diagnostic& d) { return d.severity == Severity::error; });
}

// Builds "source:line:column: severity: message [code]", with the note, if there is one, on an
// indented line of its own.
Text to_string(const Diagnostic& d) {
  Text out = d.position.source;
  if (d.position.line > 0) {
    out += ':';
    out += std::to_string(d.position.line);
    out += ':';
    out += std::to_string(d.position.column);
  }
  out += ": ";
  out += severity_name(d.severity);
  out += ": ";
  out += d.message;
  out += " [";
  out += d.code;
  out += ']';
  if (!d.note.empty()) {
    out += "\n  note: ";
    out += d.note;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Value forms

std::string_view type_name(ValueType type) noexcept {
  // The names for word and list are openings, not whole types: declaration_of puts the words after
  // "one of" and the item type after "list of". The return after the switch covers a value that is
  // no enumerator.
  switch (type) {
    case ValueType::text:
      return "text";
    case ValueType::boolean:
      return "boolean";
    case ValueType::integer:
      return "integer";
    case ValueType::floating:
      return "float";
    case ValueType::word:
      return "one of";
    case ValueType::list:
      return "list of";
    case ValueType::duration:
      return "duration";
    case ValueType::size:
      return "size";
  }
  return "text";
}

namespace {

using detail::ascii_lower;
using detail::is_blank;
using detail::is_digit;

using detail::read_duration;
using detail::read_size;
using Reading = detail::UnitReading;

}  // namespace

std::optional<bool> parse_boolean(std::string_view text) {
  return detail::boolean_word(text);
}

// Gives the trimmed pieces as views into text, which must therefore outlive them. Empty pieces are
// kept, so "a,,b" has three items and "a," has two; check_value relies on this to report an empty
// item by its number.
std::vector<std::string_view> split_list(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  // A blank text is a list of no items, not a list of one empty item.
  if (trim_blanks(text).empty()) return items;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    items.push_back(trim_blanks(text.substr(begin, end == std::string_view::npos ? text.npos : end - begin)));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return items;
}

namespace detail {

std::optional<std::int64_t> parse_schema_integer(std::string_view text) noexcept {
  return text_form<std::int64_t>::parse(text);
}

std::optional<double> parse_schema_floating(std::string_view text) noexcept {
  return text_form<double>::parse(text);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// "Did you mean"

namespace {

// Names longer than this get no suggestion, which bounds the cost of one comparison.
constexpr std::size_t max_suggested_length = 64;
// A validation suggests names for at most this many unknown names, so that a file of
// nothing but unknown names stays linear in its size.
constexpr std::size_t max_suggestions = 64;
// The work one search for a suggestion may take, and all the searches of one validation
// (or one schema's compilation) together, in cells of the distance table, each candidate
// looked at counting one more. A search that would pass its share gives no suggestion,
// and once the whole is spent no search is made: without these a long list of declared
// names, each compared with each unknown name or bad word, would cost their product.
constexpr std::size_t max_search_work = std::size_t{1} << 21;
constexpr std::size_t max_run_work = std::size_t{1} << 25;

// Rows of the distance table, kept between comparisons so that one search allocates once.
struct DistanceRows {
  // The rows for i - 2, i - 1 and i characters of a. The oldest is needed only for swaps of two
  // neighbours.
  std::vector<std::size_t> before, previous, current;
};

// The optimal-string-alignment distance (insertions, deletions, substitutions and swaps
// of two neighbours each cost 1), ASCII letters compared without case, or limit + 1 when
// it is larger than limit. Only the band of cells within `limit` of the diagonal is
// filled (a cell further out is more than limit away), and the search stops at a row
// whose band holds nothing within the limit. Adds the cells filled to `work`.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit, DistanceRows& rows,
                          std::size_t& work) {
  if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
  const std::size_t n = b.size();
  const std::size_t far = limit + 1;  // stands for any distance beyond the limit
  rows.before.assign(n + 1, far);
  rows.previous.assign(n + 1, far);
  rows.current.assign(n + 1, far);
  for (std::size_t j = 0; j <= std::min(n, limit); ++j) rows.previous[j] = j;
  const auto same = [](char x, char y) { return ascii_lower(x) == ascii_lower(y); };
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Row i's band: the columns [lo, hi]; the cell left of it reads as far.
    const std::size_t lo = i > limit ? i - limit : 1;
    const std::size_t hi = std::min(n, i + limit);
    rows.current[lo - 1] = lo == 1 ? i : far;
    std::size_t row_min = rows.current[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      std::size_t d = std::min({rows.previous[j] + 1, rows.current[j - 1] + 1, rows.previous[j - 1] + cost});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d = std::min(d, rows.before[j - 2] + 1);
      rows.current[j] = std::min(d, far);
      row_min = std::min(row_min, rows.current[j]);
    }
    // The cell right of the band, which the next row reads from above.
    if (hi < n) rows.current[hi + 1] = far;
    work += hi + 1 - lo;
    if (row_min > limit) return far;
    std::swap(rows.before, rows.previous);
    std::swap(rows.previous, rows.current);
  }
  return std::min(rows.previous[n], far);
}

// How far a name may be from a declared one to be suggested: one edit for names of up to
// four characters, two up to eight, three beyond.
std::size_t suggestion_limit(std::string_view name) noexcept {
  return name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
}

// Finds suggestions within a budget of work shared by all its searches.
class Suggester {
 public:
  explicit Suggester(std::size_t budget = max_run_work) noexcept : left_(budget) {}

  // The candidate closest to `name` within its limit; on a tie the one that comes first.
  // The same name in another case is the closest there is. nullopt also when the search
  // would take more than its share of the budget, or the budget is spent.
  std::optional<Text> closest(std::string_view name, const std::vector<std::string_view>& candidates) {
    if (name.size() > max_suggested_length || left_ == 0) return std::nullopt;
    const std::size_t allowed = std::min(left_, max_search_work);
    std::size_t work = 0;
    std::size_t best = suggestion_limit(name) + 1;
    std::optional<std::string_view> found;
    for (std::string_view c : candidates) {
      if (++work > allowed) {
        left_ -= allowed;
        return std::nullopt;
      }
      if (c.size() > max_suggested_length || c == name) continue;
      const std::size_t d = edit_distance(name, c, best - 1, rows_, work);
      if (d == 0) {
        found = c;
        break;
      }
      if (d < best) {
        best = d;
        found = c;
      }
    }
    if (work > allowed) {
      left_ -= allowed;
      return std::nullopt;
    }
    left_ -= work;
    if (!found) return std::nullopt;
    return Text(*found);
  }

 private:
  DistanceRows rows_;
  std::size_t left_;
};

// One search with a budget of its own, for the short fixed lists of a schema's words.
std::optional<Text> closest(std::string_view name, const std::vector<std::string_view>& candidates) {
  return Suggester(max_search_work).closest(name, candidates);
}

// No suggestion gives an empty text, which to_string prints as no note at all.
Text did_you_mean(const std::optional<Text>& suggestion) {
  if (!suggestion) return {};
  return "did you mean " + q(*suggestion) + "?";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The compiled form of a schema

namespace detail {

// Lets the maps and sets be searched with a string_view without building a Text first. That needs
// both is_transparent here and std::equal_to<> as the key comparison.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextIndex = std::unordered_map<Text, std::size_t, TextHash, std::equal_to<>>;

// A range's bounds, read once in the type's own form.
struct Bounds {
  // A bound counts only while its flag is set; the zeros below are otherwise mere fillers. Which
  // pair of numbers is used depends on the option's type, or on the item type for a list.
  bool has_low = false;
  bool has_high = false;
  std::int64_t int_low = 0, int_high = 0;  // integer, duration (ns)
  double float_low = 0, float_high = 0;
  std::uint64_t size_low = 0, size_high = 0;
};

// An option's words (of "one of"), found once: a value is looked up in O(1), and a
// message lists a few of them, not all.
struct Words {
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> set;
  std::vector<std::string_view> names;  // in declared order, for suggestions
  Text listed;                          // "fast, safe", or the first few "and N more"
};

struct CompiledOption {
  const OptionRule* rule;
  Text key;  // the name through the optionxform
  Bounds bounds;
  Text range;                                         // "1..65535", empty without bounds
  std::size_t target = static_cast<std::size_t>(-1);  // for a renamed option
  std::unique_ptr<const Words> words;                 // for an option of words
};

// A declared section with its options by key. keys, options and the indexes in when_absent must
// stay in step; names holds views into the rules.
struct CompiledSection {
  const SectionRule* rule;
  TextIndex keys;  // option key to index in options
  std::vector<CompiledOption> options;
  std::vector<std::string_view> names;   // as declared, for suggestions
  std::vector<std::size_t> when_absent;  // the options that matter when absent: required or defaulted
};

// The lookup form of a schema, built in one pass by its constructor and read-only afterwards. The
// problems found on the way are kept beside the tables, and Engine::run makes no checks while
// there are any.
struct SchemaIndex {
  std::vector<CompiledSection> sections;
  TextIndex exact;
  TextIndex families;                       // prefix to section
  std::vector<std::size_t> family_lengths;  // distinct prefix lengths, longest first
  // The keys and names of all sections together, used for DEFAULT, whose options may belong to any
  // section.
  std::unordered_set<Text, TextHash, std::equal_to<>> all_keys;
  std::vector<std::string_view> all_names;
  std::vector<std::string_view> exact_names;
  Diagnostics problems;

  SchemaIndex(const Schema& schema, const CPOptionXform& xform);

  // An exact name wins over a family, and a longer prefix over a shorter one: with the prefixes
  // "db." and "db.eu.", the section "db.eu.1" tries length 6 first and finds the second. An empty
  // prefix has length 0 and so matches whatever is left. Null means undeclared.
  const CompiledSection* find(std::string_view name) const {
    if (auto it = exact.find(name); it != exact.end()) return &sections[it->second];
    for (std::size_t length : family_lengths) {
      if (length > name.size()) continue;
      if (auto it = families.find(name.substr(0, length)); it != families.end()) return &sections[it->second];
    }
    return nullptr;
  }
};

// A std::once_flag cannot be set back, so a changed schema gets a new object of this type instead
// of a cleared one.
struct SchemaCache {
  std::once_flag once;
  std::unique_ptr<SchemaIndex> index;
};

}  // namespace detail

// What copies of a schema share; changed only while one Schema alone holds it.
struct Schema::Impl {
  std::vector<SectionRule> sections;
  Diagnostics binding_problems;  // bindings of declared options that could not be made
  std::shared_ptr<detail::SchemaCache> cache = std::make_shared<detail::SchemaCache>();
};

namespace {

using detail::Bounds;
using detail::CompiledOption;
using detail::CompiledSection;
using detail::SchemaIndex;

// Each outcome but ok has its own diagnostic code, chosen by code_of.
enum class Verdict { ok, bad_type, out_of_range, not_one_of };

// A default-made value means the check passed, which is why the checks can return {} for success.
struct Checked {
  Verdict verdict = Verdict::ok;
  Text message;  // what is wrong with the value, without the option's name
  Text note;
};

// The second half of a message, written to follow the quoted value or bound. Text, list and word
// fall under the default.
std::string_view what_type_is(ValueType type) {
  switch (type) {
    case ValueType::boolean:
      return "is not a boolean (1, yes, on, enabled, true, 0, no, off, disabled, false)";
    case ValueType::integer:
      return "is not an integer";
    case ValueType::floating:
      return "is not a number";
    case ValueType::duration:
      return "is not a duration (a whole number and a unit: ns, us, ms, s, min, h, d, w; as 30s or 1h30min)";
    case ValueType::size:
      return "is not a size (a whole number of bytes, or of K, M, G, T or P: 512K, 10M)";
    default:
      return "is not valid";
  }
}

// Tells an integer that is too large from text that is no number. One leading '-' is allowed, but
// it needs a digit after it.
bool all_digits(std::string_view s) noexcept {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

Checked out_of_range(std::string_view value, const Text& range) {
  return Checked{Verdict::out_of_range, q(value) + " is out of range " + range, {}};
}

Checked check_scalar(ValueType type, const Bounds& b, const Text& range, const detail::Words* words,
                     std::string_view value, Suggester& suggester) {
  switch (type) {
    case ValueType::text:
    case ValueType::list:
      return {};
    case ValueType::boolean:
      if (parse_boolean(value)) return {};
      break;
    case ValueType::word: {
      const std::string_view v = trim_blanks(value);
      if (!words) return Checked{Verdict::not_one_of, q(value) + " is not one of ", {}};  // none declared
      if (words->set.contains(v)) return {};
      return Checked{Verdict::not_one_of, q(value) + " is not one of " + words->listed,
                     did_you_mean(suggester.closest(v, words->names))};
    }
    case ValueType::integer: {
      std::optional<std::int64_t> v = detail::parse_schema_integer(value);
      if (!v) {
        if (all_digits(detail::trim_ascii_space(value)))
          return Checked{Verdict::out_of_range, q(value) + " does not fit in 64 bits", {}};
        break;
      }
      if ((b.has_low && *v < b.int_low) || (b.has_high && *v > b.int_high)) return out_of_range(value, range);
      return {};
    }
    case ValueType::floating: {
      std::optional<double> v = detail::parse_schema_floating(value);
      if (!v) break;
      if ((b.has_low || b.has_high) && std::isnan(*v)) return out_of_range(value, range);
      if ((b.has_low && *v < b.float_low) || (b.has_high && *v > b.float_high))
        return out_of_range(value, range);
      return {};
    }
    case ValueType::duration: {
      std::int64_t ns = 0;
      const Reading r = read_duration(value, ns);
      if (r == Reading::overflow)
        return Checked{Verdict::out_of_range, q(value) + " is longer than 292 years", {}};
      if (r == Reading::bad) {
        Checked c{Verdict::bad_type, q(value) + " " + Text(what_type_is(type)), {}};
        const std::string_view v = trim_blanks(value);
        if (!v.empty() && (v.back() == 'm' || v.back() == 'M')) c.note = "write \"min\" for minutes";
        return c;
      }
      if ((b.has_low && ns < b.int_low) || (b.has_high && ns > b.int_high)) return out_of_range(value, range);
      return {};
    }
    case ValueType::size: {
      std::uint64_t bytes = 0;
      const Reading r = read_size(value, bytes);
      if (r == Reading::overflow)
        return Checked{Verdict::out_of_range, q(value) + " is larger than 2^64-1 bytes", {}};
      if (r == Reading::bad) break;
      if ((b.has_low && bytes < b.size_low) || (b.has_high && bytes > b.size_high))
        return out_of_range(value, range);
      return {};
    }
  }
  return Checked{Verdict::bad_type, q(value) + " " + Text(what_type_is(type)), {}};
}

Checked check_value(const CompiledOption& o, std::string_view value, Suggester& suggester) {
  const OptionRule& r = *o.rule;
  if (r.type != ValueType::list)
    return check_scalar(r.type, o.bounds, o.range, o.words.get(), value, suggester);
  const std::vector<std::string_view> items = split_list(value, r.separator);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Text which = "item " + std::to_string(i + 1) + " of the list";
    if (items[i].empty()) return Checked{Verdict::bad_type, which + " is empty", {}};
    Checked c = check_scalar(r.item_type, o.bounds, o.range, o.words.get(), items[i], suggester);
    if (c.verdict != Verdict::ok) {
      c.message = which + ", " + c.message;
      return c;
    }
  }
  return {};
}

// Called for failed checks; ok is listed so that the switch names every verdict, and it falls
// through to the last return.
std::string_view code_of(Verdict v) {
  switch (v) {
    case Verdict::bad_type:
      return codes::bad_type;
    case Verdict::out_of_range:
      return codes::out_of_range;
    case Verdict::not_one_of:
      return codes::not_one_of;
    case Verdict::ok:
      break;
  }
  return codes::bad_type;
}

// The types that read_bound, empty_range and check_scalar know bounds for. A type added here needs
// a case in each of them.
bool takes_range(ValueType t) noexcept {
  return t == ValueType::integer || t == ValueType::floating || t == ValueType::duration ||
         t == ValueType::size;
}

// Reads one bound in the type's form; false when it does not read.
bool read_bound(ValueType type, std::string_view text, Bounds& b, bool low) {
  // Stores the number on the side that low selects but leaves has_low and has_high alone; the
  // caller sets the flag once this returns true. Integers and durations share the same pair of
  // fields.
  switch (type) {
    case ValueType::integer: {
      std::optional<std::int64_t> v = detail::parse_schema_integer(text);
      if (!v) return false;
      (low ? b.int_low : b.int_high) = *v;
      return true;
    }
    case ValueType::floating: {
      std::optional<double> v = detail::parse_schema_floating(text);
      // A NaN bound would exclude nothing, since each comparison with it is false, so it does not
      // count as readable.
      if (!v || std::isnan(*v)) return false;
      (low ? b.float_low : b.float_high) = *v;
      return true;
    }
    case ValueType::duration: {
      std::int64_t ns = 0;
      if (read_duration(text, ns) != Reading::ok) return false;
      (low ? b.int_low : b.int_high) = ns;
      return true;
    }
    case ValueType::size: {
      std::uint64_t bytes = 0;
      if (read_size(text, bytes) != Reading::ok) return false;
      (low ? b.size_low : b.size_high) = bytes;
      return true;
    }
    default:
      return false;
  }
}

// Equal bounds still admit one value, so 5..5 is not empty, and a range that is open at either end
// cannot be.
bool empty_range(ValueType type, const Bounds& b) {
  if (!b.has_low || !b.has_high) return false;
  switch (type) {
    case ValueType::integer:
    case ValueType::duration:
      return b.int_low > b.int_high;
    case ValueType::floating:
      return b.float_low > b.float_high;
    case ValueType::size:
      return b.size_low > b.size_high;
    default:
      return false;
  }
}

// Each problem made here is an error, so a single one makes Schema::parse fail. Without an option,
// the problem concerns the section itself.
Diagnostic schema_problem(std::string_view code, Text message, const SectionRule& s, const OptionRule* o,
                          const CPPosition& at) {
  Diagnostic d;
  d.severity = Severity::error;
  d.code = Text(code);
  d.message = std::move(message);
  d.section = s.name;
  if (o) d.option = o->name;
  d.position = at;
  return d;
}

}  // namespace

namespace {

// A message lists at most this many of an option's words, and no more of them than fit in
// max_listed_bytes; "and N more" stands for the rest. A value is checked against every
// word all the same.
constexpr std::size_t max_listed_words = 16;
constexpr std::size_t max_listed_bytes = 200;

std::unique_ptr<const detail::Words> gather_words(const std::vector<Text>& words) {
  if (words.empty()) return nullptr;
  auto found = std::make_unique<detail::Words>();
  detail::Words& w = *found;
  w.set.reserve(words.size());
  w.names.reserve(words.size());
  std::size_t shown = 0;
  for (const Text& word : words) {
    w.set.insert(word);
    w.names.push_back(word);
    if (shown == w.names.size() - 1 && shown < max_listed_words &&
        w.listed.size() + (shown ? 2 : 0) + word.size() <= max_listed_bytes) {
      w.listed += (shown ? ", " : "") + word;
      ++shown;
    }
  }
  if (shown < words.size()) {
    const Text rest = std::to_string(words.size() - shown);
    w.listed = shown ? w.listed + " and " + rest + " more" : "its " + rest + " words";
  }
  return found;
}

}  // namespace

detail::SchemaIndex::SchemaIndex(const Schema& schema, const CPOptionXform& xform) {
  Suggester suggester;
  const std::vector<SectionRule>& rules = schema.sections();
  sections.reserve(rules.size());
  for (std::size_t si = 0; si < rules.size(); ++si) {
    const SectionRule& s = rules[si];
    CompiledSection cs{&s, {}, {}, {}, {}};
    cs.options.reserve(s.options.size());
    for (const OptionRule& o : s.options) {
      CompiledOption co{&o, transform_option_name(xform, o.name), {},
                        {}, static_cast<std::size_t>(-1),         gather_words(o.words)};
      const CPPosition& at = o.value_position.line > 0 ? o.value_position : o.position;
      if (!cs.keys.emplace(co.key, cs.options.size()).second) {
        problems.push_back(schema_problem(
            codes::schema_duplicate, "option " + q(o.name) + " is declared twice in section " + q(s.name), s,
            &o, o.position));
        continue;
      }
      const ValueType bounded = o.type == ValueType::list ? o.item_type : o.type;
      if (o.low || o.high) {
        if (!takes_range(bounded)) {
          problems.push_back(schema_problem(
              codes::schema_conflict,
              "option " + q(o.name) + " is of type " + Text(type_name(bounded)) + ", which takes no range", s,
              &o, at));
        }
        co.range = o.low.value_or("") + ".." + o.high.value_or("");
        for (const bool low : {true, false}) {
          const std::optional<Text>& bound = low ? o.low : o.high;
          if (!bound || bound->empty()) continue;
          if (!read_bound(bounded, *bound, co.bounds, low)) {
            if (takes_range(bounded)) {
              problems.push_back(schema_problem(
                  codes::schema_conflict,
                  "range bound " + q(*bound) + " of option " + q(o.name) + " " + Text(what_type_is(bounded)),
                  s, &o, at));
            }
          } else {
            (low ? co.bounds.has_low : co.bounds.has_high) = true;
          }
        }
        if (empty_range(bounded, co.bounds)) {
          problems.push_back(schema_problem(codes::schema_conflict,
                                            "the range " + co.range + " of option " + q(o.name) + " is empty",
                                            s, &o, at));
        }
      }
      if (o.type == ValueType::list && o.item_type == ValueType::list) {
        problems.push_back(
            schema_problem(codes::schema_conflict, "option " + q(o.name) + " is a list of lists", s, &o, at));
      }
      if (bounded == ValueType::word && o.words.empty()) {
        problems.push_back(schema_problem(codes::schema_conflict,
                                          "option " + q(o.name) + " is one of no words at all", s, &o, at));
      }
      cs.names.push_back(o.name);
      all_names.push_back(o.name);
      all_keys.insert(co.key);
      cs.options.push_back(std::move(co));
    }
    // Defaults and renames, once every option of the section is known.
    for (CompiledOption& co : cs.options) {
      const OptionRule& o = *co.rule;
      if (o.renamed_to.empty() && (o.required || o.default_value))
        cs.when_absent.push_back(static_cast<std::size_t>(&co - cs.options.data()));
      const CPPosition& at = o.value_position.line > 0 ? o.value_position : o.position;
      if (o.required && o.default_value) {
        problems.push_back(schema_problem(
            codes::schema_conflict,
            "option " + q(o.name) + " is required and has a default, which would never apply", s, &o, at));
      }
      if (o.default_value) {
        Checked c = check_value(co, *o.default_value, suggester);
        if (c.verdict != Verdict::ok) {
          Diagnostic d =
              schema_problem(codes::schema_conflict, "the default of option " + q(o.name) + ": " + c.message,
                             s, &o, o.default_position.line > 0 ? o.default_position : at);
          d.note = std::move(c.note);
          problems.push_back(std::move(d));
        }
      }
      if (!o.renamed_to.empty()) {
        const Text target = transform_option_name(xform, o.renamed_to);
        auto it = cs.keys.find(target);
        if (it == cs.keys.end() || target == co.key) {
          Diagnostic d = schema_problem(codes::schema_conflict,
                                        "option " + q(o.name) + " is renamed to " + q(o.renamed_to) +
                                            ", which section " + q(s.name) + " does not declare",
                                        s, &o, at);
          d.note = did_you_mean(suggester.closest(o.renamed_to, cs.names));
          problems.push_back(std::move(d));
        } else if (!cs.options[it->second].rule->renamed_to.empty()) {
          problems.push_back(schema_problem(
              codes::schema_conflict,
              "option " + q(o.name) + " is renamed to " + q(o.renamed_to) + ", which is itself renamed", s,
              &o, at));
        } else {
          co.target = it->second;
        }
      }
    }
    if (s.family()) {
      const Text prefix = s.name.substr(0, s.name.size() - 1);
      if (std::find(family_lengths.begin(), family_lengths.end(), prefix.size()) == family_lengths.end())
        family_lengths.push_back(prefix.size());
      families.emplace(prefix, si);
    } else {
      exact.emplace(s.name, si);
      exact_names.push_back(s.name);
    }
    sections.push_back(std::move(cs));
  }
  std::sort(family_lengths.begin(), family_lengths.end(), std::greater<>());
  if (schema.impl_) {
    problems.insert(problems.end(), schema.impl_->binding_problems.begin(),
                    schema.impl_->binding_problems.end());
  }
}

// ---------------------------------------------------------------------------------------
// Schema and its builders

namespace {
const Schema::Impl& empty_schema() {
  static const Schema::Impl empty;
  return empty;
}
}  // namespace

Schema::Schema() : impl_(std::make_shared<Impl>()) {}
Schema::Schema(const Schema& other) = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(const Schema& other) = default;
Schema& Schema::operator=(Schema&&) noexcept = default;
Schema::~Schema() = default;

const std::vector<SectionRule>& Schema::sections() const& noexcept {
  return impl_ ? impl_->sections : empty_schema().sections;
}

std::vector<SectionRule>& Schema::edit() {
  if (!impl_) {
    impl_ = std::make_shared<Impl>();
  } else if (impl_.use_count() != 1) {
    auto own = std::make_shared<Impl>();
    own->sections = impl_->sections;
    own->binding_problems = impl_->binding_problems;
    impl_ = std::move(own);
  } else {
    changed();
  }
  return impl_->sections;
}

void Schema::changed() {
  if (impl_) impl_->cache = std::make_shared<detail::SchemaCache>();
}

// The index for the library's own lower-casing, built once per change of the schema.
const detail::SchemaIndex& schema_index(const Schema& schema) {
  const Schema::Impl& impl = schema.impl_ ? *schema.impl_ : empty_schema();
  detail::SchemaCache& cache = *impl.cache;
  std::call_once(cache.once, [&] {
    cache.index = std::make_unique<detail::SchemaIndex>(
        schema, CPOptionXform(static_cast<Text (*)(std::string_view)>(&lowercase)));
  });
  return *cache.index;
}

// The pointer leads into the schema's rules and is good until they change. Null means that neither
// an exact name nor a family fits.
const SectionRule* Schema::find(std::string_view section) const {
  const CompiledSection* s = schema_index(*this).find(section);
  return s ? s->rule : nullptr;
}

// The problems under the library's own lower-casing. Another optionxform can make other names
// collide; Engine builds an index of its own for that case.
Diagnostics Schema::problems() const {
  return schema_index(*this).problems;
}

Schema::SectionBuilder Schema::section(std::string_view name) {
  const std::vector<SectionRule>& now = sections();
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].name == name) return SectionBuilder(this, i);
  }
  SectionRule rule;
  rule.name = Text(name);
  std::vector<SectionRule>& sections = edit();
  sections.push_back(std::move(rule));
  return SectionBuilder(this, sections.size() - 1);
}

SectionRule& Schema::SectionBuilder::rule() const {
  return schema_->edit()[index_];
}

Schema::SectionBuilder& Schema::SectionBuilder::unknown(UnknownOptions what) {
  rule().unknown = what;
  schema_->changed();
  return *this;
}

Schema::SectionBuilder& Schema::SectionBuilder::description(std::string_view text) {
  rule().description = Text(text);
  schema_->changed();
  return *this;
}

Schema::OptionBuilder Schema::SectionBuilder::option(std::string_view name, ValueType type) {
  OptionRule r;
  r.name = Text(name);
  r.type = type;
  return add(std::move(r));
}

// Appends without looking for a duplicate; SchemaIndex reports those when it is built.
Schema::OptionBuilder Schema::SectionBuilder::add(OptionRule rule) {
  std::vector<OptionRule>& options = this->rule().options;
  options.push_back(std::move(rule));
  schema_->changed();
  return OptionBuilder(schema_, index_, options.size() - 1);
}

namespace {

// Whether a member that reads `member` (the type its C++ type implies) can hold every
// value of the declared type.
bool holds(ValueType member, ValueType declared) {
  switch (member) {
    case ValueType::text:
      return true;  // a text, or a text_form type that reads the value's text
    case ValueType::integer:
      return declared == ValueType::integer || declared == ValueType::size;
    case ValueType::floating:
      return declared == ValueType::floating || declared == ValueType::integer;
    default:
      return declared == member;
  }
}

}  // namespace

void Schema::SectionBuilder::bind_field(std::string_view name,
                                        std::shared_ptr<const detail::FieldBinding> binding,
                                        ValueType member_type, ValueType member_item_type) {
  SectionRule& s = rule();
  const Text key = lowercase(name);
  OptionRule* found = nullptr;
  for (OptionRule& o : s.options) {
    if (lowercase(o.name) == key) found = &o;
  }
  Diagnostics& problems = schema_->impl_->binding_problems;
  if (!found) {
    problems.push_back(
        schema_problem(codes::schema_conflict,
                       "option " + q(name) + " is bound, but section " + q(s.name) + " does not declare it",
                       s, nullptr, s.position));
    problems.back().option = Text(name);
    return;
  }
  const OptionRule& o = *found;
  const bool fits = member_type == ValueType::list
                        ? o.type == ValueType::list && holds(member_item_type, o.item_type)
                        : holds(member_type, o.type);
  if (!fits) {
    const auto shown = [](ValueType type, ValueType item) {
      return type == ValueType::list ? "list of " + Text(type_name(item)) : Text(type_name(type));
    };
    problems.push_back(schema_problem(codes::schema_conflict,
                                      "option " + q(o.name) + " is of type " + shown(o.type, o.item_type) +
                                          ", which its bound member (of type " +
                                          shown(member_type, member_item_type) + ") cannot hold",
                                      s, &o, o.position));
    return;
  }
  found->binding = std::move(binding);
}

OptionRule& Schema::OptionBuilder::rule() const {
  return schema_->edit()[section_].options[index_];
}

#define VARNELLE_OPTION_SETTER(body) \
  do {                               \
    OptionRule& r = rule();          \
    body;                            \
    schema_->changed();              \
    return *this;                    \
  } while (false)

Schema::OptionBuilder& Schema::OptionBuilder::type(ValueType type) {
  VARNELLE_OPTION_SETTER(r.type = type);
}
Schema::OptionBuilder& Schema::OptionBuilder::item_type(ValueType type) {
  VARNELLE_OPTION_SETTER(r.item_type = type);
}
Schema::OptionBuilder& Schema::OptionBuilder::required(bool yes) {
  VARNELLE_OPTION_SETTER(r.required = yes);
}
// An empty text leaves that end open. Bounds are kept as text and read when the index is built, so
// the type may still be set after the range.
Schema::OptionBuilder& Schema::OptionBuilder::range(std::string_view low, std::string_view high) {
  VARNELLE_OPTION_SETTER(r.low = Text(low); r.high = Text(high));
}
// The text is checked against the type when the index is built, not here, so the order of the
// calls does not matter.
Schema::OptionBuilder& Schema::OptionBuilder::set_default(Text text) {
  VARNELLE_OPTION_SETTER(r.default_value = std::move(text));
}
// Makes the option a word, or for a list makes its items words. The list type must therefore be
// set before this call; a later type() would replace what is set here.
Schema::OptionBuilder& Schema::OptionBuilder::one_of(std::initializer_list<std::string_view> words) {
  VARNELLE_OPTION_SETTER(r.words.assign(words.begin(), words.end());
                         (r.type == ValueType::list ? r.item_type : r.type) = ValueType::word);
}
Schema::OptionBuilder& Schema::OptionBuilder::separator(char separator) {
  VARNELLE_OPTION_SETTER(r.separator = separator);
}
Schema::OptionBuilder& Schema::OptionBuilder::description(std::string_view text) {
  VARNELLE_OPTION_SETTER(r.description = Text(text));
}
Schema::OptionBuilder& Schema::OptionBuilder::deprecated(bool yes) {
  VARNELLE_OPTION_SETTER(r.deprecated = yes);
}
// The new name may be declared after this call: whether it exists is looked up when the index is
// built.
Schema::OptionBuilder& Schema::OptionBuilder::renamed_to(std::string_view name) {
  VARNELLE_OPTION_SETTER(r.renamed_to = Text(name));
}

#undef VARNELLE_OPTION_SETTER

// ---------------------------------------------------------------------------------------
// Lines and columns of a text

namespace {

// The lines of a text after its byte-order mark, found once.
class LineTable {
 public:
  // Records the byte offset at which each line begins. The table keeps a view, so the text must
  // outlive it.
  explicit LineTable(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
    starts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      // CR LF is one line end: i steps onto the LF while c still holds the CR, so one start is
      // recorded, just after the pair. A CR on its own ends a line too.
      if (c == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
      if (c == '\n' || c == '\r') starts_.push_back(i + 1);
    }
  }
  // The 1-based line without its line end; empty past the end.
  std::string_view line(int number) const noexcept {
    if (number < 1 || static_cast<std::size_t>(number) > starts_.size()) return {};
    const std::size_t begin = starts_[static_cast<std::size_t>(number) - 1];
    std::size_t end = begin;
    while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r') ++end;
    return text_.substr(begin, end - begin);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Characters (code points) in s.
int code_points(std::string_view s) noexcept {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", stored as C3 A9,
  // counts as one.
  int n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The column of an option's value on its name line: after the separator and the blanks
// that follow it (the end of the line when there is no separator).
int value_column(std::string_view line) noexcept {
  // In "port = 80" the "=" is at offset 5 and the value at offset 7, so the column is 8.
  std::size_t i = line.find_first_of(":=");
  if (i == std::string_view::npos) return 1;
  ++i;
  while (i < line.size() && is_blank(line[i])) ++i;
  return 1 + code_points(line.substr(0, i));
}

// The comment lines directly above `line` (no blank line between), without their "#" or
// ";" and one blank after it, joined with LF.
Text comments_above(const LineTable& lines, int line) {
  std::vector<std::string_view> found;
  // Walks upwards, so the lines are gathered from last to first and put back in order below.
  for (int n = line - 1; n >= 1; --n) {
    std::string_view l = trim_blanks(lines.line(n));
    if (l.empty() || (l[0] != '#' && l[0] != ';')) break;
    l.remove_prefix(1);
    // Only one blank is removed, so text that is indented further inside a comment keeps the rest
    // of its indentation.
    if (!l.empty() && is_blank(l[0])) l.remove_prefix(1);
    found.push_back(l);
  }
  Text out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    // The line break goes in only once there is some text, so empty comment lines at the top leave
    // no trace.
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading a schema file

namespace {

// These serve the suggestions alone; read_type compares the words itself, so a new type belongs in
// both. "one" and "list" are the first words of the forms "one of" and "list of".
constexpr std::array<std::string_view, 8> type_words = {"text",     "boolean", "integer", "float",
                                                        "duration", "size",    "one",     "list"};
// As above, these are the candidates for suggestions, and read() tests for each clause itself.
constexpr std::array<std::string_view, 4> clause_words = {"required", "default", "separator", "deprecated"};

// Reads one option's declaration, reporting each problem at its column.
class DeclarationReader {
 public:
  // `lines` and `last_line` are the schema's text and the declaration's last line, where
  // the lines of a value continued over several lines are found.
  DeclarationReader(std::string_view value, CPPosition at, const LineTable& lines, int last_line,
                    const SectionRule& section, Diagnostics& out)
      : value_(value),
        at_(std::move(at)),
        lines_(lines),
        last_line_(last_line),
        section_(section),
        out_(out) {}

  bool read(OptionRule& rule) {
    rule.value_position = at_;
    if (!read_type(rule, false)) return false;
    for (;;) {
      skip_blanks();
      if (done()) return true;
      if (value_[pos_] != ',') return fail("expected \",\" or the end of the declaration", rule);
      ++pos_;
      skip_blanks();
      const std::size_t start = pos_;
      const std::string_view clause = word();
      if (const auto seen = std::find(clause_words.begin(), clause_words.end(), clause);
          seen != clause_words.end()) {
        bool& given = clauses_given_[static_cast<std::size_t>(seen - clause_words.begin())];
        if (given) {
          pos_ = start;
          return fail(q(clause) + " is given twice; a declaration gives each clause once", rule, {},
                      codes::schema_repeated_attribute);
        }
        given = true;
      } else if (std::find(type_words.begin(), type_words.end(), clause) != type_words.end() ||
                 clause == "renamed") {
        pos_ = start;
        return fail("the type is given twice (" + q(type_of(rule)) + ", then " + q(with_particle(clause)) +
                        "); a declaration has one type, then its clauses",
                    rule, {}, codes::schema_repeated_attribute);
      } else if (clause.find("..") != std::string_view::npos && (rule.low || rule.high)) {
        pos_ = start;
        return fail(second_range(rule), rule, {}, codes::schema_repeated_attribute);
      }
      if (clause == "required") {
        rule.required = true;
      } else if (clause == "deprecated") {
        rule.deprecated = true;
      } else if (clause == "default") {
        skip_blanks();
        rule.default_position = position(pos_);
        std::optional<Text> v = default_text(rule);
        if (!v) return false;
        rule.default_value = std::move(*v);
      } else if (clause == "separator") {
        skip_blanks();
        if (rule.type != ValueType::list) {
          pos_ = start;
          return fail("only a list takes a separator", rule);
        }
        if (value_.substr(pos_, 7) == "newline") {
          rule.separator = '\n';
          pos_ += 7;
        } else if (!done() && static_cast<unsigned char>(value_[pos_]) > 0x20 &&
                   static_cast<unsigned char>(value_[pos_]) < 0x7F) {
          rule.separator = value_[pos_++];
        } else {
          return fail("a separator is one printable ASCII character, or \"newline\"", rule);
        }
      } else {
        pos_ = start;
        std::vector<std::string_view> candidates(clause_words.begin(), clause_words.end());
        return fail("unknown clause " + q(clause) + "; expected required, default, separator or deprecated",
                    rule, did_you_mean(closest(clause, candidates)));
      }
    }
  }

 private:
  bool done() const noexcept { return pos_ >= value_.size(); }
  void skip_blanks() noexcept {
    while (!done() && (is_blank(value_[pos_]) || value_[pos_] == '\n')) ++pos_;
  }
  std::string_view word() noexcept {
    const std::size_t start = pos_;
    while (!done() && !is_blank(value_[pos_]) && value_[pos_] != '\n' && value_[pos_] != ',') ++pos_;
    return value_.substr(start, pos_ - start);
  }
  std::string_view peek_word() noexcept {
    const std::size_t saved = pos_;
    skip_blanks();
    const std::string_view w = word();
    pos_ = saved;
    return w;
  }
  // The position of value_[offset] in the text. A value continued over several lines
  // holds each line trimmed, so a later line is found again among the declaration's text
  // lines (comments and blank lines may stand between them); should that fail, the end
  // of the value's first line stands for it.
  CPPosition position(std::size_t offset) const {
    CPPosition p = at_;
    const std::string_view before = value_.substr(0, offset);
    const std::size_t last_break = before.rfind('\n');
    if (last_break == std::string_view::npos) {
      p.column += code_points(before);
      return p;
    }
    std::size_t begin = 0;
    int line = at_.line;
    for (;;) {
      begin = value_.find('\n', begin) + 1;
      const std::string_view wanted = trim_blanks(value_.substr(begin, value_.find('\n', begin) - begin));
      do ++line;
      while (line <= last_line_ && trim_blanks(lines_.line(line)) != wanted);
      if (line > last_line_) {
        p.column += code_points(value_.substr(0, value_.find('\n')));
        return p;
      }
      if (begin > last_break) break;
    }
    // Where the value's line starts in the text line, counting blanks it kept at its start.
    const std::string_view text = lines_.line(line);
    const std::string_view kept = value_.substr(begin, value_.find('\n', begin) - begin);
    const std::string_view trimmed = trim_blanks(kept);
    const std::size_t lead = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - kept.data());
    const std::size_t found = trimmed.empty() ? 0 : text.find(trimmed);
    const std::size_t start = found >= lead ? found - lead : 0;
    p.line = line;
    p.column = 1 + code_points(text.substr(0, start)) + code_points(before.substr(begin));
    return p;
  }
  bool fail(Text message, const OptionRule& rule, Text note = {},
            std::string_view code = codes::schema_syntax) {
    Diagnostic d = schema_problem(code, std::move(message), section_, &rule, position(pos_));
    d.note = std::move(note);
    out_.push_back(std::move(d));
    return false;
  }

  // A type, with its range or words; `item` for the items of a list.
  bool read_type(OptionRule& rule, bool item) {
    skip_blanks();
    const std::size_t start = pos_;
    const std::string_view t = word();
    ValueType type = ValueType::text;
    if (t == "text") {
      type = ValueType::text;
    } else if (t == "boolean") {
      type = ValueType::boolean;
    } else if (t == "integer") {
      type = ValueType::integer;
    } else if (t == "float") {
      type = ValueType::floating;
    } else if (t == "duration") {
      type = ValueType::duration;
    } else if (t == "size") {
      type = ValueType::size;
    } else if (t == "one" || t == "list") {
      skip_blanks();
      if (word() != "of") {
        pos_ = start;
        return fail("expected \"" + Text(t) + " of\"", rule);
      }
      if (t == "one") {
        type = ValueType::word;
        while (!peek_word().empty()) {
          skip_blanks();
          rule.words.emplace_back(word());
        }
        if (rule.words.empty()) return fail("expected the words after \"one of\"", rule);
      } else {
        if (item) {
          pos_ = start;
          return fail("a list's items cannot be lists", rule);
        }
        rule.type = ValueType::list;
        return read_type(rule, true);
      }
    } else if (t == "renamed" && !item) {
      skip_blanks();
      if (word() != "to") {
        pos_ = start;
        return fail("expected \"renamed to\" and a name", rule);
      }
      skip_blanks();
      const std::size_t name_start = pos_;
      while (!done() && value_[pos_] != ',') ++pos_;
      rule.renamed_to = Text(trim_blanks(value_.substr(name_start, pos_ - name_start)));
      if (rule.renamed_to.empty()) return fail("expected the name after \"renamed to\"", rule);
      return true;
    } else {
      pos_ = start;
      std::vector<std::string_view> candidates(type_words.begin(), type_words.end());
      Text message = t.empty() ? Text("expected a type") : "unknown type " + q(t);
      message += "; expected text, boolean, integer, float, duration, size, one of or list of";
      return fail(std::move(message), rule, did_you_mean(closest(t, candidates)));
    }
    (item ? rule.item_type : rule.type) = type;
    // A range: "LOW..HIGH", either end may be left out.
    const std::string_view next = peek_word();
    if (next.find("..") != std::string_view::npos && type != ValueType::word) {
      skip_blanks();
      if (!takes_range(type)) return fail(Text(type_name(type)) + " takes no range", rule);
      const std::string_view range = word();
      const std::size_t dots = range.find("..");
      rule.low = Text(range.substr(0, dots));
      rule.high = Text(range.substr(dots + 2));
      if (peek_word().find("..") != std::string_view::npos) {
        skip_blanks();
        return fail(second_range(rule), rule, {}, codes::schema_repeated_attribute);
      }
    }
    return true;
  }

  // The declared type as the file writes it: "integer", "one of", "list of size".
  static Text type_of(const OptionRule& rule) {
    if (!rule.renamed_to.empty()) return "renamed to";
    if (rule.type == ValueType::list) return "list of " + Text(type_name(rule.item_type));
    return Text(type_name(rule.type));
  }
  // A type's first word with the word that must follow it.
  static Text with_particle(std::string_view word) {
    if (word == "one" || word == "list") return Text(word) + " of";
    if (word == "renamed") return Text(word) + " to";
    return Text(word);
  }
  static Text second_range(const OptionRule& rule) {
    return "a second range; the declaration's range is " + rule.low.value_or("") + ".." +
           rule.high.value_or("");
  }

  // A default: a double-quoted text (with \" \\ \n \t) or the bare text up to "," or the end.
  std::optional<Text> default_text(const OptionRule& rule) {
    if (!done() && value_[pos_] == '"') {
      const std::size_t open = pos_;
      Text out;
      for (++pos_; !done(); ++pos_) {
        const char c = value_[pos_];
        if (c == '"') {
          ++pos_;
          return out;
        }
        if (c == '\\' && pos_ + 1 < value_.size()) {
          const char e = value_[++pos_];
          // After a backslash, n and t stand for a line end and a tab, and other characters for
          // themselves, which covers the quote and the backslash.
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          out += c;
        }
      }
      // Back to the opening quote, since the end of the text would say little about where the
      // mistake is.
      pos_ = open;
      fail("the quoted default has no closing quote", rule);
      return std::nullopt;
    }
    const std::size_t start = pos_;
    while (!done() && value_[pos_] != ',') ++pos_;
    const std::string_view text = trim_blanks(value_.substr(start, pos_ - start));
    // A missing default is refused and not read as the empty text, which must be written as two
    // quotes.
    if (text.empty()) {
      pos_ = start;
      fail("expected the default value (write \"\" for the empty text)", rule);
      return std::nullopt;
    }
    return Text(text);
  }

  std::string_view value_;
  CPPosition at_;
  const LineTable& lines_;
  int last_line_;
  const SectionRule& section_;
  Diagnostics& out_;
  std::size_t pos_ = 0;
  std::array<bool, clause_words.size()> clauses_given_{};  // by clause_words' order
};

}  // namespace

Diagnostic parse_error_diagnostic(const CPErrorInfo& error, std::string_view source) {
  // diagnose's plain words; a diagnostic has one note, so the first one.
  DiagnosticView view = diagnose(error);
  Diagnostic d;
  d.code = Text(codes::parse_error);
  d.message = std::move(view.message);
  d.position = view.position ? std::move(*view.position) : CPPosition{Text(source), 0, 0};
  if (!view.notes.empty()) d.note = std::move(view.notes.front().message);
  return d;
}

namespace {

// A declaration that a later one replaces: an option given again in its section, or any
// option of a section block that a later block of the same name replaces. It is read and
// checked as a kept one is, then left out.
struct Replaced {
  Text section;
  OptionRule rule;
  bool in_dropped_block;  // whether `block` numbers the dropped blocks or the kept sections
  std::size_t block;      // where a renamed-to is looked up
};

// Reads a directive ("@unknown", "@description") into the section it is about.
void read_directive(const DocumentEntry& e, const CPPosition& value_at, SectionRule& section,
                    Diagnostics& problems) {
  if (e.name == "@unknown") {
    const std::string_view v = trim_blanks(e.value);
    if (v == "error") {
      section.unknown = UnknownOptions::error;
    } else if (v == "warning") {
      section.unknown = UnknownOptions::warning;
    } else if (v == "allowed") {
      section.unknown = UnknownOptions::allowed;
    } else {
      problems.push_back(schema_problem(codes::schema_syntax,
                                        "@unknown is error, warning or allowed, not " + q(v), section,
                                        nullptr, value_at));
    }
  } else if (e.name == "@description") {
    section.description = e.value;
  } else {
    Diagnostic d = schema_problem(codes::schema_syntax,
                                  "unknown directive " + q(e.name) + "; expected @unknown or @description",
                                  section, nullptr, e.position);
    d.note = did_you_mean(closest(e.name, {"@unknown", "@description"}));
    problems.push_back(std::move(d));
  }
}

}  // namespace

Result<Schema, Diagnostics> Schema::parse(std::string_view text, std::string_view source) {
  CPResult<Document> doc = Document::parse(text, source);
  if (!doc) return Failure{Diagnostics{parse_error_diagnostic(doc.error(), source)}};
  const std::vector<DocumentEntry> entries = doc->entries();
  const LineTable lines(doc->text());
  Schema schema;
  Diagnostics problems;

  // Where each kept declaration stands, for the messages about the earlier ones.
  std::unordered_map<std::string_view, int> kept_header;
  std::unordered_map<Text, int> kept_option;
  for (const DocumentEntry& e : entries) {
    if (e.kind == DocumentEntry::Kind::section && e.kept) kept_header[e.section] = e.position.line;
    if (e.kind == DocumentEntry::Kind::option && e.kept)
      kept_option[e.section + '\0' + lowercase(e.name)] = e.position.line;
  }

  // The section being declared, or none_yet. (Not a std::optional: g++ 12 warns, wrongly,
  // that its value may be read uninitialised at -O1 and above.)
  constexpr std::size_t none_yet = static_cast<std::size_t>(-1);
  std::size_t current = none_yet;
  // A block that a later one of its name replaces collects its declarations in `dropped`;
  // those of earlier such blocks are in dropped_blocks.
  bool in_dropped = false;
  SectionRule dropped;
  std::vector<std::vector<OptionRule>> dropped_blocks;
  std::vector<Replaced> replaced;
  for (const DocumentEntry& e : entries) {
    if (e.kind == DocumentEntry::Kind::section) {
      if (in_dropped) dropped_blocks.push_back(std::move(dropped.options));
      current = none_yet;
      in_dropped = !e.kept;
      if (!e.kept) {
        dropped = SectionRule();
        dropped.name = e.section;
        problems.push_back(schema_problem(codes::schema_duplicate,
                                          "section " + q(e.section) + " is declared again on line " +
                                              std::to_string(kept_header[e.section]) +
                                              ", and reading drops this earlier block",
                                          dropped, nullptr, e.position));
        continue;
      }
      SectionRule rule;
      rule.name = e.section;
      rule.position = e.position;
      rule.description = comments_above(lines, e.position.line);
      schema.impl_->sections.push_back(std::move(rule));
      current = schema.impl_->sections.size() - 1;
      continue;
    }
    if (e.kind != DocumentEntry::Kind::option) continue;
    if (!in_dropped && current == none_yet) {
      // Options before the first header declare DEFAULT.
      SectionRule rule;
      rule.name = Text(default_section);
      rule.position = e.position;
      schema.impl_->sections.push_back(std::move(rule));
      current = schema.impl_->sections.size() - 1;
    }
    SectionRule& section = in_dropped ? dropped : schema.impl_->sections[current];
    const bool kept = e.kept && !in_dropped;
    OptionRule rule;
    rule.name = e.name;
    rule.position = e.position;
    CPPosition value_at = e.position;
    value_at.column = value_column(lines.line(e.position.line));
    if (!e.kept && !in_dropped) {
      problems.push_back(schema_problem(codes::schema_duplicate,
                                        "option " + q(e.name) + " is declared again on line " +
                                            std::to_string(kept_option[e.section + '\0' + lowercase(e.name)]),
                                        section, &rule, e.position));
    }
    if (!e.name.empty() && e.name[0] == '@') {
      // Directives about the section itself; a replaced one is read for its problems only.
      SectionRule ignored;
      if (!kept) ignored.name = section.name;
      read_directive(e, value_at, kept ? section : ignored, problems);
      continue;
    }
    rule.description = comments_above(lines, e.position.line);
    DeclarationReader reader(e.value, value_at, lines, e.last_line, section, problems);
    if (!reader.read(rule)) continue;
    if (kept) {
      section.options.push_back(std::move(rule));
    } else {
      if (in_dropped) section.options.push_back(rule);
      replaced.push_back(
          Replaced{section.name, std::move(rule), in_dropped, in_dropped ? dropped_blocks.size() : current});
    }
  }
  if (in_dropped) dropped_blocks.push_back(std::move(dropped.options));
  schema.changed();
  for (Diagnostic& d : schema.problems()) problems.push_back(std::move(d));

  if (!replaced.empty()) {
    // The replaced declarations' own problems, found as the schema's are: each alone in a
    // section, beside a copy of the option it is renamed to (the last of that name where
    // it stands), which is placed nowhere so that its problems (reported already) drop out.
    const auto key = [](bool in_dropped_block, std::size_t block, std::string_view name) {
      return Text(in_dropped_block ? "d" : "k") + std::to_string(block) + '\0' + lowercase(name);
    };
    std::unordered_map<Text, const OptionRule*> targets;
    if (std::any_of(replaced.begin(), replaced.end(),
                    [](const Replaced& r) { return !r.rule.renamed_to.empty(); })) {
      for (std::size_t si = 0; si < schema.impl_->sections.size(); ++si)
        for (const OptionRule& o : schema.impl_->sections[si].options) targets[key(false, si, o.name)] = &o;
      for (std::size_t bi = 0; bi < dropped_blocks.size(); ++bi)
        for (const OptionRule& o : dropped_blocks[bi]) targets[key(true, bi, o.name)] = &o;
    }
    Schema scratch;
    for (Replaced& r : replaced) {
      SectionRule s;
      s.name = std::move(r.section);
      const auto target = r.rule.renamed_to.empty()
                              ? targets.end()
                              : targets.find(key(r.in_dropped_block, r.block, r.rule.renamed_to));
      s.options.push_back(std::move(r.rule));
      if (target != targets.end()) {
        OptionRule copy = *target->second;
        copy.position = copy.value_position = copy.default_position = CPPosition{{}, 0, 0};
        s.options.push_back(std::move(copy));
      }
      scratch.impl_->sections.push_back(std::move(s));
    }
    scratch.changed();
    for (Diagnostic& d : scratch.problems())
      if (d.position.line > 0) problems.push_back(std::move(d));
  }

  std::stable_sort(problems.begin(), problems.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return std::pair(a.position.line, a.position.column) < std::pair(b.position.line, b.position.column);
  });
  if (has_errors(problems)) return Failure{std::move(problems)};
  return schema;
}

Result<Schema, Diagnostics> Schema::read_file(const std::filesystem::path& path) {
  return read_file(path, ReadLimits{});
}

Result<Schema, Diagnostics> Schema::read_file(const std::filesystem::path& path, const ReadLimits& limits) {
  return parse(detail::read_file(path, limits.max_file_bytes), path.string());
}

// ---------------------------------------------------------------------------------------
// Validation and binding

namespace {

// Must equal the initial value of CompiledOption::target, which is tested against it.
constexpr std::size_t none = static_cast<std::size_t>(-1);

class Engine {
 public:
  // `doc` gives the positions; without one (a stack of layers) every position is left to
  // the caller.
  Engine(const Schema& schema, const Document* doc, const ConfigParser& cp, const ValidateOptions& options,
         std::type_index root_type, void* root, const std::string_view* only)
      : doc_(doc), cp_(cp), options_(options), root_type_(root_type), root_(root), only_(only) {
    // The index cached in the schema has lower-cased keys, so it suits only a parser with the same
    // transform. For another one, an index is built for this run and owned by the engine.
    if (detail::is_builtin_lowercase(cp_.optionxform)) {
      index_ = &schema_index(schema);
    } else {
      own_index_ = std::make_unique<SchemaIndex>(schema, cp_.optionxform);
      index_ = own_index_.get();
    }
    default_ = cp_.content.find(default_section);
  }

  // The checks walk what the document means (its sections and options as loaded), which
  // costs no second reading of the text; the text's entries are read only for positions,
  // which only diagnostics need, and for the definitions loading dropped, which exist only
  // when the text holds more definitions than the meaning holds options.
  Diagnostics run() {
    // Against a faulty schema the checks would mislead, so its own problems are returned instead.
    if (!index_->problems.empty()) return index_->problems;
    std::size_t options = 0;
    for (const auto& [name, opts] : cp_.content) options += opts.size();
    // Equal counts mean that loading dropped no definition, and the walk over the text's entries
    // is saved.
    if (doc_ && doc_->definition_count() != options) duplicates();
    for (const auto& [name, opts] : cp_.content) section(name, opts);
    absent_sections();
    std::stable_sort(out_.begin(), out_.end(), [](const Diagnostic& a, const Diagnostic& b) {
      return std::pair(a.position.line, a.position.column) < std::pair(b.position.line, b.position.column);
    });
    // The diagnostics are moved out, so an engine serves for one run.
    return std::move(out_);
  }

 private:
  // One section as the checks see it.
  struct Occurrence {
    Text name;
    const CompiledSection* rule = nullptr;
    const CPOptionMap* own = nullptr;  // null for a section the document lacks
    void* object = nullptr;            // the struct its options are bound into
    // Runs parallel to rule->options. complete() skips an option that is marked here, so it must
    // be marked even when its value turns out to be wrong.
    std::vector<char> satisfied;       // per declared option: given (or under its old name)
  };

  // Where a value stands: a definition's value, found only when a diagnostic needs it, or
  // a fixed position (a default's, in the schema).
  struct Where {
    std::string_view section;
    std::string_view key;
    const CPPosition* fixed = nullptr;
  };

  // Without a section to limit the run to, every section is wanted.
  bool wanted(std::string_view section) const { return !only_ || section == *only_; }

  // ---- positions, from the text's entries, read once when first needed

  void read_entries() {
    if (entries_read_) return;
    // Set before the test for a document, so that without one the maps simply stay empty and
    // positions fall back on file_position().
    entries_read_ = true;
    if (!doc_) return;
    entries_ = doc_->entries();
    detail::NameTransform transform(cp_.optionxform);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DocumentEntry& e = entries_[i];
      // Dropped definitions stay out, so a lookup finds the one whose value the parser holds.
      if (!e.kept) continue;
      if (e.kind == DocumentEntry::Kind::section) {
        headers_.emplace(e.section, e.position);
      } else if (e.kind == DocumentEntry::Kind::option) {
        if (e.leading) headers_.emplace(e.section, e.position);  // leading options stand for DEFAULT's header
        definitions_.emplace(e.section + '\0' + Text(transform(e.name)), i);
      }
    }
  }

  const LineTable& lines() {
    // Needs a document; resolve() gets here only after finding a definition, which there cannot be
    // without one.
    if (!lines_) lines_.emplace(doc_->text());
    return *lines_;
  }

  CPPosition file_position() const { return CPPosition{doc_ ? doc_->source() : Text(), 0, 0}; }

  CPPosition header_position(std::string_view section) {
    read_entries();
    auto it = headers_.find(section);
    return it == headers_.end() ? file_position() : it->second;
  }

  // Builds the same section, NUL and key text as read_entries(). The pointer stays good because
  // entries_ is filled once.
  const DocumentEntry* definition(std::string_view section, std::string_view key) {
    read_entries();
    Text k(section);
    k += '\0';
    k += key;
    auto it = definitions_.find(k);
    return it == definitions_.end() ? nullptr : &entries_[it->second];
  }

  // The option's name as the text writes it.
  Text written(std::string_view section, std::string_view key) {
    const DocumentEntry* e = definition(section, key);
    return e ? e->name : Text(key);
  }

  CPPosition name_position(std::string_view section, std::string_view key) {
    const DocumentEntry* e = definition(section, key);
    return e ? e->position : header_position(section);
  }

  // A fixed position wins, then the value on its own line, then the section's header if the text
  // does not define the option.
  CPPosition resolve(const Where& w) {
    if (w.fixed) return *w.fixed;
    const DocumentEntry* e = definition(w.section, w.key);
    if (!e) return header_position(w.section);
    CPPosition at = e->position;
    at.column = value_column(lines().line(at.line));
    return at;
  }

  // The reference returned is good until the next call, which may move the elements of out_;
  // option() uses it at once to add a note.
  Diagnostic& add(Severity severity, std::string_view code, Text message, std::string_view section,
                  std::string_view option, CPPosition at, Text note = {}) {
    Diagnostic d;
    d.severity = severity;
    d.code = Text(code);
    d.message = std::move(message);
    d.section = Text(section);
    d.option = Text(option);
    d.position = std::move(at);
    d.note = std::move(note);
    out_.push_back(std::move(d));
    return out_.back();
  }

  std::optional<Text> suggest(std::string_view name, const std::vector<std::string_view>& candidates) {
    if (suggestions_ >= max_suggestions) return std::nullopt;
    ++suggestions_;
    return suggester_.closest(name, candidates);
  }

  // Sections and options given again: loading keeps the last, so each earlier one loses
  // its values. Reported at the definition that stays, as the tool's warnings stand.
  void duplicates() {
    read_entries();
    detail::NameTransform transform(cp_.optionxform);
    const bool leading_kept = !headers_of_default_written();
    for (const detail::Repeat& r : detail::find_repeats(entries_, cp_.optionxform)) {
      const DocumentEntry& e = *r.earlier;
      if (e.kind == DocumentEntry::Kind::section) {
        if (wanted(e.section)) {
          add(Severity::error, codes::duplicate,
              "section " + q(e.section) + " is given again; its block on line " +
                  std::to_string(e.position.line) + " is dropped whole",
              e.section, {}, header_position(e.section));
        }
        continue;
      }
      // Options given again in a block that loading drops lose nothing more.
      if (!(r.block ? r.block->kept : leading_kept) || !wanted(e.section)) continue;
      const std::string_view key = transform(e.name);
      const DocumentEntry* later = definition(e.section, key);
      add(Severity::error, codes::duplicate,
          "option " + q(e.name) + " is given again; its value on line " + std::to_string(e.position.line) +
              " is ignored",
          e.section, e.name, later ? later->position : e.position);
    }
  }

  bool headers_of_default_written() {
    for (const DocumentEntry& e : entries_)
      if (e.kind == DocumentEntry::Kind::section && e.section == default_section) return true;
    return false;
  }

  // ---- checks

  void* object_for(const CompiledSection& rule, std::string_view name) {
    // No root object means a plain validation, so nothing is bound.
    if (!root_) return nullptr;
    // When the run is limited to one section, the root is that section's own struct, and the
    // binding's access function is not needed.
    if (only_) return name == *only_ ? root_ : nullptr;
    const auto& b = rule.rule->binding;
    // A section bound to a member of another root struct has no place in this one.
    if (!b || b->root != root_type_) return nullptr;
    // A family's map is keyed by what follows its prefix.
    return b->access(root_, rule.rule->family() ? name.substr(rule.rule->name.size() - 1) : name);
  }

  // The struct that a section's options must be members of: the root itself for a run on one
  // section, else the type the section was bound with.
  std::type_index element_type(const CompiledSection& rule) const {
    if (only_ || !rule.rule->binding) return root_type_;
    return rule.rule->binding->element;
  }

  void section(const Text& name, const CPOptionMap& opts) {
    if (!wanted(name)) return;
    // Noted before the lookup, so that absent_sections() passes over each section the document
    // holds.
    visited_.insert(name);
    Occurrence occ;
    occ.name = name;
    occ.own = &opts;
    occ.rule = index_->find(name);
    if (!occ.rule) {
      if (name == default_section) {
        // DEFAULT that no declaration matches: its options are known when a section
        // declares them.
        for (const auto& [key, value] : opts) {
          if (!index_->all_keys.contains(key))
            unknown_option(occ, key, UnknownOptions::error, index_->all_names);
        }
        return;
      }
      add(Severity::error, codes::unknown_section, "section " + q(name) + " is not declared", name, {},
          header_position(name), did_you_mean(suggest(name, index_->exact_names)));
      return;
    }
    occ.satisfied.assign(occ.rule->options.size(), 0);
    occ.object = object_for(*occ.rule, name);
    for (const auto& [key, value] : opts) option(occ, key, value);
    // A DEFAULT without options may have no header to point at, so its missing options are
    // reported at the file.
    complete(occ, name == default_section && opts.empty());
  }

  void option(Occurrence& occ, const Text& key, const Text& value) {
    // The key has already been through optionxform, as have the keys of the index, so they compare
    // directly.
    auto it = occ.rule->keys.find(key);
    if (it == occ.rule->keys.end()) {
      if (occ.name == default_section && index_->all_keys.contains(key)) return;  // serves another section
      // DEFAULT's options serve every section: any declared name may be meant.
      unknown_option(occ, key, occ.rule->rule->unknown,
                     occ.name == default_section ? index_->all_names : occ.rule->names);
      return;
    }
    // Marked before the checks, so a wrong value is not also reported as missing.
    occ.satisfied[it->second] = 1;
    const CompiledOption* o = &occ.rule->options[it->second];
    if (o->target != none) {
      const CompiledOption& target = occ.rule->options[o->target];
      Diagnostic& d = add(Severity::warning, codes::renamed,
                          "option " + q(written(occ.name, key)) + " is renamed to " + q(target.rule->name),
                          occ.name, written(occ.name, key), name_position(occ.name, key));
      // With both names given, the old one's value is neither checked nor bound; the new one gets
      // its own turn in section().
      if (occ.own->find(target.key)) {
        d.note = q(target.rule->name) + " is also given, and wins";
        return;
      }
      // The old name stands in for the new one: a required target is no longer missing, and the
      // value is checked and bound by the target's rule.
      occ.satisfied[o->target] = 1;
      o = &target;
    } else if (o->rule->deprecated) {
      add(Severity::warning, codes::deprecated, "option " + q(written(occ.name, key)) + " is deprecated",
          occ.name, written(occ.name, key), name_position(occ.name, key));
    }
    check(occ, *o, occ.name, key, value, false);
  }

  void unknown_option(const Occurrence& occ, const Text& key, UnknownOptions what,
                      const std::vector<std::string_view>& candidates) {
    // Leaves before the text is read for a position and before a suggestion is spent.
    if (what == UnknownOptions::allowed) return;
    const Text name = written(occ.name, key);
    add(what == UnknownOptions::error ? Severity::error : Severity::warning, codes::unknown_option,
        "option " + q(name) + " is not declared in section " + q(occ.name), occ.name, name,
        name_position(occ.name, key), did_you_mean(suggest(name, candidates)));
  }

  // The value as the checks see it: expanded when asked and it holds a reference.
  const Text* effective(const Occurrence& occ, const Text& key, const Text& value, const Where& at) {
    // A depth below 1 turns expansion off, and a value without "%" holds no reference, so both are
    // used as they are.
    if (options_.interpolation_depth < 1 || value.find('%') == Text::npos) return &value;
    // Expanded as seen from the section being checked, even for a value from DEFAULT, so one such
    // value can differ between sections.
    CPResult<Text> expanded = interpolatingAccess(options_.interpolation_depth, cp_, occ.name, key);
    if (expanded) {
      // The result lives in expanded_ and is overwritten by the next expansion, so the pointer
      // must be used before then.
      expanded_ = std::move(*expanded);
      return &expanded_;
    }
    add(Severity::error, codes::bad_interpolation,
        "option " + q(written(at.section, key)) + ": " + expanded.error().data.text, occ.name,
        written(at.section, key), resolve(at));
    return nullptr;
  }

  // Checks a value against its declaration and binds it. The value is defined in
  // `defined_in`: the section itself, or DEFAULT for a fallback (reported once).
  void check(const Occurrence& occ, const CompiledOption& o, std::string_view defined_in, const Text& key,
             const Text& value, bool fallback) {
    const Where at{defined_in, key, nullptr};
    const Text* v = effective(occ, key, value, at);
    if (!v) return;
    Checked c = check_value(o, *v, suggester_);
    if (c.verdict != Verdict::ok) {
      if (fallback && !reported_.insert(key).second) return;
      const Text name = written(defined_in, key);
      Text message = "option " + q(name) + ": " + c.message;
      if (fallback) message += " (from DEFAULT, for section " + q(occ.name) + ")";
      add(Severity::error, code_of(c.verdict), std::move(message), occ.name, name, resolve(at),
          std::move(c.note));
      return;
    }
    assign(occ, o, key, *v, at);
  }

  void assign(const Occurrence& occ, const CompiledOption& o, std::string_view key, std::string_view value,
              const Where& at) {
    if (!occ.object || !o.rule->binding) return;
    // The object is an untyped pointer, so writing a member of another struct through it would
    // corrupt memory. A mismatch is reported once per rule, however many sections it meets.
    if (o.rule->binding->owner != element_type(*occ.rule)) {
      if (mismatched_.insert(o.rule).second) {
        add(Severity::error, codes::schema_conflict,
            "option " + q(o.rule->name) + " is bound to a member of another struct than section " +
                q(occ.name) + "'s",
            occ.name, o.rule->name, o.rule->position);
      }
      return;
    }
    Text why;
    // A value that passes the declaration may still not suit the member it is bound to; the fault
    // then decides the code, and why completes the message.
    const detail::FieldFault fault = o.rule->binding->assign(occ.object, value, *o.rule, why);
    if (fault != detail::FieldFault::none) {
      // A default is not written in the document, so it is named as the schema names it.
      const Text name = at.fixed ? o.rule->name : written(at.section, key);
      add(Severity::error, fault == detail::FieldFault::out_of_range ? codes::out_of_range : codes::bad_type,
          "option " + q(name) + ": " + q(value) + " is " + why, occ.name, name, resolve(at));
    }
  }

  // The declared options of a section that DEFAULT defines, found once per section.
  const std::vector<std::size_t>& from_default(const CompiledSection& rule) {
    // Filled on the first call for a rule, so the many sections of one family share a single walk
    // over DEFAULT.
    auto [it, added] = from_default_.try_emplace(&rule);
    if (added) {
      for (const auto& [key, value] : *default_) {
        // Old names of renamed options are passed over here.
        if (auto k = rule.keys.find(key); k != rule.keys.end() && rule.options[k->second].target == none)
          it->second.push_back(k->second);
      }
    }
    return it->second;
  }

  // Walks only the declared options that can matter when the section does not give them:
  // those DEFAULT gives, and the required and defaulted ones, so that a section costs its
  // own options, not the schema's.
  void complete(Occurrence& occ, bool at_file) {
    // DEFAULT serves sections that are present, when the parser uses defaults, but not itself. A
    // section that the document lacks has no own options and gets nothing from it.
    if (occ.own && cp_.usedefault && occ.name != default_section && default_ && !default_->empty()) {
      for (std::size_t k : from_default(*occ.rule)) {
        if (occ.satisfied[k]) continue;
        // Marked before the loop below, so a value from DEFAULT satisfies a required option and
        // takes precedence over the schema's default.
        occ.satisfied[k] = 1;
        const CompiledOption& o = occ.rule->options[k];
        check(occ, o, default_section, o.key, *default_->find(o.key), true);
      }
    }
    for (std::size_t k : occ.rule->when_absent) {
      if (occ.satisfied[k]) continue;
      const CompiledOption& o = occ.rule->options[k];
      if (o.rule->required) {
        const CPPosition header = at_file ? file_position() : header_position(occ.name);
        if (occ.own) {
          add(Severity::error, codes::missing_required,
              "section " + q(occ.name) + " lacks its required option " + q(o.rule->name), occ.name,
              o.rule->name, header);
        } else {
          add(Severity::error, codes::missing_required,
              "section " + q(occ.name) + " is missing, and its option " + q(o.rule->name) + " is required",
              occ.name, o.rule->name, header);
        }
      } else if (occ.object) {
        // A default is bound without another check, because building the index already checked it.
        // Its position is in the schema, hence the fixed one.
        assign(occ, o, o.key, *o.rule->default_value, Where{{}, {}, &o.rule->default_position});
      }
    }
  }

  void absent_sections() {
    for (const CompiledSection& s : index_->sections) {
      // A family names no particular section, so none of its sections can be missing.
      if (s.rule->family() || visited_.contains(s.rule->name) || !wanted(s.rule->name)) continue;
      Occurrence occ;
      occ.name = s.rule->name;
      occ.rule = &s;
      occ.satisfied.assign(s.options.size(), 0);
      occ.object = object_for(s, s.rule->name);
      // A missing section still goes through complete(), so its required options are reported and
      // the members bound to it get their defaults.
      complete(occ, true);
    }
  }

  const Document* doc_;
  const ConfigParser& cp_;
  const ValidateOptions& options_;
  std::type_index root_type_;
  void* root_;
  const std::string_view* only_;
  const SchemaIndex* index_ = nullptr;
  std::unique_ptr<SchemaIndex> own_index_;
  const CPOptionMap* default_ = nullptr;
  Text expanded_;
  bool entries_read_ = false;
  std::vector<DocumentEntry> entries_;
  std::optional<LineTable> lines_;
  std::unordered_map<Text, CPPosition, detail::TextHash, std::equal_to<>> headers_;
  std::unordered_map<Text, std::size_t, detail::TextHash, std::equal_to<>> definitions_;
  std::unordered_set<Text, detail::TextHash, std::equal_to<>> visited_;
  std::unordered_set<Text, detail::TextHash, std::equal_to<>> reported_;
  std::unordered_map<const CompiledSection*, std::vector<std::size_t>> from_default_;
  std::unordered_set<const OptionRule*> mismatched_;
  std::size_t suggestions_ = 0;
  Suggester suggester_;
  Diagnostics out_;
};

}  // namespace

// The void type and the null root make this a run that checks and binds nothing.
Diagnostics validate(const Schema& schema, const Document& document, const ValidateOptions& options) {
  return Engine(schema, &document, document.parser(), options, std::type_index(typeid(void)), nullptr,
                nullptr)
      .run();
}

namespace {

// Places the diagnostics of a check of what a stack means (positions left empty by the
// engine) where the stack's layers define what they are about, in text order per source.
void place_in_layers(Diagnostics& found, const Layers& layers) {
  // Each problem of a value stands where the layer that gives it (the one a lookup reads)
  // defines it: at the value, or for a problem of the name at its line's start.
  const auto at_name = [](std::string_view code) {
    return code == codes::unknown_option || code == codes::renamed || code == codes::deprecated;
  };
  // A problem of a section as a whole (a required option it lacks) stands at its header in
  // the highest layer that names the section.
  const auto place_at_header = [&](Diagnostic& d) {
    const std::span<const Layer> all = layers.layers();
    const Layer* values_layer = nullptr;  // the highest layer of values naming it
    for (auto layer = all.rbegin(); layer != all.rend(); ++layer) {
      if (!layer->parser().content.find(d.section)) continue;
      const std::optional<Document> doc = layer->document();
      if (!doc) {
        if (!values_layer) values_layer = &*layer;
        continue;
      }
      if (std::optional<CPPosition> header = doc->origin(d.section)) {
        d.position = *header;
        d.layer = layer->name();
        return;
      }
    }
    // Only layers of values (the environment, overrides) name it: they have no header, so
    // the problem stands at the layer, without a line.
    if (values_layer) {
      d.position = CPPosition{values_layer->name(), 0, 0};
      d.layer = values_layer->name();
    }
  };
  for (Diagnostic& d : found) {
    if ((d.code == codes::missing_required || d.code == codes::unknown_section) && d.position.source.empty())
      place_at_header(d);
    if (d.option.empty() || d.code == codes::missing_required) continue;
    std::optional<ValueOrigin> o = layers.origin(d.section, d.option);
    if (!o) continue;
    d.layer = o->layer_name;
    if (o->position) {
      d.position = *o->position;
      if (at_name(d.code)) d.position.column = 1;
    } else {
      d.position = CPPosition{o->where, 0, 0};
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return std::tie(a.position.source, a.position.line, a.position.column) <
           std::tie(b.position.source, b.position.line, b.position.column);
  });
}

}  // namespace

Diagnostics validate(const Schema& schema, const Layers& layers, const ValidateOptions& options) {
  Diagnostics found =
      Engine(schema, nullptr, layers.parser(), options, std::type_index(typeid(void)), nullptr, nullptr)
          .run();
  place_in_layers(found, layers);
  return found;
}

namespace detail {
Diagnostics bind_into(const Schema& schema, const Document& document, const ValidateOptions& options,
                      std::type_index root_type, void* root, const std::string_view* only_section) {
  return Engine(schema, &document, document.parser(), options, root_type, root, only_section).run();
}

Diagnostics bind_into(const Schema& schema, const Layers& layers, const ValidateOptions& options,
                      std::type_index root_type, void* root, const std::string_view* only_section) {
  Diagnostics found = Engine(schema, nullptr, layers.parser(), options, root_type, root, only_section).run();
  place_in_layers(found, layers);
  return found;
}
}  // namespace detail

Layer Schema::defaults_layer(const ConfigParser& settings) const {
  std::vector<LayerValue> values;
  for (const SectionRule& s : sections()) {
    if (s.family()) continue;
    for (const OptionRule& o : s.options) {
      if (o.default_value && o.renamed_to.empty())
        values.push_back(LayerValue{s.name, o.name, *o.default_value, Text(to_string(LayerKind::defaults))});
    }
  }
  return Layer::from_values(LayerKind::defaults, to_string(LayerKind::defaults), std::move(values), settings);
}

// ---------------------------------------------------------------------------------------
// Sample configurations

namespace {

// A default or bound as the schema file writes it: bare when it reads back bare.
Text declared_value(std::string_view v) {
  // Bare text must survive DeclarationReader::default_text: a comma would end it, blanks at its
  // ends would be trimmed, and an opening quote would start a quoted text. So "a,b" is written
  // with quotes, and the loop below adds the escapes that the reader undoes.
  const bool bare = !v.empty() && v.find_first_of(",\"\\\n\t") == std::string_view::npos &&
                    trim_blanks(v).size() == v.size();
  if (bare) return Text(v);
  Text out = "\"";
  for (char c : v) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

// Writes the clauses in the form DeclarationReader reads, as in "list of integer 1..10, required,
// separator ,". Renames are not written, since sample() leaves those options out.
Text declaration_of(const OptionRule& o) {
  Text out;
  const ValueType t = o.type == ValueType::list ? o.item_type : o.type;
  if (o.type == ValueType::list) out += "list of ";
  out += type_name(t);
  if (t == ValueType::word)
    for (const Text& w : o.words) out += " " + w;
  if (o.low || o.high) out += " " + o.low.value_or("") + ".." + o.high.value_or("");
  if (o.required) out += ", required";
  if (o.default_value) out += ", default " + declared_value(*o.default_value);
  if (o.type == ValueType::list) {
    out += ", separator ";
    out += o.separator == '\n' ? Text("newline") : Text(1, o.separator);
  }
  if (o.deprecated) out += ", deprecated";
  return out;
}

// A value that passes the declaration, for an option without a default.
Text placeholder(const OptionRule& o) {
  // An empty text passes for both: text takes everything, and a list may have no items.
  if (o.type == ValueType::list || o.type == ValueType::text) return {};
  if (o.type == ValueType::word) return o.words.empty() ? Text() : o.words.front();
  if (o.type == ValueType::boolean) return "no";
  if (o.low && !o.low->empty()) return *o.low;
  // Sizes start at 0, so 0 fits below any upper bound and they can use the last return.
  if (o.high && !o.high->empty() && o.type != ValueType::size) {
    // "0" may lie above the range's top; its top never does.
    return *o.high;
  }
  return "0";
}

void comment_lines(Text& out, std::string_view text) {
  if (text.empty()) return;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    const std::string_view line = text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
    // An empty line becomes a bare "#", without a blank at its end.
    out += line.empty() ? "#\n" : "# " + Text(line) + "\n";
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
}

}  // namespace

Text Schema::sample() const {
  Text out;
  for (const SectionRule& s : sections()) {
    Text name = s.name;
    if (s.family())
      name = s.name.size() == 1 ? Text("example") : s.name.substr(0, s.name.size() - 1) + "example";
    if (!out.empty()) out += '\n';
    comment_lines(out, s.description);
    // "[]" does not read; "[ ]" reads as the section of the empty name.
    out += name.empty() ? Text("[ ]\n") : "[" + name + "]\n";
    for (const OptionRule& o : s.options) {
      if (!o.renamed_to.empty() || o.deprecated) continue;
      out += '\n';
      comment_lines(out, o.description);
      comment_lines(out, declaration_of(o));
      const Text value = o.default_value ? *o.default_value : placeholder(o);
      out += "#" + o.name + " =";
      // A value of several lines continues on indented lines.
      std::size_t begin = 0;
      for (bool first = true;; first = false) {
        const std::size_t end = value.find('\n', begin);
        const std::string_view line =
            std::string_view(value).substr(begin, end == Text::npos ? Text::npos : end - begin);
        if (first) {
          if (!line.empty()) out += " " + Text(line);
        } else {
          // A tab after the "#": uncommented, the line continues the value.
          out += "\n#\t" + Text(line);
        }
        if (end == Text::npos) break;
        begin = end + 1;
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace varnelle
