// The etcd client: requests to the v3 JSON gateway over libcurl, with failover between
// endpoints and token authentication.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <chrono>
#include <mutex>

#include "client_state.hpp"
#include "watch_stream.hpp"

namespace varnelle::etcd {

using detail::JsonObject;
using detail::JsonValue;

namespace {

// gRPC status codes, as etcd's gateway reports them.
constexpr int grpc_deadline_exceeded = 4;
constexpr int grpc_permission_denied = 7;
constexpr int grpc_failed_precondition = 9;
constexpr int grpc_out_of_range = 11;
constexpr int grpc_unavailable = 14;
constexpr int grpc_unauthenticated = 16;

// curl_global_init must not race with itself, so call_once makes concurrent connect calls wait for
// the first one; later calls cost only a flag check.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An answer's body as it arrives, up to a bound: past it the transfer is aborted (a
// write callback that takes less than it is given ends it), whatever the server declared.
struct BoundedBody {
  std::string* body;
  std::size_t limit;
  bool exceeded = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* c = static_cast<BoundedBody*>(context);
  const std::size_t n = size * count;
  if (n > c->limit - c->body->size()) {
    c->exceeded = true;
    return 0;
  }
  c->body->append(data, n);
  return n;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::size_t note_header(char*, std::size_t size, std::size_t count, void* context) {
  *static_cast<bool*>(context) = true;
  return size * count;
}

// Runs one transfer in its own multi handle (which keeps the connection for the next),
// ending it as timed out when no byte of the answer has come `first_byte` after its start.
// libcurl bounds the whole transfer (CURLOPT_TIMEOUT_MS) and the connection by itself.
CURLcode perform(CURLM* multi, CURL* easy, const bool& answered, std::chrono::milliseconds first_byte) {
  using Clock = std::chrono::steady_clock;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return curl_easy_perform(easy);
  const Clock::time_point deadline = Clock::now() + first_byte;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) result = m->data.result;
      }
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!answered && now >= deadline) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    auto wait = std::chrono::milliseconds(100);
    if (!answered) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

// An answer that is not JSON, as a message says it: its status and its first line, short.
std::string not_json(long status, std::string_view body) {
  std::string out = "unreadable answer (HTTP status " + std::to_string(status) + ")";
  // With no newline, find gives npos and the cap of 200 wins. substr then clamps to the body's
  // real length, so a short or empty body is fine.
  body = body.substr(0, std::min(body.find('\n'), std::size_t{200}));
  if (!body.empty()) {
    out += ": ";
    // Control and non-ASCII bytes become '?', which keeps the message on one printable line:
    // "Bad\r\n" is shown as "Bad?".
    for (const char c : body) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

// An endpoint as a URL base, or why it is not one. The message never repeats an endpoint
// that holds a password.
std::optional<std::string> check_endpoint(std::string& endpoint, std::size_t index) {
  const std::string_view scheme = endpoint.starts_with("http://")    ? "http://"
                                  : endpoint.starts_with("https://") ? "https://"
                                                                     : "";
  const std::string which = "endpoint " + std::to_string(index + 1);
  const std::string_view rest = std::string_view(endpoint).substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (contains(authority, "@")) {
    return which + " holds a user name or password; give them as the client's user and password";
  }
  if (scheme.empty()) return which + " '" + endpoint + "' is not an http:// or https:// URL";
  if (authority.empty()) return which + " '" + endpoint + "' names no host";
  if (rest.size() != authority.size() && rest.substr(authority.size()) != "/") {
    return which + " '" + endpoint + "' has a path; give only the scheme, host and port";
  }
  endpoint.resize(scheme.size() + authority.size());
  return std::nullopt;
}

}  // namespace

// Returns nullopt when the answer has neither "code" nor "error", which callers take as success. A
// code that is absent or unreadable becomes 2, gRPC's UNKNOWN, which classify maps to Protocol
// unless the message says more.
std::optional<ServerError> server_error(const JsonValue& answer) {
  const JsonValue* code = answer.find("code");
  // Streams wrap it: {"error": {"grpc_code": 14, "message": "..."}}.
  const JsonValue* nested = answer.find("error");
  if (nested && nested->type == JsonValue::Type::object) {
    return ServerError{static_cast<int>(nested->int_or("grpc_code", 2).value_or(2)),
                       std::string(nested->string_or("message"))};
  }
  if (!code && !nested) return std::nullopt;
  ServerError e;
  e.code = static_cast<int>(answer.int_or("code", 2).value_or(2));
  // Some answers carry the text under "error" as a plain string, so that is the fallback when
  // "message" is absent.
  e.message = answer.string_or("message", answer.string_or("error"));
  return e;
}

std::optional<Error::Kind> classify(const ServerError& e) {
  if (e.code == grpc_unavailable || e.code == grpc_deadline_exceeded) return std::nullopt;
  if (e.code == grpc_failed_precondition && contains(e.message, "not leader")) return std::nullopt;
  if (e.code == grpc_out_of_range && contains(e.message, "compacted")) return Error::Kind::compacted;
  if (e.code == grpc_permission_denied || e.code == grpc_unauthenticated ||
      contains(e.message, "authentication") || contains(e.message, "user name is empty")) {
    return Error::Kind::auth;
  }
  return Error::Kind::protocol;
}

std::optional<Error::Tls> tls_problem(CURLcode code, std::string_view text) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      if (contains(text, "host name") || contains(text, "hostname") || contains(text, "subject name")) {
        return Error::Tls::host_name;
      }
      return Error::Tls::certificate;
    case CURLE_SSL_CACERT_BADFILE:
      return Error::Tls::ca_file;
    case CURLE_SSL_CERTPROBLEM:
      return Error::Tls::client_certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // A member that wants a client certificate says so with an alert, during the
      // handshake (TLS 1.2) or at the first read after it (TLS 1.3).
      if (contains(text, "alert certificate required") || contains(text, "alert bad certificate") ||
          contains(text, "alert unknown ca") || contains(text, "alert handshake failure")) {
        return Error::Tls::client_certificate;
      }
      if (code == CURLE_SSL_CONNECT_ERROR) return Error::Tls::handshake;
      return std::nullopt;
    default:
      if (contains(text, "SSL certificate problem")) return Error::Tls::certificate;
      return std::nullopt;
  }
}

