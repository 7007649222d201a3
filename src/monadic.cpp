// The chained interface's full forms.
// SPDX-License-Identifier: MIT
#include <varnelle/monadic.hpp>

namespace varnelle::monadic {
// Not yet written.
}  // namespace varnelle::monadic
