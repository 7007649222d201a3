// Error facts, their plain-words form and the compiler-style printer.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/document.hpp>
#include <varnelle/text.hpp>

#include <atomic>
#include <string>

namespace varnelle {

// ---------------------------------------------------------------------------------------
// Shared facts

struct CPFactsNode {
  explicit CPFactsNode(CPErrorFacts f) : facts(std::move(f)) {}
  mutable std::atomic<long> count{1};
  CPErrorFacts facts;
};

CPFactsRef CPFactsRef::make(CPErrorFacts facts) {
  return CPFactsRef(new CPFactsNode(std::move(facts)));
}

const CPErrorFacts* CPFactsRef::get() const noexcept {
  return node_ ? &node_->facts : nullptr;
}

void CPFactsRef::retain(const CPFactsNode* node) noexcept {
  node->count.fetch_add(1, std::memory_order_relaxed);
}

void CPFactsRef::release(const CPFactsNode* node) noexcept {
  // The last owner must see every other owner's writes before it frees the block.
  if (node->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
}

CPErrorInfo with_source_text(CPErrorInfo error, Text text) {
  if (!error.facts) return error;
  CPErrorFacts facts = *error.facts;
  facts.source_text = std::move(text);
  error.facts = CPFactsRef::make(std::move(facts));
  return error;
}

// ---------------------------------------------------------------------------------------
// Text made safe to show

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // "…"

// Appends the character at s[i] as a terminal may show it and returns the bytes it took.
std::size_t append_shown(Text& out, std::string_view s, std::size_t i, bool keep_tabs) {
  const Utf8Step step = utf8_step(s, i);
  if (!step.valid) {
    // One escape per byte, so that the bytes can be told apart.
    append_hex_escape(out, 'x', static_cast<unsigned char>(s[i]));
    return 1;
  }
  const char32_t cp = step.code_point;
  switch (cp) {
    case '\n':
      out += "\\n";
      return step.length;
    case '\r':
      out += "\\r";
      return step.length;
    case '\t':
      out += keep_tabs ? "\t" : "\\t";
      return step.length;
    default:
      break;
  }
  if (is_escaped_when_printed(cp)) {
    append_hex_escape(out, 'u', static_cast<unsigned>(cp));
    return step.length;
  }
  out.append(s.data() + i, step.length);
  return step.length;
}

// The byte count of the longest prefix of `text` of at most `limit` bytes that ends at a
// character boundary.
std::size_t boundary_within(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_step(text, i).length;
    if (i + len > limit) break;
    i += len;
  }
  return i;
}

// The end of the escape sequence or character at text[i] inside a quoted literal: "\x",
// "\u{...}" and "\x{...}" are kept whole.
std::size_t literal_unit_end(std::string_view text, std::size_t i) {
  if (text[i] != '\\') return i + utf8_step(text, i).length;
  if (i + 1 >= text.size()) return text.size();
  if (i + 2 < text.size() && text[i + 2] == '{') {
    const std::size_t close = text.find('}', i + 3);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  return i + 2;
}

// Cuts each quoted literal longer than max_quoted_bytes.
Text cut_quoted(std::string_view message) {
  Text out;
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t quote = message.find('"', i);
    if (quote == std::string_view::npos) {
      out += message.substr(i);
      break;
    }
    out += message.substr(i, quote + 1 - i);
    std::size_t j = quote + 1;
    std::size_t cut = std::string_view::npos;
    while (j < message.size() && message[j] != '"') {
      const std::size_t next = literal_unit_end(message, j);
      if (cut == std::string_view::npos && next - (quote + 1) > max_quoted_bytes) cut = j;
      j = next;
    }
    if (cut == std::string_view::npos) {
      out += message.substr(quote + 1, j - quote - 1);
    } else {
      out += message.substr(quote + 1, cut - quote - 1);
      out += ellipsis;
    }
    if (j < message.size()) out += '"';
    i = j + 1;
  }
  return out;
}

}  // namespace

Text escape_for_terminal(std::string_view text, bool keep_tabs) {
  Text out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += append_shown(out, text, i, keep_tabs);
  return out;
}

