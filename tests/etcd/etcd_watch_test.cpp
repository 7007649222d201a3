// `varnelle watch` over an etcd prefix on real members: --once with its health figures,
// --noop, and an agent that renders and reloads through a leader's death.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "etcd_fixture.hpp"

#ifndef VARNELLE_TOOL
#error "VARNELLE_TOOL must name the varnelle binary"
#endif

namespace {

using etcd_test::Cluster;
using etcd_test::eventually;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `varnelle ARGS...` started in `dir`, standard input from /dev/null, its output in
// dir/out and dir/err; killed (SIGKILL) if never waited for.
class Agent {
 public:
  Agent(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::string program = VARNELLE_TOOL;
      std::vector<char*> argv{program.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void signal(int s) const { ::kill(pid_, s); }
  // The exit status (-1 when killed by a signal).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] std::string err() const { return read_file(dir_ / "err"); }
  [[nodiscard]] std::string out() const { return read_file(dir_ / "out"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Runs `varnelle ARGS...` to its end: its exit status, with its output in dir/out, dir/err.
int run(const fs::path& dir, std::vector<std::string> args) {
  return Agent(dir, std::move(args)).wait();
}

// The status file, or null when it cannot be read as JSON (being absent).
nlohmann::json status_of(const fs::path& file) {
  return nlohmann::json::parse(read_file(file), nullptr, false);
}

// Pushes `text` as /fleet's configuration, retrying while the cluster elects a leader.
bool push(const fs::path& dir, const std::string& etcd, const std::string& text) {
  std::ofstream(dir / "pushed.ini", std::ios::binary) << text;
  return eventually(
      [&] {
        return run(dir, {"push", etcd, "--prefix=/fleet", "pushed.ini"}) == 0;
      },
      std::chrono::seconds(20));
}

TEST(EtcdWatch, OnceRendersThePrefixOverAFileWithItsHealth) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start(Cluster::Options{1, std::nullopt, {}});
  ASSERT_TRUE(cluster) << "etcd did not start";
  etcd_test::TempTree tree;
  const fs::path dir = tree.path();
  const std::string etcd = "--etcd=" + cluster->endpoint_list();
  ASSERT_TRUE(push(dir, etcd, "[web]\nport = 8080\n"));
  std::ofstream(dir / "base.ini") << "[web]\nhost = local\nport = 80\n";
  const std::vector<std::string> stack = {"-f", "base.ini", etcd, "--prefix=/fleet"};
  auto watch = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), stack.begin(), stack.end());
    args.insert(args.end(), more.begin(), more.end());
    return run(dir, args);
  };

  ASSERT_EQ(watch({"--render=out.ini", "--once", "--status-file=status.json"}), 1) << read_file(dir / "err");
  std::vector<std::string> dump = {"dump"};
  dump.insert(dump.end(), stack.begin(), stack.end());
  ASSERT_EQ(run(dir, dump), 0);
  EXPECT_EQ(read_file(dir / "out.ini"), read_file(dir / "out"));
  EXPECT_NE(read_file(dir / "out.ini").find("port: 8080"), std::string::npos) << read_file(dir / "out.ini");

  const nlohmann::json health = status_of(dir / "status.json");
  ASSERT_TRUE(health.is_object()) << read_file(dir / "status.json");
  EXPECT_EQ(health["state"], "ok");
  EXPECT_EQ(health["member"], cluster->endpoint(0));
  EXPECT_TRUE(health["last_contact"].is_string());
  EXPECT_GT(health["revision"].get<std::int64_t>(), 0);
  EXPECT_GE(health["lag"].get<std::int64_t>(), 0);
  EXPECT_EQ(health["installed_revision"], health["revision"]);
  EXPECT_EQ(health["renders"], 1);
  EXPECT_EQ(health["errors"], 0);

  EXPECT_EQ(watch({"--render=out.ini", "--once"}), 0) << "nothing changed";
  ASSERT_TRUE(push(dir, etcd, "[web]\nport = 8081\n"));
  EXPECT_EQ(watch({"--render=out.ini", "--once", "--noop", "--reload-cmd=touch reloaded"}), 1);
  EXPECT_EQ(read_file(dir / "out"), "~ [web] port: \"8080\" -> \"8081\"\n");
  EXPECT_NE(read_file(dir / "out.ini").find("port: 8080"), std::string::npos) << "--noop wrote nothing";
  EXPECT_FALSE(fs::exists(dir / "reloaded"));

  // A member that is not there: nothing is written, the status says why.
  EXPECT_EQ(
      run(dir, {"watch", "--etcd=http://127.0.0.1:1", "--prefix=/fleet", "--render=down.ini", "--once"}), 4);
  EXPECT_FALSE(fs::exists(dir / "down.ini"));
  EXPECT_NE(read_file(dir / "err").find("no etcd member answered"), std::string::npos)
      << read_file(dir / "err");
}

TEST(EtcdWatch, RendersAndReloadsThroughALeadersDeath) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start(Cluster::Options{3, std::nullopt, {}});
  ASSERT_TRUE(cluster) << "etcd did not start";
  etcd_test::TempTree tree;
  const fs::path dir = tree.path();
  const std::string etcd = "--etcd=" + cluster->endpoint_list();
  ASSERT_TRUE(push(dir, etcd, "[web]\nport = 8080\n"));

