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

/// A block that a later block of the same section replaced while defining options the
/// later one lacks (loading drops them).
struct ReplacedRun {
  std::size_t block;  ///< the replaced block, an index into the blocks
  std::size_t kept;   ///< the block the section holds: the last one of that name
  /// The first definition in the replaced block of each option (through the optionxform)
  /// the kept block does not define, in text order: pointers into the blocks, never empty.
  std::vector<const BlockOption*> dropped;
};

/// The replaced blocks of `blocks` (scan_blocks' result, with every section collected), in
/// text order; a block whose options all come back in the kept block is not listed.
/// O(number of definitions), expected.
std::vector<ReplacedRun> replaced_runs(const std::vector<Block>& blocks);

}  // namespace varnelle::detail
