// The varnelle command-line tool: query, edit, merge, check and convert configuration files.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "help.hpp"

#ifndef VARNELLE_VERSION
#error "VARNELLE_VERSION must be defined by the build"
#endif

namespace {

using namespace varnelle_cli;

bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
  return std::fflush(stream) == 0;
}

int finish(const Outcome& o) {
  if (!write_all(stdout, o.out)) {
    const int error = errno;
    std::fputs(o.err.c_str(), stderr);
    std::fprintf(stderr, "varnelle: cannot write to standard output: %s\n", std::strerror(error));
    return exit_io;
  }
  write_all(stderr, o.err);
  return o.status;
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
    validate(inv, *info);
  } catch (const UsageError& e) {
    std::string hint =
        info ? "varnelle " + std::string(info->name) + " --help" : std::string("varnelle --help");
    return finish(Outcome{exit_usage, {}, prefix + ": " + e.message + "\nTry '" + hint + "'.\n"});
  }
  return finish(info->run(inv));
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