  // The reload is a real program that reads what was installed.
  Agent agent(dir, {"watch", etcd, "--prefix=/fleet", "--render=web.ini", "--status-file=status.json",
                    "--check-cmd=grep -q port {}", "--reload-cmd=sh -c 'cat web.ini >>reloads.log'"});
  const auto reloads = [&] {  // each reload copies what it found installed
    const std::string log = read_file(dir / "reloads.log");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("[web]", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return reloads() >= 1; })) << agent.err();
  EXPECT_EQ(read_file(dir / "web.ini"), "[web]\nport: 8080\n\n");

  const int leader = cluster->leader();
  ASSERT_GE(leader, 0);
  cluster->kill(leader);
  ASSERT_TRUE(push(dir, etcd, "[web]\nport = 8081\n"));
  ASSERT_TRUE(eventually([&] { return read_file(dir / "web.ini").find("8081") != std::string::npos; },
                         std::chrono::seconds(30)))
      << agent.err();
  ASSERT_TRUE(eventually([&] { return reloads() >= 2; })) << agent.err();
  EXPECT_EQ(read_file(dir / "reloads.log"), "[web]\nport: 8080\n\n[web]\nport: 8081\n\n");

  // The health catches up with the new leader: a live member, the installed revision.
  ASSERT_TRUE(eventually(
      [&] {
        const nlohmann::json h = status_of(dir / "status.json");
        return h.is_object() && h["state"] == "ok" && h["member"].is_string() &&
               h["member"] != cluster->endpoint(leader) && h["reloads"] == 2 &&
               h["installed_revision"] == h["revision"];
      },
      std::chrono::seconds(15)))
      << read_file(dir / "status.json");

  agent.signal(SIGUSR1);
  ASSERT_TRUE(eventually([&] {
    return agent.err().find("varnelle watch: state=ok member=http") != std::string::npos;
  })) << agent.err();

  // With every member gone the health says so, the installed file stays, and SIGTERM
  // still ends the agent at once.
  for (int i = 0; i < cluster->size(); ++i) cluster->kill(i);
  ASSERT_TRUE(eventually([&] { return status_of(dir / "status.json")["state"] == "disconnected"; },
                         std::chrono::seconds(15)))
      << read_file(dir / "status.json");
  EXPECT_EQ(read_file(dir / "web.ini"), "[web]\nport: 8081\n\n");
  const auto asked = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "a hang guard";
  EXPECT_EQ(status_of(dir / "status.json")["state"], "stopped");
  EXPECT_EQ(agent.out(), "");
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".vn-"), std::string::npos) << entry.path();
}

}  // namespace
