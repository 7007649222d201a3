// `varnelle watch`: render a stack to a file on every settled change, check the candidate,
// install it atomically, reload; health in a status file and on SIGUSR1.
// SPDX-License-Identifier: MIT
#include "watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <varnelle/file_read.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/live.hpp>
#include <varnelle/varnelle.hpp>

#include "atomic_file.hpp"
#include "changes.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "etcd_cli.hpp"

extern char** environ;

namespace varnelle_cli {

using namespace varnelle;

namespace {

constexpr double max_command_timeout = 86400;
// How often the status file is looked at again, and the etcd members probed.
constexpr std::chrono::milliseconds tick{2000};

}  // namespace

void set_watch_flag(WatchArgs& args, std::string_view name, std::string_view value) {
  if (args.first_flag.empty()) args.first_flag = name;
  if (name == "render") args.render = value;
  if (name == "status-file") args.status_file = value;
  if (name == "once") args.once = true;
  if (name == "noop") args.noop = true;
  if (name == "check-cmd" || name == "reload-cmd") {
    std::string error;
    if (!split_command(value, error))
      throw UsageError{"invalid --" + std::string(name) + " '" + std::string(value) + "': " + error};
    (name == "check-cmd" ? args.check_cmd : args.reload_cmd) = value;
  }
  if (name == "command-timeout") {
    double seconds = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || !(seconds > 0) ||
        seconds > max_command_timeout)
      throw UsageError{"invalid --command-timeout '" + std::string(value) +
                       "'; expected a number of seconds above 0, at most 86400"};
    args.command_timeout = seconds;
  }
}

void validate_watch(const Invocation& inv, std::string_view command) {
  const WatchArgs& args = inv.watch;
  if (command != "watch") {
    if (!args.first_flag.empty())
      throw UsageError{"option '--" + args.first_flag + "' does not apply to " + std::string(command)};
    return;
  }
  if (args.render.empty() && !(args.noop && args.once))
    throw UsageError{"watch needs --render=DEST (the file to install)"};
  if (args.render == "-") throw UsageError{"--render needs a file, not standard output"};
  if (!inv.operands.empty() && inv.operands.front() == "-")
    throw UsageError{"watch reads files it can watch, not standard input"};
}

namespace {

// ---------------------------------------------------------------------------------------
// Commands

// Whether SIGTERM or SIGINT waits for the watch (held back, as every signal it takes).
bool stop_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT));
}

