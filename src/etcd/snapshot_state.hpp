// What a Snapshot holds, shared by its reading (snapshot.cpp) and the application of watch
// events to it (snapshot_apply.cpp).
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <varnelle/etcd.hpp>

namespace varnelle::etcd {

namespace detail {
struct WatchEvent;
}

struct Snapshot::State {
  std::int64_t revision = 0;
  std::size_t requests = 0;
  /// Every key, by key: shared between a snapshot and those applied over it.
  PersistentMap<Text, KeyValue> keys;
  ConfigParser parser;
  ConfigParser keys_parser;
  std::optional<Document> document;
  Text text_key;  // the whole-text key, when document is set
  CPOptionXform optionxform;
  /// origin_name(section, option as stored) to the key that holds the option.
  PersistentMap<Text, Text> origins;
  /// The version the head names, in the versioned layout; 0 in the keys layout.
  std::int64_t version = 0;
  /// The keys the build skipped, one message each.
  std::vector<Text> warnings;

  /// The keys in key order, made from `keys` on first use.
  [[nodiscard]] const std::vector<KeyValue>& key_list() const;
  /// What origins are keyed by: the section escaped (so that it holds no "/"), "/", the
  /// option.
  [[nodiscard]] static Text origin_name(std::string_view section, std::string_view option);
  /// The section and option of an origin_name.
  [[nodiscard]] static std::pair<Text, Text> split_origin_name(std::string_view name);

  mutable std::once_flag kvs_once;
  mutable std::vector<KeyValue> kvs;

  /// The snapshot `base` with `events` (in revision order, those at or before its revision
  /// skipped) applied, at `revision`: the same snapshot as Snapshot::build of the keys they
  /// leave, in O(change log n): the parsers and maps share every entry the events leave. nullopt when an
  /// event needs the whole build: the whole-text key, a section key, a key of no known shape or of
  /// non-canonical escaping, a name two keys share after optionxform, a section left with no key. Cannot fail
  /// otherwise.
  static std::optional<Snapshot> apply(const Layout& layout, const Snapshot& base,
                                       std::span<const detail::WatchEvent> events, std::int64_t revision);
};

}  // namespace varnelle::etcd
