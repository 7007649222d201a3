// A schema read from a file, bound to structs, over a stack whose lowest layer is the
// schema's own defaults, so that origins name them.
// SPDX-License-Identifier: MIT
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>

struct Server {
  std::string host;
  int port = 0;
  int workers = 0;
  std::chrono::seconds keepalive{};
};

struct App {
  Server server;
};

int main() {
  using namespace varnelle;

  //! [bind-file]
  // The declarations come from the schema file; the program says only which member each
  // declared option fills. A member that cannot hold its option's type is a problem of
  // the schema, which binding reports instead of reading anything.
  Result<Schema, Diagnostics> read = Schema::read_file("examples/app.schema");
  if (!read) return 1;
  Schema schema = std::move(*read);
  schema.section("server", &App::server)
      .bind("host", &Server::host)
      .bind("port", &Server::port)
      .bind("workers", &Server::workers)
      .bind("keepalive", &Server::keepalive);

  // The schema's defaults as the lowest layer, then the file, then an override.
  CPResult<Layers> stack = Layers::build({
      Source::layer(schema.defaults_layer()),
      Source::file("examples/app.ini"),
      Source::overrides({Override{"server", "workers", "16", ""}}),
  });
  if (!stack) return 1;
  Result<App, Diagnostics> app = bind<App>(schema, *stack, ValidateOptions{.interpolation_depth = 10});
  if (!app) {
    for (const Diagnostic& d : app.error()) std::cerr << to_string(d) << '\n';
    return 1;
  }
  std::cout << app->server.host << ':' << app->server.port << ", " << app->server.workers
            << " workers, keepalive " << app->server.keepalive.count() << "s\n";
  for (const char* option : {"port", "workers", "keepalive"}) {
    const std::optional<ValueOrigin> origin = stack->origin("server", option);
    std::cout << option << " from " << origin->where << '\n';  // keepalive from default
  }
  //! [bind-file]
  return 0;
}
