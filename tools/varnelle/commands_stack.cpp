// The varnelle tool's stacks: the stack flags, and the input every command is given.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_support.hpp"
#include "diagnostics.hpp"
#include "repeated.hpp"

namespace varnelle_cli {

using namespace varnelle;

namespace {

// The stack the flags give, over `bottom` when a FILE operand is its lowest layer.
std::vector<Source> stack_sources(const Invocation& inv, std::optional<Source> bottom) {
  const ReadOptions read{.merge_sections = inv.has(opt_merge_sections)};
  std::vector<Source> files, env, overrides;
  if (bottom) files.push_back(std::move(*bottom));
  std::vector<std::filesystem::path> dropins;
  std::vector<Override> given;
  for (const StackFlag& flag : inv.stack) {
    switch (flag.kind) {
      case StackFlag::file:
        // "-f ?FILE" is kept for scripts that use it; --optional FILE is the spelling that
        // no shell glob can eat.
        if (flag.text.starts_with('?')) {
          files.push_back(Source::optional_file(flag.text.substr(1), read));
        } else {
          files.push_back(Source::file(flag.text, read));
        }
        break;
      case StackFlag::optional_file:
        files.push_back(Source::optional_file(flag.text, read));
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
  if (!dropins.empty()) sources.push_back(Source::dropins(std::move(dropins), read));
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

// FILE read and parsed as one file layer, its positions naming FILE ("<stdin>" for "-"). A
// missing file reads as empty when `missing_is_empty`.
std::variant<Layer, Outcome> file_layer(const std::string& file, bool missing_is_empty,
                                        const ReadOptions& read) {
  std::string text;
  if (auto failed = read_text(file, text, missing_is_empty)) return std::move(*failed);
  CPResult<Layer> layer = Layer::from_text(text, shown(file), emptyCP(), read, LayerKind::file);
  if (!layer) {
    // A syntax error as compilers show it.
    const CPErrorInfo& error = layer.error();
    if (error.facts) return Outcome{exit_malformed, {}, render_diagnostic(error, text)};
    return fail(exit_malformed, shown(file) + ": " + to_string(error));
  }
  return std::move(*layer);
}

// The stack of FILE's layer alone.
std::variant<Layers, Outcome> file_stack(const std::string& file, bool missing_is_empty,
                                         const ReadOptions& read) {
  std::variant<Layer, Outcome> layer = file_layer(file, missing_is_empty, read);
  if (Outcome* failed = std::get_if<Outcome>(&layer)) return std::move(*failed);
  CPResult<Layers> layers =
      Layers::build({Source::layer(std::move(std::get<Layer>(layer)))}, emptyCP(), read_limits());
  if (!layers) return stack_failure(layers.error());
  return std::move(*layers);
}

// Whether the command tells of the blocks of repeated sections its input dropped: the
// reading commands, save check (whose own warnings say it) and diff (which compares what
// each side holds).
bool warns_of_repeats(std::string_view command) {
  return command != "check" && command != "diff" && reads_file_as_input(command);
}

}  // namespace

std::variant<CommandInput, Outcome> open_input(Invocation& inv, const CommandInfo& info) {
  CommandInput input;
  const ReadOptions read{.merge_sections = inv.has(opt_merge_sections)};
  if (inv.has(opt_stack)) {
    std::optional<Source> bottom;
    if (inv.file_in_stack) {
      // FILE beside the stack flags: its layer is the stack's lowest, named as FILE (with
      // get --default, a missing one holds nothing, as a FILE alone does).
      std::variant<Layer, Outcome> layer =
          file_layer(inv.operands.front(), info.name == "get" && inv.has(opt_default), read);
      if (Outcome* failed = std::get_if<Outcome>(&layer)) return std::move(*failed);
      bottom = Source::layer(std::move(std::get<Layer>(layer)));
      inv.operands.erase(inv.operands.begin());
    }
    CPResult<Layers> layers = Layers::build(stack_sources(inv, std::move(bottom)), emptyCP(), read_limits());
    if (!layers) {
      const CPErrorInfo& e = layers.error();
      // check --format=json says so in its JSON too, as for a FILE it cannot read.
      if (info.name == "check" && inv.format == "json" && e.facts && e.facts->cause == CPErrorCause::io)
        return unreadable_as_json(e.facts->path, stack_failure(e));
      return stack_failure(e);
    }
    const std::string notes =
        inv.has(opt_quiet) ? std::string() : stack_warnings(*layers, warns_of_repeats(info.name), true);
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
      input.stack_is_new = info.name == "diff" && inv.operand_first && !inv.file_in_stack;
    }
    if (!notes.empty()) std::fputs(notes.c_str(), stderr);
    return input;
  }
  if (reads_file_as_input(info.name)) {
    // As git config -f: with --default, a FILE that does not exist holds nothing, so the
    // default is the answer.
    std::variant<Layers, Outcome> stack =
        file_stack(inv.operands[0], info.name == "get" && inv.has(opt_default), read);
    if (Outcome* failed = std::get_if<Outcome>(&stack)) return std::move(*failed);
    input.stack = std::move(std::get<Layers>(stack));
    if (!inv.has(opt_quiet) && warns_of_repeats(info.name)) {
      if (const std::string notes = stack_warnings(*input.stack, true, false); !notes.empty())
        std::fputs(notes.c_str(), stderr);
    }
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

}  // namespace varnelle_cli
