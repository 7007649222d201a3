// Layered configuration the systemd way: a vendor file, the administrator's file, drop-in
// directories, the environment and the command line, and where every value comes from.
// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <varnelle/layers.hpp>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main() {
  // A root of our own stands for "/", so that the example runs anywhere.
  const fs::path root = fs::temp_directory_path() / "varnelle-layers-example";
  fs::remove_all(root);
  write(root / "usr/lib/app.conf", "[DEFAULT]\nlog_level = info\n\n[server]\nport = 80\nworkers = 2\n");
  write(root / "etc/app.conf", "[server]\nport = 8080\n");
  write(root / "usr/lib/app.conf.d/50-tls.conf", "[tls]\nenabled = no\n");
  write(root / "etc/app.conf.d/50-tls.conf", "[tls]\nenabled = yes\ncert = /etc/ssl/app.pem\n");
  write(root / "usr/lib/app.conf.d/60-debug.conf", "[DEFAULT]\nlog_level = debug\n");
  fs::create_symlink("/dev/null", root / "etc/app.conf.d/60-debug.conf");

  //! [build]
  using namespace varnelle;
  const Result<Layers, CPErrorInfo> layers = Layers::build({
      Source::file(root / "usr/lib/app.conf"),        // the vendor's defaults
      Source::optional_file(root / "etc/app.conf"),   // the administrator's, if any
      Source::optional_file(root / "home/app.conf"),  // a user's: missing, skipped
      // BASE.d of each directory, highest priority first: /etc's 50-tls.conf masks
      // /usr/lib's, and /etc's link to /dev/null masks 60-debug.conf.
      Source::dropins("app.conf", {root / "etc", root / "usr/lib"}),
      // APP__SERVER__WORKERS is [server] workers.
      Source::environment("APP", std::vector<std::pair<Text, Text>>{{"APP__SERVER__WORKERS", "8"}}),
      Source::overrides({parse_override("server.port=9000").value()}),  // as from -o
  });
  if (!layers) {
    std::cerr << render_diagnostic(layers.error());  // a file's parse error with its line
    return 1;
  }
  //! [build]

  // Positions name the files as given; show them from the root.
  const auto shown = [&](std::string where) {
    const std::string prefix = root.string() + "/";
    if (where.starts_with(prefix)) where.erase(0, prefix.size());
    return where;
  };

  //! [origin]
  for (const auto& [section, option] :
       {std::pair{"server", "port"}, {"server", "workers"}, {"server", "log_level"}, {"tls", "enabled"}}) {
    const std::optional<ValueOrigin> o = layers->origin(section, option);
    std::cout << section << "." << option << " = " << o->value << "  (" << o->kind_name << " "
              << shown(o->where) << (o->via_default ? ", through DEFAULT" : "") << ")\n";
  }
  std::cout << "every definition of server.port, lowest first:\n";
  for (const ValueOrigin& d : layers->definitions("server", "port"))
    std::cout << (d.winner ? "  * " : "    ") << shown(d.where) << "  " << d.value << "\n";
  for (const LayerNote& note : layers->skipped()) std::cout << "skipped: " << shown(note.message) << "\n";
  //! [origin]

  //! [edit]
  // An edit goes to one file layer; the caller writes its new text back.
  const std::string etc = (root / "etc/app.conf").string();
  const Layers edited = layers->set(etc, "server", "port", "8443").value();
  std::cout << "etc/app.conf now reads:\n" << *edited.layers()[*edited.find(etc)].text();
  std::cout << "server.port is still " << get(edited.parser(), "server", "port").value()
            << ": the command line wins\n";
  //! [edit]

  fs::remove_all(root);
  return 0;
}
