// The varnelle tool's etcd side: push, and a prefix read in place of FILE.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include <charconv>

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
  if (name == "prefix") {
    args.prefix = value;
    args.prefixes.emplace_back(value);
  }
  if (name == "layout") args.layout = value;
  if (name == "keep") args.keep = value;
  if (name == "max-txn-ops") args.max_txn_ops = value;
  if (name == "version") args.at_version = value;
  if (name == "rev") args.at_rev = value;
  if (name == "text-key") args.text_key = value;
  if (name == "cacert") args.cacert = value;
  if (name == "cert") args.cert = value;
  if (name == "key") args.key = value;
  if (name == "user") args.user = value;
  if (name == "serializable") args.serializable = true;
  if (name == "dry-run") args.dry_run = true;
  if (name == "etcd-timeout") args.timeout = value;
  if (name == "etcd-watch-quiet") args.watch_quiet = value;
  if (name == "insecure-plaintext") args.insecure_plaintext = true;
}

bool is_etcd_command(std::string_view name) {
  return name == "push" || name == "history" || name == "rollback";
}

#if VARNELLE_HAVE_ETCD || !defined(VARNELLE_ETCD_TOOL)

std::optional<Outcome> run_etcd_tool(char**, const Invocation&, const CommandInfo&) {
  return std::nullopt;
}

#else

std::optional<Outcome> run_etcd_tool(char** argv, const Invocation& inv, const CommandInfo& info) {
  if (inv.etcd.first_flag.empty() && !is_etcd_command(info.name)) return std::nullopt;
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

// A duration flag's value: milliseconds, written "1500", "1500ms" or "2s"; nullopt for
// anything else, 0, or more than a day.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  long long scale = 1;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    scale = 1000;
  }
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long long n = 0;
  for (const char c : text) n = n * 10 + (c - '0');
  n *= scale;
  if (n <= 0 || n > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(n);
}

etcd::ClientOptions client_options(const EtcdArgs& args) {
  etcd::ClientOptions o;
  if (std::optional<std::chrono::milliseconds> t = parse_duration(args.timeout)) {
    o.first_byte_timeout = *t;
    o.connect_timeout = std::min(o.connect_timeout, *t);
  }
  if (std::optional<std::chrono::milliseconds> t = parse_duration(args.watch_quiet))
    o.watch_quiet_timeout = *t;
  o.insecure_plaintext = args.insecure_plaintext;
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

etcd::Layout layout_of(const EtcdArgs& args, const std::string& prefix) {
  return etcd::Layout{prefix, args.text_key, {}, true};
}

etcd::Layout layout_of(const EtcdArgs& args) {
  return layout_of(args, args.prefix);
}

// A whole number from `min` up, for the flag `name`; nullopt for an empty value.
std::optional<std::int64_t> number_flag(std::string_view name, const std::string& value, std::int64_t min) {
  if (value.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), n);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size() || n < min) {
    throw UsageError{"invalid --" + std::string(name) + " '" + value + "'; expected a whole number from " +
                     std::to_string(min)};
  }
  return n;
}

etcd::PublishOptions publish_options(const EtcdArgs& args) {
  etcd::PublishOptions o;
  if (auto keep = number_flag("keep", args.keep, 1)) o.keep = static_cast<std::size_t>(*keep);
  if (args.layout == "versions") o.layout = etcd::PublishLayout::versions;
  if (args.layout == "keys") o.layout = etcd::PublishLayout::keys;
  if (auto ops = number_flag("max-txn-ops", args.max_txn_ops, 3))
    o.max_txn_ops = static_cast<std::size_t>(*ops);
  // Who pushed: the etcd user when there is one, else this machine's login and host name.
  if (!args.user.empty()) {
    o.who = args.user;
  } else {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const struct passwd* pw = ::getpwuid(::getuid());
    o.who = std::string(pw ? pw->pw_name : "?") + "@" + host;
  }
  return o;
}

// A prefix read once, at a kept version or a past revision: a layer that does not move.
class PinnedPrefix final : public LayerSource {
 public:
  PinnedPrefix(etcd::Client client, etcd::Layout layout, std::int64_t version, std::int64_t revision)
      : client_(std::move(client)), layout_(std::move(layout)), version_(version), revision_(revision) {}
  Text name() const override { return "etcd:" + layout_.prefix; }
  CPResult<Layer> snapshot(const ConfigParser& settings) override {
    etcd::Layout layout = layout_;
    layout.optionxform = settings.optionxform;
    etcd::EtcdResult<etcd::Snapshot> read =
        version_ > 0 ? etcd::Snapshot::read_version(client_, layout, version_, revision_)
                     : etcd::Snapshot::read(client_, layout, revision_);
    if (!read) return Failure{etcd::PrefixSource::error_info(name(), read.error())};
    return etcd::PrefixSource::layer_of(*read, name(), settings);
  }
  std::unique_ptr<LayerWatch> watch(LayerSourceEvents) override { return nullptr; }

