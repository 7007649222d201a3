// Faults and limits: files and streams that cannot be read, long reference chains and
// cycles, and names and values holding bytes the format treats specially or rejects.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

#include <varnelle/monadic.hpp>
#include <varnelle/varnelle.hpp>

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
namespace fs = std::filesystem;

// A parser with some content, to load into: every failure must leave it as it was.
ConfigParser sample() {
  ConfigParser cp = emptyCP();
  cp = *add_section(cp, "s");
  cp = *set(cp, "s", "a", "1");
  cp = *set(cp, "DEFAULT", "d", "x");
  return cp;
}

void expect_unchanged(const ConfigParser& cp, CallSite where = {}) {
  SCOPED_TRACE(::testing::Message() << "checked at " << where);
  EXPECT_TRUE(cp.content == sample().content);
  EXPECT_EQ(to_string(cp), "[DEFAULT]\nd: x\n\n[s]\na: 1\n\n");
}

// A directory of its own under the system's temporary directory, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "varnelle-fault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

using FileFaults = TempDir;

TEST_F(FileFaults, MissingFileThrowsNamingThePath) {
  const ConfigParser cp = sample();
  const fs::path missing = dir_ / "missing.ini";
  try {
    (void)readfile(cp, missing);
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), missing);
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
  }
  EXPECT_THROW((void)read_file(missing), fs::filesystem_error);
  EXPECT_THROW((void)monadic::readfile(missing, cp), fs::filesystem_error);
  expect_unchanged(cp);
}

TEST_F(FileFaults, DirectoryThrows) {
  const ConfigParser cp = sample();
  EXPECT_THROW((void)readfile(cp, dir_), fs::filesystem_error);
  EXPECT_THROW((void)read_file(dir_), fs::filesystem_error);
  expect_unchanged(cp);
}

// Runs `body` as an unprivileged user when the test runs as root, since root reads a file
// of mode 000 anyway. Returns false when that user cannot be taken on.
bool run_unprivileged(const std::function<int()>& body, int& status) {
  if (::geteuid() != 0) {
    status = body();
    return true;
  }
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // nobody / nogroup
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    ::_exit(body());
  }
  int wstatus = 0;
  if (::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return false;
  status = WEXITSTATUS(wstatus);
  return status != 77;
}

TEST_F(FileFaults, UnreadableFileThrows) {
  const fs::path file = dir_ / "secret.ini";
  std::ofstream(file) << "[s]\nk = v\n";
  fs::permissions(file, fs::perms::none);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // 0: threw filesystem_error with EACCES; 1: read the file; 2: some other outcome.
  int status = -1;
  const bool ran = run_unprivileged(
      [&] {
        const ConfigParser cp = sample();
        try {
          (void)readfile(cp, file);
          return 1;
        } catch (const fs::filesystem_error& e) {
          return e.code() == std::errc::permission_denied && e.path1() == file &&
                         cp.content == sample().content
                     ? 0
                     : 2;
        } catch (...) {
          return 2;
        }
      },
      status);
  if (!ran) GTEST_SKIP() << "running as root and cannot switch to an unprivileged user";
  EXPECT_EQ(status, 0)
      << "1: the mode-000 file was read; 2: not a filesystem_error with EACCES naming the path";
}

// Only regular files are read: a FIFO is refused (EINVAL, naming it) whether or not a
// writer comes, without waiting for one, and the parser stays as it was.
TEST_F(FileFaults, FifoIsRefusedWithoutWaitingForItsWriter) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  // A writer that opens as soon as a reader has (a non-blocking open fails until then),
  // writes nothing and closes; it gives up when the reader is done without opening.
  std::thread writer([&] {
    while (!done.load()) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const ConfigParser cp = sample();
  varnelle_test::hang_guard("readfile of a FIFO", [&] {
    try {
      (void)readfile(cp, fifo);
      ADD_FAILURE() << "a FIFO was read";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), fifo);
      EXPECT_TRUE(e.code() == std::errc::invalid_argument) << e.code().message();
    }
  });
  done = true;
  writer.join();
  expect_unchanged(cp);
}

