// Real etcd members for the tests and benchmarks: started on free loopback ports with
// temporary data directories, each in a process group of its own that the fixture kills
// on teardown.
// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <varnelle/etcd.hpp>

#include "etcd/json.hpp"

namespace etcd_test {

namespace fs = std::filesystem;

/// The etcd binary on PATH, or nullopt.
inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

#ifdef GTEST_SKIP
#define SKIP_WITHOUT_ETCD()                                                                     \
  do {                                                                                          \
    if (!::etcd_test::find_program("etcd"))                                                     \
      GTEST_SKIP() << "etcd is not installed (Debian package etcd-server): skipping this test"; \
  } while (false)
#endif

/// A loopback port nothing listens on now: the kernel's choice for a socket bound to port 0.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

/// A directory removed with everything in it at the end of the scope.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "varnelle-etcd-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Runs a command line through the shell; its exit status (-1 when it did not exit).
inline int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Certificates for a TLS member: a CA, a server certificate for 127.0.0.1, a client
/// certificate and a second CA (other.crt), all made with openssl in `dir`. The client's
/// has no common name: with users on, etcd's gateway refuses certificates that have one.
/// False when openssl failed.
inline bool make_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string quiet = " >/dev/null 2>&1";
  const std::string script =
      "cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && " +
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca" +
      quiet +
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1" +
      quiet +
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
      " -extfile san.ext" +
      quiet +
      " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /O=varnelle-test" +
      quiet +
      " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days "
      "2" +
      quiet +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2"
      " -subj /CN=other-ca" +
      quiet;
  return run_shell(script) == 0;
}

/// One POST to a member's gateway with libcurl, as the tests' own look at the cluster (the
/// client under test is not used to judge itself). The parsed answer, or nullopt.
inline std::optional<varnelle::etcd::detail::JsonValue> raw_post(const std::string& url,
                                                                 const std::string& body) {
  CURL* h = curl_easy_init();
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* o) {
        static_cast<std::string*>(o)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::nullopt;
  return varnelle::etcd::detail::parse_json(out);
}

/// A cluster of etcd members on loopback, stopped (SIGKILL to each process group) when
/// destroyed.
class Cluster {
 public:
  struct Options {
    int members = 1;
    /// Serve clients over https with certificates from make_certificates(cert_dir), and
    /// ask clients for a certificate signed by the same CA.
    std::optional<fs::path> cert_dir;
    std::vector<std::string> extra_args;
  };