std::string_view tls_words(Error::Tls problem) {
  switch (problem) {
    case Error::Tls::certificate:
      return "TLS: the member's certificate is not signed by a CA this client trusts (ca_file, --cacert)";
    case Error::Tls::host_name:
      return "TLS: the member's certificate is not for this host name";
    case Error::Tls::ca_file:
      return "TLS: the CA file cannot be read";
    case Error::Tls::client_certificate:
      return "TLS: the client certificate or key is unusable or was refused by the member";
    case Error::Tls::handshake:
      break;
  }
  return "TLS: the handshake failed";
}

bool loopback_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  if (url.starts_with("[")) return url.starts_with("[::1]");
  const std::string_view host = url.substr(0, url.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

Client::State::~State() {
  for (Handle h : idle_) {
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
  }
}

Client::State::Handle Client::State::take_handle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Handle h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  Handle h{curl_easy_init(), curl_multi_init()};
  if (!h.easy || !h.multi) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
    return {};
  }
  return h;
}

void Client::State::give_back(Handle handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(handle);
}

// Expects a freshly reset handle, since it sets only what differs from libcurl's defaults.
// NOSIGNAL keeps libcurl from using signals for timeouts, which does not work in a multithreaded
// process.
void Client::State::configure(CURL* h, bool streaming) const {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Straight to the members: a proxy taken from the environment would see the token of
  // every request on a plain-HTTP endpoint.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // curl_easy_setopt is variadic and reads a long for this option, so the cast is needed for the
  // argument to have the right size.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // A stream has no natural end, so a total time limit would cut it off; TCP keepalive probes
  // notice a dead peer instead. Ordinary requests get the total limit.
  if (streaming) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  }
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, options.cert_file.c_str());
  if (!options.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options.key_file.c_str());
}

