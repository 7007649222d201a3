// `varnelle watch`: an agent that renders a stack to a file on every settled change,
// checks the candidate with a command, installs it atomically and runs a reload command.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle_cli {

struct Invocation;
struct Outcome;
struct CommandInput;

/// The flags of watch.
struct WatchArgs {
  std::string render;           // --render FILE: where the configuration is installed
  std::string check_cmd;        // --check-cmd COMMAND, run on the candidate before installing
  std::string reload_cmd;       // --reload-cmd COMMAND, run after installing
  std::string status_file;      // --status-file FILE: health as JSON
  bool once = false;            // --once: render once and exit
  bool noop = false;            // --noop: print the changes only
  double command_timeout = 60;  // --command-timeout SECONDS, for each command
  std::string first_flag;       // the first of these flags given, for usage messages
};

/// The name of one flag of watch, and whether it takes a value.
struct WatchFlag {
  std::string_view name;
  bool takes_value;
};
inline constexpr WatchFlag watch_flags[] = {
    {"render", true}, {"check-cmd", true}, {"reload-cmd", true},      {"status-file", true},
    {"once", false},  {"noop", false},     {"command-timeout", true},
};

/// Stores one flag of watch. Throws UsageError for a value that cannot be read (a command
/// that does not split into words, a timeout that is not a number of seconds).
void set_watch_flag(WatchArgs& args, std::string_view name, std::string_view value);
/// Usage checks for watch: --render is needed (unless --noop with --once), standard input
/// cannot be watched, and the flags of watch go with watch alone. Throws UsageError.
void validate_watch(const Invocation& inv, std::string_view command);

/// A command line split into words as a shell splits one, without running a shell:
/// blanks separate words; '...' keeps its text as is; "..." keeps its text but for \"
/// and \\; a backslash elsewhere keeps the next character. Nothing is expanded: no
/// variables, globs, pipes or redirections. nullopt (and `error` set) for an empty command
/// or an unclosed quote.
std::optional<std::vector<std::string>> split_command(std::string_view text, std::string& error);
/// The words of a command with "{}" in any of them replaced by `candidate` (each "{}" of
/// the word as written; the candidate's own text is not searched). Cannot fail.
std::vector<std::string> substitute_candidate(const std::vector<std::string>& words,
                                              std::string_view candidate);

/// `varnelle watch`: see help::watch.
Outcome run_watch(const Invocation& inv, const CommandInput& input);

}  // namespace varnelle_cli
