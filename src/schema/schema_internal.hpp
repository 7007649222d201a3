// The schema module's shared internals: the compiled form of a schema, value checks,
// suggestions and line tables, used by its parts (values, schema, schema_file, validate,
// bind, sample). Not installed.
// SPDX-License-Identifier: MIT
#pragma once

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

#include <mutex>
#include <optional>
#include <typeindex>
#include <varnelle/diagnostics.hpp>
#include <varnelle/layers.hpp>
#include <vector>

#include "ascii.hpp"
#include "detail.hpp"
#include "input.hpp"
#include "units.hpp"

namespace varnelle {

namespace codes = diagnostic_codes;

// ---------------------------------------------------------------------------------------
// The compiled form of a schema

namespace detail {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextIndex = std::unordered_map<Text, std::size_t, TextHash, std::equal_to<>>;

// A range's bounds, read once in the type's own form.
struct Bounds {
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

struct CompiledSection {
  const SectionRule* rule;
  TextIndex keys;  // option key to index in options
  std::vector<CompiledOption> options;
  std::vector<std::string_view> names;   // as declared, for suggestions
  std::vector<std::size_t> when_absent;  // the options that matter when absent: required or defaulted
};

struct SchemaIndex {
  std::vector<CompiledSection> sections;
  TextIndex exact;
  TextIndex families;                       // prefix to section
  std::vector<std::size_t> family_lengths;  // distinct prefix lengths, longest first
  std::unordered_set<Text, TextHash, std::equal_to<>> all_keys;
  std::vector<std::string_view> all_names;
  std::vector<std::string_view> exact_names;
  Diagnostics problems;

  SchemaIndex(const Schema& schema, const CPOptionXform& xform);

  const CompiledSection* find(std::string_view name) const {
    if (auto it = exact.find(name); it != exact.end()) return &sections[it->second];
    for (std::size_t length : family_lengths) {
      if (length > name.size()) continue;
      if (auto it = families.find(name.substr(0, length)); it != families.end()) return &sections[it->second];
    }
    return nullptr;
  }
};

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

// The index for the library's own lower-casing, built once per change of the schema.
const detail::SchemaIndex& schema_index(const Schema& schema);

namespace schema_internal {

// The library's quoted literal (unqualified, std::quoted would be found too).
Text q(std::string_view text);

using detail::ascii_lower;
using detail::is_blank;
using detail::is_digit;

using detail::read_duration;
using detail::read_size;
using Reading = detail::UnitReading;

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
  std::vector<std::size_t> before, previous, current;
};

std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit, DistanceRows& rows,
                          std::size_t& work);
std::size_t suggestion_limit(std::string_view name) noexcept;

// Finds suggestions within a budget of work shared by all its searches.
class Suggester {
 public:
  explicit Suggester(std::size_t budget = max_run_work) noexcept : left_(budget) {}

  // The candidate closest to `name` within its limit; on a tie the one that comes first.
  // The same name in another case is the closest there is. nullopt also when the search
  // would take more than its share of the budget, or the budget is spent.
  std::optional<Text> closest(std::string_view name, const std::vector<std::string_view>& candidates) {
    if (name.size() > max_suggested_length || left_ == 0) return std::nullopt;
    return search(name, candidates, std::min(left_, max_search_work), false);
  }

  // closest(), where `candidates` outlives this object and does not change (it is known
  // by its address): a search repeated for the same name among them (a typo made on every
  // line) is answered from the last ones, charging the budget the work it took, so that
  // the answers and the budget left are what searching again would give.
  std::optional<Text> remembered(std::string_view name, const std::vector<std::string_view>& candidates) {
    if (name.size() > max_suggested_length || left_ == 0) return std::nullopt;
    const std::size_t allowed = std::min(left_, max_search_work);
    for (const Answer& a : answers_) {
      if (a.candidates != &candidates || a.name != name || a.work > allowed) continue;
      left_ -= a.work;
      return a.found;
    }
    return search(name, candidates, allowed, true);
  }

 private:
  struct Answer {
    Text name;
    const std::vector<std::string_view>* candidates;
    std::size_t work;  // what the search took, within its share
    std::optional<Text> found;
  };
  static constexpr std::size_t kept_answers = 16;

  std::optional<Text> search(std::string_view name, const std::vector<std::string_view>& candidates,
                             std::size_t allowed, bool remember) {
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
    std::optional<Text> answer;
    if (found) answer = Text(*found);
    if (remember) {
      if (answers_.size() == kept_answers) answers_.erase(answers_.begin());
      answers_.push_back(Answer{Text(name), &candidates, work, answer});
    }
    return answer;
  }

  DistanceRows rows_;
  std::size_t left_;
  std::vector<Answer> answers_;
};

std::optional<Text> closest(std::string_view name, const std::vector<std::string_view>& candidates);
/// For the words of a schema file (types, clauses, directive values): the closest word as
/// `closest` finds it, else the one word that `name` begins (`warn` for "warning"), else
/// the word an alias of `aliases` (another language's name, as `bool`) stands for.
std::optional<Text> closest_word(
    std::string_view name, const std::vector<std::string_view>& candidates,
    const std::vector<std::pair<std::string_view, std::string_view>>& aliases = {});
Text did_you_mean(const std::optional<Text>& suggestion);

using detail::Bounds;
using detail::CompiledOption;
using detail::CompiledSection;
using detail::SchemaIndex;

enum class Verdict { ok, bad_type, out_of_range, not_one_of };

struct Checked {
  Verdict verdict = Verdict::ok;
  Text message;  // what is wrong with the value, without the option's name
  Text note;
};

std::string_view what_type_is(ValueType type);
bool all_digits(std::string_view s) noexcept;
Checked out_of_range(std::string_view value, const Text& range);
Checked check_scalar(ValueType type, const Bounds& b, const Text& range, const detail::Words* words,
                     std::string_view value, Suggester& suggester);
Checked check_value(const CompiledOption& o, std::string_view value, Suggester& suggester);
std::string_view code_of(Verdict v);
bool takes_range(ValueType t) noexcept;
bool read_bound(ValueType type, std::string_view text, Bounds& b, bool low);
bool empty_range(ValueType type, const Bounds& b);
Diagnostic schema_problem(std::string_view code, Text message, const SectionRule& s, const OptionRule* o,
                          const CPPosition& at);
std::unique_ptr<const detail::Words> gather_words(const std::vector<Text>& words);

// The lines of a text after its byte-order mark, found once.
class LineTable {
 public:
  explicit LineTable(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
    starts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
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

int code_points(std::string_view s) noexcept;
int value_column(std::string_view line) noexcept;
Text comments_above(const LineTable& lines, int line);

// The checks of a document (`doc`, giving positions, or null for a stack's meaning whose
// positions are left to the caller) against the schema, binding into `root` when given.
Diagnostics check(const Schema& schema, const Document* doc, const ConfigParser& cp,
                  const ValidateOptions& options, std::type_index root_type, void* root,
                  const std::string_view* only);

// Places the diagnostics of a check of what a stack means (positions left empty by the
// engine) where the stack's layers define what they are about, in text order per source.
void place_in_layers(Diagnostics& found, const Layers& layers);

}  // namespace schema_internal

}  // namespace varnelle
