// The schema's value types: their names, the forms of booleans and lists, and the checks
// of a value against a declared type, range and words.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include "schema_internal.hpp"

namespace varnelle {

using namespace schema_internal;

// ---------------------------------------------------------------------------------------
// Value forms

std::string_view type_name(ValueType type) noexcept {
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

std::optional<bool> parse_boolean(std::string_view text) {
  return detail::boolean_word(text);
}

std::vector<std::string_view> split_list(std::string_view text, char separator) {
  std::vector<std::string_view> items;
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

namespace schema_internal {

Text q(std::string_view text) {
  return varnelle::quoted(text);
}

std::string_view what_type_is(ValueType type) {
  switch (type) {
    case ValueType::boolean:
      return "is not a boolean (1, yes, on, enabled, true, 0, no, off, disabled, false)";
    case ValueType::integer:
      return "is not an integer";
    case ValueType::floating:
      return "is not a number";
    case ValueType::duration:
      return "is not a duration (numbers with units: ns, us, ms, s, m or min, h, d, w, M for months, y; as "
             "30s, "
             "2h30m or 1.5s)";
    case ValueType::size:
      return "is not a size (a whole number of bytes, or a number of K, M, G, T or P: 512K, 1.5G)";
    default:
      return "is not valid";
  }
}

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
        // A number alone (seconds, to systemd) is refused: which unit is meant is not said.
        if (all_digits(v) && v[0] != '-') c.note = "write its unit, as " + q(Text(v) + "s");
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

bool takes_range(ValueType t) noexcept {
  return t == ValueType::integer || t == ValueType::floating || t == ValueType::duration ||
         t == ValueType::size;
}

// Reads one bound in the type's form; false when it does not read.
bool read_bound(ValueType type, std::string_view text, Bounds& b, bool low) {
  switch (type) {
    case ValueType::integer: {
      std::optional<std::int64_t> v = detail::parse_schema_integer(text);
      if (!v) return false;
      (low ? b.int_low : b.int_high) = *v;
      return true;
    }
    case ValueType::floating: {
      std::optional<double> v = detail::parse_schema_floating(text);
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

Diagnostic schema_problem(std::string_view code, Text message, const SectionRule& s, const OptionRule* o,
                          const CPPosition& at) {
  Diagnostic d;
  d.severity = Severity::error;
  d.code = Text(code);
  d.message = std::move(message);
  d.section = s.name;
  if (o) d.option = o->name;
  d.position = at;
  d.origin = Origin::in_text(at.source, at.line, at.column);
  return d;
}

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

}  // namespace schema_internal

}  // namespace varnelle
