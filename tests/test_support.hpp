// Helpers shared by several test programs.
// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace varnelle_test {

/// Writes `text` to `file` in place (the same inode when it exists), as an editor that
/// truncates does, and closes it.
inline void write_in_place(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::close(fd), 0);
}

/// Writes `text` beside `file` and renames it over `file`, as a safe writer does.
inline void write_by_rename(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temp = file.string() + ".tmp";
  write_in_place(temp, text);
  std::filesystem::rename(temp, file);
}

/// The file and line of a call, so that a failure in a helper points at the case that
/// called it: a helper takes `CallSite where = {}` as its last parameter, a table row has a
/// `CallSite where = {};` member. std::source_location would do the same, but libstdc++ 12
/// does not provide it to clang 14; __builtin_FILE and __builtin_LINE work with both
/// compilers. (In a table row clang records the row's own line, g++ the line that ends
/// the table.)
struct CallSite {
  const char* file;
  int line;
  constexpr CallSite(const char* file_name = __builtin_FILE(), int line_number = __builtin_LINE()) noexcept
      : file(file_name), line(line_number) {}
};

/// Writes "file:line".
inline std::ostream& operator<<(std::ostream& out, const CallSite& site) {
  return out << site.file << ':' << site.line;
}

/// "file:line" of a call or a table row, for failure messages that point at the case.
inline std::string where(const CallSite& site) {
  return std::string(site.file) + ":" + std::to_string(site.line);
}

/// Runs `body` on a thread and ends the program, naming `what`, should it not return
/// within `seconds`: a guard for code that must never block (a read of a FIFO, a device),
/// so that a hang fails at once rather than at the driver's timeout. The bound is far
/// above what the body takes; it measures nothing. What the body throws is rethrown here.
inline void hang_guard(const std::string& what, const std::function<void()>& body, int seconds = 30) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    try {
      body();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still running after %d seconds; it blocks\n", what.c_str(), seconds);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  finished.get();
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

/// A fresh directory under the system's temporary directory, named "<name>-XXXXXX", removed
/// with all it holds when the object goes; the constructor throws std::system_error if
/// the directory cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::system_category(), "mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnelle_test
