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
  /// answers; renews the token once when it has expired.
  EtcdResult<detail::JsonValue> post(std::string_view path, const std::string& body);

  /// Sets the options every request shares (TLS files, timeouts, no proxy, no signals) on
  /// a handle that has been reset.
  void configure(CURL* handle, bool streaming) const;
  /// "Authorization: TOKEN" for the current token (authenticating first when there is
  /// none yet), or empty without a user. Errors: Auth, Unavailable.
  EtcdResult<std::string> authorization(std::size_t endpoint);
  /// Forgets `token` (when still the current one) so that the next authorization() asks
  /// for a new one.
  void expire(const std::string& token);

  CURL* take_handle();
  void give_back(CURL* handle);

 private:
  // One request to one endpoint: the HTTP status and body, or the transport's failure.
  struct Exchange {
    bool transport_ok = false;
    long status = 0;
    std::string body;
    std::string failure;
  };
  Exchange exchange(std::size_t endpoint, std::string_view path, const std::string& body,
                    const std::string& authorization);
  EtcdResult<std::string> authenticate(std::size_t endpoint);

  std::mutex mutex_;
  std::vector<CURL*> idle_;
  std::string token_;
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

}  // namespace varnelle::etcd
