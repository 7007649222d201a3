// Content-Length framing of JSON-RPC messages on file descriptors.
// SPDX-License-Identifier: MIT
#include "lsp/jsonrpc.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace varnelle::lsp {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

MessageReader::MessageReader(int fd, FrameLimits limits) : fd_(fd), limits_(limits) {}

bool MessageReader::fill() {
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > read_chunk) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + read_chunk);
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer_.data() + old, read_chunk);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

Frame MessageReader::next() {
  while (skip_ > 0) {
    if (pos_ == buffer_.size() && !fill()) return Frame{Frame::Kind::end, {}, {}};
    const std::size_t take = std::min(skip_, buffer_.size() - pos_);
    pos_ += take;
    skip_ -= take;
  }
  // The header: lines up to an empty one, each ended by "\r\n" (a bare "\n" is taken too).
  std::optional<std::size_t> length;
  std::string problem;
  std::size_t header_bytes = 0;
  bool started = false;
  while (true) {
    std::size_t eol = buffer_.find('\n', pos_);
    while (eol == std::string::npos) {
      if (buffer_.size() - pos_ > limits_.max_header_bytes) {
        // A header line longer than any header: give up on this frame up to its next line end.
        header_bytes += buffer_.size() - pos_;
        pos_ = buffer_.size();
        if (problem.empty()) problem = "header over " + std::to_string(limits_.max_header_bytes) + " bytes";
      }
      const std::size_t searched = buffer_.size() - pos_;  // fill() may move the unread bytes
      if (!fill()) {
        if (!started && pos_ == buffer_.size()) return Frame{Frame::Kind::end, {}, {}};
        return Frame{Frame::Kind::cut, {}, "input ended inside a message header"};
      }
      eol = buffer_.find('\n', pos_ + searched);
    }
    std::string_view line(buffer_.data() + pos_, eol - pos_);
    header_bytes += eol + 1 - pos_;
    pos_ = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!started) continue;  // blank lines between messages
      break;
    }
    started = true;
    if (header_bytes > limits_.max_header_bytes && problem.empty())
      problem = "header over " + std::to_string(limits_.max_header_bytes) + " bytes";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (problem.empty()) problem = "header line without ':'";
      continue;
    }
    if (!iequals(trim(line.substr(0, colon)), "content-length")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    std::size_t n = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || r.ptr != value.data() + value.size() || r.ec == std::errc::invalid_argument) {
      if (problem.empty()) problem = "invalid Content-Length '" + std::string(value.substr(0, 40)) + "'";
    } else if (r.ec == std::errc::result_out_of_range || n > limits_.max_body_bytes) {
      if (problem.empty())
        problem = "Content-Length " + std::string(value.substr(0, 40)) + " over the limit of " +
                  std::to_string(limits_.max_body_bytes) + " bytes";
      // The body is skipped when its length can be counted.
      length = r.ec == std::errc::result_out_of_range ? std::nullopt : std::optional<std::size_t>(n);
      if (!length) length = std::numeric_limits<std::size_t>::max();
    } else {
      length = n;
    }
  }
  if (!length && problem.empty()) problem = "header without Content-Length";
  if (!problem.empty()) {
    // The body of a frame too large to take is skipped before the next header is read, so
    // that the error is answered first.
    if (length && *length != std::numeric_limits<std::size_t>::max()) skip_ = *length;
    return Frame{Frame::Kind::bad_frame, {}, std::move(problem)};
  }
  std::string body;
  body.reserve(*length);
  while (body.size() < *length) {
    if (pos_ == buffer_.size() && !fill())
      return Frame{Frame::Kind::cut,
                   {},
                   "input ended inside a message body (" + std::to_string(body.size()) + " of " +
                       std::to_string(*length) + " bytes)"};
    const std::size_t take = std::min(*length - body.size(), buffer_.size() - pos_);
    body.append(buffer_, pos_, take);
    pos_ += take;
  }
  return Frame{Frame::Kind::message, std::move(body), {}};
}

bool MessageWriter::send(const nlohmann::json& message) {
  return write_frame(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool MessageWriter::send_result_text(const nlohmann::json& id, const std::string& result) {
  return write_frame("{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":" + result + "}");
}

bool MessageWriter::write_frame(const std::string& body) {
  const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace varnelle::lsp
