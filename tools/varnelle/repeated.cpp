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

// Calls each(number, line) for every line of `text` (its byte-order mark left out), lines
// ending at LF, CR LF or a lone CR and numbered from 1 as positions number them, until it
// returns false. One pass: the next CR is looked for only once the walk passes the last one.
template <class Each>
void for_each_line(std::string_view text, Each each) {
  text = without_bom(text);
  std::size_t at = 0, next_cr = text.find('\r');
  for (int number = 1; at < text.size(); ++number) {
    if (next_cr != std::string_view::npos && next_cr < at) next_cr = text.find('\r', at);
    const std::size_t eol = std::min({text.find('\n', at), next_cr, text.size()});
    if (!each(number, text.substr(at, eol - at))) return;
    at = eol + 1;
    if (eol < text.size() && text[eol] == '\r' && at < text.size() && text[at] == '\n') ++at;
  }
}

// A header line's name, trimmed, or nullopt for a line that is no header.
std::optional<std::string_view> header_name(std::string_view line) {
  if (line.empty() || line[0] != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trim_blanks(line.substr(1, close - 1));
}

}  // namespace

// Whether the text may hold a block that a later one replaces: a header name seen twice, or
// a DEFAULT header (which replaces the options before the first header). One pass over the
// lines, so that a file without a repeated header is never parsed a second time (as
// Layer::document() would). Names are compared trimmed: a false alarm costs only that parse.
bool may_repeat_sections(std::string_view text) {
  std::unordered_set<std::string_view> seen;
  bool repeats = false;
  for_each_line(text, [&](int, std::string_view line) {
    const std::optional<std::string_view> name = header_name(line);
    if (name) repeats = *name == default_section || !seen.insert(*name).second;
    return !repeats;
  });
  return repeats;
}

namespace {

// The options of the replaced blocks as written (the library names them through the
// optionxform): (header line of the block, key) -> the first spelling in that block, for
// the blocks whose header lines are `blocks`. Leading options (before any header) are keyed
// by the line of the first of them, as ReplacedBlock::block places them. An option line
// starts with neither a blank, a comment character nor "["; its name runs to the first ":"
// or "=".
std::map<std::pair<int, Text>, Text, std::less<>> written_names(std::string_view text,
                                                                const CPOptionXform& optionxform,
                                                                const std::vector<int>& blocks) {
  std::map<std::pair<int, Text>, Text, std::less<>> out;
  int block = 0;
  bool wanted = false;
  for_each_line(text, [&](int number, std::string_view line) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == ';') return true;
    if (line[0] == '[' || block == 0) {
      block = number;
      wanted = std::find(blocks.begin(), blocks.end(), number) != blocks.end();
      if (line[0] == '[') return true;
    }
    if (!wanted) return true;
    const std::string_view name = trim_blanks(line.substr(0, line.find_first_of(":=")));
    out.try_emplace({block, transform_option_name(optionxform, name)}, Text(name));
    return true;
  });
  return out;
}

void add_replaced(const Layer& layer, std::string& out) {
  if (layer.read_options().merge_sections) return;
  const Text* text = layer.text();
  if (!text || !may_repeat_sections(*text)) return;
  const std::optional<Document> doc = layer.document();
  if (!doc) return;
  const std::vector<ReplacedBlock> replaced = doc->replaced_sections();
  if (replaced.empty()) return;
  std::vector<int> blocks;
  for (const ReplacedBlock& r : replaced) blocks.push_back(r.block.line);
  const auto names = written_names(*text, doc->parser().optionxform, blocks);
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