Text safe_message(std::string_view message) {
  Text shown = escape_for_terminal(cut_quoted(message));
  if (shown.size() > max_message_bytes) {
    shown.resize(boundary_within(shown, max_message_bytes));
    shown += ellipsis;
  }
  return shown;
}

Text shown_name(std::string_view name) {
  return cut_quoted(varnelle::quoted(name));
}

Text source_excerpt(std::string_view line, int column) {
  const std::size_t caret = column > 0 ? static_cast<std::size_t>(column - 1) : 0;  // in characters
  const std::size_t first = caret > excerpt_reach ? caret - excerpt_reach : 0;
  Text shown, padding;
  if (first > 0) {
    shown += ellipsis;
    padding += ' ';
  }
  std::size_t i = offset_of_column(line, static_cast<int>(first) + 1);
  std::size_t index = first;  // characters before line[i]
  for (; i < line.size(); ++index) {
    if (index > caret + excerpt_reach) {
      shown += ellipsis;
      break;
    }
    const std::size_t before = shown.size();
    i += append_shown(shown, line, i, true);
    if (index < caret) {
      if (shown[before] == '\t') {
        padding += '\t';
      } else if (shown[before] == '\\') {
        padding.append(shown.size() - before, ' ');
      } else {
        padding += ' ';
      }
    }
  }
  // A column past the end of the line (the line end itself) still gets its caret.
  if (index < caret) padding.append(caret - index, ' ');
  return shown + "\n" + padding + "^\n";
}

// ---------------------------------------------------------------------------------------
// The plain-words form

std::string_view severity_name(Severity severity) noexcept {
  switch (severity) {
    case Severity::error:
      return "error";
    case Severity::warning:
      return "warning";
    case Severity::note:
      break;
  }
  return "note";
}

