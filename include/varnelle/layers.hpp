// Layered configurations: one configuration from an ordered stack of texts, files, drop-in
// directories, the environment, command-line overrides and outside sources, with the
// origin of every value.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/live.hpp>
#include <varnelle/origin.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle {

namespace detail {
struct LayersAccess;  // the library's own way into the values below
}  // namespace detail

/// What kind of source a layer was read from.
enum class LayerKind {
  text,         // a text given by the caller, with a name
  file,         // a file named by the caller
  dropin,       // a "*.conf" file found in a drop-in directory
  environment,  // variables of the environment under a prefix
  arguments,    // overrides given as (section, option, value), as from a command line
  external,     // a LayerSource: a store or service the library does not read itself
  defaults,     // values declared as defaults (Schema::defaults_layer), below what is read
};

/// The kind's short name: "text", "file", "dropin", "env", "arg", "external", "default".
[[nodiscard]] std::string_view to_string(LayerKind kind) noexcept;

/// One value of a layer built from values (the environment, overrides, an outside source):
/// the option's name as the caller spells it (the stack's optionxform is applied) and
/// where the value came from: `from` when given, else the text `origin`, which origins
/// then hold as an Origin of kind external named by that text ("env:APP__A__B", "arg:3",
/// "etcd:/app/server/port@42" print as they are). Neither may hold a secret.
struct LayerValue {
  Text section;  ///< the section, as the caller spells it
  Text option;   ///< the option, as the caller spells it (the stack's optionxform is applied)
  Text value;    ///< the value, kept exactly
  Text origin;   ///< where it came from, as origins print it; unused when `from` is given
  /// Where it came from, as the one origin type: an environment variable, an argument, an
  /// etcd key at a revision. When given, origins hold it and print to_string(*from).
  std::optional<Origin> from = std::nullopt;
  /// Equal when every member is.
  friend bool operator==(const LayerValue&, const LayerValue&) = default;
};

/// A block of a repeated section in a layer's text that a later block of the same name
/// replaced, with the options lost by it, as Layer::replaced_sections lists them.
struct LayerReplacedBlock {
  /// The section, as its headers name it ("DEFAULT" for options before the first header).
  Text section;
  /// The replaced block's header, column 1 (for options before the first header, the
  /// first of them), as Layer::origin_at gives it.
  Origin block;
  /// The header of the block the layer holds: the last one of that name.
  Origin replaced_by;
  /// The options the replaced block defines and the kept block does not (names compared
  /// through the optionxform), each once, in text order, as written: the spelling of its
  /// first definition in the replaced block. Never empty.
  std::vector<Text> dropped;
  /// Equal when every member is.
  friend bool operator==(const LayerReplacedBlock&, const LayerReplacedBlock&) = default;
};

/// One layer of a stack: what one source says, with the place of each of its definitions.
/// An immutable value; copies are O(1) and share everything; safe to read from any number
/// of threads at once.
class Layer {
 public:
  /// A layer of a configuration text, parsed as Document::parse parses it with the
  /// settings' optionxform; `name` names it in origins and errors and is the source of its
  /// positions. `kind` may be text, file, dropin or external (a source that holds a whole
  /// text, such as one key of a store; `kind_name` then names it, e.g. "etcd").
  /// Errors: the parse error, exactly as readstring gives it, positions naming `name`; its
  /// facts hold the text (CPErrorFacts::source_text) for render_diagnostic's caret line.
  /// Cost: one pass of the grammar (about readstring's) plus one index entry per option.
  [[nodiscard]] static CPResult<Layer> from_text(std::string_view text, std::string_view name,
                                                 const ConfigParser& settings = emptyCP(),
                                                 LayerKind kind = LayerKind::text,
                                                 std::string_view kind_name = {});
  /// from_text with repeated sections read as `options` says (merged, with
  /// ReadOptions::merge_sections). Errors and cost: from_text's.
  [[nodiscard]] static CPResult<Layer> from_text(std::string_view text, std::string_view name,
                                                 const ConfigParser& settings, const ReadOptions& options,
                                                 LayerKind kind = LayerKind::text,
                                                 std::string_view kind_name = {});
  /// A layer of values, each with its own origin text; a later value of the same section
  /// and option (through the optionxform) wins, the earlier one stays among the
  /// definitions. `kind` is environment, arguments, external or defaults; `kind_name` defaults to
  /// to_string(kind). Cannot fail; O(n log n).
  [[nodiscard]] static Layer from_values(LayerKind kind, std::string_view name,
                                         std::vector<LayerValue> values,
                                         const ConfigParser& settings = emptyCP(),
                                         std::string_view kind_name = {});

