// The varnelle tool's etcd side: the connection flags, `push`, and reading a prefix in
// place of FILE for the reading commands.
// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <varnelle/layers.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle_cli {

struct Invocation;
struct Outcome;
struct CommandInfo;

/// The flags that name an etcd prefix and how to reach it: for push, where to publish;
/// for the reading commands, a layer of the stack (after -f files and --dropins, before
/// --env and -o), or the whole configuration without other stack flags. The password is never a flag
/// (a command line is visible to every user of the machine): it comes from the
/// environment variable VARNELLE_ETCD_PASSWORD.
struct EtcdArgs {
  std::string endpoints;  // --etcd: comma-separated URLs
  std::string prefix;     // --prefix
  std::string text_key;   // --text-key
  std::string cacert;     // --cacert
  std::string cert;       // --cert
  std::string key;        // --key
  std::string user;       // --user
  bool serializable = false;
  bool dry_run = false;             // --dry-run (push only)
  std::string timeout;              // --etcd-timeout: a member's first-byte deadline
  std::string watch_quiet;          // --etcd-watch-quiet: a watch stream's quiet deadline
  bool insecure_plaintext = false;  // --insecure-plaintext
  std::string first_flag;           // the first of these flags given, for usage messages
};

/// Whether `name` is one of the etcd flags, and whether it takes a value.
struct EtcdFlag {
  std::string_view name;
  bool takes_value;
};
inline constexpr EtcdFlag etcd_flags[] = {
    {"etcd", true},
    {"prefix", true},
    {"text-key", true},
    {"cacert", true},
    {"cert", true},
    {"key", true},
    {"user", true},
    {"serializable", false},
    {"dry-run", false},
    {"etcd-timeout", true},
    {"etcd-watch-quiet", true},
    {"insecure-plaintext", false},
};

/// Stores one etcd flag's value.
void set_etcd_flag(EtcdArgs& args, std::string_view name, std::string_view value);
/// Usage checks for the etcd flags: --prefix with --etcd, and neither without the other.
/// Throws UsageError.
void validate_etcd(const Invocation& inv, const CommandInfo& info);

/// The prefix the flags name as a layer of the command's stack, or nullopt without
/// --etcd. Reading it fails the stack's build as a file that cannot be read does.
std::optional<varnelle::Source> etcd_layer(const Invocation& inv);

Outcome run_push(const Invocation& inv);

/// Where the etcd side lives in a separate executable, `varnelle-etcd` beside this one (so
/// that the other commands start without loading libcurl and what it links): for push, or
/// any command given an etcd flag, replaces this process with it, passing `argv` as is. It
/// is found through /proc/self/exe, never through PATH or the environment. Gives nullopt
/// when the command needs no etcd or this executable holds the etcd side itself; when the
/// other cannot be run, the failure (status 2 when it is not installed, 4 otherwise).
std::optional<Outcome> run_etcd_tool(char** argv, const Invocation& inv, const CommandInfo& info);

namespace help {
inline constexpr std::string_view push =
    R"(Usage: varnelle push [OPTIONS] --etcd ENDPOINTS --prefix PREFIX FILE

Publishes FILE's options to etcd under PREFIX, one key per option:
PREFIX/SECTION/OPTION holds the value, with "%" and "/" in names written as
%25 and %2F; PREFIX/SECTION/ stands for a section without options. Options
that are new or changed are put, keys of options FILE no longer has are
deleted, all in one transaction that holds only if nothing under PREFIX/
changed since it was read: of two pushes at the same time, one wins and the
other changes nothing and fails with status 4.

Options:
  --etcd=ENDPOINTS   comma-separated http:// or https:// URLs of etcd members,
                     tried in turn until one answers
  --prefix=PREFIX    the configuration's key prefix, without a trailing "/"
  --text-key=NAME    PREFIX/NAME holds a whole configuration text under the
                     option keys (read by get and json; push leaves it alone)
  --cacert=FILE      the CA of https members' certificates
  --cert=FILE, --key=FILE
                     a client certificate and its key
  --user=NAME        authenticate as NAME, with the password taken from the
                     environment variable VARNELLE_ETCD_PASSWORD
  --serializable     read from whichever member answers, without a quorum
                     (reads are linearizable otherwise)
  --etcd-timeout=TIME
                     how long a member may take to start answering before the
                     next is tried (1500ms by default; "2s", "800ms" or ms)
  --etcd-watch-quiet=TIME
                     how long a watch stream may stay silent before its member
                     is asked whether it still answers (5s by default)
  --insecure-plaintext
                     allow --user over http:// to a member off loopback (the
                     password and tokens then cross the network in clear)
  --diff             print the changes (as 'varnelle diff' does) and push them
  --dry-run          print the changes and push nothing

With the same connection options, every reading command takes the prefix as a
layer of its stack, above -f files and --dropins and below --env and -o, or as
the whole configuration in place of FILE:
  varnelle get --etcd=http://127.0.0.1:2379 --prefix=/fleet/web SECTION OPTION
  varnelle list --show-origin -f /etc/web.ini --etcd=URLS --prefix=/fleet/web

Exit status: 0 pushed (or nothing to push); 2 usage error; 3 FILE does not
parse, or a key under PREFIX is of no known form; 4 FILE cannot be read, etcd
cannot be reached or refuses, or the keys changed since they were read.
)";
}  // namespace help

}  // namespace varnelle_cli
