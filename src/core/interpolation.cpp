// The interpolation grammar and the expansion engine behind interpolatingAccess.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/parser.hpp>
#include <varnelle/varnelle.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detail.hpp"
#include "utf8.hpp"

namespace varnelle {

namespace {

constexpr std::string_view depth_exceeded = "maximum interpolation depth exceeded";
constexpr std::string_view name_label = "interpolation name";
constexpr std::string_view end_of_name_label = "end of interpolation name";

// ---------------------------------------------------------------------------------------
// Scanning one value

// What the scanner found at the current offset.
enum class ItemKind { end, text, reference, syntax_error };

struct Item {
  ItemKind kind = ItemKind::end;
  std::string_view text;  // text: the characters to copy; reference: the name as written
  // syntax_error: where reading stopped, the item found there (nullopt: end of the value)
  // and the one expectation.
  std::size_t error_offset = 0;
  bool at_end = false;
  std::string_view expected;
  bool expected_is_literal = false;

  static Item of(ItemKind kind, std::string_view text) noexcept {
    Item item;
    item.kind = kind;
    item.text = text;
    return item;
  }
};

// Splits a value into runs of plain characters, "%%" escapes and "%(name)s" references,
// one item per call. Byte offsets only: line and column are worked out when an error is
// reported, so the common path never counts characters.
class Scanner {
 public:
  explicit Scanner(std::string_view value, std::size_t offset = 0) noexcept : value_(value), pos_(offset) {}

  std::size_t offset() const noexcept { return pos_; }

  Item next() noexcept {
    const std::size_t n = value_.size();
    if (pos_ == n) return Item::of(ItemKind::end, {});
    if (value_[pos_] != '%') {
      // Everything up to the next "%" is plain: line feeds, "(" and ")" included.
      const void* hit = std::memchr(value_.data() + pos_, '%', n - pos_);
      const std::size_t stop =
          hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - value_.data()) : n;
      const std::string_view run = value_.substr(pos_, stop - pos_);
      pos_ = stop;
      return Item::of(ItemKind::text, run);
    }
    // The escape is tried first, so "%%(a)s" is the text "%(a)s".
    if (pos_ + 1 < n && value_[pos_ + 1] == '%') {
      pos_ += 2;
      return Item::of(ItemKind::text, "%");
    }
    // Any other "%" starts a reference, and a reference never gives back what it read:
    // each failure below is reported where reading stopped.
    if (pos_ + 1 == n) return fail(n, "%(", true);
    if (value_[pos_ + 1] != '(') return fail(pos_ + 1, "%(", true);
    const std::size_t name_start = pos_ + 2;
    if (name_start == n || value_[name_start] == ')') return fail(name_start, name_label, false);
    const std::size_t close = value_.find(')', name_start);
    if (close == std::string_view::npos) return fail(n, end_of_name_label, false);
    if (close + 1 == n || value_[close + 1] != 's') return fail(close + 1, ")s", true);
    pos_ = close + 2;
    return Item::of(ItemKind::reference, value_.substr(name_start, close - name_start));
  }

 private:
  Item fail(std::size_t offset, std::string_view expected, bool literal) const noexcept {
    Item item = Item::of(ItemKind::syntax_error, {});
    item.error_offset = offset;
    item.at_end = offset == value_.size();
    item.expected = expected;
    item.expected_is_literal = literal;
    return item;
  }

