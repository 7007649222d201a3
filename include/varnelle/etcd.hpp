// Configurations kept in etcd: a consistent snapshot of a key prefix, watched live, and
// published in one guarded transaction. Its own library (varnelle::etcd, over libcurl),
// speaking to etcd's v3 JSON gateway.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/live.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle::etcd {

// ---------------------------------------------------------------------------------------
// Errors

/// Why an etcd operation failed. Messages name endpoints and keys, never a password or a
/// token.
struct Error {
  /// What went wrong, for callers that act on it (retry, re-read, report).
  enum class Kind {
    options,      // the client's options are unusable (an endpoint that is no http(s) URL, ...)
    unavailable,  // no endpoint answered, or none that answered could serve the request
    auth,         // the user name or password was refused, or the user may not do this
    compacted,    // the revision asked for is older than the store's compaction
    conflict,     // a guarded transaction lost: the prefix changed after it was read
    protocol,     // etcd answered with an error of its own, or with something unreadable
    layout,       // a key under the prefix is not of the layout's shape (message names it)
    parse,        // the whole-text key does not parse; `parse` holds the error
    subscriber,   // a LivePrefix subscriber threw (the message holds what() when it can)
    // The 0.2.0 spellings, kept for one release.
    Options [[deprecated("use options")]] = options,
    Unavailable [[deprecated("use unavailable")]] = unavailable,
    Auth [[deprecated("use auth")]] = auth,
    Compacted [[deprecated("use compacted")]] = compacted,
    Conflict [[deprecated("use conflict")]] = conflict,
    Protocol [[deprecated("use protocol")]] = protocol,
    Layout [[deprecated("use layout")]] = layout,
    Parse [[deprecated("use parse")]] = parse,
    Subscriber [[deprecated("use subscriber")]] = subscriber,
  };
  /// What went wrong.
  Kind kind;
  /// One line for people: "http://10.0.0.1:2379: Couldn't connect to server".
  Text message;
  /// For Parse: the whole-text key's parse error, its positions naming the key.
  std::optional<CPErrorInfo> parse;

  /// What went wrong in a TLS handshake, when that is why no member could be reached.
  enum class Tls {
    certificate,         // the member's certificate is not signed by a trusted CA (or expired)
    host_name,           // the member's certificate is not for the endpoint's host name
    ca_file,             // the CA file cannot be read
    client_certificate,  // our certificate or key is unusable, or the member refused it
    handshake,           // any other failure of the handshake
  };
  /// For unavailable: set when every member failed in its TLS handshake, to the first
  /// member's problem (the message says it in words, member by member).
  std::optional<Tls> tls = std::nullopt;

  /// The error as the library's own: the parse error itself for Parse, else (OtherProblem
  /// MESSAGE, "etcd") with facts of cause remote, so that `render_diagnostic(e.info())`
  /// prints "error: MESSAGE" (a parse error with its place). Cannot fail.
  [[nodiscard]] CPErrorInfo info() const;
};

/// (OtherProblem message, "etcd") with facts of cause remote: an etcd failure in the
/// library's error form. Cannot fail.
[[nodiscard]] CPErrorInfo remote_error(Text message);

template <class T>
using EtcdResult = Result<T, Error>;

// ---------------------------------------------------------------------------------------
// The client

