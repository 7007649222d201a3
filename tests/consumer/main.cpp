// Loads a configuration text and prints a few values, to show that Varnelle can be used
// from an installed tree, a subdirectory or pkg-config.
// SPDX-License-Identifier: MIT
#include <iostream>

#include <varnelle/monadic.hpp>
#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  constexpr std::string_view text =
      "[DEFAULT]\n"
      "scheme = https\n"
      "\n"
      "[server]\n"
      "host = example.org\n"
      "port = 8443\n"
      "url = %(scheme)s://%(host)s:%(port)s/\n";
  CPResult<ConfigParser> loaded = readstring(emptyCP(), text);
  if (!loaded) {
    std::cerr << loaded.error() << '\n';
    return 1;
  }
  ConfigParser cp = *loaded;
  cp.accessfunc = interpolatingAccess(10);
  CPResult<Text> url = get(cp, "server", "url");
  CPResult<int> port = get<int>(cp, "server", "port");
  namespace m = varnelle::monadic;
  CPResult<ConfigParser> edited = cp | m::set("server", "Port", "9443");
  if (!url || !port || !edited) {
    std::cerr << "lookup failed\n";
    return 1;
  }
  std::cout << *url << ' ' << *port + 1 << ' ' << get(*edited, "server", "url").value() << '\n';
  return 0;
}
