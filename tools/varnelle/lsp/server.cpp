// The language server's loop: one thread reads and answers messages, another computes the
// diagnostics of a document once its changes have been quiet for a moment.
// SPDX-License-Identifier: MIT
#include "lsp/server.hpp"

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "lsp/jsonrpc.hpp"
#include "lsp/protocol.hpp"
#include "lsp/workspace.hpp"

#ifndef VARNELLE_VERSION
#define VARNELLE_VERSION "unknown"
#endif

namespace varnelle::lsp {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// VARNELLE_LSP_TRACE=1 logs how long each message and each analysis took.
const bool tracing = [] {
  const char* v = std::getenv("VARNELLE_LSP_TRACE");
  return v && *v && std::string_view(v) != "0";
}();

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void log_line(const std::string& text) {
  std::string line = "varnelle lsp: " + text.substr(0, 2000) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// A completion list longer than this gives each item's documentation on resolve only.
constexpr std::size_t max_documented_items = 100;

// A request's answer that is an error rather than a result.
struct RequestError {
  int code;
  std::string message;
};

struct OpenDocument {
  std::string text;
  std::int64_t version = 0;    // the client's version
  std::uint64_t revision = 0;  // ours: one more at every change
  DocumentSetting setting;
  std::shared_ptr<const Analysis> analysis;
  std::uint64_t analysed = 0;   // the revision `analysis` is of
  std::uint64_t published = 0;  // the revision whose diagnostics were sent last
  bool computing = false;
  bool too_large = false;         // `text` is over the limit: no analysis
  bool text_in_analysis = false;  // `text` is empty: the text is analysis->text()
  bool closed = false;
  Clock::time_point due{};  // when the worker computes its diagnostics
  bool scheduled = false;
};

class Server {
 public:
  Server(int in, int out, const ServerOptions& options)
      : reader_(in, FrameLimits{8 * 1024, options.max_message_bytes}), writer_(out), options_(options) {}

  int run() {
    std::thread worker([this] { work(); });
    int status = 1;
    try {
      status = read_loop();
    } catch (...) {
      stop_worker(worker);
      throw;
    }
    stop_worker(worker);
    return status;
  }

 private:
  // ---- the reading thread

  int read_loop() {
    while (true) {
      Frame frame = reader_.next();
      switch (frame.kind) {
        case Frame::Kind::end:
          if (!exit_) log_line("the client closed its output without exit");
          return shutdown_ ? 0 : 1;
        case Frame::Kind::cut:
          log_line(frame.problem);
          return 1;
        case Frame::Kind::bad_frame:
          log_line("bad message: " + frame.problem);
          send_error(nullptr, error_code::invalid_request, frame.problem);
          continue;
        case Frame::Kind::message:
          break;
      }
      const Clock::time_point start = Clock::now();
      traced_method_.clear();
      const bool more = handle(frame.body);
      // From the message read whole to its answer written: the server's own share of a
      // request's latency.
      if (tracing)
        log_line("message " + traced_method_ + " of " + std::to_string(frame.body.size()) +
                 " bytes: " + std::to_string(ms_since(start)) + " ms");
      if (!more) return shutdown_ ? 0 : 1;
    }
  }

  // False once "exit" is received.
  bool handle(const std::string& body) {
    json message;
    try {
      message = json::parse(body);
    } catch (const json::exception& e) {
      // parse_error, or out_of_range for a number too large for a double ("1e400").
      send_error(nullptr, error_code::parse_error, std::string("the message is not JSON: ") + e.what());
      return true;
    }
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
      // A response to a request of ours (we send none) or nothing JSON-RPC knows.
      if (message.is_object() && message.contains("id") && !message.contains("method") &&
          (message.contains("result") || message.contains("error")))
        return true;
      // The id is echoed only when it is one a request may have; any other is answered as
      // an id that could not be read, null.
      const bool readable_id = message.is_object() && message.contains("id") &&
                               (message["id"].is_string() || message["id"].is_number_integer());
      send_error(readable_id ? message["id"] : json(nullptr), error_code::invalid_request,
                 "a request needs a \"method\" string");
      return true;
    }
    const std::string method = message["method"].get<std::string>();
    if (tracing) traced_method_ = method.substr(0, 200);
    json& params = message.contains("params") ? message["params"] : message["params"] = json::object();
    const bool is_request = message.contains("id");
    if (is_request) {
      const json& id = message["id"];
      if (!id.is_string() && !id.is_number_integer()) {
        send_error(nullptr, error_code::invalid_request, "a request's id must be an integer or a string");
        return true;
      }
      try {
        if (method == "textDocument/completion" && initialized_ && !shutdown_)
          writer_.send_result_text(id, completion(params));
        else
          send_result(id, request(method, params));
      } catch (const RequestError& e) {
        send_error(id, e.code, e.message);
      } catch (const json::exception& e) {
        send_error(id, error_code::invalid_params, std::string("invalid params: ") + e.what());
      } catch (const std::bad_alloc&) {
        send_error(id, error_code::request_failed, "out of memory");
      } catch (const std::exception& e) {
        send_error(id, error_code::internal_error, e.what());
      }
      return true;
    }
    if (method == "exit") {
      exit_ = true;
      return false;
    }
    try {
      notification(method, params);
    } catch (const std::bad_alloc&) {
      log_line(method + ": out of memory");
    } catch (const std::exception& e) {
      log_line(method + ": " + e.what());
    }
    return true;
  }

  json request(const std::string& method, const json& params) {
    if (method == "initialize") {
      if (initialized_) throw RequestError{error_code::invalid_request, "initialize was sent already"};
      initialized_ = true;
      return initialize(params);
    }
    if (!initialized_) throw RequestError{error_code::server_not_initialized, "initialize comes first"};
    if (shutdown_) throw RequestError{error_code::invalid_request, "the server is shutting down"};
    if (method == "shutdown") {
      shutdown_ = true;
      return nullptr;
    }
    if (method == "completionItem/resolve") {
      json item = params;
      if (!item.is_object() || !item.contains("label") || !item["label"].is_string())
        throw RequestError{error_code::invalid_params, "completionItem/resolve needs a completion item"};
      const json data = item.value("data", json());
      if (!data.is_object() || !data.contains("uri") || !data["uri"].is_string()) return item;
      const std::optional<Position> at = position_from_json(data.value("position", json()));
      if (!at) return item;
      std::shared_ptr<const Analysis> a = analysis(data["uri"].get<std::string>());
      if (!a) return item;
      const std::string& label = item["label"].get_ref<const std::string&>();
      for (const CompletionItem& c : a->completion(*at))
        if (c.label == label && !c.documentation.empty()) {
          item["documentation"] = json{{"kind", "markdown"}, {"value", c.documentation}};
          break;
        }
      return item;
    }
    if (method == "textDocument/hover") {
      auto [a, at] = at_position(params);
      if (!a) return nullptr;
      std::optional<Hover> h = a->hover(at);
      return h ? to_json(*h) : json(nullptr);
    }
    if (method == "textDocument/definition") {
      auto [a, at] = at_position(params);
      json out = json::array();
      if (a)
        for (const Location& l : a->definition(at)) out.push_back(to_json(l));
      return out;
    }
    if (method == "textDocument/documentSymbol") {
      std::shared_ptr<const Analysis> a = analysis(uri_of(params));
      json out = json::array();
      if (a)
        for (const Symbol& s : a->symbols()) out.push_back(to_json(s));
      return out;
    }
    if (method == "textDocument/codeAction") {
      const std::string uri = uri_of(params);
      const std::optional<Range> range = range_from_json(params.value("range", json()));
      if (!range) throw RequestError{error_code::invalid_params, "codeAction needs a range"};
      std::shared_ptr<const Analysis> a = analysis(uri);
      json out = json::array();
      if (a)
        for (const CodeAction& c : a->code_actions(*range)) out.push_back(to_json(c, uri, a->diagnostics()));
      return out;
    }
    if (method == "textDocument/prepareRename") {
      auto [a, at] = at_position(params);
      if (!a) return nullptr;
      std::optional<Range> r = a->prepare_rename(at);
      return r ? to_json(*r) : json(nullptr);
    }
    if (method == "textDocument/rename") {
      if (!params.contains("newName") || !params["newName"].is_string())
        throw RequestError{error_code::invalid_params, "rename needs a newName string"};
      auto [a, at] = at_position(params);
      if (!a) throw RequestError{error_code::request_failed, "this document is not analysed"};
      auto edits = a->rename(at, params["newName"].get<std::string>());
      if (!edits) throw RequestError{error_code::request_failed, edits.error()};
      return workspace_edit(uri_of(params), *edits);
    }
    throw RequestError{error_code::method_not_found, "unknown method " + method.substr(0, 200)};
  }

  // A completion list as JSON text. A long list (every option of a large schema) leaves the
  // documentation to completionItem/resolve, so that the answer stays small.
  std::string completion(const json& params) {
    auto [a, at] = at_position(params);
    if (!a) return completion_list_text({}, true, {});
    const std::vector<CompletionItem> found = a->completion(at);
    const json data{{"uri", uri_of(params)}, {"position", to_json(at)}};
    return completion_list_text(found, found.size() <= max_documented_items, data.dump());
  }

  json initialize(const json& params) {
    json options = params.is_object() ? params.value("initializationOptions", json()) : json();
    std::filesystem::path root;
    if (params.is_object() && params.contains("rootUri") && params["rootUri"].is_string())
      if (auto p = path_of_uri(params["rootUri"].get<std::string>())) root = *p;
    if (root.empty()) {
      std::error_code ec;
      root = std::filesystem::current_path(ec);
    }
    if (options.is_object()) {
      if (auto d = options.find("debounceMs"); d != options.end() && d->is_number_unsigned())
        options_.quiet_delay =
            std::chrono::milliseconds(std::min<std::uint64_t>(d->get<std::uint64_t>(), 10000));
      if (auto m = options.find("maxDocumentBytes"); m != options.end() && m->is_number_unsigned())
        options_.max_document_bytes = m->get<std::uint64_t>();
    }
    {
      std::lock_guard lock(mutex_);
      workspace_ = std::make_unique<Workspace>(options, root);
    }
    for (const std::string& p : workspace_->problems()) log_message(p);
    return json{
        {"capabilities",
         {{"positionEncoding", "utf-16"},
          {"textDocumentSync", {{"openClose", true}, {"change", 2}, {"save", {{"includeText", false}}}}},
          {"completionProvider",
           {{"triggerCharacters", json::array({"[", "(", "="})}, {"resolveProvider", true}}},
          {"hoverProvider", true},
          {"definitionProvider", true},
          {"documentSymbolProvider", true},
          {"codeActionProvider", {{"codeActionKinds", json::array({"quickfix"})}}},
          {"renameProvider", {{"prepareProvider", true}}}}},
        {"serverInfo", {{"name", "varnelle"}, {"version", VARNELLE_VERSION}}}};
  }

  void notification(const std::string& method, json& params) {
    if (method == "initialized" || method.starts_with("$/")) return;
    if (!initialized_) {
      log_line("ignored " + method.substr(0, 200) + " before initialize");
      return;
    }
    if (method == "textDocument/didOpen") {
      json& doc = params.at("textDocument");
      const std::string uri = doc.at("uri").get<std::string>();
      auto d = std::make_shared<OpenDocument>();
      d->text = std::move(doc.at("text").get_ref<std::string&>());
      d->version = doc.value("version", 0);
      d->setting = workspace_->setting_for(uri);
      for (const std::string& p : d->setting.problems) log_message(p);
      std::lock_guard lock(mutex_);
      d->revision = ++revisions_;
      d->too_large = d->text.size() > options_.max_document_bytes;
      if (auto old = docs_.find(uri); old != docs_.end()) old->second->closed = true;
      docs_[uri] = d;
      schedule(uri, *d, Clock::now());
      return;
    }
    if (method == "textDocument/didChange") {
      const std::string uri = params.at("textDocument").at("uri").get<std::string>();
      std::lock_guard lock(mutex_);
      auto it = docs_.find(uri);
      if (it == docs_.end()) {
        log_line("didChange of a document never opened: " + uri.substr(0, 500));
        return;
      }
      OpenDocument& d = *it->second;
      own_text(d);
      for (const json& change : params.at("contentChanges")) {
        const std::string& text = change.at("text").get_ref<const std::string&>();
        if (change.contains("range")) {
          const std::optional<Range> r = range_from_json(change["range"]);
          if (!r) throw std::invalid_argument("didChange with a range that is not one");
          std::size_t begin = PositionMap::offset_in(d.text, r->start);
          std::size_t end = PositionMap::offset_in(d.text, r->end);
          if (end < begin) std::swap(begin, end);
          d.text.replace(begin, end - begin, text);
        } else {
          d.text = text;
        }
      }
      d.version = params["textDocument"].value("version", d.version);
      d.revision = ++revisions_;
      d.too_large = d.text.size() > options_.max_document_bytes;
      schedule(uri, d, Clock::now() + options_.quiet_delay);
      return;
    }
    if (method == "textDocument/didSave") {
      const std::string uri = params.at("textDocument").at("uri").get<std::string>();
      DocumentSetting setting = workspace_->setting_for(uri);
      for (const std::string& p : setting.problems) log_message(p);
      std::lock_guard lock(mutex_);
      auto it = docs_.find(uri);
      if (it == docs_.end()) return;
      it->second->setting = std::move(setting);
      own_text(*it->second);
      it->second->revision = ++revisions_;
      schedule(uri, *it->second, Clock::now());
      return;
    }
    if (method == "textDocument/didClose") {
      const std::string uri = params.at("textDocument").at("uri").get<std::string>();
      {
        std::lock_guard lock(mutex_);
        auto it = docs_.find(uri);
        if (it == docs_.end()) return;
        it->second->closed = true;
        docs_.erase(it);
      }
      writer_.send(json{{"jsonrpc", "2.0"},
                        {"method", "textDocument/publishDiagnostics"},
                        {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
      return;
    }
    log_line("ignored notification " + method.substr(0, 200));
  }

  // With mutex_ held: the document's text in d.text again, before it changes or is read
  // for a new analysis.
  static void own_text(OpenDocument& d) {
    if (!d.text_in_analysis) return;
    d.text = d.analysis->text();
    d.text_in_analysis = false;
  }

  static std::string uri_of(const json& params) {
    if (!params.is_object() || !params.contains("textDocument") || !params["textDocument"].is_object() ||
        !params["textDocument"].contains("uri") || !params["textDocument"]["uri"].is_string())
      throw RequestError{error_code::invalid_params, "the request names no textDocument.uri"};
    return params["textDocument"]["uri"].get<std::string>();
  }

  std::pair<std::shared_ptr<const Analysis>, Position> at_position(const json& params) {
    const std::string uri = uri_of(params);
    const std::optional<Position> at = position_from_json(params.value("position", json()));
    if (!at) throw RequestError{error_code::invalid_params, "the request needs a position"};
    return {analysis(uri), *at};
  }

  // The current analysis of an open document, computed now when the last change is newer
  // than it (waiting for the worker when it is computing it already); nullptr for a document
  // too large to analyse.
  std::shared_ptr<const Analysis> analysis(const std::string& uri) {
    std::unique_lock lock(mutex_);
    auto it = docs_.find(uri);
    if (it == docs_.end())
      throw RequestError{error_code::invalid_params, "no open document " + uri.substr(0, 500)};
    std::shared_ptr<OpenDocument> d = it->second;
    auto [a, revision] = current(lock, d);
    if (a) return a;
    if (d->too_large) return nullptr;
    throw RequestError{error_code::request_failed, "the document could not be analysed"};
  }

  // With `lock` held: the analysis of d's current revision, computing it if need be (the
  // lock is let go meanwhile). nullptr when the document is too large, closed, or its
  // analysis failed.
  std::pair<std::shared_ptr<const Analysis>, std::uint64_t> current(std::unique_lock<std::mutex>& lock,
                                                                    const std::shared_ptr<OpenDocument>& d) {
    while (true) {
      if (d->closed || d->too_large) return {nullptr, d->revision};
      if (d->analysis && d->analysed == d->revision) return {d->analysis, d->revision};
      if (!d->computing) break;
      computed_.wait(lock);
    }
    d->computing = true;
    const std::uint64_t revision = d->revision;
    std::string text = d->text;
    const DocumentSetting setting = d->setting;
    const std::string uri = find_uri(d);
    lock.unlock();
    std::shared_ptr<const Analysis> a;
    const Clock::time_point start = Clock::now();
    try {
      Context context = Workspace::context(setting, uri, text);
      const double context_ms = ms_since(start);
      a = std::make_shared<const Analysis>(std::move(text), std::move(context));
      if (tracing)
        log_line("analysis of revision " + std::to_string(revision) + ": context " +
                 std::to_string(context_ms) + " ms, total " + std::to_string(ms_since(start)) + " ms");
    } catch (const std::bad_alloc&) {
      log_line("out of memory analysing " + uri.substr(0, 500));
    } catch (const std::exception& e) {
      log_line("analysing " + uri.substr(0, 500) + " failed: " + e.what());
    }
    lock.lock();
    d->computing = false;
    if (a && d->revision == revision) {
      d->analysis = a;
      d->analysed = revision;
      // At rest the text is held once, by the analysis; a change takes it back.
      std::string().swap(d->text);
      d->text_in_analysis = true;
    }
    computed_.notify_all();
    return {a, revision};
  }

  std::string find_uri(const std::shared_ptr<OpenDocument>& d) const {
    for (const auto& [uri, doc] : docs_)
      if (doc == d) return uri;
    return {};
  }

  // With mutex_ held.
  void schedule(const std::string& uri, OpenDocument& d, Clock::time_point due) {
    d.due = due;
    d.scheduled = true;
    (void)uri;
    wake_.notify_all();
  }

  // ---- the diagnostics thread

  void work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The document whose quiet delay ends first.
      std::shared_ptr<OpenDocument> next;
      std::string next_uri;
      for (const auto& [uri, d] : docs_)
        if (d->scheduled && (!next || d->due < next->due)) {
          next = d;
          next_uri = uri;
        }
      // What the messages and the old analyses held goes back to the system once the
      // documents have been quiet for a moment after a publication, so that an open file
      // at rest costs what its analysis holds; while changes keep coming, the next
      // analysis reuses those pages instead of faulting them in afresh.
      const Clock::time_point until = next ? next->due : trim_due_;
      if (!next && !trim_pending_) {
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() < until) {
        wake_.wait_until(lock, until);
        continue;
      }
      if (!next) {
        trim_pending_ = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        continue;
      }
      next->scheduled = false;
      if (publish(lock, next_uri, next)) {
        trim_pending_ = true;
        trim_due_ = Clock::now() + trim_delay;
      }
    }
  }

  // With `lock` held: sends d's diagnostics for its current revision unless sent already;
  // whether it sent them.
  bool publish(std::unique_lock<std::mutex>& lock, const std::string& uri,
               const std::shared_ptr<OpenDocument>& d) {
    auto [a, revision] = current(lock, d);
    if (d->closed || d->revision != revision || d->published == revision) return false;
    json diagnostics = json::array();
    if (d->too_large) {
      diagnostics.push_back(
          json{{"range", to_json(Range{})},
               {"severity", 1},
               {"source", "varnelle"},
               {"code", "too-large"},
               {"message", "this file is " + std::to_string(d->text.size()) +
                               " bytes, over the language server's limit of " +
                               std::to_string(options_.max_document_bytes) + " bytes: it is not checked"}});
    } else if (!a) {
      return false;
    } else {
      for (const Diagnostic& diag : a->diagnostics()) diagnostics.push_back(to_json(diag));
    }
    d->published = revision;
    json message{
        {"jsonrpc", "2.0"},
        {"method", "textDocument/publishDiagnostics"},
        {"params", {{"uri", uri}, {"version", d->version}, {"diagnostics", std::move(diagnostics)}}}};
    lock.unlock();
    const Clock::time_point start = Clock::now();
    writer_.send(message);
    if (tracing)
      log_line("diagnostics of revision " + std::to_string(revision) + " sent in " +
               std::to_string(ms_since(start)) + " ms");
    lock.lock();
    return true;
  }

  void stop_worker(std::thread& worker) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker.join();
  }

  // ---- messages out

  void send_result(const json& id, json result) {
    writer_.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  void send_error(const json& id, int code, const std::string& message) {
    writer_.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }
  void log_message(const std::string& text) {
    log_line(text);
    writer_.send(json{
        {"jsonrpc", "2.0"}, {"method", "window/logMessage"}, {"params", {{"type", 2}, {"message", text}}}});
  }

  MessageReader reader_;
  MessageWriter writer_;
  ServerOptions options_;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool exit_ = false;
  std::string traced_method_;  // the method of the message being handled, when tracing
  std::unique_ptr<Workspace> workspace_;

  std::mutex mutex_;                  // guards what follows
  std::condition_variable wake_;      // the worker's: a document was scheduled, or stop
  std::condition_variable computed_;  // an analysis finished
  std::map<std::string, std::shared_ptr<OpenDocument>> docs_;
  std::uint64_t revisions_ = 0;
  bool stopping_ = false;
  bool trim_pending_ = false;     // a publication was made since freed memory was returned
  Clock::time_point trim_due_{};  // when to return it, if nothing is scheduled before
  static constexpr std::chrono::milliseconds trim_delay{100};
};

}  // namespace

int serve(int in, int out, const ServerOptions& options) {
  // Fixed thresholds: left to itself the allocator raises them to the largest block freed
  // so far, after which what a first analysis freed stays resident and malloc_trim (once
  // the documents are quiet) leaves it be. A block of a text's size is mapped on its own
  // and goes back to the system when freed; smaller ones stay in the heap, trimmed when
  // the documents are quiet rather than at every free.
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  Server server(in, out, options);
  return server.run();
}

}  // namespace varnelle::lsp
