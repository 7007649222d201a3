// The varnelle tool's commands, each a function from the parsed command line to its
// outcome.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/file_read.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/origin.hpp>
#include <varnelle/varnelle.hpp>

#include "cli.hpp"

namespace varnelle_cli {

/// A failure's outcome: status and "varnelle: MESSAGE" on standard error, made safe to print.
Outcome fail(int status, std::string_view message);
/// FILE ("-": standard input) read and parsed as every command reads it, or the outcome
/// that reports why it could not be.
std::variant<varnelle::Document, Outcome> load_document(const std::string& file);

/// What a command reads, built once by open_input before the command runs and given to it.
struct CommandInput {
  /// The configuration a reading command (get, sections, options, items, dump, json, list,
  /// explain, diff's first side, and check when the stack flags are given) reads: the stack
  /// the stack flags build, or its FILE operand as a stack of one file layer whose
  /// positions name FILE ("<stdin>" for "-"). nullopt for the commands that read their
  /// files themselves: set and del (FILE under its lock), rename, merge, check of files,
  /// sample and push.
  std::optional<varnelle::Layers> stack;
  /// Whether `stack` was built by the stack flags rather than from a FILE operand.
  bool of_flags = false;
  /// For diff: whether the stack is the new side, its FILE2 operand the old one (`diff OLD
  /// -f NEW`: the operand stood before the stack flags).
  bool stack_is_new = false;
  /// The input as messages name it: FILE as given, or "(stack)".
  std::string name;
  /// The file set and del edit: their FILE operand, or the stack's --layer file.
  std::string file;
  /// For set and del of a stack: the stack as built, and the index of its first layer
  /// above --layer's file (where a new file would stand), so that set can tell a value
  /// that a higher layer hides.
  std::optional<varnelle::Layers> layered;
  std::size_t above = 0;
  /// A drop-in directory of the stack that does not exist yet, made before the new drop-in
  /// --layer names is written in it.
  std::string make_directory;
  /// For list of one FILE read as it goes (no `stack`): the file's text, which repeats no
  /// section and reads as the format.
  std::optional<std::string> text;
  /// For list of a stack whose lowest layer is one file read as it goes (`text`, named by
  /// `file`): the layers above it (drop-ins, -o), whose values win section by section.
  std::optional<varnelle::Layers> over_text;
  /// The operands after FILE's place: SECTION, OPTION... (diff's FILE2, check's further
  /// files); every operand for a command that takes only files of its own.
  std::vector<std::string> operands;
};

/// Builds the input of `info`'s command once its command line is valid: with the stack
/// flags the stack (its warnings written to standard error; for set and del --layer's
/// file, which must be a file or drop-in of the stack, edited as --in-place edits), else
/// FILE read and parsed as a stack of one. Gives the outcome of a failure: a file that
/// cannot be read (4) or parsed (3, shown as compilers show a syntax error), a layer that
/// does not build, a --layer that is no file of the stack (2).
std::variant<CommandInput, Outcome> open_input(Invocation& inv, const CommandInfo& info);

Outcome run_get(const Invocation& inv, const CommandInput& input);
Outcome run_sections(const Invocation& inv, const CommandInput& input);
Outcome run_options(const Invocation& inv, const CommandInput& input);
Outcome run_items(const Invocation& inv, const CommandInput& input);
Outcome run_set(const Invocation& inv, const CommandInput& input);
Outcome run_del(const Invocation& inv, const CommandInput& input);
Outcome run_rename(const Invocation& inv, const CommandInput& input);
Outcome run_merge(const Invocation& inv, const CommandInput& input);
Outcome run_check(const Invocation& inv, const CommandInput& input);
Outcome run_dump(const Invocation& inv, const CommandInput& input);
Outcome run_json(const Invocation& inv, const CommandInput& input);
Outcome run_diff(const Invocation& inv, const CommandInput& input);
Outcome run_sample(const Invocation& inv, const CommandInput& input);
Outcome run_list(const Invocation& inv, const CommandInput& input);
Outcome run_explain(const Invocation& inv, const CommandInput& input);
/// The language server on standard input and output, until the client's exit; the status
/// is 0 after shutdown and exit, 1 when the client went away without them.
Outcome run_lsp(const Invocation& inv, const CommandInput& input);

/// The sources of the stack the stack flags give, in the order they apply: `bottom` (a
/// FILE operand's layer) first when given, then the files, drop-ins, the etcd prefix
/// (`prefix` in place of the last when given), the environment and the -o values.
std::vector<varnelle::Source> stack_sources(const Invocation& inv, std::optional<varnelle::Source> bottom,
                                            std::optional<varnelle::Source> prefix = std::nullopt);

/// The limits of every file the tool reads (FILE operands, standard input, --schema, the
/// stack's files and drop-ins, the file an --in-place edit locks): --max-file-size, set
/// by main before the command runs.
varnelle::ReadLimits& read_limits();

/// The value of `option` in `section` converted to `type` ("bool", "int", "float"; empty
/// for the text itself) and written in its canonical form.
varnelle::CPResult<varnelle::Text> typed_get(const varnelle::ConfigParser& cp, std::string_view type,
                                             std::string_view section, std::string_view option);

}  // namespace varnelle_cli
