// Fuzzes the etcd watch stream's reader: the bytes cut into lines under a bound come out
// the same however they arrive, the buffer never holds more than one unfinished line,
// and each line read as a message gives either all of its events, each of them usable,
// or none.
//
// Input: one byte for the line bound (in steps of 8 bytes), one byte seeding the sizes of
// the pieces the rest arrives in, then the stream's bytes.
// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../src/etcd/watch_stream.hpp"
#include "fuzz_support.hpp"

using namespace varnelle_fuzz;
using varnelle::etcd::detail::LineBuffer;
using varnelle::etcd::detail::parse_watch_message;
using varnelle::etcd::detail::valid_revision;
using varnelle::etcd::detail::WatchMessage;

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool overflowed = false;
};

// The lines of `stream` fed in pieces whose sizes follow from `seed` (0: all at once).
Lines split(std::string_view stream, std::size_t max_line, unsigned seed) {
  LineBuffer buffer(max_line);
  Lines out;
  std::size_t at = 0;
  unsigned state = seed;
  while (at < stream.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = seed == 0 ? stream.size() : 1 + (state >> 16) % 97;
    buffer.feed(stream.substr(at, piece));
    at += piece;
    while (auto line = buffer.next()) {
      FUZZ_CHECK(line->size() <= max_line, "a line given out is within the bound", lit(*line));
      FUZZ_CHECK(line->find('\n') == std::string_view::npos, "a line holds no newline", lit(*line));
      out.lines.emplace_back(*line);
    }
    FUZZ_CHECK(buffer.held() <= max_line, "the buffer holds at most one unfinished line",
               std::to_string(buffer.held()));
  }
  out.overflowed = buffer.overflowed();
  return out;
}

void check_message(std::string_view line) {
  const WatchMessage m = parse_watch_message(line);
  if (m.kind != WatchMessage::Kind::events) {
    FUZZ_CHECK(m.events.empty(), "only a readable message gives events", lit(line));
    return;
  }
  std::int64_t last = 0;
  for (const auto& e : m.events) {
    FUZZ_CHECK(valid_revision(e.revision) && e.revision == e.kv.mod_revision,
               "an event's revision is one the store can have", lit(line));
    FUZZ_CHECK(e.kv.create_revision >= (e.removed ? 0 : 1) && e.kv.create_revision <= e.revision,
               "an event was created at or before its write", lit(line));
    FUZZ_CHECK(e.revision >= last, "a message's events do not go back in revisions", lit(line));
    last = e.revision;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = 8 * (std::size_t{data[0]} + 1);
  const unsigned seed = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Lines whole = split(stream, max_line, 0);
  const Lines pieces = split(stream, max_line, seed | 1u);
  FUZZ_CHECK(whole.lines == pieces.lines && whole.overflowed == pieces.overflowed,
             "the lines are the same however the bytes arrive", lit(stream));
  if (!whole.overflowed) {
    // Without overflow every newline ends a line, and what follows the last stays held.
    std::size_t newlines = 0;
    for (const char c : stream) newlines += c == '\n';
    FUZZ_CHECK(whole.lines.size() == newlines, "every newline ends one line", lit(stream));
  }
  for (const std::string& line : whole.lines) check_message(line);
  return 0;
}
