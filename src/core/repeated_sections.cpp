// Repeated sections of a document: the blocks a later block of the same name replaced,
// and every definition of an option across the blocks.
// SPDX-License-Identifier: MIT
#include <varnelle/document.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <varnelle/text.hpp>

#include "blocks.hpp"

namespace varnelle {

std::vector<ReplacedBlock> Document::replaced_sections() const {
  // Loading drops a definition exactly when the text holds more of them than the content
  // does; a text that drops none has nothing to report.
  std::size_t held = 0;
  for (const auto& [name, options] : parser().content) held += options.size();
  if (definition_count() <= held) return {};

  const std::vector<detail::Block> blocks = detail::scan_blocks(without_bom(text()), parser().optionxform);
  std::unordered_map<std::string_view, std::size_t> last;  // section -> index of its kept block
  for (std::size_t i = 0; i < blocks.size(); ++i) last[blocks[i].section] = i;
  std::vector<ReplacedBlock> out;
  std::unordered_map<std::size_t, std::unordered_set<std::string_view>> kept_keys;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const detail::Block& block = blocks[i];
    const std::size_t kept = last[block.section];
    if (kept == i || block.options.empty()) continue;
    auto [keys, fresh] = kept_keys.try_emplace(kept);
    if (fresh)
      for (const detail::BlockOption& o : blocks[kept].options) keys->second.insert(o.key);
    ReplacedBlock replaced{Text(block.section),
                           CPPosition{source(), block.line, 1},
                           CPPosition{source(), blocks[kept].line, 1},
                           {}};
    for (const detail::BlockOption& o : block.options) {
      if (keys->second.contains(o.key)) continue;
      if (std::find(replaced.dropped.begin(), replaced.dropped.end(), o.key) == replaced.dropped.end())
        replaced.dropped.push_back(o.key);
    }
    if (!replaced.dropped.empty()) out.push_back(std::move(replaced));
  }
  return out;
}

std::vector<DocumentDefinition> Document::all_definitions(std::string_view section,
                                                          std::string_view option) const {
  const Text key = transform_option_name(parser().optionxform, option);
  const std::vector<detail::Block> blocks =
      detail::scan_blocks(without_bom(text()), parser().optionxform, section);
  std::vector<DocumentDefinition> out;
  std::optional<std::size_t> kept_block;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].section == section) kept_block = i;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (const detail::BlockOption& o : blocks[i].options) {
      if (o.key != key) continue;
      out.push_back(DocumentDefinition{Text(section), Text(o.name), o.value,
                                       Origin::in_text(source(), o.line, 1), false});
    }
    // The section holds the last definition of its kept block.
    if (i == kept_block && !out.empty() && out.back().origin.position->line >= blocks[i].line)
      out.back().kept = true;
  }
  return out;
}

}  // namespace varnelle
