// Lint: the structural warnings of a document, and the walk for repeats they share with
// validate.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/lint.hpp>

#include <map>
#include <optional>
#include <string>

#include "detail.hpp"
#include "repeats.hpp"

namespace varnelle {

namespace codes = diagnostic_codes;

std::vector<detail::Repeat> detail::find_repeats(const std::vector<DocumentEntry>& entries,
                                                 const CPOptionXform& optionxform) {
  std::vector<Repeat> out;
  std::map<Text, const DocumentEntry*, std::less<>> section_lines;  // name -> its latest header
  std::map<Text, const DocumentEntry*, std::less<>> option_lines;   // in the current block
  const DocumentEntry* block = nullptr;
  detail::NameTransform transform(optionxform);
  for (const DocumentEntry& entry : entries) {
    if (entry.kind == DocumentEntry::Kind::section) {
      option_lines.clear();
      block = &entry;
      auto [earlier, fresh] = section_lines.try_emplace(entry.name, &entry);
      if (!fresh) {
        out.push_back(Repeat{&entry, earlier->second, nullptr});
        earlier->second = &entry;
      }
    } else if (entry.kind == DocumentEntry::Kind::option) {
      auto [earlier, fresh] = option_lines.try_emplace(Text(transform(entry.name)), &entry);
      if (!fresh) {
        out.push_back(Repeat{&entry, earlier->second, block});
        earlier->second = &entry;
      }
    }
  }
  return out;
}

namespace {

// Whether a continuation line reads like an option of its own: a name without blanks or
// separators, optional blanks, then "=" or a ":" that ends the text or is followed by a
// blank (so that "http://host" does not count).
bool looks_like_option(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != ':' && text[end] != '=')
    ++end;
  if (end == 0) return false;
  std::size_t i = end;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size()) return false;
  if (text[i] == '=') {
    // "pytest>=7", "a!=b", "pkg~=1.0": a comparison, not a separator.
    return i != end || std::string_view("<>!~").find(text[end - 1]) == std::string_view::npos;
  }
  return text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t');
}

Diagnostic warning(std::string_view code, Text message, const DocumentEntry& at, std::string_view option) {
  Diagnostic d;
  d.severity = Severity::warning;
  d.code = Text(code);
  d.message = std::move(message);
  d.section = at.section;
  d.option = Text(option);
  d.position = at.position;
  return d;
}

}  // namespace

Diagnostics lint(const Document& document) {
  Diagnostics out;
  const LineIndex lines(without_bom(document.text()));
  const CPOptionXform& optionxform = document.parser().optionxform;
  const std::vector<DocumentEntry> entries = document.entries();
  const std::vector<detail::Repeat> repeats = detail::find_repeats(entries, optionxform);
  detail::NameTransform transform(optionxform);
  auto next_repeat = repeats.begin();
  bool warned_leading = false;
  Text last_option;        // the option that continuation lines continue
  int default_header = 0;  // the line of the "[DEFAULT]" header loading keeps, if any
  for (const DocumentEntry& entry : entries) {
    if (entry.kind == DocumentEntry::Kind::section && entry.kept && entry.name == default_section) {
      default_header = entry.position.line;
    }
  }
  for (const DocumentEntry& entry : entries) {
    const bool repeated = next_repeat != repeats.end() && next_repeat->entry == &entry;
    const int earlier_line = repeated ? next_repeat->earlier->position.line : 0;
    if (repeated) ++next_repeat;
    switch (entry.kind) {
      case DocumentEntry::Kind::section:
        if (repeated) {
          out.push_back(warning(codes::repeated_section,
                                "section " + shown_name(entry.name) + " is given again; the block at line " +
                                    std::to_string(earlier_line) + " is dropped whole",
                                entry, {}));
        }
        break;
      case DocumentEntry::Kind::option: {
        if (entry.leading && !warned_leading) {
          warned_leading = true;
          if (default_header != 0) {
            out.push_back(warning(codes::leading_options,
                                  "options before the first section header are dropped: the "
                                  "[DEFAULT] header at line " +
                                      std::to_string(default_header) + " replaces them",
                                  entry, entry.name));
          } else {
            out.push_back(warning(codes::leading_options,
                                  "options before the first section header go to DEFAULT, which "
                                  "every section falls back to",
                                  entry, entry.name));
          }
        }
        const Text name(transform(entry.name));
        if (repeated) {
          out.push_back(warning(codes::repeated_option,
                                "option " + shown_name(name) + " is given again in section " +
                                    shown_name(entry.section) + "; the value at line " +
                                    std::to_string(earlier_line) + " is dropped",
                                entry, entry.name));
        }
        last_option = name;
        // An option name cannot hold ":" or "=", so a name line without either has no
        // separator.
        const std::optional<std::string_view> line = lines.line(entry.position.line);
        if (line && line->find_first_of(":=") == std::string_view::npos) {
          out.push_back(warning(codes::option_without_separator,
                                "option line without \":\" or \"=\": read as option " + shown_name(name) +
                                    " with an empty value",
                                entry, entry.name));
        }
        break;
      }
      case DocumentEntry::Kind::continuation:
        if (looks_like_option(entry.name)) {
          out.push_back(warning(codes::continuation_like_option,
                                "indented line looks like \"name = value\", but it continues the "
                                "value of option " +
                                    shown_name(last_option) + " above",
                                entry, last_option));
        }
        break;
    }
  }
  return out;
}

}  // namespace varnelle
