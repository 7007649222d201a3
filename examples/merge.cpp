// Layering configurations: built-in defaults, then a site's file over them; the later
// one wins option by option, and nothing is removed.
// SPDX-License-Identifier: MIT
#include <iostream>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  const ConfigParser defaults = readstring(emptyCP(),
                                           "[server]\n"
                                           "host = localhost\n"
                                           "port = 80\n"
                                           "workers = 4\n")
                                    .value();
  const ConfigParser site = readstring(emptyCP(),
                                       "[server]\n"
                                       "Port = 8443\n"
                                       "\n"
                                       "[metrics]\n"
                                       "path = /metrics\n")
                                .value();

  const ConfigParser merged = merge(defaults, site);
  std::cout << to_string(merged);
  // [metrics]
  // path: /metrics
  //
  // [server]
  // host: localhost
  // port: 8443
  // workers: 4
  //

  // Neither input changes; merging cannot fail.
  std::cout << get(defaults, "server", "port").value() << '\n';  // 80

  // Loading a text over a parser merges the same way: readstring(defaults, text) is
  // merge(defaults, what the text holds), with the defaults' settings kept.
  const ConfigParser loaded = readstring(defaults, "[server]\nworkers = 16\n").value();
  std::cout << get(loaded, "server", "workers").value() << ' ' << get(loaded, "server", "host").value()
            << '\n';  // 16 localhost
  return 0;
}
