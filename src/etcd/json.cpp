// The etcd client's JSON: reading through nlohmann-json into the client's own small value
// type, writing the few request objects it sends; and base64.
// SPDX-License-Identifier: MIT
#include "json.hpp"

#include <array>
#include <charconv>
#include <exception>

#include <nlohmann/json.hpp>

namespace varnelle::etcd::detail {

// A linear search in input order; the parser keeps repeated names, so the first of two equal
// members wins. The pointer leads into `members` and holds only while this value is alive and
// unchanged.
const JsonValue* JsonValue::find(std::string_view name) const noexcept {
  if (type != Type::object) return nullptr;
  for (const JsonMember& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// A boolean, null, array or object under `name` counts as absent. The view points into this
// value's own text, or at the caller's `fallback`, so it must not outlive either.
std::string_view JsonValue::string_or(std::string_view name, std::string_view fallback) const noexcept {
  const JsonValue* v = find(name);
  if (!v || (v->type != Type::string && v->type != Type::number)) return fallback;
  return v->text;
}

// Only an absent member gives `fallback`; one that is present but unusable gives nullopt, so
// callers can tell a default from bad data.
std::optional<std::int64_t> JsonValue::int_or(std::string_view name, std::int64_t fallback) const noexcept {
  const JsonValue* v = find(name);
  if (!v) return fallback;
  if (v->type != Type::string && v->type != Type::number) return std::nullopt;
  std::int64_t n = 0;
  const char* end = v->text.data() + v->text.size();
  auto r = std::from_chars(v->text.data(), end, n);
  // The whole text must be consumed: "12x" and "1e3" both stop before the end and are refused, as
  // are an empty text and a number beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

namespace {

constexpr std::size_t max_depth = 64;

// Builds a JsonValue from nlohmann-json's SAX events, with no document of its own in
// between. Containers open on the stack are each the last element of their parent, which
// does not grow while they are open, so the pointers stay valid.
class Builder {
 public:
  using Json = nlohmann::json;

  explicit Builder(JsonValue& root) : root_(root) {}

  bool null() { return place(JsonValue::Type::null) != nullptr; }
  bool boolean(bool b) {
    JsonValue* v = place(JsonValue::Type::boolean);
    if (v) v->boolean = b;
    return v != nullptr;
  }
  bool number_integer(Json::number_integer_t n) { return number(std::to_string(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return number(std::to_string(n)); }
  bool number_float(Json::number_float_t, const Json::string_t& literal) { return number(literal); }
  bool string(Json::string_t& s) {
    JsonValue* v = place(JsonValue::Type::string);
    if (v) v->text = std::move(s);
    return v != nullptr;
  }
  bool binary(Json::binary_t&) { return false; }  // not in JSON text
  bool start_object(std::size_t) { return open(JsonValue::Type::object); }
  bool key(Json::string_t& name) {
    stack_.back()->members.push_back(JsonMember{std::move(name), JsonValue{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Type::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes: the root, the next item of an array, or the value of the
  // member whose name came last.
  JsonValue* place(JsonValue::Type type) {
    JsonValue* v = nullptr;
    if (stack_.empty()) {
      if (placed_root_) return nullptr;
      placed_root_ = true;
      v = &root_;
    } else if (stack_.back()->type == JsonValue::Type::array) {
      v = &stack_.back()->items.emplace_back();
    } else {
      v = &stack_.back()->members.back().value;
    }
    v->type = type;
    return v;
  }
  bool number(std::string literal) {
    JsonValue* v = place(JsonValue::Type::number);
    if (v) v->text = std::move(literal);
    return v != nullptr;
  }
  bool open(JsonValue::Type type) {
    if (stack_.size() >= max_depth) return false;
    JsonValue* v = place(type);
    if (!v) return false;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue& root_;
  std::vector<JsonValue*> stack_;
  bool placed_root_ = false;
};

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text) {
  JsonValue v;
  Builder builder(v);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;  // nlohmann-json reports a few failures by throwing, whatever the handler says
  }
  if (!ok) return std::nullopt;
  return v;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the test below; the cast keeps them as they are.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

// `out_` starts as "{", so a size above 1 means that a member is already there and a comma is due.
// Names are not checked for repeats.
void JsonObject::name(std::string_view name) {
  if (out_.size() > 1) out_ += ',';
  append_json_string(out_, name);
  out_ += ':';
}

JsonObject& JsonObject::add(std::string_view name, std::string_view value) {
  this->name(name);
  append_json_string(out_, value);
  return *this;
}

JsonObject& JsonObject::add_int(std::string_view name, std::int64_t value) {
  // As etcd's gateway writes them: 64-bit integers travel as strings.
  this->name(name);
  out_ += '"';
  out_ += std::to_string(value);
  out_ += '"';
  return *this;
}

JsonObject& JsonObject::add_bool(std::string_view name, bool value) {
  this->name(name);
  out_ += value ? "true" : "false";
  return *this;
}

// Nothing is escaped or checked, so `raw` must be one complete JSON value or the whole object
// becomes unreadable.
JsonObject& JsonObject::add_raw(std::string_view name, std::string_view raw) {
  this->name(name);
  out_ += raw;
  return *this;
}

// Moves the text out, so the builder is spent after this call.
std::string JsonObject::done() {
  out_ += '}';
  return std::move(out_);
}

// Each three bytes become four characters of six bits; the reserve rounds up to whole groups, so 4
// bytes need (4 + 2) / 3 * 4 = 8.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += base64_alphabet[v >> 18];
    out += base64_alphabet[(v >> 12) & 63];
    out += base64_alphabet[(v >> 6) & 63];
    out += base64_alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left: they are shifted up as if zero bytes followed, and '=' stands for
  // the characters that carry no data. "M" (0x4D) gives the indexes 19 and 16, so "TQ==".
  if (rest != 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += base64_alphabet[v >> 18];
    out += base64_alphabet[(v >> 12) & 63];
    out += rest == 2 ? base64_alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Maps each byte to its six-bit value, or -1 outside the alphabet. '=' is outside it as well, so
  // padding anywhere but at the end is refused.
  static constexpr std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k)
      t[static_cast<unsigned char>(base64_alphabet[k])] = static_cast<signed char>(k);
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond whole groups of four holds six bits, less than a byte, so no input
  // encodes to this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // `acc` may overflow without harm: it is unsigned, and only the low `bits` + 8 bits are ever
    // read. For "TQ" it is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77, which is "M"; the
    // 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace varnelle::etcd::detail
