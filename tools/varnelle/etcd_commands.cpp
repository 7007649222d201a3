// The varnelle tool's etcd side: push, and a prefix read in place of FILE.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "changes.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "etcd_cli.hpp"

#if VARNELLE_HAVE_ETCD
#include <varnelle/etcd.hpp>
#endif

namespace varnelle_cli {

void set_etcd_flag(EtcdArgs& args, std::string_view name, std::string_view value) {
  if (args.first_flag.empty()) args.first_flag = name;
  if (name == "etcd") args.endpoints = value;
  if (name == "prefix") args.prefix = value;
  if (name == "text-key") args.text_key = value;
  if (name == "cacert") args.cacert = value;
  if (name == "cert") args.cert = value;
  if (name == "key") args.key = value;
  if (name == "user") args.user = value;
  if (name == "serializable") args.serializable = true;
  if (name == "dry-run") args.dry_run = true;
}

#if VARNELLE_HAVE_ETCD || !defined(VARNELLE_ETCD_TOOL)

std::optional<Outcome> run_etcd_tool(char**, const Invocation&, const CommandInfo&) {
  return std::nullopt;
}

#else

std::optional<Outcome> run_etcd_tool(char** argv, const Invocation& inv, const CommandInfo& info) {
  if (inv.etcd.first_flag.empty() && info.name != "push") return std::nullopt;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(exit_io, "cannot find this executable's directory: " + error.message());
  const std::filesystem::path other = self.parent_path() / VARNELLE_ETCD_TOOL;
  ::execv(other.c_str(), argv);
  const int why = errno;
  if (why == ENOENT) {
    return fail(exit_usage, "the etcd commands and flags need " + other.string() +
                                ", which is not installed (install varnelle with etcd support)");
  }
  return fail(exit_io, "cannot run " + other.string() + ": " + std::strerror(why));
}

#endif

#if VARNELLE_HAVE_ETCD

namespace {

using namespace varnelle;

std::vector<std::string> split_endpoints(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view one = trim_blanks(list.substr(0, comma));
    if (!one.empty()) out.emplace_back(one);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

etcd::ClientOptions client_options(const EtcdArgs& args) {
  etcd::ClientOptions o;
  o.endpoints = split_endpoints(args.endpoints);
  o.ca_file = args.cacert;
  o.cert_file = args.cert;
  o.key_file = args.key;
  o.user = args.user;
  if (const char* password = std::getenv("VARNELLE_ETCD_PASSWORD"); password && !args.user.empty()) {
    o.password = password;
  }
  o.serializable = args.serializable;
  return o;
}

etcd::Layout layout_of(const EtcdArgs& args) {
  return etcd::Layout{args.prefix, args.text_key, {}};
}

Outcome etcd_failure(const etcd::Error& e) {
  const bool malformed = e.kind == etcd::Error::Kind::layout || e.kind == etcd::Error::Kind::parse;
  return fail(malformed ? exit_malformed : exit_io, e.message);
}

}  // namespace

void validate_etcd(const Invocation& inv, const CommandInfo& info) {
  const EtcdArgs& args = inv.etcd;
  if (args.first_flag.empty()) {
    if (info.name == "push") throw UsageError{"push needs --etcd and --prefix"};
    return;
  }
  if (info.name != "push" && !(info.options & opt_stack)) {
    throw UsageError{"option '--" + args.first_flag + "' does not apply to " + std::string(info.name)};
  }
  if ((info.name == "set" || info.name == "del") && !inv.has(opt_layer)) {
    throw UsageError{"an edit of a stack needs --layer FILE (the file to write)"};
  }
  if (args.dry_run && info.name != "push")
    throw UsageError{"option '--dry-run' does not apply to " + std::string(info.name)};
  if (args.endpoints.empty() || args.prefix.empty()) throw UsageError{"--etcd and --prefix go together"};
  if (args.prefix.ends_with('/'))
    throw UsageError{"--prefix '" + args.prefix + "' ends with \"/\"; leave it out"};
  if (args.text_key.find('/') != std::string::npos)
    throw UsageError{"--text-key names one key: no \"/\" in it"};
  if (!args.user.empty() && !std::getenv("VARNELLE_ETCD_PASSWORD")) {
    throw UsageError{"--user needs the password in the environment variable VARNELLE_ETCD_PASSWORD"};
  }
  if (etcd::EtcdResult<etcd::Client> c = etcd::Client::connect(client_options(args)); !c) {
    throw UsageError{"--etcd: " + c.error().message};
  }
}

std::optional<Source> etcd_layer(const Invocation& inv) {
  if (inv.etcd.first_flag.empty()) return std::nullopt;
  const etcd::Client client = etcd::Client::connect(client_options(inv.etcd)).value();
  return Source::external(std::make_shared<etcd::PrefixSource>(client, layout_of(inv.etcd)));
}

namespace {

// The health a tracked prefix and its probe share with the watch that reads it.
struct HealthState {
  std::mutex mutex;
  EtcdHealth health;

