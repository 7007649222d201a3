// The varnelle tool's rendering of the changes between two configurations.
// SPDX-License-Identifier: MIT
#include "changes.hpp"

#include <string_view>

#include "output.hpp"

namespace varnelle_cli {

using varnelle::CPChange;
using varnelle::CPChangeKind;

namespace {

// The returned views point at string literals, so they never dangle. These words become the "kind"
// values in the JSON, so changing one changes the output format.
std::string_view kind_name(CPChangeKind kind) {
  switch (kind) {
    case CPChangeKind::SectionAdded:
      return "section_added";
    case CPChangeKind::SectionRemoved:
      return "section_removed";
    case CPChangeKind::OptionAdded:
      return "option_added";
    case CPChangeKind::OptionRemoved:
      return "option_removed";
    case CPChangeKind::OptionChanged:
      return "option_changed";
  }
  // Reached only by a value that matches none of the cases above.
  return "change";
}

bool is_section_change(const CPChange& c) {
  return c.kind == CPChangeKind::SectionAdded || c.kind == CPChangeKind::SectionRemoved;
}

bool is_addition(const CPChange& c) {
  return c.kind == CPChangeKind::SectionAdded || c.kind == CPChangeKind::OptionAdded;
}

}  // namespace

// `origins` runs parallel to `changes`: entry i describes change i. When it is null or shorter,
// the remaining lines simply end without an origin.
std::string changes_as_lines(const std::vector<CPChange>& changes, const std::vector<ChangeOrigin>* origins) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CPChange& c = changes[i];
    // OptionChanged has to be tested first: is_addition() is false for it, so it would otherwise
    // be marked '-' like a removal.
    out += c.kind == CPChangeKind::OptionChanged ? '~' : is_addition(c) ? '+' : '-';
    out += " [";
    out += display_name(c.section);
    out += ']';
    if (!is_section_change(c)) {
      out += ' ';
      out += display_name(c.option);
      if (c.kind == CPChangeKind::OptionChanged) {
        out += ": ";
        out += varnelle::quoted(c.old_value.value_or(""));
        out += " -> ";
        out += varnelle::quoted(c.new_value.value_or(""));
      } else {
        out += " = ";
        // An addition shows its new value and a removal its old one. A missing value prints like
        // an empty one here, whereas the JSON leaves its key out.
        out +=
            varnelle::quoted((c.kind == CPChangeKind::OptionAdded ? c.new_value : c.old_value).value_or(""));
      }
    }
    if (origins && i < origins->size()) {
      const ChangeOrigin& o = (*origins)[i];
      // For OptionChanged this picks the old side, but the branch below prints both sides instead,
      // even if one is empty.
      const std::string& one_side = is_addition(c) ? o.new_side : o.old_side;
      if (c.kind == CPChangeKind::OptionChanged) {
        out += "  (" + o.old_side + " -> " + o.new_side + ")";
      } else if (!one_side.empty()) {
        out += "  (" + one_side + ")";
      }
    }
    out += '\n';
  }
  return out;
}

std::string changes_as_json(const std::vector<CPChange>& changes, const std::vector<ChangeOrigin>* origins) {
  std::string out = "{\"changes\": [";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CPChange& c = changes[i];
    // The comma goes before each entry except the first, so none trails the last one.
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"kind\": \"";
    out += kind_name(c.kind);
    out += "\", \"section\": ";
    append_json_string(out, c.section);
    if (!is_section_change(c)) {
      out += ", \"option\": ";
      append_json_string(out, c.option);
    }
    // Presence decides, not the kind: an option set to an empty string still gets its key.
    if (c.old_value) {
      out += ", \"old\": ";
      append_json_string(out, *c.old_value);
    }
    if (c.new_value) {
      out += ", \"new\": ";
      append_json_string(out, *c.new_value);
    }
    if (origins && i < origins->size()) {
      const ChangeOrigin& o = (*origins)[i];
      if (!o.old_side.empty()) {
        out += ", \"old_origin\": ";
        append_json_string(out, o.old_side);
      }
      if (!o.new_side.empty()) {
        out += ", \"new_origin\": ";
        append_json_string(out, o.new_side);
      }
    }
    out += '}';
  }
  // With no changes the array closes on the same line, giving {"changes": []}.
  out += changes.empty() ? "]}\n" : "\n]}\n";
  return out;
}

}  // namespace varnelle_cli