/// How a Client reaches etcd.
struct ClientOptions {
  /// "http://HOST:PORT" or "https://HOST:PORT", tried in order; a member that does not
  /// answer is skipped and the next one tried. At least one.
  std::vector<std::string> endpoints;
  /// etcd user and password; an empty user means no authentication. The token etcd gives
  /// for them is renewed by itself when it expires.
  std::string user;
  /// The user's password; never shown in any message.
  std::string password;
  /// For https endpoints: the CA that signed the members' certificates (empty: the
  /// system's), and the client certificate and key when members ask for one.
  std::filesystem::path ca_file;
  /// The client certificate (PEM) presented to members that ask for one.
  std::filesystem::path cert_file;
  /// The client certificate's private key (PEM).
  std::filesystem::path key_file;
  /// Reads are linearizable (they see every write acknowledged before them and need a
  /// quorum); serializable reads are answered by whichever member is asked, possibly stale.
  bool serializable = false;
  /// Keys per range request when reading a prefix. etcd 3.4 walks the rest of the range
  /// for every page, so that small pages cost more the larger the prefix: measured on
  /// loopback, 10,000 reads 100,000 keys in about half the time 1,000 takes, within 7% of
  /// a single request, with pages of a few MiB.
  std::size_t page_size = 10000;
  /// How long connecting to one member may take before the next is tried.
  std::chrono::milliseconds connect_timeout{1000};
  /// How long a request may wait for the first byte of its answer, connecting included,
  /// before the next endpoint is tried: a member that is stopped (its kernel still accepts
  /// connections) costs this, not request_timeout. Above 0.
  std::chrono::milliseconds first_byte_timeout{1500};
  /// How long one request may take before the next endpoint is tried.
  std::chrono::milliseconds request_timeout{5000};
  /// How long a watch stream may stay silent before its member is asked for its status
  /// (the stream asks for etcd's progress notes, which count as words). A member that does
  /// not answer that within first_byte_timeout, or has no leader, is left for the next:
  /// a watch leaves a hung member within watch_quiet_timeout + first_byte_timeout (6.5 s
  /// with the defaults). Above 0.
  std::chrono::milliseconds watch_quiet_timeout{5000};
  /// The first wait before a watch tries the next member again after a failure; each
  /// further failure doubles it up to WatchOptions::max_retry_interval. Every wait is
  /// drawn at random between half of it and all of it, so that a fleet of watchers does
  /// not come back in step.
  std::chrono::milliseconds retry_interval{50};
  /// Allows a user and password over http:// to a member that is not on a loopback
  /// address. Without it connect refuses them: the password and every token etcd gives
  /// would cross the network in clear.
  bool insecure_plaintext = false;
  /// The most bytes one answer may hold: a page of a range read, a transaction's answer,
  /// one message of a watch stream. The transfer of a longer one is cut off and the
  /// request is a protocol error naming this bound. etcd takes no request over 1.5 MiB
  /// (its --max-request-bytes), so no value is larger; 64 MiB holds a page of dozens of
  /// such values (or of page_size ordinary ones). Above 0.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  /// The most bytes the answers to one range_prefix may hold together, every page
  /// counted; past it the read is a protocol error naming this bound. Above 0.
  std::size_t max_range_bytes = std::size_t{256} << 20;
};

/// One key as etcd holds it.
struct KeyValue {
  /// The key, bytes as stored.
  Text key;
  /// Its value, bytes as stored.
  Text value;
  /// The revision that created the key.
  std::int64_t create_revision = 0;
  /// The revision that last wrote it.
  std::int64_t mod_revision = 0;
  /// Equal key, value and revisions.
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

/// The keys of a prefix at one revision, in key order.
struct RangeResult {
  /// The keys, in key order.
  std::vector<KeyValue> kvs;
  /// The store's revision the keys were read at.
  std::int64_t revision = 0;
  /// Range requests it took (one per page).
  std::size_t requests = 0;
  /// False when a read that may end early ended before the range's last page.
  bool complete = true;
};

/// One comparison of a transaction: the key's (or, with range_end, every key's in
/// [key, range_end)) modification revision, compared with `revision`.
struct Compare {
  /// How the modification revision must relate to `mod_revision` for the comparison to hold.
  enum class Result { equal, greater, less, not_equal };
  /// The key compared (the first of the range with range_end).
  Text key;
  /// Empty for one key; else the end (excluded) of the range of keys compared.
  Text range_end;
  /// The relation that must hold.
  Result result = Result::equal;
  /// The revision compared with.
  std::int64_t mod_revision = 0;
};

/// One write of a transaction: a put of `value`, or with `remove` a delete of `key`.
struct Write {
  /// The key written or deleted.
  Text key;
  /// The value put (unused for a delete).
  Text value;
  /// A delete instead of a put.
  bool remove = false;
};

/// A handle on an etcd cluster. Copies share their connections and token; any number of
/// threads may use one at once.
class Client {
 public:
  /// Checks the options (an endpoint with a user name or password in it is refused, so
  /// that they never reach a message; a bound or timeout of 0 is refused; a user on an
  /// http:// endpoint off loopback is refused unless insecure_plaintext). Makes no request.
  /// Errors: options.
  [[nodiscard]] static EtcdResult<Client> connect(ClientOptions options);