TEST_F(FileFaults, FileReadsLikeItsText) {
  const fs::path file = dir_ / "app.ini";
  const std::string text = "\xEF\xBB\xBF[s]\nk = v\n";  // with a byte-order mark
  std::ofstream(file, std::ios::binary) << text;
  const ConfigParser cp = sample();
  const CPResult<ConfigParser> r = readfile(cp, file);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(get(*r, "s", "k"), CPResult<Text>(Text("v")));
  // A failure names the path as given.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "[s]\n: bad\n";
  const CPResult<ConfigParser> bad = readfile(cp, file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().location, "lexer");
  EXPECT_EQ(bad.error().data.text.rfind(file.string() + ":2:1", 0), 0u) << bad.error().data.text;
  expect_unchanged(cp);
}

// A stream buffer that hands out a text in small pieces, then fails in `fail_with`.
class FailingBuf : public std::streambuf {
 public:
  FailingBuf(std::string text, std::function<void()> fail_with)
      : text_(std::move(text)), fail_(std::move(fail_with)) {}

 protected:
  int_type underflow() override {
    if (pos_ >= text_.size()) {
      fail_();
      return traits_type::eof();
    }
    const std::size_t n = std::min<std::size_t>(7, text_.size() - pos_);
    setg(text_.data() + pos_, text_.data() + pos_, text_.data() + pos_ + n);
    pos_ += n;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::function<void()> fail_;
};

TEST(StreamFaults, StreamFailingPartWayThrowsIosFailure) {
  const std::string text = "[s]\nk = v\n[t]\nx = y\n";
  const ConfigParser cp = sample();
  {
    FailingBuf buf(text, [] { throw std::ios_base::failure("device gone"); });
    std::istream in(&buf);
    EXPECT_THROW((void)readhandle(cp, in, "dev"), std::ios_base::failure);
  }
  {
    // A buffer that fails with an error of its own: the stream goes bad, which is
    // reported as an input failure.
    FailingBuf buf(text, [] { throw std::runtime_error("device gone"); });
    std::istream in(&buf);
    EXPECT_THROW((void)readhandle(cp, in, "dev"), std::ios_base::failure);
  }
  {
    FailingBuf buf(text, [] { throw std::runtime_error("device gone"); });
    std::istream in(&buf);
    EXPECT_THROW((void)parse_handle(in), std::ios_base::failure);
  }
  {
    FailingBuf buf(text, [] { throw std::runtime_error("device gone"); });
    std::istream in(&buf);
    EXPECT_THROW((void)(cp | monadic::readhandle(in)), std::ios_base::failure);
  }
  {
    // A stream that is bad before reading starts.
    FailingBuf buf(text, [] {});
    std::istream in(&buf);
    in.setstate(std::ios_base::badbit);
    EXPECT_THROW((void)readhandle(cp, in), std::ios_base::failure);
  }
  {
    // The same buffer that simply ends reads the whole text.
    FailingBuf buf(text, [] {});
    std::istream in(&buf);
    const CPResult<ConfigParser> r = readhandle(cp, in, "dev");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(get(*r, "t", "x"), CPResult<Text>(Text("y")));
  }
  expect_unchanged(cp);
}

// ---------------------------------------------------------------------------------------
// Reference chains and cycles: no stack depth follows the input.

using varnelle_test::on_small_stack;

ConfigParser chain_of(int length);
void chain_of_a_hundred_thousand();

ConfigParser chain_of(int length) {
  // opt0 = end, opt{k} = "%(opt{k-1})s" + "." : reading opt{length} makes length + 1 lookups.
  ConfigParser cp = emptyCP();
  cp = *add_section(cp, "c");
  cp = *set(cp, "c", "opt0", "end");
  for (int k = 1; k <= length; ++k)
    cp = *set(cp, "c", "opt" + std::to_string(k), "%(opt" + std::to_string(k - 1) + ")s.");
  return cp;
}

TEST(InterpolationLimits, ChainOfAHundredThousandReferences) {
  on_small_stack(chain_of_a_hundred_thousand);
}
void chain_of_a_hundred_thousand() {
  constexpr int n = 100000;
  const ConfigParser cp = chain_of(n);
  const Text top = "opt" + std::to_string(n);
  const CPResult<Text> r = interpolatingAccess(200000, cp, "c", top);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 3u + n);
  EXPECT_EQ(r->substr(0, 4), "end.");
  // The chain needs n + 1 lookups: the limit n is one short.
  const CPResult<Text> short_by_one = interpolatingAccess(n, cp, "c", top);
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error(),
            (CPErrorInfo{InterpolationError("maximum interpolation depth exceeded"), "interpolatingAccess"}));
  EXPECT_TRUE(interpolatingAccess(n + 1, cp, "c", top).has_value());
  // A missing link at the bottom travels up the whole chain unchanged.
  const ConfigParser broken = *remove_option(cp, "c", "opt0");
  EXPECT_EQ(interpolatingAccess(200000, broken, "c", top).error(),
            (CPErrorInfo{InterpolationError("unresolvable interpolation reference to \"opt0\""),
                         "interpolatingAccess"}));
}

