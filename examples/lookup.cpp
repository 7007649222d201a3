// Looking options up: option names are case-insensitive, sections exact, and every
// section falls back to "DEFAULT".
// SPDX-License-Identifier: MIT
#include <iostream>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  //! [lookup]
  const char* text =
      "[DEFAULT]\n"
      "port = 80\n"
      "\n"
      "[web]\n"
      "Host = example.org\n";
  const ConfigParser cp = readstring(emptyCP(), text).value();

  std::cout << get(cp, "web", "HOST").value() << '\n';     // example.org: names are lower-cased
  std::cout << get(cp, "web", "port").value() << '\n';     // 80, from DEFAULT
  std::cout << get(cp, "nosuch", "port").value() << '\n';  // 80: even a missing section falls back

  // Absent options and sections are errors, with the name and the lookup in them.
  std::cout << get(cp, "Web", "host").error() << '\n';  // get (Web/host): NoSection "Web"
  std::cout << get(cp, "web", "User").error() << '\n';  // get (web/user): NoOption "user"

  // Listing and testing look only at the section itself, never at DEFAULT.
  std::cout << std::boolalpha << has_option(cp, "web", "port") << '\n';  // false
  std::cout << options(cp, "web").value().size() << '\n';                // 1

  // Without the fallback, DEFAULT is an ordinary section.
  ConfigParser strict = cp;
  strict.usedefault = false;
  std::cout << get(strict, "web", "port").error() << '\n';  // get (web/port): NoOption "port"

  // A parser with a transform of its own: here option names keep their case.
  ConfigParser exact = emptyCP();
  exact.optionxform = [](std::string_view name) { return Text(name); };
  exact = readstring(exact, text).value();
  std::cout << get(exact, "web", "Host").value() << '\n';  // example.org
  std::cout << has_option(exact, "web", "host") << '\n';   // false
  //! [lookup]

  // On a hot path, lookup finds the value by the same rule as get without copying it: a
  // pointer into the parser's content, or nullptr where get would fail. It reads the
  // stored text; no accessor runs, so nothing is interpolated.
  if (const CompactText* port = lookup(cp, "web", "PORT")) std::cout << *port << '\n';  // 80, from DEFAULT
  std::cout << (lookup(cp, "web", "user") == nullptr) << '\n';                          // true
  return 0;
}