 private:
  etcd::Client client_;
  etcd::Layout layout_;
  std::int64_t version_;
  std::int64_t revision_;
};

Outcome etcd_failure(const etcd::Error& e) {
  const bool malformed = e.kind == etcd::Error::Kind::layout || e.kind == etcd::Error::Kind::parse;
  return fail(malformed ? exit_malformed : exit_io, e.message);
}

}  // namespace

void validate_etcd(const Invocation& inv, const CommandInfo& info) {
  const EtcdArgs& args = inv.etcd;
  if (args.first_flag.empty()) {
    if (is_etcd_command(info.name)) throw UsageError{std::string(info.name) + " needs --etcd and --prefix"};
    return;
  }
  if (!is_etcd_command(info.name) && !(info.options & opt_stack)) {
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
  for (const std::string& p : args.prefixes) {
    if (p.ends_with('/')) throw UsageError{"--prefix '" + p + "' ends with \"/\"; leave it out"};
  }
  if (is_etcd_command(info.name) && args.prefixes.size() > 1)
    throw UsageError{std::string(info.name) + " takes one --prefix"};
  const bool publishing = info.name == "push" || info.name == "rollback";
  if (!publishing && (!args.keep.empty() || !args.max_txn_ops.empty()))
    throw UsageError{"options '--keep' and '--max-txn-ops' apply to push and rollback"};
  if (info.name != "push" && !args.layout.empty())
    throw UsageError{"option '--layout' does not apply to " + std::string(info.name)};
  if (!args.layout.empty() && args.layout != "versions" && args.layout != "keys")
    throw UsageError{"invalid --layout '" + args.layout + "'; expected versions or keys"};
  if (is_etcd_command(info.name) && (!args.at_version.empty() || !args.at_rev.empty()))
    throw UsageError{"options '--version' and '--rev' apply to the reading commands"};
  (void)number_flag("version", args.at_version, 1);
  (void)number_flag("rev", args.at_rev, 1);
  (void)publish_options(args);
  for (const auto& [flag, value] :
       {std::pair{"etcd-timeout", &args.timeout}, {"etcd-watch-quiet", &args.watch_quiet}}) {
    if (!value->empty() && !parse_duration(*value)) {
      throw UsageError{
          "--" + std::string(flag) + " '" + *value +
          "' is no duration: give milliseconds (\"1500\" or \"1500ms\") or seconds (\"2s\"), above 0 "
          "and at most a day"};
    }
  }
  if (etcd::EtcdResult<etcd::Client> c = etcd::Client::connect(client_options(args)); !c) {
    std::string message = std::move(c.error().message);
    // The library names its option; here it is a flag.
    if (const std::size_t at = message.find("with insecure_plaintext"); at != std::string::npos) {
      message.replace(at, std::string_view("with insecure_plaintext").size(), "with --insecure-plaintext");
    }
    throw UsageError{"--etcd: " + message};
  }
}

// The prefix layers handed out, for their warnings once the stack is built.
std::vector<std::shared_ptr<etcd::PrefixSource>>& handed_out() {
  static std::vector<std::shared_ptr<etcd::PrefixSource>> sources;
  return sources;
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

std::string etcd_layer_warnings() {
  std::string out;
  for (const auto& source : handed_out()) {
    for (const Text& w : source->warnings()) out += "varnelle: warning: " + w + "\n";
  }
  return out;
}

std::vector<Source> etcd_layers(const Invocation& inv) {
  std::vector<Source> out;
  if (inv.etcd.first_flag.empty()) return out;
  const etcd::Client client = etcd::Client::connect(client_options(inv.etcd)).value();
  const std::int64_t version = number_flag("version", inv.etcd.at_version, 1).value_or(0);
  const std::int64_t revision = number_flag("rev", inv.etcd.at_rev, 1).value_or(0);
  for (const std::string& prefix : inv.etcd.prefixes) {
    if (version > 0 || revision > 0) {
      out.push_back(Source::external(
          std::make_shared<PinnedPrefix>(client, layout_of(inv.etcd, prefix), version, revision)));
    } else {
      auto source = std::make_shared<etcd::PrefixSource>(client, layout_of(inv.etcd, prefix));
      handed_out().push_back(source);
      out.push_back(Source::external(std::move(source)));
    }
  }
  return out;
}

namespace {

// The schema's verdict on FILE, as check --schema gives it; nullopt when it passes.
std::optional<Outcome> refused_by_schema(const Invocation& inv, const Document& file) {
  if (!inv.has(opt_schema)) return std::nullopt;
  CPResult<Layers> stack = Layers::build({Source::text(file.text(), file.source())});
  if (!stack) return fail(exit_malformed, to_string(stack.error()));
  CommandInput input;
  input.stack = std::move(*stack);
  input.of_flags = true;
  input.name = file.source();
  Outcome checked = run_check(inv, input);
  if (checked.status == exit_ok) {
    return std::nullopt;
  }
  checked.err += "varnelle: " + file.source() + " fails the schema " + inv.schema + "; nothing was pushed\n";
  return checked;
}

// What another writer put in a history key, on one line of one field: no control
// character reaches the terminal.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

void print_warnings(Outcome& o, const std::vector<Text>& warnings) {
  for (const Text& w : warnings) o.err += "varnelle: warning: " + w + "\n";
}

}  // namespace

Outcome run_push(const Invocation& inv) {
  std::variant<Document, Outcome> loaded = load_document(inv.operands[0]);
  if (Outcome* failed = std::get_if<Outcome>(&loaded)) return std::move(*failed);
  const Document& file = std::get<Document>(loaded);
  const etcd::Client client = etcd::Client::connect(client_options(inv.etcd)).value();
  const etcd::Layout layout = layout_of(inv.etcd);
  etcd::EtcdResult<etcd::Snapshot> current = etcd::Snapshot::read(client, layout);
  if (!current) return etcd_failure(current.error());
  Outcome o;
  if (std::optional<Outcome> refused = refused_by_schema(inv, file)) return std::move(*refused);
  // A new prefix is versioned; one in the 0.2.0 layout stays in it until --layout=versions.
  const etcd::PublishOptions options = publish_options(inv.etcd);
  if (etcd::chosen_layout(layout, *current, options.layout) == etcd::PublishLayout::versions) {
    if (inv.has(opt_diff) || inv.etcd.dry_run)
      o.out = changes_as_lines(diff(current->keys_parser(), file.parser()));
    if (inv.etcd.dry_run) return o;
    etcd::EtcdResult<etcd::Published> published =
        etcd::publish_version(client, layout, *current, file.parser(), options);
    if (!published) {
      Outcome failed = etcd_failure(published.error());
      failed.out = std::move(o.out);
      return failed;
    }
    print_warnings(o, published->warnings);
    return o;
  }
  if (current->version() > 0) {
    return fail(exit_usage, layout.prefix + "/ holds versions; --layout=keys would write beside them unseen");
  }
  const etcd::Publication plan = etcd::plan_publication(layout, *current, file.parser());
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

Outcome run_history(const Invocation& inv) {
  const etcd::Client client = etcd::Client::connect(client_options(inv.etcd)).value();
  const etcd::Layout layout = layout_of(inv.etcd);
  etcd::EtcdResult<etcd::Snapshot> current = etcd::Snapshot::read(client, layout);
  etcd::EtcdResult<std::vector<etcd::VersionInfo>> kept = etcd::history(client, layout);
  if (!kept) return etcd_failure(kept.error());
  Outcome o;
  // A current version whose keys are incomplete still shows in the list.
  const std::int64_t now = current ? current->version() : 0;
  if (!current) o.err += "varnelle: warning: " + current.error().message + "\n";
  for (const etcd::VersionInfo& v : *kept) {
    o.out += std::to_string(v.version) + (v.version == now ? "*" : "") + "\t" + std::to_string(v.revision) +
             "\t" + v.time + "\t" + one_line(v.who) + "\t" + one_line(v.summary) + "\n";
  }
  return o;
}

Outcome run_rollback(const Invocation& inv) {
  const std::int64_t version = number_flag("VERSION", inv.operands[0], 1).value();
  const etcd::Client client = etcd::Client::connect(client_options(inv.etcd)).value();
  etcd::EtcdResult<etcd::Published> back =
      etcd::rollback(client, layout_of(inv.etcd), version, publish_options(inv.etcd));
  if (!back) return etcd_failure(back.error());
  Outcome o;
  if (inv.has(opt_diff)) o.out = changes_as_lines(back->changes);
  print_warnings(o, back->warnings);
  return o;
}

#else

void validate_etcd(const Invocation& inv, const CommandInfo& info) {
  if (!inv.etcd.first_flag.empty() || is_etcd_command(info.name)) {
    throw UsageError{"this varnelle was built without etcd support (libcurl was not found)"};
  }
}

std::vector<varnelle::Source> etcd_layers(const Invocation&) {
  return {};
}

std::string etcd_layer_warnings() {
  return {};
}

Outcome run_push(const Invocation&) {
  return fail(exit_usage, "this varnelle was built without etcd support");
}
Outcome run_history(const Invocation&) {
  return fail(exit_usage, "this varnelle was built without etcd support");
}
Outcome run_rollback(const Invocation&) {
  return fail(exit_usage, "this varnelle was built without etcd support");
}

std::optional<EtcdWatchLayer> etcd_watch_layer(const Invocation&, std::chrono::milliseconds) {
  return std::nullopt;
}

#endif

}  // namespace varnelle_cli
