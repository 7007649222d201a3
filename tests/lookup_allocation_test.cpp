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

}  // namespace
}  // namespace varnelle
