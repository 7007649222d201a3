// The did-you-mean searches of one validation: a search repeated for the same name and
// candidates gives what searching again would, and costs the shared budget the same.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/schema_internal.hpp"

namespace varnelle::schema_internal {
namespace {

// The same names asked again and again, among two lists of candidates, under budgets
// that run out at different points: each remembered answer matches a search made again.
TEST(Suggester, RepeatedSearchesAnswerAsSearchingAgain) {
  std::vector<std::string> owned;
  for (int i = 0; i < 40; ++i) owned.push_back("option_" + std::to_string(i));
  const std::vector<std::string_view> names(owned.begin(), owned.end());
  const std::vector<std::string_view> others = {"listen", "timeout", "workers", "option_x"};
  const std::vector<std::string> asked = {"optoin_3", "option_3", "lisen",    "optoin_3", "nothing_near",
                                          "OPTION_7", "timeot",   "optoin_3", "lisen",    "optoin_39"};
  for (const std::size_t budget : {std::size_t{50}, std::size_t{400}, std::size_t{3000}, max_run_work}) {
    Suggester cached(budget), fresh(budget);
    for (int round = 0; round < 30; ++round) {
      for (const std::string& name : asked) {
        const bool among_names = (round + name.size()) % 3 != 0;
        const std::vector<std::string_view>& list = among_names ? names : others;
        const std::vector<std::string_view> copy = list;
        EXPECT_EQ(cached.remembered(name, list), fresh.closest(name, copy))
            << "budget " << budget << ", round " << round << ", " << name;
      }
    }
  }
}

}  // namespace
}  // namespace varnelle::schema_internal