  void contact(bool ok, std::string error = {}) {
    std::lock_guard lock(mutex);
    health.reachable = ok;
    if (ok) health.last_contact = std::chrono::system_clock::now();
    if (!error.empty()) health.error = std::move(error);
  }
};

// The prefix's own source, which tells `state` of every read, change and failure, and a
// probe of the endpoints beside it.
class TrackedPrefix final : public LayerSource {
 public:
  TrackedPrefix(const Invocation& inv, std::chrono::milliseconds interval)
      : inner_(std::make_shared<etcd::PrefixSource>(etcd::Client::connect(client_options(inv.etcd)).value(),
                                                    layout_of(inv.etcd))),
        prefix_(inv.etcd.prefix) {
    for (const std::string& endpoint : split_endpoints(inv.etcd.endpoints)) {
      etcd::ClientOptions o = client_options(inv.etcd);
      o.endpoints = {endpoint};
      // A probe says whether a member answers now; it waits for no slow one.
      o.connect_timeout = std::chrono::milliseconds(500);
      o.request_timeout = std::chrono::milliseconds(1000);
      if (etcd::EtcdResult<etcd::Client> c = etcd::Client::connect(std::move(o)))
        probes_.emplace_back(*c, endpoint);
    }
    // The first probe before anything is read, so that even --once knows which member answers.
    probe();
    prober_ = std::jthread([this, interval](std::stop_token stop) { probe_loop(stop, interval); });
  }
  ~TrackedPrefix() override {
    prober_.request_stop();
    wake_.notify_all();
  }
  TrackedPrefix(const TrackedPrefix&) = delete;
  TrackedPrefix& operator=(const TrackedPrefix&) = delete;

  [[nodiscard]] Text name() const override { return inner_->name(); }
  [[nodiscard]] CPResult<Layer> snapshot(const ConfigParser& settings) override {
    CPResult<Layer> read = inner_->snapshot(settings);
    state_->contact(bool(read), read ? std::string() : std::string(read.error().data.text));
    return read;
  }
  [[nodiscard]] std::unique_ptr<LayerWatch> watch(LayerSourceEvents events) override {
    LayerSourceEvents tracked;
    tracked.changed = [state = state_, changed = std::move(events.changed)](std::optional<Layer> next) {
      state->contact(true);
      if (changed) changed(std::move(next));
    };
    tracked.failed = [state = state_, failed = std::move(events.failed)](const CPErrorInfo& e) {
      state->contact(false, e.data.text);
      if (failed) failed(e);
    };
    return inner_->watch(std::move(tracked));
  }

  EtcdHealth health() const {
    std::lock_guard lock(state_->mutex);
    EtcdHealth h = state_->health;
    h.revision = inner_->revision();
    return h;
  }

