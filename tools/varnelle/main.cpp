// The varnelle command-line tool: query, edit, merge, check and convert configuration files.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include <unistd.h>

#include "cli.hpp"
#include "commands.hpp"
#include "diagnostics.hpp"
#include "help.hpp"

#ifndef VARNELLE_VERSION
#error "VARNELLE_VERSION must be defined by the build"
#endif

namespace {

using namespace varnelle_cli;
using varnelle::escape_for_terminal;
using varnelle::safe_message;

bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
  return std::fflush(stream) == 0;
}

// `text` line by line as escape_for_terminal shows it, line feeds and tabs kept.
std::string shown_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += escape_for_terminal(text.substr(0, end), true);
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

// What goes to a terminal is escaped whatever the command, so that no name or value from a
// file can move the cursor, retitle the window or reorder what is shown; what goes to a
// pipe or a file stays byte for byte, as scripts need it.
int finish(const Outcome& o) {
  const std::string out = ::isatty(STDOUT_FILENO) ? shown_lines(o.out) : std::string();
  const std::string err = ::isatty(STDERR_FILENO) ? shown_lines(o.err) : std::string();
  const std::string& to_out = ::isatty(STDOUT_FILENO) ? out : o.out;
  const std::string& to_err = ::isatty(STDERR_FILENO) ? err : o.err;
  if (!write_all(stdout, to_out)) {
    const int error = errno;
    std::fputs(to_err.c_str(), stderr);
    std::fprintf(stderr, "varnelle: cannot write to standard output: %s\n", std::strerror(error));
    return exit_io;
  }
  write_all(stderr, to_err);
  return o.status;
}

// A usage message line by line as safe_message shows it: it may echo any argument.
std::string safe_lines(std::string_view message) {
  std::string out;
  while (true) {
    const std::size_t end = message.find('\n');
    out += safe_message(message.substr(0, end));
    if (end == std::string_view::npos) break;
    out += '\n';
    message.remove_prefix(end + 1);
  }
  return out;
}

int run(int argc, char** argv) {
  Invocation inv;
  const CommandInfo* info = nullptr;
  std::string prefix = "varnelle";
  try {
    inv = parse_command_line(argc, argv);
    if (inv.version && !inv.error) return finish(Outcome{exit_ok, "varnelle " VARNELLE_VERSION "\n", {}});
    if (!inv.command.empty()) {
      info = find_command(inv.command);
      if (!info) throw UsageError{"unknown command '" + inv.command + "'"};
      prefix += ' ';
      prefix += info->name;
    }
    if (inv.error) throw UsageError{*inv.error};
    if (inv.help) return finish(Outcome{exit_ok, std::string(info ? info->help : help::tool), {}});
    if (!info) throw UsageError{"no command given"};
    if (std::optional<Outcome> failed = run_etcd_tool(argv, inv, *info)) return finish(*failed);
    validate(inv, *info);
    read_limits().max_file_bytes = inv.max_file_bytes;
    // An etcd prefix is a layer of the stack, and may be the whole of it.
    if (!inv.etcd.first_flag.empty() && !is_etcd_command(info->name)) inv.given |= opt_stack;
  } catch (const UsageError& e) {
    std::string hint =
        info ? "varnelle " + std::string(info->name) + " --help" : std::string("varnelle --help");
    return finish(Outcome{exit_usage, {}, prefix + ": " + safe_lines(e.message) + "\nTry '" + hint + "'.\n"});
  }
  // The input is built once, here, and handed to the command.
  std::variant<CommandInput, Outcome> input = open_input(inv, *info);
  if (Outcome* failed = std::get_if<Outcome>(&input)) return finish(*failed);
  return finish(info->run(inv, std::get<CommandInput>(input)));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("varnelle: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnelle: %s\n", e.what());
  }
  return exit_io;
}