Client::State::Exchange Client::State::exchange(std::size_t endpoint, std::string_view path,
                                                const std::string& body, const std::string& authorization) {
  Exchange x;
  const Handle pooled = take_handle();
  CURL* h = pooled.easy;
  if (!h) {
    x.failure = "cannot start a request (out of memory)";
    return x;
  }
  curl_easy_reset(h);
  configure(h, false);
  const std::string url = options.endpoints[endpoint] + std::string(path);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A large transaction would otherwise wait for "100 Continue" before sending its body.
  headers = curl_slist_append(headers, "Expect:");
  if (!authorization.empty()) headers = curl_slist_append(headers, authorization.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  BoundedBody sink{&x.body, options.max_response_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An answer that declares a larger length is refused before any of it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  bool answered = false;  // a first byte of the answer (its status line) arrived
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answered);
  requests.fetch_add(1, std::memory_order_relaxed);
  const CURLcode rc = perform(pooled.multi, h, answered, options.first_byte_timeout);
  if (rc == CURLE_OK) {
    x.transport_ok = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
  } else if (sink.exceeded || rc == CURLE_FILESIZE_EXCEEDED) {
    x.too_large = true;
    std::string().swap(x.body);
  } else if (rc == CURLE_OPERATION_TIMEDOUT && !answered) {
    x.failure =
        "no answer within " + std::to_string(options.first_byte_timeout.count()) + " ms (first_byte_timeout)";
  } else {
    x.failure = error_text[0] ? error_text : curl_easy_strerror(rc);
    x.tls = tls_problem(rc, x.failure);
    if (x.tls) {
      x.failure = std::string(tls_words(*x.tls)) + ": " + x.failure;
    } else if (!answered && options.cert_file.empty() && url.starts_with("https://") &&
               (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING)) {
      // Under TLS 1.3 a member that wants a client certificate checks it after the
      // handshake, and often resets the connection before its alert is read.
      x.tls = Error::Tls::client_certificate;
      x.failure =
          "TLS: the member closed the connection after the handshake; it may want a client "
          "certificate, and none was given (cert_file): " +
          x.failure;
    }
  }
  // The handle keeps pointers into this frame until it is set up again; clear them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_slist_free_all(headers);
  give_back(pooled);
  return x;
}

EtcdResult<std::string> Client::State::authenticate(std::size_t endpoint) {
  const std::string body = JsonObject().add("name", options.user).add("password", options.password).done();
  Exchange x = exchange(endpoint, "/v3/auth/authenticate", body, {});
  const std::string& where = options.endpoints[endpoint];
  if (x.too_large)
    return Failure{Error{Error::Kind::protocol, where + ": " + too_large("authentication"), {}}};
  if (!x.transport_ok) return Failure{Error{Error::Kind::unavailable, where + ": " + x.failure, {}, x.tls}};
  std::optional<JsonValue> answer = detail::parse_json(x.body);
  if (!answer)
    return Failure{Error{Error::Kind::protocol,
                         where + ": authentication: " + not_json(x.status, scrub(std::move(x.body))),
                         {}}};
  if (std::optional<ServerError> e = server_error(*answer)) {
    const Error::Kind kind = classify(*e).value_or(Error::Kind::unavailable);
    return Failure{Error{kind == Error::Kind::protocol ? Error::Kind::auth : kind,
                         where + ": user " + options.user + ": " + scrub(std::move(e->message)),
                         {}}};
  }
  std::string token(answer->string_or("token"));
  if (token.empty())
    return Failure{Error{Error::Kind::protocol, where + ": authentication gave no token", {}}};
  return token;
}

EtcdResult<std::string> Client::State::authorization(std::size_t endpoint) {
  if (options.user.empty()) return std::string();
  {
    std::lock_guard lock(mutex_);
    if (!token_.empty()) return "Authorization: " + token_;
  }
  EtcdResult<std::string> token = authenticate(endpoint);
  if (!token) return Failure{std::move(token).error()};
  std::lock_guard lock(mutex_);
  token_ = *token;
  if (std::find(tokens_given_.begin(), tokens_given_.end(), token_) == tokens_given_.end()) {
    if (tokens_given_.size() == 8) tokens_given_.erase(tokens_given_.begin());
    tokens_given_.push_back(token_);
  }
  return "Authorization: " + token_;
}

namespace {

// Every `secret` in `text` replaced by "***".
void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) {
    text.replace(at, secret.size(), "***");
  }
}

