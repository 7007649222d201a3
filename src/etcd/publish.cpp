// Publishing a configuration as a new immutable version: its keys written in as many
// transactions as needed, then one guarded switch of the head; rollback is a switch back.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include <varnelle/etcd.hpp>

#include "versions.hpp"

namespace varnelle::etcd {

namespace {

Error options_error(std::string message) {
  return Error{Error::Kind::options, std::move(message), {}};
}

Text utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// "+2 -1 ~3 ([web] port, [db] host, ...)": counts, then the first few places named.
Text summary_of(const std::vector<CPChange>& changes) {
  std::size_t added = 0, removed = 0, changed = 0;
  Text names;
  std::size_t named = 0;
  for (const CPChange& c : changes) {
    if (c.kind == CPChangeKind::OptionAdded) {
      ++added;
    } else if (c.kind == CPChangeKind::OptionRemoved) {
      ++removed;
    } else if (c.kind == CPChangeKind::OptionChanged) {
      ++changed;
    } else {
      continue;  // a section's own change: its options count
    }
    if (named < 3) {
      names += (named ? ", [" : "[") + c.section + "] " + c.option;
    } else if (named == 3) {
      names += ", ...";
    }
    ++named;
  }
  Text out = "+" + std::to_string(added) + " -" + std::to_string(removed) + " ~" + std::to_string(changed);
  if (!names.empty()) out += " (" + names + ")";
  return out;
}

// The head as read now: nullopt when there is none.
EtcdResult<std::optional<KeyValue>> read_head(const Client& client, const Layout& layout) {
  const Text head = detail::head_key(layout);
  EtcdResult<RangeResult> range = client.range_prefix(head);
  if (!range) return Failure{std::move(range).error()};
  for (KeyValue& kv : range->kvs) {
    if (kv.key == head) return std::optional<KeyValue>(std::move(kv));
  }
  return std::optional<KeyValue>();
}

// Deletes keys in transactions within the bounds; counts them.
EtcdResult<std::size_t> remove_keys(const Client& client, std::vector<Text> keys, const PublishOptions& o) {
  std::size_t transactions = 0;
  std::vector<Write> batch;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    batch.push_back(Write{std::move(keys[i]), {}, true});
    if (batch.size() == o.max_txn_ops || i + 1 == keys.size()) {
      EtcdResult<std::int64_t> done = client.transact({}, batch);
      if (!done) return Failure{std::move(done).error()};
      ++transactions;
      batch.clear();
    }
  }
  return transactions;
}

EtcdResult<std::size_t> remove_prefix(const Client& client, const Text& root, const PublishOptions& o) {
  EtcdResult<RangeResult> range = client.range_prefix(root);
  if (!range) return Failure{std::move(range).error()};
  std::vector<Text> keys;
  keys.reserve(range->kvs.size());
  for (KeyValue& kv : range->kvs) keys.push_back(std::move(kv.key));
  return remove_keys(client, std::move(keys), o);
}

// Switches the head from the one read at `head_revision` (0: none) to `next`. A switch
// whose answer is lost is recognised by the nonce it put in the head.
EtcdResult<std::int64_t> switch_head(const Client& client, const Layout& layout, std::int64_t head_revision,
                                     const VersionInfo& next, std::size_t& transactions) {
  const Text head = detail::head_key(layout);
  const Text value = detail::version_value(next);
  const Compare guard{head, {}, Compare::Result::equal, head_revision};
  const Write writes[] = {Write{head, value, false},
                          Write{detail::history_key(layout, next.version), value, false}};
  for (int attempt = 0;; ++attempt) {
    ++transactions;
    EtcdResult<std::int64_t> switched = client.transact(std::span(&guard, 1), writes);
    if (switched) return switched;
    // The write may have landed with its answer lost (and a retry then fails the guard on
    // the write's own revision): what the head holds now tells.
    EtcdResult<std::optional<KeyValue>> now = read_head(client, layout);
    if (!now) return Failure{std::move(switched).error()};
    if (*now) {
      EtcdResult<VersionInfo> info = detail::parse_version(**now);
      if (info && info->nonce == next.nonce) return (*now)->mod_revision;
    }
    const std::int64_t now_revision = *now ? (*now)->mod_revision : 0;
    if (now_revision != head_revision || switched.error().kind == Error::Kind::conflict) {
      return Failure{Error{Error::Kind::conflict,
                           "another publication switched " + head + " after it was read (at revision " +
                               std::to_string(head_revision) +
                               "); this one was not published (read again and retry)",
                           {}}};
    }
    if (attempt == 2) return Failure{std::move(switched).error()};
  }
}

// After a switch to `current`: deletes versions past `keep` and their directories (those no
// kept version shares).
void trim_history(const Client& client, const Layout& layout, const VersionInfo& current,
                  const PublishOptions& o, Published& out) {
  EtcdResult<std::vector<VersionInfo>> kept = history(client, layout);
  if (!kept) {
    out.warnings.push_back("old versions were not trimmed: " + kept.error().message);
    return;
  }
  std::set<Text> in_use{current.data};
  std::vector<const VersionInfo*> dropped;
  for (const VersionInfo& v : *kept) {
    if (v.version + static_cast<std::int64_t>(o.keep) <= current.version) {
      dropped.push_back(&v);
    } else {
      in_use.insert(v.data);
    }
  }
  std::vector<Text> keys;
  for (const VersionInfo* v : dropped) {
    keys.push_back(detail::history_key(layout, v->version));
    if (in_use.insert(v->data).second) {
      EtcdResult<std::size_t> n = remove_prefix(client, detail::data_root(layout, v->data), o);
      if (!n)
        out.warnings.push_back("version " + std::to_string(v->version) +
                               " was not deleted: " + n.error().message);
    }
  }
  EtcdResult<std::size_t> n = remove_keys(client, std::move(keys), o);
  if (!n) out.warnings.push_back("old history keys were not deleted: " + n.error().message);
}

std::optional<Error> check_options(const PublishOptions& o) {
  if (o.keep == 0 || o.max_txn_ops < 2 || o.max_txn_bytes == 0) {
    return options_error("publication bounds: keep and max_txn_bytes are above 0, max_txn_ops above 1");
  }
  return std::nullopt;
}

}  // namespace

