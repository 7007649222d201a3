// Texts at the sizes that break recursive or quadratic readers: a million sections, a
// million continuation lines, a line of 64 MB. Labelled `slow`.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using namespace varnelle;

constexpr int one_million = 1000000;

using varnelle_test::on_small_stack;

Text section_name(int i) {
  Text digits = std::to_string(i);
  return "s" + Text(7 - digits.size(), '0') + digits;  // sorted as numbers
}

void a_million_sections();
TEST(LargeInput, AMillionSections) {
  on_small_stack(a_million_sections);
}
void a_million_sections() {
  Text text;
  text.reserve(std::size_t{one_million} * 20);
  for (int i = 0; i < one_million; ++i) text += "[" + section_name(i) + "]\nk = v" + std::to_string(i) + "\n";
  const CPResult<ConfigParser> r = readstring(emptyCP(), text);
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::vector<Text> names = sections(*r);
  ASSERT_EQ(names.size(), std::size_t{one_million});
  EXPECT_EQ(names.front(), section_name(0));
  EXPECT_EQ(names.back(), section_name(one_million - 1));
  EXPECT_EQ(get(*r, section_name(765432), "K"), CPResult<Text>(Text("v765432")));

  // The written form of the same content reads back as it.
  const Text rendered = to_string(*r);
  const CPResult<ConfigParser> back = readstring(emptyCP(), rendered);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->content == r->content);

  // A bad line at the very end is reported on its line, and nothing is loaded.
  const CPResult<ConfigParser> bad = readstring(*r, text + "= oops\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().location, "lexer");
  EXPECT_EQ(bad.error().data.text.rfind("(string):" + std::to_string(2 * one_million + 1) + ":1:", 0), 0u)
      << bad.error().data.text.substr(0, 200);
}

void a_million_continuation_lines();
TEST(LargeInput, AMillionContinuationLines) {
  on_small_stack(a_million_continuation_lines);
}
void a_million_continuation_lines() {
  Text text = "[s]\nk = first\n";
  text.reserve(text.size() + std::size_t{one_million} * 8);
  for (int i = 0; i < one_million; ++i) text += (i % 2 ? "\tline\n" : "  line  \n");
  const CPResult<ConfigParser> r = readstring(emptyCP(), text);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Text& value = *r->content.find("s")->find("k");
  EXPECT_EQ(value.size(), 5 + std::size_t{one_million} * 5);
  EXPECT_EQ(std::count(value.begin(), value.end(), '\n'), one_million);
  EXPECT_EQ(value.substr(0, 11), "first\nline\n");

  const CPResult<ConfigParser> back = readstring(emptyCP(), to_string(*r));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->content == r->content);

  // The same lines after a header with no option to continue fail, naming the first.
  const CPResult<ConfigParser> orphan = readstring(emptyCP(), text.substr(0, 4) + text.substr(14));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().location, "parser");
}

void a_single_line_of_64mb();
TEST(LargeInput, ASingleLineOf64MB) {
  on_small_stack(a_single_line_of_64mb);
}
void a_single_line_of_64mb() {
  constexpr std::size_t size = std::size_t{64} << 20;
  {
    Text text = "[s]\nk = ";
    text.append(size, 'x');  // the last line, without a line end
    const CPResult<ConfigParser> r = readstring(emptyCP(), text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->content.find("s")->find("k")->size(), size);
    // And its position: the column after the line, in code points.
    const auto tokens = loken(text, "t");
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->back().first, (CPPosition{"t", 2, static_cast<int>(size) + 5}));
  }
  {
    // A comment line of the same length is dropped; a header of that length is a name.
    Text comment = "#";
    comment.append(size, ';');
    comment += "\n[";
    comment.append(size, 'n');
    comment += "]\n";
    const CPResult<ConfigParser> r = readstring(emptyCP(), comment);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(sections(*r).size(), 1u);
    EXPECT_EQ(sections(*r)[0].size(), size);
  }
  {
    // A line that is bad only at its very end.
    Text text = "[";
    text.append(size, 'n');
    text += "] x\n";
    const CPResult<ConfigParser> r = readstring(emptyCP(), text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().location, "lexer");
  }
}

}  // namespace
