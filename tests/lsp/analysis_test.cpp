// The language server's analysis of one file.
// SPDX-License-Identifier: MIT
#include "lsp/analysis.hpp"

#include <gtest/gtest.h>

#include <string>

using varnelle::lsp::Position;
using varnelle::lsp::PositionMap;

namespace {

// Positions on ASCII lines: every line end, and offsets past the end of a line or text.
TEST(PositionMap, AsciiLinesAndLineEnds) {
  const std::string text = "ab\ncd\r\nef\rgh";
  const PositionMap map(text);
  struct Case {
    std::size_t offset;
    Position position;
  };
  const Case cases[] = {{0, {0, 0}}, {2, {0, 2}},  {3, {1, 0}},  {5, {1, 2}}, {6, {1, 2}},
                        {7, {2, 0}}, {10, {3, 0}}, {12, {3, 2}}, {99, {3, 2}}};
  for (const auto& c : cases) {
    EXPECT_EQ(map.position_of(c.offset), c.position) << c.offset;
  }
  EXPECT_EQ(map.offset_of({1, 99}), 5U);
  EXPECT_EQ(map.offset_of({9, 0}), text.size());
}

}  // namespace
