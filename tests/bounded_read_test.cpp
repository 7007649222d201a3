// The one file reader: what it refuses, the limit it reads under, and that every entry
// point that reads a file (the core loaders, Layers::build, LiveConfig) goes through it.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <varnelle/file_read.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/live.hpp>
#include <varnelle/schema.hpp>
#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnelle;
using varnelle_test::hang_guard;

struct TempDir : varnelle_test::TempDir {
  TempDir() : varnelle_test::TempDir("varnelle-bounded") {}
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes that holds no data: reading it would make zeros of nothing.
void make_sparse(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::close(fd), 0);
}

// A FIFO with a writer that holds it open and has written a little, so that a reader
// that waited for the end would wait for ever.
class HeldFifo {
 public:
  explicit HeldFifo(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer_, 0);
    EXPECT_EQ(::write(writer_, "[s]\n", 4), 4);
  }
  ~HeldFifo() {
    ::close(writer_);
    ::close(reader_);
  }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

 private:
  int reader_ = -1, writer_ = -1;
};

// What can stand where a configuration file is expected, and what the reader says of it
// under a limit of 1 MiB.
struct Hostile {
  const char* what;
  std::function<void(const fs::path&)> make;
  std::errc code;
  const char* reason;
};

constexpr std::size_t small_limit = std::size_t{1} << 20;

std::vector<Hostile> hostile_things() {
  return {
      {"a FIFO nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       std::errc::invalid_argument, "not a regular file (a FIFO)"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       std::errc::invalid_argument, "not a regular file (a character device)"},
      {"a sparse file of 2 GiB", [](const fs::path& p) { make_sparse(p, off_t{2} << 30); },
       std::errc::file_too_large, "larger than the limit of 1048576 bytes"},
      {"one byte over the limit", [](const fs::path& p) { write_file(p, std::string(small_limit + 1, '#')); },
       std::errc::file_too_large, "larger than the limit of 1048576 bytes"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, std::errc::is_a_directory,
       "Is a directory"},
  };
}

TEST(ReadTextFile, RefusesWhatIsNotABoundedRegularFile) {
  const TempDir dir;
  for (const Hostile& thing : hostile_things()) {
    SCOPED_TRACE(thing.what);
    const fs::path file = dir.path() / "app.ini";
    thing.make(file);
    hang_guard(thing.what, [&] {
      auto r = read_text_file(file, ReadLimits{small_limit});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, thing.code) << r.error().reason;
      EXPECT_EQ(r.error().reason, thing.reason);
    });
    fs::remove_all(file);
  }
  // A FIFO whose writer holds it open: neither the open nor a read waits for the writer.
  const HeldFifo fifo(dir.path() / "held.ini");
  hang_guard("a held FIFO", [&] {
    auto r = read_text_file(dir.path() / "held.ini");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  });
  // /dev/zero itself, under the default limit.
  hang_guard("/dev/zero", [&] {
    auto r = read_text_file("/dev/zero");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  });
}

TEST(ReadTextFile, ReadsRegularFilesWholeUpToTheLimit) {
  const TempDir dir;
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"small, with a byte-order mark and a NUL", std::string("\xEF\xBB\xBF[s]\nk = v\0w\n", 15)},
      {"larger than the first chunk", std::string(100000, 'x')},
      {"exactly the limit", std::string(small_limit, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.path() / "f.ini", c.text);
    auto r = read_text_file(dir.path() / "f.ini", ReadLimits{small_limit});
    ASSERT_TRUE(r.has_value()) << r.error().reason;
    EXPECT_EQ(*r, c.text);
  }
  // A file that states a size of 0 and holds more (as those under /proc do) is read as
  // far as it goes, and bounded by what it gives.
  auto status = read_text_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().reason;
  EXPECT_NE(status->find("Name:"), std::string::npos);
  auto capped = read_text_file("/proc/self/status", ReadLimits{16});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().code, std::errc::file_too_large);
}

