// The README's tour, as a program: reading, lookup, editing, errors, chaining, documents.
// SPDX-License-Identifier: MIT
#include <filesystem>
#include <iostream>

#include <varnelle/monadic.hpp>
#include <varnelle/varnelle.hpp>

int main() {
  // Reading: a text, a file or a stream merges over a parser you already have.
  const char* text =
      "[DEFAULT]\n"
      "base = /srv\n"
      "\n"
      "[server]\n"
      "Host = example.org\n"
      "port: 8080\n"
      "data = %(base)s/data\n"
      "motd = first line\n"
      "    second line\n";
  //! [read]
  using namespace varnelle;
  CPResult<ConfigParser> loaded = readstring(emptyCP(), text);
  if (!loaded) {
    std::cerr << render_diagnostic(loaded.error(), text);  // FILE:LINE:COLUMN: error: ..., the line, a caret
    return 1;
  }
  const ConfigParser& cp = *loaded;
  //! [read]

  // Lookup: option names go through optionxform (lower-casing), sections fall back to
  // "DEFAULT", and typed reads parse the whole value.
  //! [lookup]
  std::cout << get(cp, "server", "HOST").value() << '\n';           // example.org
  std::cout << get<int>(cp, "server", "port").value() + 1 << '\n';  // 8081
  std::cout << get(cp, "server", "base").value() << '\n';           // /srv, from DEFAULT

  // Absent and malformed are different errors; value_or ignores both on purpose.
  CPResult<int> bad = get<int>(cp, "server", "host");
  std::cout << bad.error() << '\n';  // genericget: ParseError "couldn't parse value ..."
  std::cout << get<int>(cp, "server", "workers").value_or(4) << '\n';
  //! [lookup]

  // Interpolation: make it the parser's accessor, with a depth limit.
  //! [interpolation]
  ConfigParser expanding = cp;
  expanding.accessfunc = interpolatingAccess(10);
  std::cout << get(expanding, "server", "data").value() << '\n';  // /srv/data
  //! [interpolation]

  // Editing returns a new parser; cp itself never changes.
  //! [edit]
  CPResult<ConfigParser> edited = set(cp, "server", "port", "9090");
  std::cout << get(cp, "server", "port").value() << " -> " << get(*edited, "server", "port").value() << '\n';
  //! [edit]

  // A file: a parse error is a value, a file that cannot be read is an exception.
  //! [file]
  try {
    CPResult<ConfigParser> app = readfile(emptyCP(), "examples/app.ini");
    if (app) {
      std::cout << sections(*app).size() << " sections in examples/app.ini\n";
    } else {
      std::cerr << render_diagnostic(app.error());  // examples/app.ini:LINE:COLUMN: error: ...
    }
  } catch (const std::filesystem::filesystem_error& e) {
    std::cerr << e.what() << '\n';
  }
  //! [file]

  // A parse error says where and what was expected.
  //! [parse-error]
  CPResult<ConfigParser> broken = readstring(emptyCP(), "[server]\n: oops\n");
  std::cout << broken.error().data.text << '\n';
  // (string):2:1: unexpected ":"; expected end of input, whitespace, start of comment, empty line, start of
  // section or key/value option
  //! [parse-error]

  // The chained interface: the parser comes last, steps compose with |, and the first
  // error ends the chain.
  //! [chained]
  namespace m = varnelle::monadic;
  CPResult<ConfigParser> chained =
      emptyCP() | m::readstring(text) | m::add_section("extra") | m::set("extra", "Key", "v");
  std::cout << to_string(chained.value());
  //! [chained]

  // A Document edits a file the way a person would: only the edited lines change.
  //! [document]
  Document doc = Document::parse("# ports\n[server]\nPort: 8443\n").value();
  std::cout << doc.set("server", "port", "9443").value().text();         // # ports\n[server]\nPort: 9443\n
  std::cout << to_string(doc.origin("server", "port").value()) << '\n';  // (string):3:1
  //! [document]
  return 0;
}
