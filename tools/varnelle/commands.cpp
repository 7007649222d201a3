// The varnelle tool's commands.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <varnelle/layers.hpp>

#include "atomic_file.hpp"
#include "changes.hpp"
#include "diagnostics.hpp"
#include "output.hpp"

#include <varnelle/schema.hpp>

namespace varnelle_cli {

using namespace varnelle;

Outcome fail(int status, std::string_view message) {
  Outcome o;
  o.status = status;
  o.err = "varnelle: " + safe_message(message) + "\n";
  return o;
}

namespace {

// How messages name an input: standard input as the library's positions name it.
std::string shown(const std::string& file) {
  return file == "-" ? std::string("<stdin>") : file;
}

bool is_missing(const CPErrorInfo& e) {
  return e.data.kind == CPErrorKind::NoSection || e.data.kind == CPErrorKind::NoOption;
}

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

// One line naming the file, the section and option, and what went wrong.
Outcome describe(const std::string& file, const CPErrorInfo& e, std::string_view section,
                 std::string_view option) {
  Problem p = explain(e, section, option);
  return fail(p.status, shown(file) + ": " + p.message);
}

// ---------------------------------------------------------------------------------------
// Loading

// A file read and parsed.
struct Input {
  std::string file;              // as given; "-" for standard input
  std::string source;            // the name positions use
  std::string text;              // as read, until parse() hands it to doc
  ConfigParser cp;               // what it means
  std::optional<Document> doc;   // the text with its meaning, for edits and positions
  const Layer* layer = nullptr;  // for a FILE read as a stack of one: its layer, of the text

