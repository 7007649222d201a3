// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/origin.hpp>

#include <charconv>
#include <cstdint>
#include <string>

#include <varnelle/text.hpp>

namespace varnelle {

std::string_view to_string(OriginKind kind) noexcept {
  switch (kind) {
    case OriginKind::text:
      return "text";
    case OriginKind::dropin:
      return "dropin";
    case OriginKind::environment:
      return "env";
    case OriginKind::argument:
      return "arg";
    case OriginKind::fallback:
      return "default";
    case OriginKind::etcd:
      return "etcd";
    case OriginKind::external:
      return "external";
  }
  return "text";
}

Origin Origin::in_text(std::string_view source, int line, int column, OriginKind kind) {
  Origin origin{kind, Text(source), std::nullopt, 0};
  if (line > 0) origin.position = CPPosition{Text(source), line, column};
  return origin;
}

Origin Origin::environment_variable(std::string_view name) {
  return Origin{OriginKind::environment, Text(name), std::nullopt, 0};
}

Origin Origin::argument_number(std::size_t n) {
  return Origin{OriginKind::argument, std::to_string(n), std::nullopt, 0};
}

Origin Origin::declared_default() {
  return Origin{OriginKind::fallback, {}, std::nullopt, 0};
}

Origin Origin::etcd_key(std::string_view key, std::int64_t revision, std::optional<CPPosition> position) {
  return Origin{OriginKind::etcd, Text(key), std::move(position), revision};
}

namespace {

// Whether every byte is printable ASCII, which no origin name needs to quote.
bool printable_ascii(std::string_view name) noexcept {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

void append_name(Text& out, std::string_view name) {
  if (printable_ascii(name)) {
    out += name;
  } else {
    out += origin_name(name);
  }
}

}  // namespace

Text origin_name(std::string_view name) {
  if (printable_ascii(name)) return Text(name);
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Step step = utf8_step(name, i);
    if (!step.valid || step.code_point == '\t' || is_escaped_when_printed(step.code_point))
      return varnelle::quoted(name);
    i += step.length;
  }
  return Text(name);
}

namespace {

void append_number(Text& out, std::int64_t n) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

void append_line_column(Text& out, const std::optional<CPPosition>& position) {
  if (!position || position->line <= 0) return;
  out += ':';
  append_number(out, position->line);
  out += ':';
  append_number(out, position->column);
}

}  // namespace

Text to_string(const Origin& origin) {
  Text out;
  switch (origin.kind) {
    case OriginKind::text:
    case OriginKind::dropin:
      append_name(out, origin.name);
      append_line_column(out, origin.position);
      break;
    case OriginKind::environment:
      out = "env:";
      append_name(out, origin.name);
      break;
    case OriginKind::argument:
      out = "arg:";
      append_name(out, origin.name);
      break;
    case OriginKind::fallback:
      out = "default";
      break;
    case OriginKind::etcd:
      out = "etcd:";
      append_name(out, origin.name);
      out += '@';
      append_number(out, origin.revision);
      append_line_column(out, origin.position);
      break;
    case OriginKind::external:
      append_name(out, origin.name);
      break;
  }
  return out;
}

}  // namespace varnelle
