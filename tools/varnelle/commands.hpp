// The varnelle tool's commands, each a function from the parsed command line to its
// outcome.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <varnelle/document.hpp>
#include <varnelle/file_read.hpp>
#include <varnelle/varnelle.hpp>

#include "cli.hpp"

namespace varnelle_cli {

/// A failure's outcome: status and "varnelle: MESSAGE" on standard error, made safe to print.
Outcome fail(int status, std::string_view message);
/// FILE ("-": standard input) read and parsed as every command reads it, or the outcome
/// that reports why it could not be.
std::variant<varnelle::Document, Outcome> load_document(const std::string& file);

Outcome run_get(const Invocation& inv);
Outcome run_sections(const Invocation& inv);
Outcome run_options(const Invocation& inv);
Outcome run_items(const Invocation& inv);
Outcome run_set(const Invocation& inv);
Outcome run_del(const Invocation& inv);
Outcome run_rename(const Invocation& inv);
Outcome run_merge(const Invocation& inv);
Outcome run_check(const Invocation& inv);
Outcome run_dump(const Invocation& inv);
Outcome run_json(const Invocation& inv);
Outcome run_diff(const Invocation& inv);
Outcome run_sample(const Invocation& inv);
Outcome run_list(const Invocation& inv);
Outcome run_explain(const Invocation& inv);

/// The limits of every file the tool reads (FILE operands, standard input, --schema, the
/// stack's files and drop-ins, the file an --in-place edit locks): --max-file-size, set
/// by main before the command runs.
varnelle::ReadLimits& read_limits();

/// Before a command runs on a stack: puts stack_operand in FILE's place and, for an edit,
/// --layer's file, which must be a file of the stack, written as --in-place writes.
/// Gives the outcome of a failure (a layer that does not build, a --layer that is no file
/// of the stack), or nullopt.
std::optional<Outcome> prepare_stack(Invocation& inv);

/// The value of `option` in `section` converted to `type` ("bool", "int", "float"; empty
/// for the text itself) and written in its canonical form.
varnelle::CPResult<varnelle::Text> typed_get(const varnelle::ConfigParser& cp, std::string_view type,
                                             std::string_view section, std::string_view option);

}  // namespace varnelle_cli
