// The varnelle tool on repeated sections and the notes of a stack.
// SPDX-License-Identifier: MIT
#include "repeated.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/origin.hpp>
#include <varnelle/text.hpp>

#include "command_support.hpp"
#include "diagnostics.hpp"

namespace varnelle_cli {

using namespace varnelle;

namespace {

// The options of the replaced blocks as written (the library names them through the
// optionxform): (header line of the block, key) -> the first spelling in that block.
// Leading options (before any header) are keyed by the line of the first of them, as
// ReplacedBlock::block places them.
std::map<std::pair<int, Text>, Text, std::less<>> written_names(const Document& doc) {
  std::map<std::pair<int, Text>, Text, std::less<>> out;
  int block_line = 0;
  for (const DocumentEntry& e : doc.entries()) {
    if (e.kind == DocumentEntry::Kind::section) {
      block_line = e.position.line;
    } else if (e.kind == DocumentEntry::Kind::option) {
      if (block_line == 0) block_line = e.position.line;
      out.try_emplace({block_line, transform_option_name(doc.parser().optionxform, e.name)}, e.name);
    }
  }
  return out;
}

// Whether the text may hold a block that a later one replaces: a header name seen twice, or
// a DEFAULT header (which replaces the options before the first header). One pass over the
// line starts, so that a file without a repeated header is never parsed a second time (as
// Layer::document() would). Names are compared trimmed: a false alarm costs only that parse.
bool may_repeat_sections(std::string_view text) {
  text = without_bom(text);
  // Lines end at LF, CR LF or a lone CR; without any CR, a line ends at its LF alone.
  const char line_end = text.find('\r') == std::string_view::npos ? '\n' : '\r';
  const auto end_of_line = [&](std::size_t from) {
    const std::size_t lf = text.find('\n', from);
    return line_end == '\n' ? lf : std::min(lf, text.find('\r', from));
  };
  std::unordered_set<std::string_view> seen;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = std::min(end_of_line(at), text.size());
    if (text[at] == '[') {
      const std::string_view line = text.substr(at + 1, eol - at - 1);
      if (const std::size_t close = line.find(']'); close != std::string_view::npos) {
        const std::string_view name = trim_blanks(line.substr(0, close));
        if (name == default_section || !seen.insert(name).second) return true;
      }
    }
    at = eol + 1;
  }
  return false;
}

void add_replaced(const Layer& layer, std::string& out) {
  if (layer.read_options().merge_sections) return;
  const Text* text = layer.text();
  if (!text || !may_repeat_sections(*text)) return;
  const std::optional<Document> doc = layer.document();
  if (!doc) return;
  const std::vector<ReplacedBlock> replaced = doc->replaced_sections();
  if (replaced.empty()) return;
  const auto names = written_names(*doc);
  for (const ReplacedBlock& r : replaced) {
    std::string line = to_string(layer.origin_at(r.replaced_by.line, r.replaced_by.column)) + ": [" +
                       r.section + "] replaces the block at " +
                       to_string(layer.origin_at(r.block.line, r.block.column)) + ", dropping ";
    for (std::size_t i = 0; i < r.dropped.size(); ++i) {
      if (i != 0) line += ", ";
      const auto at = names.find(std::pair(r.block.line, r.dropped[i]));
      line += at == names.end() ? r.dropped[i] : at->second;
    }
    line += " (--merge-sections merges the blocks)";
    out += "varnelle: warning: " + safe_message(line) + "\n";
  }
}

}  // namespace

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
