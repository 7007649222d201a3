// Watches a configuration file and prints each change as the file is edited:
//   reload FILE [SECONDS]     (runs until interrupted when SECONDS is not given)
// SPDX-License-Identifier: MIT
// example-args: examples/app.ini 1
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <varnelle/live.hpp>

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) {
  interrupted = 1;
}

void print(const varnelle::CPChange& c) {
  using varnelle::CPChangeKind;
  using varnelle::quoted;
  switch (c.kind) {
    case CPChangeKind::SectionAdded:
      std::cout << "+ [" << c.section << "]\n";
      break;
    case CPChangeKind::SectionRemoved:
      std::cout << "- [" << c.section << "]\n";
      break;
    case CPChangeKind::OptionAdded:
      std::cout << "+ [" << c.section << "] " << c.option << " = " << quoted(*c.new_value) << '\n';
      break;
    case CPChangeKind::OptionRemoved:
      std::cout << "- [" << c.section << "] " << c.option << " = " << quoted(*c.old_value) << '\n';
      break;
    case CPChangeKind::OptionChanged:
      std::cout << "~ [" << c.section << "] " << c.option << ": " << quoted(*c.old_value) << " -> "
                << quoted(*c.new_value) << '\n';
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: reload FILE [SECONDS]\n";
    return 2;
  }
  const int seconds = argc == 3 ? std::atoi(argv[2]) : 0;

  //! [watch]
  varnelle::LiveOptions options;
  // A broken file, or one that cannot be read, is reported and the last good version stays.
  options.on_error = [](const varnelle::LiveError& e) {
    std::cerr << "kept the last good version: " << e.message << '\n';
  };
  auto opened = varnelle::LiveConfig::open(argv[1], options);
  if (!opened) {
    std::cerr << opened.error().message << '\n';
    return 1;
  }
  varnelle::LiveConfig& live = **opened;

  //! [subscribe]
  // Called on the watcher's thread after each new version is swapped in.
  live.subscribe([](const varnelle::LiveConfig::Snapshot&, const varnelle::LiveConfig::Snapshot& current,
                    const std::vector<varnelle::CPChange>& changes) {
    std::cout << "-- " << current->source() << ": " << changes.size() << " change(s)\n";
    for (const varnelle::CPChange& c : changes) print(c);
    std::cout.flush();
  });
  live.watch();  // inotify on Linux: rename-replace, delete and re-create, rewrites in place
  //! [subscribe]
  std::cout << "watching " << live.path().string() << " (" << live.current()->parser().content.size()
            << " sections)\n"
            << std::flush;
  //! [watch]

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!interrupted && (seconds == 0 || std::chrono::steady_clock::now() < end)) {
    // Any thread may read the current version at any time, without a lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Destroying the LiveConfig stops the watcher and waits for it.
  return 0;
}