 private:
  // Asks each endpoint in turn for the store's revision; the first that answers is the
  // member reported.
  void probe(const std::stop_token& stop = {}) {
    // No key is of the layout's form "PREFIX/...": a read of "PREFIX\0..." costs one small
    // answer whatever the prefix holds.
    const std::string nothing = prefix_ + std::string(1, '\0') + "varnelle-probe";
    std::string member, error;
    std::int64_t revision = 0;
    for (const auto& [client, endpoint] : probes_) {
      if (stop.stop_requested()) return;
      etcd::EtcdResult<etcd::RangeResult> read = client.range_prefix(nothing);
      if (read) {
        member = endpoint;
        revision = read->revision;
        break;
      }
      error = read.error().message;
    }
    std::lock_guard lock(state_->mutex);
    state_->health.member = member;
    state_->health.reachable = !member.empty();
    if (!member.empty()) {
      state_->health.store_revision = revision;
      state_->health.last_contact = std::chrono::system_clock::now();
    } else {
      state_->health.error = error;
    }
  }

  void probe_loop(const std::stop_token& stop, std::chrono::milliseconds interval) {
    std::mutex mutex;
    while (true) {
      {
        std::unique_lock lock(mutex);
        if (wake_.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
      }
      probe(stop);
    }
  }

  std::shared_ptr<etcd::PrefixSource> inner_;
  std::string prefix_;
  std::vector<std::pair<etcd::Client, std::string>> probes_;
  std::shared_ptr<HealthState> state_ = std::make_shared<HealthState>();
  std::condition_variable_any wake_;
  std::jthread prober_;  // last: stopped and joined before the rest goes
};

}  // namespace

std::optional<EtcdWatchLayer> etcd_watch_layer(const Invocation& inv,
                                               std::chrono::milliseconds probe_interval) {
  if (inv.etcd.first_flag.empty()) return std::nullopt;
  auto tracked = std::make_shared<TrackedPrefix>(inv, probe_interval);
  std::weak_ptr<TrackedPrefix> weak = tracked;
  return EtcdWatchLayer{Source::external(tracked), [weak] {
                          const std::shared_ptr<TrackedPrefix> t = weak.lock();
                          return t ? t->health() : EtcdHealth{};
                        }};
}

Outcome run_push(const Invocation& inv) {
  std::variant<Document, Outcome> loaded = load_document(inv.operands[0]);
  if (Outcome* failed = std::get_if<Outcome>(&loaded)) return std::move(*failed);
  const Document& file = std::get<Document>(loaded);
  const etcd::Client client = etcd::Client::connect(client_options(inv.etcd)).value();
  const etcd::Layout layout = layout_of(inv.etcd);
  etcd::EtcdResult<etcd::Snapshot> current = etcd::Snapshot::read(client, layout);
  if (!current) return etcd_failure(current.error());
  const etcd::Publication plan = etcd::plan_publication(layout, *current, file.parser());
  Outcome o;
  if (inv.has(opt_diff) || inv.etcd.dry_run) o.out = changes_as_lines(plan.changes);
  if (inv.etcd.dry_run) return o;
  etcd::EtcdResult<std::int64_t> written = etcd::publish(client, layout, plan);
  if (!written) {
    Outcome failed = etcd_failure(written.error());
    failed.out = std::move(o.out);
    return failed;
  }
  return o;
}

#else

void validate_etcd(const Invocation& inv, const CommandInfo& info) {
  if (!inv.etcd.first_flag.empty() || info.name == "push") {
    throw UsageError{"this varnelle was built without etcd support (libcurl was not found)"};
  }
}

std::optional<varnelle::Source> etcd_layer(const Invocation&) {
  return std::nullopt;
}

Outcome run_push(const Invocation&) {
  return fail(exit_usage, "this varnelle was built without etcd support");
}

std::optional<EtcdWatchLayer> etcd_watch_layer(const Invocation&, std::chrono::milliseconds) {
  return std::nullopt;
}

#endif

}  // namespace varnelle_cli