  /// Every key that starts with `prefix`, read in pages of page_size keys, all at one
  /// revision: the first page's, or `revision` when it is above 0. Costs one request per
  /// page. Errors: unavailable (with Error::tls set when TLS failed with every member), auth, compacted (a
  /// revision compacted away, also when a compaction overtakes the pages), protocol (also for an answer over
  /// max_response_bytes, pages over max_range_bytes, a page of more keys than asked, keys
  /// that do not advance from page to page or lie outside the prefix, and revisions out
  /// of range: below 1, INT64_MAX, or a key's above the read's).
  [[nodiscard]] EtcdResult<RangeResult> range_prefix(std::string_view prefix,
                                                     std::int64_t revision = 0) const;
  /// range_prefix that may end early: after each page with more to follow, `enough` is
  /// given the keys read so far, and when it answers true the read ends there (complete
  /// false). Errors: range_prefix's.
  [[nodiscard]] EtcdResult<RangeResult> range_prefix(
      std::string_view prefix, std::int64_t revision,
      const std::function<bool(const std::vector<KeyValue>&)>& enough) const;

  /// Writes `key`; gives the revision of the write. Errors: as range_prefix's.
  [[nodiscard]] EtcdResult<std::int64_t> put(std::string_view key, std::string_view value) const;
  /// Deletes `key` (no error when absent); gives the store's revision after it.
  [[nodiscard]] EtcdResult<std::int64_t> remove(std::string_view key) const;

  /// Applies every write, in one revision, when every comparison holds; gives the
  /// revision after it. Errors: conflict when a comparison fails (nothing is written);
  /// protocol for more operations than the cluster allows in one transaction
  /// (etcd's --max-txn-ops, 128 by default); and range_prefix's.
  [[nodiscard]] EtcdResult<std::int64_t> transact(std::span<const Compare> compares,
                                                  std::span<const Write> writes) const;

  /// Compacts the store's history up to `revision`. Errors: as range_prefix's.
  [[nodiscard]] EtcdResult<std::int64_t> compact(std::int64_t revision) const;

