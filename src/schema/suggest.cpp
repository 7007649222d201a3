// "Did you mean": the closest declared name to an unknown one, within a bounded work.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include <algorithm>

#include "schema_internal.hpp"

namespace varnelle {

using namespace schema_internal;

// ---------------------------------------------------------------------------------------
// "Did you mean"
namespace schema_internal {

// The optimal-string-alignment distance (insertions, deletions, substitutions and swaps
// of two neighbours each cost 1), ASCII letters compared without case, or limit + 1 when
// it is larger than limit. Only the band of cells within `limit` of the diagonal is
// filled (a cell further out is more than limit away), and the search stops at a row
// whose band holds nothing within the limit. Adds the cells filled to `work`.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit, DistanceRows& rows,
                          std::size_t& work) {
  if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
  const std::size_t n = b.size();
  const std::size_t far = limit + 1;  // stands for any distance beyond the limit
  rows.before.assign(n + 1, far);
  rows.previous.assign(n + 1, far);
  rows.current.assign(n + 1, far);
  for (std::size_t j = 0; j <= std::min(n, limit); ++j) rows.previous[j] = j;
  const auto same = [](char x, char y) { return ascii_lower(x) == ascii_lower(y); };
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Row i's band: the columns [lo, hi]; the cell left of it reads as far.
    const std::size_t lo = i > limit ? i - limit : 1;
    const std::size_t hi = std::min(n, i + limit);
    rows.current[lo - 1] = lo == 1 ? i : far;
    std::size_t row_min = rows.current[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      std::size_t d = std::min({rows.previous[j] + 1, rows.current[j - 1] + 1, rows.previous[j - 1] + cost});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d = std::min(d, rows.before[j - 2] + 1);
      rows.current[j] = std::min(d, far);
      row_min = std::min(row_min, rows.current[j]);
    }
    // The cell right of the band, which the next row reads from above.
    if (hi < n) rows.current[hi + 1] = far;
    work += hi + 1 - lo;
    if (row_min > limit) return far;
    std::swap(rows.before, rows.previous);
    std::swap(rows.previous, rows.current);
  }
  return std::min(rows.previous[n], far);
}

// How far a name may be from a declared one to be suggested: one edit for names of up to
// four characters, two up to eight, three beyond.
std::size_t suggestion_limit(std::string_view name) noexcept {
  return name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
}

// One search with a budget of its own, for the short fixed lists of a schema's words.
std::optional<Text> closest(std::string_view name, const std::vector<std::string_view>& candidates) {
  return Suggester(max_search_work).closest(name, candidates);
}

std::optional<Text> closest_word(std::string_view name, const std::vector<std::string_view>& candidates,
                                 const std::vector<std::pair<std::string_view, std::string_view>>& aliases) {
  for (const auto& [alias, word] : aliases)
    if (detail::equal_ignoring_case(alias, name)) return Text(word);
  if (std::optional<Text> found = closest(name, candidates)) return found;
  if (name.size() < 2) return std::nullopt;
  std::optional<std::string_view> begun;
  for (std::string_view c : candidates) {
    if (c.size() <= name.size() || !detail::equal_ignoring_case(c.substr(0, name.size()), name)) continue;
    if (begun) return std::nullopt;  // the start of several words: none is meant more than another
    begun = c;
  }
  if (!begun) return std::nullopt;
  return Text(*begun);
}

Text did_you_mean(const std::optional<Text>& suggestion) {
  if (!suggestion) return {};
  return "did you mean " + q(*suggestion) + "?";
}

}  // namespace schema_internal

}  // namespace varnelle
