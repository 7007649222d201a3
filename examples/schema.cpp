// Schemas: two sections of a configuration bound to structs, with every problem of a
// broken file reported at once, each at its line and column.
// SPDX-License-Identifier: MIT
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <varnelle/schema.hpp>

//! [structs]
struct Server {
  std::string host;
  int port = 0;
  int workers = 0;
  bool tls = false;
  std::chrono::seconds keepalive{};
};

struct Database {
  std::string host;
  int port = 0;
  std::string name;
  int pool_size = 0;
  double timeout = 0;
};

struct App {
  Server server;
  Database database;
};
//! [structs]

int main() {
  using namespace varnelle;
  using namespace std::chrono_literals;

  //! [declare]
  // Each option is declared once: its name, the member it fills (which gives its type),
  // and its constraints. The sections' other options are allowed but not bound.
  Schema schema;
  schema.section("server", &App::server)
      .unknown(UnknownOptions::allowed)
      .option("host", &Server::host)
      .required()
      .option("port", &Server::port)
      .range(1, 65535)
      .default_value(8080)
      .option("workers", &Server::workers)
      .range(1, 512)
      .default_value(4)
      .option("tls", &Server::tls)
      .option("keepalive", &Server::keepalive)
      .range(1s, 1h)
      .default_value(30s);
  // In this section an undeclared option is a warning, with the closest declared name.
  schema.section("database", &App::database)
      .unknown(UnknownOptions::warning)
      .option("host", &Database::host)
      .required()
      .option("port", &Database::port)
      .range(1, 65535)
      .default_value(5432)
      .option("name", &Database::name)
      .required()
      .option("pool_size", &Database::pool_size)
      .range(1, 1000)
      .option("timeout", &Database::timeout)
      .range(0.0, 600.0);
  // Sections the schema does not name are allowed too.
  schema.section("*").unknown(UnknownOptions::allowed);
  //! [declare]

  //! [bind]
  CPResult<Document> doc = Document::read_file("examples/app.ini");
  if (!doc) return 1;
  // app.ini uses "%(name)s" references: values are expanded before they are checked.
  Result<App, Diagnostics> app = bind<App>(schema, *doc, ValidateOptions{.interpolation_depth = 10});
  if (!app) {
    for (const Diagnostic& d : app.error()) std::cerr << render_diagnostic(d, *doc);
    return 1;
  }
  std::cout << app->server.host << ':' << app->server.port << ", " << app->server.workers
            << " workers, keepalive " << app->server.keepalive.count()
            << "s\n";  // harbour.example.org:8443, 8 workers, keepalive 30s
  std::cout << app->database.name << " on " << app->database.host << ", pool of " << app->database.pool_size
            << '\n';  // harbour on db.internal, pool of 20
  //! [bind]

  //! [every-problem]
  // A broken file gets every problem at once, not only the first.
  const Document broken = Document::parse(
                              "[server]\n"
                              "port = 70000\n"
                              "workers = four\n"
                              "[database]\n"
                              "host = db\n"
                              "nmae = orders\n",
                              "broken.ini")
                              .value();
  Result<App, Diagnostics> failed = bind<App>(schema, broken);
  for (const Diagnostic& d : failed.error()) std::cout << to_string(d) << '\n';
  // broken.ini:1:1: error: section "server" lacks its required option "host" [missing-required]
  // broken.ini:2:8: error: option "port": "70000" is out of range 1..65535 [out-of-range]
  // broken.ini:3:11: error: option "workers": "four" is not an integer [bad-type]
  // broken.ini:4:1: error: section "database" lacks its required option "name" [missing-required]
  // broken.ini:6:1: warning: option "nmae" is not declared in section "database" [unknown-option]
  //   note: did you mean "name"?
  //! [every-problem]
  return 0;
}
