// Editing a commented file in place: set, add and remove options, keep everything else.
// Run from the repository's root: build/dev/examples/edit
// SPDX-License-Identifier: MIT
#include <filesystem>
#include <iostream>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;

  //! [edit]
  // A Document keeps the text byte for byte beside what it means.
  CPResult<Document> doc = Document::parse(
      "# harbour's server settings\n"
      "[server]\n"
      "; the public name\n"
      "host = harbour.example.org\n"
      "Port: 8443\n"
      "\n"
      "# the database the application writes to\n"
      "[database]\n"
      "host=db.internal\n"
      "timeout=2.5\n");
  if (!doc) {
    std::cerr << doc.error() << '\n';
    return 1;
  }

  // Each edit returns a new document; only the lines of what it edits change. An existing
  // option keeps its spelling and separator; a new one goes after the last option of its
  // section, in that section's style.
  CPResult<Document> edited =
      doc->set("server", "port", "9443")
          .and_then([](const Document& d) { return d.set("server", "workers", "8"); })
          .and_then([](const Document& d) { return d.remove_option("database", "timeout"); })
          .and_then([](const Document& d) { return d.add_section("metrics"); })
          .and_then([](const Document& d) { return d.set("metrics", "path", "/metrics"); });
  if (!edited) {
    std::cerr << edited.error() << '\n';
    return 1;
  }
  std::cout << edited->text();
  // # harbour's server settings
  // [server]
  // ; the public name
  // host = harbour.example.org
  // Port: 9443
  // workers: 8
  //
  // # the database the application writes to
  // [database]
  // host=db.internal
  //
  // [metrics]
  // path = /metrics

  // What the text means is always what the same edits on a parser give.
  std::cout << get(edited->parser(), "server", "PORT").value() << '\n';  // 9443

  // Where each value comes from: the line of the definition that loading keeps.
  std::cout << to_string(edited->origin("server", "workers").value()) << '\n';  // (string):6:1

  // What the text cannot carry is refused, and nothing changes.
  CPResult<Document> refused = edited->set("server", "motd", "line one\n# not a comment");
  std::cout << refused.error() << '\n';
  // Document::set (server/motd): OtherProblem "cannot write the value: line 2 of the value
  // starts with a comment character"
  //! [edit]

  // Files read the same way, and name their path in positions.
  try {
    CPResult<Document> app = Document::read_file("examples/app.ini");
    if (app) {
      Document tuned = app->set("server", "workers", "16").value();
      std::cout << to_string(tuned.origin("server", "workers").value()) << '\n';  // examples/app.ini:21:1
    }
  } catch (const std::filesystem::filesystem_error& e) {
    std::cerr << e.what() << '\n';
  }
}