void scrub_secret(std::string& text, std::string_view secret) {
  replace_all(text, secret);
  std::string quoted;
  detail::append_json_string(quoted, secret);
  if (quoted.size() > 2 + secret.size())
    replace_all(text, std::string_view(quoted).substr(1, quoted.size() - 2));
}

}  // namespace

std::string Client::State::scrub(std::string text) {
  scrub_secret(text, options.password);
  std::lock_guard lock(mutex_);
  for (const std::string& token : tokens_given_) scrub_secret(text, token);
  return text;
}

std::string Client::State::too_large(std::string_view what) const {
  return "the answer to " + std::string(what) + " exceeds max_response_bytes (" +
         std::to_string(options.max_response_bytes) + " bytes)";
}

// Clears the token only if it is still the one that was refused. If two threads fail with token A
// and the first has already stored B, the second one's call leaves B in place.
void Client::State::expire(const std::string& header) {
  std::lock_guard lock(mutex_);
  if ("Authorization: " + token_ == header) token_.clear();
}

EtcdResult<JsonValue> Client::State::post(std::string_view path, const std::string& body,
                                          std::size_t* body_bytes) {
  const std::size_t n = options.endpoints.size();
  const std::size_t start = preferred.load(std::memory_order_relaxed) % n;
  std::string unavailable;
  // The TLS mistake of the first member, while every member failed in TLS.
  std::optional<Error::Tls> tls;
  bool other_failure = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t endpoint = (start + k) % n;
    const std::string& where = options.endpoints[endpoint];
    for (int attempt = 0; attempt < 2; ++attempt) {
      EtcdResult<std::string> authz = authorization(endpoint);
      if (!authz) {
        if (authz.error().kind != Error::Kind::unavailable) return Failure{std::move(authz).error()};
        unavailable += (unavailable.empty() ? "" : "; ") + authz.error().message;
        if (authz.error().tls && !tls) tls = authz.error().tls;
        if (!authz.error().tls) other_failure = true;
        break;
      }
      Exchange x = exchange(endpoint, path, body, *authz);
      if (x.too_large) {
        return Failure{Error{Error::Kind::protocol, where + ": " + too_large(std::string(path)), {}}};
      }
      if (body_bytes) *body_bytes = x.body.size();
      if (!x.transport_ok) {
        unavailable += (unavailable.empty() ? "" : "; ") + where + ": " + x.failure;
        if (x.tls && !tls) tls = x.tls;
        if (!x.tls) other_failure = true;
        break;
      }
      other_failure = true;  // it answered
      std::optional<JsonValue> answer = detail::parse_json(x.body);
      if (!answer || answer->type != JsonValue::Type::object) {
        if (x.status >= 500) {  // a member going away can answer anything
          unavailable +=
              (unavailable.empty() ? "" : "; ") + where + ": HTTP status " + std::to_string(x.status);
          break;
        }
        return Failure{
            Error{Error::Kind::protocol, where + ": " + not_json(x.status, scrub(std::move(x.body))), {}}};
      }
      std::optional<ServerError> e = server_error(*answer);
      if (!e) {
        preferred.store(endpoint, std::memory_order_relaxed);
        return std::move(*answer);
      }
      if (e->code == grpc_unauthenticated && !authz->empty() && attempt == 0) {
        expire(*authz);  // the token expired: one new one, then the same request again
        continue;
      }
      std::optional<Error::Kind> kind = classify(*e);
      if (!kind) {
        unavailable += (unavailable.empty() ? "" : "; ") + where + ": " + scrub(std::move(e->message));
        break;
      }
      return Failure{Error{*kind, where + ": " + scrub(std::move(e->message)), {}}};
    }
  }
  if (tls && !other_failure) {
    return Failure{
        Error{Error::Kind::unavailable, "no etcd member could be reached over TLS: " + unavailable, {}, tls}};
  }
  return Failure{Error{Error::Kind::unavailable, "no etcd member answered: " + unavailable, {}}};
}