TEST(InterpolationLimits, CyclesWithTheLargestLimitEnd) {
  ConfigParser cp = emptyCP();
  cp = *add_section(cp, "c");
  cp = *set(cp, "c", "self", "%(self)s");
  cp = *set(cp, "c", "a", "x%(b)s");
  cp = *set(cp, "c", "b", "%(c)sy");
  cp = *set(cp, "c", "c", "%(A)s");
  cp = *set(cp, "c", "fan", "%(self)s%(self)s%(self)s%(self)s");
  const CPErrorInfo exceeded{InterpolationError("maximum interpolation depth exceeded"),
                             "interpolatingAccess"};
  for (const char* option : {"self", "a", "b", "c", "fan"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(interpolatingAccess(INT_MAX, cp, "c", option).error(), exceeded);
    EXPECT_EQ(interpolatingAccess(INT_MIN, cp, "c", option).error(), exceeded);
  }
  // Through get with the accessor installed, and as a boolean.
  ConfigParser bound = cp;
  bound.accessfunc = interpolatingAccess(INT_MAX);
  EXPECT_EQ(get(bound, "c", "a").error(), exceeded);
  EXPECT_EQ(getbool(bound, "c", "self").error(), exceeded);
}

// A value that doubles at every level of references: the result is long, but the work is
// not exponential in the number of levels.
TEST(InterpolationLimits, DoublingReferencesWithALargeLimit) {
  ConfigParser cp = emptyCP();
  cp = *add_section(cp, "c");
  cp = *set(cp, "c", "l0", "ab");
  constexpr int levels = 20;
  for (int k = 1; k <= levels; ++k) {
    const Text prev = "%(l" + std::to_string(k - 1) + ")s";
    cp = *set(cp, "c", "l" + std::to_string(k), prev + prev);
  }
  const CPResult<Text> r = interpolatingAccess(INT_MAX, cp, "c", "l" + std::to_string(levels));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), std::size_t{2} << levels);
  EXPECT_EQ(r->find_first_not_of("ab"), Text::npos);
}

// ---------------------------------------------------------------------------------------
// Bytes the format treats specially or rejects

// The identity transform, so that names are stored exactly.
ConfigParser exact() {
  ConfigParser cp = emptyCP();
  cp.optionxform = [](std::string_view s) { return Text(s); };
  return *add_section(cp, "s");
}

struct Odd {
  const char* label;
  std::string bytes;
};

const Odd odd_texts[] = {
    {"NUL", std::string("a\0b", 3)},
    {"lone surrogate", "a\xED\xA0\x80z"},
    {"overlong slash, two bytes", "a\xC0\xAFz"},
    {"overlong slash, three bytes", "a\xE0\x80\xAFz"},
    {"lone continuation byte", "a\x80z"},
    {"truncated sequence", "a\xE2\x82"},
    {"above U+10FFFF", "a\xF4\x90\x80\x80"},
    {"DEL", "a\x7Fz"},
};

