// Interpolation: "%(name)s" references, "%%" escapes, the depth limit and its errors.
// SPDX-License-Identifier: MIT
#include <iostream>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  //! [interpolation]
  const char* text =
      "[DEFAULT]\n"
      "root = /srv\n"
      "logs = %(root)s/log\n"
      "\n"
      "[web]\n"
      "root = /var/www\n"
      "data = %(root)s/data\n"
      "ratio = 50%%\n"
      "deep = %(data)s/cache\n"
      "broken = %(missing)s\n"
      "typo = 50% off\n";
  ConfigParser cp = readstring(emptyCP(), text).value();

  // Either call the accessor directly, with a depth limit...
  std::cout << interpolatingAccess(10, cp, "web", "data").value() << '\n';  // /var/www/data

  // ...or make it the parser's accessor, so that every get expands.
  cp.accessfunc = interpolatingAccess(10);
  std::cout << get(cp, "web", "ratio").value() << '\n';  // 50%
  // A value from DEFAULT has its references resolved in the section asked for.
  std::cout << get(cp, "web", "logs").value() << '\n';      // /var/www/log
  std::cout << get(cp, "DEFAULT", "logs").value() << '\n';  // /srv/log

  // The limit counts the values one read looks at: "deep" needs three.
  std::cout << interpolatingAccess(2, cp, "web", "deep").error() << '\n';
  // interpolatingAccess: InterpolationError "maximum interpolation depth exceeded"
  std::cout << interpolatingAccess(3, cp, "web", "deep").value() << '\n';  // /var/www/data/cache

  std::cout << get(cp, "web", "broken").error().data.text << '\n';
  // unresolvable interpolation reference to "missing"
  std::cout << get(cp, "web", "typo").error().data.text << '\n';
  // web/typo:1:4: unexpected " "; expected "%("
  //! [interpolation]

  // interpolate_all expands every option of a section at once, with one memo for the
  // whole section; each option gets its own result, so one broken value spoils no other.
  const auto expanded = interpolate_all(cp, "web", 10).value();
  for (const auto& [name, value] : expanded) {
    std::cout << name << ": " << (value ? *value : "error: " + value.error().data.text) << '\n';
  }
  // broken: error: unresolvable interpolation reference to "missing"
  // data: /var/www/data
  // deep: /var/www/data/cache
  // ratio: 50%
  // root: /var/www
  // typo: error: web/typo:1:4: unexpected " "; expected "%("
  return 0;
}
