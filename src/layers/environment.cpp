// The environment layer: variable names split into section and option, the section matched
// case-insensitively against the sections already in the stack.
// SPDX-License-Identifier: MIT
#include "environment.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <varnelle/origin.hpp>

#include "ascii.hpp"
#include "detail.hpp"
#include "utf8.hpp"

extern char** environ;

namespace varnelle::detail {

namespace {

// Whether the format can hold the name as an option name (what a text can spell).
bool holdable_option(std::string_view name) {
  if (name.empty() || first_invalid_utf8(name) != std::string_view::npos) return false;
  if (name.find_first_of(":=\r\n") != std::string_view::npos) return false;
  if (name[0] == '#' || name[0] == ';' || name[0] == '[') return false;
  return trim_blanks(name).size() == name.size();
}

bool holdable_section(std::string_view name) {
  if (name.empty() || first_invalid_utf8(name) != std::string_view::npos) return false;
  if (name.find_first_of("]\r\n") != std::string_view::npos) return false;
  return trim_blanks(name).size() == name.size();
}

std::vector<std::pair<Text, Text>> process_environment() {
  std::vector<std::pair<Text, Text>> out;
#if !defined(_WIN32)
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(Text(entry.substr(0, eq)), Text(entry.substr(eq + 1)));
  }
#endif
  return out;
}

// The form a section name is matched in: lower-cased, each blank, "-" and "_" one "_"
// (the characters a variable spells as "_"). A variable's section ("remote.origin",
// "desktop_entry") is already lower-case and holds no blank or "-".
Text folded(std::string_view name) {
  Text out = lowercase(name);
  for (char& c : out) {
    if (is_blank(c) || c == '-') c = '_';
  }
  return out;
}

// The sections of the stack so far by their folded name: each folded name once, with the
// first section of that form and how many distinct sections share it. Built once per
// environment layer: O(sections of the layers below × log of them).
class SectionIndex {
 public:
  SectionIndex(const ConfigParser& settings, std::span<const Layer> below) {
    const auto add = [&](const CPContent& content) {
      for (const auto& [name, options] : content) {
        if (name != default_section) names_.push_back(name);
      }
    };
    add(settings.content);
    for (const Layer& layer : below) add(layer.parser().content);
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    index_.reserve(names_.size());
    for (std::string_view name : names_) {
      auto [it, added] = index_.try_emplace(folded(name), Entry{name, 0});
      ++it->second.count;
    }
  }

  struct Entry {
    std::string_view first;
    std::size_t count;
  };
  const Entry* find(const Text& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second;
  }
  // Every section of that folded form, sorted (only asked for an ambiguity).
  std::vector<std::string_view> all(const Text& key) const {
    std::vector<std::string_view> out;
    for (std::string_view name : names_)
      if (folded(name) == key) out.push_back(name);
    return out;
  }

 private:
  std::vector<std::string_view> names_;  // views of names held by the layers' contents
  std::unordered_map<Text, Entry> index_;
};

Text bracketed(std::string_view section) {
  return "[" + origin_name(section) + "]";
}

}  // namespace

Layer environment_layer(const Text& prefix, const std::optional<std::vector<std::pair<Text, Text>>>& given,
                        const ConfigParser& settings, std::span<const Layer> below,
                        std::vector<LayerNote>& warnings, std::vector<LayerNote>& notes) {
  std::vector<std::pair<Text, Text>> variables = given ? *given : process_environment();
  // Variable order is the environment's; sorting makes the layer the same whatever it is.
  std::sort(variables.begin(), variables.end());
  const Text head = prefix + "__";
  std::optional<SectionIndex> index;  // built at the first variable under the prefix
  std::vector<LayerValue> values;
  for (const auto& variable : variables) {
    // Named, not bound: clang 14 does not let a lambda capture a structured binding.
    const Text& name = variable.first;
    const Text& value = variable.second;
    if (!std::string_view(name).starts_with(head)) continue;
    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(name).substr(head.size());
    for (;;) {
      const std::size_t sep = rest.find("__");
      pieces.push_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 2);
    }
    const auto skip = [&](std::string_view why) {
      warnings.push_back(LayerNote{name, "env:" + name + ": " + Text(why) + "; skipped"});
    };
    if (pieces.size() < 2) {
      skip("names no section (expected " + head + "SECTION__OPTION)");
      continue;
    }
    if (std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p.empty(); })) {
      skip("has an empty name between \"__\"");
      continue;
    }
    Text section;
    bool matched = true;
    if (pieces.size() == 2 && pieces[0] == default_section) {
      section = Text(default_section);
    } else {
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i) section += '.';
        section += lowercase(pieces[i]);
      }
      matched = false;
    }
    const Text option = lowercase(pieces.back());
    if (!holdable_section(section) || !holdable_option(option)) {
      skip("names no option a configuration can hold");
      continue;
    }
    if (!matched) {
      if (!index) index.emplace(settings, below);
      const Text key = folded(section);
      const SectionIndex::Entry* found = index->find(key);
      if (found && found->count == 1) {
        section = Text(found->first);
      } else if (found) {
        Text names;
        for (std::string_view s : index->all(key)) {
          if (!names.empty()) names += ", ";
          names += bracketed(s);
        }
        warnings.push_back(LayerNote{name, "env:" + name + ": matches several sections (" + names +
                                               "); set in " + bracketed(section)});
      } else {
        notes.push_back(LayerNote{
            name, "env:" + name + ": no section below matches; set in a new section " + bracketed(section)});
      }
    }
    values.push_back(LayerValue{std::move(section), option, value, "env:" + name});
  }
  return Layer::from_values(LayerKind::environment, "env:" + prefix, std::move(values), settings);
}

}  // namespace varnelle::detail