TEST(OddBytes, SetAndGetKeepEveryByte) {
  for (const Odd& odd : odd_texts) {
    SCOPED_TRACE(odd.label);
    for (const ConfigParser& base : {exact(), *add_section(emptyCP(), "s")}) {
      const ConfigParser before = base;
      const CPResult<ConfigParser> p = set(base, "s", odd.bytes, odd.bytes);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(get(*p, "s", odd.bytes), CPResult<Text>(odd.bytes));
      EXPECT_TRUE(has_option(*p, "s", odd.bytes));
      // Section names are never transformed, so any bytes are a section name.
      const CPResult<ConfigParser> q = add_section(*p, odd.bytes);
      ASSERT_TRUE(q.has_value());
      const CPResult<ConfigParser> r = set(*q, odd.bytes, "k", odd.bytes);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(get(*r, odd.bytes, "k"), CPResult<Text>(odd.bytes));
      EXPECT_EQ(items(*r, odd.bytes).value().at(0).second, odd.bytes);
      EXPECT_TRUE(remove_option(*r, odd.bytes, "k").has_value());
      (void)to_string(*r);
      EXPECT_TRUE(base.content == before.content);
    }
  }
  // Every ASCII control character, in a name and in a value.
  for (int c = 0; c <= 0x7F; c = c == 0x1F ? 0x7F : c + 1) {
    const Text name = "n" + Text(1, static_cast<char>(c)) + "m";
    const Text value = "v" + Text(1, static_cast<char>(c)) + "w";
    const CPResult<ConfigParser> p = set(exact(), "s", name, value);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(get(*p, "s", name), CPResult<Text>(value)) << "control character " << c;
  }
}

TEST(OddBytes, ReadingRejectsInvalidUtf8AtTheBadByte) {
  const ConfigParser cp = sample();
  for (const Odd& odd : odd_texts) {
    if (odd.bytes.find('\0') != std::string::npos || odd.bytes.find('\x7F') != std::string::npos) continue;
    SCOPED_TRACE(odd.label);
    for (const std::string& text : {"[s]\nkey = " + odd.bytes + "\n", "[s]\n" + odd.bytes + " = v\n",
                                    "[" + odd.bytes + "]\n", "[s]\nk = v\n  " + odd.bytes + "\n"}) {
      const CPResult<ConfigParser> r = readstring(cp, text);
      ASSERT_FALSE(r.has_value()) << quoted(text);
      EXPECT_EQ(r.error().location, "lexer");
      EXPECT_EQ(r.error().data.kind, CPErrorKind::ParseError);
      EXPECT_EQ(r.error().data.text.rfind("(string):", 0), 0u) << r.error().data.text;
      EXPECT_FALSE(loken(text, "t").has_value());
    }
  }
  expect_unchanged(cp);
}

TEST(OddBytes, ReadingKeepsNulAndDel) {
  const std::string text = std::string("[s\0x]\nk\0ey = v\0al\x7F\n  more\0\n", 27);
  const CPResult<ConfigParser> r = readstring(exact(), text);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Text section("s\0x", 3), name("k\0ey", 4), value("v\0al\x7F\nmore\0", 11);
  EXPECT_EQ(get(*r, section, name), CPResult<Text>(value));
  // And it renders and reads back the same.
  const CPResult<ConfigParser> back = readstring(exact(), to_string(*r));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->content == r->content);
}

// Every ASCII control character inside a name and a value read from text: tab is a blank
// (kept inside, trimmed at the ends), LF and CR end the line, the others are ordinary.
TEST(OddBytes, ReadingEveryAsciiControlCharacter) {
  const ConfigParser base = exact();
  for (int code = 0; code <= 0x7F; code = code == 0x1F ? 0x7F : code + 1) {
    const char c = static_cast<char>(code);
    SCOPED_TRACE(::testing::Message() << "control character " << code);
    const std::string text = std::string("[s]\nn") + c + "m = v" + c + "w\n";
    const CPResult<ConfigParser> r = readstring(base, text);
    if (c == '\n' || c == '\r') {
      // "nm" ends its line as an option without a value, "m = vw" begins the next.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(get(*r, "s", "n"), CPResult<Text>(Text("")));
      EXPECT_EQ(get(*r, "s", "m"), CPResult<Text>(Text("v")));
      EXPECT_EQ(get(*r, "s", "w"), CPResult<Text>(Text("")));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    const Text name = Text("n") + c + "m", value = Text("v") + c + "w";
    EXPECT_EQ(get(*r, "s", name), CPResult<Text>(value));
    // At the ends of a value only the blanks are trimmed.
    const CPResult<ConfigParser> ends = readstring(base, std::string("[s]\nk = ") + c + "x" + c + "\n");
    ASSERT_TRUE(ends.has_value()) << ends.error();
    EXPECT_EQ(get(*ends, "s", "k"), CPResult<Text>(c == '\t' ? Text("x") : Text(1, c) + "x" + c));
    EXPECT_TRUE(base.content == exact().content);
  }
}

}  // namespace
