// The varnelle tool's stacks: the stack flags, and the input every command is given.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "command_support.hpp"
#include "diagnostics.hpp"
#include "repeated.hpp"

namespace varnelle_cli {

using namespace varnelle;

// The stack the flags give, over `bottom` when a FILE operand is its lowest layer.
std::vector<Source> stack_sources(const Invocation& inv, std::optional<Source> bottom,
                                  std::optional<Source> prefix) {
  const ReadOptions read{.merge_sections = inv.has(opt_merge_sections)};
  std::vector<Source> files, env, overrides;
  if (bottom) files.push_back(std::move(*bottom));
  std::vector<std::filesystem::path> dropins;
  std::vector<Override> given;
  std::optional<std::string> searched;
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
      case StackFlag::dropins_for:
        searched = flag.text;  // the last one given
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
  // The main file and drop-ins systemd's tools read for NAME, beneath --root.
  if (searched) {
    for (Source& s : config_sources(*searched, inv.root)) sources.push_back(std::move(s));
  }
  if (!dropins.empty()) sources.push_back(Source::dropins(std::move(dropins), read));
  // The fleet's settings over the machine's files, under its environment and command line.
  std::vector<Source> prefixes = etcd_layers(inv);
  // A watched prefix stands in place of the last, highest one.
  if (prefix && !prefixes.empty()) {
    prefixes.back() = std::move(*prefix);
  } else if (prefix) {
    prefixes.push_back(std::move(*prefix));
  }
  for (Source& p : prefixes) sources.push_back(std::move(p));
  for (Source& s : env) sources.push_back(std::move(s));
  if (!given.empty()) sources.push_back(Source::overrides(std::move(given)));
  return sources;
}

namespace {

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
// missing file reads as empty when `missing_is_empty`. With `only`, the layer holds just that
// section and DEFAULT (the other lines left empty, so positions stand), when the file repeats
// no section: a lookup there answers as from the whole file, and the whole file's text is
// dropped before the layer is built. A file that does not read as the format is parsed
// whole, for its error where it stands. `given`, when there, is FILE's text as read already.
std::variant<Layer, Outcome> file_layer(const std::string& file, bool missing_is_empty,
                                        const ReadOptions& read,
                                        std::optional<std::string_view> only = std::nullopt,
                                        std::optional<std::string> given = std::nullopt) {
  std::string text;
  if (given) {
    text = std::move(*given);
  } else if (auto failed = read_text(file, text, missing_is_empty)) {
    return std::move(*failed);
  }
  // A repeated section warns of the options it drops, which only the whole file shows.
  if (only && !may_repeat_sections(text)) {
    if (std::optional<Text> reduced = sections_only(text, std::span(&*only, 1))) text = std::move(*reduced);
  }
  CPResult<Layer> layer = Layer::from_text(text, shown(file), emptyCP(), read, LayerKind::file);
  if (!layer) {
    // A syntax error as compilers show it.
    const CPErrorInfo& error = layer.error();
    if (error.facts) return Outcome{exit_malformed, {}, render_diagnostic(error, text)};
    return fail(exit_malformed, shown(file) + ": " + to_string(error));
  }
  return std::move(*layer);
}

// The text of a regular file (not "-", a FIFO or a device, which could not be read twice)
// as the stack would read it, within the read limits; nullopt when it cannot be read so,
// for the stack's own reading to report.
std::optional<Text> regular_file_text(const std::string& path) {
  struct ::stat st {};
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Result<Text, ReadError> text = read_text_file(path, read_limits());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A file of the stack (-f FILE, --optional FILE) read for one section and DEFAULT alone, as
// file_layer reads FILE for `only`: its layer, named as the stack names the file's, holds
// what the whole file's holds there, and the rest of the text is dropped before it is
// built. nullopt (the source is then read as the stack reads it, for the same answer,
// error or note) for anything but a regular file that reads, repeats no section and fits
// the format.
std::optional<Source> file_for_section(const std::string& path, const ReadOptions& read,
                                       std::string_view only) {
  std::optional<Text> text = regular_file_text(path);
  if (!text || may_repeat_sections(*text)) return std::nullopt;
  std::optional<Text> reduced = sections_only(*text, std::span(&only, 1));
  if (!reduced) return std::nullopt;
  *text = Text();
  CPResult<Layer> layer = Layer::from_text(*reduced, path, emptyCP(), read, LayerKind::file);
  if (!layer) return std::nullopt;
  return Source::layer(std::move(*layer));
}

// Whether `text` reads as the format and no two of its blocks are of one section (the
// blocks before and after a [DEFAULT] header included).
bool distinct_blocks(std::string_view text) {
  std::optional<std::vector<TextBlock>> blocks = text_blocks(text);
  if (!blocks) return false;
  std::vector<std::string_view> names;
  names.reserve(blocks->size());
  for (const TextBlock& b : *blocks) names.push_back(b.section);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The file the stack flags give when they give one text file and nothing else: -f FILE or
// --optional FILE (-f ?FILE), with --merge-sections or --quiet or not.
std::optional<std::string> lone_file(const Invocation& inv) {
  if (inv.file_in_stack || inv.stack.size() != 1 || !inv.etcd.first_flag.empty()) return std::nullopt;
  const StackFlag& flag = inv.stack.front();
  if (flag.kind == StackFlag::optional_file) return flag.text;
  if (flag.kind != StackFlag::file) return std::nullopt;
  return flag.text.starts_with('?') ? flag.text.substr(1) : flag.text;
}

// The stack of FILE's layer alone.
std::variant<Layers, Outcome> file_stack(const std::string& file, bool missing_is_empty,
                                         const ReadOptions& read,
                                         std::optional<std::string_view> only = std::nullopt,
                                         std::optional<std::string> given = std::nullopt) {
  std::variant<Layer, Outcome> layer = file_layer(file, missing_is_empty, read, only, std::move(given));
  if (Outcome* failed = std::get_if<Outcome>(&layer)) return std::move(*failed);
  CPResult<Layers> layers =
      Layers::build({Source::layer(std::move(std::get<Layer>(layer)))}, emptyCP(), read_limits());
  if (!layers) return stack_failure(layers.error());
  return std::move(*layers);
}

// Where --layer's file stands in the stack: the file to write, the index of the first
// layer above it, and a drop-in directory to make for a new drop-in.
struct LayerTarget {
  std::string file;
  std::size_t above = 0;
  std::string make_directory;
};

// Two paths of one file, or of one place for a file that does not exist yet: the same
// device and inode when it exists, else the same canonical path.
struct FileId {
  bool exists = false;
  ::dev_t device = 0;
  ::ino_t inode = 0;
  std::filesystem::path canonical;
};

FileId file_id(const std::filesystem::path& path) {
  FileId id;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  std::error_code code;
  id.canonical = std::filesystem::weakly_canonical(path, code);
  if (code) id.canonical = std::filesystem::absolute(path, code).lexically_normal();
  return id;
}

bool same_file(const FileId& a, const FileId& b) {
  if (a.exists || b.exists) return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
  return a.canonical == b.canonical;
}

// The drop-in directories of the stack, highest priority first, as they are read.
std::vector<std::filesystem::path> dropin_directories(const Invocation& inv) {
  std::vector<std::filesystem::path> dirs;
  for (const StackFlag& flag : inv.stack) {
    if (flag.kind == StackFlag::dropins) dirs.push_back(flag.text);
    if (flag.kind != StackFlag::dropins_for) continue;
    dirs.clear();  // the last --dropins-for, alone (it cannot be given with --dropins)
    for (const auto& place : config_search_path()) {
      const std::filesystem::path dir = place / (flag.text + ".d");
      Result<std::filesystem::path, std::error_code> resolved = resolve_beneath(inv.root, dir);
      dirs.push_back(resolved ? *resolved : beneath(inv.root, dir));
    }
  }
  return dirs;
}

// The file of the stack --layer names, matched by identity rather than spelling: one of
// its layers, an optional file that is missing (-f ?FILE, or --dropins-for's main file),
// or a new drop-in in one of its drop-in directories. A usage message when it is none.
std::variant<LayerTarget, std::string> layer_target(const Invocation& inv, const Layers& layers) {
  const FileId wanted = file_id(inv.layer);
  const std::string refused = "--layer " + inv.layer + " is not a file of the stack";
  const std::span<const Layer> all = layers.layers();
  if (wanted.exists) {
    for (std::size_t i = all.size(); i-- > 0;) {
      const LayerKind kind = all[i].kind();
      if ((kind == LayerKind::file || kind == LayerKind::dropin) && same_file(wanted, file_id(all[i].name())))
        return LayerTarget{all[i].name(), i + 1, {}};
    }
    return refused;
  }
  const auto skipped = [&](const std::string& path) {
    for (const LayerNote& note : layers.skipped())
      if (note.path.empty() && note.source == path) return true;
    return false;
  };
  std::size_t file_layers = 0;
  for (const Layer& layer : all) file_layers += layer.kind() == LayerKind::file ? 1 : 0;
  // An optional file that is missing: it stands after the files before it.
  std::size_t present = 0;
  for (const StackFlag& flag : inv.stack) {
    if (flag.kind != StackFlag::file) continue;
    const bool optional = flag.text.starts_with('?');
    const std::string path = optional ? flag.text.substr(1) : flag.text;
    if (optional && skipped(path) && same_file(wanted, file_id(path))) return LayerTarget{path, present, {}};
    if (!skipped(path)) ++present;
  }
  for (const StackFlag& flag : inv.stack) {
    if (flag.kind != StackFlag::dropins_for) continue;
    const std::string main = beneath(inv.root, config_search_path().front() / flag.text).string();
    if (skipped(main) && same_file(wanted, file_id(main))) return LayerTarget{main, file_layers, {}};
  }
  // A new drop-in: a "*.conf" name in one of the drop-in directories, where no drop-in of
  // the same name in a higher directory (nor a mask there) would hide it.
  const std::filesystem::path given(inv.layer);
  const std::string name = given.filename().string();
  if (!name.ends_with(".conf") || name.starts_with('.')) return refused;
  const std::vector<std::filesystem::path> dirs = dropin_directories(inv);
  const FileId parent =
      file_id(given.parent_path().empty() ? std::filesystem::path(".") : given.parent_path());
  const auto priority = [&](const FileId& dir) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < dirs.size(); ++k)
      if (same_file(dir, file_id(dirs[k]))) return k;
    return std::nullopt;
  };
  const std::optional<std::size_t> at = priority(parent);
  if (!at) return refused;
  std::size_t above = file_layers;
  for (const Layer& layer : all) {
    if (layer.kind() != LayerKind::dropin) continue;
    const std::filesystem::path path(layer.name());
    const std::string other = path.filename().string();
    if (other == name && priority(file_id(path.parent_path())).value_or(dirs.size()) < *at)
      return "--layer " + inv.layer + " would be masked by " + layer.name() +
             ", of a higher drop-in directory";
    if (other <= name) ++above;
  }
  for (const LayerNote& note : layers.skipped()) {
    if (note.path.empty() || note.source != name) continue;
    if (priority(file_id(std::filesystem::path(note.path).parent_path())).value_or(dirs.size()) < *at)
      return "--layer " + inv.layer + " would be masked by " + note.path + ", a link to /dev/null";
  }
  std::string make;
  if (!parent.exists) make = given.parent_path().string();
  return LayerTarget{inv.layer, above, make};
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
  // watch reads its sources itself, live, again and again.
  if (info.name == "watch") {
    input.operands = inv.operands;
    return input;
  }
  if (inv.has(opt_stack)) {
    // get and explain of one option read each file of the stack for its section and
    // DEFAULT alone, as they read one FILE. Not with --env, whose variables find their
    // sections among those of the layers below.
    const bool one_option = (info.name == "get" && !inv.has(opt_all)) || info.name == "explain";
    const bool environment = std::any_of(inv.stack.begin(), inv.stack.end(),
                                         [](const StackFlag& f) { return f.kind == StackFlag::env; });
    std::optional<Source> bottom;
    if (inv.file_in_stack) {
      // FILE beside the stack flags: its layer is the stack's lowest, named as FILE (with
      // get --default, a missing one holds nothing, as a FILE alone does).
      std::optional<std::string_view> only;
      if (one_option && !environment && inv.operands.size() >= 3) only = inv.operands[1];
      std::variant<Layer, Outcome> layer =
          file_layer(inv.operands.front(), info.name == "get" && inv.has(opt_default), read, only);
      if (Outcome* failed = std::get_if<Outcome>(&layer)) return std::move(*failed);
      bottom = Source::layer(std::move(std::get<Layer>(layer)));
      inv.operands.erase(inv.operands.begin());
    }
    // list of a lone file writes each section as it reads it, as list of FILE does, when
    // that reading holds all the stack would (a regular file that reads, repeats no section
    // and fits the format: the stack of it warns of nothing).
    if (info.name == "list" && !bottom) {
      if (const std::optional<std::string> file = lone_file(inv)) {
        std::optional<Text> text = regular_file_text(*file);
        const bool nul = inv.format != "json" && inv.has(opt_null);
        if (text && !may_repeat_sections(*text) && !(nul && text->find('\0') != std::string::npos) &&
            text_blocks(*text)) {
          input.text = std::move(*text);
          input.name = *file;
          input.operands = inv.operands;
          return input;
        }
      }
    }
    // check of a lone file that reads lints it as check of FILE does, block by block (the
    // stack of it would hold its text, layer and document at once), with the same warnings
    // at the same places. A schema checks the stack, and a file that does not read is
    // reported as the stack reports it.
    if (info.name == "check" && !bottom && !inv.has(opt_schema) && !inv.has(opt_merge_sections)) {
      if (const std::optional<std::string> file = lone_file(inv)) {
        const std::optional<Text> text = regular_file_text(*file);
        if (text && text_blocks(*text)) {
          input.operands.push_back(*file);
          input.operands.insert(input.operands.end(), inv.operands.begin(), inv.operands.end());
          return input;
        }
      }
    }
    // list of one file under drop-ins and -o values writes the file's sections as it reads
    // them, each with what the layers above give it; those layers (small, as drop-ins are)
    // are read whole. Not with --env (its sections are found among the file's) nor -z
    // (a value of the layers above that holds a NUL fails the command before any output).
    std::vector<Source> sources = stack_sources(inv, std::move(bottom));
    if (std::optional<Layers> above; info.name == "list" && !inv.file_in_stack &&
                                     !(inv.format != "json" && inv.has(opt_null)) &&
                                     inv.etcd.first_flag.empty() && sources.size() > 1) {
      std::size_t files = 0;
      bool others = false;
      for (const StackFlag& flag : inv.stack) {
        files += flag.kind == StackFlag::file || flag.kind == StackFlag::optional_file ? 1 : 0;
        others = others || flag.kind == StackFlag::env || flag.kind == StackFlag::dropins_for;
      }
      std::optional<Text> text;
      if (files == 1 && !others) {
        // The file stands first among the sources, whatever the order of the flags.
        for (const StackFlag& flag : inv.stack) {
          if (flag.kind != StackFlag::file && flag.kind != StackFlag::optional_file) continue;
          const std::string path =
              flag.kind == StackFlag::file && flag.text.starts_with('?') ? flag.text.substr(1) : flag.text;
          text = regular_file_text(path);
          if (text) input.file = path;
        }
      }
      if (text && !may_repeat_sections(*text) && distinct_blocks(*text)) {
        CPResult<Layers> built =
            Layers::build(std::vector<Source>(std::make_move_iterator(sources.begin() + 1),
                                              std::make_move_iterator(sources.end())),
                          emptyCP(), read_limits());
        if (built) {
          if (!inv.has(opt_quiet)) {
            const std::string notes = stack_warnings(*built, true, true);
            if (!notes.empty()) std::fputs(notes.c_str(), stderr);
          }
          input.text = std::move(*text);
          input.over_text = std::move(*built);
          input.name = stack_name;
          input.of_flags = true;
          input.operands = inv.operands;
          return input;
        }
        sources = stack_sources(inv, std::nullopt);
      }
    }
    if (one_option && !environment && inv.operands.size() >= 2) {
      const std::string_view section = inv.operands[0];
      // The files stand first in the sources, after FILE's layer, in the order of their flags.
      std::size_t at = inv.file_in_stack ? 1 : 0;
      for (const StackFlag& flag : inv.stack) {
        if (flag.kind != StackFlag::file && flag.kind != StackFlag::optional_file) continue;
        const std::string path =
            flag.kind == StackFlag::file && flag.text.starts_with('?') ? flag.text.substr(1) : flag.text;
        if (std::optional<Source> reduced = file_for_section(path, read, section))
          sources[at] = std::move(*reduced);
        ++at;
      }
    }
    CPResult<Layers> layers = Layers::build(sources, emptyCP(), read_limits());
    if (!layers) {
      const CPErrorInfo& e = layers.error();
      // check --format=json says so in its JSON too, as for a FILE it cannot read.
      if (info.name == "check" && inv.format == "json" && e.facts && e.facts->cause == CPErrorCause::io)
        return unreadable_as_json(e.facts->path, stack_failure(e));
      return stack_failure(e);
    }
    const std::string notes =
        inv.has(opt_quiet)
            ? std::string()
            : stack_warnings(*layers, warns_of_repeats(info.name), true) + etcd_layer_warnings();
    input.operands = inv.operands;
    if (info.name == "set" || info.name == "del") {
      std::variant<LayerTarget, std::string> target = layer_target(inv, *layers);
      if (std::string* refused = std::get_if<std::string>(&target)) return fail(exit_usage, *refused);
      LayerTarget& t = std::get<LayerTarget>(target);
      // The edit is that file's, made as --in-place makes it; --diff only shows it.
      input.file = std::move(t.file);
      input.above = t.above;
      input.make_directory = std::move(t.make_directory);
      input.layered = std::move(*layers);
      if (!inv.has(opt_diff)) inv.given |= opt_in_place;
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
    // get and explain of one option need only its section and DEFAULT.
    const bool one_option = (info.name == "get" && !inv.has(opt_all)) || info.name == "explain";
    std::optional<std::string_view> only;
    if (one_option && inv.operands.size() >= 3) only = inv.operands[1];
    // list writes each section as it reads it, from the text alone, when
    // no section repeats (whose warning needs the whole file read) and the text reads.
    std::optional<std::string> given;
    if (info.name == "list") {
      std::string text;
      if (auto failed = read_text(inv.operands[0], text, false)) return std::move(*failed);
      const bool nul = inv.format != "json" && inv.has(opt_null);
      if (!may_repeat_sections(text) && !(nul && text.find('\0') != std::string::npos) && text_blocks(text)) {
        input.text = std::move(text);
        input.name = inv.operands[0];
        input.operands.assign(inv.operands.begin() + 1, inv.operands.end());
        return input;
      }
      given = std::move(text);
    }
    // As git config -f: with --default, a FILE that does not exist holds nothing, so the
    // default is the answer.
    std::variant<Layers, Outcome> stack =
        file_stack(inv.operands[0], info.name == "get" && inv.has(opt_default), read, only, std::move(given));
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