// ---------------------------------------------------------------------------------------

EtcdResult<Client> Client::connect(ClientOptions options) {
  if (options.endpoints.empty()) return Failure{Error{Error::Kind::options, "no etcd endpoint given", {}}};
  for (std::size_t i = 0; i < options.endpoints.size(); ++i) {
    if (std::optional<std::string> problem = check_endpoint(options.endpoints[i], i)) {
      return Failure{Error{Error::Kind::options, std::move(*problem), {}}};
    }
  }
  if (options.page_size == 0) options.page_size = 1;
  if (options.max_response_bytes == 0 || options.max_range_bytes == 0) {
    return Failure{Error{Error::Kind::options, "max_response_bytes and max_range_bytes must be above 0", {}}};
  }
  if (options.connect_timeout.count() <= 0 || options.first_byte_timeout.count() <= 0 ||
      options.request_timeout.count() <= 0 || options.watch_quiet_timeout.count() <= 0) {
    return Failure{Error{Error::Kind::options,
                         "connect_timeout, first_byte_timeout, request_timeout and watch_quiet_timeout "
                         "must be above 0",
                         {}}};
  }
  if (options.retry_interval.count() <= 0) options.retry_interval = std::chrono::milliseconds(1);
  if (!options.user.empty() && !options.insecure_plaintext) {
    for (std::size_t i = 0; i < options.endpoints.size(); ++i) {
      const std::string& e = options.endpoints[i];
      if (e.starts_with("http://") && !loopback_host(e)) {
        return Failure{Error{Error::Kind::options,
                             "endpoint " + std::to_string(i + 1) + " '" + e +
                                 "' is plain http: with a user, the password and every token would "
                                 "cross the network in clear; use https://, or allow plain http with "
                                 "insecure_plaintext",
                             {}}};
      }
    }
  }
  if (options.user.empty() && !options.password.empty()) {
    return Failure{Error{Error::Kind::options, "a password was given without a user name", {}}};
  }
  init_curl_once();
  return Client(std::make_shared<State>(std::move(options)));
}

