// The view lookups allocate nothing, hit or miss: counted by replacing operator new in this
// program, whose only thread is the one under test.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <varnelle/varnelle.hpp>

namespace {
std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace varnelle {
namespace {

// The allocations f makes.
template <class F>
std::size_t allocations_of(F&& f) {
  const std::size_t before = allocations;
  f();
  return allocations - before;
}

TEST(LookupAllocations, FindAndOptionViewsAllocateNothing) {
  const std::string long_value(200, 'v');
  const std::string text =
      "[DEFAULT]\nshared = from default\n[web]\nHost = example.org\nLongValue = " + long_value +
      "\nan-option-name-longer-than-sixteen-bytes = 1\n";
  std::optional<CPResult<ConfigParser>> parsed;
  // Loading allocates: when the counter saw none, a tool running this program (valgrind)
  // has put its own operator new in place of this one.
  if (allocations_of([&] { parsed.emplace(readstring(emptyCP(), text)); }) == 0)
    GTEST_SKIP() << "operator new is not this program's own here; nothing to count";
  const CPResult<ConfigParser>& loaded = *parsed;
  ASSERT_TRUE(loaded.has_value());
  const ConfigParser& cp = *loaded;

  struct Case {
    std::string_view section, option;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"web", "HOST", "example.org"},
      {"web", "longvalue", long_value},
      {"web", "AN-OPTION-NAME-LONGER-THAN-SIXTEEN-BYTES", "1"},
      {"web", "shared", "from default"},              // through DEFAULT
      {"nosuch", "shared", "from default"},           // an absent section falls back too
      {"web", "absent-option-with-a-long-name", {}},  // a miss in both
      {"nosuch", "absent", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.section << "/" << c.option);
    std::optional<std::string_view> found;
    EXPECT_EQ(allocations_of([&] { found = cp.find(c.section, c.option); }), 0u);
    EXPECT_EQ(found, c.expected);
  }

  std::size_t bytes = 0;
  EXPECT_EQ(allocations_of([&] {
              const std::optional<CPOptionViews> views = cp.option_views("web");
              for (const auto& [name, value] : *views) bytes += name.size() + value.size();
            }),
            0u);
  EXPECT_EQ(bytes, std::string_view("host").size() + std::string_view("example.org").size() +
                       std::string_view("longvalue").size() + long_value.size() +
                       std::string_view("an-option-name-longer-than-sixteen-bytes").size() + 1);
}

// get_view gives what get<Text> gives, without copying a hit or building a miss's error
// until error() is called.
TEST(LookupAllocations, GetViewSharesAHitAndBuildsAMissErrorOnlyWhenAsked) {
  const std::string long_value(200, 'v');
  const std::string text =
      "[DEFAULT]\nshared = from default\nbase = /srv\n[web]\nHost = example.org\nLongValue = " + long_value +
      "\nroot = %(base)s/web/with/a/long/tail\nbad = %(nosuch)s\n";
  std::optional<CPResult<ConfigParser>> parsed;
  if (allocations_of([&] { parsed.emplace(readstring(emptyCP(), text)); }) == 0)
    GTEST_SKIP() << "operator new is not this program's own here; nothing to count";
  ASSERT_TRUE(parsed->has_value());
  const ConfigParser& cp = **parsed;
  ConfigParser interpolating_parser = cp;
  interpolating_parser.accessfunc = [](const ConfigParser& p, std::string_view s, std::string_view o) {
    return interpolatingAccess(10, p, s, o);
  };
  const ConfigParser& interpolating = interpolating_parser;

  struct Case {
    std::string_view section, option;
  };
  const Case cases[] = {
      {"web", "HOST"},
      {"web", "longvalue"},
      {"web", "shared"},
      {"nosuch", "shared"},
      {"web", "root"},
      {"web", "bad"},
      {"web", "absent-option-with-a-long-name"},
      {"nosuch", "absent"},
      {"DEFAULT", "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.section << "/" << c.option);
    std::optional<CPValueView> plain;
    EXPECT_EQ(allocations_of([&] { plain.emplace(get_view(cp, c.section, c.option)); }), 0u);
    for (const ConfigParser* p : {&cp, &interpolating}) {
      const CPResult<Text> expected = get(*p, c.section, c.option);
      const CPValueView got = get_view(*p, c.section, c.option);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(got.view(), *expected);
      } else {
        EXPECT_EQ(got.error(), expected.error());
        EXPECT_EQ(render_diagnostic(got.error()), render_diagnostic(expected.error()));
      }
      EXPECT_EQ(CPResult<Text>(got), expected);
    }
  }

  // A hit's handle shares the stored text and outlives the parser.
  CompactText kept;
  {
    const CPResult<ConfigParser> copy = readstring(emptyCP(), text);
    kept = get_view(*copy, "web", "longvalue").value();
  }
  EXPECT_EQ(kept.view(), long_value);
}

}  // namespace
}  // namespace varnelle
