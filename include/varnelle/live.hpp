// Live configurations: the current Document of a file, swapped whole when the file changes.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/varnelle.hpp>

namespace varnelle {

/// Why a reload kept the snapshot it had, or what a subscriber threw. An exception thrown
/// while reloading (by the option-name transform, say) is an input error holding it in
/// `exception`; memory running out is an input error with `code` not_enough_memory.
struct LiveError {
  /// What kept the snapshot, or what failed.
  enum class Kind {
    parse,       ///< the text does not parse; `parse` holds the error
    input,       ///< the file cannot be opened or read; `code` holds the system's reason
    unsettled,   ///< the file changed every time it was read; try again later
    subscriber,  ///< a subscriber threw; `exception` holds what it threw
    refused,     ///< the validator refused the new text; `message` holds its reason
    Parse [[deprecated("use parse")]] = parse,                 ///< the former name of parse
    Input [[deprecated("use input")]] = input,                 ///< the former name of input
    Unsettled [[deprecated("use unsettled")]] = unsettled,     ///< the former name of unsettled
    Subscriber [[deprecated("use subscriber")]] = subscriber,  ///< the former name of subscriber
    Refused [[deprecated("use refused")]] = refused,           ///< the former name of refused
  };
  /// Which of the kinds it is.
  Kind kind;
  /// One line for people, naming the file: "app.ini: No such file or directory".
  Text message;
  /// The parse error (parse).
  std::optional<CPErrorInfo> parse;
  /// The system's reason (input).
  std::error_code code;
  /// What the subscriber threw (subscriber).
  std::exception_ptr exception;
  /// The error as the rest of the library gives one, for every kind: a parse error itself
  /// (with its facts, so that render_diagnostic shows the line and a caret), else an
  /// OtherProblem holding `message`, located at the operation ("LiveConfig::reload",
  /// "LiveLayers::reload"), or the error a layer's source reported.
  CPErrorInfo error;
};

/// The shape every live object shares (LiveConfig, LiveLayers, etcd::LivePrefix): the
/// current value of something that changes, as an immutable snapshot.
///
/// A *snapshot* is always the shared pointer current() gives, `std::shared_ptr<const T>`:
/// never null, kept alive as long as anyone holds it, never changed. (etcd::Snapshot is the
/// value a LivePrefix's snapshot points to: the prefix read at one revision.)
template <class T>
struct LiveTypes {
  /// What a snapshot holds.
  using Value = T;
  /// One version, shared by every holder.
  using Snapshot = std::shared_ptr<const T>;
  /// Called after a swap with the snapshot replaced, the new one and the changes between
  /// their parsers.
  using Subscriber = std::function<void(const Snapshot& previous, const Snapshot& current,
                                        const std::vector<CPChange>& changes)>;
  /// The handle subscribe() gives and unsubscribe() takes (never 0).
  using Subscription = std::size_t;
};

/// What a live object offers: current(), reload() (a Result of bool: whether it swapped),
/// subscribe()/unsubscribe(), watch()/stop()/watching(), with errors also told to its
/// options' on_error while watching. Lets code take any of them generically.
template <class L>
concept Live = requires(L& live, const L& held, typename L::Subscriber subscriber, std::size_t handle) {
  typename L::Value;
  { held.current() } -> std::same_as<typename L::Snapshot>;
  {live.reload()};
  { live.subscribe(std::move(subscriber)) } -> std::same_as<typename L::Subscription>;
  {live.unsubscribe(handle)};
  {live.watch()};
  {live.stop()};
  { held.watching() } -> std::same_as<bool>;
};

/// How a LiveConfig reads and watches its file.
struct LiveOptions {
  /// The option-name transform of every Document read; empty means emptyCP()'s.
  CPOptionXform optionxform;
  /// After a change is seen, how long the file must stay quiet (and, with inotify, closed
  /// by its writer) before a watched reload.
  std::chrono::milliseconds debounce{20};
  /// Under changes that never leave the file quiet for `debounce`, the longest a watched
  /// reload is put off: past it, the watcher takes the first version it can read whole
  /// between two writes (with inotify: after a close or a rename, no write during the read).
  std::chrono::milliseconds max_delay{1000};
  /// A file that becomes empty while the snapshot is not is taken as empty by the watcher
  /// only once it has stayed empty this long: at first it looks like a truncation for
  /// rewriting.
  std::chrono::milliseconds empty_delay{2000};
  /// The largest file read, in bytes. A larger one, or one that grows past it while being
  /// read, is an input error (file_too_large), found before more than this is read.
  std::size_t max_file_bytes = std::size_t{64} << 20;
  /// Asked, on the reloading thread, about each new text that parses (the first one at
  /// open() too) before it is published, with the snapshot held (null at open): gives the
  /// reason to refuse it, or nullopt to take it. A refusal, or an exception it throws, is a
  /// LiveError of kind refused and keeps the snapshot held.
  std::function<std::optional<Text>(const Document& candidate,
                                    const std::shared_ptr<const Document>& current)>
      validator;
  /// Watch by polling the file's status even where the system can report changes.
  bool polling = false;
  /// How often polling looks at the file; a change is taken once two looks agree.
  std::chrono::milliseconds poll_interval{100};
  /// Told (on the reloading thread) of each watched reload that fails or is refused and of
  /// each subscriber that throws. An exception it throws is dropped.
  std::function<void(const LiveError&)> on_error;
};

/// The current Document of one file, as an immutable snapshot that any number of threads
/// take with current() and keep as long as they like, while reload() or the watcher swaps
/// in the next one. A file that does not read, parse or pass the validator never replaces
/// a good snapshot. Only regular files are read, never blocking on what the path names: a
/// FIFO, a device, a socket or a directory there is an input error at once, and so is a
/// file whose read would wait (as /proc/kmsg's does: resource_unavailable_try_again). The
/// file goes through read_text_file's reader, under LiveOptions::max_file_bytes.
///
/// Reloads are serialised: subscribers run one reload at a time, in the order they were
/// added, on the thread that reloads (the caller of reload(), or the watcher's thread).
/// A subscriber must not destroy the LiveConfig nor call reload() (the reload under way
/// holds it); it may subscribe, unsubscribe, stop() and take current().
class LiveConfig : public LiveTypes<Document> {
 public:
  /// One version of the file: the Document read from it, shared by every holder.
  using Snapshot = LiveTypes<Document>::Snapshot;
  /// Called after a swap with the snapshot replaced, the new one and the changes between
  /// their parsers (empty when only comments or layout changed).
  using Subscriber = LiveTypes<Document>::Subscriber;