  std::string_view value_;
  std::size_t pos_;
};

// The line and column of a byte offset, both from 1: columns count code points (a byte
// that is not UTF-8 counts as one), and LF, CR LF and a lone CR each end a line, as the
// tokenizer counts them.
CPPosition position_at(std::string_view source, std::string_view value, std::size_t offset) {
  int line = 1;
  int column = 1;
  std::size_t i = 0;
  while (i < offset) {
    const char c = value[i];
    if (c == '\n' || c == '\r') {
      ++line;
      column = 1;
      i += (c == '\r' && i + 1 < offset && value[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    i += detail::utf8_step(value, i).length;
    ++column;
  }
  return {Text(source), line, column};
}

// The character at the offset as the unexpected item: one code point, or one byte when
// the bytes there are not UTF-8.
Text character_at(std::string_view value, std::size_t offset) {
  return detail::quoted_character(value.substr(offset));
}

CPSyntaxError syntax_error(std::string_view source, std::string_view value, const Item& item) {
  CPSyntaxError error{position_at(source, value, item.error_offset),
                      item.at_end ? Text(end_of_input) : character_at(value, item.error_offset),
                      {item.expected_is_literal ? varnelle::quoted(item.expected) : Text(item.expected)},
                      {}};
  return error;
}

// A reference may span continuation lines or hold controls; the message stays one line
// that a terminal shows as it is.
Text unresolvable(std::string_view name) {
  Text message = "unresolvable interpolation reference to \"";
  message += escape_for_terminal(name);
  message += '"';
  return message;
}

CPResult<Text> interpolation_failure(Text message, CPFactsRef facts = {}) {
  return Failure{CPErrorInfo{InterpolationError(std::move(message)), Text(locations::interpolating_access),
                             std::move(facts)}};
}

Text source_name(std::string_view section, std::string_view option) {
  Text source;
  source.reserve(section.size() + option.size() + 1);
  source += section;
  source += '/';
  source += option;
  return source;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The grammar over one value

Result<Text, CPSyntaxError> interpmain(const CPInterpLookup& lookup, std::string_view source,
                                       std::string_view value) {
  Text out;
  Scanner scanner(value);
  for (;;) {
    const Item item = scanner.next();
    switch (item.kind) {
      case ItemKind::end:
        return out;
      case ItemKind::text:
        out += item.text;
        break;
      case ItemKind::syntax_error:
        return Failure{syntax_error(source, value, item)};
      case ItemKind::reference: {
        CPResult<Text> found = lookup(item.text);
        if (found) {
          // Already expanded by the lookup: inserted as it is, never scanned again.
          out += *found;
          break;
        }
        Text message = found.error().data.kind == CPErrorKind::InterpolationError
                           ? std::move(found).error().data.text
                           : unresolvable(item.text);
        return Failure{CPSyntaxError{
            position_at(source, value, scanner.offset()), std::nullopt, {}, {std::move(message)}}};
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The expansion engine
//
// The expansion runs on an explicit stack of frames, one per value being expanded along
// the current chain of references, so a chain as long as the caller's limit needs no
// native stack. Its result is exactly that of the direct recursive definition (expand
// each reference with one less depth, stop at the first failure, and fail with the size
// error as soon as one value's text would grow past the byte bound), and these facts keep
// it fast without changing a result:
//
// 1. The first failure anywhere ends the whole read, with a message fixed at the point of
//    failure: nothing catches an error on its way out. So the engine returns as soon as
//    one occurs.
//
// 2. The outcome of expanding a name depends on the remaining depth d only through
//    whether d suffices. There is a least limit `need` (1 for a value without references,
//    else 1 + the largest `need` among the references it reads), at every d >= need the
//    outcome is the same (the same text, or the same failure), and at d < need it is
//    "maximum interpolation depth exceeded": at d = need - 1 the reference with the
//    largest need is read with too little depth, and any reference before it either
//    succeeds or runs out of depth too. (By induction on d: a read at d that does not run
//    out of depth reads only references whose outcomes at d - 1 did not, and those stay
//    the same at d.) The byte bound keeps this: the texts built with less depth are
//    prefixes of the texts built with enough, so they stay within the bound wherever
//    those did. The memo stores, per transformed name, its outcome and its need, and a
//    later occurrence reuses the outcome when its depth suffices and fails as the
//    recursion would otherwise.
//
// 3. A reference to a name already on the current chain is a cycle, and every read that
//    reaches one fails with "maximum interpolation depth exceeded", whatever the limit and
//    the bound: if the cycle's name could succeed with some least limit N, the references
//    along the cycle would each have to succeed with less, down to the name itself with a
//    limit below N. The references read before the cycle on each frame succeeded, and
//    succeed at any larger depth (2.), with texts no longer than they were, so nothing
//    else can fail first. The engine therefore stops at the cycle instead of walking it
//    until the limit runs out. Every value on the chain reaches the cycle, so a shared
//    memo remembers each of them as failing so at every depth: a later read, however
//    deep its limit, stops at the first of them it meets.
//
// 4. The bound holds each text on its own, but the chain of values being built at once
//    can hold more than the bound together. Since each of them ends up inside the
//    requested value, once they hold more than the bound the read is sure to fail; from
//    then on the engine only counts bytes, so that one read never holds more than the
//    bound, and goes on reading only to find which failure comes first.
//
// 5. A value found in "DEFAULT" expands in a section s exactly as in "DEFAULT" itself when
//    no name it can reach through references (those of DEFAULT's values, read before any
//    syntax error) is one of s's own options (and "DEFAULT" is a fallback): every lookup then falls through
//    to DEFAULT in both. Only the messages of syntax errors differ, since they name the section. So when
//    several sections are expanded together, the outcomes of such values are worked out once, by the expander
//    of "DEFAULT", and reused in every section that reaches them: a failing value in DEFAULT is not built
//    again by each section that names it.
//
// 6. By 2., a reference read with depth d to a name whose need is above d runs out of
//    depth, and a read that reaches a cycle fails so at any depth. The need of every name
//    can be worked out once, without any text: read each value as the expansion would at
//    a depth that never runs out, keeping lengths (for the bound) and needs, and marking
//    a value that reaches one being worked out as reaching a cycle. Such a reference then
//    fails at once, as when the memo knows the name too shallow; its facts end there. A
//    name that reaches a cycle may instead meet a name twice before its depth runs out (a
//    cycle failure, with facts of their own): every value on the way links to the next
//    by the reference its read stopped at, so when the read of the first value reaches the
//    name, the walk meets only names along those links, and fails at once only when the
//    links from the first value pass through more different names than the depth reaches.
//    The memo learns what it would from the walk. Working this out costs about as much as
//    reading each option once, so a section does it only once its reads have spent that
//    much on running out of depth.
//
// Every expansion appends to one output text in reading order, so the expansion of a name
// is a range of the output: the memo holds offsets, and a long chain costs memory in
// proportion to its result, not to the sum of its partial expansions. A memo shared by
// several reads (interpolate_all) keeps the texts it remembers in a store of its own, and
// remembers failures too, as facts of kind 2. Those reads count the bytes they build, the
// failed ones' included, so that a caller's total bound covers the work and not only the
// results kept.

namespace detail {

namespace {

constexpr std::string_view size_exceeded_prefix = "interpolation result exceeds ";

// The bytes of names the facts of one failure may hold before they count as work.
constexpr std::size_t facts_allowance = 1024;

Text size_exceeded(std::size_t max_bytes) {
  Text message(size_exceeded_prefix);
  message += std::to_string(max_bytes);
  message += " bytes";
  return message;
}

// What a name needs (fact 6), worked out without building any text.
constexpr int need_cycle = INT_MAX;  // reaches a cycle: fails at every depth
struct Need {
  // Not worked out yet; being worked out (a reference to it closes a cycle); known.
  enum class State : unsigned char { unknown, visiting, known } state = State::unknown;
  bool fails = false;
  int need = 0;            // the least limit from which its outcome stays the same, or need_cycle
  std::size_t length = 0;  // a text: its length
  // need_cycle: the name its read stopped at, which leads on to the cycle; the names along
  // these links from it before one repeats (0 until worked out); its place in the walk
  // that works that out.
  Need* next = nullptr;
  std::size_t distinct = 0;
  std::size_t walk_place = 0;
};

// What the memo knows about a name.
enum class Known : unsigned char {
  nothing,
  text,         // it expands to `length` bytes from depth `need` on
  failure,      // it fails with `message` from depth `need` on
  too_shallow,  // it runs out of depth at `shallow` (and so at every smaller depth)
};

struct MemoEntry {
  std::string_view name;  // the transformed name it is remembered under
  bool on_path = false;   // being expanded on the current chain: a reference to it is a cycle
  Known known = Known::nothing;
  bool has_bytes = false;      // text: its bytes are held, at `begin`
  bool names_section = false;  // failure: the message is a syntax error naming the section
  std::size_t begin = 0;
  std::size_t length = 0;
  int need = 0;
  int shallow = 0;
  Text message;
  CPFactsRef facts;  // failure: those of the read that found it
  Need needs;        // what needs_of() worked out
};

// Hashes a name, so the memo can be searched with a view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

struct Frame {
  std::string_view written_name;  // as the caller or the reference wrote it, for the source name
  std::string_view value;
  std::size_t offset;  // where scanning resumes
  int depth;           // the limit this value is read with
  std::size_t begin;   // where its expansion starts in the output
  int need;            // the largest need among the references read so far
  MemoEntry* entry;
};

// How a reference resolves through the expander of "DEFAULT" (fact 5).
struct SharedOutcome {
  enum class Kind { unusable, text, failure, too_shallow } kind = Kind::unusable;
  std::string_view text;  // text: valid until the next call
  const Text* message = nullptr;
  int need = 0;
};

// Expands options of one section. With `shared`, the memo lives across reads and keeps
// the texts it remembers in a store of its own; without, it serves one read and points
// into that read's output. With `defaults` (the shared expander of "DEFAULT", for a
// section that falls back to it), the values of DEFAULT that do not depend on the
// section are taken from it.
class Expander {
 public:
  Expander(const ConfigParser& cp, std::string_view section, std::size_t max_bytes, bool shared,
           Expander* defaults = nullptr)
      : cp_(cp),
        section_(section),
        max_(max_bytes),
        shared_(shared),
        xform_(cp.optionxform),
        defaults_(defaults) {
    if (defaults_) {
      own_ = cp.content.find(section);
      default_values_ = cp.content.find(default_section);
      if (!default_values_) defaults_ = nullptr;
    }
    if (shared_) {
      const CPOptionMap* own = cp.content.find(section);
      const CPOptionMap* fallback =
          falls_back_to_default(cp, section) ? cp.content.find(default_section) : nullptr;
      reachable_ = (own ? own->size() : 0) + (fallback ? fallback->size() : 0);
    }
  }

  CPResult<Text> read(int depth, std::string_view option) {
    if (depth < 1)
      return interpolation_failure(Text(depth_exceeded),
                                   top_facts(option, CPErrorCause::interpolation_depth));
    // Valid until the next transform, which only the expansion below makes.
    const std::string_view top_name = xform_(option);
    MemoEntry* entry = nullptr;
    if (auto known = memo_.empty() ? memo_.end() : memo_.find(top_name); known != memo_.end()) {
      entry = &known->second;
      switch (entry->known) {
        case Known::text:
          if (depth < entry->need)
            return interpolation_failure(Text(depth_exceeded),
                                         top_facts(option, CPErrorCause::interpolation_depth));
          if (entry->has_bytes) {
            built_ += entry->length;
            return store_.substr(entry->begin, entry->length);
          }
          break;
        case Known::failure:
          if (depth < entry->need)
            return interpolation_failure(Text(depth_exceeded),
                                         top_facts(option, CPErrorCause::interpolation_depth));
          return interpolation_failure(entry->message, entry->facts);
        case Known::too_shallow:
          if (depth <= entry->shallow)
            return interpolation_failure(Text(depth_exceeded),
                                         top_facts(option, CPErrorCause::interpolation_depth));
          break;
        case Known::nothing:
          break;
      }
    }
    const CompactText* top_value = find_option(cp_, section_, top_name).value;
    if (!top_value) return defdefaulthandler(cp_, section_, top_name);
    // Most values hold no "%": nothing to expand, nothing to remember.
    if (top_value->find('%') == Text::npos) {
      if (top_value->size() > max_) {
        CPErrorFacts facts = top_facts_value(option, CPErrorCause::interpolation_bound);
        facts.bound = max_;
        return interpolation_failure(size_exceeded(max_), CPFactsRef::make(std::move(facts)));
      }
      built_ += top_value->size();
      return *top_value;
    }
    if (!entry) entry = &remember(top_name);
    return expand(depth, option, *top_value, *entry);
  }

  // The bytes every read so far has built, the failed ones' included.
  std::size_t built() const noexcept { return built_ + facts_built_; }

  // For another section's expander: the outcome of a nested read, at `depth`, of the
  // already transformed name, which this expander's section holds; `written` is the
  // reference as written.
  SharedOutcome outcome(int depth, std::string_view name, std::string_view written) {
    using Kind = SharedOutcome::Kind;
    auto known = memo_.find(name);
    const bool decided = known != memo_.end() &&
                         ((known->second.known == Known::text && known->second.has_bytes) ||
                          known->second.known == Known::failure ||
                          (known->second.known == Known::too_shallow && depth <= known->second.shallow));
    if (!decided) {
      const CompactText* value = own_ ? own_->find(name) : nullptr;
      if (!value) return {};
      if (value->find('%') == Text::npos) return SharedOutcome{Kind::text, *value, nullptr, 1};
      MemoEntry& entry = known != memo_.end() ? known->second : remember(name);
      CPResult<Text> result = expand(depth, written, *value, entry);
      if (result) {
        last_ = std::move(*result);
        return SharedOutcome{Kind::text, last_, nullptr, entry.need};
      }
      known = memo_.find(name);
    }
    const MemoEntry& entry = known->second;
    switch (entry.known) {
      case Known::text:
        if (depth < entry.need) return SharedOutcome{Kind::too_shallow, {}, nullptr, 0};
        return SharedOutcome{Kind::text, std::string_view(store_).substr(entry.begin, entry.length), nullptr,
                             entry.need};
      case Known::failure:
        if (depth < entry.need) return SharedOutcome{Kind::too_shallow, {}, nullptr, 0};
        if (entry.names_section) return {};
        return SharedOutcome{Kind::failure, {}, &entry.message, entry.need};
      case Known::too_shallow:
        return SharedOutcome{Kind::too_shallow, {}, nullptr, 0};
      case Known::nothing:
        break;
    }
    // A syntax error in the value itself, whose message names this section.
    return {};
  }

 private:
  // Why a read failed, for what the memo learns from it.
  enum class Cause {
    other,      // the failure holds at every depth from the need on
    sectioned,  // so too, but its message is a syntax error naming the section
    syntax,     // a syntax error in the innermost value
    depth,      // the depth ran out
    cycle,      // a reference to a value on the chain: fails so at every depth
  };

  CPResult<Text> expand(int depth, std::string_view written, const Text& value, MemoEntry& entry) {
    out_.clear();
    out_.reserve(std::min(value.size(), max_));
    size_ = 0;
    counting_ = false;
    stack_.clear();
    entry.on_path = true;
    stack_.push_back(Frame{written, value, 0, depth, 0, 0, &entry});
    return run();
  }

  CPResult<Text> run() {
    for (;;) {
      Frame& frame = stack_.back();
      Scanner scanner(frame.value, frame.offset);
      const std::size_t item_start = frame.offset;
      const Item item = scanner.next();
      frame.offset = scanner.offset();
      switch (item.kind) {
        case ItemKind::text:
          if (!fits(frame, item.text.size()))
            return fail(size_exceeded(max_), Cause::other, bound_facts(item_start));
          grow(item.text.data(), item.text.size());
          break;

        case ItemKind::syntax_error: {
          CPSyntaxError error = syntax_error(source_name(section_, frame.written_name), frame.value, item);
          Text message = to_string(error);
          CPErrorFacts facts = chain_facts(CPErrorCause::interpolation_syntax, item.error_offset);
          facts.syntax = std::move(error);
          return fail(std::move(message), Cause::syntax, CPFactsRef::make(std::move(facts)));
        }

        case ItemKind::end: {
          MemoEntry& done = *frame.entry;
          const std::string_view done_name = frame.written_name;
          const std::size_t length = size_ - frame.begin;
          done.on_path = false;
          done.known = Known::text;
          done.need = frame.need + 1;
          done.length = length;
          done.has_bytes = !counting_;
          done.begin = frame.begin;
          if (shared_ && done.has_bytes) {
            // The store holds at most the bound; a text beyond it is expanded again
            // where it is needed.
            if (length <= max_ - store_.size()) {
              done.begin = store_.size();
              store_.append(out_, frame.begin, length);
            } else {
              done.has_bytes = false;
            }
          }
          stack_.pop_back();
          if (stack_.empty()) {
            built_ += out_.size();
            return std::move(out_);
          }
          Frame& parent = stack_.back();
          parent.need = std::max(parent.need, done.need);
          // The nested text now stands inside its parent's.
          if (size_ - parent.begin > max_)
            return fail(size_exceeded(max_), Cause::other, bound_facts(reference_offset(parent, done_name)));
          break;
        }

        case ItemKind::reference: {
          // The nested read gets one less depth and checks it before looking anything up.
          const int nested_depth = frame.depth - 1;
          const std::size_t at = reference_offset(frame, item.text);
          const auto too_deep = [&] {
            return fail(Text(depth_exceeded), Cause::depth,
                        reference_facts(CPErrorCause::interpolation_depth, at, item.text));
          };
          if (nested_depth < 1) return too_deep();
          // Valid until the next transform.
          const std::string_view name = xform_(item.text);
          MemoEntry* entry = nullptr;
          if (auto known = memo_.find(name); known != memo_.end()) {
            entry = &known->second;
            if (entry->on_path) {
              CPErrorFacts facts = chain_facts(CPErrorCause::interpolation_cycle, at);
              facts.reference = item.text;
              facts.self_reference = entry == frame.entry;
              return fail(Text(depth_exceeded), Cause::cycle, CPFactsRef::make(std::move(facts)));
            }
            switch (entry->known) {
              case Known::text:
                if (nested_depth < entry->need) return too_deep();
                if (!entry->has_bytes && !counting_) break;  // expanded again, to hold its bytes
                frame.need = std::max(frame.need, entry->need);
                if (!fits(frame, entry->length))
                  return fail(size_exceeded(max_), Cause::other, bound_facts(at));
                copy(*entry);
                continue;
              case Known::failure:
                if (nested_depth < entry->need) return too_deep();
                frame.need = std::max(frame.need, entry->need);
                return fail(entry->message, entry->names_section ? Cause::sectioned : Cause::other,
                            entry->facts);
              case Known::too_shallow:
                if (nested_depth <= entry->shallow) return too_deep();
                break;
              case Known::nothing:
                break;
            }
          }
          const CompactText* value = nullptr;
          bool from_defaults = false;
          if (defaults_) {
            value = own_ ? own_->find(name) : nullptr;
            if (!value) {
              value = default_values_->find(name);
              from_defaults = value != nullptr;
            }
          } else {
            value = find_option(cp_, section_, name).value;
          }
          if (!value) {
            frame.need = std::max(frame.need, 1);
            return fail(unresolvable(item.text), Cause::other,
                        reference_facts(CPErrorCause::interpolation_unresolved, at, item.text));
          }
          if (from_defaults && independent(name)) {
            const SharedOutcome shared = defaults_->outcome(nested_depth, name, item.text);
            switch (shared.kind) {
              case SharedOutcome::Kind::text:
                frame.need = std::max(frame.need, shared.need);
                if (!fits(frame, shared.text.size()))
                  return fail(size_exceeded(max_), Cause::other, bound_facts(at));
                grow(shared.text.data(), shared.text.size());
                continue;
              case SharedOutcome::Kind::failure:
                frame.need = std::max(frame.need, shared.need);
                return fail(*shared.message, Cause::other);
              case SharedOutcome::Kind::too_shallow:
                return too_deep();
              case SharedOutcome::Kind::unusable:
                break;
            }
          }
          if (!entry) entry = &remember(name);
          if (analyse_ && needs_more(*entry, nested_depth)) return too_deep();
          entry->on_path = true;
          // `frame` may dangle after the push.
          stack_.push_back(Frame{item.text, *value, 0, nested_depth, size_, 0, entry});
          break;
        }
      }
    }
  }

  // Whether no name that the DEFAULT value of `name` reaches through references is one of
  // the section's own options (fact 5), so that its outcome is the one in DEFAULT.
  // Remembered for the section: a name found so, and every name its search went through.
  bool independent(std::string_view name) {
    if (auto known = independent_.find(name); known != independent_.end()) return known->second;
    if (!scan_xform_) scan_xform_.emplace(cp_.optionxform);
    std::unordered_set<Text, NameHash, std::equal_to<>> seen{Text(name)};
    std::vector<const CompactText*> values{default_values_->find(name)};
    bool clean = true;
    while (clean && !values.empty()) {
      Scanner scanner(*values.back());
      values.pop_back();
      for (Item item = scanner.next(); item.kind == ItemKind::text || item.kind == ItemKind::reference;
           item = scanner.next()) {
        if (item.kind != ItemKind::reference) continue;
        const std::string_view reached = (*scan_xform_)(item.text);
        if (seen.find(reached) != seen.end()) continue;
        if (auto known = independent_.find(reached); known != independent_.end()) {
          if (known->second) continue;
          clean = false;
          break;
        }
        if (own_ && own_->find(reached)) {
          clean = false;
          break;
        }
        const CompactText* next = default_values_->find(reached);
        seen.emplace(reached);
        if (next && next->find('%') != Text::npos) values.push_back(next);
      }
    }
    if (!clean) {
      independent_.try_emplace(Text(name), false);
      return false;
    }
    for (const Text& reached : seen) independent_.try_emplace(reached, true);
    return true;
  }

  MemoEntry& remember(std::string_view name) {
    auto [at, added] = memo_.try_emplace(Text(name));
    if (added) at->second.name = at->first;
    return at->second;
  }

  // The value a reference to the transformed name reads, as run() finds it.
  const CompactText* lookup(std::string_view name) const {
    if (!defaults_) return find_option(cp_, section_, name).value;
    const CompactText* value = own_ ? own_->find(name) : nullptr;
    return value ? value : default_values_->find(name);
  }

  // Fact 6: whether a read of the transformed name (an option of the section) with `depth`
  // is sure to run out of depth before meeting a cycle, so that the reference to it can
  // fail at once, as when the memo knows the name too shallow there.
  bool needs_more(MemoEntry& entry, int depth) {
    Need* needed = needs_of(entry);
    if (!needed) return false;
    if (needed->need != need_cycle) return needed->need > depth;
    // Every name on the chain leads to the cycle, and the first value's read reaches the
    // name through the link that leads there: the chain, the name and the `depth` names
    // below it follow those links, and the read meets a name twice (a cycle failure)
    // unless they are all different.
    if (stack_.size() != 1) return false;
    Need* top = needs_of(*stack_.front().entry);
    return top && top->next == needed && distinct_from(top) >= static_cast<std::size_t>(depth) + 1;
  }

  // What the entry's name needs: its value read as run() reads it at a depth that never
  // runs out, keeping lengths instead of texts; nullptr when no option has the name.
  Need* needs_of(MemoEntry& entry) {
    if (entry.needs.state == Need::State::known) return &entry.needs;
    const CompactText* value = lookup(entry.name);
    if (!value) return nullptr;
    if (!need_xform_) need_xform_.emplace(cp_.optionxform);
    NameTransform& xform = *need_xform_;
    struct Reading {
      Need* node;
      std::string_view value;
      std::size_t offset;
      int need;  // the largest need among the references read so far
      std::size_t length;
    };
    Need* root = &entry.needs;
    root->state = Need::State::visiting;
    std::vector<Reading> readings{{root, *value, 0, 0, 0}};
    Need* handed = nullptr;  // the outcome the innermost reading handed up
    const auto finish = [&](bool fails, Need* next = nullptr) {
      Reading& r = readings.back();
      Need& node = *r.node;
      node.state = Need::State::known;
      node.fails = fails;
      node.need = next ? need_cycle : r.need + 1;
      node.length = r.length;
      node.next = next;
      handed = &node;
      readings.pop_back();
    };
    while (!readings.empty()) {
      Reading& r = readings.back();
      if (handed) {
        Need& nested = *std::exchange(handed, nullptr);
        r.need = std::max(r.need, nested.need);
        if (nested.fails) {
          finish(true, nested.need == need_cycle ? &nested : nullptr);
        } else if (nested.length > max_ - r.length) {
          finish(true);
        } else {
          r.length += nested.length;
        }
        continue;
      }
      Scanner scanner(r.value, r.offset);
      const Item item = scanner.next();
      r.offset = scanner.offset();
      switch (item.kind) {
        case ItemKind::end:
          finish(false);
          break;
        case ItemKind::syntax_error:
          finish(true);
          break;
        case ItemKind::text:
          if (item.text.size() > max_ - r.length) {
            finish(true);
          } else {
            r.length += item.text.size();
          }
          break;
        case ItemKind::reference: {
          const std::string_view reached = xform(item.text);
          // One search, which leaves an empty entry for a missing name: it means nothing to
          // the memo, and the name is looked up again wherever it is read.
          Need* node = &remember(reached).needs;
          if (node->state == Need::State::visiting) {
            finish(true, node);
            break;
          }
          if (node->state == Need::State::known) {
            handed = node;
            break;
          }
          const CompactText* next = lookup(reached);
          if (!next) {
            r.need = std::max(r.need, 1);
            finish(true);
            break;
          }
          node->state = Need::State::visiting;
          readings.push_back(Reading{node, *next, 0, 0, 0});  // `r` may dangle
          break;
        }
      }
    }
    return root;
  }

  // The names along the links from `start` (need_cycle) before one repeats, each link
  // followed once over all calls.
  static std::size_t distinct_from(Need* start) {
    std::vector<Need*> walk;
    Need* at = start;
    while (at->distinct == 0 && at->walk_place == 0) {
      walk.push_back(at);
      at->walk_place = walk.size();
      at = at->next;
    }
    std::size_t below = walk.size();
    std::size_t count = at->distinct;
    if (count == 0) {
      // The walk closed a loop at `at`: each name on it sees the loop's names.
      const std::size_t loop_start = at->walk_place - 1;
      count = walk.size() - loop_start;
      for (std::size_t i = loop_start; i < walk.size(); ++i) walk[i]->distinct = count;
      below = loop_start;
    }
    while (below-- > 0) walk[below]->distinct = ++count;
    for (Need* node : walk) node->walk_place = 0;
    return start->distinct;
  }

  // Whether `length` more bytes keep the running frame's own text within the bound.
  bool fits(const Frame& frame, std::size_t length) const noexcept {
    return length <= max_ - (size_ - frame.begin);
  }

  // Appends to the output, or only counts once the texts being built hold more than the
  // bound together (the read is then sure to fail).
  void grow(const char* data, std::size_t length) {
    if (!counting_ && length > max_ - size_) counting_ = true;
    if (!counting_) out_.append(data, length);
    size_ += length;
  }

  void copy(const MemoEntry& entry) {
    if (counting_ || entry.length > max_ - size_) {
      counting_ = true;
      size_ += entry.length;
      return;
    }
    if (shared_) {
      grow(store_.data() + entry.begin, entry.length);
    } else {
      // Reserve first so the copy reads from the buffer it is written into safely.
      out_.reserve(out_.size() + entry.length);
      grow(out_.data() + entry.begin, entry.length);
    }
  }

  // Ends the read with the failure. A shared memo remembers what it tells about each value
  // on the chain: running out of depth, that its depth is too little; a cycle, that it
  // fails so at any depth; any other failure, that the value fails so from its need on. A
  // syntax error in the innermost value names it as the reference wrote it, so that one is
  // not remembered for the name.
  CPResult<Text> fail(Text message, Cause cause, CPFactsRef facts = {}) {
    built_ += out_.size();
    if (cause == Cause::depth && shared_ && !analyse_) {
      depth_work_ += stack_.size();
      analyse_ = depth_work_ > reachable_;
    }
    if (shared_) {
      int need = 0;
      for (std::size_t i = stack_.size(); i-- > 0;) {
        Frame& frame = stack_[i];
        MemoEntry& entry = *frame.entry;
        entry.on_path = false;
        if (cause == Cause::depth) {
          if (entry.known == Known::nothing) {
            entry.known = Known::too_shallow;
            entry.shallow = frame.depth;
          } else if (entry.known == Known::too_shallow) {
            entry.shallow = std::max(entry.shallow, frame.depth);
          }
          continue;
        }
        need = cause == Cause::cycle ? 0 : std::max(frame.need, need) + 1;
        if (cause == Cause::syntax && i + 1 == stack_.size()) continue;
        if (entry.known == Known::text) continue;  // cannot happen: its outcome is known
        entry.known = Known::failure;
        entry.need = need;
        entry.names_section = cause == Cause::syntax || cause == Cause::sectioned;
        entry.message = message;
        entry.facts = facts;
      }
    }
    stack_.clear();
    return interpolation_failure(std::move(message), std::move(facts));
  }

  // The facts of a failure: the chain of values on the stack, each at the reference it
  // was reading, the last one at byte `at` of its value.
  static std::size_t offset_in(const Frame& frame, std::string_view piece) noexcept {
    return static_cast<std::size_t>(piece.data() - frame.value.data());
  }
  // A reference's name is a view into the value that holds it, after its "%(".
  static std::size_t reference_offset(const Frame& frame, std::string_view name) noexcept {
    return offset_in(frame, name) - 2;
  }
  // Of a chain longer than twice chain_kept_each_end, only the two ends are kept, so that
  // the facts of one failure cost the same at any depth. The names they hold past a small
  // allowance count as work the read did, toward the bounds of interpolate_all: long
  // names cannot make the failures of a file hold much more than the file.
  CPErrorFacts chain_facts(CPErrorCause cause, std::size_t at) const {
    CPErrorFacts facts{cause};
    facts.section = section_;
    facts.option = stack_.front().written_name;
    const std::size_t n = stack_.size();
    facts.chain_omitted = n > 2 * chain_kept_each_end ? n - 2 * chain_kept_each_end : 0;
    facts.chain.reserve(n - facts.chain_omitted);
    std::size_t bytes = facts.section.size() + facts.option.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (facts.chain_omitted != 0 && i == chain_kept_each_end) i += facts.chain_omitted;
      const Frame& frame = stack_[i];
      const std::size_t offset = i + 1 < n ? reference_offset(frame, stack_[i + 1].written_name) : at;
      CPValueSpot& spot = facts.chain.emplace_back(
          CPValueSpot{Text(section_), Text(frame.written_name),
                      position_at(source_name(section_, frame.written_name), frame.value, offset)});
      bytes += spot.section.size() + spot.option.size() + spot.in_value.source.size();
    }
    if (bytes > facts_allowance) facts_built_ += bytes - facts_allowance;
    return facts;
  }
  CPFactsRef reference_facts(CPErrorCause cause, std::size_t at, std::string_view reference) const {
    CPErrorFacts facts = chain_facts(cause, at);
    facts.reference = reference;
    return CPFactsRef::make(std::move(facts));
  }
  CPFactsRef bound_facts(std::size_t at) const {
    CPErrorFacts facts = chain_facts(CPErrorCause::interpolation_bound, at);
    facts.bound = max_;
    return CPFactsRef::make(std::move(facts));
  }
  // The requested option itself failed before its value was scanned.
  CPErrorFacts top_facts_value(std::string_view option, CPErrorCause cause) const {
    CPErrorFacts facts{cause};
    facts.section = section_;
    facts.option = option;
    facts.chain.push_back(
        CPValueSpot{Text(section_), Text(option), CPPosition{source_name(section_, option), 1, 1}});
    return facts;
  }
  CPFactsRef top_facts(std::string_view option, CPErrorCause cause) const {
    return CPFactsRef::make(top_facts_value(option, cause));
  }

  const ConfigParser& cp_;
  std::string_view section_;
  std::size_t max_;
  bool shared_;
  NameTransform xform_;
  // For independent(), which runs while a name from xform_ is in use; made when first needed.
  std::optional<NameTransform> scan_xform_;
  Expander* defaults_;
  const CPOptionMap* own_ = nullptr;             // the section's own options
  const CPOptionMap* default_values_ = nullptr;  // with defaults_: DEFAULT's
  std::unordered_map<Text, MemoEntry, NameHash, std::equal_to<>> memo_;
  std::unordered_map<Text, bool, NameHash, std::equal_to<>> independent_;
  std::vector<Frame> stack_;
  Text out_;                             // the current read's output
  std::size_t size_ = 0;                 // its length, counted on once counting_
  bool counting_ = false;                // the texts being built hold more than the bound together
  Text store_;                           // shared: the bytes of the remembered texts
  Text last_;                            // the text outcome() last built
  std::size_t built_ = 0;                // the bytes the reads built
  mutable std::size_t facts_built_ = 0;  // and the bytes of the failures' facts they made
  // Fact 6: what each name needs is worked out once the reads have spent more on running
  // out of depth than working it out for every name would cost.
  std::optional<NameTransform> need_xform_;  // for needs_of(), which runs while xform_'s name is in use
  std::size_t reachable_ = 0;                // the options a reference can name
  std::size_t depth_work_ = 0;               // the frames of the reads that ran out of depth
  bool analyse_ = false;
};

Text total_exceeded(std::size_t max_total_bytes) {
  Text message = "interpolation results exceed ";
  message += std::to_string(max_total_bytes);
  message += " bytes in total";
  return message;
}

// What the reads of one call have built: the results they give, held within the total
// bound, and the bytes they built besides (what failed reads built before failing, and
// what another section's expander built for them), held within the total bound or the
// per-value bound, whichever is larger, since one failing read may build that much.
struct Spent {
  std::size_t kept = 0;
  std::size_t dropped = 0;
  std::size_t max_dropped = 0;
};

// Reads every option of the section with the expander, charging what each read builds
// against the total bound; `also` is the expander of DEFAULT whose work the reads may
// call on. Gives false as soon as either charge would pass the bound.
bool expand_options(Expander& expander, Expander* also, const CPOptionMap& options,
                    std::size_t max_total_bytes, Spent& spent, int depth, CPExpandedSection& results) {
  results.reserve(options.size());
  auto built = [&] { return expander.built() + (also ? also->built() : 0); };
  for (const auto& [name, value] : options) {
    const std::size_t before = built();
    CPResult<Text> result = expander.read(depth, name);
    const std::size_t kept = result ? result->size() : 0;
    const std::size_t dropped = built() - before - kept;
    if (kept > max_total_bytes - spent.kept || dropped > spent.max_dropped - spent.dropped) return false;
    spent.kept += kept;
    spent.dropped += dropped;
    results.emplace_back(name, std::move(result));
  }
  return true;
}

}  // namespace

namespace {

// interpolate_all's failure past its total bound, with the section it was expanding.
CPErrorInfo total_failure(std::size_t max_total_bytes, std::string_view section) {
  CPErrorFacts facts{CPErrorCause::interpolation_total_bound};
  facts.section = section;
  facts.bound = max_total_bytes;
  return CPErrorInfo{InterpolationError(total_exceeded(max_total_bytes)), Text(locations::interpolate_all),
                     CPFactsRef::make(std::move(facts))};
}

}  // namespace

CPResult<Text> interpolate(int depth, std::size_t max_bytes, const ConfigParser& cp, std::string_view section,
                           std::string_view option) {
  return Expander(cp, section, max_bytes, false).read(depth, option);
}

CPResult<CPExpandedSection> interpolate_section(int depth, std::size_t max_bytes, std::size_t max_total_bytes,
                                                const ConfigParser& cp, std::string_view section) {
  const CPOptionMap* options = cp.content.find(section);
  if (!options) return Failure{CPErrorInfo{NoSection(Text(section)), Text(locations::interpolate_all)}};
  CPExpandedSection results;
  Expander expander(cp, section, max_bytes, true);
  Spent spent{0, 0, std::max(max_bytes, max_total_bytes)};
  if (!expand_options(expander, nullptr, *options, max_total_bytes, spent, depth, results)) {
    return Failure{total_failure(max_total_bytes, section)};
  }
  return results;
}

CPResult<std::vector<std::pair<Text, CPExpandedSection>>> interpolate_sections(int depth,
                                                                               std::size_t max_bytes,
                                                                               std::size_t max_total_bytes,
                                                                               const ConfigParser& cp) {
  std::vector<std::pair<Text, CPExpandedSection>> sections;
  sections.reserve(cp.content.size());
  const bool share = cp.usedefault && cp.content.find(default_section) != nullptr;
  Expander defaults(cp, default_section, max_bytes, true);
  Spent spent{0, 0, std::max(max_bytes, max_total_bytes)};
  for (const auto& [section, options] : cp.content) {
    CPExpandedSection results;
    bool within;
    if (section == default_section) {
      within = expand_options(defaults, nullptr, options, max_total_bytes, spent, depth, results);
    } else {
      Expander expander(cp, section, max_bytes, true, share ? &defaults : nullptr);
      within = expand_options(expander, share ? &defaults : nullptr, options, max_total_bytes, spent, depth,
                              results);
    }
    if (!within) {
      return Failure{total_failure(max_total_bytes, section)};
    }
    sections.emplace_back(section, std::move(results));
  }
  return sections;
}

}  // namespace detail

bool is_interpolation_bound_error(const CPErrorInfo& error) noexcept {
  return error.facts && error.facts->cause == CPErrorCause::interpolation_bound;
}

}  // namespace varnelle
