// The tool's --in-place open (path walk, both locks, read) beside what a realpath-based
// open with flock alone costs, at path depths 1 and 8; and a replacement in a directory of
// 0, 250 (a typical /etc) and 10,000 other entries, which the search for killed edits' temporaries reads.
// SPDX-License-Identifier: MIT
#ifdef VARNELLE_BENCH_HAVE_CLI

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <varnelle/file_read.hpp>

#include "atomic_file.hpp"

namespace varnelle_bench {
namespace {

namespace fs = std::filesystem;

// A file `depth` directories below a fresh directory, beside `others` empty files.
struct Tree {
  fs::path root;
  std::string file;
  Tree(int depth, int others) {
    std::string pattern = (fs::temp_directory_path() / "varnelle-inplace-bench.XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::path dir = root;
    for (int i = 0; i < depth - 1; ++i) dir /= "d" + std::to_string(i);
    fs::create_directories(dir);
    for (int i = 0; i < others; ++i) std::ofstream(dir / ("other" + std::to_string(i)));
    file = (dir / "app.ini").string();
    std::ofstream(file) << "[server]\nport = 8080\nhost = example.org\n";
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { fs::remove_all(root); }
};

void InPlace_Open(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    varnelle_cli::LockedFile::Failure failure;
    auto file =
        varnelle_cli::LockedFile::open(tree.file, 10, false, varnelle_cli::WriteMode::replace, failure);
    if (!file) {
      state.SkipWithError(failure.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(file->content().data());
  }
}
BENCHMARK(InPlace_Open)->Name("InPlace/Open")->ArgName("depth")->Arg(1)->Arg(8);

// What the open did before the walk: resolve the path in user space, open what it names,
// flock, check the path again, check write access, read.
void InPlace_OpenByRealpath(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(tree.file.c_str(), nullptr), &std::free);
    struct stat before {};
    ::stat(target.get(), &before);
    const int fd = ::open(target.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat held {};
    ::fstat(fd, &held);
    ::flock(fd, LOCK_EX | LOCK_NB);
    struct stat now {};
    ::stat(target.get(), &now);
    ::faccessat(AT_FDCWD, target.get(), W_OK, 0);
    auto content = varnelle::read_descriptor(fd);
    benchmark::DoNotOptimize(content);
    ::close(fd);
  }
}
BENCHMARK(InPlace_OpenByRealpath)->Name("InPlace/OpenByRealpath")->ArgName("depth")->Arg(1)->Arg(8);

// A whole replacement (the fsyncs included), next to `range(0)` other files.
void InPlace_Replace(benchmark::State& state) {
  Tree tree(1, static_cast<int>(state.range(0)));
  std::size_t round = 0;
  for (auto _ : state) {
    varnelle_cli::LockedFile::Failure failure;
    auto file =
        varnelle_cli::LockedFile::open(tree.file, 10, false, varnelle_cli::WriteMode::replace, failure);
    auto failed = file ? file->replace("[server]\nport = " + std::to_string(++round) + "\n") : failure;
    if (failed) {
      state.SkipWithError(failed->message.c_str());
      break;
    }
  }
}
BENCHMARK(InPlace_Replace)
    ->Name("InPlace/Replace")
    ->ArgName("others")
    ->Arg(0)
    ->Arg(250)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnelle_bench

#endif
