// `varnelle push`, and get and json reading a prefix, against a real etcd member.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "etcd_fixture.hpp"

#ifndef VARNELLE_TOOL
#error "VARNELLE_TOOL must name the varnelle binary"
#endif

namespace {

using etcd_test::Cluster;

// A status of -1 means the tool did not exit by itself, for example because a signal ended it.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A started `varnelle ARGS...` whose standard input is written by feed() and whose
// output wait() collects.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args, std::vector<std::string> env = {},
                std::string program = VARNELLE_TOOL) {
    int in[2], out[2], err[2];
    // Close-on-exec, so that a later Tool's child does not hold this one's pipes open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      for (std::string& e : env) ::putenv(e.data());
      std::vector<char*> argv{program.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Tool() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // Closing the pipe is what tells the child its input is complete, so the whole input must come
  // in one call. Empty text gives an immediate end of file.
  void feed(std::string_view text) {
    if (!text.empty()) (void)!::write(in_, text.data(), text.size());
    ::close(in_);
    in_ = -1;
  }
  ToolRun wait() {
    // Without this, a child that reads standard input would wait forever for its end, and drain()
    // would wait for the child.
    if (in_ >= 0) feed({});
    ToolRun r;
    // Output is read before waitpid because a child that fills a pipe blocks until someone reads
    // it, and so would never exit.
    r.out = drain(out_);
    r.err = drain(err_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a process id that has been reaped and may be in use
    // again.
    waited_ = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  // Takes the descriptor by reference so that it becomes -1 here and the destructor does not close
  // it a second time.
  static std::string drain(int& fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    fd = -1;
    return text;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
};

ToolRun tool(std::vector<std::string> args, std::string_view input = {}) {
  Tool t(std::move(args));
  t.feed(input);
  return t.wait();
}

TEST(EtcdCli, PushThenReadBack) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const std::string etcd = "--etcd=" + cluster->endpoint_list();
  const std::string text = "[web]\nport = 80\nhost = a/b\n[50%/off]\nx = 1\n";

  ToolRun dry = tool({"push", etcd, "--prefix=/app", "--dry-run", "-"}, text);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "+ [50%/off]\n+ [50%/off] x = \"1\"\n+ [web]\n+ [web] host = \"a/b\"\n+ [web] port = \"80\"\n");
  EXPECT_EQ(tool({"get", etcd, "--prefix=/app", "web", "port"}).status, 1);  // nothing written

  ToolRun pushed = tool({"push", etcd, "--prefix=/app", "-"}, text);
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "");
  ToolRun got = tool({"get", etcd, "--prefix=/app", "--show-origin", "50%/off", "x"});
  EXPECT_EQ(got.status, 0) << got.err;
  // A new prefix is versioned: the key is under the version's directory.
  EXPECT_TRUE(got.out.starts_with("etcd:/app/.versions/")) << got.out;
  EXPECT_NE(got.out.find("/50%25%2Foff/x@"), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with("\t1\n")) << got.out;

  ToolRun changed = tool({"push", etcd, "--prefix=/app", "--diff", "-"}, "[web]\nport = 81\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out,
            "- [50%/off] x = \"1\"\n- [50%/off]\n- [web] host = \"a/b\"\n~ [web] port: \"80\" -> \"81\"\n");
  ToolRun json = tool({"json", etcd, "--prefix=/app"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"web\": {\n    \"port\": \"81\"\n  }\n}\n");

  // What etcd cannot be asked, and a member that is not there.
  EXPECT_EQ(tool({"get", etcd, "web", "port"}).status, 2);
  ToolRun down = tool({"get", "--etcd=http://127.0.0.1:1", "--prefix=/app", "web", "port"});
  EXPECT_EQ(down.status, 4);
  EXPECT_TRUE(down.err.starts_with("varnelle: etcd:/app: no etcd member answered: http://127.0.0.1:1: "))
      << down.err;
}

// varnelle runs varnelle-etcd from its own directory for push and the etcd flags; a
// varnelle installed alone says that it is missing, with the usage status, and does the
// rest without it. Nothing here reaches a server.
TEST(EtcdCli, TheEtcdSideIsFoundBesideTheToolOnly) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varnelle-alone-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path alone = dir / "varnelle";
  std::filesystem::copy_file(VARNELLE_TOOL, alone, std::filesystem::copy_options::overwrite_existing);
  // A varnelle-etcd on PATH is never the one run.
  const std::string path = "PATH=" + std::filesystem::path(VARNELLE_TOOL).parent_path().string();
  const std::string ini = (dir / "a.ini").string();
  std::ofstream(ini) << "[web]\nport = 80\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"push", "--etcd=http://127.0.0.1:1", "--prefix=/app", ini},
           {"get", "--etcd=http://127.0.0.1:1", "--prefix=/app", "web", "port"},
           {"get", "-f", ini, "--prefix=/app", "web", "port"},
       }) {
    Tool t(args, {path}, alone.string());
    const ToolRun r = t.wait();
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.err, "varnelle: the etcd commands and flags need " + (dir / "varnelle-etcd").string() +
                         ", which is not installed (install varnelle with etcd support)\n")
        << r.err;
  }
  Tool plain({"get", ini, "web", "port"}, {path}, alone.string());
  const ToolRun got = plain.wait();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "80\n");
  Tool help({"push", "--help"}, {path}, alone.string());
  EXPECT_EQ(help.wait().status, 0);
  // Beside the built tool, the same commands reach etcd's side (which finds no member).
  EXPECT_EQ(tool({"get", "--etcd=http://127.0.0.1:1", "--prefix=/app", "web", "port"}).status, 4);
  std::filesystem::remove_all(dir);
}

