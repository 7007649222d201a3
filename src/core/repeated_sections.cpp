// Repeated sections of a document: the blocks a later block of the same name replaced,
// and every definition of an option across the blocks.
// SPDX-License-Identifier: MIT
#include <varnelle/document.hpp>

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
  std::vector<ReplacedBlock> out;
  for (const detail::ReplacedRun& run : detail::replaced_runs(blocks)) {
    ReplacedBlock replaced{Text(blocks[run.block].section),
                           CPPosition{source(), blocks[run.block].line, 1},
                           CPPosition{source(), blocks[run.kept].line, 1},
                           {}};
    replaced.dropped.reserve(run.dropped.size());
    for (const detail::BlockOption* o : run.dropped) replaced.dropped.push_back(o->key);
    out.push_back(std::move(replaced));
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
