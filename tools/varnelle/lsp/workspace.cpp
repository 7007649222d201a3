// The workspace's rules: schemas by file pattern and stacks of files.
// SPDX-License-Identifier: MIT
#include "lsp/workspace.hpp"

#include <fnmatch.h>

#include <system_error>

#include <varnelle/file_read.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle::lsp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view project_file_name = ".varnelle.ini";
// A project file is a few lines; one far larger is not one.
constexpr std::size_t max_project_file_bytes = 1024 * 1024;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

fs::path resolve(const fs::path& base, const std::string& name) {
  const fs::path p(name);
  return normal(p.is_absolute() ? p : base / p);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

bool matches(const WorkspaceRule& rule, const fs::path& file) {
  const std::string relative = file.lexically_relative(rule.base).generic_string();
  const std::string name = file.filename().string();
  return (!relative.empty() && !relative.starts_with("..") &&
          ::fnmatch(rule.pattern.c_str(), relative.c_str(), 0) == 0) ||
         ::fnmatch(rule.pattern.c_str(), name.c_str(), 0) == 0 ||
         ::fnmatch(rule.pattern.c_str(), file.generic_string().c_str(), 0) == 0;
}

bool in_stack(const WorkspaceRule& rule, const fs::path& file) {
  for (const auto* list : {&rule.files, &rule.optional})
    for (const fs::path& p : *list)
      if (p == file) return true;
  for (const fs::path& d : rule.dropins)
    if (file.parent_path() == d) return true;
  return false;
}

std::vector<fs::path> paths(const json& j, const char* key, const fs::path& base,
                            std::vector<std::string>& problems) {
  std::vector<fs::path> out;
  const auto it = j.find(key);
  if (it == j.end()) return out;
  if (it->is_string()) {
    out.push_back(resolve(base, it->get<std::string>()));
  } else if (it->is_array()) {
    for (const json& e : *it) {
      if (e.is_string())
        out.push_back(resolve(base, e.get<std::string>()));
      else
        problems.push_back(std::string("initializationOptions: \"") + key + "\" holds a non-string");
    }
  } else {
    problems.push_back(std::string("initializationOptions: \"") + key + "\" is not a list of paths");
  }
  return out;
}

std::vector<WorkspaceRule> rules_of_options(const json& options, const fs::path& root,
                                            std::vector<std::string>& problems) {
  std::vector<WorkspaceRule> rules;
  if (!options.is_object()) return rules;
  if (const auto s = options.find("schemas"); s != options.end() && s->is_array()) {
    for (const json& e : *s) {
      if (!e.is_object() || !e.contains("pattern") || !e["pattern"].is_string() || !e.contains("schema") ||
          !e["schema"].is_string() || e["pattern"].get<std::string>().empty()) {
        problems.push_back("initializationOptions: each of \"schemas\" needs a \"pattern\" and a \"schema\"");
        continue;
      }
      WorkspaceRule r;
      r.base = root;
      r.pattern = e["pattern"].get<std::string>();
      r.schema = resolve(root, e["schema"].get<std::string>());
      rules.push_back(std::move(r));
    }
  }
  if (const auto s = options.find("stacks"); s != options.end() && s->is_array()) {
    for (const json& e : *s) {
      if (!e.is_object()) continue;
      WorkspaceRule r;
      r.base = root;
      r.files = paths(e, "files", root, problems);
      r.optional = paths(e, "optional", root, problems);
      r.dropins = paths(e, "dropins", root, problems);
      if (e.contains("schema") && e["schema"].is_string())
        r.schema = resolve(root, e["schema"].get<std::string>());
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

}  // namespace

std::optional<fs::path> path_of_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  // "file://host/path": only the local host is read.
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() + 0 && hex_digit(uri[i + 1]) >= 0 && hex_digit(uri[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(uri[i + 1]) * 16 + hex_digit(uri[i + 2]));
      i += 2;
    } else if (uri[i] == '?' || uri[i] == '#') {
      break;
    } else {
      out += uri[i];
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(out);
}

std::string uri_of_path(const fs::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path.generic_string()) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<WorkspaceRule> read_project_file(std::string_view text, const fs::path& directory,
                                             std::vector<std::string>& problems) {
  std::vector<WorkspaceRule> rules;
  const std::string where = (directory / project_file_name).string();
  CPResult<ConfigParser> read = readstring(emptyCP(), text);
  if (!read) {
    problems.push_back(where + ": " + to_string(read.error()));
    return rules;
  }
  const ConfigParser& cp = *read;
  auto value = [&](const Text& section, std::string_view option) -> std::string {
    if (!has_option(cp, section, option)) return {};
    CPResult<Text> v = get<Text>(cp, section, option);
    return v ? *v : std::string();
  };
  for (const Text& section : sections(cp)) {
    WorkspaceRule r;
    r.base = directory;
    if (section.starts_with("files ")) {
      r.pattern = section.substr(6);
      while (!r.pattern.empty() && r.pattern.front() == ' ') r.pattern.erase(0, 1);
      const std::string schema = value(section, "schema");
      if (r.pattern.empty() || schema.empty()) {
        problems.push_back(where + ": [" + section + "] needs a pattern and a schema");
        continue;
      }
      r.schema = resolve(directory, schema);
    } else if (section == "stack" || section.starts_with("stack ")) {
      for (const std::string& f : words(value(section, "files"))) r.files.push_back(resolve(directory, f));
      for (const std::string& f : words(value(section, "optional")))
        r.optional.push_back(resolve(directory, f));
      for (const std::string& f : words(value(section, "dropins")))
        r.dropins.push_back(resolve(directory, f));
      if (const std::string schema = value(section, "schema"); !schema.empty())
        r.schema = resolve(directory, schema);
    } else {
      problems.push_back(where + ": [" + section + "] is neither [files PATTERN] nor [stack NAME]");
      continue;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

Workspace::Workspace(const json& options, fs::path root)
    : rules_(rules_of_options(options, normal(root), problems_)) {}

std::shared_ptr<const Schema> Workspace::schema(const fs::path& path, std::vector<std::string>& problems) {
  std::lock_guard lock(mutex_);
  // Read again on every open and save, so that an edited schema is seen; kept while it reads.
  try {
    const auto held = schemas_.find(path);
    Result<Text, ReadError> text = read_text_file(path, ReadLimits{});
    if (text && held != schemas_.end() && held->second.text == *text) return held->second.schema;
    // Read as Schema::read_file reads it; a file that does not read is read by it again,
    // for its own words about why.
    Result<Schema, Diagnostics> read = text ? Schema::parse(*text, path.string()) : Schema::read_file(path);
    if (!read) {
      for (const varnelle::Diagnostic& d : read.error())
        problems.push_back(path.string() + ":" + std::to_string(d.position.line) + ": " + d.message);
      return held == schemas_.end() ? nullptr : held->second.schema;
    }
    auto s = std::make_shared<const Schema>(std::move(*read));
    schemas_[path] = HeldSchema{std::move(*text), s};
    return s;
  } catch (const std::exception& e) {
    problems.push_back("cannot read the schema " + path.string() + ": " + e.what());
    return nullptr;
  }
}

DocumentSetting Workspace::setting_for(const std::string& uri) {
  DocumentSetting setting;
  const std::optional<fs::path> raw = path_of_uri(uri);
  if (!raw) return setting;
  const fs::path file = normal(*raw);

  auto applies = [&](const std::vector<WorkspaceRule>& rules) {
    for (const WorkspaceRule& r : rules)
      if (r.is_stack() ? in_stack(r, file) : matches(r, file)) return true;
    return false;
  };
  std::vector<WorkspaceRule> rules;
  if (applies(rules_)) {
    rules = rules_;
  } else {
    // The nearest project file upward from the document.
    for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      const fs::path candidate = dir / project_file_name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) {
        ReadLimits limits;
        limits.max_file_bytes = max_project_file_bytes;
        Result<Text, ReadError> read = read_text_file(candidate, limits);
        if (read)
          rules = read_project_file(*read, dir, setting.problems);
        else
          setting.problems.push_back(candidate.string() + ": " + read.error().reason);
        break;
      }
      if (dir == dir.parent_path()) break;
    }
  }

  const WorkspaceRule* stack = nullptr;
  const WorkspaceRule* pattern = nullptr;
  for (const WorkspaceRule& r : rules) {
    if (r.is_stack() && !stack && in_stack(r, file)) stack = &r;
    if (!r.is_stack() && !pattern && matches(r, file)) pattern = &r;
  }
  if (stack && !stack->schema.empty())
    setting.schema = schema(stack->schema, setting.problems);
  else if (pattern)
    setting.schema = schema(pattern->schema, setting.problems);

  if (stack) {
    std::vector<Source> sources;
    for (const fs::path& p : stack->files) sources.push_back(Source::file(p));
    for (const fs::path& p : stack->optional) sources.push_back(Source::optional_file(p));
    if (!stack->dropins.empty()) sources.push_back(Source::dropins(stack->dropins));
    CPResult<Layers> built = Layers::build(sources);
    if (!built) {
      setting.problems.push_back("the stack of " + file.string() +
                                 " does not build: " + to_string(built.error()));
      return setting;
    }
    const std::span<const Layer> layers = built->layers();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const bool has_file = layers[i].kind() == LayerKind::file || layers[i].kind() == LayerKind::dropin;
      setting.layer_uris.push_back(has_file ? uri_of_path(normal(fs::path(layers[i].name())))
                                            : std::string());
      if (has_file && normal(fs::path(layers[i].name())) == file) index = i;
    }
    if (!index) {
      // A file of the stack that is not on disk yet (a new drop-in, a missing optional
      // file): analysed on its own.
      setting.layer_uris.clear();
      return setting;
    }
    setting.stack = std::move(*built);
    setting.layer = *index;
  }
  return setting;
}

Context Workspace::context(const DocumentSetting& setting, const std::string& uri, std::string_view text) {
  Context c;
  c.uri = uri;
  c.schema = setting.schema;
  if (setting.stack) {
    const Layer& old = setting.stack->layers()[setting.layer];
    CPResult<Layer> live =
        Layer::from_text(text, old.name(), setting.stack->settings(), old.read_options(), old.kind());
    if (live) {
      CPResult<Layers> replaced = setting.stack->replace(setting.layer, std::move(*live));
      c.stack = replaced ? std::move(*replaced) : *setting.stack;
    } else {
      c.stack = *setting.stack;
    }
    c.layer = setting.layer;
    c.layer_uris = setting.layer_uris;
    if (c.layer < c.layer_uris.size()) c.layer_uris[c.layer] = uri;
  }
  return c;
}

}  // namespace varnelle::lsp