TEST(EtcdCli, TimeoutAndPlaintextFlags) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string err_part;
  };
  const std::string off_loopback = "--etcd=http://192.0.2.1:2379";
  for (const Case& c : {
           Case{
               {off_loopback, "--user=app"},
               2,
               "varnelle get: --etcd: endpoint 1 'http://192.0.2.1:2379' is plain http: with a user, the "
               "password and every token would cross the network in clear; use https://, or allow plain http "
               "with --insecure-plaintext\n"},
           Case{{off_loopback, "--user=app", "--insecure-plaintext", "--etcd-timeout=200ms"},
                4,
                "no etcd member answered: http://192.0.2.1:2379: "},
           Case{{off_loopback, "--etcd-timeout=2x"}, 2, "--etcd-timeout '2x' is no duration"},
           Case{{off_loopback, "--etcd-watch-quiet=0s"}, 2, "--etcd-watch-quiet '0s' is no duration"},
           Case{{"--etcd=http://127.0.0.1:1", "--user=app", "--etcd-timeout=1s", "--etcd-watch-quiet=3000"},
                4,
                "no etcd member answered: http://127.0.0.1:1: "},
       }) {
    std::vector<std::string> args{"get"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--prefix=/app", "web", "port"});
    Tool t(args, {"VARNELLE_ETCD_PASSWORD=pw-S3cret"});
    const ToolRun r = t.wait();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pw-S3cret"), std::string::npos) << r.err;
  }
}