  /// HTTP requests this client and its copies made so far (authentication included).
  [[nodiscard]] std::size_t requests() const noexcept;
  ///@{
  /// The options given to connect (endpoints without a trailing "/"). On a temporary
  /// Client, a copy of them (a reference would outlive it).
  [[nodiscard]] const ClientOptions& options() const& noexcept;
  [[nodiscard]] ClientOptions options() const&&;
  ///@}

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  friend class LivePrefix;
  std::shared_ptr<State> state_;
};

/// The first key after every key that starts with `prefix` (etcd's range end for a
/// prefix); "\0" when every byte of the prefix is 0xFF, which etcd reads as "no end".
[[nodiscard]] Text prefix_end(std::string_view prefix);

// ---------------------------------------------------------------------------------------
// The layout

/// Where a configuration lives: option values under `PREFIX/SECTION/OPTION`, section and
/// option names escaped with escape_name. Besides them the prefix may hold:
/// - `PREFIX/SECTION/` (an empty option name): the section exists even with no options;
///   its value is ignored.
/// - `PREFIX/` (nothing after the slash): written by publish to order concurrent
///   publications; its value is ignored.
/// - `PREFIX/TEXT_KEY` when text_key is set: a whole configuration text, kept byte for byte
///   as a Document, under which the option keys are merged (the keys win).
/// Any other key under `PREFIX/` is a layout error, or with skip_foreign skipped with one
/// warning each (Snapshot::warnings).
///
/// A prefix that holds `PREFIX/.head` is in the versioned layout instead (what
/// publish_version writes, and publish_config for a new prefix): `.head` names the current version (JSON: its
/// number, the directory of its keys, their count, a nonce, time, who, a one-line summary), and the
/// configuration is the keys under `PREFIX/.versions/DATA/`, laid out as above.
/// `PREFIX/.history/N` records each version kept. Every other key under the prefix (the
/// 0.2.0 layout's keys left over, other versions, nested prefixes) is not read (nor
/// fetched, past the pages up to the head; see Snapshot::read).
struct Layout {
  /// The configuration's prefix, without the trailing "/": "/fleet/web".
  Text prefix;
  /// The name (one path component, no "/") of the whole-text key; empty for none.
  Text text_key;
  /// The option-name transform of the parser built from the keys; empty means emptyCP()'s.
  CPOptionXform optionxform;
  /// Keys of no known shape under the prefix are skipped with a warning (what the tool and
  /// stacked prefixes use) instead of failing the read.
  bool skip_foreign = false;
};

/// `name` with every "%" written "%25" and every "/" written "%2F", so that it is one
/// component of a key. Other bytes stay.
[[nodiscard]] Text escape_name(std::string_view name);
/// The name an escaped component stands for: any "%XX" (two hex digits, either case)
/// becomes that byte. nullopt for a "%" not followed by two hex digits.
[[nodiscard]] std::optional<Text> unescape_name(std::string_view component);
/// `PREFIX/escape_name(section)/escape_name(option)`.
[[nodiscard]] Text option_key(const Layout& layout, std::string_view section, std::string_view option);

// ---------------------------------------------------------------------------------------
// Snapshots

/// Where a snapshot's value comes from: the key and the revision it was last written at
/// (`etcdctl get KEY --rev REVISION` shows it), plus, for a value of the whole-text key,
/// the line and the column where the value starts.
struct KeyOrigin {
  /// The key that holds the value.
  Text key;
  /// The revision that last wrote that key.
  std::int64_t revision = 0;
  /// For a value of the whole-text key: its line and the column where the value starts.
  std::optional<CPPosition> position;
  /// The same place as the one origin type: kind etcd, the key, the revision, the position.
  [[nodiscard]] Origin origin() const;
  /// to_string(origin()): "etcd:KEY@REVISION", with ":LINE:COLUMN" for a value of the
  /// whole-text key; a key holding a control character, a tab or a line end is quoted.
  [[nodiscard]] Text text() const;
  /// Equal key, revision and position.
  friend bool operator==(const KeyOrigin&, const KeyOrigin&) = default;
};

/// A configuration read from one prefix at one revision. An immutable value, cheap to copy.
class Snapshot {
 public:
  /// Reads the prefix at one revision (in pages; see Client::range_prefix) and builds the
  /// snapshot. Pages are read in key order until one shows `PREFIX/.head`: a prefix of
  /// the 0.2.0 layout is read whole, one request per page; a versioned one takes the pages
  /// up to its head (one, unless many keys sort before it) and then only the head's
  /// version, at the first page's revision, not the kept versions nor the history.
  /// A read at the latest revision (`revision` 0) that a compaction overtakes between its
  /// requests starts over at the newest revision, up to 3 times; a fourth overtaking is a
  /// compacted error saying so. Errors: range_prefix's, layout, parse.
  [[nodiscard]] static EtcdResult<Snapshot> read(const Client& client, const Layout& layout,
                                                 std::int64_t revision = 0);
  /// The snapshot of these keys (every one under the layout's prefix), read at `revision`.
  /// Errors: layout (naming the first key of no known shape), parse (the whole-text key).
  /// O(n log n) in the keys.
  [[nodiscard]] static EtcdResult<Snapshot> build(const Layout& layout, std::vector<KeyValue> kvs,
                                                  std::int64_t revision);

