// What a Snapshot holds, shared by its reading (snapshot.cpp) and the application of watch
// events to it (snapshot_apply.cpp).
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
  std::vector<KeyValue> kvs;
  ConfigParser parser;
  ConfigParser keys_parser;
  std::optional<Document> document;
  std::size_t text_index = 0;  // of the whole-text key in kvs, when document is set
  CPOptionXform optionxform;
  // (section, option as stored) to the index of its key in kvs.
  std::map<std::pair<Text, Text>, std::size_t> origins;

  /// The snapshot `base` with `events` (in revision order, those at or before its revision
  /// skipped) applied, at `revision`: the same snapshot as Snapshot::build of the keys they
  /// leave. Parsers change in O(change log n); the keys and their index are copied (no
  /// name is read again). nullopt when an event needs the whole build: the whole-text key,
  /// a section key, a key of no known shape or of non-canonical escaping, a name two keys
  /// share after optionxform, a section left with no key. Cannot fail otherwise.
  static std::optional<Snapshot> apply(const Layout& layout, const Snapshot& base,
                                       std::span<const detail::WatchEvent> events, std::int64_t revision);
};

}  // namespace varnelle::etcd
