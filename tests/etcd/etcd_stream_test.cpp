// The watch stream's parts alone: cutting bytes into lines under a bound, and reading one
// message whole.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etcd/json.hpp"
#include "etcd/watch_stream.hpp"

namespace {

using varnelle::etcd::detail::base64_encode;
using varnelle::etcd::detail::LineBuffer;
using varnelle::etcd::detail::parse_watch_message;
using varnelle::etcd::detail::WatchMessage;

// Every line of `stream` fed in pieces of `piece` bytes.
std::vector<std::string> lines_of(std::string_view stream, std::size_t piece, std::size_t max_line,
                                  bool* overflowed = nullptr) {
  LineBuffer buffer(max_line);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    buffer.feed(stream.substr(at, piece));
    while (auto line = buffer.next()) out.emplace_back(*line);
    EXPECT_LE(buffer.held(), max_line);  // never more than one line not yet ended
  }
  if (overflowed) *overflowed = buffer.overflowed();
  return out;
}

TEST(EtcdWatchLines, SameLinesHoweverTheBytesArriveAndBoundedLength) {
  const std::string stream = "{\"a\":1}\n\n{\"b\":22}\r\n" + std::string(40, 'x') + "\nend";
  const std::vector<std::string> expected = {"{\"a\":1}", "", "{\"b\":22}\r", std::string(40, 'x')};
  for (std::size_t piece : {1, 2, 3, 7, 16, 1000}) {
    bool overflowed = true;
    EXPECT_EQ(lines_of(stream, piece, 40, &overflowed), expected) << piece;
    EXPECT_FALSE(overflowed) << piece;  // a line of exactly the bound is fine
  }
  // One byte over the bound, with or without its newline: nothing more comes out.
  for (const std::string& tail : {std::string(41, 'y') + "\n{}\n", std::string(10000, 'z')}) {
    for (std::size_t piece : {1, 5, 64, 100000}) {
      bool overflowed = false;
      const std::vector<std::string> got = lines_of("{}\n" + tail, piece, 40, &overflowed);
      EXPECT_TRUE(overflowed) << piece;
      EXPECT_EQ(got, std::vector<std::string>{"{}"}) << piece;
    }
  }
}

std::string event(std::string_view type, std::string_view key, std::string_view value,
                  std::string_view create, std::string_view mod) {
  return R"({"type":")" + std::string(type) + R"(","kv":{"key":")" + base64_encode(key) + R"(","value":")" +
         std::string(value) + R"(","create_revision":")" + std::string(create) + R"(","mod_revision":")" +
         std::string(mod) + R"("}})";
}

std::string message(const std::vector<std::string>& events) {
  std::string list;
  for (const std::string& e : events) list += (list.empty() ? "" : ",") + e;
  return R"({"result":{"header":{"revision":"9"},"events":[)" + list + "]}}";
}

TEST(EtcdWatchMessage, EventsAreTakenWholeOrNotAtAll) {
  const std::string v1 = base64_encode("1");
  const std::string good = event("PUT", "/app/s/a", v1, "3", "4");
  const std::string deleted = event("DELETE", "/app/s/b", "", "0", "5");
  WatchMessage m = parse_watch_message(message({good, deleted}));
  ASSERT_EQ(m.kind, WatchMessage::Kind::events) << m.text;
  ASSERT_EQ(m.events.size(), 2u);
  EXPECT_EQ(m.events[0].kv.key, "/app/s/a");
  EXPECT_EQ(m.events[0].kv.value, "1");
  EXPECT_EQ(m.events[0].revision, 4);
  EXPECT_FALSE(m.events[0].removed);
  EXPECT_TRUE(m.events[1].removed);
  // A put whose type is left out (etcd omits the first value of an enum) is a put.
  m = parse_watch_message(message({R"({"kv":{"key":")" + base64_encode("/k") + R"(","mod_revision":"2"}})"}));
  EXPECT_EQ(m.kind, WatchMessage::Kind::unreadable);  // a put was created at some revision
  m = parse_watch_message(message(
      {R"({"kv":{"key":")" + base64_encode("/k") + R"(","create_revision":"2","mod_revision":"2"}})"}));
  ASSERT_EQ(m.kind, WatchMessage::Kind::events) << m.text;
  EXPECT_FALSE(m.events.at(0).removed);

  // A bad second event makes the whole message unreadable, its good first event with it.
  struct Bad {
    std::string second;
    const char* why;
  };
  const Bad bad[] = {
      {event("PUT", "/app/s/c", "not base64!", "3", "4"), "not base64"},
      {event("PUT", "/app/s/c", v1, "3", "9223372036854775807"), "modification revision"},
      {event("PUT", "/app/s/c", v1, "3", "-4"), "modification revision"},
      {event("PUT", "/app/s/c", v1, "3", "0"), "modification revision"},
      {event("PUT", "/app/s/c", v1, "-1", "4"), "creation revision"},
      {event("PUT", "/app/s/c", v1, "5", "4"), "creation revision"},
      {event("PUT", "/app/s/c", v1, "1", "3"), "goes back"},
      {event("RENAME", "/app/s/c", v1, "3", "4"), "unknown type"},
      {R"({"type":"PUT"})", "no key"},
      {"7", "no object"},
  };
  for (const Bad& b : bad) {
    m = parse_watch_message(message({good, b.second}));
    EXPECT_EQ(m.kind, WatchMessage::Kind::unreadable) << b.second;
    EXPECT_TRUE(m.events.empty()) << b.second;
    EXPECT_NE(m.text.find("event 2"), std::string::npos) << m.text;
    EXPECT_NE(m.text.find(b.why), std::string::npos) << m.text;
  }
}

TEST(EtcdWatchMessage, ErrorsCancellationsAndNotes) {
  struct Case {
    std::string line;
    WatchMessage::Kind kind;
    std::string text;
    std::int64_t compact_revision;
  };
  const Case cases[] = {
      {R"({"result":{"header":{"revision":"2"},"created":true}})", WatchMessage::Kind::events, "", 0},
      {R"({"error":{"grpc_code":14,"message":"no leader"}})", WatchMessage::Kind::error, "no leader", 0},
      {R"({"result":{"canceled":true,"compact_revision":"7"}})", WatchMessage::Kind::canceled, "", 7},
      {R"({"result":{"canceled":true,"compact_revision":"-7","cancel_reason":"gone"}})",
       WatchMessage::Kind::canceled, "gone", 0},
      {R"({"result":{"events":{}}})", WatchMessage::Kind::unreadable, "unreadable events", 0},
      {R"({"header":{}})", WatchMessage::Kind::unreadable, "unreadable message", 0},
      {R"({"result":)", WatchMessage::Kind::unreadable, "unreadable message", 0},
      {"[]", WatchMessage::Kind::unreadable, "unreadable message", 0},
  };
  for (const Case& c : cases) {
    const WatchMessage m = parse_watch_message(c.line);
    EXPECT_EQ(m.kind, c.kind) << c.line;
    EXPECT_TRUE(m.events.empty()) << c.line;
    EXPECT_EQ(m.text.substr(0, c.text.size()), c.text) << c.line;
    EXPECT_EQ(m.compact_revision, c.compact_revision) << c.line;
  }
  EXPECT_EQ(parse_watch_message(cases[1].line).code, 14);
}

}  // namespace
