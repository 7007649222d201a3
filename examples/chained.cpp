// The chained interface: the parser comes last, steps compose with |, and the first error
// ends the chain.
// SPDX-License-Identifier: MIT
#include <iostream>

#include <varnelle/monadic.hpp>

int main() {
  using namespace varnelle;
  //! [chained]
  namespace m = varnelle::monadic;

  const char* text = "[main]\na = 1\n";
  CPResult<ConfigParser> built =
      emptyCP() | m::readstring(text) | m::add_section("extra") | m::set("extra", "Key", "v");
  std::cout << to_string(built.value());
  // [extra]
  // key: v
  //
  // [main]
  // a: 1
  //

  // A failing step stops the chain; later steps do not run, and nothing of the chain's
  // earlier steps leaks out.
  CPResult<ConfigParser> stopped =
      emptyCP() | m::readstring(text) | m::add_section("main") | m::set("main", "b", "2");
  std::cout << stopped.error() << '\n';  // add_section: SectionAlreadyExists "main"

  // Steps that give a value end the chain with it.
  CPResult<Text> value = built | m::interpolatingAccess(5, "main", "A");
  std::cout << value.value() << '\n';  // 1

  // The full forms take every argument, the parser last.
  std::cout << std::boolalpha << m::has_option("extra", "KEY", built.value()) << '\n';  // true
  //! [chained]
  return 0;
}
