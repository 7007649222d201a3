// JSON-RPC messages as the language server protocol frames them: a header of
// "Name: value" lines ending in an empty line, with Content-Length giving the size of the
// JSON body that follows.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace varnelle::lsp {

/// The largest header and body a reader takes. A message over them is answered with an
/// error and its bytes are skipped, never held.
struct FrameLimits {
  std::size_t max_header_bytes = 8 * 1024;
  std::size_t max_body_bytes = 256 * 1024 * 1024;
};

/// What MessageReader::next found.
struct Frame {
  enum class Kind {
    message,    ///< `body` holds one message's JSON text
    bad_frame,  ///< a header without a valid Content-Length, or one over the limits: `problem` says which
    end,        ///< the input ended between messages
    cut,        ///< the input ended inside a message: `problem` says where
  };
  Kind kind = Kind::end;
  std::string body;
  std::string problem;
};

/// Reads framed messages from a file descriptor (standard input), one at a time.
class MessageReader {
 public:
  explicit MessageReader(int fd, FrameLimits limits = {});
  /// The next message. A bad frame is skipped (its header up to the empty line, its body
  /// when the length is known), so that reading goes on with the next one. A read error
  /// counts as the end of input.
  Frame next();

 private:
  bool fill();  // reads more into buffer_; false at the end of input
  int fd_;
  FrameLimits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t skip_ = 0;  // bytes of a refused body still to skip
};

/// Writes framed messages to a file descriptor (standard output); one message at a time
/// whichever thread sends it. Text that is not UTF-8 is written with U+FFFD in its place.
class MessageWriter {
 public:
  explicit MessageWriter(int fd) : fd_(fd) {}
  /// Sends `message`; false once the output is closed (later sends do nothing).
  bool send(const nlohmann::json& message);
  /// Sends a response to request `id` whose result is the JSON text `result`, as it is.
  bool send_result_text(const nlohmann::json& id, const std::string& result);

 private:
  bool write_frame(const std::string& body);
  std::mutex mutex_;
  int fd_;
  bool closed_ = false;
};

/// JSON-RPC and protocol error codes.
namespace error_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int server_not_initialized = -32002;
inline constexpr int request_failed = -32803;
}  // namespace error_code

}  // namespace varnelle::lsp