namespace {

// The syntax error's unexpected item and expectations, without its position.
Text unexpected_and_expected(const CPSyntaxError& syntax) {
  Text text = to_string(syntax);
  const Text prefix = to_string(syntax.position) + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

Text unexpected_item(const CPErrorFacts& facts) {
  return facts.syntax && facts.syntax->unexpected ? *facts.syntax->unexpected : Text(end_of_input);
}

void describe_parse(const CPErrorFacts& facts, DiagnosticView& view) {
  const auto note = [&](Text message) { view.notes.push_back({std::nullopt, std::move(message)}); };
  switch (facts.cause) {
    case CPErrorCause::bad_line_start:
      view.message = "unexpected " + unexpected_item(facts) + " at the start of a line";
      note("an option needs a name before its \":\" or \"=\"");
      break;
    case CPErrorCause::header_without_name:
      view.message = "section header without a name";
      note("a section name holds at least one character between \"[\" and \"]\"");
      break;
    case CPErrorCause::unclosed_header:
      view.message = "section header without its closing \"]\"";
      break;
    case CPErrorCause::text_after_header:
      view.message = "unexpected " + unexpected_item(facts) + " after the section header";
      note("only blanks and a comment (from \"#\" or \";\") may follow the \"]\" of a header");
      break;
    case CPErrorCause::invalid_utf8:
      view.message = "unexpected byte " + unexpected_item(facts) + ": the text is not valid UTF-8";
      break;
    case CPErrorCause::unplaced_first_line:
      view.message = "unexpected indented line";
      note("an indented line continues the option above it; no option comes before this one");
      note("to make it an option or a header of its own, remove its indentation");
      break;
    case CPErrorCause::unplaced_line:
      view.message = "unexpected indented line";
      note("an indented line continues the option above it; this one follows a section header");
      note("to make it an option of its own, remove its indentation");
      break;
    default:
      view.message = facts.syntax ? unexpected_and_expected(*facts.syntax) : Text("syntax error");
      break;
  }
}

void describe_interpolation(const CPErrorFacts& facts, const CPErrorInfo& error, const Document* document,
                            DiagnosticView& view) {
  const Text what = "cannot expand " + formatSO(facts.section, facts.option) + ": ";
  const CPValueSpot* failed = facts.chain.empty() ? nullptr : &facts.chain.back();
  const Text holder =
      failed ? formatSO(failed->section, failed->option) : formatSO(facts.section, facts.option);
  switch (facts.cause) {
    case CPErrorCause::interpolation_syntax:
      view.message = what + "malformed \"%\" in the value of " + holder;
      if (facts.syntax) view.notes.push_back({std::nullopt, unexpected_and_expected(*facts.syntax)});
      view.notes.push_back({std::nullopt, "a \"%\" begins \"%(name)s\" or \"%%\" (a literal \"%\")"});
      break;
    case CPErrorCause::interpolation_depth:
      view.message = what + "the references nest deeper than the depth limit";
      break;
    case CPErrorCause::interpolation_cycle:
      if (facts.self_reference) {
        view.message = what + "the value of " + holder + " refers to itself";
      } else {
        view.message = what + "the reference to " + shown_name(facts.reference) +
                       " leads back to a value being expanded";
      }
      view.notes.push_back({std::nullopt, "a reference cycle never ends; the depth limit reports it as \"" +
                                              error.data.text + "\""});
      break;
    case CPErrorCause::interpolation_unresolved:
      view.message = what + "no option " + shown_name(facts.reference) + " for the reference in " + holder;
      view.notes.push_back({std::nullopt, facts.section == default_section
                                              ? Text("references are looked up in DEFAULT")
                                              : "references are looked up in section " +
                                                    shown_name(facts.section) + ", then in DEFAULT"});
      break;
    case CPErrorCause::interpolation_bound:
      view.message = what + "the result would exceed " + std::to_string(facts.bound) + " bytes";
      break;
    case CPErrorCause::interpolation_total_bound:
      view.message = "cannot expand section " + shown_name(facts.section) + ": the results would exceed " +
                     std::to_string(facts.bound) + " bytes in total";
      break;
    default:
      view.message = to_string(error);
      break;
  }
  // Each value on the way to the failure, with the reference that led on from it; of a
  // long chain, its two ends.
  // The facts of a very long chain keep only its ends (chain_omitted says how much of the
  // middle is gone): spot g of the whole chain is kept at g, or at g - chain_omitted past
  // the gap. Both ends kept are longer than the ends shown.
  // Facts built by hand may count a gap their chain does not have: read it whole then.
  const std::size_t omitted = facts.chain.size() == 2 * chain_kept_each_end ? facts.chain_omitted : 0;
  const std::size_t steps = facts.chain.empty() ? 0 : facts.chain.size() + omitted - 1;
  constexpr std::size_t shown_each_end = 3;
  static_assert(chain_kept_each_end > shown_each_end);
  const auto kept = [&](std::size_t g) -> const CPValueSpot& {
    return facts.chain[g < chain_kept_each_end ? g : g - omitted];
  };
  for (std::size_t i = 0; i < steps; ++i) {
    if (steps > 2 * shown_each_end + 1 && i == shown_each_end) {
      view.notes.push_back(
          {std::nullopt, "... " + std::to_string(steps - 2 * shown_each_end) + " more references ..."});
      i = steps - shown_each_end - 1;
      continue;
    }
    const CPValueSpot& spot = kept(i);
    const CPValueSpot& next = kept(i + 1);
    std::optional<CPPosition> at = spot.in_value;
    if (document) at = document->locate(spot.section, spot.option, spot.in_value);
    view.notes.push_back({at, "the value of " + formatSO(spot.section, spot.option) + " refers to " +
                                  shown_name(next.option)});
  }
}

// A file that could not be read: at the file itself, the reason in plain words.
void describe_io(const CPErrorFacts& facts, const CPErrorInfo& error, DiagnosticView& view) {
  if (!facts.path.empty()) view.position = CPPosition{facts.path, 0, 0};
  // The error's text is "PATH: REASON"; the reason is the part after the path.
  std::string_view reason = error.data.text;
  const Text prefix = facts.path + ": ";
  if (reason.starts_with(prefix)) {
    reason.remove_prefix(prefix.size());
  } else if (facts.code) {
    reason = {};
  }
  view.message = "cannot read the file: ";
  if (reason.empty()) {
    view.message += facts.code.message();
  } else {
    view.message += reason;
  }
  const auto note = [&](std::string_view message) { view.notes.push_back({std::nullopt, Text(message)}); };
  if (facts.code == std::errc::permission_denied) {
    note("the file's permissions do not let this process read it");
  } else if (facts.code == std::errc::is_a_directory) {
    note("a directory was given where a configuration file is expected");
  } else if (facts.code == std::errc::invalid_argument) {
    note("only a regular file is read: a FIFO, a device or a socket could block or never end");
  } else if (facts.code == std::errc::file_too_large) {
    note("the read limit (ReadLimits::max_file_bytes) refuses larger files");
  } else if (facts.code == std::errc::resource_unavailable_try_again) {
    note("the file is refused rather than waited for");
  }
}

}  // namespace

DiagnosticView diagnose(const CPErrorInfo& error, const Document* document) {
  DiagnosticView view;
  const CPErrorFacts* facts = error.facts.get();
  if (!facts) {
    view.message = to_string(error);
    return view;
  }
  if (document) view.position = document->locate(error);
  if (is_parse_cause(facts->cause)) {
    if (!view.position) view.position = facts->at;
    describe_parse(*facts, view);
    return view;
  }
  if (facts->cause == CPErrorCause::io) {
    describe_io(*facts, error, view);
    return view;
  }
  if (facts->cause == CPErrorCause::remote) {
    view.message = error.data.text;
    return view;
  }
  if (facts->cause == CPErrorCause::conversion) {
    view.message = error.data.text;
    if (error.location == locations::getbool) {
      view.notes.push_back(
          {std::nullopt,
           "a boolean is one of 1, yes, on, enabled, true, 0, no, off, disabled, false, in any case"});
    }
    return view;
  }
  if (!view.position && !facts->chain.empty()) view.position = facts->chain.back().in_value;
  describe_interpolation(*facts, error, document, view);
  return view;
}

// ---------------------------------------------------------------------------------------
// Printing

namespace {

// "SOURCE:LINE:COLUMN: ", or "SOURCE: " for a place on line 0 (the whole source).
Text place(const CPPosition& position) {
  return (position.line > 0 ? to_string(position) : position.source) + ": ";
}

Text render(const DiagnosticView& view, std::optional<std::string_view> line) {
  Text head;
  if (view.position) head = place(*view.position);
  head += severity_name(view.severity);
  head += ": ";
  head += view.message;
  Text out = safe_message(head);
  out += '\n';
  if (view.position && view.position->line > 0 && line) out += source_excerpt(*line, view.position->column);
  for (const DiagnosticNote& note : view.notes) {
    Text text;
    if (note.position) text = place(*note.position);
    text += "note: ";
    text += note.message;
    out += safe_message(text);
    out += '\n';
  }
  return out;
}

}  // namespace

Text render_diagnostic(const DiagnosticView& view, std::string_view source_text) {
  std::optional<std::string_view> line;
  if (view.position && !source_text.empty()) line = line_of(without_bom(source_text), view.position->line);
  return render(view, line);
}

Text render_diagnostic(const DiagnosticView& view, const LineIndex& lines) {
  return render(view, view.position ? lines.line(view.position->line) : std::nullopt);
}

Text render_diagnostic(const CPErrorInfo& error, std::string_view source_text) {
  // Without a document only a parse error's place is in the text; others are inside a
  // value.
  // A parse error of a text the caller does not hold (a layer read from a file) carries
  // the text itself.
  const bool in_text = error.facts && is_parse_cause(error.facts->cause);
  if (in_text && source_text.empty()) source_text = error.facts->source_text;
  return render_diagnostic(diagnose(error), in_text ? source_text : std::string_view());
}

Text render_diagnostic(const CPErrorInfo& error, const Document& document) {
  return render_diagnostic(diagnose(error, &document), document.text());
}

}  // namespace varnelle
