// The varnelle tool's etcd side: the connection flags, `push`, and reading a prefix in
// place of FILE for the reading commands.
// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  std::string endpoints;              // --etcd: comma-separated URLs
  std::string prefix;                 // --prefix: the last one given
  std::vector<std::string> prefixes;  // every --prefix, in order: stacked layers
  std::string layout;                 // --layout: "versions" or "keys" (push)
  std::string keep;                   // --keep: versions kept (push, rollback)
  std::string max_txn_ops;            // --max-txn-ops (push, rollback)
  std::string at_version;             // --version=N (reading commands)
  std::string at_rev;                 // --rev=R (reading commands)
  std::string text_key;               // --text-key
  std::string cacert;                 // --cacert
  std::string cert;                   // --cert
  std::string key;                    // --key
  std::string user;                   // --user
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
    {"layout", true},
    {"keep", true},
    {"max-txn-ops", true},
    {"version", true},
    {"rev", true},
    {"etcd-timeout", true},
    {"etcd-watch-quiet", true},
    {"insecure-plaintext", false},
};

/// push, history and rollback: the commands of the etcd side that read no stack.
bool is_etcd_command(std::string_view name);

/// Stores one etcd flag's value.
void set_etcd_flag(EtcdArgs& args, std::string_view name, std::string_view value);
/// Usage checks for the etcd flags: --prefix with --etcd, and neither without the other.
/// Throws UsageError.
void validate_etcd(const Invocation& inv, const CommandInfo& info);

/// The prefixes the flags name as layers of the command's stack, in order (a later one
/// winning), or none without --etcd. Reading one fails the stack's build as a file that
/// cannot be read does.
std::vector<varnelle::Source> etcd_layers(const Invocation& inv);

/// The warnings of the prefixes etcd_layers gave, read since: "varnelle: warning: ..."
/// lines, one per key skipped.
std::string etcd_layer_warnings();

/// push FILE: publishes FILE to the prefix (with --schema, only a FILE that passes it).
Outcome run_push(const Invocation& inv);
/// history: the versions the prefix keeps, one line each.
Outcome run_history(const Invocation& inv);
/// rollback VERSION: makes a kept version current again.
Outcome run_rollback(const Invocation& inv);

/// What `watch` knows of the cluster behind its etcd layer, for its health report.
struct EtcdHealth {
  /// Whether the last contact attempt (a read, a watch event, a probe) succeeded.
  bool reachable = false;
  /// The first endpoint that answered the last probe (empty while none did).
  std::string member;
  /// When a member last answered a read, a watch or a probe.
  std::optional<std::chrono::system_clock::time_point> last_contact;
  /// The revision of the newest layer read from the prefix (0 before the first).
  std::int64_t revision = 0;
  /// The store's revision when the last probe was answered (0 before the first).
  std::int64_t store_revision = 0;
  /// The last failure, without credentials; empty when none.
  std::string error;
};

/// The prefix as a layer of a watched stack, with what is known of its health: the layer
/// etcd_layers gives for the last --prefix, and a probe that asks each endpoint in turn, every
/// `probe_interval` on a thread of its own, for the store's revision (a linearizable read of no key).
struct EtcdWatchLayer {
  varnelle::Source source;
  /// Safe from any thread; the probe runs as long as `source` is held.
  std::function<EtcdHealth()> health;
};
/// The watched layer of the last --prefix, or nullopt without --etcd.
std::optional<EtcdWatchLayer> etcd_watch_layer(const Invocation& inv,
                                               std::chrono::milliseconds probe_interval);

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

Publishes FILE's options to etcd under PREFIX. A PREFIX that holds nothing yet,
or holds versions, gets a new immutable version with each push, any size, in as
many transactions as etcd's limits need, then switches PREFIX/.head to it in one
transaction guarded on the head: readers see the old or the new configuration,
never a mix. A push whose answer is lost checks whether its own switch landed
before reporting a conflict. The oldest versions past --keep are deleted.
'varnelle history' lists the versions, 'varnelle rollback N' switches back, and
get and json read an old one with --version=N (or a revision with --rev=R).
A prefix of the older layout stays in it; the first push with --layout=versions
migrates it: the file becomes version 1 and the older keys are deleted.
--layout=keys writes the older layout (for a fleet whose readers are 0.2.0 ones;
refused over versions).

The older layout, one key per option:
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
  --layout=versions  publish as versions (the default for a new prefix; migrates
                     a prefix of the older layout); --layout=keys the older way
  --keep=N           versions kept, the new one included (default 5)
  --max-txn-ops=N    operations per transaction, as the cluster's
                     --max-txn-ops allows (default 128)
  --schema=SCHEMA    refuse (status 3, nothing written) a FILE that fails the
                     schema, printing the diagnostics as 'check --schema' does

With the same connection options, every reading command takes the prefix as a
layer of its stack, above -f files and --dropins and below --env and -o, or as
the whole configuration in place of FILE:
  varnelle get --etcd=http://127.0.0.1:2379 --prefix=/fleet/web SECTION OPTION
  varnelle list --show-origin -f /etc/web.ini --etcd=URLS --prefix=/fleet/web
Several --prefix options stack in order, a later one winning:
  varnelle json --etcd=URLS --prefix=/fleet/common --prefix=/fleet/hosts/h1
Keys under a prefix that are of no known form are skipped with a warning each.

Exit status: 0 pushed (or nothing to push); 2 usage error; 3 FILE does not
parse or fails --schema, or the current version is incomplete; 4 FILE cannot
be read, etcd cannot be reached or refuses, or the keys changed since they were
read.
)";
inline constexpr std::string_view history =
    R"(Usage: varnelle history --etcd ENDPOINTS --prefix PREFIX

Lists the versions PREFIX keeps (see 'varnelle push --help'), oldest first, one
line each, tab-separated: the version, the revision that made it current, when
and by whom it was published, and what it changed; the current one is marked
with "*" after its number.

Options: the connection options of push (--etcd, --prefix, --cacert, --cert,
--key, --user, --serializable).

Exit status: 0 listed; 2 usage error; 3 a history key does not read; 4 etcd
cannot be reached or refuses.
)";

inline constexpr std::string_view rollback =
    R"(Usage: varnelle rollback [OPTIONS] --etcd ENDPOINTS --prefix PREFIX VERSION

Makes kept version VERSION of PREFIX current again: a new version with its keys,
switched as push switches, guarded on the head read just before.

Options: the connection options of push, and
  --diff             print the changes (as 'varnelle diff' does)
  --keep=N, --max-txn-ops=N
                     as for push

Exit status: 0 switched; 2 usage error; 3 no such version is kept, or its keys
are incomplete; 4 etcd cannot be reached or refuses, or another publication
switched first.
)";
}  // namespace help

}  // namespace varnelle_cli
