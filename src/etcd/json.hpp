// The JSON the etcd client speaks with: answers read by nlohmann-json into a small value
// type of the client's own (so that no header here includes it), the few request objects
// written, and base64 for keys and values.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelle::etcd::detail {

struct JsonMember;

/// A parsed JSON value. Numbers keep their text: etcd writes 64-bit integers as strings
/// anyway, and nothing here needs floating point.
struct JsonValue {
  enum class Type { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal text
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  /// The member named `name` of an object, or nullptr (also when this is no object).
  [[nodiscard]] const JsonValue* find(std::string_view name) const noexcept;
  /// The member's text as a string (a string or a number), or `fallback` when absent.
  [[nodiscard]] std::string_view string_or(std::string_view name,
                                           std::string_view fallback = {}) const noexcept;
  /// The member as a 64-bit integer, from a string or a number; `fallback` when absent,
  /// nullopt when present but not an integer.
  [[nodiscard]] std::optional<std::int64_t> int_or(std::string_view name,
                                                   std::int64_t fallback) const noexcept;
};

/// One member of an object: its name and value.
struct JsonMember {
  std::string name;
  JsonValue value;
};

/// Parses one JSON text (surrounding blanks allowed) with nlohmann-json's SAX reader,
/// building the value directly. nullopt when it is not JSON (strings must be UTF-8) or
/// nests deeper than 64 levels (etcd's answers nest four).
std::optional<JsonValue> parse_json(std::string_view text);

/// Appends `text` as a JSON string literal; bytes outside ASCII pass unchanged (keys and
/// values travel base64, so only names and messages ever come through here).
void append_json_string(std::string& out, std::string_view text);

/// Builds one JSON object member by member: `JsonObject().add("key", "a").add_int("limit", 3).done()`.
class JsonObject {
 public:
  JsonObject& add(std::string_view name, std::string_view value);
  JsonObject& add_int(std::string_view name, std::int64_t value);
  JsonObject& add_bool(std::string_view name, bool value);
  /// `raw` is a JSON text written as it is (an object or an array built elsewhere).
  JsonObject& add_raw(std::string_view name, std::string_view raw);
  [[nodiscard]] std::string done();

 private:
  void name(std::string_view name);
  std::string out_ = "{";
};

/// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
/// nullopt for anything but standard base64 (padding optional).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace varnelle::etcd::detail
