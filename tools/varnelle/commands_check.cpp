// The varnelle tool's check and sample: warnings, schema diagnostics.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <varnelle/lint.hpp>
#include <varnelle/schema.hpp>

#include "command_support.hpp"
#include "diagnostics.hpp"
#include "output.hpp"
#include "repeated.hpp"

namespace varnelle_cli {

using namespace varnelle;

namespace {

// ---------------------------------------------------------------------------------------
// check --schema, --format=json

// A text that diagnostics point into, without its byte-order mark, with its lines found
// once so that each excerpt costs its own line, not a walk from the start. Never moved:
// the index points into the text.
struct SourceText {
  explicit SourceText(std::string_view content) : text(content), lines(text) {}
  SourceText(const SourceText&) = delete;
  SourceText& operator=(const SourceText&) = delete;
  std::string text;
  LineIndex lines;
};

// A diagnostic with the text its position lies in, for the excerpt under it.
struct Located {
  Diagnostic diagnostic;
  const SourceText* source;  // null for none
};

std::string render_located(const Located& l) {
  return l.source ? render_diagnostic(l.diagnostic, l.source->lines) : render_diagnostic(l.diagnostic);
}

void append_json_diagnostic(std::string& out, const Diagnostic& d) {
  const auto member = [&out](std::string_view name, std::string_view value, bool last = false) {
    append_json_string(out, name);
    out += ": ";
    append_json_string(out, value);
    if (!last) out += ", ";
  };
  out += "  {";
  member("file", d.position.source);
  out += "\"line\": " + std::to_string(d.position.line) +
         ", \"column\": " + std::to_string(d.position.column) + ", ";
  member("severity", severity_name(d.severity));
  member("code", d.code);
  member("message", d.message);
  member("section", d.section);
  member("option", d.option);
  member("note", d.note, true);
  out += "}";
}

// Whether the schema declares the option repeatable in that section, so that giving it
// again is what the file means to do.
bool declared_repeatable(const Schema* schema, std::string_view section, std::string_view option) {
  if (!schema) return false;
  const SectionRule* rule = schema->find(section);
  if (!rule) return false;
  const auto same = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
  };
  return std::any_of(rule->options.begin(), rule->options.end(),
                     [&](const OptionRule& o) { return o.repeatable && same(o.name, option); });
}

// The structural warnings of a file that parses, as diagnostics; those where a schema
// diagnostic already stands (a section or option given twice) are left out, and so are
// the repeats of an option the schema declares repeatable.
void add_warnings(const Document& doc, const SourceText& content, std::vector<Located>& out,
                  const Schema* schema) {
  std::vector<int> taken;
  for (const Located& l : out)
    if (l.diagnostic.code == diagnostic_codes::duplicate) taken.push_back(l.diagnostic.position.line);
  for (Warning& w : find_warnings(doc)) {
    if (std::find(taken.begin(), taken.end(), w.at.line) != taken.end()) continue;
    if (w.code == diagnostic_codes::repeated_option && declared_repeatable(schema, w.section, w.option))
      continue;
    Diagnostic d;
    d.severity = Severity::warning;
    d.code = "suspicious";
    d.message = std::move(w.message);
    d.section = std::move(w.section);
    d.option = std::move(w.option);
    d.position = w.at;
    out.push_back(Located{std::move(d), &content});
  }
}

// The code of a file that cannot be read, in the JSON of check: the tool's own, beside the
// library's diagnostic codes.
constexpr std::string_view unreadable_code = "unreadable";

// A file that cannot be read, as a diagnostic of the file as a whole (line and column 0),
// its message the one standard error shows.
Located unreadable(const std::string& file, const Outcome& failed) {
  std::string_view message = failed.err;
  if (message.starts_with("varnelle: ")) message.remove_prefix(10);
  while (message.ends_with('\n')) message.remove_suffix(1);
  Diagnostic d;
  d.code = unreadable_code;
  d.message = message;
  d.position = CPPosition{shown(file), 0, 0};
  return Located{std::move(d), nullptr};
}

Outcome run_check_diagnostics(const Invocation& inv, const CommandInput& input) {
  Outcome o;
  std::optional<Schema> schema;
  std::string schema_text;
  std::vector<Located> found;
  std::deque<SourceText> contents;  // every text a diagnostic points into; never moved
  bool schema_unread = false;
  if (inv.has(opt_schema)) {
    if (auto failed = read_text(inv.schema, schema_text, false)) {
      if (inv.format != "json") return *failed;
      // An editor reading the JSON learns of it there too: no file is checked.
      o.status = failed->status;
      o.err = failed->err;
      found.push_back(unreadable(inv.schema, *failed));
      schema_unread = true;
    }
  }
  if (inv.has(opt_schema) && !schema_unread) {
    contents.emplace_back(without_bom(schema_text));
    Result<Schema, Diagnostics> read = Schema::parse(schema_text, shown(inv.schema));
    if (read) {
      schema = std::move(*read);
    } else {
      for (Diagnostic& d : read.error()) found.push_back(Located{std::move(d), &contents.back()});
    }
  }
  ValidateOptions options;
  if (inv.has(opt_interpolate)) options.interpolation_depth = inv.depth;
  if (!inv.has(opt_schema) || schema) {
    if (input.stack) {
      // The stack built, so every layer parses: what is left is the schema over what the
      // stack means, each problem at the layer and definition it comes from, and the
      // warnings of each layer's text.
      std::map<std::string, const SourceText*, std::less<>> content_of;
      const std::size_t before = found.size();
      for (const Layer& layer : input.stack->layers()) {
        const std::optional<Document> doc = layer.document();
        if (!doc) continue;
        contents.emplace_back(without_bom(doc->text()));
        content_of.emplace(doc->source(), &contents.back());
        add_warnings(*doc, contents.back(), found, schema ? &*schema : nullptr);
      }
      if (schema) {
        for (Diagnostic& d : validate(*schema, *input.stack, options)) {
          const auto text = content_of.find(d.position.source);
          found.push_back(Located{std::move(d), text == content_of.end() ? nullptr : text->second});
        }
      }
      std::stable_sort(found.begin() + static_cast<std::ptrdiff_t>(before), found.end(),
                       [](const Located& a, const Located& b) {
                         return std::tuple(a.diagnostic.position.source, a.diagnostic.position.line,
                                           a.diagnostic.position.column) <
                                std::tuple(b.diagnostic.position.source, b.diagnostic.position.line,
                                           b.diagnostic.position.column);
                       });
    }
    for (const std::string& file : input.operands) {
      std::string text;
      if (auto failed = read_text(file, text, false)) {
        o.status = std::max(o.status, failed->status);
        o.err += failed->err;
        if (inv.format == "json") found.push_back(unreadable(file, *failed));
        continue;
      }
      contents.emplace_back(without_bom(text));
      const SourceText& content = contents.back();
      CPResult<Document> doc = Document::parse(text, shown(file));
      if (!doc) {
        found.push_back(Located{parse_error_diagnostic(doc.error(), shown(file)), &content});
        continue;
      }
      const std::size_t before = found.size();
      if (schema) {
        for (Diagnostic& d : validate(*schema, *doc, options))
          found.push_back(Located{std::move(d), &content});
      }
      add_warnings(*doc, content, found, schema ? &*schema : nullptr);
      std::stable_sort(found.begin() + static_cast<std::ptrdiff_t>(before), found.end(),
                       [](const Located& a, const Located& b) {
                         return std::pair(a.diagnostic.position.line, a.diagnostic.position.column) <
                                std::pair(b.diagnostic.position.line, b.diagnostic.position.column);
                       });
    }
  }
  bool errors = false, warnings = false;
  for (const Located& l : found) (l.diagnostic.severity == Severity::error ? errors : warnings) = true;
  if (errors || (warnings && inv.has(opt_strict))) o.status = std::max(o.status, int{exit_malformed});
  if (inv.format == "json") {
    o.out = "[";
    for (std::size_t i = 0; i < found.size(); ++i) {
      o.out += i == 0 ? "\n" : ",\n";
      append_json_diagnostic(o.out, found[i].diagnostic);
    }
    o.out += found.empty() ? "]\n" : "\n]\n";
  } else {
    for (const Located& l : found) o.err += render_located(l);
  }
  return o;
}

}  // namespace