  /// The revision it was read at.
  [[nodiscard]] std::int64_t revision() const noexcept;
  // On a temporary Snapshot, parser(), keys_parser() and document() give copies (O(1):
  // parsers and Documents share their content); kvs() is refused there, a copy of every
  // key being costly: keep the Snapshot in a variable.
  ///@{
  /// What it means: the whole-text key's parser (or emptyCP() with the layout's
  /// optionxform) with the option and section keys merged over it.
  [[nodiscard]] const ConfigParser& parser() const& noexcept;
  [[nodiscard]] ConfigParser parser() const&&;
  ///@}
  ///@{
  /// What the option and section keys alone mean (what publish compares with).
  [[nodiscard]] const ConfigParser& keys_parser() const& noexcept;
  [[nodiscard]] ConfigParser keys_parser() const&&;
  ///@}
  ///@{
  /// The whole-text key's Document, or nullopt when the layout names none or it is absent.
  [[nodiscard]] const std::optional<Document>& document() const& noexcept;
  [[nodiscard]] std::optional<Document> document() const&&;
  ///@}
  ///@{
  /// The keys it was built from, in key order (of a versioned prefix read whole or in part,
  /// the head and its version's keys). Listed on the first call (O(n), once per
  /// snapshot; a std::bad_alloc there ends the program); the snapshot holds them in a map.
  [[nodiscard]] const std::vector<KeyValue>& kvs() const& noexcept;
  const std::vector<KeyValue>& kvs() const&& = delete;
  ///@}
  /// Range requests the read took (0 for build).
  [[nodiscard]] std::size_t requests() const noexcept;
  /// The version it shows in the versioned layout (see Layout); 0 for the 0.2.0 layout.
  [[nodiscard]] std::int64_t version() const noexcept;
  /// One line per key skipped (Layout::skip_foreign), naming it, in key order.
  [[nodiscard]] const std::vector<Text>& warnings() const noexcept;
  /// Version `version` of a versioned prefix as kept in its history, read at the store's
  /// current revision (or `revision` above 0): its history key, then its keys alone, at
  /// the first answer's revision. Errors: range_prefix's; layout when the
  /// prefix keeps no such version or its keys are incomplete; parse.
  [[nodiscard]] static EtcdResult<Snapshot> read_version(const Client& client, const Layout& layout,
                                                         std::int64_t version, std::int64_t revision = 0);
  /// Where the value the section itself holds for the option comes from (no DEFAULT
  /// fallback); nullopt when it holds none. O(log n).
  [[nodiscard]] std::optional<KeyOrigin> origin(std::string_view section, std::string_view option) const;
  /// Every value with its origin text, in the order they apply: the whole-text key's
  /// (those its parser holds), then the option keys', in key order. What a Layers layer
  /// of this snapshot holds. O(n).
  [[nodiscard]] std::vector<LayerValue> values() const;

  struct State;