  /// Reads and parses the file; fails as reload() does when that first read fails (or the
  /// validator refuses it).
  /// Watching starts only with watch().
  [[nodiscard]] static Result<std::unique_ptr<LiveConfig>, LiveError> open(std::filesystem::path path,
                                                                           LiveOptions options = {});

  /// Stops the watcher (waiting for a reload under way to finish) and closes its
  /// descriptors. Never throws and, the watcher never blocking on the file, returns as
  /// soon as a subscriber under way does.
  ~LiveConfig();
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  /// The current snapshot, never null. Takes no mutex; safe from any thread at any time.
  [[nodiscard]] Snapshot current() const noexcept;
  /// The file, as given to open.
  [[nodiscard]] const std::filesystem::path& path() const noexcept;

  /// Reads the file again. When its text is new and parses, swaps it in, calls the
  /// subscribers and gives true; when the text is the one already held, gives false.
  /// Errors (the snapshot stays): parse, input (also for a file that is not regular or is
  /// over LiveOptions::max_file_bytes), refused, or unsettled when the file changed while
  /// it was read several times in a row. Never throws. A file rewritten in place can be
  /// read between its truncation and its new text: the watcher waits for the writer to
  /// close the file, a direct reload() cannot; writers that replace the file by rename
  /// are never caught half-way.
  [[nodiscard]] Result<bool, LiveError> reload();

  /// Adds a subscriber, called after every later swap; returns its handle.
  Subscription subscribe(Subscriber subscriber);
  /// Removes a subscriber (no effect for an unknown handle). It is not called by any
  /// reload that starts afterwards.
  void unsubscribe(Subscription handle);

  /// Starts watching: the file is reloaded when it changes, is replaced by rename, or is
  /// deleted and created again. On Linux the directory is watched with inotify (falling
  /// back to polling should the directory itself go away); elsewhere, or with
  /// LiveOptions::polling, the file's status is polled. A path that is a symbolic link
  /// is re-read on any change in its directory (a swapped link on the way to the file);
  /// a target edited in place in another directory is seen only by polling. Failed
  /// watched reloads go to LiveOptions::on_error; what the watcher's own work throws is
  /// reported there too (as an input error) and watching goes on. Returns once every later
  /// change is sure to be seen. No effect when already watching.
  /// Throws std::system_error when the watcher's thread cannot start.
  void watch();
  /// Stops watching and waits for the watcher's thread to end. No effect when not
  /// watching.
  void stop();
  /// Whether watch() is in effect.
  [[nodiscard]] bool watching() const noexcept;

 private:
  struct Impl;  // the watcher and the current parser, behind a pointer so the class stays movable
  explicit LiveConfig(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnelle

#endif  // C++20
