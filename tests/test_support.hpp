// Helpers shared by several test programs.
// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <source_location>
#include <string>

namespace varnelle_test {

/// "file:line" of a table row, for failure messages that point at the case.
inline std::string where(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

/// Runs `body` on a thread with a stack of 512 KB, far less than the 8 MB a program's main
/// thread usually gets: code whose recursion followed the input (a frame per line, per
/// section or per reference) would overflow it on these inputs.
inline void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{512} << 10), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace varnelle_test