Outcome unreadable_as_json(const std::string& file, Outcome failed) {
  failed.out = "[\n";
  append_json_diagnostic(failed.out, unreadable(file, failed).diagnostic);
  failed.out += "\n]\n";
  return failed;
}

Outcome run_sample(const Invocation& inv, const CommandInput&) {
  std::string text;
  if (auto failed = read_text(inv.schema, text, false)) return *failed;
  const SourceText content(without_bom(text));
  Result<Schema, Diagnostics> schema = Schema::parse(text, shown(inv.schema));
  Outcome o;
  if (!schema) {
    o.status = exit_malformed;
    for (const Diagnostic& d : schema.error()) o.err += render_located(Located{d, &content});
    return o;
  }
  o.out = schema->sample();
  return o;
}

namespace {

// The warnings of a text that repeats no section, found block by block (each block a
// document of its own, its positions moved to the block's place): every warning but
// those of a repeated section concerns one block, so they are the whole document's,
// without a document of the whole file. False, with nothing found, for a text that may
// repeat a section or does not read: that one is read whole.
bool by_blocks(std::string_view text, std::string_view source, std::vector<Warning>& out) {
  if (may_repeat_sections(text)) return false;
  const std::optional<std::vector<TextBlock>> blocks = text_blocks(text);
  if (!blocks) return false;
  // A repeated option's message names the line of the earlier value: such a block is read
  // again behind empty lines, as it stands in the file. Past this many bytes of them, the
  // file is read whole instead.
  std::size_t padding = 4 * text.size() + 4096;
  const auto whole = [&out]() {
    out.clear();
    return false;
  };
  for (const TextBlock& block : *blocks) {
    CPResult<Document> doc = Document::parse(block.text, source);
    if (!doc) return whole();  // never: a block of a text that reads reads alone
    std::vector<Warning> found = find_warnings(*doc);
    const bool names_lines = std::any_of(found.begin(), found.end(), [](const Warning& w) {
      return w.code == diagnostic_codes::repeated_option;
    });
    const std::size_t before = static_cast<std::size_t>(block.line - 1);
    if (names_lines && before > 0) {
      if (before > padding) return whole();
      padding -= before;
      doc = Document::parse(std::string(before, '\n').append(block.text), source);
      if (!doc) return whole();
      found = find_warnings(*doc);
    } else {
      for (Warning& w : found) w.at.line += block.line - 1;
    }
    for (Warning& w : found) out.push_back(std::move(w));
  }
  return true;
}

}  // namespace

