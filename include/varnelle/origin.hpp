// Where a value or a problem comes from: one type and one printed form for every module
// (documents, layer stacks, schemas, etcd) and for the tool.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <cstdint>
#include <optional>
#include <string_view>

#include <varnelle/lexer.hpp>
#include <varnelle/types.hpp>

namespace varnelle {

/// What kind of source a value or a problem comes from.
enum class OriginKind {
  text,         ///< a text read by name: a file, a string given a source name
  dropin,       ///< a "*.conf" file found in a drop-in directory
  environment,  ///< a variable of the environment
  argument,     ///< an override given as an argument, numbered from 1
  fallback,     ///< a default declared for the option (a schema's), no text behind it
  etcd,         ///< a key in etcd, at a revision
  external,     ///< a source the library does not read itself, which names its own origins
};

/// The kind's short name: "text", "dropin", "env", "arg", "default", "etcd", "external".
[[nodiscard]] std::string_view to_string(OriginKind kind) noexcept;

/// Where a value or a problem comes from.
///
/// Printed (to_string) in one form per kind:
///   text, dropin  FILE:LINE:COLUMN, or FILE when there is no position (the form compilers,
///                 grep -n and editors' quickfix lists read)
///   environment   env:NAME
///   argument      arg:N
///   fallback      default
///   etcd          etcd:KEY\@REVISION, with :LINE:COLUMN for a value inside a whole text
///   external      the source's own text, as it gave it
/// A name holding a control character, a tab or a line end (or bytes that are not UTF-8)
/// is printed as `quoted` writes it, so no name can forge a line or a field of output.
struct Origin {
  /// What kind of source it is.
  OriginKind kind = OriginKind::text;
  /// The file or source name (text, dropin), the variable (environment), the argument's
  /// number (argument, "1" for the first), the key (etcd), the source's own text
  /// (external); empty for fallback.
  Text name;
  /// Where in a text: source, line and column from 1, for a value the column of its first
  /// character. For text and dropin its source is `name`; for etcd, the key.
  std::optional<CPPosition> position;
  /// The revision that last wrote the key (etcd); 0 otherwise.
  std::int64_t revision = 0;

  /// An origin in a text, at a position or (line 0) the text as a whole.
  [[nodiscard]] static Origin in_text(std::string_view source, int line = 0, int column = 0,
                                      OriginKind kind = OriginKind::text);
  /// The origin of an environment variable.
  [[nodiscard]] static Origin environment_variable(std::string_view name);
  /// The origin of the n-th override argument, from 1.
  [[nodiscard]] static Origin argument_number(std::size_t n);
  /// A declared default.
  [[nodiscard]] static Origin declared_default();
  /// An etcd key at a revision, optionally at a line and column of the text it holds.
  [[nodiscard]] static Origin etcd_key(std::string_view key, std::int64_t revision,
                                       std::optional<CPPosition> position = std::nullopt);

  /// Whether the origin stands at a line of a text (text, dropin or etcd with a position).
  [[nodiscard]] bool has_line() const noexcept { return position && position->line > 0; }

  /// Equal when every member is.
  friend bool operator==(const Origin&, const Origin&) = default;
};

/// The printed form described at Origin.
[[nodiscard]] Text to_string(const Origin& origin);

/// `name` as the printed form of an origin shows it: as it is when it holds no control
/// character, tab, line end or invalid UTF-8, else as `quoted` writes it.
[[nodiscard]] Text origin_name(std::string_view name);

}  // namespace varnelle

#endif  // C++20
