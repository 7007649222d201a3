// The walk that finds sections and options given again in a document's entries, shared
// by lint's warnings and validate's duplicate errors.
// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include <varnelle/document.hpp>

namespace varnelle::detail {

/// A section header, or an option within one block, given again.
struct Repeat {
  const DocumentEntry* entry;    // the later header or definition
  const DocumentEntry* earlier;  // the one it repeats, whose block or value is lost
  const DocumentEntry* block;    // for an option: its block's header, null for leading options
};

/// The repeats of `entries` (as Document::entries gives them), in text order; option names
/// compared through `optionxform`. O(entries × log options per block).
std::vector<Repeat> find_repeats(const std::vector<DocumentEntry>& entries, const CPOptionXform& optionxform);

}  // namespace varnelle::detail
