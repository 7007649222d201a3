// The versioned layout: reading the head and a version's keys, the history, and a kept
// version read again.
// SPDX-License-Identifier: MIT
#include "versions.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "snapshot_state.hpp"

namespace varnelle::etcd {

namespace detail {

Text head_key(const Layout& layout) {
  return layout.prefix + "/.head";
}
Text history_root(const Layout& layout) {
  return layout.prefix + "/.history/";
}
Text history_key(const Layout& layout, std::int64_t version) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%019lld", static_cast<long long>(version));
  return history_root(layout) + digits;
}
Text data_root(const Layout& layout, std::string_view data) {
  return layout.prefix + "/.versions/" + Text(data) + "/";
}

Text new_nonce() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> nibble(0, 15);
  Text out;
  for (int i = 0; i < 20; ++i) out += "0123456789abcdef"[nibble(device)];
  return out;
}

bool is_option_key(const Layout& layout, std::string_view key) {
  const Text root = layout.prefix + "/";
  if (!key.starts_with(root)) return false;
  const std::string_view rest = key.substr(root.size());
  const std::size_t slash = rest.find('/');
  return slash != std::string_view::npos && rest.find('/', slash + 1) == std::string_view::npos &&
         unescape_name(rest.substr(0, slash)) && unescape_name(rest.substr(slash + 1));
}

EtcdResult<VersionInfo> parse_version(const KeyValue& kv) {
  const auto bad = [&](std::string_view why) {
    return Failure{
        Error{Error::Kind::layout, "key " + kv.key + " does not name a version: " + Text(why), {}}};
  };
  nlohmann::json j = nlohmann::json::parse(kv.value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  VersionInfo info;
  info.revision = kv.mod_revision;
  const auto text = [&](const char* name) -> Text {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto version = j.find("version");
  auto keys = j.find("keys");
  if (version == j.end() || !version->is_number_integer() || version->get<std::int64_t>() < 1)
    return bad("no version number");
  if (keys == j.end() || !keys->is_number_unsigned()) return bad("no key count");
  info.version = version->get<std::int64_t>();
  info.keys = keys->get<std::size_t>();
  info.data = text("data");
  info.nonce = text("nonce");
  info.time = text("time");
  info.who = text("who");
  info.summary = text("summary");
  if (info.data.empty() || info.data.find('/') != Text::npos) return bad("no data directory");
  return info;
}

Text version_value(const VersionInfo& info) {
  nlohmann::json j = {{"version", info.version}, {"data", info.data}, {"keys", info.keys},
                      {"nonce", info.nonce},     {"time", info.time}, {"who", info.who},
                      {"summary", info.summary}};
  // who and summary come from the caller (a summary names sections and options, which a
  // parser built in code may hold as any bytes): bytes that are not UTF-8 are written as
  // U+FFFD, as JSON cannot carry them, rather than failing the publication.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EtcdResult<std::vector<KeyValue>> version_keys(const Layout& layout, const VersionInfo& info,
                                               std::vector<KeyValue> kvs, std::int64_t switched) {
  const Text head = head_key(layout);
  const Text root = data_root(layout, info.data);
  std::vector<KeyValue> out;
  for (KeyValue& kv : kvs) {
    if (kv.key == head) {
      out.insert(out.begin(), std::move(kv));
    } else if (kv.key.starts_with(root)) {
      if (kv.mod_revision > switched) {
        return Failure{Error{Error::Kind::layout,
                             "version " + std::to_string(info.version) + " under " + layout.prefix +
                                 "/ was changed after its publication: key " + kv.key +
                                 " written at revision " + std::to_string(kv.mod_revision),
                             {}}};
      }
      out.push_back(std::move(kv));
    }
  }
  if (out.size() - 1 != info.keys) {
    return Failure{Error{Error::Kind::layout,
                         "version " + std::to_string(info.version) + " under " + layout.prefix +
                             "/ is incomplete: " + root + " holds " + std::to_string(out.size() - 1) +
                             " of its " + std::to_string(info.keys) + " keys (another writer deleted some)",
                         {}}};
  }
  return out;
}

}  // namespace detail

EtcdResult<std::vector<VersionInfo>> history(const Client& client, const Layout& layout) {
  EtcdResult<RangeResult> range = client.range_prefix(detail::history_root(layout));
  if (!range) return Failure{std::move(range).error()};
  std::vector<VersionInfo> out;
  out.reserve(range->kvs.size());
  for (const KeyValue& kv : range->kvs) {
    EtcdResult<VersionInfo> info = detail::parse_version(kv);
    if (!info) return Failure{std::move(info).error()};
    out.push_back(std::move(*info));
  }
  std::sort(out.begin(), out.end(),
            [](const VersionInfo& a, const VersionInfo& b) { return a.version < b.version; });
  return out;
}

EtcdResult<Snapshot> Snapshot::read_version(const Client& client, const Layout& layout, std::int64_t version,
                                            std::int64_t revision) {
  // The version's history key, then its keys at that answer's revision: not the prefix whole.
  const Text wanted = detail::history_key(layout, version);
  EtcdResult<RangeResult> entry = client.range_prefix(wanted, revision);
  if (!entry) return Failure{std::move(entry).error()};
  auto it = std::find_if(entry->kvs.begin(), entry->kvs.end(),
                         [&](const KeyValue& kv) { return kv.key == wanted; });
  if (it == entry->kvs.end()) {
    return Failure{Error{Error::Kind::layout,
                         layout.prefix + "/ keeps no version " + std::to_string(version) + " at revision " +
                             std::to_string(entry->revision),
                         {}}};
  }
  EtcdResult<VersionInfo> info = detail::parse_version(*it);
  if (!info) return Failure{std::move(info).error()};
  EtcdResult<RangeResult> data = client.range_prefix(detail::data_root(layout, info->data), entry->revision);
  if (!data) return Failure{std::move(data).error()};
  // The history key stands in for the head: it names the version and was written with
  // the switch that made it current.
  data->kvs.insert(data->kvs.begin(),
                   KeyValue{detail::head_key(layout), it->value, it->create_revision, it->mod_revision});
  EtcdResult<Snapshot> out = build(layout, std::move(data->kvs), entry->revision);
  if (out) std::const_pointer_cast<State>(out->state_)->requests = entry->requests + data->requests;
  return out;
}

}  // namespace varnelle::etcd
