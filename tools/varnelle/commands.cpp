// The varnelle tool's commands: what they share, reading their input and reporting.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <variant>

#include "command_support.hpp"
#include "diagnostics.hpp"

namespace varnelle_cli {

using namespace varnelle;

Outcome fail(int status, std::string_view message) {
  Outcome o;
  o.status = status;
  o.err = "varnelle: " + safe_message(message) + "\n";
  return o;
}

// How messages name an input: standard input as the library's positions name it.
std::string shown(const std::string& file) {
  return file == "-" ? std::string("<stdin>") : file;
}

bool is_missing(const CPErrorInfo& e) {
  return e.data.kind == CPErrorKind::NoSection || e.data.kind == CPErrorKind::NoOption;
}

namespace {

// What went wrong, in one line that does not name the file, and its status: not found
// is 1, anything else the input's fault (3).
struct Problem {
  int status;
  std::string message;
};

// Why a value of the --type does not read, or empty when the type gives no reason.
std::string number_reason(const CPErrorInfo& e, std::string_view type) {
  if (!e.facts || e.facts->cause != CPErrorCause::conversion) return {};
  if (type == "int") return text_form_problem<std::int64_t>(e.facts->value);
  if (type == "float") return text_form_problem<double>(e.facts->value);
  return {};
}

Problem explain(const CPErrorInfo& e, std::string_view section, std::string_view option,
                std::string_view type = {}) {
  std::string m;
  switch (e.data.kind) {
    case CPErrorKind::NoSection:
      m = "section " + shown_name(e.data.text) + " not found";
      break;
    case CPErrorKind::NoOption:
      m = "option " + shown_name(e.data.text) + " not found in section " + shown_name(section);
      break;
    case CPErrorKind::InterpolationError:
      m = "cannot expand " + formatSO(section, option) + ": " + e.data.text;
      if (is_interpolation_bound_error(e)) m += " (see --max-expansion)";
      break;
    case CPErrorKind::ParseError:
      m = e.data.text;
      if (e.location == locations::getbool) {
        m += "; expected 1, yes, on, enabled, true, 0, no, off, disabled or false";
      } else if (e.location == locations::genericget) {
        const std::string reason = number_reason(e, type);
        m += "; " + (reason.empty() ? std::string("expected a number of the requested type") : reason);
      }
      break;
    default:
      m = to_string(e);
      break;
  }
  return Problem{is_missing(e) ? exit_not_found : exit_malformed, std::move(m)};
}

}  // namespace

// One line naming the file, the section and option, and what went wrong.
Outcome describe(const std::string& file, const CPErrorInfo& e, std::string_view section,
                 std::string_view option) {
  Problem p = explain(e, section, option);
  return fail(p.status, shown(file) + ": " + p.message);
}

// ---------------------------------------------------------------------------------------
// Loading

// The input's text with its meaning, for positions: the document an edit parsed, or the
// one a FILE's layer gives (parsed again, so only when a position is wanted); nullopt for a
// stack of the stack flags, whose origins say where.
std::optional<Document> document_of(const Input& in) {
  if (in.doc) return in.doc;
  if (in.layer) return in.layer->document();
  return std::nullopt;
}

// Reads FILE ("-": standard input) through the library's reader, under --max-file-size:
// a regular file only (a FIFO or a device is refused, never waited on); standard input as
// it comes, whatever it is. A missing file reads as empty when `missing_is_empty`.
std::optional<Outcome> read_text(const std::string& file, std::string& text, bool missing_is_empty) {
  Result<Text, ReadError> read =
      file == "-" ? read_descriptor(STDIN_FILENO, read_limits()) : read_text_file(file, read_limits());
  if (read) {
    text = std::move(*read);
    return std::nullopt;
  }
  const ReadError& e = read.error();
  if (file != "-" && missing_is_empty && e.code == std::errc::no_such_file_or_directory) return std::nullopt;
  std::string message =
      (file == "-" ? std::string("cannot read standard input") : "cannot read " + file) + ": " + e.reason;
  if (e.code == std::errc::file_too_large) message += " (see --max-file-size)";
  return fail(exit_io, message);
}

// Parses in.text, which the document then holds (one copy of a large file, not two); on
// failure the outcome reports it, a syntax error as compilers do.
std::optional<Outcome> parse(Input& in) {
  CPResult<Document> result = Document::from_text(std::move(in.text), in.source);
  if (result) {
    in.cp = result->parser();
    in.doc = std::move(*result);
    return std::nullopt;
  }
  const CPErrorInfo& error = result.error();
  if (error.facts) return Outcome{exit_malformed, {}, render_diagnostic(error, in.text)};
  return fail(exit_malformed, shown(in.file) + ": " + to_string(error));
}

std::optional<Outcome> load(const std::string& file, Input& in, bool missing_is_empty) {
  in.file = file;
  in.source = shown(file);
  if (auto failed = read_text(file, in.text, missing_is_empty)) return failed;
  return parse(in);
}

// A reading command's input as the commands read it: what its stack means and, for a
// FILE, the file's layer, which positions point into.
Input input_of(const CommandInput& input) {
  Input in;
  in.file = input.name;
  in.source = shown(input.name);
  in.cp = input.stack->parser();
  if (!input.of_flags) in.layer = &input.stack->layers().front();
  return in;
}

// Runs `body` on the command's input, built before the command ran: every reading command
// reads it through here, so that each reports a value it cannot read in the same way.
Outcome with_input(const CommandInput& input, const std::function<Outcome(Input&)>& body) {
  Input in = input_of(input);
  return body(in);
}

// A failure to read a value of the loaded file: where the facts place it in the text, as
// compilers report (the value, the failing reference, the chain of references that led
// there), else in one line as describe gives it.
Outcome describe_value(const Input& in, const CPErrorInfo& e, std::string_view section,
                       std::string_view option, std::string_view type) {
  const std::optional<Document> doc = document_of(in);
  if (!doc || !doc->locate(e)) return describe(in.file, e, section, option);
  DiagnosticView view = diagnose(e, &*doc);
  if (e.location == locations::genericget) view.message = explain(e, section, option, type).message;
  if (is_interpolation_bound_error(e)) view.notes.push_back({std::nullopt, "--max-expansion sets the bound"});
  if (e.facts->cause == CPErrorCause::interpolation_depth)
    view.notes.push_back({std::nullopt, "--depth sets the limit"});
  return Outcome{is_missing(e) ? exit_not_found : exit_malformed, {}, render_diagnostic(view, in.content())};
}

std::variant<Document, Outcome> load_document(const std::string& file) {
  Input in;
  if (auto failed = load(file, in)) return std::move(*failed);
  return std::move(*in.doc);
}

}  // namespace varnelle_cli