  /// Where the layer comes from: text, file, dropin, environment, arguments or external.
  [[nodiscard]] LayerKind kind() const noexcept;
  /// How the layer's text was read (the defaults for a layer of values). An edit through
  /// Layers::set and the others reads the edited text the same way.
  [[nodiscard]] const ReadOptions& read_options() const noexcept;
  // On a temporary Layer, the accessors below give copies (O(1) for the parser, the
  // length of a name for the names); text() is refused there, a pointer being all it gives.
  ///@{
  /// "text", "file", "dropin", "env", "arg", or an outside source's own name ("etcd").
  [[nodiscard]] const Text& kind_name() const& noexcept;
  [[nodiscard]] Text kind_name() const&&;
  ///@}
  ///@{
  /// The text's name, the file's path as given, "env:PREFIX", "arguments", or a source's name.
  [[nodiscard]] const Text& name() const& noexcept;
  [[nodiscard]] Text name() const&&;
  ///@}
  ///@{
  /// What this layer alone says: its content over the stack's settings, no other content.
  [[nodiscard]] const ConfigParser& parser() const& noexcept;
  [[nodiscard]] ConfigParser parser() const&&;
  ///@}
  ///@{
  /// The text of a layer read from a text (text, file, dropin, external with a text), byte
  /// for byte; nullptr for a layer of values. Not on a temporary (the pointer would outlive
  /// the layer): keep the Layer in a variable.
  [[nodiscard]] const Text* text() const& noexcept;
  const Text* text() const&& = delete;
  ///@}
  /// The layer's text as a Document, for text layers (nullopt for a layer of values). The
  /// first call parses the text once more and keeps the Document, which shares the layer's
  /// text rather than copying it; later calls are O(1).
  [[nodiscard]] std::optional<Document> document() const;
  /// The origin of a place in the layer's text (line 0: the text as a whole): kind dropin
  /// for a drop-in, else text, named by name(). What origins give for its definitions.
  [[nodiscard]] Origin origin_at(int line, int column) const;
  /// Every block of a repeated section in the layer's text that a later block replaced
  /// while defining options the later one lacks, so that the layer lost them, in text
  /// order, as Document::replaced_sections lists them but with origins and the names as
  /// written ("[Service] at F:9:1 replaces the block at F:1:1, dropping Type"). Empty for
  /// a layer of values and for one read with ReadOptions::merge_sections (which loses
  /// none). Cannot fail. O(1) when loading replaced no block; else one more pass of the
  /// grammar over the text.
  [[nodiscard]] std::vector<LayerReplacedBlock> replaced_sections() const;

  /// Whether the two are copies of one layer (one reading of one source), which a reload
  /// keeps for a source that did not change. O(1).
  [[nodiscard]] bool same_as(const Layer& other) const noexcept { return state_ == other.state_; }

  /// The shared state behind the value, opaque outside the library.
  struct State;

