// The tool's lsp command: the language server on standard input and output.
// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <csignal>

#include "commands.hpp"
#include "lsp/server.hpp"

namespace varnelle_cli {

Outcome run_lsp(const Invocation& inv, const CommandInput&) {
  varnelle::lsp::ServerOptions options;
  if (inv.has(opt_max_file_size)) options.max_document_bytes = inv.max_file_bytes;
  // A client gone away shows as a failed write, not as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  return Outcome{varnelle::lsp::serve(STDIN_FILENO, STDOUT_FILENO, options), {}, {}};
}

}  // namespace varnelle_cli