 private:
  explicit Snapshot(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
  friend struct State;
  std::shared_ptr<const State> state_;
};

// ---------------------------------------------------------------------------------------
// Publishing

/// The writes that make a prefix's option and section keys say what `desired` says.
struct Publication {
  /// The revision the current keys were read at; the transaction holds only if nothing
  /// under the prefix changed after it.
  std::int64_t read_revision = 0;
  /// Puts for new and changed options (and sections without options), deletes for the
  /// rest, in key order, then the publication marker `PREFIX/`.
  std::vector<Write> writes;
  /// diff(current.keys_parser(), desired): what the publication changes.
  std::vector<CPChange> changes;
};

/// The publication from `current` to `desired`. An empty DEFAULT section is left out;
/// writes is empty when nothing changes. Cannot fail.
[[nodiscard]] Publication plan_publication(const Layout& layout, const Snapshot& current,
                                           const ConfigParser& desired);

/// Applies the publication in one transaction guarded by the prefix's revision: when any
/// key under `PREFIX/` was written after read_revision (another publication among them),
/// nothing is written and the error is conflict. The marker's value is the read revision
/// and a nonce: when the transaction fails (its answer lost, a retry failing the guard on
/// its own write), a marker holding the nonce is a success. Gives the revision of the write (the
/// read revision when there is nothing to write). Errors: options for a read revision
/// below 0 or of INT64_MAX (none the store can have given); Client::transact's.
[[nodiscard]] EtcdResult<std::int64_t> publish(const Client& client, const Layout& layout,
                                               const Publication& publication);

// ---------------------------------------------------------------------------------------
// Versions

/// One version of a versioned prefix, as `PREFIX/.head` and `PREFIX/.history/N` hold it.
struct VersionInfo {
  /// Its number: 1 for the first push, one more for each push or rollback.
  std::int64_t version = 0;
  /// The revision that made it current (its history key's).
  std::int64_t revision = 0;
  /// When it was published, UTC, ISO 8601 ("2027-01-02T23:59:00Z"), by the writer's clock.
  Text time;
  /// Who published it, as the writer said ("" when not known).
  Text who;
  /// What it changed, in one line: "+2 -1 ~3 ([web] port, ...)".
  Text summary;
  /// The directory under `PREFIX/.versions/` holding its keys.
  Text data;
  /// How many keys that directory holds: fewer means one was deleted.
  std::size_t keys = 0;
  /// Unique to the publication that made it, so that a retry recognises its own switch.
  Text nonce;
};

/// Which layout a publication writes (see publish_config).
enum class PublishLayout {
  /// The prefix's own: the versioned layout for a prefix with a head or holding neither
  /// layout's keys, the 0.2.0 layout for one holding its option keys.
  automatic,
  /// The versioned layout; over a prefix of the 0.2.0 layout, its migration.
  versions,
  /// The 0.2.0 layout, for a fleet whose readers are still 0.2.0 ones; refused over a
  /// versioned prefix.
  keys,
};

/// How publish_config, publish_version and rollback write.
struct PublishOptions {
  /// Versions kept, the new one included; older ones are deleted after the switch. Above 0.
  std::size_t keep = 5;
  /// The most operations in one transaction (etcd's --max-txn-ops, 128 by default).
  std::size_t max_txn_ops = 128;
  /// The most key and value bytes in one transaction (etcd takes no request over 1.5 MiB,
  /// base64 and JSON included).
  std::size_t max_txn_bytes = std::size_t{1} << 20;
  /// Recorded as VersionInfo::who.
  Text who;
  /// The layout publish_config writes.
  PublishLayout layout = PublishLayout::automatic;
};

/// What a publication did.
struct Published {
  /// The version now current (the old one when nothing changed).
  std::int64_t version = 0;
  /// The revision of the switch (the read revision when nothing changed).
  std::int64_t revision = 0;
  /// Transactions it took, the switch included.
  std::size_t transactions = 0;
  /// diff(current.keys_parser(), desired).
  std::vector<CPChange> changes;
  /// Clean-ups after the switch that failed (the switch stands); one line each.
  std::vector<Text> warnings;
};

/// Publishes `desired` as a new version of `current`'s prefix (either layout): writes its
/// keys under a new `PREFIX/.versions/DATA/` in as many transactions as options' bounds
/// need, then switches `PREFIX/.head` in one transaction that holds only if the head is
/// still the one `current` was read with. When the switch's answer is lost, the head is
/// read again: the publication's own nonce there is a success. Afterwards deletes versions
/// past `keep`, and the 0.2.0 layout's option keys when `current` was of it. Nothing is
/// written when nothing changes. Errors: conflict (another publication switched first; the
/// new keys are deleted again), options (a bound of 0, or one option larger than
/// max_txn_bytes), Client::transact's.
[[nodiscard]] EtcdResult<Published> publish_version(const Client& client, const Layout& layout,
                                                    const Snapshot& current, const ConfigParser& desired,
                                                    const PublishOptions& options = {});

/// The layout a publication over `current` writes when `asked` is asked for: `asked`
/// itself unless automatic; else versions when `current` has a head (version() above 0)
/// or holds no key of the 0.2.0 layout (no option, section, marker or whole-text key:
/// foreign keys do not count), keys otherwise, so that a prefix 0.2.0 readers read stays
/// readable to them until it is migrated on purpose. Cannot fail.
[[nodiscard]] PublishLayout chosen_layout(const Layout& layout, const Snapshot& current, PublishLayout asked);

/// Publishes `desired` over `current` in the layout chosen_layout(layout, current,
/// options.layout) names: publish_version for versions; for keys, plan_publication and
/// publish (one transaction; version 0 and transactions 1 in the result, 0 when nothing
/// changes). A new prefix is thus versioned by default. Errors: options for keys over a
/// versioned prefix (its readers would not see them); publish_version's and publish's.
[[nodiscard]] EtcdResult<Published> publish_config(const Client& client, const Layout& layout,
                                                   const Snapshot& current, const ConfigParser& desired,
                                                   const PublishOptions& options = {});

/// The versions a versioned prefix keeps, oldest first, read at one revision (empty for a
/// prefix of the 0.2.0 layout). Errors: range_prefix's; layout for a history key that
/// does not read.
[[nodiscard]] EtcdResult<std::vector<VersionInfo> > history(const Client& client, const Layout& layout);

/// Makes kept version `version` current again: a new version with its keys, switched as
/// publish_version switches (guarded on the head read just before). Errors: layout when
/// no such version is kept or its keys are incomplete; publish_version's.
[[nodiscard]] EtcdResult<Published> rollback(const Client& client, const Layout& layout, std::int64_t version,
                                             const PublishOptions& options = {});

// ---------------------------------------------------------------------------------------
// Watching

/// How a LivePrefix watches.
struct WatchOptions {
  /// After an event, how long the prefix must stay quiet before the snapshot is rebuilt:
  /// a burst of writes becomes one reload.
  std::chrono::milliseconds settle{20};
  /// The longest wait between two attempts to reach a member again.
  std::chrono::milliseconds max_retry_interval{1000};
  /// Told (on the watching thread) of each failure to watch or to rebuild, and of each
  /// subscriber that throws. An exception it throws is dropped.
  std::function<void(const Error&)> on_error;
};

/// The current etcd::Snapshot of a prefix, swapped whole as etcd reports changes. While no
/// member answers the last good snapshot stays, each failure goes to on_error, and the
/// watch resumes by itself where it stopped; should the store have compacted past that
/// point meanwhile, the prefix is read again whole.
///
/// Subscribers run one reload at a time, on the thread that reloads (the watcher's, or
/// the caller of reload()). A subscriber must not destroy the LivePrefix nor call
/// reload(); it may subscribe, unsubscribe and take current().
///
/// As in every live object (see LiveTypes), a snapshot here is the shared pointer current()
/// gives: inside this class `Snapshot` names std::shared_ptr<const etcd::Snapshot>, and
/// etcd::Snapshot the value it points to.
class LivePrefix : public LiveTypes<etcd::Snapshot> {
 public:
  /// A snapshot as current() hands it out: kept alive as long as the caller holds it.
  using Snapshot = LiveTypes<etcd::Snapshot>::Snapshot;
  /// The former name of Snapshot.
  using Current [[deprecated("use Snapshot")]] = Snapshot;
  /// Called after a swap with the replaced snapshot, the new one and the changes between
  /// their parsers (empty when only revisions moved).
  using Subscriber = LiveTypes<etcd::Snapshot>::Subscriber;

