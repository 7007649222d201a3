// CompactText, the handle option maps store their texts in, and what the maps keep alive.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

namespace {

using varnelle::CompactText;
using varnelle::ConfigParser;
using varnelle::CPOptionMap;
using varnelle::detail::live_text_chunks;

// Lengths on each side of the inline limit, of a load block's quarter and of the 24-bit
// length field, with bytes a handle must not take for terminators or tags.
TEST(CompactText, KeepsEveryLengthAndByte) {
  for (std::size_t n : {0u, 1u, 14u, 15u, 16u, 17u, 100u, 16400u, 70000u, 0xFFFFFFu, 0x1000005u}) {
    SCOPED_TRACE(n);
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const std::size_t before = live_text_chunks();
    std::optional<CompactText> t(std::in_place, text);
    EXPECT_EQ(live_text_chunks() - before, n > 15 ? 1u : 0u);
    EXPECT_EQ(t->size(), n);
    EXPECT_EQ(t->view(), text);
    CompactText copy = *t;
    CompactText moved = std::move(*t);
    EXPECT_TRUE(t->empty());
    t.reset();
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(moved.view(), text);
    EXPECT_EQ(copy, moved);
    copy = CompactText("other");
    EXPECT_EQ(copy, "other");
    EXPECT_EQ(moved.view(), text);
    moved = CompactText();
    EXPECT_EQ(live_text_chunks(), before);
  }
}

TEST(CompactText, OrdersAndComparesLikeItsBytes) {
  const CompactText a("abcdefghijklmnopq"), b("abcdefghijklmnopr"), c("abc");
  EXPECT_LT(a, b);
  EXPECT_LT(c, a);
  EXPECT_EQ(a, std::string("abcdefghijklmnopq"));
  EXPECT_EQ(c, std::string_view("abc"));
  EXPECT_NE(a, b);
  EXPECT_EQ(std::string(a), "abcdefghijklmnopq");
}

// A long value on every line, so that a section spans several load blocks.
std::string big_section(std::string_view name, int options) {
  std::string text = "[" + std::string(name) + "]\n";
  for (int i = 0; i < options; ++i)
    text += "option" + std::to_string(i) + " = " + std::string(60, 'a' + i % 26) + std::to_string(i) + "\n";
  return text;
}

ConfigParser load(const std::string& text) {
  auto cp = varnelle::readstring(varnelle::emptyCP(), text);
  EXPECT_TRUE(cp.has_value());
  return std::move(cp).value();
}

// The parser of a large section and a small one: kept alone, the small one pins only the
// block its own long values sit in, not the large section's blocks nor the source text.
TEST(OptionMapBlocks, ASurvivingSectionPinsOnlyItsBlocks) {
  const std::size_t before = live_text_chunks();
  std::optional<ConfigParser> cp(load(big_section("big", 5000) + big_section("small", 3)));
  const std::size_t loaded = live_text_chunks() - before;
  EXPECT_GE(loaded, 5u);  // 5000 values of over 60 bytes: several 64 KB blocks
  EXPECT_LE(loaded, 8u);  // and no block per value
  const CPOptionMap small = *cp->content.find("small");
  cp.reset();
  EXPECT_EQ(live_text_chunks() - before, 1u);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.find("option2")->view(), std::string(60, 'c') + "2");
}

// An edit stores the new value in a block of its own; once the loaded version is gone the
// old value's block goes with it.
TEST(OptionMapBlocks, AnEditedValueDropsTheOldBlock) {
  const std::size_t before = live_text_chunks();
  std::optional<ConfigParser> cp(load("[s]\nkey = " + std::string(40, 'x') + "\nshort = 1\n"));
  EXPECT_EQ(live_text_chunks() - before, 1u);
  auto edited = varnelle::set(*cp, "s", "key", std::string(50, 'y'));
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(live_text_chunks() - before, 2u);
  cp.reset();
  EXPECT_EQ(live_text_chunks() - before, 1u);
  EXPECT_EQ(edited->find("s", "key"), std::string(50, 'y'));
  EXPECT_EQ(edited->find("s", "short"), "1");
  edited = varnelle::set(*edited, "s", "key", "short now");
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(live_text_chunks(), before);
}

// Threads copy, read and drop shares of the same blocks while the parser that loaded them
// goes: the last share to go, on whichever thread, frees each block once.
TEST(OptionMapBlocks, SharesGoFromAnyThread) {
  const std::size_t before = live_text_chunks();
  {
    std::optional<ConfigParser> cp(load(big_section("s", 3000)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([section = *cp->content.find("s"), t] {
        for (int round = 0; round < 20; ++round) {
          CPOptionMap copy = section;
          const int i = (round * 97 + t * 13) % 3000;
          const CompactText* v = copy.find("option" + std::to_string(i));
          ASSERT_NE(v, nullptr);
          EXPECT_EQ(v->view(), std::string(60, 'a' + i % 26) + std::to_string(i));
          copy = copy.set(CompactText("option0"), CompactText(std::string(30, 'z')));
        }
      });
    }
    cp.reset();
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(live_text_chunks(), before);
}

}  // namespace
