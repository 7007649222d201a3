// The line tokenizer.
// SPDX-License-Identifier: MIT
#include <varnelle/lexer.hpp>

namespace varnelle {
// Not yet written.
}  // namespace varnelle
