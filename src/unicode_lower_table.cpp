// Placeholder until the generated table lands: ASCII only.
// SPDX-License-Identifier: MIT
#include <varnelle/types.hpp>

namespace varnelle {
char32_t lowercase(char32_t c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
}  // namespace varnelle