  /// Reads the prefix (etcd::Snapshot::read); fails as that read does. Watching starts with
  /// watch().
  [[nodiscard]] static EtcdResult<std::unique_ptr<LivePrefix> > open(Client client, Layout layout,
                                                                     WatchOptions options = {});
  /// Starts from a snapshot read before (of the same layout): watching resumes after its
  /// revision, so that nothing written since it was read is missed. Cannot fail; a
  /// snapshot whose revision has no next one (INT64_MAX) or is below 0 makes every watch
  /// attempt a protocol error told to on_error.
  [[nodiscard]] static std::unique_ptr<LivePrefix> resume(Client client, Layout layout, etcd::Snapshot from,
                                                          WatchOptions options = {});
  /// Stops the watcher, waiting for a reload under way.
  ~LivePrefix();
  LivePrefix(const LivePrefix&) = delete;
  LivePrefix& operator=(const LivePrefix&) = delete;

  /// The current snapshot, never null; safe from any thread.
  [[nodiscard]] Snapshot current() const;
  /// Reads the prefix whole again; swaps and calls the subscribers when its revision is
  /// new (true), gives false when nothing changed. Errors: etcd::Snapshot::read's (the snapshot
  /// stays).
  [[nodiscard]] EtcdResult<bool> reload();

  /// Adds a subscriber, called after every later swap; returns its handle.
  Subscription subscribe(Subscriber subscriber);
  /// Removes a subscriber; no reload that starts afterwards calls it.
  void unsubscribe(Subscription handle);

