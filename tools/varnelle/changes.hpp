// The varnelle tool's rendering of the changes between two configurations.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include <varnelle/varnelle.hpp>

namespace varnelle_cli {

/// Where each side of a change is defined, as "FILE:LINE"; empty for a side that has none.
struct ChangeOrigin {
  std::string old_side;
  std::string new_side;
};

/// One line per change: "+ [section]", "- [section]", "+ [section] option = VALUE",
/// "- [section] option = VALUE", "~ [section] option: OLD -> NEW", values as
/// varnelle::quoted writes them. With origins (one per change), each line ends with
/// "  (FILE:LINE)", or "  (OLD_FILE:LINE -> NEW_FILE:LINE)" for a changed option.
std::string changes_as_lines(const std::vector<varnelle::CPChange>& changes,
                             const std::vector<ChangeOrigin>* origins = nullptr);

/// {"changes": [...]} with one object per change on its own line: "kind" (section_added,
/// section_removed, option_added, option_removed, option_changed), "section", then
/// "option", "old", "new", "old_origin", "new_origin" where they apply.
std::string changes_as_json(const std::vector<varnelle::CPChange>& changes,
                            const std::vector<ChangeOrigin>* origins = nullptr);

}  // namespace varnelle_cli