  /// Starts the members and waits until the cluster answers; nullptr when it does not
  /// come up (three tries, with new ports each time).
  static std::unique_ptr<Cluster> start(Options options) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto c = std::unique_ptr<Cluster>(new Cluster(options));
      if (c->launch_all() && c->wait_ready()) return c;
    }
    return nullptr;
  }

  ~Cluster() {
    for (std::size_t i = 0; i < members_.size(); ++i) kill(static_cast<int>(i));
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  [[nodiscard]] std::string endpoint(int i) const {
    return scheme() + "://127.0.0.1:" + std::to_string(members_[static_cast<std::size_t>(i)].client_port);
  }
  [[nodiscard]] std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < members_.size(); ++i) out.push_back(endpoint(static_cast<int>(i)));
    return out;
  }
  [[nodiscard]] std::string endpoint_list() const {
    std::string out;
    for (const std::string& e : endpoints()) out += (out.empty() ? "" : ",") + e;
    return out;
  }
  [[nodiscard]] int size() const { return static_cast<int>(members_.size()); }

  /// Kills member i's process group and waits for it.
  void kill(int i) {
    Member& m = members_[static_cast<std::size_t>(i)];
    if (m.pid <= 0) return;
    ::kill(-m.pid, SIGKILL);
    ::waitpid(m.pid, nullptr, 0);
    m.pid = -1;
  }
  /// Stops (SIGSTOP) or continues (SIGCONT) member i's processes: a stopped member keeps
  /// its sockets, and its kernel still accepts connections and acknowledges bytes.
  void pause(int i, bool stopped) {
    const Member& m = members_[static_cast<std::size_t>(i)];
    if (m.pid <= 0) return;
    ::kill(-m.pid, stopped ? SIGSTOP : SIGCONT);
    // kill() returns once the signal is sent, before every thread of a busy member has
    // stopped; a request made at once could still be answered. Wait (up to 5 s) until
    // each thread shows the stopped state.
    if (stopped) wait_stopped(m.pid, std::chrono::seconds(5));
  }
  /// Whether every thread of process `pid` is stopped by a signal, polled until `limit`.
  static bool wait_stopped(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    while (true) {
      bool all = true;
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::FILE* f = std::fopen((task.path() / "stat").c_str(), "r");
        if (!f) continue;  // a thread that just ended
        char buffer[512] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        // The state follows the command's closing parenthesis: "pid (comm) S ...".
        const std::string_view stat(buffer, n);
        const std::size_t close = stat.rfind(')');
        if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
          all = false;
      }
      if (ec || all) return !ec;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  /// Starts member i again on its ports and data directory.
  bool restart(int i) {
    if (!launch(static_cast<std::size_t>(i), "existing")) return false;
    return wait_ready();
  }

  /// The index of the member that leads, or -1 (asked over plain HTTP only).
  [[nodiscard]] int leader() const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].pid <= 0) continue;
      auto status = raw_post(endpoint(static_cast<int>(i)) + "/v3/maintenance/status", "{}");
      if (!status) continue;
      const auto* header = status->find("header");
      if (header && header->string_or("member_id") == status->string_or("leader")) return static_cast<int>(i);
    }
    return -1;
  }

  /// A client for every member, with short timeouts so that failover shows quickly.
  [[nodiscard]] varnelle::etcd::ClientOptions client_options() const {
    varnelle::etcd::ClientOptions o;
    o.endpoints = endpoints();
    o.connect_timeout = std::chrono::milliseconds(500);
    o.request_timeout = std::chrono::milliseconds(3000);
    if (options_.cert_dir) {
      o.ca_file = *options_.cert_dir / "ca.crt";
      o.cert_file = *options_.cert_dir / "client.crt";
      o.key_file = *options_.cert_dir / "client.key";
    }
    return o;
  }
  [[nodiscard]] varnelle::etcd::Client client() const {
    return varnelle::etcd::Client::connect(client_options()).value();
  }

  /// etcdctl's arguments for reaching the cluster.
  [[nodiscard]] std::string etcdctl() const {
    std::string out = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint_list();
    if (options_.cert_dir) {
      const std::string d = options_.cert_dir->string();
      out += " --cacert=" + d + "/ca.crt --cert=" + d + "/client.crt --key=" + d + "/client.key";
    }
    return out;
  }

 private:
  struct Member {
    int client_port = 0;
    int peer_port = 0;
    pid_t pid = -1;
  };

  explicit Cluster(Options options) : options_(std::move(options)) {
    members_.resize(static_cast<std::size_t>(options_.members));
    for (Member& m : members_) {
      m.client_port = free_port();
      m.peer_port = free_port();
    }
  }

  [[nodiscard]] std::string scheme() const { return options_.cert_dir ? "https" : "http"; }

  bool launch_all() {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!launch(i, "new")) return false;
    }
    return true;
  }

  bool launch(std::size_t i, const std::string& state) {
    Member& m = members_[i];
    const std::string name = "m" + std::to_string(i);
    const fs::path data = dir_.path() / name;
    std::string cluster;
    for (std::size_t k = 0; k < members_.size(); ++k) {
      cluster += (k ? "," : "") + std::string("m") + std::to_string(k) +
                 "=http://127.0.0.1:" + std::to_string(members_[k].peer_port);
    }
    const std::string client_url = scheme() + "://127.0.0.1:" + std::to_string(m.client_port);
    const std::string peer_url = "http://127.0.0.1:" + std::to_string(m.peer_port);
    std::vector<std::string> args = {"etcd",
                                     "--name=" + name,
                                     "--data-dir=" + data.string(),
                                     "--listen-client-urls=" + client_url,
                                     "--advertise-client-urls=" + client_url,
                                     "--listen-peer-urls=" + peer_url,
                                     "--initial-advertise-peer-urls=" + peer_url,
                                     "--initial-cluster=" + cluster,
                                     "--initial-cluster-state=" + state,
                                     "--initial-cluster-token=t" + std::to_string(::getpid()),
                                     "--heartbeat-interval=50",
                                     "--election-timeout=500",
                                     "--logger=zap",
                                     "--log-level=error"};
    if (options_.cert_dir) {
      const std::string d = options_.cert_dir->string();
      args.push_back("--cert-file=" + d + "/server.crt");
      args.push_back("--key-file=" + d + "/server.key");
      args.push_back("--trusted-ca-file=" + d + "/ca.crt");
      args.push_back("--client-cert-auth");
    }
    for (const std::string& a : options_.extra_args) args.push_back(a);
    const std::string log = (dir_.path() / (name + ".log")).string();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::setpgid(0, 0);
      // Should the test die without its teardown, the member goes with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("etcd", argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    m.pid = pid;
    return true;
  }

  bool wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (Member& m : members_) {
        if (m.pid > 0 && ::waitpid(m.pid, nullptr, WNOHANG) == m.pid) {
          m.pid = -1;
          return false;  // it exited: most likely a port taken meanwhile
        }
      }
      auto c = varnelle::etcd::Client::connect(client_options());
      if (c) {
        auto r = c->range_prefix("ready-check");
        if (r) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  Options options_;
  TempTree dir_;
  std::vector<Member> members_;
};

/// A forked process running `body` until this is destroyed (SIGKILL, then waited for).
class Child {
 public:
  template <class F>
  explicit Child(F body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      ::_exit(0);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

/// Waits until `done()` holds, up to `limit`; whether it did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace etcd_test
