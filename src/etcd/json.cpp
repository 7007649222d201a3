// The etcd client's JSON reader and writer, and base64.
// SPDX-License-Identifier: MIT
#include "json.hpp"

#include "utf8.hpp"

#include <array>
#include <charconv>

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

// Bounds the recursion of value(), object() and array(), and with it the stack that a deeply
// nested text can use.
constexpr int max_depth = 64;

// A recursive descent over the text in one pass. Each method starts with `i_` on the first
// character of its construct and leaves it just past the end. After a false return, `i_` and the
// output are half done, and the caller has to give up.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Only blanks may follow the value: "{} x" parses an object, then fails because `i_` is not at
  // the end.
  bool document(JsonValue& out) {
    if (!value(out, 0)) return false;
    blanks();
    return i_ == s_.size();
  }

 private:
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // substr() cuts the word short near the end of the text, so a truncated "tru" simply compares
  // unequal instead of reading past the end.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Picks the construct from its first character without consuming it. `depth` is 0 for the
  // outermost value and grows by one for each enclosing object or array.
  bool value(JsonValue& out, int depth) {
    if (depth > max_depth) return false;
    blanks();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.type = JsonValue::Type::string;
      return string(out.text);
    }
    if (c == 't' || c == 'f') {
      out.type = JsonValue::Type::boolean;
      out.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out.type = JsonValue::Type::null;
      return literal("null");
    }
    // Any other character lands here too; number() refuses what does not begin with a digit or a
    // minus and a digit.
    return number(out);
  }

  // Finds where the number ends and keeps its literal text; the conversion is left to int_or(), so
  // no precision is lost here.
  bool number(JsonValue& out) {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const std::size_t digits = i_;
    while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' || s_[i_] == 'e' ||
                              s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-')) {
      ++i_;
    }
    // `digits` is the place after an optional minus. The first test must come first: for a lone
    // "-" at the end of the text, `digits` equals the size and s_[digits] would be out of range.
    if (i_ == digits || s_[digits] < '0' || s_[digits] > '9') return false;
    out.type = JsonValue::Type::number;
    out.text.assign(s_.substr(start, i_ - start));
    return true;
  }

  // Members are kept in input order, repeated names included.
  bool object(JsonValue& out, int depth) {
    out.type = JsonValue::Type::object;
    ++i_;
    blanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      blanks();
      std::string name;
      // This also refuses a trailing comma: after the comma in {"a":1,} the loop comes back here
      // and finds a brace instead of a quote.
      if (i_ >= s_.size() || s_[i_] != '"' || !string(name)) return false;
      blanks();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      // The member is appended first and its value parsed in place, which saves a move. The
      // reference from back() stays good because the nested call only grows the child's own
      // vectors.
      out.members.push_back(JsonMember{std::move(name), JsonValue{}});
      if (!value(out.members.back().value, depth + 1)) return false;
      blanks();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }

  bool array(JsonValue& out, int depth) {
    out.type = JsonValue::Type::array;
    ++i_;
    blanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // As in object(), the element is filled in place. For "[1,]" the second round meets the
      // bracket, which value() refuses, so a trailing comma fails here as well.
      out.items.emplace_back();
      if (!value(out.items.back(), depth + 1)) return false;
      blanks();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }

  bool hex4(std::uint32_t& v) {
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Appends to `out`, so callers pass an empty string. Plain runs are copied whole and only
  // escapes are handled one character at a time; a text that ends before the closing quote is
  // refused.
  bool string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      const std::size_t run = s_.find_first_of("\"\\", i_);
      if (run == std::string_view::npos) return false;
      out.append(s_.substr(i_, run - i_));
      i_ = run + 1;
      if (s_[run] == '"') return true;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          varnelle::detail::encode_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// A failed parse drops the partly filled value, so callers never see half a document.
std::optional<JsonValue> parse_json(std::string_view text) {
  JsonValue v;
  if (!Reader(text).document(v)) return std::nullopt;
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
