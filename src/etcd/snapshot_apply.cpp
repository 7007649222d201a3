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

std::optional<Snapshot> Snapshot::State::apply(const Layout& layout, const Snapshot& base,
                                               std::span<const detail::WatchEvent> events,
                                               std::int64_t revision) {
  const State& from = *base.state_;
  const Text root = layout.prefix + "/";
  auto next = std::make_shared<State>(from);
  next->revision = revision;
  next->requests = 0;
  std::vector<KeyValue>& kvs = next->kvs;
  // Indices at or after `at` move by `by` (a key put in or taken out before them).
  const auto shift = [&](std::size_t at, std::ptrdiff_t by) {
    for (auto& [name, index] : next->origins) {
      if (index >= at) index = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(index) + by);
    }
    if (next->document && next->text_index >= at) {
      next->text_index = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(next->text_index) + by);
    }
  };
  CPContent content = from.keys_parser.content;
  for (const detail::WatchEvent& e : events) {
    if (e.revision <= from.revision) continue;
    const Text& key = e.kv.key;
    if (!key.starts_with(root)) return std::nullopt;
    const std::string_view rest = std::string_view(key).substr(root.size());
    const auto at = std::lower_bound(kvs.begin(), kvs.end(), key,
                                     [](const KeyValue& kv, const Text& k) { return kv.key < k; });
    const bool present = at != kvs.end() && at->key == key;
    const auto index = static_cast<std::size_t>(at - kvs.begin());
    if (rest.empty()) {  // the publication marker: a key, no value of the configuration
      if (e.removed && present) {
        kvs.erase(at);
        shift(index + 1, -1);
      } else if (!e.removed && present) {
        *at = e.kv;
      } else if (!e.removed) {
        kvs.insert(at, e.kv);
        shift(index, 1);
      }
      continue;
    }
    std::optional<std::pair<Text, Text>> names = option_of(rest);
    if (!names) return std::nullopt;
    std::pair<Text, Text> origin_key{names->first, next->optionxform(names->second)};
    const auto origin = next->origins.find(origin_key);
    // Two keys whose names transform alike: which one holds depends on both.
    if (origin != next->origins.end() && kvs[origin->second].key != key) return std::nullopt;
    const CPOptionMap* options = content.find(origin_key.first);
    if (e.removed) {
      if (!present) continue;
      if (origin == next->origins.end() || !options) return std::nullopt;
      CPOptionMap left = options->erase(origin_key.second);
      // Whether the section stays depends on the other keys under it.
      if (left.empty()) return std::nullopt;
      content = std::move(content).set(origin_key.first, std::move(left));
      next->origins.erase(origin);
      kvs.erase(at);
      shift(index + 1, -1);
      continue;
    }
    CPOptionMap updated = (options ? *options : CPOptionMap()).set(origin_key.second, e.kv.value);
    content = std::move(content).set(origin_key.first, std::move(updated));
    if (present) {
      *at = e.kv;
    } else {
      kvs.insert(at, e.kv);
      shift(index, 1);
      next->origins.emplace(std::move(origin_key), index);
    }
  }
  next->keys_parser.content = std::move(content);
  next->parser = next->document ? merge(next->document->parser(), next->keys_parser) : next->keys_parser;
  return Snapshot(std::move(next));
}

}  // namespace varnelle::etcd
