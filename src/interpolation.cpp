// The interpolation grammar and the expansion engine behind interpolatingAccess.
// SPDX-License-Identifier: MIT
#include <varnelle/parser.hpp>
#include <varnelle/varnelle.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "detail.hpp"
#include "utf8.hpp"

namespace varnelle {

namespace {

constexpr std::string_view depth_exceeded = "maximum interpolation depth exceeded";
constexpr std::string_view interpolation_location = "interpolatingAccess";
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
                      item.at_end ? Text(END_OF_INPUT) : character_at(value, item.error_offset),
                      {item.expected_is_literal ? varnelle::quoted(item.expected) : Text(item.expected)},
                      {}};
  return error;
}

Text unresolvable(std::string_view name) {
  Text message = "unresolvable interpolation reference to \"";
  message += name;
  message += '"';
  return message;
}

CPResult<Text> interpolation_failure(Text message) {
  return Failure{CPErrorInfo{InterpolationError(std::move(message)), Text(interpolation_location)}};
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
// each reference with one less depth, stop at the first failure); three facts keep it
// fast without changing a result:
//
// 1. The first failure anywhere ends the whole read, with a message fixed at the point of
//    failure: nothing catches an error on its way out. So the engine returns as soon as
//    one occurs, and only successful expansions are ever remembered.
//
// 2. Within one read, the expansion of a name depends on the remaining depth d only
//    through whether d suffices. If an expansion succeeds at all, there is a least limit
//    `need` at which it does (1 for a value without references, else 1 + the largest
//    `need` among its references), it gives the same text at every d >= need, and at
//    d < need it fails with "maximum interpolation depth exceeded": at d = need - 1 the
//    reference with the largest need is read with too little depth, and any reference
//    before it either succeeds or runs out of depth too. (By induction on d: a non-failing
//    outcome at d reads only references whose outcomes at d - 1 did not fail, and those
//    outcomes stay the same at d.) The memo stores, per transformed name, where its text
//    sits in the output and its need: a later occurrence copies the text when its depth
//    suffices, and fails as the recursion would otherwise.
//
// 3. A reference to a name already on the current chain is a cycle, and every read that
//    reaches one fails with "maximum interpolation depth exceeded", whatever the limit:
//    if the cycle's name could succeed with some least limit N, the references along the
//    cycle would each have to succeed with less, down to the name itself with a limit
//    below N. The references read before the cycle on each frame succeeded, and succeed at
//    any larger depth (2.), so nothing else can fail first. The engine therefore stops at
//    the cycle instead of walking it until the limit runs out.
//
// Every expansion appends to one output text in reading order, so the expansion of a name
// is a range of the output: the memo holds offsets, and a long chain costs memory in
// proportion to its result, not to the sum of its partial expansions.

namespace detail {

namespace {

struct MemoEntry {
  bool on_path = true;  // still being expanded: a reference to it is a cycle
  std::size_t begin = 0;
  std::size_t end = 0;
  int need = 0;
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

}  // namespace

CPResult<Text> interpolate(int depth, const ConfigParser& cp, std::string_view section,
                           std::string_view option) {
  if (depth < 1) return interpolation_failure(Text(depth_exceeded));

  NameTransform xform(cp.optionxform);
  const std::string_view top_name = xform(option);
  const Text* top_value = find_option(cp, section, top_name).value;
  if (!top_value) return defdefaulthandler(cp, section, top_name);
  // Most values hold no "%": nothing to expand, nothing to remember.
  if (top_value->find('%') == Text::npos) return *top_value;

  Text out;
  out.reserve(top_value->size());
  std::unordered_map<Text, MemoEntry, NameHash, std::equal_to<>> memo;
  std::vector<Frame> stack;
  {
    MemoEntry* entry = &memo.try_emplace(Text(top_name)).first->second;
    stack.push_back(Frame{option, *top_value, 0, depth, 0, 0, entry});
  }

  for (;;) {
    Frame& frame = stack.back();
    Scanner scanner(frame.value, frame.offset);
    const Item item = scanner.next();
    frame.offset = scanner.offset();
    switch (item.kind) {
      case ItemKind::text:
        out += item.text;
        break;

      case ItemKind::syntax_error:
        return interpolation_failure(
            to_string(syntax_error(source_name(section, frame.written_name), frame.value, item)));

      case ItemKind::end: {
        MemoEntry& done = *frame.entry;
        done.on_path = false;
        done.begin = frame.begin;
        done.end = out.size();
        done.need = frame.need + 1;
        stack.pop_back();
        if (stack.empty()) return out;
        Frame& parent = stack.back();
        parent.need = std::max(parent.need, done.need);
        break;
      }

      case ItemKind::reference: {
        // The nested read gets one less depth and checks it before looking anything up.
        const int nested_depth = frame.depth - 1;
        if (nested_depth < 1) return interpolation_failure(Text(depth_exceeded));
        const std::string_view name = xform(item.text);
        if (auto known = memo.find(name); known != memo.end()) {
          const MemoEntry& entry = known->second;
          if (entry.on_path || nested_depth < entry.need) return interpolation_failure(Text(depth_exceeded));
          // Reserve first so the copy reads from the buffer it is written into safely.
          const std::size_t length = entry.end - entry.begin;
          out.reserve(out.size() + length);
          out.append(out.data() + entry.begin, length);
          frame.need = std::max(frame.need, entry.need);
          break;
        }
        const Text* value = find_option(cp, section, name).value;
        if (!value) return interpolation_failure(unresolvable(item.text));
        MemoEntry* entry = &memo.try_emplace(Text(name)).first->second;
        // `frame` may dangle after the push.
        stack.push_back(Frame{item.text, *value, 0, nested_depth, out.size(), 0, entry});
        break;
      }
    }
  }
}

}  // namespace detail
}  // namespace varnelle
