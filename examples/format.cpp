// How each kind of line reads, and which contents do not survive a write and a read.
// SPDX-License-Identifier: MIT
#include <iostream>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;

  //! [lines]
  // Options before the first header go to "DEFAULT". Names and values are trimmed;
  // an indented line continues the value above it; "#" or ";" starts a comment only at
  // the start of a line, so "; not a comment" below belongs to the value.
  const char* text =
      "# a comment line\n"
      "timeout = 30\n"
      "\n"
      "[ server ]   ; a comment after a header is allowed\n"
      "Host =  example.org  \n"
      "path:/srv/www ; not a comment\n"
      "banner = first line\n"
      "    second line\n"
      "      # a comment, not a third line\n"
      "verbose\n";
  CPResult<ConfigParser> loaded = readstring(emptyCP(), text);
  if (!loaded) {
    std::cerr << render_diagnostic(loaded.error(), text);
    return 1;
  }
  // Keep a result before looping over its value: in a range-for, the value of a
  // temporary result would be destroyed before the loop body runs.
  const CPResult<std::vector<std::pair<Text, Text>>> server = items(*loaded, "server");
  for (const auto& [name, value] : server.value()) {
    // varnelle::quoted, named in full: for a std::string argument, argument-dependent
    // lookup would pick std::quoted, which escapes only quotes and backslashes.
    std::cout << name << " = " << varnelle::quoted(value) << '\n';
  }
  // banner = "first line\nsecond line"
  // host = "example.org"
  // path = "/srv/www ; not a comment"
  // verbose = ""
  //! [lines]

  //! [round-trip]
  // to_string writes the normalised form: sorted, "name: value", continuation lines
  // indented by four blanks, comments and blank lines gone.
  std::cout << to_string(*loaded);

  // Some contents cannot be written so that they read back the same. Each of these
  // values changes on the way through to_string and readstring.
  for (const char* value : {"  padded  ", "one\n\nthree", "one\n# two", "cr\rlf"}) {
    ConfigParser cp = set(*loaded, "server", "v", value).value();
    ConfigParser back = readstring(emptyCP(), to_string(cp)).value();
    std::cout << varnelle::quoted(value) << " reads back as "
              << varnelle::quoted(get(back, "server", "v").value()) << '\n';
  }
  // "  padded  " reads back as "padded"
  // "one\n\nthree" reads back as "one\nthree"
  // "one\n# two" reads back as "one"
  // "cr\rlf" reads back as "cr"  (and "lf" becomes an option of its own)
  //! [round-trip]
  return 0;
}
