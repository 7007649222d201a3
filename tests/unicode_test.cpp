// Tests of the Unicode simple lower-case mapping and of lower-casing UTF-8 text.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/types.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using varnelle::lowercase;
using varnelle::Text;

constexpr const char* unicode_data_path = "/usr/share/unicode/UnicodeData.txt";

// Field 13 of every line of UnicodeData.txt, indexed by code point; code points the file
// does not list, or lists without a mapping, map to themselves.
std::vector<char32_t> load_database(std::ifstream& in) {
  std::vector<char32_t> lower(0x110000);
  for (std::size_t c = 0; c < lower.size(); ++c) lower[c] = static_cast<char32_t>(c);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    if (fields.size() < 14 || fields[13].empty()) continue;
    const auto code_point = std::stoul(fields[0], nullptr, 16);
    lower.at(code_point) = static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
  }
  return lower;
}

TEST(LowercaseCodePoint, MatchesTheDatabaseForEveryCodePoint) {
  std::ifstream in(unicode_data_path);
  if (!in) GTEST_SKIP() << unicode_data_path << " is not installed (Debian package unicode-data)";
  const std::vector<char32_t> expected = load_database(in);
  std::size_t mapped = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(static_cast<std::uint32_t>(lowercase(c)), static_cast<std::uint32_t>(expected[c]))
        << "code point U+" << std::hex << static_cast<std::uint32_t>(c);
    mapped += lowercase(c) != c;
  }
  // The database has well over a thousand upper-case letters; a table that silently
  // lost its runs would still pass the identity cases above.
  EXPECT_GT(mapped, 1000u);
}

TEST(LowercaseCodePoint, KnownMappings) {
  struct Case {
    char32_t from, to;
  };
  const Case cases[] = {
      {U'A', U'a'},         {U'Z', U'z'},         {U'@', U'@'},
      {U'[', U'['},         {U'a', U'a'},         {0xC4, 0xE4},
      {0xD7, 0xD7},  // × is not a letter
      {0xDE, 0xFE},         {0xDF, 0xDF},         {0x100, 0x101},
      {0x101, 0x101},       {0x130, 0x69},        {0x178, 0xFF},
      {0x1C5, 0x1C6},                                              // title case Dž
      {0x23A, 0x2C65},      {0x3A3, 0x3C3},       {0x3C2, 0x3C2},  // final sigma stays
      {0x410, 0x430},       {0x1E9E, 0xDF},       {0x2126, 0x3C9},
      {0x212A, U'k'},       {0x13A0, 0xAB70},     {0xA7AE, 0x26A},
      {0xFF21, 0xFF41},     {0x10400, 0x10428},   {0x1E900, 0x1E922},
      {0x1E921, 0x1E943},   {0x1E922, 0x1E922},   {0xD800, 0xD800},
      {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000}, {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(lowercase(c.from)), static_cast<std::uint32_t>(c.to))
        << "U+" << std::hex << static_cast<std::uint32_t>(c.from);
  }
}

void expect_lowercase(std::string_view in, std::string_view out, CallSite where = {}) {
  SCOPED_TRACE(testing::Message() << where);
  EXPECT_EQ(lowercase(in), Text(out));
}

TEST(LowercaseText, Table) {
  using namespace std::string_literals;
  expect_lowercase("", "");
  expect_lowercase("HostName", "hostname");
  expect_lowercase("host_name-2", "host_name-2");
  expect_lowercase("ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "abcdefghijklmnopqrstuvwxyz@[`{");
  expect_lowercase("\xC3\x84rger", "\xC3\xA4rger");          // Ärger
  expect_lowercase("\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83");  // ΣΣ: no final-sigma rule
  expect_lowercase("\xF0\x90\x90\x80", "\xF0\x90\x90\xA8");  // U+10400, four bytes
  // Mappings that change the length in bytes: two bytes to one, two to three.
  expect_lowercase("\xC4\xB0stanbul", "istanbul");   // U+0130
  expect_lowercase("X\xC8\xBAY", "x\xE2\xB1\xA5y");  // U+023A -> U+2C65
  // Bytes that are not UTF-8 pass through; the valid text around them is still mapped.
  expect_lowercase(
      "A\xFF"
      "B",
      "a\xFF"
      "b");
  expect_lowercase("\xC3", "\xC3");  // truncated sequence
  expect_lowercase("\xC3\x84\xC3", "\xC3\xA4\xC3");
  expect_lowercase("\xC0\x81Q", "\xC0\x81q");                // overlong form
  expect_lowercase("\xED\xA0\x80Q", "\xED\xA0\x80q");        // encoded surrogate
  expect_lowercase("\xF4\x90\x80\x80", "\xF4\x90\x80\x80");  // above U+10FFFF
  expect_lowercase("\x80\xC4\xB0", "\x80i");
  // NUL bytes are ordinary characters.
  expect_lowercase("A\0B"s, "a\0b"s);
  expect_lowercase("\0\xC3\x84\0"s, "\0\xC3\xA4\0"s);
  // Long enough to leave the small-string buffer, in both paths.
  expect_lowercase(std::string(100, 'Q'), std::string(100, 'q'));
  expect_lowercase(std::string(40, 'Q') + "\xC3\x84", std::string(40, 'q') + "\xC3\xA4");
}

TEST(LowercaseText, AgreesWithTheCodePointMappingOnEveryScalarValue) {
  // Encode every scalar value, lower-case the whole text at once and compare with the
  // per-code-point mapping: catches encoder and decoder slips at each length boundary.
  Text all;
  Text expected;
  auto encode = [](Text& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    encode(all, c);
    encode(expected, lowercase(c));
  }
  EXPECT_TRUE(lowercase(all) == expected);
}

}  // namespace
