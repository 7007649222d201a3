// The versioned layout's keys: the head, the history, the directories of versions.
// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include <varnelle/etcd.hpp>

namespace varnelle::etcd::detail {

/// `PREFIX/.head`.
Text head_key(const Layout& layout);
/// `PREFIX/.history/`: the history keys' prefix.
Text history_root(const Layout& layout);
/// `PREFIX/.history/N`, N zero-padded to 19 digits so that keys sort as numbers do.
Text history_key(const Layout& layout, std::int64_t version);
/// `PREFIX/.versions/DATA/`.
Text data_root(const Layout& layout, std::string_view data);

/// Whether `key` is one of the 0.2.0 layout's option or section keys of `layout`
/// (`PREFIX/SECTION/OPTION`, `PREFIX/SECTION/`), so that a publication may replace it.
bool is_option_key(const Layout& layout, std::string_view key);

/// 20 random hex digits: a publication's own mark.
Text new_nonce();

/// The head or a history key's value read. Errors: layout naming the key.
EtcdResult<VersionInfo> parse_version(const KeyValue& kv);
/// The value a head or a history key holds for `info` (its revision left out; bytes of
/// its texts that are not UTF-8 written as U+FFFD). Cannot fail.
Text version_value(const VersionInfo& info);

/// The head (first) and the keys under the version's directory, out of every key read
/// under the prefix, in key order. Errors: layout when the directory holds fewer keys than
/// the head counts, or one written after `switched` (the head's revision).
EtcdResult<std::vector<KeyValue>> version_keys(const Layout& layout, const VersionInfo& info,
                                               std::vector<KeyValue> kvs, std::int64_t switched);

}  // namespace varnelle::etcd::detail
