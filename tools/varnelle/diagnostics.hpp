// The varnelle tool's warnings: what a text that parses may not mean what it seems to.
// Reports are printed by the library's render_diagnostic.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/varnelle.hpp>

namespace varnelle_cli {

/// What a text that parses may not mean what it seems to: its position, the message, lint's
/// code, and the section and option concerned (empty for none).
struct Warning {
  varnelle::CPPosition at;
  std::string message;
  std::string code;
  std::string section;
  std::string option;
};

/// The warnings for a document (lint()'s), in the order of its text, at the positions of its
/// entries: a section given again (loading drops the earlier block whole), an option given
/// again in one block (the later value wins), options before the first header (they go to
/// DEFAULT, which every section falls back to), an indented line that looks like
/// "name = value" (it continues the value above), and an option line with neither ":"
/// nor "=" (an option with an empty value). Option names are compared as the document's
/// optionxform stores them.
std::vector<Warning> find_warnings(const varnelle::Document& doc);

/// "SOURCE:LINE:COLUMN: warning: MESSAGE", the source line and a caret, printed by the
/// library's render_diagnostic; `lines` index the text without its byte-order mark.
std::string render_warning(const Warning& warning, const varnelle::LineIndex& lines);

}  // namespace varnelle_cli