 private:
  friend struct detail::LayersAccess;
  explicit Layer(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

/// One definition of an option in one layer, as origin() and definitions() give it.
struct ValueOrigin {
  std::size_t layer;  ///< its index in Layers::layers()
  LayerKind kind;     ///< the kind of that layer
  Text kind_name;     ///< Layer::kind_name()
  Text layer_name;    ///< Layer::name()
  Text section;       ///< where the definition stands: the asked section, or "DEFAULT"
  Text option;        ///< as stored, after the optionxform
  Text value;         ///< the value this definition gives, as written (not interpolated)
  /// For a layer read from a text: the value's source, line and column (the column of
  /// its first character; for an empty value, where it would start).
  std::optional<CPPosition> position;
  /// Printable: to_string(origin), kept for the code that reads it: "FILE:LINE:COLUMN" for
  /// a text, "env:NAME", "arg:N", "etcd:KEY@REVISION" or a source's own text.
  /// Deprecated: read `origin` instead (to_string(origin) prints the same).
  Text where;
  bool via_default;  ///< found through the "DEFAULT" fallback of the asked section
  bool winner;       ///< the definition whose value a lookup gives
  /// Where the definition comes from: for a text layer, kind text (dropin for a drop-in)
  /// with its name and the value's position; for a layer of values, the value's own origin
  /// (environment, argument, etcd, or external for a source that gave only a text).
  Origin origin{};
  /// Equal when every member is.
  friend bool operator==(const ValueOrigin&, const ValueOrigin&) = default;
};

/// One definition of an option in a stack, as Layers::all_definitions lists them.
struct StackDefinition {
  std::size_t layer;  ///< its index in Layers::layers()
  Text section;       ///< the section
  Text option;        ///< as written in a text, as stored (after the optionxform) for values
  Text value;         ///< the value this definition gives, as written (not interpolated)
  /// Where it stands: for a text, the value's first character (FILE:LINE:COLUMN, a drop-in
  /// of kind dropin, another source's text of kind external); env:NAME, arg:N,
  /// etcd:KEY\@REVISION for values, other origin texts as an external origin.
  Origin origin;
  bool kept;    ///< whether its layer holds this definition's value
  bool winner;  ///< the definition a lookup of the section's own option gives (the last kept)
  /// Equal when every member is.
  friend bool operator==(const StackDefinition&, const StackDefinition&) = default;
};

/// A note on building a stack that is not an error: an optional file that is missing, a
/// drop-in masked by a link to /dev/null, an environment variable that names no option or
/// whose section is ambiguous or new.
struct LayerNote {
  Text source;   ///< the file, drop-in or variable concerned
  Text message;  ///< one line for people, naming it
  /// For a masked drop-in, the path of the link that masks it (DIR/NAME); else empty.
  Text path = {};
  /// Equal when every member is.
  friend bool operator==(const LayerNote&, const LayerNote&) = default;
};

/// A command-line override: (section, option) = value, with its origin text (when empty,
/// the origin is the argument N, printed "arg:N", N counting the overrides of one source
/// from 1; a text given is held as an external origin and printed as it is).
struct Override {
  Text section;  ///< the section, as the caller spells it
  Text option;   ///< the option, as the caller spells it (the stack's optionxform is applied)
  Text value;    ///< the value, kept exactly
  Text origin;   ///< where it came from, as origins print it
  /// Equal when every member is.
  friend bool operator==(const Override&, const Override&) = default;
};

/// Reads "SECTION.OPTION=VALUE". The option is what stands between the last "." before
/// the first "=" and that "="; the section is all before that dot, so a section name may
/// hold dots ("remote.origin.url=x" is [remote.origin] url) and an option name may not,
/// unless the section is written in brackets: "[a.b].c.d=x" is [a.b] c.d (a bracketed
/// section ends at its first "]", which must be followed by "."). The value is all after
/// the "=", kept exactly. Errors, at "parse_override": (OtherProblem "expected
/// SECTION.OPTION=VALUE: TEXT") for a text without "=", without a section or with an empty
/// section or option.
[[nodiscard]] CPResult<Override> parse_override(std::string_view text);

class LayerSource;

/// What to read for one layer or group of layers. Cheap to copy.
class Source {
 public:
  /// A text with a name (the source of its positions).
  [[nodiscard]] static Source text(Text text, Text name = "(string)");
  /// text, read as `options` says (ReadOptions::merge_sections merges repeated sections).
  [[nodiscard]] static Source text(Text text, Text name, const ReadOptions& options);
  /// A file that must exist: a missing one fails the build.
  [[nodiscard]] static Source file(std::filesystem::path path);
  /// file, read as `options` says.
  [[nodiscard]] static Source file(std::filesystem::path path, const ReadOptions& options);
  /// A file that may be missing: then it is skipped and listed in Layers::skipped().
  /// A file that exists but cannot be read is an error all the same.
  [[nodiscard]] static Source optional_file(std::filesystem::path path);
  /// optional_file, read as `options` says.
  [[nodiscard]] static Source optional_file(std::filesystem::path path, const ReadOptions& options);
  /// Drop-in directories, highest priority first (as systemd lists /etc, /run,
  /// /usr/local/lib, /usr/lib). Every "*.conf" (not starting with ".") of every directory is
  /// a layer, ordered by file name across directories (a later name wins); a name found
  /// in a higher directory masks the same name in lower ones, and a name that is a link to
  /// /dev/null masks it without being read (listed in skipped()). A missing directory
  /// is no error (it holds nothing); one that is not a directory or cannot be listed is.
  [[nodiscard]] static Source dropins(std::vector<std::filesystem::path> directories);
  /// dropins, every drop-in read as `options` says.
  [[nodiscard]] static Source dropins(std::vector<std::filesystem::path> directories,
                                      const ReadOptions& options);
  /// dropins() of ROOT/BASE.d for each root: dropins("app.conf", {"/etc", "/usr/lib"})
  /// reads /etc/app.conf.d/*.conf over /usr/lib/app.conf.d/*.conf.
  [[nodiscard]] static Source dropins(std::string_view base, const std::vector<std::filesystem::path>& roots);
  /// dropins() of directories beneath `root`, as systemd's --root reads them: each
  /// directory ("/etc/app.conf.d") is ROOT/etc/app.conf.d, and every link on the way to a
  /// directory or a drop-in is followed inside ROOT (an absolute target starts again at
  /// ROOT, ".." stops there), never out of it. A drop-in that is a link is read, and named,
  /// where it leads. An empty root is dropins(directories). Errors as dropins(), naming
  /// the path under ROOT, and a loop of links (more than 40).
  [[nodiscard]] static Source dropins_beneath(std::filesystem::path root,
                                              std::vector<std::filesystem::path> directories);
  /// The variables named PREFIX__SECTION__OPTION, from `variables` or, when nullopt, from
  /// the process's environment as it is when the stack is built. The name after
  /// "PREFIX__" is split at each "__": the last piece is the option, the ones before it,
  /// joined with ".", the section ("APP__SERVER__PORT" is [server] port;
  /// "APP__REMOTE__ORIGIN__URL" is [remote.origin] url). The option is lower-cased. The
  /// section is matched against the sections of the layers below (and the settings'
  /// content) case-insensitively, a "_" of the variable standing for a "_", a "-" or a
  /// blank of the section's name: with [Desktop Entry] below, "APP__DESKTOP_ENTRY__NAME" is
  /// [Desktop Entry] name; with [Remote.Origin], "APP__REMOTE__ORIGIN__URL" is
  /// [Remote.Origin] url. When exactly one section matches, the value goes there; when
  /// several do ([a b] and [A_B]), it goes to the lower-cased section ("a_b") and
  /// warnings() names the variable and the sections; when none does, it goes to the
  /// lower-cased section, new, and notes() names the variable. The section piece
  /// "DEFAULT" is the "DEFAULT" section. Names a variable cannot spell (a "." in an option
  /// name, characters other than letters, digits, "_", "-" and blanks in a section name)
  /// are set by a file or an override instead. A variable under the prefix with no
  /// section, an empty piece or a name the format cannot hold is skipped and listed in
  /// warnings(). Variables that only start with PREFIX (no "__" after it) are not read at
  /// all. The sections below are indexed once per environment source: O(sections below ×
  /// log of them) beside the variables' own cost.
  [[nodiscard]] static Source environment(
      Text prefix, std::optional<std::vector<std::pair<Text, Text> > > variables = std::nullopt);
  /// Overrides, later ones winning, as one layer named "arguments".
  [[nodiscard]] static Source overrides(std::vector<Override> overrides);
  /// An outside source, read with its snapshot() when the stack is built.
  [[nodiscard]] static Source external(std::shared_ptr<LayerSource> source);
  /// A layer already built (with the same optionxform as the stack).
  [[nodiscard]] static Source layer(Layer layer);

  /// What the source says to read, opaque outside the library.
  struct Definition;

 private:
  friend struct detail::LayersAccess;
  explicit Source(std::shared_ptr<const Definition> definition) noexcept
      : definition_(std::move(definition)) {}
  std::shared_ptr<const Definition> definition_;
};

/// `path` beneath `root`: ROOT/PATH without resolving anything ("/etc/a" under "/srv" is
/// "/srv/etc/a"); `path` itself when the root is empty.
[[nodiscard]] std::filesystem::path beneath(const std::filesystem::path& root,
                                            const std::filesystem::path& path);

/// What `path` names when `root` is taken as "/": the path under ROOT with every link on
/// the way followed inside ROOT (an absolute target starts again at ROOT, ".." never goes
/// above it), as systemd resolves paths under --root. Errors: the errno of the component
/// that is missing (no_such_file_or_directory) or cannot be looked at, not_a_directory,
/// too_many_symbolic_link_levels after 40 links. An empty root gives `path` as is.
[[nodiscard]] Result<std::filesystem::path, std::error_code> resolve_beneath(
    const std::filesystem::path& root, const std::filesystem::path& path);

/// The places systemd's tools read a configuration file from, highest priority first:
/// /etc, /run, /usr/local/lib, /usr/lib and /lib.
[[nodiscard]] const std::vector<std::filesystem::path>& config_search_path();

/// The stack systemd's tools read for the configuration NAME ("systemd/journald.conf")
/// under `root`, as `systemd-analyze cat-config --root ROOT NAME` lists it: the main file,
/// the first ROOT/DIR/NAME of config_search_path() that exists (as an optional file;
/// ROOT/etc/NAME, skipped, when none does), then the drop-ins of every DIR/NAME.d read
/// with Source::dropins_beneath. Links are followed inside ROOT only. The main file is
/// chosen when this is called; the drop-ins are listed when the stack is built.
[[nodiscard]] std::vector<Source> config_sources(std::string_view name,
                                                 const std::filesystem::path& root = "/");

/// The handle of a LayerSource's watch: destroying it stops the notifications, and waits
/// for a notification under way to return.
class LayerWatch {
 public:
  virtual ~LayerWatch() = default;
};

/// How a LayerSource tells a live stack about itself. Both may be called from any thread,
/// one call at a time; neither blocks for long (the live form reloads on its own thread).
struct LayerSourceEvents {
  /// The source has moved past its last snapshot: with the new layer when the source
  /// built it already, or nullopt to have snapshot() called again.
  std::function<void(std::optional<Layer> next)> changed;
  /// The source cannot be read or watched for now (the last good layer stays); the error
  /// names the source and holds no secret. The source keeps trying by itself.
  std::function<void(const CPErrorInfo& error)> failed;
};

/// The extension point for layers the library does not read itself (a key-value store, a
/// service). An implementation gives a layer built with Layer::from_values (one origin text
/// per value, e.g. "etcd:KEY@REVISION") or Layer::from_text (a whole text kept byte for
/// byte, its positions naming the layer), and may tell a live stack when it changes.
/// One source is one layer; a source of both keys and a whole text is two sources.
class LayerSource {
 public:
  virtual ~LayerSource() = default;
  /// The layer's name in origins, errors and Layers::find(); no credentials.
  [[nodiscard]] virtual Text name() const = 0;
  /// Reads the source now, building the layer over `settings` (the stack's settings, whose
  /// optionxform the layer's names go through). Errors name the source. May block (I/O).
  [[nodiscard]] virtual CPResult<Layer> snapshot(const ConfigParser& settings) = 0;
  /// Starts telling `events` about changes after the last snapshot; the returned handle
  /// stops that when destroyed. The default gives nullptr: a source that never changes
  /// by itself (a live stack then re-reads it only on reload()).
  [[nodiscard]] virtual std::unique_ptr<LayerWatch> watch(LayerSourceEvents events) {
    (void)events;
    return nullptr;
  }
};

/// A stack of layers and what they mean together: later layers win, option by option.
/// An immutable value; copies are O(1); any number of threads may read one at once.
class Layers {
 public:
  /// The empty stack over emptyCP().
  Layers();
  /// Reads every source in order over `settings` (its content is the bottom of the
  /// stack; its optionxform, accessors and usedefault are the result's: an interpolating
  /// accessor set there stays). Errors, the stack unbuilt: a layer's parse error as
  /// readstring gives it (its positions name the file); (OtherProblem "FILE: REASON",
  /// "Layers::build") for a required file that is missing, a file or drop-in that cannot
  /// be read, a directory where a file is expected, a symbolic link loop, or a drop-in
  /// directory that is no directory or cannot be listed; an outside source's own error.
  /// Every file and drop-in is read as read_text_file reads it, under the default
  /// ReadLimits: a FIFO, a device or a socket (REASON "not a regular file (a FIFO)"), a
  /// file over the limit and a read that would block are errors of this kind, never a
  /// wait nor an exception; memory running out is (OtherProblem "Cannot allocate memory",
  /// "Layers::build"). Cost: the sum of reading each layer, plus one union of contents
  /// per layer. A file that cannot be read carries facts of cause io (its path and code);
  /// a layer's parse error carries the layer's text (CPErrorFacts::source_text), so that
  /// `render_diagnostic(built.error())` shows the line at fault with a caret.
  [[nodiscard]] static CPResult<Layers> build(const std::vector<Source>& sources,
                                              const ConfigParser& settings = emptyCP());
  /// build under `limits` for every file and drop-in it reads.
  [[nodiscard]] static CPResult<Layers> build(const std::vector<Source>& sources,
                                              const ConfigParser& settings, const ReadLimits& limits);

  // On a temporary stack (`Layers::build(...).value()`), parser() and settings() give the
  // parser by value (an O(1) copy: the content is shared), skipped() and warnings() a copy
  // of their (short) lists; layers() and sources() are refused there, since a span cannot
  // keep what it views alive: keep the Layers in a variable.
  ///@{
  /// The merge of the layers in order over the settings' content: the same content as
  /// folding merge over the layers' parsers, with the settings of `settings`. O(1).
  [[nodiscard]] const ConfigParser& parser() const& noexcept;
  [[nodiscard]] ConfigParser parser() const&&;
  ///@}
  ///@{
  /// The settings the stack was built over.
  [[nodiscard]] const ConfigParser& settings() const& noexcept;
  [[nodiscard]] ConfigParser settings() const&&;
  ///@}
  ///@{
  /// The layers, lowest first.
  [[nodiscard]] std::span<const Layer> layers() const& noexcept;
  std::span<const Layer> layers() const&& = delete;
  ///@}
  ///@{
  /// The sources the stack was built from, in order.
  [[nodiscard]] std::span<const Source> sources() const& noexcept;
  std::span<const Source> sources() const&& = delete;
  ///@}
  /// The index of the highest layer of that name (a file's path as given). O(layers).
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  ///@{
  /// Missing optional files and masked drop-ins, in build order.
  [[nodiscard]] const std::vector<LayerNote>& skipped() const& noexcept;
  [[nodiscard]] std::vector<LayerNote> skipped() const&&;
  ///@}
  ///@{
  /// Environment variables under a prefix that name no option, and those whose section
  /// matches several sections of the layers below, in build order.
  [[nodiscard]] const std::vector<LayerNote>& warnings() const& noexcept;
  [[nodiscard]] std::vector<LayerNote> warnings() const&&;
  ///@}
  ///@{
  /// Environment variables whose section matches no section of the layers below, so that
  /// they make a new (lower-cased) section, in build order: often a misspelt name.
  [[nodiscard]] const std::vector<LayerNote>& notes() const& noexcept;
  [[nodiscard]] std::vector<LayerNote> notes() const&&;
  ///@}

  /// The definition a lookup of (section, option) finds, the option through the
  /// optionxform: the highest layer's definition in the section, else (usedefault on,
  /// section not "DEFAULT") the highest in "DEFAULT", with via_default set. nullopt when
  /// neither holds it. Interpolation is not followed. O(layers × log n), no parsing.
  [[nodiscard]] std::optional<ValueOrigin> origin(std::string_view section, std::string_view option) const;
  /// The definition a lookup finds of every option a layer defines, in its own section:
  /// for each (section, option) of the layers, what origin(section, option) gives, the
  /// option as stored (never via_default); sorted by section, then option. One walk of the
  /// layers, highest first: O(definitions × log definitions), where asking origin() of
  /// each would cost O(options × layers × log n). Cannot fail.
  [[nodiscard]] std::vector<ValueOrigin> origins() const;
  /// Every definition of (section, option) in every layer, in the order they apply, the
  /// lowest first: the "DEFAULT" definitions the lookup would fall back to (when usedefault
  /// is on and the section is not "DEFAULT"), then the section's own; within a layer, in
  /// text order (an earlier duplicate in one section is overridden by the later). The
  /// winner, marked, is the last. O(layers × log n + the definitions).
  [[nodiscard]] std::vector<ValueOrigin> definitions(std::string_view section, std::string_view option) const;

  /// Every definition of (section, option), the option through the optionxform, in every
  /// layer, lowest first, in text order within a layer, as `git config --get-all` lists
  /// them: every block of a repeated section (those a later block replaced included) and
  /// every duplicate, each marked kept when its layer holds it, the one a lookup gives
  /// marked winner. No "DEFAULT" fallback (definitions() gives that), nor the settings'
  /// own content. Cost: one pass over the text of each text layer holding the section,
  /// plus definitions()'s for the layers of values.
  [[nodiscard]] std::vector<StackDefinition> all_definitions(std::string_view section,
                                                             std::string_view option) const;

  /// The stack with the file layer named `layer` (the highest of that name) edited through
  /// its Document, which changes only the lines of that option; the other layers are the
  /// same values. Writing the file is the caller's: Layer::text() of the result. Errors:
  /// the Document's own (NoSection and the others Document::set gives);
  /// (OtherProblem "no layer named NAME", "Layers::set") and (OtherProblem "layer NAME is
  /// not a file (KIND): only file layers can be edited", "Layers::set"). Cost: the edit,
  /// a parse of the edited text and O(changes × layers × log n) for the combined parser.
  [[nodiscard]] CPResult<Layers> set(std::string_view layer, std::string_view section,
                                     std::string_view option, std::string_view value) const;
  /// As set, with Document::remove_option; errors at "Layers::remove_option".
  [[nodiscard]] CPResult<Layers> remove_option(std::string_view layer, std::string_view section,
                                               std::string_view option) const;
  /// As set, with Document::add_section; errors at "Layers::add_section".
  [[nodiscard]] CPResult<Layers> add_section(std::string_view layer, std::string_view section) const;
  /// As set, with Document::remove_section; errors at "Layers::remove_section".
  [[nodiscard]] CPResult<Layers> remove_section(std::string_view layer, std::string_view section) const;

  /// The stack with layer `index` replaced (a file read again, a source's new snapshot).
  /// Only what differs between the old and the new layer is looked at: O(changes ×
  /// layers × log n). Errors: (OtherProblem "no layer N", "Layers::replace").
  [[nodiscard]] CPResult<Layers> replace(std::size_t index, Layer layer) const;

  /// The shared state behind the value, opaque outside the library.
  struct State;

 private:
  friend struct detail::LayersAccess;
  explicit Layers(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

/// How a LiveLayers reads and watches its sources.
struct LiveLayersOptions {
  /// After a change is seen, how long the watched files and directories must stay quiet
  /// before a watched reload.
  std::chrono::milliseconds debounce{20};
  /// The largest file read, in bytes; a larger one is an input error naming it.
  std::size_t max_file_bytes = std::size_t{64} << 20;
  /// Asked, on the reloading thread, about each new stack before it is published, the
  /// first one at open() too (shown the empty stack Layers() as the current one): gives the
  /// reason to refuse it, or nullopt to take it. A refusal, or an exception it throws, is a
  /// LiveError of kind refused (`message` the reason or what it threw, `exception` what it
  /// threw) and keeps the snapshot held; at open() it is open's error.
  std::function<std::optional<Text>(const Layers& candidate, const Layers& current)> validator;
  /// Watch by polling the files' status even where the system can report changes.
  bool polling = false;
  /// How often polling looks at the files and directories.
  std::chrono::milliseconds poll_interval{100};
  /// Told (on the reloading thread) of each watched reload that fails or is refused, of
  /// each error an outside source reports, and of each subscriber that throws. An
  /// exception it throws is dropped.
  std::function<void(const LiveError&)> on_error;
};

/// The current Layers of a stack of sources, as an immutable snapshot that any number of
/// threads take with current(), while reload() or the watcher swaps in the next one. A
/// reload re-reads only the files whose status changed (a rename, a write), lists the
/// drop-in directories again (a drop-in added, removed, renamed or masked counts), takes
/// the new layers of outside sources that reported a change, and replaces only the layers
/// that differ. A layer that fails keeps the whole last good snapshot; the error names the
/// layer (a parse error its FILE:LINE:COLUMN). The environment and overrides are read once,
/// at open.
///
/// Reloads are serialised, and subscribers run one reload at a time, in the order they
/// were added, on the reloading thread. A subscriber must not destroy the LiveLayers nor
/// call reload(); it may subscribe, unsubscribe, stop() and take current().
class LiveLayers : public LiveTypes<Layers> {
 public:
  /// One version of the stack, shared by every holder.
  using Snapshot = LiveTypes<Layers>::Snapshot;
  /// Called after a swap with the snapshot replaced, the new one and the changes between
  /// their parsers (empty when only comments, layout or origins changed).
  using Subscriber = LiveTypes<Layers>::Subscriber;

  /// Builds the stack as Layers::build does; a failure is a LiveError of kind parse (a
  /// layer's parse error) or input (naming the file), or refused when the validator
  /// refuses the first stack. Watching starts with watch().
  [[nodiscard]] static Result<std::unique_ptr<LiveLayers>, LiveError> open(std::vector<Source> sources,
                                                                           ConfigParser settings = emptyCP(),
                                                                           LiveLayersOptions options = {});
  /// Stops the watcher and every outside source's watch, waiting for a reload under way.
  ~LiveLayers();
  LiveLayers(const LiveLayers&) = delete;
  LiveLayers& operator=(const LiveLayers&) = delete;

  /// The current snapshot, never null; safe from any thread at any time.
  [[nodiscard]] Snapshot current() const;

  /// Looks at every source again (outside sources without a watch are read with their
  /// snapshot()); when a layer changed, swaps the new stack in, calls the subscribers and
  /// gives true; false when nothing changed. Errors (the snapshot stays): parse, input,
  /// unsettled (a file changed while it was read), refused. Cost when one file of n
  /// changed: n status calls, a listing of each drop-in directory, the one file's read and
  /// O(changes × layers × log n) to combine.
  [[nodiscard]] Result<bool, LiveError> reload();

  /// Adds a subscriber, called after every later swap; returns its handle.
  Subscription subscribe(Subscriber subscriber);
  /// Removes a subscriber (no effect for an unknown handle).
  void unsubscribe(Subscription handle);

  /// Starts watching: on Linux the directories of the files, the drop-in directories and
  /// their parents with inotify (polling elsewhere or with LiveLayersOptions::polling), and
  /// every outside source through its watch(). Failed watched reloads go to on_error. No
  /// effect when already watching. Throws std::system_error when the thread cannot start.
  void watch();
  /// Stops watching and waits for the watcher's thread to end.
  void stop();
  /// Whether the watcher runs (between watch() and stop()).
  [[nodiscard]] bool watching() const noexcept;

  struct Impl;

 private:
  explicit LiveLayers(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnelle

#endif  // C++20
