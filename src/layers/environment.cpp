// The environment layer: variable names split into section and option, the section matched
// case-insensitively against the sections already in the stack.
// SPDX-License-Identifier: MIT
#include "environment.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>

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

// A section name is matched in a folded form: lower-cased, each blank, "-" and "_" one "_"
// (the characters a variable spells as "_"). A variable's section ("remote.origin",
// "desktop_entry") is lower-cased already and holds no blank or "-". The ASCII part is
// folded byte by byte as the name is hashed and compared, so indexing allocates nothing
// per section; a name with other bytes is lower-cased whole first (rare).
constexpr char fold_byte(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (is_blank(c) || c == '-') return '_';
  return c;
}

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t folded_hash(std::string_view s) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(fold_byte(c))) * 1099511628211ull;
  return h;
}

bool folded_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold_byte(a[i]) != fold_byte(b[i])) return false;
  return true;
}

// The sections of the stack so far by their folded name: each folded name once, with the
// first section of that form and whether another, different section shares it. Built once
// per environment layer: O(sections of the layers below), an open-addressed table of
// indices, no allocation per section.
class SectionIndex {
 public:
  struct Entry {
    std::string_view key;    // the name, or its lower-cased form (a name not all ASCII)
    std::string_view first;  // the first section of that form
    bool several;            // whether another section has the same form
  };

  SectionIndex(const ConfigParser& settings, std::span<const Layer> below)
      : settings_(settings), below_(below) {
    std::size_t count = settings.content.size();
    for (const Layer& layer : below) count += layer.parser().content.size();
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    slots_.assign(capacity, empty);
    entries_.reserve(count);
    const auto add_all = [&](const CPContent& content) {
      for (const auto& [name, options] : content) {
        if (name != default_section) add(name);
      }
    };
    add_all(settings.content);
    for (const Layer& layer : below) add_all(layer.parser().content);
  }

  // The entry of a variable's section (lower-cased already), or nullptr.
  const Entry* find(std::string_view section) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = folded_hash(section) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == empty) return nullptr;
      const Entry& e = entries_[slots_[i]];
      if (folded_equal(e.key, section)) return &e;
    }
  }
  // Every section of that form, in the order met (only asked for an ambiguity).
  std::vector<std::string_view> all(std::string_view section) const {
    std::vector<std::string_view> out;
    const auto scan = [&](const CPContent& content) {
      for (const auto& [name, options] : content) {
        if (name == default_section) continue;
        const Text lower = is_ascii(name) ? Text(name) : lowercase(name);
        if (folded_equal(lower, section)) out.push_back(name);
      }
    };
    scan(settings_.content);
    for (const Layer& layer : below_) scan(layer.parser().content);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  static constexpr std::uint32_t empty = static_cast<std::uint32_t>(-1);

  void add(std::string_view name) {
    std::string_view key = name;
    if (!is_ascii(name)) key = lowered_.emplace_back(lowercase(name));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = folded_hash(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == empty) {
        slots_[i] = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{key, name, false});
        break;
      }
      Entry& e = entries_[slots_[i]];
      if (folded_equal(e.key, key)) {
        if (e.first != name) e.several = true;
        break;
      }
    }
  }

  std::vector<std::uint32_t> slots_;
  std::vector<Entry> entries_;
  std::deque<Text> lowered_;  // the lower-cased forms of names not all ASCII; stable
  const ConfigParser& settings_;
  std::span<const Layer> below_;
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
      const SectionIndex::Entry* found = index->find(section);
      if (found && !found->several) {
        section = Text(found->first);
      } else if (found) {
        Text names;
        for (std::string_view s : index->all(section)) {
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
    values.push_back(
        LayerValue{std::move(section), option, value, "env:" + name, Origin::environment_variable(name)});
  }
  return Layer::from_values(LayerKind::environment, "env:" + prefix, std::move(values), settings);
}

}  // namespace varnelle::detail
