// Fuzzes the language server's message loop: any bytes as the client's stream (through a
// pipe, as the server reads its standard input), until they end. Properties: it returns
// (a hang is a libFuzzer timeout), and everything it writes is a sequence of frames, each
// a Content-Length header and a JSON-RPC 2.0 message: a response with a result or an error
// of a code and a message, or a notification or request with a method.
//
// Input: the bytes the client sends.
// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "lsp/server.hpp"

using namespace varnelle_fuzz;

namespace {

void check_message(std::string_view body) {
  const nlohmann::json m = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(!m.is_discarded() && m.is_object(), "every message written is a JSON object", lit(body));
  FUZZ_CHECK(m.value("jsonrpc", "") == "2.0", "every message says jsonrpc 2.0", lit(body));
  if (m.contains("method")) {
    FUZZ_CHECK(m["method"].is_string(), "a method is a string", lit(body));
    return;
  }
  FUZZ_CHECK(m.contains("id"), "a message without a method is a response to an id", lit(body));
  const nlohmann::json& id = m["id"];
  FUZZ_CHECK(id.is_null() || id.is_string() || id.is_number_integer(),
             "a response's id is a string, number or null", lit(body));
  FUZZ_CHECK(m.contains("result") != m.contains("error"), "a response has a result or an error", lit(body));
  if (m.contains("error")) {
    const nlohmann::json& e = m["error"];
    FUZZ_CHECK(e.is_object() && e.contains("code") && e["code"].is_number_integer() &&
                   e.contains("message") && e["message"].is_string(),
               "an error has an integer code and a message", lit(body));
  }
}

// The frames of the output, each checked.
void check_output(std::string_view out) {
  while (!out.empty()) {
    const std::size_t header_end = out.find("\r\n\r\n");
    FUZZ_CHECK(header_end != std::string_view::npos, "every frame has a header ending in an empty line",
               lit(out.substr(0, 200)));
    std::string_view header = out.substr(0, header_end + 2);
    std::size_t length = 0;
    bool have_length = false;
    while (!header.empty()) {
      const std::size_t eol = header.find("\r\n");
      const std::string_view line = header.substr(0, eol);
      header.remove_prefix(eol + 2);
      constexpr std::string_view name = "Content-Length: ";
      if (line.starts_with(name)) {
        const std::string digits(line.substr(name.size()));
        FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos,
                   "Content-Length is a number", lit(line));
        length = std::stoul(digits);
        have_length = true;
      }
    }
    FUZZ_CHECK(have_length, "every frame says its length", lit(out.substr(0, header_end)));
    out.remove_prefix(header_end + 4);
    FUZZ_CHECK(length <= out.size(), "a frame's body is as long as its header says",
               std::to_string(length) + " of " + std::to_string(out.size()));
    check_message(out.substr(0, length));
    out.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ignore_pipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_pipe;
  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) FUZZ_FAIL("pipes");

  std::thread client([&] {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(to_server[1], data + done, size - done);
      if (n <= 0) break;  // the server stopped reading (after exit)
      done += static_cast<std::size_t>(n);
    }
    ::close(to_server[1]);
  });
  std::string out;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from_server[0], buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  });

  varnelle::lsp::ServerOptions options;
  options.quiet_delay = std::chrono::milliseconds(0);
  options.max_document_bytes = 64 * 1024;
  options.max_message_bytes = 1024 * 1024;
  const int status = varnelle::lsp::serve(to_server[0], from_server[1], options);
  ::close(to_server[0]);  // a client still writing sees the server gone
  ::close(from_server[1]);
  client.join();
  reader.join();
  ::close(from_server[0]);
  FUZZ_CHECK(status == 0 || status == 1, "the server's status is 0 or 1", std::to_string(status));
  check_output(out);
  return 0;
}
