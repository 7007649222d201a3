// The varnelle tool's rendering of the changes between two configurations.
// SPDX-License-Identifier: MIT
#include "changes.hpp"

#include <string_view>

#include "output.hpp"

namespace varnelle_cli {

using varnelle::CPChange;
using varnelle::CPChangeKind;

namespace {

bool is_section_change(const CPChange& c) {
  return c.kind == CPChangeKind::SectionAdded || c.kind == CPChangeKind::SectionRemoved;
}

bool is_addition(const CPChange& c) {
  return c.kind == CPChangeKind::SectionAdded || c.kind == CPChangeKind::OptionAdded;
}

}  // namespace

std::string changes_as_lines(const std::vector<CPChange>& changes, const std::vector<ChangeOrigin>* origins) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CPChange& c = changes[i];
    out += varnelle::to_string(c);
    if (origins && i < origins->size()) {
      const ChangeOrigin& o = (*origins)[i];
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
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"kind\": \"";
    out += varnelle::to_string(c.kind);
    out += "\", \"section\": ";
    append_json_string(out, c.section);
    if (!is_section_change(c)) {
      out += ", \"option\": ";
      append_json_string(out, c.option);
    }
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
  out += changes.empty() ? "]}\n" : "\n]}\n";
  return out;
}

}  // namespace varnelle_cli
