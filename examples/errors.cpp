// Errors are values: how to tell them apart and how to print them.
// SPDX-License-Identifier: MIT
#include <filesystem>
#include <iostream>

#include <varnelle/varnelle.hpp>

//! [errors]
// A message for people: what went wrong, in words, from the kind and its text.
std::string describe(const varnelle::CPErrorInfo& e) {
  using varnelle::CPErrorKind;
  switch (e.data.kind) {
    case CPErrorKind::NoSection:
      return "no section [" + e.data.text + "]";
    case CPErrorKind::NoOption:
      return "no option " + e.data.text;
    case CPErrorKind::ParseError:
      return e.data.text;  // a position and what was expected
    default:
      return e.data.text;
  }
}

int main() {
  using namespace varnelle;

  // A syntax error: the text of the ParseError reads like a compiler's.
  CPResult<ConfigParser> broken = readstring(emptyCP(), "[server]\nport = 80\n= 8080\n");
  const CPErrorInfo& e = broken.error();
  std::cout << e.location << '\n';  // lexer
  std::cout << e.data.text << '\n';
  // (string):3:1: unexpected "="; expected end of input, whitespace, start of comment, empty line, start of
  // section or key/value option

  // operator<< (and to_string) print the location and the kind with its quoted text.
  const ConfigParser cp = readstring(emptyCP(), "[server]\nport = 80\n").value();
  CPResult<Text> missing = get(cp, "server", "Host");
  std::cout << missing.error() << '\n';                      // get (server/host): NoOption "host"
  std::cout << to_string(missing.error().data, 11) << '\n';  // (NoOption "host")
  std::cout << describe(missing.error()) << '\n';            // no option host

  // Errors compare as values: kind first, then text.
  std::cout << std::boolalpha << (missing.error().data == NoOption("host")) << '\n';  // true
  std::cout << (ParseError("z") < NoSection("a")) << '\n';                            // true

  // Results chain; the first error is the result.
  CPResult<ConfigParser> edited = add_section(cp, "server").and_then([](const ConfigParser& p) {
    return set(p, "server", "port", "8080");
  });
  std::cout << edited.error() << '\n';  // add_section: SectionAlreadyExists "server"

  // Only input fails differently: a file that cannot be read throws.
  try {
    (void)readfile(emptyCP(), "/nonexistent/app.ini");
  } catch (const std::filesystem::filesystem_error& failure) {
    std::cout << "cannot read " << failure.path1().string() << ": " << failure.code().message() << '\n';
    // cannot read /nonexistent/app.ini: No such file or directory
  }
  return 0;
  //! [errors]
}
