// Reading a file whole: the library's bounded reader (read_text_file, and readfile through
// it) beside the unbounded reads it replaced: a sized open/fstat/read loop and an
// std::ifstream, over the same file in the page cache.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <varnelle/file_read.hpp>
#include <varnelle/varnelle.hpp>

#include "bench_util.hpp"

namespace varnelle_bench {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with what it holds when the program ends.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "varnelle-read-bench.XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The generated configuration of `bytes` in a file of its own.
const fs::path& file_of(std::size_t bytes) {
  static const ScratchDir dir;
  static std::map<std::size_t, fs::path> files;
  auto [it, fresh] = files.try_emplace(bytes, dir.path / ("config-" + std::to_string(bytes) + ".ini"));
  if (fresh) std::ofstream(it->second, std::ios::binary) << config_text(bytes, true);
  return it->second;
}

// The unbounded read the library did before: one buffer of the stated size, read to the end.
std::string sized_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct ::stat st;
  ::fstat(fd, &st);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t size = 0;
  while (size < out.size()) {
    const ::ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(size);
  return out;
}

std::string stream_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

enum class Reader { bounded, sized, ifstream, readfile };

void read_file(benchmark::State& state, Reader reader, SizeCase size) {
  const fs::path& path = file_of(size.bytes);
  std::size_t read = 0;
  for (auto _ : state) {
    switch (reader) {
      case Reader::bounded: {
        auto text = varnelle::read_text_file(path);
        if (!text) return fail(state, text.error().reason);
        read = text->size();
        benchmark::DoNotOptimize(text);
        break;
      }
      case Reader::sized: {
        std::string text = sized_read(path);
        read = text.size();
        benchmark::DoNotOptimize(text);
        break;
      }
      case Reader::ifstream: {
        std::string text = stream_read(path);
        read = text.size();
        benchmark::DoNotOptimize(text);
        break;
      }
      case Reader::readfile: {
        auto cp = varnelle::readfile(varnelle::emptyCP(), path);
        benchmark::DoNotOptimize(cp);
        read = size.bytes;
        break;
      }
    }
  }
  if (read < size.bytes / 2) return fail(state, "short read");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read));
}

[[maybe_unused]] const bool registered = [] {
  for (const SizeCase& size : {k1MB, k10MB}) {
    const std::string at = std::string("/") + size.label;
    benchmark::RegisterBenchmark(("FileRead/Bounded" + at).c_str(), read_file, Reader::bounded, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("FileRead/UnboundedSized" + at).c_str(), read_file, Reader::sized, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("FileRead/Ifstream" + at).c_str(), read_file, Reader::ifstream, size)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("FileRead/Readfile/10MB", read_file, Reader::readfile, k10MB)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace varnelle_bench
