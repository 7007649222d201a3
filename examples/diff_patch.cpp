// What changed between two versions of a configuration, and the same change applied to
// another copy: diff lists the changes, patch replays them strictly.
// SPDX-License-Identifier: MIT
#include <iostream>
#include <vector>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  const ConfigParser before = readstring(emptyCP(),
                                         "[server]\n"
                                         "host = example.org\n"
                                         "port = 80\n"
                                         "\n"
                                         "[legacy]\n"
                                         "enabled = yes\n")
                                  .value();

  // A new version, derived from the old one: diff skips what the two share.
  const ConfigParser after =
      set(before, "server", "port", "8443")
          .and_then([](const ConfigParser& p) { return set(p, "server", "tls", "on"); })
          .and_then([](const ConfigParser& p) { return remove_section(p, "legacy"); })
          .value();
  const std::vector<CPChange> changes = diff(before, after);
  for (const CPChange& c : changes) {
    switch (c.kind) {
      case CPChangeKind::SectionAdded:
        std::cout << "+ [" << c.section << "]\n";
        break;
      case CPChangeKind::SectionRemoved:
        std::cout << "- [" << c.section << "]\n";
        break;
      case CPChangeKind::OptionAdded:
        std::cout << "+ " << c.section << "/" << c.option << " = " << *c.new_value << '\n';
        break;
      case CPChangeKind::OptionRemoved:
        std::cout << "- " << c.section << "/" << c.option << " = " << *c.old_value << '\n';
        break;
      case CPChangeKind::OptionChanged:
        std::cout << "~ " << c.section << "/" << c.option << ": " << *c.old_value << " -> " << *c.new_value
                  << '\n';
        break;
    }
  }
  // - legacy/enabled = yes
  // - [legacy]
  // ~ server/port: 80 -> 8443
  // + server/tls = on

  // patch(a, diff(a, b)) gives b's content.
  std::cout << std::boolalpha << (patch(before, changes).value().content == after.content) << '\n';  // true

  // A change that does not fit what it is applied to fails, and nothing is applied.
  const ConfigParser moved = set(before, "server", "port", "8080").value();
  std::cout << patch(moved, changes).error() << '\n';
  // patch: OtherProblem "option (server/port) holds another value"
  return 0;
}
