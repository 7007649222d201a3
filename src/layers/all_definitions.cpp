// Every definition of an option across the layers of a stack and the blocks of their texts.
// SPDX-License-Identifier: MIT
#include <varnelle/layers.hpp>
#include <varnelle/origin.hpp>
#include <varnelle/text.hpp>

#include "blocks.hpp"

namespace varnelle {

std::vector<StackDefinition> Layers::all_definitions(std::string_view section,
                                                     std::string_view option) const {
  const Text key = transform_option_name(settings().optionxform, option);
  std::vector<StackDefinition> out;
  std::optional<std::vector<ValueOrigin>> of_values;  // definitions(), asked once
  const std::span<const Layer> stack = layers();
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const Layer& layer = stack[i];
    if (!layer.parser().content.contains(section)) continue;
    const Text* text = layer.text();
    if (!text) {
      if (!of_values) of_values = definitions(section, option);
      for (const ValueOrigin& d : *of_values) {
        if (d.layer != i || d.via_default) continue;
        out.push_back(StackDefinition{i, d.section, d.option, d.value, d.origin, false, false});
      }
      if (!out.empty() && out.back().layer == i) out.back().kept = true;
      continue;
    }
    const std::vector<detail::Block> blocks =
        detail::scan_blocks(without_bom(*text), layer.parser().optionxform, section);
    const bool merged = layer.read_options().merge_sections;
    std::optional<std::size_t> kept_block;
    for (std::size_t b = 0; b < blocks.size(); ++b)
      if (blocks[b].section == section) kept_block = b;
    std::optional<std::size_t> kept;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      for (const detail::BlockOption& o : blocks[b].options) {
        if (o.key != key) continue;
        if (merged || b == kept_block) kept = out.size();
        out.push_back(StackDefinition{i, Text(section), Text(o.name), o.value,
                                      layer.origin_at(o.line, o.value_column), false, false});
      }
    }
    if (kept) out[*kept].kept = true;
  }
  for (std::size_t k = out.size(); k-- > 0;) {
    if (out[k].kept) {
      out[k].winner = true;
      break;
    }
  }
  return out;
}

}  // namespace varnelle