EtcdResult<Published> publish_version(const Client& client, const Layout& layout, const Snapshot& current,
                                      const ConfigParser& desired, const PublishOptions& o) {
  if (std::optional<Error> bad = check_options(o)) return Failure{std::move(*bad)};
  Published out;
  out.changes = diff(current.keys_parser(), desired);
  out.version = current.version();
  out.revision = current.revision();
  if (out.changes.empty() && current.version() > 0) return out;

  const Text head = detail::head_key(layout);
  std::int64_t head_revision = 0;
  for (const KeyValue& kv : current.kvs()) {
    if (kv.key == head) head_revision = kv.mod_revision;
  }
  VersionInfo next;
  next.version = current.version() + 1;
  next.nonce = detail::new_nonce();
  next.data = next.nonce;
  next.time = utc_now();
  next.who = o.who;
  next.summary = summary_of(out.changes);

  // Every key of the new version, in key order.
  const Layout data{detail::data_root(layout, next.data), {}, {}, false};
  const Text data_prefix = data.prefix.substr(0, data.prefix.size() - 1);
  const Layout under{data_prefix, {}, {}, false};
  std::vector<Write> writes;
  for (const auto& [section, options] : desired.content) {
    if (options.empty()) {
      if (section != default_section) writes.push_back(Write{option_key(under, section, ""), {}, false});
      continue;
    }
    for (const auto& [name, value] : options)
      writes.push_back(Write{option_key(under, section, name), value, false});
  }
  std::sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) { return a.key < b.key; });
  next.keys = writes.size();

  // The keys, in transactions within the bounds, each guarded on the head so that a
  // publication that lost stops early.
  const Compare guard{head, {}, Compare::Result::equal, head_revision};
  std::size_t start = 0;
  while (start < writes.size()) {
    std::size_t end = start;
    std::size_t bytes = 0;
    while (end < writes.size() && end - start < o.max_txn_ops) {
      const std::size_t size = writes[end].key.size() + writes[end].value.size();
      if (end > start && bytes + size > o.max_txn_bytes) break;
      if (size > o.max_txn_bytes) {
        return Failure{options_error("key " + writes[end].key + " with its value takes " +
                                     std::to_string(size) + " bytes, more than one transaction may (" +
                                     std::to_string(o.max_txn_bytes) + ")")};
      }
      bytes += size;
      ++end;
    }
    ++out.transactions;
    EtcdResult<std::int64_t> done =
        client.transact(std::span(&guard, 1), std::span(writes).subspan(start, end - start));
    if (!done) {
      (void)remove_prefix(client, data.prefix, o);
      if (done.error().kind == Error::Kind::conflict) {
        return Failure{Error{Error::Kind::conflict,
                             "another publication switched " + head + " after it was read (at revision " +
                                 std::to_string(head_revision) +
                                 "); this one was not published (read again and retry)",
                             {}}};
      }
      return Failure{std::move(done).error()};
    }
    start = end;
  }

  EtcdResult<std::int64_t> switched = switch_head(client, layout, head_revision, next, out.transactions);
  if (!switched) {
    if (switched.error().kind == Error::Kind::conflict) (void)remove_prefix(client, data.prefix, o);
    return Failure{std::move(switched).error()};
  }
  out.version = next.version;
  out.revision = *switched;

  // Moving from the 0.2.0 layout: its option keys go once the head stands.
  if (current.version() == 0) {
    std::vector<Text> old;
    const Text root = layout.prefix + "/";
    for (const KeyValue& kv : current.kvs()) {
      if (kv.key == root || detail::is_option_key(layout, kv.key)) old.push_back(kv.key);
    }
    if (EtcdResult<std::size_t> n = remove_keys(client, std::move(old), o); !n) {
      out.warnings.push_back("the 0.2.0 layout's keys were not deleted: " + n.error().message);
    }
  }
  trim_history(client, layout, next, o, out);
  return out;
}