  // The text as read, byte-order mark included.
  [[nodiscard]] std::string_view content() const noexcept {
    if (doc) return doc->text();
    if (layer && layer->text()) return *layer->text();
    return text;
  }
};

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

// How messages name the stack where they would name FILE.
const std::string stack_name = "(stack)";

std::optional<Outcome> load(const std::string& file, Input& in, bool missing_is_empty = false) {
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
                       std::string_view option, std::string_view type = {}) {
  const std::optional<Document> doc = document_of(in);
  if (!doc || !doc->locate(e)) return describe(in.file, e, section, option);
  DiagnosticView view = diagnose(e, &*doc);
  if (e.location == locations::genericget) view.message = explain(e, section, option, type).message;
  if (is_interpolation_bound_error(e)) view.notes.push_back({std::nullopt, "--max-expansion sets the bound"});
  if (e.facts->cause == CPErrorCause::interpolation_depth)
    view.notes.push_back({std::nullopt, "--depth sets the limit"});
  return Outcome{is_missing(e) ? exit_not_found : exit_malformed, {}, render_diagnostic(view, in.content())};
}

// ---------------------------------------------------------------------------------------
// Editing

// An edit maps the loaded file to the edited document (the same one when nothing
// changes), or fails.
using Edit = std::function<std::variant<Document, Outcome>(const Input&)>;

// Applies `edit` to FILE: prints the new text (or with --diff the change), or with
// --in-place replaces FILE under its lock (and with --diff prints the change). A FILE that
// does not exist reads as empty when `create`, and --in-place then creates it.
Outcome run_edit(const Invocation& inv, const std::string& file, bool create, const Edit& edit) {
  const WriteMode mode = inv.has(opt_overwrite) ? WriteMode::overwrite : WriteMode::replace;
  // A missing FILE that another program creates while this edit is being made: the edit
  // starts again on what that program wrote, as a locked edit would have waited for it.
  for (int attempt = 0;; ++attempt) {
    Input in;
    in.file = file;
    in.source = shown(file);
    LockedFile::Failure failure;
    std::optional<LockedFile> locked =
        inv.has(opt_in_place)
            ? LockedFile::open(file, inv.lock_timeout, create, mode, failure, read_limits().max_file_bytes)
            : std::nullopt;
    if (inv.has(opt_in_place)) {
      if (!locked) return fail(exit_io, failure.message);
      in.text = locked->content();
      if (auto failed = parse(in)) return *failed;
    } else if (auto failed = load(file, in, create)) {
      return *failed;
    }
    std::variant<Document, Outcome> result = edit(in);
    if (Outcome* failed = std::get_if<Outcome>(&result)) return std::move(*failed);
    const Document& edited = std::get<Document>(result);
    const Text& text = edited.text();
    // Under the lock, the text read stays in `locked`: the document it was parsed into
    // (its own copy of the text, and its line records) can go before the text is read
    // again, which keeps the peak of a large edit down.
    if (locked) in.doc.reset();
    const std::string_view before = locked ? std::string_view(locked->content()) : in.content();
    // The edits keep the text and its meaning in step; read the new text once more anyway
    // before it can replace anything, so that a fault there cannot write a file that means
    // something else than the edit says. Its meaning is all that is compared, so loading
    // it is enough: no second document.
    if (text != before) {
      const CPResult<ConfigParser> reread = readstring(emptyCP(), without_bom(text));
      if (!reread || reread->content != edited.parser().content) {
        return fail(exit_malformed,
                    shown(file) + ": the edited text would not read back as edited; nothing was written");
      }
    }
    Outcome o;
    if (inv.has(opt_diff)) o.out = unified_diff(before, text, in.source, in.source);
    if (!locked) {
      if (!inv.has(opt_diff)) o.out = text;
      return o;
    }
    // Nothing changed: the file stays as it is, inode and modification time included.
    if (text == before && !locked->created()) return o;
    if (auto failure = locked->replace(text)) {
      if (failure->raced && attempt < 100) continue;
      return fail(exit_io, failure->message);
    }
    return o;
  }
}

// The value `section` itself holds for `option` (no DEFAULT fallback), or nullptr.
const Text* own_value(const ConfigParser& cp, std::string_view section, std::string_view option) {
  const CPOptionMap* options = cp.content.find(section);
  if (!options) return nullptr;
  return options->find(transform_option_name(cp.optionxform, option));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// get

CPResult<Text> typed_get(const ConfigParser& cp, std::string_view type, std::string_view section,
                         std::string_view option) {
  if (type == "bool") return get<bool>(cp, section, option).transform(text_form<bool>::render);
  if (type == "int") {
    return get<std::int64_t>(cp, section, option).transform([](std::int64_t v) {
      return text_form<std::int64_t>::render(v);
    });
  }
  if (type == "float") {
    return get<double>(cp, section, option).transform([](double v) { return text_form<double>::render(v); });
  }
  return get(cp, section, option);
}

Origin origin_of(const ValueOrigin& d) {
  switch (d.kind) {
    case LayerKind::text:
    case LayerKind::file:
    case LayerKind::dropin: {
      const OriginKind kind = d.kind == LayerKind::dropin ? OriginKind::dropin : OriginKind::text;
      if (!d.position) return Origin::in_text(d.layer_name, 0, 0, kind);
      return Origin::in_text(d.position->source, d.position->line, d.position->column, kind);
    }
    case LayerKind::environment:
      if (d.where.starts_with("env:"))
        return Origin::environment_variable(std::string_view(d.where).substr(4));
      break;
    case LayerKind::arguments:
      if (d.where.starts_with("arg:"))
        return Origin{OriginKind::argument, d.where.substr(4), std::nullopt, 0};
      break;
    case LayerKind::external:
      break;
  }
  // A value whose origin text is its source's own: printed as it gave it.
  return Origin{OriginKind::external, d.where, std::nullopt, 0};
}

Outcome run_get(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const std::string& option = input.operands[1];
  return with_input(input, [&](Input& in) {
    ConfigParser cp = in.cp;
    if (inv.has(opt_interpolate)) cp.accessfunc = interpolatingAccess(inv.depth, inv.max_bytes);
    CPResult<Text> value = typed_get(cp, inv.type, section, option);
    if (!value && inv.has(opt_default) && is_missing(value.error())) {
      // The default is converted like a value, so that --type=bool --default=yes prints
      // true; it was checked before the file was read.
      ConfigParser holder = set(emptyCP(), default_section, "default", inv.default_text).value();
      value = typed_get(holder, inv.type, default_section, "default");
    }
    // A value that does not convert or expand is shown where it stands, as a syntax error
    // is.
    if (!value) return describe_value(in, value.error(), section, option, inv.type);
    Outcome o;
    if (inv.has(opt_show_origin)) {
      // As git config --show-origin: where the value comes from (the definition a lookup
      // reads, through the DEFAULT fallback; "default" for the --default text), a tab, the
      // value.
      const std::optional<ValueOrigin> from = input.stack->origin(section, option);
      o.out = to_string(from ? origin_of(*from) : Origin::declared_default()) + "\t";
    }
    o.out += *value + "\n";
    return o;
  });
}

// ---------------------------------------------------------------------------------------
// Listing

Outcome run_sections(const Invocation&, const CommandInput& input) {
  return with_input(input, [&](Input& in) {
    Outcome o;
    for (const Text& name : sections(in.cp)) o.out += name + "\n";
    return o;
  });
}

Outcome run_options(const Invocation&, const CommandInput& input) {
  const std::string& section = input.operands[0];
  return with_input(input, [&](Input& in) {
    CPResult<std::vector<Text>> names = options(in.cp, section);
    if (!names) return describe(in.file, names.error(), section, "");
    Outcome o;
    for (const Text& name : *names) o.out += name + "\n";
    return o;
  });
}

// A section's values expanded for items and dump, with one memo for the section so
// the time follows the output. --max-expansion bounds each value and, so that a small file
// cannot make the command's output huge, their total over the command too: `used` counts
// what earlier sections took. Fails only on that total (the section exists).
CPResult<std::vector<std::pair<Text, CPResult<Text>>>> expand_section(const Invocation& inv,
                                                                      const ConfigParser& cp,
                                                                      std::string_view section,
                                                                      std::size_t& used) {
  auto all = interpolate_all(cp, section, inv.depth, inv.max_bytes, inv.max_bytes - used);
  if (all) {
    for (const auto& [name, v] : *all) used += v ? v->size() : 0;
  }
  return all;
}

Outcome too_much_expanded(const Invocation& inv, const std::string& file) {
  return fail(exit_malformed, shown(file) + ": the expanded values exceed " + std::to_string(inv.max_bytes) +
                                  " bytes in total (see --max-expansion)");
}

Outcome run_items(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  return with_input(input, [&](Input& in) {
    CPResult<std::vector<std::pair<Text, Text>>> pairs = items(in.cp, section);
    if (!pairs) return describe(in.file, pairs.error(), section, "");
    if (inv.has(opt_interpolate)) {
      std::size_t used = 0;
      auto all = expand_section(inv, in.cp, section, used);
      if (!all) return too_much_expanded(inv, in.file);
      for (std::size_t i = 0; i < all->size(); ++i) {
        auto& [name, value] = (*all)[i];
        if (!value) return describe_value(in, value.error(), section, name);
        (*pairs)[i].second = std::move(*value);
      }
    }
    Outcome o;
    if (inv.format == "json") {
      JsonWriter json;
      json.open_object();
      for (const auto& [name, value] : *pairs) {
        json.key(name);
        json.string(value);
      }
      json.close_object();
      o.out = std::move(json.text());
    } else if (inv.format == "sh") {
      for (const auto& [name, value] : *pairs) {
        if (!is_shell_name(name)) {
          return fail(exit_malformed, shown(in.file) + ": option " + shown_name(name) + " in section " +
                                          shown_name(section) + " is not a valid shell variable name");
        }
        // A shell variable cannot hold a NUL: the shell would cut or drop the value.
        if (value.find('\0') != Text::npos) {
          return fail(exit_malformed, shown(in.file) + ": the value of option " + shown_name(name) +
                                          " in section " + shown_name(section) +
                                          " holds a NUL character, which a shell variable cannot hold");
        }
        o.out += name + "=" + shell_quote(value) + "\n";
      }
    } else {
      for (const auto& [name, value] : *pairs) o.out += name + "=" + value + "\n";
    }
    return o;
  });
}

// ---------------------------------------------------------------------------------------
// set, del, merge

Outcome run_set(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const std::string& option = input.operands[1];
  const std::string& value = input.operands[2];
  const bool create = !inv.has(opt_existing);
  return run_edit(inv, input.file, create, [&](const Input& in) -> std::variant<Document, Outcome> {
    const ConfigParser& cp = in.cp;
    // Only a name that is not in the file yet has to be written, so only such a name has to
    // be one that reads back: an existing [ ] section can still be edited.
    const bool section_exists = section == default_section || has_section(cp, section);
    if (Text p = section_exists ? Text() : section_name_problem(section); !p.empty()) {
      return fail(exit_malformed,
                  shown(in.file) + ": set: cannot write section " + shown_name(section) + ": " + p);
    }
    const Text* current = own_value(cp, section, option);
    if (Text p = current ? Text() : option_name_problem(transform_option_name(cp.optionxform, option));
        !p.empty()) {
      return fail(exit_malformed,
                  shown(in.file) + ": set: cannot write option " + shown_name(option) + ": " + p);
    }
    if (Text p = value_problem(value); !p.empty()) {
      return fail(exit_malformed,
                  shown(in.file) + ": set: cannot write the value " + shown_name(value) + ": " + p);
    }
    if (inv.has(opt_existing) && !current) {
      if (!has_section(cp, section) && section != default_section) {
        return describe(in.file, CPErrorInfo{NoSection(Text(section)), Text(locations::set)}, section,
                        option);
      }
      return describe(in.file, CPErrorInfo{NoOption(Text(option)), Text(locations::set)}, section, option);
    }
    if (current && *current == value) return *in.doc;
    Document doc = *in.doc;
    if (section != default_section && !has_section(cp, section)) {
      CPResult<Document> added = doc.add_section(section);
      if (!added) return describe(in.file, added.error(), section, option);
      doc = std::move(*added);
    }
    CPResult<Document> edited = doc.set(section, option, value);
    if (!edited) return describe(in.file, edited.error(), section, option);
    return std::move(*edited);
  });
}

Outcome run_del(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const bool whole_section = input.operands.size() == 1;
  const std::string option = whole_section ? std::string() : input.operands[1];
  // With --if-exists, a FILE that does not exist has nothing to delete either.
  struct stat st {};
  if (inv.has(opt_if_exists) && input.file != "-" && ::stat(input.file.c_str(), &st) != 0 &&
      errno == ENOENT) {
    return Outcome{};
  }
  return run_edit(inv, input.file, false, [&](const Input& in) -> std::variant<Document, Outcome> {
    CPResult<Document> edited =
        whole_section ? in.doc->remove_section(section) : in.doc->remove_option(section, option);
    if (!edited) {
      if (inv.has(opt_if_exists) && is_missing(edited.error())) return *in.doc;
      return describe(in.file, edited.error(), section, option);
    }
    return std::move(*edited);
  });
}

Outcome run_rename(const Invocation& inv, const CommandInput&) {
  const std::string& section = inv.operands[1];
  const std::string& new_name = inv.operands[2];
  return run_edit(inv, inv.operands[0], false, [&](const Input& in) -> std::variant<Document, Outcome> {
    CPResult<Document> renamed = in.doc->rename_section(section, new_name);
    if (renamed) return std::move(*renamed);
    const CPErrorInfo& e = renamed.error();
    if (e.data.kind == CPErrorKind::SectionAlreadyExists) {
      return fail(exit_malformed, shown(in.file) + ": cannot rename section " + shown_name(section) + " to " +
                                      shown_name(new_name) + ": that section exists");
    }
    if (e.data.kind == CPErrorKind::OtherProblem) {
      return fail(exit_malformed, shown(in.file) + ": rename: cannot write section " + shown_name(new_name) +
                                      ": " + section_name_problem(new_name));
    }
    return describe(in.file, e, section, "");
  });
}

Outcome run_merge(const Invocation& inv, const CommandInput&) {
  // The later files are read first: with --in-place, FILE stays locked for no longer than
  // the edit itself takes.
  std::vector<Input> others(inv.operands.size() - 1);
  for (std::size_t k = 1; k < inv.operands.size(); ++k) {
    if (auto failed = load(inv.operands[k], others[k - 1])) return *failed;
  }
  if (!inv.has(opt_in_place) && !inv.has(opt_diff)) {
    Input in;
    if (auto failed = load(inv.operands[0], in)) return *failed;
    ConfigParser merged = in.cp;
    for (const Input& other : others) merged = merge(merged, other.cp);
    Outcome o;
    o.out = to_string(merged);
    return o;
  }
  // As edits of FILE's text, in one pass: every section of the others is added where FILE
  // lacks it, and every option they set is set, so that FILE comes to mean what merge()
  // gives.
  return run_edit(inv, inv.operands[0], false, [&](const Input& in) -> std::variant<Document, Outcome> {
    DocumentEditor editor(*in.doc);
    for (const Input& other : others) {
      // A new option is written as the other file spells it, as set writes it as given:
      // the spelling of each kept definition, by section and stored name.
      std::map<std::pair<std::string_view, Text>, Text> spelled;
      const std::vector<DocumentEntry> entries = other.doc->entries();
      for (const DocumentEntry& e : entries) {
        if (e.kind != DocumentEntry::Kind::option || !e.kept) continue;
        Text stored = other.cp.optionxform ? other.cp.optionxform(e.name) : e.name;
        if (stored != e.name)
          spelled.emplace(std::pair{std::string_view(e.section), std::move(stored)}, e.name);
      }
      for (const auto& [section, opts] : other.cp.content) {
        if (section != default_section && !has_section(editor.parser(), section)) {
          CPResult<bool> added = editor.add_section(section);
          if (!added) return describe(other.file, added.error(), section, "");
        }
        for (const auto& [stored_name, value] : opts) {
          const Text* current = own_value(editor.parser(), section, stored_name);
          if (current && *current == value) continue;
          const auto spelling = spelled.find(std::pair{std::string_view(section), stored_name});
          const Text& name = spelling == spelled.end() ? stored_name : spelling->second;
          CPResult<bool> edited = editor.set(section, name, value);
          if (!edited) return describe(other.file, edited.error(), section, name);
        }
      }
    }
    return std::move(editor).finish();
  });
}

// ---------------------------------------------------------------------------------------
// check, dump, json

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
  const Diagnostic& d = l.diagnostic;
  DiagnosticView view{d.severity, d.position, d.message + " [" + d.code + "]", {}};
  if (!d.note.empty()) view.notes.push_back({std::nullopt, d.note});
  return l.source ? render_diagnostic(view, l.source->lines) : render_diagnostic(view, std::string_view());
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

// The structural warnings of a file that parses, as diagnostics; those where a schema
// diagnostic already stands (a section or option given twice) are left out.
void add_warnings(const Document& doc, const SourceText& content, std::vector<Located>& out) {
  std::vector<int> taken;
  for (const Located& l : out)
    if (l.diagnostic.code == diagnostic_codes::duplicate) taken.push_back(l.diagnostic.position.line);
  for (const Warning& w : find_warnings(doc)) {
    if (std::find(taken.begin(), taken.end(), w.at.line) != taken.end()) continue;
    Diagnostic d;
    d.severity = Severity::warning;
    d.code = "suspicious";
    d.message = w.message;
    d.position = w.at;
    out.push_back(Located{std::move(d), &content});
  }
}

Outcome run_check_diagnostics(const Invocation& inv, const CommandInput& input) {
  Outcome o;
  std::optional<Schema> schema;
  std::string schema_text;
  std::vector<Located> found;
  std::deque<SourceText> contents;  // every text a diagnostic points into; never moved
  if (inv.has(opt_schema)) {
    if (auto failed = read_text(inv.schema, schema_text, false)) return *failed;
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
        add_warnings(*doc, contents.back(), found);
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
      add_warnings(*doc, content, found);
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
    if (auto failed = load(file, in)) {
      o.status = std::max(o.status, failed->status);
      o.err += failed->err;
      continue;
    }
    const std::vector<Warning> warnings = find_warnings(*in.doc);
    const LineIndex lines(without_bom(in.content()));
    for (const Warning& w : warnings) o.err += render_warning(w, lines);
    if (!warnings.empty() && inv.has(opt_strict)) o.status = std::max(o.status, int{exit_malformed});
  }
  return o;
}

Outcome run_dump(const Invocation& inv, const CommandInput& input) {
  return with_input(input, [&](Input& in) {
    ConfigParser result = in.cp;
    if (inv.has(opt_interpolate)) {
      std::size_t used = 0;
      for (const auto& [section, opts] : in.cp.content) {
        CPOptionMap expanded;
        auto values = expand_section(inv, in.cp, section, used);
        if (!values) return too_much_expanded(inv, in.file);
        for (auto& [name, v] : *values) {
          if (!v) return describe_value(in, v.error(), section, name);
          expanded = expanded.set(name, std::move(*v));
        }
        result.content = result.content.set(section, std::move(expanded));
      }
    }
    Outcome o;
    o.out = to_string(result);
    return o;
  });
}

Outcome run_json(const Invocation& inv, const CommandInput& input) {
  return with_input(input, [&](Input& in) {
    const ConfigParser& cp = in.cp;
    std::size_t failures = 0;
    // Every section at once, so that a value of DEFAULT is expanded once for them all and
    // --max-expansion bounds the whole command.
    std::vector<std::pair<Text, CPExpandedSection>> every;
    if (inv.has(opt_interpolate)) {
      auto all = interpolate_sections(cp, inv.depth, inv.max_bytes, inv.max_bytes);
      if (!all) return too_much_expanded(inv, in.file);
      every = std::move(*all);
    }
    std::size_t section_index = 0;
    JsonWriter json;
    json.open_object();
    for (const auto& [section, opts] : cp.content) {
      const std::size_t this_section = section_index++;
      // Like the written form, an empty DEFAULT is left out: every parser has one.
      if (section == default_section && opts.empty()) continue;
      json.key(section);
      json.open_object();
      const CPExpandedSection* expanded = every.empty() ? nullptr : &every[this_section].second;
      std::size_t index = 0;
      for (const auto& [name, value] : opts) {
        json.key(name);
        if (!inv.has(opt_interpolate)) {
          json.string(value);
          continue;
        }
        const CPResult<Text>& v = (*expanded)[index++].second;
        if (v) {
          json.string(*v);
          continue;
        }
        ++failures;
        const CPErrorInfo& e = v.error();
        json.inline_error(kind_name(e.data.kind), e.data.text, e.location);
      }
      json.close_object();
    }
    json.close_object();
    Outcome o;
    o.out = std::move(json.text());
    if (failures != 0) {
      o.status = exit_malformed;
      o.err = "varnelle: " + shown(in.file) + ": " + std::to_string(failures) +
              (failures == 1 ? " value does not expand" : " values do not expand") +
              "; see the \"error\" objects\n";
    }
    return o;
  });
}

// ---------------------------------------------------------------------------------------
// diff

namespace {

// Where each change is defined in the two texts: the option's definition, or the
// section's header; one pass over each file's records.
std::vector<ChangeOrigin> change_origins(const std::vector<CPChange>& changes, const Input& a,
                                         const Input& b) {
  std::vector<DocumentKey> old_keys;
  std::vector<DocumentKey> new_keys;
  for (const CPChange& c : changes) {
    DocumentKey key{c.section, std::nullopt};
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::SectionRemoved) key.option = c.option;
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::OptionAdded) old_keys.push_back(key);
    if (c.kind != CPChangeKind::SectionRemoved && c.kind != CPChangeKind::OptionRemoved)
      new_keys.push_back(key);
  }
  // A stack of the stack flags has no one text: its side goes without positions.
  const std::optional<Document> a_doc = document_of(a);
  const std::vector<std::optional<CPPosition>> old_at =
      a_doc ? a_doc->origins(old_keys) : std::vector<std::optional<CPPosition>>(old_keys.size());
  const std::vector<std::optional<CPPosition>> new_at = b.doc->origins(new_keys);
  const auto shown_at = [](const std::optional<CPPosition>& p) {
    return p ? p->source + ":" + std::to_string(p->line) : std::string();
  };
  std::vector<ChangeOrigin> origins(changes.size());
  std::size_t o = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CPChange& c = changes[i];
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::OptionAdded)
      origins[i].old_side = shown_at(old_at[o++]);
    if (c.kind != CPChangeKind::SectionRemoved && c.kind != CPChangeKind::OptionRemoved)
      origins[i].new_side = shown_at(new_at[n++]);
  }
  return origins;
}

}  // namespace

