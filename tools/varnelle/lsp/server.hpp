// The language server: the protocol's lifecycle, open documents and requests, over a pair
// of file descriptors.
// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>

namespace varnelle::lsp {

struct ServerOptions {
  /// Diagnostics are computed once a burst of changes has been quiet this long (a request
  /// on the document computes them at once).
  std::chrono::milliseconds quiet_delay{5};
  /// A document larger than this is kept but not analysed: it gets one diagnostic saying so.
  /// Each open document holds its text, and one analysis of it (of the size of a few copies
  /// of the text) while it is under this limit.
  std::size_t max_document_bytes = 16 * 1024 * 1024;
  /// The largest message the server takes (a document is sent whole on open).
  std::size_t max_message_bytes = 256 * 1024 * 1024;
};

/// Serves the protocol on `in` and `out` until the client sends "exit" or its input ends.
/// Gives the process's exit status: 0 after shutdown then exit, else 1. Log lines go to
/// standard error.
int serve(int in, int out, const ServerOptions& options = {});

}  // namespace varnelle::lsp
