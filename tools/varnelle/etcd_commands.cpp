// The varnelle tool's etcd side: push, and a prefix read in place of FILE.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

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
  if (name == "etcd-timeout") args.timeout = value;
  if (name == "etcd-watch-quiet") args.watch_quiet = value;
  if (name == "insecure-plaintext") args.insecure_plaintext = true;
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

std::optional<Source> etcd_layer(const Invocation& inv) {
  if (inv.etcd.first_flag.empty()) return std::nullopt;
  const etcd::Client client = etcd::Client::connect(client_options(inv.etcd)).value();
  return Source::external(std::make_shared<etcd::PrefixSource>(client, layout_of(inv.etcd)));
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

#endif

}  // namespace varnelle_cli