// Gives the exclusive upper bound of the keys that start with prefix, by raising the last byte
// that can be raised: "ab" gives "ac", and "a\xFF" drops the 0xFF and gives "b". If no byte is
// left, the result is a single zero byte, which etcd reads as "to the end of the key space".
Text prefix_end(std::string_view prefix) {
  Text end(prefix);
  while (!end.empty()) {
    // Compared as unsigned: where char is signed, 0xFF would be -1, pass the test and wrap to 0.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xFF) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return Text(1, '\0');
}

namespace {

// Returns nullopt if either base64 text or either revision cannot be read; range_prefix then fails
// as a whole rather than skip the key.
std::optional<KeyValue> read_kv(const JsonValue& v) {
  std::optional<std::string> key = detail::base64_decode(v.string_or("key"));
  std::optional<std::string> value = detail::base64_decode(v.string_or("value"));
  std::optional<std::int64_t> create = v.int_or("create_revision", 0);
  std::optional<std::int64_t> mod = v.int_or("mod_revision", 0);
  if (!key || !value || !create || !mod) return std::nullopt;
  return KeyValue{std::move(*key), std::move(*value), *create, *mod};
}

// The store's revision an answer was given at; nullopt when absent or out of range.
std::optional<std::int64_t> header_revision(const JsonValue& answer) {
  const JsonValue* header = answer.find("header");
  if (!header) return std::nullopt;
  std::optional<std::int64_t> revision = header->int_or("revision", 0);
  if (!revision || !detail::valid_revision(*revision)) return std::nullopt;
  return revision;
}

Error unreadable(std::string_view what, std::string_view why = {}) {
  std::string message = "unreadable answer to " + std::string(what);
  if (!why.empty()) message += ": " + std::string(why);
  return Error{Error::Kind::protocol, std::move(message), {}};
}

// Why a key of a range page read at `revision` cannot be used: one the page must not
// hold (before the page's start `from`, not after the key before it `previous`, or past
// the range's end) or with revisions out of range. nullopt when it is fine.
std::optional<std::string> check_page_key(const KeyValue& kv, std::string_view from, const KeyValue* previous,
                                          std::string_view end, std::int64_t revision) {
  if (std::string_view(kv.key) < from || (previous && kv.key <= previous->key)) {
    return "the keys do not advance (a key at or before one read already)";
  }
  if (!(end.size() == 1 && end[0] == '\0') && std::string_view(kv.key) >= end) {
    return "a key past the end of the range";
  }
  if (!detail::valid_revision(kv.mod_revision) || kv.mod_revision > revision) {
    return "a key's modification revision " + std::to_string(kv.mod_revision) + " is out of range";
  }
  if (kv.create_revision < 1 || kv.create_revision > kv.mod_revision) {
    return "a key's creation revision " + std::to_string(kv.create_revision) + " is out of range";
  }
  return std::nullopt;
}

}  // namespace

EtcdResult<RangeResult> Client::range_prefix(std::string_view prefix, std::int64_t revision) const {
  return range_prefix(prefix, revision, {});
}

EtcdResult<RangeResult> Client::range_prefix(
    std::string_view prefix, std::int64_t revision,
    const std::function<bool(const std::vector<KeyValue>&)>& enough) const {
  const ClientOptions& options = state_->options;
  RangeResult out;
  const Text end_key = prefix_end(prefix);
  const std::string end = detail::base64_encode(end_key);
  std::string from(prefix);
  std::size_t received = 0;
  // A server that pages forever, or in circles, is stopped by the pages' two rules (each
  // page starts after the last and holds no more keys than asked) and by max_range_bytes.
  for (;;) {
    JsonObject request;
    request.add("key", detail::base64_encode(from)).add("range_end", end);
    request.add_int("limit", static_cast<std::int64_t>(options.page_size));
    if (revision > 0) request.add_int("revision", revision);
    if (options.serializable) request.add_bool("serializable", true);
    std::size_t bytes = 0;
    EtcdResult<JsonValue> answer = state_->post("/v3/kv/range", request.done(), &bytes);
    ++out.requests;
    if (!answer) return Failure{std::move(answer).error()};
    received += bytes;
    if (received > options.max_range_bytes) {
      return Failure{Error{Error::Kind::protocol,
                           "the pages of a range request exceed max_range_bytes (" +
                               std::to_string(options.max_range_bytes) + " bytes) after " +
                               std::to_string(out.requests) + " requests",
                           {}}};
    }
    std::optional<std::int64_t> at = header_revision(*answer);
    if (!at) return Failure{unreadable("a range request", "its store revision is missing or out of range")};
    // Later pages are read at the first page's revision, so the pages never mix two.
    if (revision <= 0) revision = *at;
    std::size_t taken = 0;
    if (const JsonValue* kvs = answer->find("kvs")) {
      if (kvs->items.size() > options.page_size) {
        return Failure{unreadable("a range request", "a page of " + std::to_string(kvs->items.size()) +
                                                         " keys, more than the " +
                                                         std::to_string(options.page_size) + " asked for")};
      }
      for (const JsonValue& item : kvs->items) {
        std::optional<KeyValue> kv = read_kv(item);
        if (!kv) return Failure{unreadable("a range request")};
        const KeyValue* previous = out.kvs.empty() ? nullptr : &out.kvs.back();
        if (std::optional<std::string> why = check_page_key(*kv, from, previous, end_key, revision)) {
          return Failure{unreadable("a range request", *why)};
        }
        out.kvs.push_back(std::move(*kv));
        ++taken;
      }
    }
    const JsonValue* more = answer->find("more");
    if (!more || !more->boolean) break;
    if (taken == 0) return Failure{unreadable("a range request", "a page with more to follow holds no key")};
    if (enough && enough(out.kvs)) {
      out.complete = false;
      break;
    }
    from = out.kvs.back().key;
    from += '\0';
  }
  out.revision = revision;
  return out;
}

// A transaction without comparisons always takes its success branch, so this is an unconditional
// write. The span points at a local, which is fine because transact finishes with it before
// returning.
EtcdResult<std::int64_t> Client::put(std::string_view key, std::string_view value) const {
  const Write w{Text(key), Text(value), false};
  return transact({}, std::span(&w, 1));
}

// Deleting a key that does not exist is not an error in etcd; the current revision still comes
// back.
EtcdResult<std::int64_t> Client::remove(std::string_view key) const {
  const Write w{Text(key), {}, true};
  return transact({}, std::span(&w, 1));
}

EtcdResult<std::int64_t> Client::transact(std::span<const Compare> compares,
                                          std::span<const Write> writes) const {
  std::string compare_list = "[";
  for (const Compare& c : compares) {
    static constexpr std::string_view results[] = {"EQUAL", "GREATER", "LESS", "NOT_EQUAL"};
    JsonObject o;
    o.add("key", detail::base64_encode(c.key));
    if (!c.range_end.empty()) o.add("range_end", detail::base64_encode(c.range_end));
    o.add("target", "MOD")
        .add("result", results[static_cast<int>(c.result)])
        .add_int("mod_revision", c.mod_revision);
    if (compare_list.size() > 1) compare_list += ',';
    compare_list += o.done();
  }
  compare_list += ']';
  std::string write_list = "[";
  for (const Write& w : writes) {
    if (write_list.size() > 1) write_list += ',';
    if (w.remove) {
      write_list +=
          JsonObject()
              .add_raw("request_delete_range", JsonObject().add("key", detail::base64_encode(w.key)).done())
              .done();
    } else {
      write_list += JsonObject()
                        .add_raw("request_put", JsonObject()
                                                    .add("key", detail::base64_encode(w.key))
                                                    .add("value", detail::base64_encode(w.value))
                                                    .done())
                        .done();
    }
  }
  write_list += ']';
  EtcdResult<JsonValue> answer = state_->post(
      "/v3/kv/txn", JsonObject().add_raw("compare", compare_list).add_raw("success", write_list).done());
  if (!answer) return Failure{std::move(answer).error()};
  std::optional<std::int64_t> at = header_revision(*answer);
  if (!at) return Failure{unreadable("a transaction")};
  const JsonValue* succeeded = answer->find("succeeded");
  if (!succeeded || !succeeded->boolean) {
    return Failure{Error{Error::Kind::conflict,
                         "the transaction's comparisons failed at revision " + std::to_string(*at),
                         {}}};
  }
  return *at;
}

// "physical" makes etcd answer only once the old revisions are really removed from its store. That
// can take a while, and the wait still falls under request_timeout.
EtcdResult<std::int64_t> Client::compact(std::int64_t revision) const {
  EtcdResult<JsonValue> answer = state_->post(
      "/v3/kv/compaction", JsonObject().add_int("revision", revision).add_bool("physical", true).done());
  if (!answer) return Failure{std::move(answer).error()};
  std::optional<std::int64_t> at = header_revision(*answer);
  if (!at) return Failure{unreadable("a compaction")};
  return *at;
}

std::size_t Client::requests() const noexcept {
  return state_->requests.load(std::memory_order_relaxed);
}

const ClientOptions& Client::options() const& noexcept {
  return state_->options;
}
ClientOptions Client::options() const&& {
  return state_->options;
}

}  // namespace varnelle::etcd
