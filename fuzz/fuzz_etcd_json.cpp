// Fuzzes what the etcd client reads from the wire and the layout of a prefix: the JSON
// reader (strings written back read again), base64 both ways, the escaping of names in
// keys, and a snapshot built from a range answer, whose publication of a configuration
// applied to its keys gives a snapshot of exactly that configuration.
//
// Input: fields separated by NUL bytes: a JSON text (read as a range answer), a name, a
// base64 text, and a configuration text to publish over the answer's snapshot.
// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/etcd.hpp>

#include "../src/etcd/client_state.hpp"
#include "../src/etcd/json.hpp"
#include "../src/etcd/watch_stream.hpp"
#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle::etcd;
using namespace varnelle_fuzz;
using varnelle::etcd::detail::JsonValue;

namespace {

const Layout layout{"/app", "config", {}};

// A JSON value's strings and names, written as literals and read again, are the same.
void check_strings(const JsonValue& v, int depth) {
  if (depth > 8) return;
  const auto again = [](std::string_view s) {
    std::string literal;
    varnelle::etcd::detail::append_json_string(literal, s);
    const std::optional<JsonValue> read = varnelle::etcd::detail::parse_json(literal);
    FUZZ_CHECK(read && read->type == JsonValue::Type::string && read->text == s,
               "a string written as JSON reads back the same", lit(s) + " as " + lit(literal));
  };
  if (v.type == JsonValue::Type::string) again(v.text);
  for (const JsonValue& item : v.items) check_strings(item, depth + 1);
  for (const auto& member : v.members) {
    again(member.name);
    check_strings(member.value, depth + 1);
  }
}

// A range answer's keys, decoded as the client decodes them; nullopt when the client
// would call the answer unreadable.
std::optional<std::vector<KeyValue>> keys_of(const JsonValue& answer) {
  std::vector<KeyValue> out;
  const JsonValue* kvs = answer.find("kvs");
  if (!kvs) return out;
  for (const JsonValue& item : kvs->items) {
    std::optional<std::string> key = varnelle::etcd::detail::base64_decode(item.string_or("key"));
    std::optional<std::string> value = varnelle::etcd::detail::base64_decode(item.string_or("value"));
    std::optional<std::int64_t> create = item.int_or("create_revision", 0);
    std::optional<std::int64_t> mod = item.int_or("mod_revision", 0);
    if (!key || !value || !create || !mod) return std::nullopt;
    out.push_back(KeyValue{std::move(*key), std::move(*value), *create, *mod});
  }
  return out;
}

// Every value of the keys names, as its origin, a key of the snapshot that holds it.
void check_snapshot(const Snapshot& snapshot) {
  std::map<Text, const KeyValue*> by_key;
  for (const KeyValue& kv : snapshot.kvs()) by_key[kv.key] = &kv;
  for (const auto& [section, options] : snapshot.keys_parser().content) {
    for (const auto& [option, value] : options) {
      const std::optional<KeyOrigin> origin = snapshot.origin(section, option);
      FUZZ_CHECK(origin.has_value(), "every value of the keys has an origin",
                 lit(section) + " " + lit(option));
      const auto it = by_key.find(origin->key);
      FUZZ_CHECK(
          it != by_key.end() && it->second->value == value && it->second->mod_revision == origin->revision,
          "an origin names the key that holds the value", origin->text());
    }
  }
}

// The keys after the writes are applied to them.
std::vector<KeyValue> applied(const std::vector<KeyValue>& kvs, const std::vector<Write>& writes) {
  std::map<Text, Text> keys;
  for (const KeyValue& kv : kvs) keys[kv.key] = kv.value;
  for (const Write& w : writes) {
    if (w.remove) {
      keys.erase(w.key);
    } else {
      keys[w.key] = w.value;
    }
  }
  std::vector<KeyValue> out;
  for (const auto& [key, value] : keys) out.push_back(KeyValue{key, value, 1, 2});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fields fields(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string_view json = fields.next();
  const std::string_view name = fields.next();
  const std::string_view encoded = fields.next();
  const std::string_view desired_text = fields.next();

  // Names: escaping gives one key component, and unescaping gives the name back.
  const Text escaped = escape_name(name);
  FUZZ_CHECK(escaped.find('/') == Text::npos, "an escaped name holds no slash", lit(escaped));
  const std::optional<Text> unescaped = unescape_name(escaped);
  FUZZ_CHECK(unescaped && *unescaped == name, "unescaping an escaped name gives it back",
             lit(name) + " as " + lit(escaped));
  if (const std::optional<Text> read = unescape_name(name)) {
    FUZZ_CHECK(unescape_name(escape_name(*read)) == read, "a name read from a key escapes and reads back",
               lit(name));
  }

  // base64: bytes encode and decode back; text that decodes encodes to its canonical form.
  const std::string encoded_name = varnelle::etcd::detail::base64_encode(name);
  FUZZ_CHECK(
      varnelle::etcd::detail::base64_decode(encoded_name) == std::optional<std::string>(std::string(name)),
      "base64 decodes what it encodes", lit(name));
  if (const std::optional<std::string> bytes = varnelle::etcd::detail::base64_decode(encoded)) {
    const std::string canonical = varnelle::etcd::detail::base64_encode(*bytes);
    FUZZ_CHECK(varnelle::etcd::detail::base64_decode(canonical) == bytes, "decoded base64 encodes back",
               lit(encoded));
  }

  const std::optional<JsonValue> answer = varnelle::etcd::detail::parse_json(json);
  if (!answer) return 0;
  check_strings(*answer, 0);
  if (const std::optional<ServerError> error = server_error(*answer)) (void)classify(*error);

  const std::optional<std::vector<KeyValue>> kvs = keys_of(*answer);
  if (!kvs) return 0;
  const std::int64_t revision =
      answer->find("header") ? answer->find("header")->int_or("revision", 0).value_or(0) : 0;
  // The client refuses any other revision (and the one after it is used below).
  if (revision != 0 && !varnelle::etcd::detail::valid_revision(revision)) return 0;
  const EtcdResult<Snapshot> snapshot = Snapshot::build(layout, *kvs, revision);
  if (!snapshot) return 0;
  check_snapshot(*snapshot);
  (void)snapshot->values();

  // Publishing a configuration over the snapshot, then reading the keys it leaves, gives
  // that configuration.
  const CPResult<Document> desired = Document::parse(desired_text, "desired.conf");
  if (!desired) return 0;
  const Publication publication = plan_publication(layout, *snapshot, desired->parser());
  const std::vector<KeyValue> after = applied(snapshot->kvs(), publication.writes);
  const EtcdResult<Snapshot> published = Snapshot::build(layout, after, revision + 1);
  FUZZ_CHECK(published.has_value(), "the keys a publication leaves read as a snapshot",
             published ? Text() : published.error().message);
  FUZZ_CHECK(published->keys_parser().content == desired->parser().content,
             "the keys a publication leaves say what was published",
             show(published->keys_parser().content) + "\nexpected\n" + show(desired->parser().content));
  const Publication again = plan_publication(layout, *published, desired->parser());
  FUZZ_CHECK(again.writes.empty(), "publishing the same configuration again writes nothing");
  return 0;
}
