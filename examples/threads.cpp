// A parser is an immutable value: threads read and derive from one parser without locks.
// SPDX-License-Identifier: MIT
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <varnelle/varnelle.hpp>

int main() {
  using namespace varnelle;
  //! [threads]
  const ConfigParser shared = readstring(emptyCP(), "[pool]\nsize = 4\nname = main\n").value();

  // Every thread reads the shared parser and derives its own from it. Copies are O(1)
  // and share the unchanged sections; nothing that one thread does is seen by another.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&shared, &results, i] {
      ConfigParser mine = set(shared, "pool", "name", "worker-" + std::to_string(i)).value();
      results[static_cast<std::size_t>(i)] =
          get(mine, "pool", "name").value() + "/" + get(shared, "pool", "size").value();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) std::cout << r << '\n';  // worker-0/4 ... worker-3/4
  std::cout << get(shared, "pool", "name").value() << '\n';     // main: the shared parser never changed
  //! [threads]
  return 0;
}
