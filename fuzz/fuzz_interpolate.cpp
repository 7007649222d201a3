// Fuzzes interpolatingAccess over a small parser built from the input, against a direct
// recursive model of the reference rules, and checks that a depth beyond the number of
// names changes nothing; the same read under a small byte bound against the model with
// that bound and against the unbounded result (equal within the bound, the size error
// beyond it); and interpolate_all and interpolate_sections against interpolatingAccess
// value by value.
//
// Input: a depth byte, a flags byte (bits 4 to 6 choose the bound), then fields separated
// by 0x01: the requested option, then name/value pairs (a name starting with "*" goes to
// "DEFAULT", one starting with "+" to a second section "t").
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <varnelle/monadic.hpp>
#include <varnelle/varnelle.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle_fuzz;

namespace {

constexpr std::string_view depth_exceeded = "maximum interpolation depth exceeded";

struct Scan {
  // One item of a value as the reference rules read it.
  enum Kind { plain, percent, reference, bad } kind;
  std::size_t next;       // offset after the item
  std::string_view name;  // reference: the name as written
  std::size_t error_at;   // bad: where reading stopped
  Text expected;          // bad: the one expectation
};

Scan scan(std::string_view v, std::size_t i) {
  const std::size_t n = v.size();
  if (v[i] != '%') return {Scan::plain, i + 1, {}, 0, {}};
  if (i + 1 < n && v[i + 1] == '%') return {Scan::percent, i + 2, {}, 0, {}};
  if (i + 1 == n) return {Scan::bad, n, {}, n, lit("%(")};
  if (v[i + 1] != '(') return {Scan::bad, n, {}, i + 1, lit("%(")};
  const std::size_t start = i + 2;
  if (start == n || v[start] == ')') return {Scan::bad, n, {}, start, "interpolation name"};
  const std::size_t close = v.find(')', start);
  if (close == std::string_view::npos) return {Scan::bad, n, {}, n, "end of interpolation name"};
  if (close + 1 == n || v[close + 1] != 's') return {Scan::bad, n, {}, close + 1, lit(")s")};
  return {Scan::reference, close + 2, v.substr(start, close - start), 0, {}};
}

CPPosition position_in(std::string_view source, std::string_view v, std::size_t offset) {
  CPPosition p{Text(source), 1, 1};
  for (std::size_t i = 0; i < offset;) {
    if (v[i] == '\n' || v[i] == '\r') {
      ++p.line;
      p.column = 1;
      i += (v[i] == '\r' && i + 1 < offset && v[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // One column per code point; a byte that does not start valid UTF-8 is one column.
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(v[i]);
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want > 1 && i + want <= v.size() && valid_utf8(v.substr(i, want))) len = want;
    i += len;
    ++p.column;
  }
  return p;
}

Text character_at(std::string_view v, std::size_t offset) {
  const unsigned char c = static_cast<unsigned char>(v[offset]);
  const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (want > 1 && offset + want <= v.size() && valid_utf8(v.substr(offset, want)))
    return lit(v.substr(offset, want));
  return lit(v.substr(offset, 1));
}

CPResult<Text> interpolation_error(Text message) {
  return Failure{CPErrorInfo{InterpolationError(std::move(message)), "interpolatingAccess"}};
}

CPResult<Text> size_error(std::size_t max_bytes) {
  return interpolation_error("interpolation result exceeds " + std::to_string(max_bytes) + " bytes");
}

// The reference rules, written out directly: recursive, nothing cached.
struct Model {
  const ConfigParser& cp;
  std::string_view section;
  std::size_t max_bytes = SIZE_MAX;  // each text fails as soon as it would pass this

  const CompactText* find(const Text& name) const {
    if (const CPOptionMap* s = cp.content.find(section))
      if (const CompactText* v = s->find(name)) return v;
    if (cp.usedefault)
      if (const CPOptionMap* d = cp.content.find("DEFAULT")) return d->find(name);
    return nullptr;
  }

  CPResult<Text> access(int depth, std::string_view written) const {
    if (depth < 1) return interpolation_error(Text(depth_exceeded));
    const Text name = cp.optionxform(written);
    const CompactText* value = find(name);
    if (!value) {
      const Text location = "get " + formatSO(section, name);
      if (!cp.content.contains(section)) return Failure{CPErrorInfo{NoSection(Text(section)), location}};
      return Failure{CPErrorInfo{NoOption(name), location}};
    }
    const std::string_view v = *value;
    Text out;
    for (std::size_t i = 0; i < v.size();) {
      const Scan s = scan(v, i);
      switch (s.kind) {
        case Scan::plain:
          if (out.size() == max_bytes) return size_error(max_bytes);
          out += v[i];
          break;
        case Scan::percent:
          if (out.size() == max_bytes) return size_error(max_bytes);
          out += '%';
          break;
        case Scan::bad: {
          const Text source = Text(section) + "/" + Text(written);
          const CPSyntaxError e{position_in(source, v, s.error_at),
                                s.error_at == v.size() ? Text("end of input") : character_at(v, s.error_at),
                                {s.expected},
                                {}};
          return interpolation_error(to_string(e));
        }
        case Scan::reference: {
          const CPResult<Text> r = access(depth - 1, s.name);
          if (r) {
            if (r->size() > max_bytes - out.size()) return size_error(max_bytes);
            out += *r;
          } else if (r.error().data.kind == CPErrorKind::InterpolationError) {
            return interpolation_error(r.error().data.text);
          } else {
            return interpolation_error("unresolvable interpolation reference to \"" +
                                       escape_for_terminal(s.name) + "\"");
          }
        }
      }
      i = s.next;
    }
    return out;
  }
};

// Upper bounds, per name and depth, on the length of a successful expansion and on the
// number of lookups a read makes; both saturate at `cap`.
struct Bounds {
  const ConfigParser& cp;
  std::string_view section;
  std::uint64_t cap;
  std::map<std::pair<Text, int>, std::pair<std::uint64_t, std::uint64_t>> memo;

  std::pair<std::uint64_t, std::uint64_t> of(int depth, std::string_view written) {
    if (depth < 1) return {0, 1};
    const Text name = cp.optionxform(written);
    auto key = std::make_pair(name, depth);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    const CompactText* value = Model{cp, section}.find(name);
    std::pair<std::uint64_t, std::uint64_t> b{0, 1};
    if (value) {
      const std::string_view v = *value;
      for (std::size_t i = 0; i < v.size();) {
        const Scan s = scan(v, i);
        if (s.kind == Scan::reference) {
          const auto inner = of(depth - 1, s.name);
          b.first = std::min(cap, b.first + inner.first);
          b.second = std::min(cap, b.second + inner.second);
        } else {
          b.first = std::min(cap, b.first + 1);
        }
        i = s.next;
      }
    }
    memo[key] = b;
    return b;
  }
};

bool allowed_error(const CPErrorInfo& e, const ConfigParser& cp, std::string_view section,
                   std::string_view option, const std::set<Text>& written_names) {
  if (e.data.kind == CPErrorKind::NoSection || e.data.kind == CPErrorKind::NoOption) {
    const Text name = cp.optionxform(option);
    return e.location == "get " + formatSO(section, name) &&
           e.data.text == (e.data.kind == CPErrorKind::NoSection ? Text(section) : name);
  }
  if (e.data.kind != CPErrorKind::InterpolationError || e.location != "interpolatingAccess") return false;
  const Text& m = e.data.text;
  if (m == depth_exceeded) return true;
  if (m.starts_with("interpolation result exceeds ") && m.ends_with(" bytes")) return true;
  constexpr std::string_view unresolvable = "unresolvable interpolation reference to \"";
  if (m.starts_with(unresolvable) && m.ends_with("\"")) {
    // The name as written, its controls escaped.
    const Text name = m.substr(unresolvable.size(), m.size() - unresolvable.size() - 1);
    return std::any_of(written_names.begin(), written_names.end(),
                       [&](const auto& written) { return escape_for_terminal(written) == name; });
  }
  // A syntax error, rendered with a source of the section and an option name.
  return m.starts_with(Text(section) + "/") && m.find(": unexpected ") != Text::npos &&
         m.find("; expected ") != Text::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t depth_byte = data[0], flags = data[1];
  int depth;
  {
    static constexpr int large[] = {-1, 0, 50, 1000, 100000, INT_MAX, INT_MIN, -7};
    depth = depth_byte % 32 < 24 ? depth_byte % 32 - 1 : large[depth_byte % 32 - 24];
  }
  ConfigParser cp = (flags & 1) ? identity_cp() : emptyCP();
  cp.usedefault = !(flags & 2);
  cp = *add_section(cp, "s");
  static constexpr std::string_view sections_asked[] = {"s", "DEFAULT", "nosuch", "s"};
  const std::string_view section = sections_asked[(flags >> 2) & 3];

  Fields fields(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), '\x01');
  const Text option(fields.next());
  std::set<Text> written_names;  // every reference name written in a stored value
  for (int pairs = 0; pairs < 24 && !fields.done(); ++pairs) {
    std::string_view name = fields.next();
    const std::string_view value = fields.next();
    std::string_view target = "s";
    if (name.starts_with('*') || name.starts_with('+')) {
      target = name.starts_with('*') ? "DEFAULT" : "t";
      name.remove_prefix(1);
      if (target == "t" && !cp.content.contains("t")) cp = *add_section(cp, "t");
    }
    cp = *set(cp, target, name, value);
    for (std::size_t i = 0; i < value.size();) {
      const Scan s = scan(value, i);
      if (s.kind == Scan::reference) written_names.insert(Text(s.name));
      i = s.next;
    }
  }
  const Text before = to_string(cp);

  // Beyond one more than the number of names every chain either ends or repeats a name,
  // so a larger limit gives the same result.
  std::set<Text> names;
  for (const auto& [sec, options] : cp.content)
    for (const auto& [name, value] : options) names.insert(name);
  const int enough = static_cast<int>(names.size()) + 1;
  const int effective = depth < 1 ? depth : std::min(depth, enough);

  Bounds sizes{cp, section, 1u << 24, {}};
  const auto [length_bound, lookup_bound] = sizes.of(effective, option);

  // The same read under a small bound: never more than the bound, and the bounded model's
  // result. It runs whatever the fan-out, since the bound caps the work as well as the
  // memory.
  static constexpr std::size_t bounds[] = {SIZE_MAX, 0, 1, 2, 7, 16, 64, 1000};
  const std::size_t max_bytes = bounds[(flags >> 4) & 7];
  const bool huge = length_bound > (1u << 20);
  if (huge && max_bytes == SIZE_MAX) return 0;
  const CPResult<Text> bounded = interpolatingAccess(depth, max_bytes, cp, section, option);
  if (bounded) {
    FUZZ_CHECK(bounded->size() <= max_bytes, "a bounded result stays within the bound", show(bounded));
  } else {
    FUZZ_CHECK(allowed_error(bounded.error(), cp, section, option, written_names),
               "only the documented errors under the bound", show(bounded.error()));
  }
  if (lookup_bound < 200000) {
    const CPResult<Text> expected = Model{cp, section, max_bytes}.access(effective, option);
    FUZZ_CHECK(bounded == expected, "the bounded read agrees with the bounded model",
               "got " + show(bounded) + "\nexpected " + show(expected));
  }
  FUZZ_CHECK(monadic::interpolatingAccess(depth, max_bytes, section, option, cp) == bounded,
             "the bounded chained form agrees");

  // Every value of the section at once, as one read each gives it.
  const auto all = interpolate_all(cp, section, depth, max_bytes);
  // Its documented failures: a missing section, or results (or failed work) that together
  // pass the call's total bound.
  FUZZ_CHECK(
      all ? cp.content.contains(section)
          : !cp.content.contains(section) || cause_of(all.error()) == CPErrorCause::interpolation_total_bound,
      "interpolate_all fails only for a missing section or its total bound",
      all ? Text() : show(all.error()));
  if (all) {
    for (const auto& [name, result] : *all) {
      const CPResult<Text> one = interpolatingAccess(depth, max_bytes, cp, section, name);
      FUZZ_CHECK(result == one, "interpolate_all agrees with interpolatingAccess",
                 Text(section) + "/" + name + ": all " + show(result) + "\none " + show(one));
    }
  }

  // Every section at once, DEFAULT's values shared between them where they can be (under
  // a bound, since other values than the one asked for may fan out).
  if (max_bytes != SIZE_MAX) {
    const auto every = interpolate_sections(cp, depth, max_bytes, SIZE_MAX);
    FUZZ_CHECK(every.has_value() && every->size() == cp.content.size(),
               "interpolate_sections without a total bound gives every section");
    for (const auto& [sec, results] : *every) {
      for (const auto& [name, result] : results) {
        const CPResult<Text> one = interpolatingAccess(depth, max_bytes, cp, sec, name);
        FUZZ_CHECK(result == one, "interpolate_sections agrees with interpolatingAccess",
                   sec + "/" + name + ": every " + show(result) + "\none " + show(one));
      }
    }
  }

  // Reads whose expansion could be huge (references that fan out) are skipped without a
  // bound: the library has to produce every byte of them.
  if (huge) return 0;

  const CPResult<Text> got = interpolatingAccess(depth, cp, section, option);
  if (!got) {
    FUZZ_CHECK(allowed_error(got.error(), cp, section, option, written_names), "only the documented errors",
               show(got.error()));
  }
  if (effective != depth) {
    FUZZ_CHECK(interpolatingAccess(effective, cp, section, option) == got,
               "a limit past the number of names changes nothing",
               show(got) + "\nat " + std::to_string(effective) + ": " +
                   show(interpolatingAccess(effective, cp, section, option)));
  }
  if (lookup_bound < 200000) {
    const CPResult<Text> expected = Model{cp, section}.access(effective, option);
    FUZZ_CHECK(got == expected, "interpolatingAccess agrees with the recursive model",
               "got " + show(got) + "\nexpected " + show(expected));
  }

  // The same read through get with the accessor installed, and through the chained form.
  ConfigParser bound = cp;
  bound.accessfunc = interpolatingAccess(depth);
  FUZZ_CHECK(get(bound, section, option) == got, "get with interpolatingAccess as accessfunc");
  FUZZ_CHECK(monadic::interpolatingAccess(depth, section, option, cp) == got, "the chained form agrees");

  // Within the bound the unbounded text, beyond it the size error.
  if (got) {
    FUZZ_CHECK(bounded == (got->size() <= max_bytes ? got : size_error(max_bytes)),
               "within the bound the unbounded text, beyond it the size error",
               "bounded " + show(bounded) + "\nunbounded length " + std::to_string(got->size()));
  } else if (bounded) {
    FUZZ_CHECK(false, "a read that fails unbounded fails bounded too", "bounded " + show(bounded));
  }
  FUZZ_CHECK(to_string(cp) == before, "reading changes nothing");
  return 0;
}
