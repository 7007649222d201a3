// Builds a parser, reads values back and prints the error for a missing option.
// SPDX-License-Identifier: MIT
//! [quickstart]
#include <iostream>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  // Every edit returns a new parser; `base` is never changed.
  const ConfigParser base = emptyCP();
  CPResult<ConfigParser> cp =
      add_section(base, "server")
          .and_then([](const ConfigParser& p) { return set(p, "server", "Host", "example.org"); })
          .and_then([](const ConfigParser& p) { return setshow(p, "server", "port", 8080); })
          .and_then([](const ConfigParser& p) { return set(p, "DEFAULT", "timeout", "30"); });
  if (!cp) {
    std::cerr << cp.error() << '\n';
    return 1;
  }
  // Option names are lower-cased on the way in and on lookup.
  std::cout << "host    = " << get(*cp, "server", "HOST").value() << '\n';
  std::cout << "port    = " << get<int>(*cp, "server", "port").value() << '\n';
  // "timeout" is not in [server]; it comes from "DEFAULT".
  std::cout << "timeout = " << get<int>(*cp, "server", "timeout").value() << '\n';

  CPResult<Text> missing = get(*cp, "server", "user");
  if (!missing) std::cout << "error   : " << missing.error() << '\n';
  return 0;
}
//! [quickstart]
