// The varnelle tool's warnings.
// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <map>
#include <vector>

namespace varnelle_cli {

using namespace varnelle;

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

}  // namespace

std::vector<Warning> find_warnings(const Document& doc) {
  std::vector<Warning> warnings;
  const LineIndex lines(without_bom(doc.text()));
  const CPOptionXform& optionxform = doc.parser().optionxform;
  std::map<Text, int> section_lines;  // name -> line of its latest header
  std::map<Text, int> option_lines;   // in the current block: name -> line
  bool warned_leading = false;
  Text last_option;  // the option that continuation lines continue
  const std::vector<DocumentEntry> entries = doc.entries();
  int default_header = 0;  // the line of the "[DEFAULT]" header loading keeps, if any
  for (const DocumentEntry& entry : entries) {
    if (entry.kind == DocumentEntry::Kind::section && entry.kept && entry.name == default_section) {
      default_header = entry.position.line;
    }
  }
  for (const DocumentEntry& entry : entries) {
    switch (entry.kind) {
      case DocumentEntry::Kind::section: {
        option_lines.clear();
        auto [earlier, fresh] = section_lines.try_emplace(entry.name, entry.position.line);
        if (!fresh) {
          warnings.push_back({entry.position, "section " + shown_name(entry.name) +
                                                  " is given again; the block at line " +
                                                  std::to_string(earlier->second) + " is dropped whole"});
          earlier->second = entry.position.line;
        }
        break;
      }
      case DocumentEntry::Kind::option: {
        if (entry.leading && !warned_leading) {
          warned_leading = true;
          if (default_header != 0) {
            warnings.push_back({entry.position,
                                "options before the first section header are dropped: the "
                                "[DEFAULT] header at line " +
                                    std::to_string(default_header) + " replaces them"});
          } else {
            warnings.push_back({entry.position,
                                "options before the first section header go to DEFAULT, which "
                                "every section falls back to"});
          }
        }
        const Text name = transform_option_name(optionxform, entry.name);
        auto [earlier, fresh] = option_lines.try_emplace(name, entry.position.line);
        if (!fresh) {
          warnings.push_back({entry.position, "option " + shown_name(name) + " is given again in section " +
                                                  shown_name(entry.section) + "; the value at line " +
                                                  std::to_string(earlier->second) + " is dropped"});
          earlier->second = entry.position.line;
        }
        last_option = name;
        // An option name cannot hold ":" or "=", so a name line without either has no
        // separator.
        const std::optional<std::string_view> line = lines.line(entry.position.line);
        if (line && line->find_first_of(":=") == std::string_view::npos) {
          warnings.push_back({entry.position, "option line without \":\" or \"=\": read as option " +
                                                  shown_name(name) + " with an empty value"});
        }
        break;
      }
      case DocumentEntry::Kind::continuation:
        if (looks_like_option(entry.name)) {
          warnings.push_back({entry.position,
                              "indented line looks like \"name = value\", but it continues the "
                              "value of option " +
                                  shown_name(last_option) + " above"});
        }
        break;
    }
  }
  return warnings;
}

std::string render_warning(const Warning& warning, const LineIndex& lines) {
  return render_diagnostic(DiagnosticView{Severity::warning, warning.at, warning.message, {}}, lines);
}

}  // namespace varnelle_cli
