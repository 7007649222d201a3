// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/origin.hpp>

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

Text origin_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Step step = utf8_step(name, i);
    if (!step.valid || step.code_point == '\t' || is_escaped_when_printed(step.code_point))
      return varnelle::quoted(name);
    i += step.length;
  }
  return Text(name);
}

namespace {

void append_line_column(Text& out, const std::optional<CPPosition>& position) {
  if (!position || position->line <= 0) return;
  out += ':';
  out += std::to_string(position->line);
  out += ':';
  out += std::to_string(position->column);
}

}  // namespace

Text to_string(const Origin& origin) {
  Text out;
  switch (origin.kind) {
    case OriginKind::text:
    case OriginKind::dropin:
      out = origin_name(origin.name);
      append_line_column(out, origin.position);
      break;
    case OriginKind::environment:
      out = "env:" + origin_name(origin.name);
      break;
    case OriginKind::argument:
      out = "arg:" + origin_name(origin.name);
      break;
    case OriginKind::fallback:
      out = "default";
      break;
    case OriginKind::etcd:
      out = "etcd:" + origin_name(origin.name) + "@" + std::to_string(origin.revision);
      append_line_column(out, origin.position);
      break;
    case OriginKind::external:
      out = origin_name(origin.name);
      break;
  }
  return out;
}

}  // namespace varnelle