// /proc/kmsg states itself a regular file and a read of it waits for the kernel's next
// message: the reader's read is refused as one that would block. Only root may open it.
TEST(ReadTextFile, KernelLogWouldBlock) {
  const int probe = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "/proc/kmsg cannot be opened here: " << std::strerror(errno);
  ::close(probe);
  hang_guard("/proc/kmsg", [] {
    auto r = read_text_file("/proc/kmsg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::errc::resource_unavailable_try_again) << r.error().reason;
    EXPECT_EQ(r.error().reason, "reading it would block");
    EXPECT_THROW((void)readfile(emptyCP(), "/proc/kmsg"), fs::filesystem_error);
    auto live = LiveConfig::open("/proc/kmsg");
    ASSERT_FALSE(live.has_value());
    EXPECT_EQ(live.error().kind, LiveError::Kind::input);
    EXPECT_EQ(live.error().code, std::errc::resource_unavailable_try_again);
  });
}

TEST(ReadDescriptor, ReadsPipesAsTheyComeUnderTheLimit) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "[s]\nk = v\n", 10), 10);
  ::close(ends[1]);
  auto r = read_descriptor(ends[0]);
  ::close(ends[0]);
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  EXPECT_EQ(*r, "[s]\nk = v\n");

  // More than the limit: refused having read at most the limit and one byte.
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "0123456789", 10), 10);
  ::close(ends[1]);
  auto over = read_descriptor(ends[0], ReadLimits{9});
  ::close(ends[0]);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, std::errc::file_too_large);

  // A non-blocking pipe whose writer is still there: an error, not a wait.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  hang_guard("an open non-blocking pipe", [&] {
    auto waiting = read_descriptor(ends[0]);
    ASSERT_FALSE(waiting.has_value());
    EXPECT_EQ(waiting.error().code, std::errc::resource_unavailable_try_again);
  });
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(ReadDescriptor, ReadsARegularFileFromWhereItStands) {
  const TempDir dir;
  write_file(dir.path() / "f", "skip-[s]\nk = v\n");
  const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  auto r = read_descriptor(fd, ReadLimits{10});
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  EXPECT_EQ(*r, "[s]\nk = v\n");
}

// The core loaders throw std::filesystem::filesystem_error for what the reader refuses,
// with its code and the path, in the system's category as for any other file error.
TEST(CoreLoaders, ThrowTheReadersRefusal) {
  const TempDir dir;
  const ReadLimits limits{small_limit};
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> loaders = {
      {"readfile", [&](const fs::path& p) { (void)readfile(emptyCP(), p, limits); }},
      {"read_file", [&](const fs::path& p) { (void)read_file(p, limits); }},
      {"Document::read_file", [&](const fs::path& p) { (void)Document::read_file(p, {}, limits); }},
      {"Schema::read_file", [&](const fs::path& p) { (void)Schema::read_file(p, limits); }},
  };
  for (const Hostile& thing : hostile_things()) {
    const fs::path file = dir.path() / "app.ini";
    thing.make(file);
    // Named, not bound: clang 14 does not let a lambda capture a structured binding.
    for (const auto& loader : loaders) {
      SCOPED_TRACE(std::string(thing.what) + " through " + loader.first);
      hang_guard(thing.what, [&] {
        try {
          loader.second(file);
          ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& e) {
          EXPECT_EQ(e.path1(), file);
          EXPECT_EQ(e.code().category(), std::system_category());
          EXPECT_TRUE(e.code() == thing.code) << e.code().message();
        }
      });
    }
    fs::remove_all(file);
  }
  // Without limits, the loaders refuse a FIFO all the same.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.ini").c_str(), 0644), 0);
  hang_guard("readfile of a FIFO", [&] {
    EXPECT_THROW((void)readfile(emptyCP(), dir.path() / "pipe.ini"), fs::filesystem_error);
    EXPECT_THROW((void)read_file(dir.path() / "pipe.ini"), fs::filesystem_error);
  });
}