// Runs `words` ("{}" in any word replaced by `candidate`) with standard input from
// /dev/null, the signals the watch holds back given back to it, in a process group of its
// own, and waits for it at most `timeout` seconds. A failure's reason, or nullopt. With
// `stopped`, a SIGTERM or SIGINT for the watch ends the command too (its group is sent
// SIGTERM, then SIGKILL after 2 seconds), and sets *stopped.
std::optional<std::string> run_command(const std::vector<std::string>& words, const std::string& candidate,
                                       double timeout, bool* stopped = nullptr) {
  std::vector<std::string> argv_text = substitute_candidate(words, candidate);
  std::vector<char*> argv;
  for (std::string& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return "cannot run " + words.front() + ": " + std::strerror(spawned);

  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return "cannot wait for " + words.front() + ": " + std::strerror(errno);
    if (stopped && !*stopped && stop_pending()) {
      *stopped = true;
      ::kill(-pid, SIGTERM);
      deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (stopped && *stopped) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return words.front() + " was stopped";
      }
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", timeout);
      return words.front() + " did not finish within " + seconds + " s (killed)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) return words.front() + " exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return words.front() + " was killed by signal " + std::to_string(WTERMSIG(status));
  return words.front() + " failed";
}

// A temporary file beside `dest` holding `text`, removed when this goes; its name starts
// with "." and ends with no suffix a configuration directory's glob would take. Readable
// by no one DEST does not allow (0600 for a DEST that does not exist yet).
class Candidate {
 public:
  static std::optional<Candidate> write(const std::string& dest, std::string_view text, std::string& error) {
    const std::filesystem::path d(dest);
    const std::filesystem::path dir = d.parent_path().empty() ? std::filesystem::path(".") : d.parent_path();
    std::string path = (dir / ("." + d.filename().string() + ".vn-check-XXXXXX")).string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      error = "cannot write a candidate beside " + dest + ": " + std::strerror(errno);
      return std::nullopt;
    }
    Candidate c(path);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
      }
      done += static_cast<std::size_t>(n);
    }
    // No more readable than DEST: mkostemp's 0600, or DEST's own permission bits.
    struct ::stat st {};
    if (::stat(dest.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 0777);
    if (::close(fd) != 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    return c;
  }
  Candidate(Candidate&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  Candidate& operator=(Candidate&&) = delete;
  ~Candidate() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  explicit Candidate(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// ---------------------------------------------------------------------------------------
// Rendering

// The stack's text as DEST gets it: a stack of one file is that file's text, byte for
// byte; any other stack, what it means in the normalised form dump prints.
std::string render(const Layers& stack) {
  const std::span<const Layer> layers = stack.layers();
  if (layers.size() == 1 && layers.front().kind() == LayerKind::file && layers.front().text())
    return std::string(*layers.front().text());
  return std::string(to_string(stack.parser()));
}

std::string iso_time(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

void say(const std::string& line) {
  const std::string shown = "varnelle watch: " + safe_message(line) + "\n";
  std::fputs(shown.c_str(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------
// The agent

class Agent {
 public:
  Agent(const Invocation& inv, std::optional<EtcdWatchLayer> etcd) : inv_(inv), args_(inv.watch) {
    if (etcd) {
      etcd_health_ = std::move(etcd->health);
      etcd_name_ = "etcd:" + inv.etcd.prefix + ":";
    }
    std::string unused;
    if (!args_.check_cmd.empty()) check_ = *split_command(args_.check_cmd, unused);
    if (!args_.reload_cmd.empty()) reload_ = *split_command(args_.reload_cmd, unused);
  }

  // Brings DEST to what `stack` renders to. Status: 0 DEST already held it, 1 installed
  // (or, with --noop, would be), 3 the check refused it, 4 it could not be installed or
  // the reload failed.
  int sync(const Layers& stack) {
    const std::string text = render(stack);
    std::string installed;
    bool exists = false;
    if (!args_.render.empty()) {
      Result<Text, ReadError> read = read_text_file(args_.render, read_limits());
      if (read) {
        installed = std::move(*read);
        exists = true;
      } else if (read.error().code != std::errc::no_such_file_or_directory) {
        install_failed_ = true;
        return failed(4, "cannot read " + args_.render + ": " + read.error().reason);
      }
    }
    install_failed_ = false;
    if (exists && installed == text) {
      last_refused_.reset();
      check_failed_ = false;
      return 0;
    }
    if (args_.noop) {
      CPResult<ConfigParser> old_cp = readstring(emptyCP(), installed);
      const std::vector<CPChange> changes = diff(old_cp ? *old_cp : emptyCP(), stack.parser());
      std::string out = changes_as_lines(changes);
      if (out.empty())
        out = "(" + (args_.render.empty() ? std::string("DEST") : args_.render) +
              " differs in layout or comments only)\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      return 1;
    }
    if (last_refused_ && *last_refused_ == text) return 3;  // checked already, and refused
    if (!check_.empty()) {
      std::string error;
      std::optional<Candidate> candidate = Candidate::write(args_.render, text, error);
      if (!candidate) {
        install_failed_ = true;
        return failed(4, error);
      }
      bool stopped = false;
      std::optional<std::string> refused =
          run_command(check_, candidate->path(), args_.command_timeout, &stopped);
      if (stopped) {
        // Asked to stop: nothing is installed, and the candidate is checked again next time.
        say("stopped before the check finished; " + args_.render + " stays as it was");
        return 0;
      }
      if (refused) {
        ++check_failures_;
        check_failed_ = true;
        last_refused_ = text;
        return failed(3, "the check refused the new configuration: " + *refused + "; " + args_.render +
                             " stays as it was");
      }
    }
    check_failed_ = false;
    last_refused_.reset();
    LockedFile::Failure failure;
    std::optional<LockedFile> dest = LockedFile::open(
        args_.render, inv_.lock_timeout, true, WriteMode::replace, failure, read_limits().max_file_bytes);
    std::optional<LockedFile::Failure> f = dest ? dest->replace(text) : std::optional(failure);
    install_failed_ = f.has_value();
    if (f) return failed(4, f->message);
    dest.reset();
    ++renders_;
    last_install_ = std::chrono::system_clock::now();
    if (etcd_health_) installed_revision_ = etcd_health_().revision;
    if (!reload_.empty()) {
      if (std::optional<std::string> bad = run_command(reload_, args_.render, args_.command_timeout)) {
        ++reload_failures_;
        reload_failed_ = true;
        return failed(4, "the reload failed: " + *bad);
      }
      ++reloads_;
    }
    reload_failed_ = false;
    return 1;
  }

  // Every source read: a new stack was built.
  void sources_read() {
    std::lock_guard lock(mutex_);
    state_ok_ = true;
    last_source_error_.clear();
  }

  // Whether a source failed since the last stack was built.
  [[nodiscard]] bool stale() const {
    std::lock_guard lock(mutex_);
    return !state_ok_;
  }

  // Whether the last installation failed, so that it is tried again on the next tick.
  [[nodiscard]] bool install_failed() const noexcept { return install_failed_; }

  // A source that could not be read or watched (the last good configuration stays).
  void source_failed(const std::string& message) {
    std::lock_guard lock(mutex_);
    // The same failure again (a broken file is read again on every event in its
    // directory, the status file's own renames included) is told and counted once.
    if (message == last_source_error_) return;
    last_source_error_ = message;
    ++errors_;
    // The prefix's own health says when etcd answers again; any other source is stale
    // until a reload succeeds.
    if (etcd_name_.empty() || !message.starts_with(etcd_name_)) state_ok_ = false;
    last_error_ = message;
    say(message);
  }

  [[nodiscard]] nlohmann::json health(bool stopped) const {
    std::lock_guard lock(mutex_);
    nlohmann::json j;
    const std::optional<EtcdHealth> etcd = etcd_health_ ? std::optional(etcd_health_()) : std::nullopt;
    std::string state = "ok";
    if (install_failed_)
      state = "install-failed";
    else if (check_failed_)
      state = "check-failed";
    else if (reload_failed_)
      state = "reload-failed";
    else if (etcd && !etcd->reachable)
      state = "disconnected";
    else if (!state_ok_)
      state = "stale";
    if (stopped) state = "stopped";
    j["state"] = state;
    j["pid"] = ::getpid();
    j["render"] = args_.render;
    j["member"] = etcd && !etcd->member.empty() ? nlohmann::json(etcd->member) : nlohmann::json();
    j["last_contact"] =
        etcd && etcd->last_contact ? nlohmann::json(iso_time(*etcd->last_contact)) : nlohmann::json();
    j["revision"] = etcd && etcd->revision > 0 ? nlohmann::json(etcd->revision) : nlohmann::json();
    j["installed_revision"] =
        installed_revision_ > 0 ? nlohmann::json(installed_revision_) : nlohmann::json();
    j["lag"] = etcd && etcd->store_revision > 0 && etcd->revision > 0
                   ? nlohmann::json(std::max<std::int64_t>(0, etcd->store_revision - etcd->revision))
                   : nlohmann::json();
    j["last_install"] = last_install_ ? nlohmann::json(iso_time(*last_install_)) : nlohmann::json();
    j["renders"] = renders_;
    j["reloads"] = reloads_;
    j["check_failures"] = check_failures_;
    j["reload_failures"] = reload_failures_;
    j["errors"] = errors_;
    const std::string last = !last_error_.empty() ? last_error_ : etcd ? etcd->error : std::string();
    j["last_error"] = last.empty() ? nlohmann::json() : nlohmann::json(last);
    return j;
  }

  // The status file, rewritten atomically when what it says changed.
  void write_status(bool stopped = false) {
    if (args_.status_file.empty()) return;
    // A message may name a file whose name is no UTF-8: such bytes become U+FFFD.
    const std::string text =
        health(stopped).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (text == status_written_) return;
    LockedFile::Failure failure;
    std::optional<LockedFile> file = LockedFile::open(args_.status_file, inv_.lock_timeout, true,
                                                      WriteMode::replace, failure, std::size_t{1} << 20);
    std::optional<LockedFile::Failure> f = file ? file->replace(text) : std::optional(failure);
    if (f) {
      if (f->message != status_error_) say(f->message);
      status_error_ = f->message;
      return;
    }
    status_error_.clear();
    status_written_ = text;
  }

  // One line for SIGUSR1.
  [[nodiscard]] std::string summary() const {
    const nlohmann::json j = health(false);
    std::string line;
    for (const char* key : {"state", "member", "last_contact", "revision", "lag", "renders", "reloads",
                            "check_failures", "reload_failures", "errors"}) {
      const nlohmann::json& v = j[key];
      line += std::string(line.empty() ? "" : " ") + key + "=" +
              (v.is_null()     ? std::string("-")
               : v.is_string() ? v.get<std::string>()
                               : v.dump());
    }
    if (!j["last_error"].is_null()) line += " last_error=" + j["last_error"].get<std::string>();
    return line;
  }

 private:
  // Counted and said; `mutex_` guards what the reloading thread's source_failed writes.
  int failed(int status, const std::string& message) {
    std::lock_guard lock(mutex_);
    ++errors_;
    last_error_ = message;
    say(message);
    return status;
  }

  const Invocation& inv_;
  const WatchArgs& args_;
  std::function<EtcdHealth()> etcd_health_;
  std::string etcd_name_;  // how the prefix's errors start
  std::vector<std::string> check_, reload_;
  mutable std::mutex mutex_;
  std::optional<std::string> last_refused_;
  bool install_failed_ = false, check_failed_ = false, reload_failed_ = false, state_ok_ = true;
  std::uint64_t renders_ = 0, reloads_ = 0, check_failures_ = 0, reload_failures_ = 0, errors_ = 0;
  std::int64_t installed_revision_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_install_;
  std::string last_error_;
  std::string last_source_error_;  // until the sources read again
  std::string status_written_, status_error_;
};

int status_of(const LiveError& e) {
  return e.kind == LiveError::Kind::parse ? exit_malformed : exit_io;
}

// The signals the watch takes through a descriptor, blocked in every thread it starts.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  return set;
}

}  // namespace

Outcome run_watch(const Invocation& inv, const CommandInput& input) {
  const ReadOptions read{.merge_sections = inv.has(opt_merge_sections)};
  // Before any thread starts, so that every one of them leaves these signals to the
  // descriptor below.
  const sigset_t signals = watched_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int changed_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd < 0 || changed_fd < 0)
    return fail(exit_io, std::string("cannot watch: ") + std::strerror(errno));
  struct Close {
    int a, b;
    ~Close() {
      ::close(a);
      ::close(b);
    }
  } closer{signal_fd, changed_fd};

  std::optional<EtcdWatchLayer> etcd = etcd_watch_layer(inv, tick);
  std::optional<Source> bottom;
  if (!input.operands.empty()) bottom = Source::file(input.operands.front(), read);
  std::vector<Source> sources =
      inv.has(opt_stack)
          ? stack_sources(inv, std::move(bottom), etcd ? std::optional(etcd->source) : std::nullopt)
          : std::vector<Source>{std::move(*bottom)};
  Agent agent(inv, std::move(etcd));

  LiveLayersOptions options;
  options.max_file_bytes = read_limits().max_file_bytes;
  options.on_error = [&agent, changed_fd](const LiveError& e) {
    agent.source_failed(std::string(e.message));
    const std::uint64_t one = 1;
    (void)!::write(changed_fd, &one, sizeof one);
  };
  Result<std::unique_ptr<LiveLayers>, LiveError> opened =
      LiveLayers::open(std::move(sources), emptyCP(), std::move(options));
  if (!opened) return fail(status_of(opened.error()), opened.error().message);
  std::unique_ptr<LiveLayers> live = std::move(*opened);

  if (inv.watch.once) {
    const int status = agent.sync(*live->current());
    agent.write_status();
    return Outcome{status, {}, {}};
  }

  live->subscribe(
      [changed_fd](const LiveLayers::Snapshot&, const LiveLayers::Snapshot&, const std::vector<CPChange>&) {
        const std::uint64_t one = 1;
        (void)!::write(changed_fd, &one, sizeof one);
      });
  live->watch();
  LiveLayers::Snapshot synced = live->current();
  agent.sync(*synced);
  agent.write_status();
  while (true) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {changed_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(tick.count()));
    if (n < 0 && errno != EINTR) return fail(exit_io, std::string("cannot watch: ") + std::strerror(errno));
    bool stop = false;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
          say(agent.summary());
        } else if (info.ssi_signo == SIGHUP) {
          if (Result<bool, LiveError> r = live->reload(); !r)
            agent.source_failed(std::string(r.error().message));
        } else {
          stop = true;
        }
      }
    }
    if (stop) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      (void)!::read(changed_fd, &count, sizeof count);
      // A burst of changes is one step: the newest stack, once.
      LiveLayers::Snapshot now = live->current();
      if (now != synced) {
        synced = now;
        agent.sources_read();
        agent.sync(*synced);
      }
    } else if (n == 0 && agent.install_failed()) {
      agent.sync(*synced);  // DEST could not be written: tried again every tick
    } else if (n == 0 && agent.stale()) {
      // A file put back as it was makes no new stack: a reload that reads every source
      // says they are good again.
      if (Result<bool, LiveError> r = live->reload(); r && !*r) agent.sources_read();
    }
    agent.write_status();
  }
  live.reset();
  agent.write_status(true);
  return Outcome{};
}

}  // namespace varnelle_cli
