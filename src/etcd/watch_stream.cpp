// The watch stream's lines and messages.
// SPDX-License-Identifier: MIT
#include "watch_stream.hpp"

#include "client_state.hpp"

namespace varnelle::etcd::detail {

void LineBuffer::feed(std::string_view bytes) {
  if (overflowed_) return;
  if (start_ > 0) {
    // Only what follows the last line given out moves: a long line still being received
    // is never moved for each chunk.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> LineBuffer::next() {
  if (overflowed_) return std::nullopt;
  const std::size_t nl = buffer_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    if (scanned_ - start_ > max_line_) {
      overflowed_ = true;
      std::string().swap(buffer_);
      start_ = scanned_ = 0;
    }
    return std::nullopt;
  }
  if (nl - start_ > max_line_) {
    overflowed_ = true;
    std::string().swap(buffer_);
    start_ = scanned_ = 0;
    return std::nullopt;
  }
  const std::string_view line = std::string_view(buffer_).substr(start_, nl - start_);
  start_ = scanned_ = nl + 1;
  return line;
}

namespace {

WatchMessage unreadable(std::string text) {
  WatchMessage m;
  m.kind = WatchMessage::Kind::unreadable;
  m.text = std::move(text);
  return m;
}

// The event as the client uses it, or why it cannot be used.
std::optional<std::string> read_event(const JsonValue& item, WatchEvent& out) {
  if (item.type != JsonValue::Type::object) return "is no object";
  const std::string_view type = item.string_or("type", "PUT");
  if (type != "PUT" && type != "DELETE") return "has an unknown type";
  out.removed = type == "DELETE";
  const JsonValue* kv = item.find("kv");
  if (!kv || kv->type != JsonValue::Type::object) return "holds no key";
  std::optional<std::string> key = base64_decode(kv->string_or("key"));
  std::optional<std::string> value = base64_decode(kv->string_or("value"));
  if (!key || !value) return "has a key or value that is not base64";
  const std::optional<std::int64_t> mod = kv->int_or("mod_revision", 0);
  const std::optional<std::int64_t> create = kv->int_or("create_revision", 0);
  if (!mod || !valid_revision(*mod)) return "has a modification revision out of range";
  // A delete's key has no creation revision (0); a put's was created at or before it.
  if (!create || *create < (out.removed ? 0 : 1) || *create > *mod) {
    return "has a creation revision out of range";
  }
  out.revision = *mod;
  out.kv = KeyValue{std::move(*key), std::move(*value), *create, *mod};
  return std::nullopt;
}

}  // namespace

WatchMessage parse_watch_message(std::string_view line) {
  std::optional<JsonValue> v = parse_json(line);
  if (!v || v->type != JsonValue::Type::object) return unreadable("unreadable message on the watch stream");
  if (std::optional<ServerError> e = server_error(*v)) {
    WatchMessage m;
    m.kind = WatchMessage::Kind::error;
    m.code = e->code;
    m.text = std::move(e->message);
    return m;
  }
  const JsonValue* result = v->find("result");
  if (!result || result->type != JsonValue::Type::object) {
    return unreadable("unreadable message on the watch stream");
  }
  if (const JsonValue* canceled = result->find("canceled"); canceled && canceled->boolean) {
    WatchMessage m;
    m.kind = WatchMessage::Kind::canceled;
    m.compact_revision = std::max<std::int64_t>(result->int_or("compact_revision", 0).value_or(0), 0);
    m.text = result->string_or("cancel_reason");
    return m;
  }
  WatchMessage m;
  m.kind = WatchMessage::Kind::events;
  const JsonValue* events = result->find("events");
  if (!events) return m;
  if (events->type != JsonValue::Type::array) return unreadable("unreadable events on the watch stream");
  m.events.reserve(events->items.size());
  for (std::size_t i = 0; i < events->items.size(); ++i) {
    WatchEvent e;
    if (std::optional<std::string> why = read_event(events->items[i], e)) {
      return unreadable("event " + std::to_string(i + 1) + " of a watch message " + *why +
                        "; none of the message's events was applied");
    }
    if (!m.events.empty() && e.revision < m.events.back().revision) {
      return unreadable(
          "event " + std::to_string(i + 1) +
          " of a watch message goes back in revisions; none of the message's events was applied");
    }
    m.events.push_back(std::move(e));
  }
  return m;
}

}  // namespace varnelle::etcd::detail
