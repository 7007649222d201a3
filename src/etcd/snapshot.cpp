// The layout of a configuration under an etcd prefix, snapshots built from its keys, and
// the guarded publication of a configuration's options.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <varnelle/etcd.hpp>

#include "snapshot_state.hpp"
#include "versions.hpp"

namespace varnelle::etcd {

namespace {

// Maps etcd keys of the form PREFIX/SECTION/OPTION to a configuration and back. Snapshot::read
// fetches the keys at one revision and hands them to build, which unescapes the names, merges the
// options over an optional whole-text document and records which key gave each option. origin and
// values answer from that record. plan_publication compares a snapshot's raw keys with a desired
// configuration and lists the writes, and publish sends them in one transaction that holds only if
// nothing under the prefix changed since the snapshot's revision.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A layout without its own transform gets the one an empty parser carries, so callers never hold
// an empty function.
CPOptionXform transform_of(const Layout& layout) {
  return layout.optionxform ? layout.optionxform : emptyCP().optionxform;
}

Error layout_error(std::string message) {
  return Error{Error::Kind::layout, std::move(message), {}};
}

// The column of the value on an option's name line (counted in characters, as positions
// are): after the first ":" or "=" and the blanks that follow it. LF, CR LF and a lone CR
// all end a line, as they do for the tokenizer.
int value_column(std::string_view text, int line) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // not a character of the line
  std::size_t start = 0;
  for (int n = 1; n < line && start < text.size(); ++n) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) return 1;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  // When no line end follows, the count is npos minus start, which substr cuts to what is left of
  // the text.
  const std::string_view rest = text.substr(start, text.find_first_of("\r\n", start) - start);
  std::size_t i = rest.find_first_of(":=");
  if (i == std::string_view::npos) return 1;
  ++i;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  int column = 1;
  for (std::size_t k = 0; k < i; ++k) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é = x" puts x in column 5 although five
    // bytes precede it.
    if ((static_cast<unsigned char>(rest[k]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

}  // namespace

// "%" has to be escaped along with "/", or a name that literally holds "%2F" would come back as
// "/"; it is stored as "%252F" instead.
Text escape_name(std::string_view name) {
  Text out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts an escape of any byte and in either case, so it reads more spellings than escape_name
// writes: "a%2Fb" and "a%2fb" both give "a/b" (2 * 16 + 15 = 47). A "%" without two hex digits
// after it gives nullopt.
std::optional<Text> unescape_name(std::string_view component) {
  Text out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] != '%') {
      out += component[i];
      continue;
    }
    if (i + 2 >= component.size()) return std::nullopt;
    const int hi = hex_digit(component[i + 1]);
    const int lo = hex_digit(component[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An empty option yields a key ending in "/", which stands for a section without options. Escaping
// keeps the slash between section and option the only one after the root.
Text option_key(const Layout& layout, std::string_view section, std::string_view option) {
  return layout.prefix + "/" + escape_name(section) + "/" + escape_name(option);
}

Origin KeyOrigin::origin() const {
  // An etcd origin's position is in the key's text: the key is its source.
  std::optional<CPPosition> at = position;
  if (at) at->source = key;
  return Origin::etcd_key(key, revision, std::move(at));
}

Text KeyOrigin::text() const {
  return to_string(origin());
}

// ---------------------------------------------------------------------------------------

EtcdResult<Snapshot> Snapshot::build(const Layout& layout, std::vector<KeyValue> kvs, std::int64_t revision) {
  auto state = std::make_shared<State>();
  state->revision = revision;
  state->optionxform = transform_of(layout);
  Text root = layout.prefix + "/";
  if (layout.text_key.find('/') != Text::npos) {
    return Failure{
        Error{Error::Kind::options, "the whole-text key's name '" + layout.text_key + "' holds a \"/\"", {}}};
  }
  // In the versioned layout the head names the keys that count; the head stays first.
  std::size_t first = 0;
  const Text head = detail::head_key(layout);
  if (auto it = std::lower_bound(kvs.begin(), kvs.end(), head,
                                 [](const KeyValue& kv, const Text& key) { return kv.key < key; });
      it != kvs.end() && it->key == head) {
    EtcdResult<VersionInfo> info = detail::parse_version(*it);
    if (!info) return Failure{std::move(info).error()};
    EtcdResult<std::vector<KeyValue>> chosen =
        detail::version_keys(layout, *info, std::move(kvs), it->mod_revision);
    if (!chosen) return Failure{std::move(chosen).error()};
    kvs = std::move(*chosen);
    state->version = info->version;
    root = detail::data_root(layout, info->data);
    first = 1;
  }
  // Section to its options in key order; a later key wins where two names transform alike.
  std::map<Text, std::vector<std::pair<Text, Text>>> sections;
  const auto foreign = [&](std::string message) -> std::optional<Error> {
    if (!layout.skip_foreign) return layout_error(std::move(message));
    state->warnings.push_back(std::move(message) + "; skipped");
    return std::nullopt;
  };
  std::vector<std::pair<Text, Text>> origins;
  for (std::size_t i = first; i < kvs.size(); ++i) {
    const KeyValue& kv = kvs[i];
    if (!kv.key.starts_with(root)) return Failure{layout_error("key " + kv.key + " is not under " + root)};
    const std::string_view rest = std::string_view(kv.key).substr(root.size());
    if (rest.empty()) continue;  // the publication marker
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (layout.text_key.empty() || rest != layout.text_key) {
        if (auto e = foreign("key " + kv.key + " is not of the form " + root + "SECTION/OPTION")) {
          return Failure{std::move(*e)};
        }
        continue;
      }
      const Text source = "etcd:" + kv.key + "@" + std::to_string(kv.mod_revision);
      CPResult<Document> doc = Document::parse(kv.value, source, state->optionxform);
      if (!doc) {
        // The key's text goes with the error, for the caret line of render_diagnostic.
        return Failure{Error{Error::Kind::parse, source + ": " + to_string(doc.error()),
                             with_source_text(doc.error(), kv.value)}};
      }
      state->document = std::move(*doc);
      state->text_key = kv.key;
      continue;
    }
    const std::string_view option_part = rest.substr(slash + 1);
    std::optional<Text> section = unescape_name(rest.substr(0, slash));
    std::optional<Text> option = unescape_name(option_part);
    if (option_part.find('/') != std::string_view::npos || !section || !option) {
      if (auto e = foreign("key " + kv.key + " is not of the form " + root +
                           "SECTION/OPTION with \"%\" and \"/\" escaped as %25 and %2F")) {
        return Failure{std::move(*e)};
      }
      continue;
    }
    auto& options = sections[*section];
    if (option->empty()) continue;  // a section without options
    Text name = state->optionxform(*option);
    origins.emplace_back(State::origin_name(*section, name), kv.key);
    options.emplace_back(std::move(name), kv.value);
  }
  ConfigParser keys = emptyCP();
  keys.optionxform = state->optionxform;
  std::vector<std::pair<Text, CPOptionMap>> content;
  content.reserve(sections.size() + 1);
  if (!sections.contains(Text(default_section))) content.emplace_back(Text(default_section), CPOptionMap());
  for (auto& [name, options] : sections)
    content.emplace_back(name, CPOptionMap::from_unsorted(std::move(options)));
  keys.content = CPContent::from_unsorted(std::move(content));
  state->keys_parser = keys;
  state->parser = state->document ? merge(state->document->parser(), keys) : keys;
  state->origins = PersistentMap<Text, Text>::from_unsorted(std::move(origins));
  const bool ascending = std::adjacent_find(kvs.begin(), kvs.end(), [](const KeyValue& a, const KeyValue& b) {
                           return a.key >= b.key;
                         }) == kvs.end();
  // The keys move into the map; kvs() lists them again only when asked.
  if (ascending) {
    state->keys = PersistentMap<Text, KeyValue>::from_sorted_with(kvs.size(), [&](std::size_t i) {
      return std::pair<Text, KeyValue&&>(kvs[i].key, std::move(kvs[i]));
    });
  } else {
    std::vector<std::pair<Text, KeyValue>> pairs;
    pairs.reserve(kvs.size());
    for (KeyValue& kv : kvs) pairs.emplace_back(kv.key, std::move(kv));
    state->keys = PersistentMap<Text, KeyValue>::from_unsorted(std::move(pairs));
  }
  return Snapshot(std::move(state));
}

EtcdResult<Snapshot> Snapshot::read(const Client& client, const Layout& layout, std::int64_t revision) {
  // The pages are read in key order until one shows the head: a prefix of the older
  // layout (no head) is read whole as it always was, in as many requests as pages. In the
  // versioned layout the head sorts before the kept versions and the history, so the read
  // stops there and takes only the head's version, at the first page's revision.
  const Text head = detail::head_key(layout);
  const auto holds_head = [&](const std::vector<KeyValue>& kvs) {
    auto it = std::lower_bound(kvs.begin(), kvs.end(), head,
                               [](const KeyValue& kv, const Text& key) { return kv.key < key; });
    return it != kvs.end() && it->key == head;
  };
  // A compaction can overtake the pages of a read at the latest revision; such a read
  // starts over at the new latest one, up to max_restarts times.
  constexpr int max_restarts = 3;
  for (int attempt = 0;; ++attempt) {
    EtcdResult<RangeResult> range = client.range_prefix(layout.prefix + "/", revision, holds_head);
    std::size_t requests = range ? range->requests : 0;
    if (range && !range->complete) {
      // The head, then its version's keys at the head's revision.
      auto at = std::lower_bound(range->kvs.begin(), range->kvs.end(), head,
                                 [](const KeyValue& kv, const Text& key) { return kv.key < key; });
      KeyValue head_kv = std::move(*at);
      EtcdResult<VersionInfo> info = detail::parse_version(head_kv);
      if (!info) return Failure{std::move(info).error()};
      EtcdResult<RangeResult> data =
          client.range_prefix(detail::data_root(layout, info->data), range->revision);
      if (data) {
        requests += data->requests;
        data->kvs.insert(data->kvs.begin(), std::move(head_kv));
        data->revision = range->revision;
      }
      range = std::move(data);
    }
    if (!range && range.error().kind == Error::Kind::compacted && revision <= 0) {
      if (attempt < max_restarts) continue;
      Error e = std::move(range).error();
      e.message = "the prefix " + layout.prefix + "/ was compacted past while being read " +
                  std::to_string(max_restarts + 1) + " times in a row: " + e.message;
      return Failure{std::move(e)};
    }
    if (!range) return Failure{std::move(range).error()};
    EtcdResult<Snapshot> snapshot = build(layout, std::move(range->kvs), range->revision);
    if (snapshot) std::const_pointer_cast<State>(snapshot->state_)->requests = requests;
    return snapshot;
  }
}

std::int64_t Snapshot::revision() const noexcept {
  return state_->revision;
}
const ConfigParser& Snapshot::parser() const& noexcept {
  return state_->parser;
}
ConfigParser Snapshot::parser() const&& {
  return state_->parser;
}
const ConfigParser& Snapshot::keys_parser() const& noexcept {
  return state_->keys_parser;
}
ConfigParser Snapshot::keys_parser() const&& {
  return state_->keys_parser;
}
const std::optional<Document>& Snapshot::document() const& noexcept {
  return state_->document;
}
std::optional<Document> Snapshot::document() const&& {
  return state_->document;
}
const std::vector<KeyValue>& Snapshot::kvs() const& noexcept {
  return state_->key_list();
}
std::size_t Snapshot::requests() const noexcept {
  return state_->requests;
}
std::int64_t Snapshot::version() const noexcept {
  return state_->version;
}
const std::vector<Text>& Snapshot::warnings() const noexcept {
  return state_->warnings;
}

std::optional<KeyOrigin> Snapshot::origin(std::string_view section, std::string_view option) const {
  const Text name = state_->optionxform(option);
  if (const Text* key = state_->origins.find(State::origin_name(section, name))) {
    const KeyValue& kv = *state_->keys.find(*key);
    return KeyOrigin{kv.key, kv.mod_revision, std::nullopt};
  }
  if (!state_->document) return std::nullopt;
  std::optional<CPPosition> at = state_->document->origin(section, option);
  if (!at) return std::nullopt;
  at->column = value_column(state_->document->text(), at->line);
  const KeyValue& kv = *state_->keys.find(state_->text_key);
  return KeyOrigin{kv.key, kv.mod_revision, at};
}

std::vector<LayerValue> Snapshot::values() const {
  std::vector<LayerValue> out;
  if (state_->document) {
    for (const auto& [section, options] : state_->document->parser().content) {
      for (const auto& [name, value] : options) {
        std::optional<KeyOrigin> at = origin(section, name);
        // A key for the same option wins; the text's value still stands below it.
        if (at && !at->position) {
          const KeyValue& kv = *state_->keys.find(state_->text_key);
          std::optional<CPPosition> position = state_->document->origin(section, name);
          if (position) position->column = value_column(state_->document->text(), position->line);
          at = KeyOrigin{kv.key, kv.mod_revision, position};
        }

        if (at) {
          out.push_back(LayerValue{section, name, value, at->text(), at->origin()});
        } else {
          out.push_back(LayerValue{section, name, value, Text()});
        }
      }
    }
  }
  // The option keys' values in key order.
  std::vector<std::pair<std::string_view, std::string_view>> keyed;  // (key, origin name)
  keyed.reserve(state_->origins.size());
  for (const auto& [name, key] : state_->origins) keyed.emplace_back(key, name);
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [key, name] : keyed) {
    const KeyValue& kv = *state_->keys.find(key);
    const KeyOrigin at{kv.key, kv.mod_revision, {}};
    auto [section, option] = State::split_origin_name(name);
    out.push_back(LayerValue{std::move(section), std::move(option), kv.value, at.text(), at.origin()});
  }
  return out;
}

// ---------------------------------------------------------------------------------------

Publication plan_publication(const Layout& layout, const Snapshot& current, const ConfigParser& desired) {
  Publication p;
  p.read_revision = current.revision();
  p.changes = diff(current.keys_parser(), desired);
  // Every key the desired configuration needs, with its value.
  std::map<Text, Text> wanted;
  for (const auto& [section, options] : desired.content) {
    if (options.empty()) {
      if (section != default_section) wanted.emplace(option_key(layout, section, ""), Text());
      continue;
    }
    for (const auto& [name, value] : options) wanted.emplace(option_key(layout, section, name), value);
  }
  const Text root = layout.prefix + "/";
  const Text text_key = layout.text_key.empty() ? Text() : root + layout.text_key;
  std::set<Text> present;
  for (const KeyValue& kv : current.kvs()) {
    if (kv.key == root || kv.key == text_key) continue;  // not an option's key
    // A key of no known shape (skipped by the read: a nested prefix's, another tool's) is
    // not this publication's to delete.
    if (!detail::is_option_key(layout, kv.key)) continue;
    present.insert(kv.key);
    auto it = wanted.find(kv.key);
    if (it == wanted.end()) {
      p.writes.push_back(Write{kv.key, {}, true});
    } else if (it->second != kv.value && !kv.key.ends_with("/")) {
      p.writes.push_back(Write{kv.key, it->second, false});
    }
  }
  for (const auto& [key, value] : wanted) {
    if (!present.contains(key)) p.writes.push_back(Write{key, value, false});
  }
  if (p.writes.empty()) return p;
  std::sort(p.writes.begin(), p.writes.end(), [](const Write& a, const Write& b) { return a.key < b.key; });
  // The marker is written by every publication, so that one that only deletes still
  // makes a concurrent one's guard fail.
  p.writes.push_back(Write{root, std::to_string(p.read_revision), false});
  return p;
}

EtcdResult<std::int64_t> publish(const Client& client, const Layout& layout, const Publication& publication) {
  if (publication.writes.empty()) return publication.read_revision;
  // The guard compares with the revision after the read one, which must exist.
  if (publication.read_revision < 0 || publication.read_revision == INT64_MAX) {
    return Failure{Error{Error::Kind::options,
                         "a publication read at revision " + std::to_string(publication.read_revision) +
                             " cannot be guarded: a read revision is 0 or more and below INT64_MAX",
                         {}}};
  }
  const Text root = layout.prefix + "/";
  const Compare guard{root, prefix_end(root), Compare::Result::less, publication.read_revision + 1};
  // The marker carries a nonce besides the read revision: when the answer is lost (and a
  // retry then fails the guard on this very write), the marker tells whether it landed.
  std::vector<Write> writes = publication.writes;
  Text mark;
  if (!writes.empty() && writes.back().key == root && !writes.back().remove) {
    writes.back().value += " " + detail::new_nonce();
    mark = writes.back().value;
  }
  EtcdResult<std::int64_t> written = client.transact(std::span(&guard, 1), writes);
  if (!written && !mark.empty()) {
    if (EtcdResult<RangeResult> now = client.range_prefix(root, 0); now) {
      for (const KeyValue& kv : now->kvs) {
        if (kv.key == root && kv.value == mark) return kv.mod_revision;
      }
    }
  }
  if (!written && written.error().kind == Error::Kind::conflict) {
    return Failure{Error{Error::Kind::conflict,
                         "the keys under " + root + " changed after revision " +
                             std::to_string(publication.read_revision) +
                             ", when they were read; nothing was written (read them again and retry)",
                         {}}};
  }
  return written;
}

}  // namespace varnelle::etcd
