// The one-line forms of a change between two contents.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/text.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle {

namespace {

// Whether a name prints as itself on one line: valid UTF-8 without control, line-separator
// or bidi code points, and no leading quote that would read as a quoted literal.
bool shown_plainly(std::string_view name) noexcept {
  if (name.starts_with('"')) return false;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Step step = utf8_step(name, i);
    if (!step.valid) return false;
    const char32_t cp = step.code_point;
    if (is_escaped_when_printed(cp)) return false;
    i += step.length;
  }
  return true;
}

void append_name(Text& out, std::string_view name) {
  if (shown_plainly(name)) {
    out += name;
  } else {
    out += varnelle::quoted(name);
  }
}

}  // namespace

std::string_view to_string(CPChangeKind kind) noexcept {
  switch (kind) {
    case CPChangeKind::SectionAdded:
      return "section_added";
    case CPChangeKind::SectionRemoved:
      return "section_removed";
    case CPChangeKind::OptionAdded:
      return "option_added";
    case CPChangeKind::OptionRemoved:
      return "option_removed";
    case CPChangeKind::OptionChanged:
      return "option_changed";
  }
  return "change";
}

Text to_string(const CPChange& change) {
  const bool section_change =
      change.kind == CPChangeKind::SectionAdded || change.kind == CPChangeKind::SectionRemoved;
  const bool addition = change.kind == CPChangeKind::SectionAdded || change.kind == CPChangeKind::OptionAdded;
  Text out;
  out += change.kind == CPChangeKind::OptionChanged ? '~' : addition ? '+' : '-';
  out += " [";
  append_name(out, change.section);
  out += ']';
  if (section_change) return out;
  out += ' ';
  append_name(out, change.option);
  if (change.kind == CPChangeKind::OptionChanged) {
    out += ": ";
    out += varnelle::quoted(change.old_value.value_or(""));
    out += " -> ";
    out += varnelle::quoted(change.new_value.value_or(""));
  } else {
    out += " = ";
    out += varnelle::quoted((addition ? change.new_value : change.old_value).value_or(""));
  }
  return out;
}

}  // namespace varnelle