TEST(EtcdCli, APrefixIsALayerOfTheStack) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const std::string etcd = "--etcd=" + cluster->endpoint_list();
  ASSERT_EQ(tool({"push", etcd, "--prefix=/fleet", "--layout=keys", "-"}, "[web]\nport = 8080\n").status, 0);
  etcd_test::TempTree dir;
  const std::string local = (dir.path() / "local.ini").string();
  std::ofstream(local) << "[web]\nport = 80\nhost = local\n";
  // Above the files, below the command line.
  ToolRun listed =
      tool({"list", "--show-origin", "-f", local, etcd, "--prefix=/fleet", "-o", "web.host=arg"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "arg:1\tweb.host=arg\netcd:/fleet/web/port@2\tweb.port=8080\n");
  ToolRun explained = tool({"explain", "-f", local, etcd, "--prefix=/fleet", "web", "port"});
  EXPECT_EQ(explained.out, "  " + local + ":2:8\tweb.port=80\n* etcd:/fleet/web/port@2\tweb.port=8080\n");
  ToolRun edit = tool({"set", etcd, "--prefix=/fleet", "web", "port", "1"});
  EXPECT_EQ(edit.status, 2);
  EXPECT_NE(edit.err.find("needs --layer FILE"), std::string::npos) << edit.err;
  // A FILE beside the prefix is the stack's bottom layer, not "too many operands"; diff
  // compares its sides in the order written.
  ToolRun beside = tool({"get", "--show-origin", local, etcd, "--prefix=/fleet", "web", "host"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.out, local + ":3:8\tlocal\n");
  for (const bool prefix_first : {true, false}) {
    const std::vector<std::string> args =
        prefix_first ? std::vector<std::string>{"diff", etcd, "--prefix=/fleet", local}
                     : std::vector<std::string>{"diff", local, etcd, "--prefix=/fleet"};
    ToolRun changes = tool(args);
    EXPECT_EQ(changes.status, 1) << changes.err;
    EXPECT_EQ(changes.out, prefix_first ? "+ [web] host = \"local\"\n~ [web] port: \"8080\" -> \"80\"\n"
                                        : "- [web] host = \"local\"\n~ [web] port: \"80\" -> \"8080\"\n");
  }
}

TEST(EtcdCli, RacingPushesNeverInterleaveAndTheLoserSaysSo) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const std::string etcd = "--etcd=" + cluster->endpoint_list();
  const std::vector<std::string> texts = {"[s]\na = 1\nb = 1\n[only_a]\nx = 1\n", "[s]\na = 2\nc = 2\n"};
  int conflicts = 0;
  for (int round = 0; round < 20 && !(conflicts >= 3 && round >= 5); ++round) {
    // The older layout (which the racing pushes then keep): one guarded transaction each.
    ASSERT_EQ(tool({"push", etcd, "--prefix=/race", "--layout=keys", "-"},
                   "[start]\nround = " + std::to_string(round) + "\n")
                  .status,
              0);
    // Six pushes of the two files; each waits for its file on a pipe, fed once all have
    // started, so that they read etcd at about the same moment.
    std::vector<std::unique_ptr<Tool>> pushes;
    for (int i = 0; i < 6; ++i)
      pushes.push_back(std::make_unique<Tool>(std::vector<std::string>{"push", etcd, "--prefix=/race", "-"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 6; ++i)
      pushes[static_cast<std::size_t>(i)]->feed(texts[static_cast<std::size_t>(i % 2)]);
    int winners = 0;
    for (auto& p : pushes) {
      const ToolRun r = p->wait();
      if (r.status == 0) {
        ++winners;
        continue;
      }
      ASSERT_EQ(r.status, 4) << r.err;
      EXPECT_NE(r.err.find("changed after revision"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
      ++conflicts;
    }
    ASSERT_GE(winners, 1);
    // Whatever the order, the prefix holds exactly one of the two files.
    ToolRun now = tool({"json", etcd, "--prefix=/race"});
    ASSERT_EQ(now.status, 0);
    ToolRun a = tool({"json", "-"}, texts[0]);
    ToolRun b = tool({"json", "-"}, texts[1]);
    EXPECT_TRUE(now.out == a.out || now.out == b.out) << now.out;
  }
  EXPECT_GE(conflicts, 1) << "no two pushes ever overlapped";
}

}  // namespace

TEST(EtcdCli, VersionsHistoryRollbackSchemaAndStackedPrefixes) {
  SKIP_WITHOUT_ETCD();
  Cluster::Options three;
  three.members = 3;
  auto cluster = Cluster::start(three);
  ASSERT_TRUE(cluster) << "etcd did not start";
  const std::string etcd = "--etcd=" + cluster->endpoint_list();
  etcd_test::TempTree dir;
  const std::string schema = (dir.path() / "web.schema").string();
  std::ofstream(schema) << "[web]\nhost = text, required\nport = integer 1..65535\n";

  // A file that fails the schema: the diagnostics check prints, status 3, nothing written.
  ToolRun refused = tool({"push", etcd, "--prefix=/v", "--layout=versions", "--schema=" + schema, "-"},
                         "[web]\nport = 99999\n");
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_NE(refused.err.find("error:"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing was pushed"), std::string::npos) << refused.err;
  EXPECT_EQ(tool({"history", etcd, "--prefix=/v"}).out, "");

  for (const char* port : {"81", "82", "83"}) {
    ToolRun pushed =
        tool({"push", etcd, "--prefix=/v", "--layout=versions", "--keep=2", "--schema=" + schema, "-"},
             std::string("[web]\nhost = h\nport = ") + port + "\n");
    ASSERT_EQ(pushed.status, 0) << pushed.err;
  }
  ToolRun listed = tool({"history", etcd, "--prefix=/v"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(listed.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2u) << listed.out;  // --keep=2
  EXPECT_TRUE(lines[0].starts_with("2\t")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("3*\t")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\t+0 -0 ~1 ([web] port)")) << lines[1];

  EXPECT_EQ(tool({"get", etcd, "--prefix=/v", "web", "port"}).out, "83\n");
  EXPECT_EQ(tool({"get", etcd, "--prefix=/v", "--version=2", "web", "port"}).out, "82\n");
  // The revision that made version 2 current shows it too.
  const std::string rev2 = lines[0].substr(2, lines[0].find('\t', 2) - 2);
  EXPECT_EQ(tool({"get", etcd, "--prefix=/v", "--rev=" + rev2, "web", "port"}).out, "82\n");
  ToolRun gone = tool({"get", etcd, "--prefix=/v", "--version=1", "web", "port"});
  EXPECT_EQ(gone.status, 4);
  EXPECT_NE(gone.err.find("keeps no version 1"), std::string::npos) << gone.err;

  ToolRun back = tool({"rollback", etcd, "--prefix=/v", "--diff", "2"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "~ [web] port: \"83\" -> \"82\"\n");
  EXPECT_EQ(tool({"get", etcd, "--prefix=/v", "web", "port"}).out, "82\n");
  EXPECT_EQ(tool({"rollback", etcd, "--prefix=/v", "1"}).status, 3);
  // Once versioned, a push stays so without the flag.
  ASSERT_EQ(tool({"push", etcd, "--prefix=/v", "-"}, "[web]\nhost = h\nport = 84\n").status, 0);
  EXPECT_TRUE(tool({"history", etcd, "--prefix=/v"}).out.find("\n5*\t") != std::string::npos);

  // A host's prefix nested under the fleet's, stacked over it; a foreign key only warns.
  ASSERT_EQ(
      tool({"push", etcd, "--prefix=/v/hosts/h1", "--layout=versions", "-"}, "[web]\nport = 9000\n").status,
      0);
  ToolRun stacked = tool({"json", etcd, "--prefix=/v", "--prefix=/v/hosts/h1"});
  EXPECT_EQ(stacked.status, 0) << stacked.err;
  EXPECT_EQ(stacked.out, "{\n  \"web\": {\n    \"host\": \"h\",\n    \"port\": \"9000\"\n  }\n}\n");
  ASSERT_EQ(tool({"push", etcd, "--prefix=/k", "--layout=keys", "-"}, "[web]\nport = 1\n").status, 0);
  ASSERT_TRUE(cluster->client().put("/k/hosts/h1/web/port", "2"));
  ToolRun foreign = tool({"get", etcd, "--prefix=/k", "web", "port"});
  EXPECT_EQ(foreign.status, 0) << foreign.err;
  EXPECT_EQ(foreign.out, "1\n");
  EXPECT_NE(foreign.err.find("/k/hosts/h1/web/port"), std::string::npos) << foreign.err;
  // A push of the older layout leaves such a key alone.
  ASSERT_EQ(tool({"push", etcd, "--prefix=/k", "--layout=keys", "-"}, "[web]\nport = 3\n").status, 0);
  EXPECT_EQ(cluster->client().range_prefix("/k/hosts/").value().kvs.size(), 1u);
  // The one-command migration of the older layout.
  ASSERT_EQ(tool({"push", etcd, "--prefix=/k", "--layout=versions", "-"}, "[web]\nport = 3\n").status, 0);
  EXPECT_TRUE(tool({"history", etcd, "--prefix=/k"}).out.starts_with("1*\t"));
  EXPECT_EQ(tool({"get", etcd, "--prefix=/k", "web", "port"}).out, "3\n");
  EXPECT_TRUE(cluster->client().range_prefix("/k/web/").value().kvs.empty());
  EXPECT_EQ(cluster->client().range_prefix("/k/hosts/").value().kvs.size(), 1u);
}

// Which layout a push writes: a new prefix (or one of foreign keys only) is versioned, so a
// first push of more options than one transaction holds succeeds by default; a prefix of
// the older layout stays in it until --layout=versions; --layout=keys is refused over
// versions.
TEST(EtcdCli, APushChoosesTheLayoutOfThePrefix) {
  SKIP_WITHOUT_ETCD();
  auto cluster = Cluster::start({});
  ASSERT_TRUE(cluster) << "etcd did not start";
  const std::string etcd = "--etcd=" + cluster->endpoint_list();
  const varnelle::etcd::Client client = cluster->client();
  std::string big = "[s]\n";
  for (int i = 0; i < 300; ++i) big += "o" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  ASSERT_TRUE(client.put("/foreign/hosts/h1/web/port", "1"));
  ASSERT_EQ(tool({"push", etcd, "--prefix=/old", "--layout=keys", "-"}, "[web]\nport = 1\n").status, 0);

  struct Case {
    const char* prefix;
    const char* layout;  // "" for none
    bool versioned;      // what the prefix then is
  };
  for (const Case& c : {Case{"/new", "", true}, Case{"/foreign", "", true}, Case{"/old", "", false},
                        Case{"/forced", "--layout=keys", false}, Case{"/old", "--layout=versions", true},
                        Case{"/old", "", true}}) {
    std::vector<std::string> args{"push", etcd, std::string("--prefix=") + c.prefix};
    if (*c.layout) args.push_back(c.layout);
    args.push_back("-");
    ToolRun pushed = tool(args, big);
    EXPECT_EQ(pushed.status, c.versioned ? 0 : 4) << c.prefix << " " << c.layout << ": " << pushed.err;
    const varnelle::etcd::RangeResult head = client.range_prefix(std::string(c.prefix) + "/.head").value();
    EXPECT_EQ(head.kvs.size(), c.versioned ? 1u : 0u) << c.prefix << " " << c.layout;
    if (!c.versioned) {
      // 300 option keys and the marker do not fit one transaction of the default cluster.
      EXPECT_NE(pushed.err.find("too many operations"), std::string::npos) << pushed.err;
      continue;
    }
    EXPECT_EQ(tool({"get", etcd, std::string("--prefix=") + c.prefix, "s", "o299"}).out, "299\n");
  }
  // The nested prefix's key is not the push's to delete.
  EXPECT_EQ(client.range_prefix("/foreign/hosts/").value().kvs.size(), 1u);
  ToolRun refused = tool({"push", etcd, "--prefix=/new", "--layout=keys", "-"}, "[web]\nport = 2\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("holds versions"), std::string::npos) << refused.err;
}