std::variant<Document, Outcome> load_document(const std::string& file) {
  Input in;
  if (auto failed = load(file, in)) return std::move(*failed);
  return std::move(*in.doc);
}

Outcome run_diff(const Invocation& inv, const CommandInput& input) {
  return with_input(input, [&](Input& a) {
    Input b;
    if (auto failed = load(input.operands[0], b)) return *failed;
    const std::vector<CPChange> changes = diff(a.cp, b.cp);
    std::optional<std::vector<ChangeOrigin>> origins;
    if (inv.has(opt_show_origin)) origins = change_origins(changes, a, b);
    const std::vector<ChangeOrigin>* shown_origins = origins ? &*origins : nullptr;
    Outcome o;
    o.out = inv.format == "json" ? changes_as_json(changes, shown_origins)
                                 : changes_as_lines(changes, shown_origins);
    // As diff(1): 0 when the files mean the same, 1 when they differ.
    o.status = changes.empty() ? exit_ok : exit_not_found;
    return o;
  });
}

}  // namespace varnelle_cli

// ---------------------------------------------------------------------------------------
// Stacks: list, explain, and the stack flags of every reading command

namespace varnelle_cli {

namespace {

// A value on one line: one holding a line end is written as a quoted literal.
std::string one_line(const Text& value) {
  return value.find_first_of("\r\n") == Text::npos ? value : varnelle::quoted(value);
}

std::vector<Source> stack_sources(const Invocation& inv) {
  std::vector<Source> files, env, overrides;
  std::vector<std::filesystem::path> dropins;
  std::vector<Override> given;
  for (const StackFlag& flag : inv.stack) {
    switch (flag.kind) {
      case StackFlag::file:
        if (flag.text.starts_with('?')) {
          files.push_back(Source::optional_file(flag.text.substr(1)));
        } else {
          files.push_back(Source::file(flag.text));
        }
        break;
      case StackFlag::dropins:
        dropins.push_back(flag.text);  // highest priority first, as Source::dropins reads them
        break;
      case StackFlag::env:
        env.push_back(Source::environment(flag.text));
        break;
      case StackFlag::override_value: {
        Override o = std::get<Override>(read_override(flag.text));  // checked by validate
        o.origin = "arg:" + std::to_string(given.size() + 1);
        given.push_back(std::move(o));
        break;
      }
    }
  }
  // Whatever the order of the flags: files, then drop-ins, then the environment, then
  // the command line's own overrides, each later one winning.
  std::vector<Source> sources = std::move(files);
  if (!dropins.empty()) sources.push_back(Source::dropins(std::move(dropins)));
  // The fleet's settings over the machine's files, under its environment and command line.
  if (std::optional<Source> prefix = etcd_layer(inv)) sources.push_back(std::move(*prefix));
  for (Source& s : env) sources.push_back(std::move(s));
  if (!given.empty()) sources.push_back(Source::overrides(std::move(given)));
  return sources;
}

Outcome stack_failure(const CPErrorInfo& e) {
  return fail(e.data.kind == CPErrorKind::ParseError ? exit_malformed : exit_io, e.data.text);
}

}  // namespace

ReadLimits& read_limits() {
  static ReadLimits limits;
  return limits;
}

namespace {

// The commands whose FILE operand is their input, read as a stack of one.
bool reads_file_as_input(std::string_view command) {
  for (std::string_view c :
       {"get", "sections", "options", "items", "dump", "json", "diff", "list", "explain"})
    if (command == c) return true;
  return false;
}

// FILE read and parsed as one file layer, its positions naming FILE ("<stdin>" for "-"), and
// the stack of that layer alone. A missing file reads as empty when `missing_is_empty`.
std::variant<Layers, Outcome> file_stack(const std::string& file, bool missing_is_empty) {
  std::string text;
  if (auto failed = read_text(file, text, missing_is_empty)) return std::move(*failed);
  CPResult<Layer> layer = Layer::from_text(text, shown(file), emptyCP(), LayerKind::file);
  if (!layer) {
    // A syntax error as compilers show it.
    const CPErrorInfo& error = layer.error();
    if (error.facts) return Outcome{exit_malformed, {}, render_diagnostic(error, text)};
    return fail(exit_malformed, shown(file) + ": " + to_string(error));
  }
  text = std::string();  // the layer holds its own copy
  CPResult<Layers> layers = Layers::build({Source::layer(std::move(*layer))}, emptyCP(), read_limits());
  if (!layers) return stack_failure(layers.error());
  return std::move(*layers);
}

}  // namespace

std::variant<CommandInput, Outcome> open_input(Invocation& inv, const CommandInfo& info) {
  CommandInput input;
  if (inv.has(opt_stack)) {
    CPResult<Layers> layers = Layers::build(stack_sources(inv), emptyCP(), read_limits());
    if (!layers) return stack_failure(layers.error());
    std::string notes;
    for (const LayerNote& w : layers->warnings())
      notes += "varnelle: warning: " + safe_message(w.message) + "\n";
    input.operands = inv.operands;
    if (info.name == "set" || info.name == "del") {
      const std::optional<std::size_t> at = layers->find(inv.layer);
      const LayerKind kind = at ? layers->layers()[*at].kind() : LayerKind::text;
      if (!at || (kind != LayerKind::file && kind != LayerKind::dropin)) {
        return fail(exit_usage, "--layer " + inv.layer + " is not a file of the stack");
      }
      // The edit is that file's, made as --in-place makes it.
      input.file = inv.layer;
      inv.given |= opt_in_place;
    } else {
      input.stack = std::move(*layers);
      input.of_flags = true;
      input.name = stack_name;
    }
    if (!notes.empty()) std::fputs(notes.c_str(), stderr);
    return input;
  }
  if (reads_file_as_input(info.name)) {
    // As git config -f: with --default, a FILE that does not exist holds nothing, so the
    // default is the answer.
    std::variant<Layers, Outcome> stack =
        file_stack(inv.operands[0], info.name == "get" && inv.has(opt_default));
    if (Outcome* failed = std::get_if<Outcome>(&stack)) return std::move(*failed);
    input.stack = std::move(std::get<Layers>(stack));
    input.name = inv.operands[0];
    input.operands.assign(inv.operands.begin() + 1, inv.operands.end());
    return input;
  }
  if (info.name == "set" || info.name == "del") {
    input.file = inv.operands[0];
    input.operands.assign(inv.operands.begin() + 1, inv.operands.end());
    return input;
  }
  input.operands = inv.operands;
  return input;
}

Outcome run_list(const Invocation& inv, const CommandInput& input) {
  const Layers& layers = *input.stack;
  Outcome o;
  // Where every option comes from, found in one walk of the layers; an option no layer
  // gives is the settings' own.
  const std::vector<ValueOrigin> origins =
      inv.has(opt_show_origin) ? layers.origins() : std::vector<ValueOrigin>();
  const auto definition_of = [&](std::string_view section, std::string_view name) -> const ValueOrigin* {
    const auto at =
        std::lower_bound(origins.begin(), origins.end(), std::pair(section, name),
                         [](const ValueOrigin& d, const std::pair<std::string_view, std::string_view>& k) {
                           return std::pair<std::string_view, std::string_view>(d.section, d.option) < k;
                         });
    return at != origins.end() && at->section == section && at->option == name ? &*at : nullptr;
  };
  // "DEFAULT" first, as it stands first in a file; then the sections in order.
  const auto section_lines = [&](const Text& section, const CPOptionMap& options) {
    for (const auto& [name, value] : options) {
      if (inv.has(opt_show_origin)) {
        const ValueOrigin* from = definition_of(section, name);
        o.out += to_string(from ? origin_of(*from) : Origin::declared_default()) + "\t";
      }
      o.out += section + "." + name + "=" + one_line(value) + "\n";
    }
  };
  const ConfigParser& cp = layers.parser();
  if (const CPOptionMap* defaults = cp.content.find(default_section))
    section_lines(Text(default_section), *defaults);
  for (const auto& [section, options] : cp.content) {
    if (section != default_section) section_lines(section, options);
  }
  return o;
}

Outcome run_explain(const Invocation&, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const std::string& option = input.operands[1];
  const Layers& layers = *input.stack;
  const std::vector<ValueOrigin> all = layers.definitions(section, option);
  if (all.empty()) {
    return fail(exit_not_found, shown(input.name) + ": option " + shown_name(option) +
                                    " not found in section " + shown_name(section) + " nor in DEFAULT");
  }
  // Lowest first, as they apply; the winner, last, marked.
  Outcome o;
  for (const ValueOrigin& d : all) {
    o.out += d.winner ? "* " : "  ";
    o.out += to_string(origin_of(d)) + "\t" + d.section + "." + d.option + "=" + one_line(d.value) + "\n";
  }
  return o;
}

}  // namespace varnelle_cli
