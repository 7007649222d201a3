// The analysis values as the language server protocol writes them in JSON, and the
// positions and ranges it reads from requests.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/analysis.hpp"

namespace varnelle::lsp {

/// A Position from {"line": L, "character": C}; nullopt where either is missing or not a
/// non-negative integer.
std::optional<Position> position_from_json(const nlohmann::json& j);
/// A Range from {"start": ..., "end": ...}; nullopt where either is not a position.
std::optional<Range> range_from_json(const nlohmann::json& j);

nlohmann::json to_json(Position p);
nlohmann::json to_json(const Range& r);
nlohmann::json to_json(const Location& l);
nlohmann::json to_json(const Diagnostic& d);
nlohmann::json to_json(const TextEdit& e);
nlohmann::json to_json(const CompletionItem& c);
nlohmann::json to_json(const Hover& h);
nlohmann::json to_json(const Symbol& s);
/// A code action of kind "quickfix" whose edit changes `uri`; `diagnostics` are the
/// analysis's, of which it names the one it mends.
nlohmann::json to_json(const CodeAction& a, const std::string& uri,
                       const std::vector<Diagnostic>& diagnostics);
/// A CompletionList of `items` as JSON text, written directly rather than through a JSON
/// tree (a list may hold every option of a large schema). Without `documentation` each
/// item carries `data` (JSON text) instead, for completionItem/resolve.
std::string completion_list_text(const std::vector<CompletionItem>& items, bool documentation,
                                 const std::string& data);
/// A WorkspaceEdit of `edits` to `uri`.
nlohmann::json workspace_edit(const std::string& uri, const std::vector<TextEdit>& edits);

}  // namespace varnelle::lsp
