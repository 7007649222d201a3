// The blocks of a text: each section header with the options under it, in text order,
// repeated sections and the options loading drops included; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <varnelle/types.hpp>

namespace varnelle::detail {

/// One option definition of a block.
struct BlockOption {
  std::string_view name;  ///< as written, trimmed (a view into the text)
  Text key;               ///< the name through the optionxform
  Text value;             ///< trimmed, continuation lines joined with "\n"
  int line;               ///< the name line
  int value_column;       ///< the column (code points, from 1) where the value starts
};

/// One block: a header and the options up to the next one, or the options before the
/// first header ("DEFAULT", `leading`).
struct Block {
  std::string_view section;  ///< the header's name, trimmed, or "DEFAULT"
  int line;                  ///< the header's line; for leading options, the first one's
  bool leading;
  std::vector<BlockOption> options;
};

/// The blocks of `body` (a text without its byte-order mark that fits the grammar), in
/// text order. With `only`, the options of other sections are not collected (their blocks
/// are listed, empty). O(size of the text).
std::vector<Block> scan_blocks(std::string_view body, const CPOptionXform& xform,
                               std::optional<std::string_view> only = std::nullopt);

}  // namespace varnelle::detail
