// Which schema applies to an open file and which stack it belongs to, from the client's
// initializationOptions or from a project file ".varnelle.ini" found upward from the file.
//
// The project file is written in the format itself, paths relative to its directory:
//
//   [files *.conf]            ; a schema for every file whose path (relative to this
//   schema = service.schema   ; directory) or name matches the pattern
//
//   [stack app]               ; a stack, lowest layer first: its files, then the optional
//   files = base.ini app.ini  ; files, then the drop-in directories (names split at
//   optional = local.ini      ; blanks); a file of the stack is analysed with it
//   dropins = app.d
//   schema = app.schema       ; the schema of every file of the stack
//
// initializationOptions says the same in JSON: {"schemas": [{"pattern", "schema"}],
// "stacks": [{"files", "optional", "dropins", "schema"}]}, paths relative to the root.
// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/analysis.hpp"

namespace varnelle::lsp {

/// The path a "file:" uri names (percent escapes decoded); nullopt for another scheme.
std::optional<std::filesystem::path> path_of_uri(std::string_view uri);
/// The "file://" uri of an absolute path, with the characters a uri cannot hold escaped.
std::string uri_of_path(const std::filesystem::path& path);

/// One rule: a schema for the files a pattern matches, or a stack with its schema.
struct WorkspaceRule {
  std::filesystem::path base;  ///< the directory relative paths and patterns start from
  std::string pattern;         ///< for a schema rule; empty for a stack
  std::filesystem::path schema;
  std::vector<std::filesystem::path> files, optional, dropins;  ///< a stack's layers
  [[nodiscard]] bool is_stack() const { return pattern.empty(); }
};

/// What an open file gets from the workspace, worked out when it is opened or saved.
struct DocumentSetting {
  std::shared_ptr<const Schema> schema;
  /// The stack as the files on disk make it, and the index of this file's layer in it.
  std::optional<Layers> stack;
  std::size_t layer = 0;
  std::vector<std::string> layer_uris;
  /// What went wrong reading the schema or the stack, for the client's log.
  std::vector<std::string> problems;
};

class Workspace {
 public:
  /// The rules of `options` (initializationOptions; null for none), relative to `root`.
  /// Problems in them are kept for problems().
  Workspace(const nlohmann::json& options, std::filesystem::path root);
  /// What applies to the document at `uri`: the rules of initializationOptions when they
  /// say anything of it, else those of the nearest project file above it.
  DocumentSetting setting_for(const std::string& uri);
  /// The Context an analysis of `text` gets: the setting's stack with `text` in place of
  /// its file (the stack as on disk where `text` does not parse).
  static Context context(const DocumentSetting& setting, const std::string& uri, std::string_view text);
  /// Problems found in initializationOptions.
  [[nodiscard]] const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::shared_ptr<const Schema> schema(const std::filesystem::path& path, std::vector<std::string>& problems);
  std::vector<WorkspaceRule> rules_;
  std::vector<std::string> problems_;
  std::mutex mutex_;
  // The last schema read from each file, with the text it was read from: a file read
  // again unchanged gives the same Schema, so that the documents it applies to share one
  // (and its index, built on its first use).
  struct HeldSchema {
    std::string text;
    std::shared_ptr<const Schema> schema;
  };
  std::map<std::filesystem::path, HeldSchema> schemas_;
};

/// The rules of a project file's text; problems are appended to `problems`.
std::vector<WorkspaceRule> read_project_file(std::string_view text, const std::filesystem::path& directory,
                                             std::vector<std::string>& problems);

}  // namespace varnelle::lsp
