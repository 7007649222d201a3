// The token grammar and the parse entry points.
// SPDX-License-Identifier: MIT
#include <varnelle/parser.hpp>

#include "detail.hpp"

namespace varnelle {
// Placeholder until the token grammar lands.
namespace detail {
Text read_file(const std::filesystem::path&) { return {}; }
Text read_stream(std::istream&) { return {}; }
std::string_view drop_bom(std::string_view text) noexcept { return text; }
CPResult<CPContent> parse_content(std::string_view, std::string_view, const CPOptionXform&) {
  return Failure{strMsg("not yet written")};
}
}  // namespace detail
}  // namespace varnelle
