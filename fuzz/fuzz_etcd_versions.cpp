// Fuzzes the versioned layout's head and history values, which any writer of the prefix
// can set: parse_version of any value, version_value of what it read (and of an entry
// with any who and summary text) read back the same, and a snapshot built from a head and
// keys under the prefix.
//
// Input: fields separated by NUL bytes: a head value, a who text, a summary text, then
// keys, each "KEY=VALUE" on a line, under the prefix /app.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/etcd.hpp>

#include "../src/etcd/versions.hpp"
#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle::etcd;
using namespace varnelle_fuzz;

namespace {

const Layout layout{"/app", "config", {}};

Text show(const VersionInfo& v) {
  return "version " + std::to_string(v.version) + " data " + lit(v.data) + " keys " + std::to_string(v.keys) +
         " nonce " + lit(v.nonce) + " time " + lit(v.time) + " who " + lit(v.who) + " summary " +
         lit(v.summary);
}

bool same(const VersionInfo& a, const VersionInfo& b) {
  return a.version == b.version && a.data == b.data && a.keys == b.keys && a.nonce == b.nonce &&
         a.time == b.time && a.who == b.who && a.summary == b.summary;
}

// The value written for `info` reads back as `info` (its texts as JSON carries them).
void check_written(const VersionInfo& info, bool exact) {
  const Text value = varnelle::etcd::detail::version_value(info);
  const KeyValue kv{varnelle::etcd::detail::head_key(layout), value, 3, 7};
  const EtcdResult<VersionInfo> again = varnelle::etcd::detail::parse_version(kv);
  FUZZ_CHECK(again.has_value(), "a written version reads back", show(info) + "\nas " + lit(value));
  FUZZ_CHECK(again->revision == 7, "a version's revision is its key's");
  FUZZ_CHECK(!exact || same(info, *again), "a written version reads back the same",
             show(info) + "\nas " + show(*again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fields fields(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string_view head = fields.next();
  const std::string_view who = fields.next();
  const std::string_view summary = fields.next();
  const std::string_view keys = fields.next();

  const KeyValue head_kv{varnelle::etcd::detail::head_key(layout), Text(head), 2, 5};
  const EtcdResult<VersionInfo> info = varnelle::etcd::detail::parse_version(head_kv);
  if (info) {
    FUZZ_CHECK(info->version >= 1 && !info->data.empty() && info->data.find('/') == Text::npos,
               "a version read has a number and a data directory", show(*info));
    FUZZ_CHECK(info->revision == 5, "a version's revision is its key's");
    check_written(*info, true);
  }

  // Any who and summary (a section name in a summary may be any bytes) are written.
  VersionInfo entry;
  entry.version = 1;
  entry.data = "d1";
  entry.keys = 2;
  entry.nonce = "00ff";
  entry.who = who;
  entry.summary = summary;
  check_written(entry, valid_utf8(who) && valid_utf8(summary));

  // A snapshot of the head and keys: it builds or says why, and one that builds is of the
  // head's version.
  std::vector<KeyValue> kvs{head_kv};
  std::string_view rest = keys;
  std::int64_t revision = 1;
  while (!rest.empty() && kvs.size() < 64) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    const std::size_t eq = line.find('=');
    Text key = layout.prefix + "/" + Text(line.substr(0, eq));
    Text value = eq == std::string_view::npos ? Text() : Text(line.substr(eq + 1));
    kvs.push_back(KeyValue{std::move(key), std::move(value), revision, revision});
    revision += 2;
  }
  std::sort(kvs.begin(), kvs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
  kvs.erase(std::unique(kvs.begin(), kvs.end(),
                        [](const KeyValue& a, const KeyValue& b) { return a.key == b.key; }),
            kvs.end());
  const EtcdResult<Snapshot> snapshot = Snapshot::build(layout, kvs, revision);
  if (snapshot) {
    FUZZ_CHECK(info.has_value(), "a snapshot with a head that does not read is refused");
    FUZZ_CHECK(snapshot->version() == info->version, "a snapshot is of its head's version",
               std::to_string(snapshot->version()) + " for " + show(*info));
    (void)snapshot->values();
    (void)snapshot->keys_parser();
  }
  return 0;
}
