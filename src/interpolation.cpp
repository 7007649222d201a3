// The interpolation grammar and the expansion engine behind interpolatingAccess.
// SPDX-License-Identifier: MIT
#include <varnelle/parser.hpp>

#include "detail.hpp"

namespace varnelle {
// Placeholder until interpolation lands.
namespace detail {
CPResult<Text> interpolate(int, const ConfigParser&, std::string_view, std::string_view) {
  return Failure{strMsg("not yet written")};
}
}  // namespace detail
}  // namespace varnelle