  /// Starts watching from the current snapshot's revision + 1 on a thread of its own. No
  /// effect when already watching. Throws std::system_error when the thread cannot start.
  void watch();
  /// Stops watching and waits for the thread to end.
  void stop();
  /// Whether watch() is in effect.
  [[nodiscard]] bool watching() const noexcept;

  struct Impl;

 private:
  explicit LivePrefix(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------
// A layer of a Layers stack

/// A prefix as one layer of a Layers stack (Source::external), read at one revision: the
/// whole-text key's values (origins "etcd:KEY@REVISION:LINE:COLUMN") under the option
/// keys' ("etcd:KEY@REVISION"). Its watch() follows the prefix as LivePrefix does, from
/// the revision of the last snapshot(), and hands each settled revision to the live
/// stack as a new layer; failures go to the stack's error callback and watching resumes
/// by itself. Names go through the stack's optionxform. A section given only by a
/// `PREFIX/SECTION/` key has no value to carry and is not in the layer. Keys of no known
/// shape under the prefix are skipped (Layout::skip_foreign is set), so that prefixes
/// nest: several PrefixSources stack as any layers do, a later one winning, as
/// `fleet/common` under `fleet/hosts/HOST`.
class PrefixSource : public LayerSource {
 public:
  /// The prefix of `layout`, read through `client`; `options` for its watch (their
  /// on_error is told too, besides the live stack).
  PrefixSource(Client client, Layout layout, WatchOptions options = {});
  /// "etcd:PREFIX": no endpoint, user or password.
  [[nodiscard]] Text name() const override;
  /// Reads the prefix. Errors: the whole-text key's parse error as is (its positions name
  /// "etcd:KEY@REVISION"); (OtherProblem "etcd:PREFIX: MESSAGE", "etcd") for the rest.
  [[nodiscard]] CPResult<Layer> snapshot(const ConfigParser& settings) override;
  [[nodiscard]] std::unique_ptr<LayerWatch> watch(LayerSourceEvents events) override;
  /// The revision of the newest layer handed out: the last snapshot()'s, or a later one
  /// its watch gave the live stack; 0 before the first. Safe from any thread.
  [[nodiscard]] std::int64_t revision() const noexcept;
  /// The last snapshot()'s warnings (Snapshot::warnings): the keys it skipped. Cannot fail.
  [[nodiscard]] std::vector<Text> warnings() const;

  /// The layer of a snapshot, over `settings`, named `name`. O(n log n).
  [[nodiscard]] static Layer layer_of(const Snapshot& snapshot, std::string_view name,
                                      const ConfigParser& settings);
  /// An etcd error as a stack reports it: (OtherProblem "SOURCE: MESSAGE", "etcd") with
  /// facts of cause remote, or the parse error itself.
  [[nodiscard]] static CPErrorInfo error_info(std::string_view source, const Error& error);

 private:
  Client client_;
  Layout layout_;
  WatchOptions options_;
  mutable std::mutex mutex_;
  std::optional<Snapshot> last_;
  ConfigParser settings_;
  std::shared_ptr<std::atomic<std::int64_t> > revision_ = std::make_shared<std::atomic<std::int64_t> >(0);
};

}  // namespace varnelle::etcd

#endif  // C++20