PublishLayout chosen_layout(const Layout& layout, const Snapshot& current, PublishLayout asked) {
  if (asked != PublishLayout::automatic) return asked;
  if (current.version() > 0) return PublishLayout::versions;
  const Text root = layout.prefix + "/";
  const Text text_key = layout.text_key.empty() ? Text() : root + layout.text_key;
  for (const KeyValue& kv : current.kvs()) {
    if (kv.key == root || kv.key == text_key || detail::is_option_key(layout, kv.key))
      return PublishLayout::keys;
  }
  return PublishLayout::versions;
}

EtcdResult<Published> publish_config(const Client& client, const Layout& layout, const Snapshot& current,
                                     const ConfigParser& desired, const PublishOptions& o) {
  if (chosen_layout(layout, current, o.layout) == PublishLayout::versions) {
    return publish_version(client, layout, current, desired, o);
  }
  if (current.version() > 0) {
    return Failure{options_error(
        layout.prefix + "/ holds versions; the 0.2.0 layout's keys would be written beside them unseen")};
  }
  Publication plan = plan_publication(layout, current, desired);
  Published out;
  out.revision = current.revision();
  out.transactions = plan.writes.empty() ? 0 : 1;
  EtcdResult<std::int64_t> written = publish(client, layout, plan);
  if (!written) return Failure{std::move(written).error()};
  out.revision = *written;
  out.changes = std::move(plan.changes);
  return out;
}

EtcdResult<Published> rollback(const Client& client, const Layout& layout, std::int64_t version,
                               const PublishOptions& o) {
  if (std::optional<Error> bad = check_options(o)) return Failure{std::move(*bad)};
  EtcdResult<Snapshot> current = Snapshot::read(client, layout);
  if (!current) return Failure{std::move(current).error()};
  // Reading it checks that the version's keys are all there.
  EtcdResult<Snapshot> old = Snapshot::read_version(client, layout, version, current->revision());
  if (!old) return Failure{std::move(old).error()};
  EtcdResult<std::vector<VersionInfo>> kept = history(client, layout);
  if (!kept) return Failure{std::move(kept).error()};
  auto it =
      std::find_if(kept->begin(), kept->end(), [&](const VersionInfo& v) { return v.version == version; });
  if (it == kept->end()) {
    return Failure{
        Error{Error::Kind::layout, layout.prefix + "/ keeps no version " + std::to_string(version), {}}};
  }
  Published out;
  out.changes = diff(current->keys_parser(), old->keys_parser());
  const Text head = detail::head_key(layout);
  std::int64_t head_revision = 0;
  for (const KeyValue& kv : current->kvs()) {
    if (kv.key == head) head_revision = kv.mod_revision;
  }
  VersionInfo next = *it;
  next.version = current->version() + 1;
  next.nonce = detail::new_nonce();
  next.time = utc_now();
  next.who = o.who;
  next.summary = "rollback to " + std::to_string(version) + ": " + summary_of(out.changes);
  EtcdResult<std::int64_t> switched = switch_head(client, layout, head_revision, next, out.transactions);
  if (!switched) return Failure{std::move(switched).error()};
  out.version = next.version;
  out.revision = *switched;
  trim_history(client, layout, next, o, out);
  return out;
}

}  // namespace varnelle::etcd
