// The records list and explain print: one definition of an option each, as lines, as NUL-
// terminated records or as one JSON document.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <varnelle/origin.hpp>

namespace varnelle_cli {

/// How a command writes its records.
enum class RecordFormat {
  /// One line each: [MARK][ORIGIN TAB]SECTION.OPTION=VALUE, a value holding a line end
  /// written as a quoted literal (so the literal text `"a\nb"` and a two-line value look
  /// alike: read the other formats for them).
  lines,
  /// -z: [MARK][ORIGIN TAB]SECTION.OPTION LF VALUE NUL, the value as it is. Neither a name
  /// nor a printed origin holds a line end, so the first LF ends the name.
  nul,
  /// {"KEY": [ one object per line ]}: "section", "option", "value", with an origin
  /// "origin" (its printed form) and, for one in a file, "file" (the name as it is),
  /// "line" and "column"; with a mark "winner".
  json,
};

/// One definition: where it stands and, when wanted, where it comes from and whether it
/// is the one a lookup reads.
struct Record {
  std::string_view section;
  std::string_view option;
  std::string_view value;
  const varnelle::Origin* origin = nullptr;  // nullptr: not shown
  std::optional<bool> winner;                // nullopt: no mark; lines mark it "* " or "  "
};

/// Builds the output of a sequence of records in one format. `json_key` names the array
/// of the JSON document.
class RecordWriter {
 public:
  RecordWriter(RecordFormat format, std::string_view json_key);

  /// Appends one record. False, and nothing written, when the format cannot carry it: a
  /// value holding a NUL in the nul format.
  [[nodiscard]] bool add(const Record& record);

  /// The output written since the last take (or since the start), for a caller that
  /// writes it as it goes; finish() then gives the rest.
  [[nodiscard]] std::string take() noexcept { return std::exchange(out_, std::string()); }
  /// The output written so far (since the last take), in bytes.
  [[nodiscard]] std::size_t pending() const noexcept { return out_.size(); }

  /// The output so far, closed (the JSON document ended); call once, after the last add.
  [[nodiscard]] std::string finish();

 private:
  RecordFormat format_;
  std::string out_;
  std::size_t count_ = 0;
};

}  // namespace varnelle_cli
