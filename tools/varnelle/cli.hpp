// The varnelle tool's command line: exit statuses, the option and command tables, and
// the parsed invocation.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <varnelle/layers.hpp>
#include <varnelle/varnelle.hpp>

#include "etcd_cli.hpp"
#include "watch.hpp"

namespace varnelle_cli {

/// Exit statuses, so that a script can tell a missing key from a broken file.
enum ExitStatus : int {
  exit_ok = 0,
  exit_not_found = 1,  // the section or option does not exist
  exit_usage = 2,      // the command line is wrong; found before any file is read
  exit_malformed =
      3,        // a syntax error, a value that does not convert or expand, text the format cannot carry
  exit_io = 4,  // a file that cannot be read, written or locked
};

enum Option : unsigned {
  opt_interpolate = 1u << 0,
  opt_type = 1u << 1,
  opt_default = 1u << 2,
  opt_format = 1u << 3,
  opt_in_place = 1u << 4,
  opt_lock_timeout = 1u << 5,
  opt_existing = 1u << 6,
  opt_if_exists = 1u << 7,
  opt_diff = 1u << 8,
  opt_show_origin = 1u << 9,
  opt_strict = 1u << 10,
  opt_max_expansion = 1u << 11,
  opt_overwrite = 1u << 12,
  opt_schema = 1u << 20,
  opt_etcd = 1u << 24,   // every flag of etcd_flags; EtcdArgs holds their values
  opt_stack = 1u << 13,  // -f, --dropins, --env, -o: the configuration is a stack of layers
  opt_layer = 1u << 14,
  opt_max_file_size = 1u << 15,   // every command reads files: it applies to every command
  opt_root = 1u << 16,            // --root DIR, beneath which --dropins-for searches
  opt_null = 1u << 17,            // -z, --null: NUL-terminated records (list, explain)
  opt_all = 1u << 18,             // get --all: every definition, not the one a lookup reads
  opt_merge_sections = 1u << 19,  // the blocks of a repeated section merge (ReadOptions)
  opt_quiet = 1u << 21,           // no warnings or notes about the input on standard error
  opt_watch = 1u << 27,           // every flag of watch_flags; WatchArgs holds their values
};

/// One flag of a stack, in the order given.
struct StackFlag {
  enum Kind { file, optional_file, dropins, dropins_for, env, override_value } kind;
  std::string text;
};

struct OptionInfo {
  std::string_view name;
  Option bit;
  enum { none, required, optional } argument;
};

/// The largest file the tool reads when --max-file-size does not say: 1 GiB.
inline constexpr std::size_t default_max_file_size = varnelle::default_max_file_bytes;

struct Invocation {
  std::string command;
  std::optional<std::string> error;  // the first usage error met while parsing
  std::vector<std::string> operands;
  bool help = false;
  bool version = false;
  unsigned given = 0;
  int depth = 10;
  std::size_t max_bytes = varnelle::default_interpolation_max_bytes;  // --max-expansion
  std::string type;
  std::string default_text;
  std::string format = "lines";
  std::string schema;  // --schema
  double lock_timeout = 10;
  std::size_t max_file_bytes = default_max_file_size;  // --max-file-size, for every file read
  EtcdArgs etcd;
  WatchArgs watch;
  std::vector<StackFlag> stack;
  std::string layer;       // --layer FILE
  std::string root = "/";  // --root DIR
  // Whether the first operand stood before the first stack flag (diff OLD -f NEW reads
  // the operand as its old side).
  bool operand_first = false;
  // Whether the first operand is the bottom layer of the stack (a FILE given beside
  // --env, --dropins or -o); validate decides it from the operand count.
  bool file_in_stack = false;

  [[nodiscard]] bool has(Option option) const noexcept { return (given & option) != 0; }
};

/// What a command produced: the output is built whole and printed only at the end, so
/// that a failure never leaves half an answer on standard output.
struct Outcome {
  int status = exit_ok;
  std::string out;
  std::string err;
};

struct CommandInput;

struct CommandInfo {
  std::string_view name;
  std::string_view operands;  // for the usage line
  std::size_t min_operands;
  std::size_t max_operands;
  unsigned options;
  std::string_view help;
  Outcome (*run)(const Invocation&, const CommandInput&);
};

/// A usage error, with its message (without the "Try ..." hint).
struct UsageError {
  std::string message;
};

/// The command of that name, or nullptr.
const CommandInfo* find_command(std::string_view name);

/// Options and operands may be mixed; "--" ends the options and "-" is an operand. The
/// first operand is the command. Later occurrences of an option override earlier ones. The
/// first usage error is kept in `error` and the scan goes on, so that the message can name
/// the command even when the bad option stands before it.
Invocation parse_command_line(int argc, char** argv);

/// Reads the text of -o (--override) as the format reads a line "NAME = VALUE": the name
/// and the value lose the blanks at their ends ("server.port = 5" is [server] port = "5"),
/// and parse_override splits the name at its last ".". The override, or the usage message
/// naming the argument when parse_override refuses it or its section or option name is one
/// the format cannot hold, as set refuses such names ("s. b=1", "s.#a=1"), or its value is
/// one (a later line starting with "#").
std::variant<varnelle::Override, std::string> read_override(std::string_view text);

/// Checks what can be checked before any file is read, so that a usage error never
/// depends on the files, and decides `file_in_stack`: a stack given beside one operand
/// more than the command takes reads that first operand as its bottom layer. Throws
/// UsageError.
void validate(Invocation& inv, const CommandInfo& info);

}  // namespace varnelle_cli
