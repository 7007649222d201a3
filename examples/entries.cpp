// Every header, option and continuation line of a document, with where it stands and
// whether loading keeps it: what a linter or an editor's outline needs.
// SPDX-License-Identifier: MIT
#include <iostream>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  const Document doc = Document::parse(
                           "timeout = 30\n"
                           "[server]\n"
                           "port = 80\n"
                           "motd = first line\n"
                           "    second line\n"
                           "port = 8443\n")
                           .value();

  for (const DocumentEntry& e : doc.entries()) {
    std::cout << to_string(e.position) << ' ';
    switch (e.kind) {
      case DocumentEntry::Kind::section:
        std::cout << "section [" << e.name << "]";
        break;
      case DocumentEntry::Kind::option:
        std::cout << "option " << e.section << "/" << e.name << " = " << varnelle::quoted(e.value);
        break;
      case DocumentEntry::Kind::continuation:
        std::cout << "  continues with " << varnelle::quoted(e.name);
        break;
    }
    if (e.leading) std::cout << " (before the first header)";
    if (e.kind != DocumentEntry::Kind::continuation && !e.kept) std::cout << " (overridden)";
    std::cout << '\n';
  }
  // (string):1:1 option DEFAULT/timeout = "30" (before the first header)
  // (string):2:1 section [server]
  // (string):3:1 option server/port = "80" (overridden)
  // (string):4:1 option server/motd = "first line\nsecond line"
  // (string):5:5   continues with "second line"
  // (string):6:1 option server/port = "8443"
  return 0;
}
