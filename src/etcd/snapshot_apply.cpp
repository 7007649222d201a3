// Watch events applied to a snapshot: the option keys' changes go into the parsers one by
// one, instead of building the snapshot again from every key.
// SPDX-License-Identifier: MIT
#include <algorithm>

#include "snapshot_state.hpp"
#include "watch_stream.hpp"

namespace varnelle::etcd {

namespace {

// The section and option an option key's rest (after `PREFIX/`) names, when it is of the
// shape SECTION/OPTION with both escaped as escape_name writes them; nullopt otherwise
// (among them the section keys `SECTION/`, which an empty option marks).
std::optional<std::pair<Text, Text>> option_of(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view section_part = rest.substr(0, slash);
  const std::string_view option_part = rest.substr(slash + 1);
  if (option_part.empty() || option_part.find('/') != std::string_view::npos) return std::nullopt;
  std::optional<Text> section = unescape_name(section_part);
  std::optional<Text> option = unescape_name(option_part);
  if (!section || !option || escape_name(*section) != section_part || escape_name(*option) != option_part) {
    return std::nullopt;
  }
  return std::pair{std::move(*section), std::move(*option)};
}

}  // namespace

Text Snapshot::State::origin_name(std::string_view section, std::string_view option) {
  Text out = escape_name(section);
  out += '/';
  out += option;
  return out;
}

std::pair<Text, Text> Snapshot::State::split_origin_name(std::string_view name) {
  const std::size_t slash = name.find('/');
  return {unescape_name(name.substr(0, slash)).value_or(Text()), Text(name.substr(slash + 1))};
}

const std::vector<KeyValue>& Snapshot::State::key_list() const {
  std::call_once(kvs_once, [this] {
    kvs.reserve(keys.size());
    for (const auto& [key, kv] : keys) kvs.push_back(kv);
  });
  return kvs;
}

std::optional<Snapshot> Snapshot::State::apply(const Layout& layout, const Snapshot& base,
                                               std::span<const detail::WatchEvent> events,
                                               std::int64_t revision) {
  const State& from = *base.state_;
  // A versioned prefix changes by a switch of its head to a version written whole, and
  // every skipped key must be warned of again: both are whole builds.
  if (from.version != 0 || !from.warnings.empty()) return std::nullopt;
  const Text root = layout.prefix + "/";
  auto next = std::make_shared<State>();
  next->revision = revision;
  next->keys = from.keys;
  next->keys_parser = from.keys_parser;
  next->document = from.document;
  next->text_key = from.text_key;
  next->optionxform = from.optionxform;
  next->origins = from.origins;
  CPContent content = from.keys_parser.content;
  for (const detail::WatchEvent& e : events) {
    if (e.revision <= from.revision) continue;
    const Text& key = e.kv.key;
    if (!key.starts_with(root)) return std::nullopt;
    const std::string_view rest = std::string_view(key).substr(root.size());
    const bool present = next->keys.contains(key);
    if (rest.empty()) {  // the publication marker: a key, no value of the configuration
      if (e.removed) {
        if (present) next->keys = std::move(next->keys).erase(key);
      } else {
        next->keys = std::move(next->keys).set(key, e.kv);
      }
      continue;
    }
    std::optional<std::pair<Text, Text>> names = option_of(rest);
    if (!names) return std::nullopt;
    const Text& section = names->first;
    const Text option = next->optionxform(names->second);
    Text origin = origin_name(section, option);
    const Text* holder = next->origins.find(origin);
    // Two keys whose names transform alike: which one holds depends on both.
    if (holder && *holder != key) return std::nullopt;
    const CPOptionMap* options = content.find(section);
    if (e.removed) {
      if (!present) continue;
      if (!holder || !options) return std::nullopt;
      CPOptionMap left = options->erase(option);
      // Whether the section stays depends on the other keys under it.
      if (left.empty()) return std::nullopt;
      content = std::move(content).set(section, std::move(left));
      next->origins = std::move(next->origins).erase(origin);
      next->keys = std::move(next->keys).erase(key);
      continue;
    }
    CPOptionMap updated = (options ? *options : CPOptionMap()).set(option, e.kv.value);
    content = std::move(content).set(section, std::move(updated));
    if (!holder) next->origins = std::move(next->origins).set(std::move(origin), key);
    next->keys = std::move(next->keys).set(key, e.kv);
  }
  next->keys_parser.content = std::move(content);
  next->parser = next->document ? merge(next->document->parser(), next->keys_parser) : next->keys_parser;
  return Snapshot(std::move(next));
}

}  // namespace varnelle::etcd
