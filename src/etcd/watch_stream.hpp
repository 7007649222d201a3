// The watch stream as etcd's gateway writes it: one JSON message per line. Splitting the
// bytes into lines and reading one message are kept apart from the transfer, so that both
// can be tried alone.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/etcd.hpp>

namespace varnelle::etcd::detail {

/// Whether `revision` can be a revision of the store: at least 1, and short of INT64_MAX,
/// so that the revision after it exists.
[[nodiscard]] constexpr bool valid_revision(std::int64_t revision) noexcept {
  return revision >= 1 && revision < INT64_MAX;
}

/// Bytes received, cut into lines. A line longer than the bound ends the buffer: it keeps
/// nothing more, and overflowed() says so. Each byte is searched for a newline once.
class LineBuffer {
 public:
  /// Lines of at most `max_line` bytes (the newline not counted).
  explicit LineBuffer(std::size_t max_line) noexcept : max_line_(max_line) {}
  /// Adds bytes received. Lines given out by next() before are no longer valid. Nothing is
  /// kept once the buffer has overflowed.
  void feed(std::string_view bytes);
  /// The next whole line (without its "\n"), valid until the next feed; nullopt when no
  /// whole line is left, or on overflow.
  [[nodiscard]] std::optional<std::string_view> next();
  /// A line grew past the bound: the stream cannot be read on.
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }
  /// Bytes held: the part of a line not yet ended, and lines not yet taken.
  [[nodiscard]] std::size_t held() const noexcept { return buffer_.size() - start_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // the first byte not yet given out
  std::size_t scanned_ = 0;  // [start_, scanned_) holds no newline
  bool overflowed_ = false;
};

/// One event of a watch message: a put (kv holds the value) or a delete of kv.key.
struct WatchEvent {
  /// The revision of the write (kv.mod_revision).
  std::int64_t revision = 0;
  /// A delete.
  bool removed = false;
  /// The key, and for a put its value and revisions.
  KeyValue kv;
};

/// One message of the watch stream, read whole: either every event it holds, each checked,
/// or what it is instead.
struct WatchMessage {
  enum class Kind {
    events,      // events holds all of the message's events (none for a progress note)
    error,       // etcd's error: code and text
    canceled,    // the watch was cancelled: compact_revision > 0 when compacted away
    unreadable,  // text says what is wrong; nothing of the message may be used
  };
  /// What the message is.
  Kind kind = Kind::unreadable;
  /// For events: the message's events, in order.
  std::vector<WatchEvent> events;
  /// For error: etcd's gRPC code.
  int code = 0;
  /// For error: etcd's message; canceled: the reason given; unreadable: what is wrong.
  std::string text;
  /// For canceled: the store's compaction revision, 0 when it was cancelled otherwise.
  std::int64_t compact_revision = 0;
};

/// Reads one line of the watch stream. A message with any bad event (key or value not
/// base64, a revision out of range, an unknown event type, revisions going back) is
/// unreadable as a whole. Never fails otherwise.
[[nodiscard]] WatchMessage parse_watch_message(std::string_view line);

}  // namespace varnelle::etcd::detail