// Layers::build returns each refusal as an error naming the file, for a file of the stack
// and for a drop-in alike; it neither throws nor waits.
TEST(LayersBuild, RefusalsAreErrorsNamingTheFile) {
  const TempDir dir;
  for (const Hostile& thing : hostile_things()) {
    for (const bool dropin : {false, true}) {
      SCOPED_TRACE(std::string(thing.what) + (dropin ? " as a drop-in" : " as a file"));
      const fs::path drop = dir.path() / "app.conf.d";
      fs::create_directory(drop);
      write_file(drop / "10-fine.conf", "[s]\na = 1\n");
      const fs::path file = dropin ? drop / "20-x.conf" : dir.path() / "app.conf";
      thing.make(file);
      const Source source = dropin ? Source::dropins({drop}) : Source::file(file);
      hang_guard(thing.what, [&] {
        CPResult<Layers> built = Layers::build({source}, emptyCP(), ReadLimits{small_limit});
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(),
                  (CPErrorInfo{OtherProblem(file.string() + ": " + thing.reason), "Layers::build"}));
      });
      fs::remove_all(file);
      fs::remove_all(drop);
    }
  }
  // Under the default limit too: a held FIFO and a link to /dev/zero among the drop-ins.
  const fs::path drop = dir.path() / "defaults.d";
  fs::create_directory(drop);
  const HeldFifo fifo(drop / "10-pipe.conf");
  hang_guard("a held FIFO drop-in", [&] {
    CPResult<Layers> built = Layers::build({Source::dropins({drop})});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().data.text, (drop / "10-pipe.conf").string() + ": not a regular file (a FIFO)");
  });
  fs::remove(drop / "10-pipe.conf");
  fs::create_symlink("/dev/zero", drop / "10-zero.conf");
  hang_guard("a drop-in linked to /dev/zero", [&] {
    CPResult<Layers> built = Layers::build({Source::dropins({drop})});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().data.text,
              (drop / "10-zero.conf").string() + ": not a regular file (a character device)");
  });
}

TEST(LayersBuild, LimitsLeaveOrdinaryFilesAsTheyWere) {
  const TempDir dir;
  write_file(dir.path() / "a.conf", "[s]\na = 1\n");
  write_file(dir.path() / "b.conf", "[s]\nb = 2\n");
  const std::vector<Source> sources = {Source::file(dir.path() / "a.conf"),
                                       Source::file(dir.path() / "b.conf")};
  CPResult<Layers> plain = Layers::build(sources);
  CPResult<Layers> bounded = Layers::build(sources, emptyCP(), ReadLimits{10});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  ASSERT_TRUE(bounded.has_value()) << bounded.error();
  EXPECT_TRUE(plain->parser().content == bounded->parser().content);
  CPResult<Layers> tight = Layers::build(sources, emptyCP(), ReadLimits{9});
  ASSERT_FALSE(tight.has_value());
  EXPECT_EQ(tight.error().data.text, (dir.path() / "a.conf").string() + ": larger than the limit of 9 bytes");
}

TEST(LiveConfigOpen, HeldFifoAndOversizeAreInputErrors) {
  const TempDir dir;
  const HeldFifo fifo(dir.path() / "held.ini");
  make_sparse(dir.path() / "sparse.ini", off_t{2} << 30);
  for (const char* name : {"held.ini", "sparse.ini"}) {
    SCOPED_TRACE(name);
    hang_guard(name, [&] {
      auto live = LiveConfig::open(dir.path() / name);
      ASSERT_FALSE(live.has_value());
      EXPECT_EQ(live.error().kind, LiveError::Kind::input);
      EXPECT_EQ(live.error().message.rfind((dir.path() / name).string() + ": ", 0), 0u)
          << live.error().message;
    });
  }
}

// Memory running out while the stack is built is an error value, as the reader's own is.
TEST(LayersBuild, RunningOutOfMemoryIsAnError) {
  struct Exhausted : LayerSource {
    Text name() const override { return "exhausted"; }
    CPResult<Layer> snapshot(const ConfigParser&) override { throw std::bad_alloc(); }
  };
  CPResult<Layers> built =
      Layers::build({Source::text("[s]\na = 1\n"), Source::external(std::make_shared<Exhausted>())});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), (CPErrorInfo{OtherProblem("Cannot allocate memory"), "Layers::build"}));
}

}  // namespace