Outcome run_check(const Invocation& inv, const CommandInput& input) {
  if (inv.has(opt_schema) || inv.format == "json") return run_check_diagnostics(inv, input);
  Outcome o;
  if (input.stack) {
    // The stack built, so every layer parses: what is left are the warnings of its texts.
    for (const Layer& layer : input.stack->layers()) {
      const std::optional<Document> doc = layer.document();
      if (!doc) continue;
      const std::vector<Warning> warnings = find_warnings(*doc);
      const LineIndex lines(without_bom(doc->text()));
      for (const Warning& w : warnings) o.err += render_warning(w, lines);
      if (!warnings.empty() && inv.has(opt_strict)) o.status = std::max(o.status, int{exit_malformed});
    }
  }
  for (const std::string& file : input.operands) {
    Input in;
    in.file = file;
    in.source = shown(file);
    if (auto failed = read_text(file, in.text, false)) {
      o.status = std::max(o.status, failed->status);
      o.err += failed->err;
      continue;
    }
    std::vector<Warning> warnings;
    if (!by_blocks(in.text, in.source, warnings)) {
      if (auto failed = parse(in)) {
        o.status = std::max(o.status, failed->status);
        o.err += failed->err;
        continue;
      }
      warnings = find_warnings(*in.doc);
    }
    if (warnings.empty()) continue;
    // The index of a large file's lines is a good part of its size: only for warnings.
    const LineIndex lines(without_bom(in.content()));
    for (const Warning& w : warnings) o.err += render_warning(w, lines);
    if (!warnings.empty() && inv.has(opt_strict)) o.status = std::max(o.status, int{exit_malformed});
  }
  return o;
}

}  // namespace varnelle_cli
