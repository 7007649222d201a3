// What a Client shares between its copies: options, pooled curl handles, the auth token.
// SPDX-License-Identifier: MIT
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/etcd.hpp>

#include "json.hpp"

namespace varnelle::etcd {

struct Client::State {
  explicit State(ClientOptions o) : options(std::move(o)) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ClientOptions options;
  std::atomic<std::size_t> requests{0};
  /// The endpoint that answered last: where the next request starts.
  std::atomic<std::size_t> preferred{0};

  /// Posts `body` to PATH on the endpoints in turn, from the preferred one, until one
  /// answers; renews the token once when it has expired. `body_bytes`, when given, is set
  /// to the size of the answer read. An answer over max_response_bytes is a Protocol error.
  EtcdResult<detail::JsonValue> post(std::string_view path, const std::string& body,
                                     std::size_t* body_bytes = nullptr);

  /// Sets the options every request shares (TLS files, timeouts, no proxy, no signals) on
  /// a handle that has been reset.
  void configure(CURL* handle, bool streaming) const;
  /// "Authorization: TOKEN" for the current token (authenticating first when there is
  /// none yet), or empty without a user. Errors: Auth, Unavailable.
  EtcdResult<std::string> authorization(std::size_t endpoint);
  /// Forgets `token` (when still the current one) so that the next authorization() asks
  /// for a new one.
  void expire(const std::string& token);

  /// An easy handle and the multi handle it runs in (which keeps its connections), pooled
  /// together.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  Handle take_handle();
  void give_back(Handle handle);

  /// `text` (a server's words, about to go into a message) with the password and every
  /// token etcd gave, as they are and as JSON writes them, replaced by "***": a server may
  /// echo what it was sent.
  [[nodiscard]] std::string scrub(std::string text);
  /// The message for an answer cut off at options.max_response_bytes.
  [[nodiscard]] std::string too_large(std::string_view what) const;

 private:
  // One request to one endpoint: the HTTP status and body, or the transport's failure.
  struct Exchange {
    bool transport_ok = false;
    bool too_large = false;  // cut off at max_response_bytes
    long status = 0;
    std::string body;
    std::string failure;
    std::optional<Error::Tls> tls;  // the failure was this TLS mistake
  };
  Exchange exchange(std::size_t endpoint, std::string_view path, const std::string& body,
                    const std::string& authorization);
  EtcdResult<std::string> authenticate(std::size_t endpoint);

  std::mutex mutex_;
  std::vector<Handle> idle_;
  std::string token_;
  std::vector<std::string> tokens_given_;  // the last few, for scrub()
};

/// What etcd's answer says when it holds an error: its gRPC code and message.
struct ServerError {
  int code = 0;
  std::string message;
};
std::optional<ServerError> server_error(const detail::JsonValue& answer);
/// The error kind for an error etcd returned, or nullopt when another member might
/// answer (no leader, a timeout, a member shutting down).
std::optional<Error::Kind> classify(const ServerError& e);
/// The TLS mistake behind a transfer's failure, or nullopt when it is none; `text` is
/// curl's error text for it.
std::optional<Error::Tls> tls_problem(CURLcode code, std::string_view text);
/// The words for a TLS mistake, to go before curl's own text.
std::string_view tls_words(Error::Tls problem);
/// Whether an http:// or https:// URL's host is a loopback address.
bool loopback_host(std::string_view url);

}  // namespace varnelle::etcd
