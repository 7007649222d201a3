// The readers behind parse_duration and parse_size, which also tell a value too large from
// one of the wrong form.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>

namespace varnelle::detail {

/// How a reading of a number with a unit went: a value that does not fit is out of range,
/// not of the wrong form, so that the two get their own diagnostics.
enum class UnitReading { ok, bad, overflow };

/// Reads a duration in nanoseconds (parse_duration's form) into `ns`.
UnitReading read_duration(std::string_view text, std::int64_t& ns) noexcept;
/// Reads a size in bytes (parse_size's form) into `bytes`.
UnitReading read_size(std::string_view text, std::uint64_t& bytes) noexcept;

}  // namespace varnelle::detail
