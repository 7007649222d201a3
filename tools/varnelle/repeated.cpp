// The varnelle tool on repeated sections and the notes of a stack.
// SPDX-License-Identifier: MIT
#include "repeated.hpp"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <varnelle/document.hpp>

#include <varnelle/origin.hpp>

#include "command_support.hpp"
#include "diagnostics.hpp"

namespace varnelle_cli {

using namespace varnelle;

namespace {

void add_replaced(const Layer& layer, std::string& out) {
  for (const LayerReplacedBlock& r : layer.replaced_sections()) {
    std::string line = to_string(r.replaced_by) + ": [" + r.section + "] replaces the block at " +
                       to_string(r.block) + ", dropping ";
    for (std::size_t i = 0; i < r.dropped.size(); ++i) {
      if (i != 0) line += ", ";
      line += r.dropped[i];
    }
    line += " (--merge-sections merges the blocks)";
    out += "varnelle: warning: " + safe_message(line) + "\n";
  }
}

}  // namespace

// Whether the text may hold a block that a later one replaces: a header name seen twice, or
// a DEFAULT header (which replaces the options before the first header). Read from the
// text's blocks, so that a file without a repeated header is never parsed a second time (as
// Layer::document() would). A text that does not read counts as repeating: the whole read
// then reports what is wrong.
bool may_repeat_sections(std::string_view text) {
  const std::optional<std::vector<TextBlock> > blocks = text_blocks(text);
  if (!blocks) return true;
  std::unordered_set<std::string_view> seen;
  for (const TextBlock& block : *blocks) {
    const bool header = without_bom(block.text).starts_with('[');
    if (!header) continue;  // the options before the first header
    if (block.section == default_section || !seen.insert(block.section).second) return true;
  }
  return false;
}

std::string stack_warnings(const Layers& stack, bool repeated, bool environment) {
  std::string out;
  if (repeated) {
    for (const Layer& layer : stack.layers()) add_replaced(layer, out);
  }
  if (environment) {
    for (const LayerNote& w : stack.warnings()) out += "varnelle: warning: " + safe_message(w.message) + "\n";
    for (const LayerNote& n : stack.notes()) out += "varnelle: note: " + safe_message(n.message) + "\n";
  }
  return out;
}

Outcome run_get_all(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const std::string& option = input.operands[1];
  const std::vector<StackDefinition> all = input.stack->all_definitions(section, option);
  Outcome o;
  // Each value converted as get converts one, through a parser that holds it alone under
  // the asked names, so that a failure names them as get's does.
  const auto print = [&](const Origin& from, const Text& value) -> std::optional<Outcome> {
    Text shown_value = value;
    if (!inv.type.empty()) {
      CPResult<ConfigParser> holder =
          section == default_section ? CPResult<ConfigParser>(emptyCP()) : add_section(emptyCP(), section);
      if (holder) holder = set(*holder, section, option, value);
      CPResult<Text> typed = holder ? typed_get(*holder, inv.type, section, option)
                                    : typed_get(set(emptyCP(), default_section, "value", value).value(),
                                                inv.type, default_section, "value");
      if (!typed) return describe(to_string(from), typed.error(), section, option);
      shown_value = std::move(*typed);
    }
    if (inv.has(opt_show_origin)) o.out += to_string(from) + "\t";
    o.out += shown_value + "\n";
    return std::nullopt;
  };
  if (all.empty()) {
    if (!inv.has(opt_default)) {
      return fail(exit_not_found, shown(input.name) + ": option " + shown_name(option) +
                                      " not found in section " + shown_name(section));
    }
    if (auto failed = print(Origin::declared_default(), inv.default_text)) return *failed;
    return o;
  }
  for (const StackDefinition& d : all) {
    if (auto failed = print(d.origin, d.value)) return *failed;
  }
  return o;
}

}  // namespace varnelle_cli
