// One service configured end to end: the vendor's file, the administrator's optional file
// and drop-ins, the environment and --set overrides, under a schema read from a file and
// bound to structs; every problem printed with its line and a caret, and the stack
// reloaded live, each new version checked against the schema before it is taken.
// example-args: --set server.workers=16
// SPDX-License-Identifier: MIT
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>

struct Server {
  std::string host;
  int port = 0;
  int workers = 0;
  std::chrono::seconds keepalive{};
};
struct Config {
  Server server;
};

namespace fs = std::filesystem;
using namespace varnelle;

// A root of our own stands for "/", so that the example runs anywhere; printed without it.
const fs::path root = fs::temp_directory_path() / "varnelle-service-example";
std::string shown(std::string text) {
  for (std::size_t at; (at = text.find(root.string() + "/")) != std::string::npos;)
    text.erase(at, root.string().size() + 1);
  return text;
}
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int main(int argc, char** argv) {
  fs::remove_all(root);
  write(root / "usr/lib/harbour.conf",
        "[DEFAULT]\napp = harbour\n\n[server]\nhost = harbour.example.org\n\n"
        "[database]\nhost = db.internal\nname = harbour\nuser = harbour\n");
  write(root / "etc/harbour.conf.d/50-port.conf", "[server]\nport = 8443\n");

  //! [service]
  // What each option is comes from the schema file; the program only says where it goes.
  Result<Schema, Diagnostics> read = Schema::read_file("examples/app.schema");
  if (!read) {
    for (const Diagnostic& d : read.error()) std::cerr << render_diagnostic(d);
    return 1;
  }
  Schema schema = std::move(*read);
  schema.section("server", &Config::server)
      .bind("host", &Server::host)
      .bind("port", &Server::port)
      .bind("workers", &Server::workers)
      .bind("keepalive", &Server::keepalive);

  std::vector<Override> overrides;  // --set SECTION.OPTION=VALUE, later ones winning
  for (int i = 1; i + 1 < argc; i += 2) {
    CPResult<Override> o = parse_override(argv[i + 1]);
    if (std::string_view(argv[i]) != "--set" || !o) return 2;
    overrides.push_back(std::move(*o));
  }
  std::vector<Source> sources = {
      Source::layer(schema.defaults_layer()),  // lowest: what the schema declares
      Source::file(root / "usr/lib/harbour.conf"),
      Source::optional_file(root / "etc/harbour.conf"),
      Source::dropins("harbour.conf", {root / "etc", root / "usr/lib"}),
      Source::environment("HARBOUR"),  // HARBOUR__SERVER__PORT=... is [server] port
      Source::overrides(std::move(overrides)),
  };

  // No version of the stack is taken, the first one included, unless the schema holds.
  LiveLayersOptions options;
  options.validator = [&](const Layers& candidate, const Layers&) -> std::optional<Text> {
    Text problems;
    for (const Diagnostic& d : validate(schema, candidate)) problems += render_diagnostic(d, candidate);
    return problems.empty() ? std::nullopt : std::optional(problems);
  };
  auto live = LiveLayers::open(std::move(sources), emptyCP(), options);
  if (!live) {
    std::cerr << shown(live.error().message);  // each problem with its line and a caret
    return 1;
  }

  const auto print = [&](const Layers& stack) {
    const Config config = bind<Config>(schema, stack).value();  // the validator checked it
    std::cout << config.server.host << ':' << config.server.port << ", " << config.server.workers
              << " workers, keepalive " << config.server.keepalive.count() << "s\n";
    for (const char* option : {"port", "workers", "keepalive"})
      std::cout << "  " << option << " from " << shown(to_string(stack.origin("server", option)->origin))
                << '\n';
  };
  print(*(*live)->current());

  // The administrator writes a port out of range: the reload is refused with the line at
  // fault, and the service keeps the configuration it runs on.
  write(root / "etc/harbour.conf.d/50-port.conf", "[server]\nport = 99999\n");
  if (Result<bool, LiveError> r = (*live)->reload(); !r) std::cout << shown(r.error().message);
  write(root / "etc/harbour.conf.d/50-port.conf", "[server]\nport = 9443\n");
  if ((*live)->reload().value_or(false)) print(*(*live)->current());
  //! [service]

  fs::remove_all(root);
  return 0;
}
