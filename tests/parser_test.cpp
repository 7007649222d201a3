// Tests of the token grammar and the parse entry points for texts, files and streams.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <varnelle/parser.hpp>
#include <varnelle/text.hpp>

#include "input.hpp"

#include "test_support.hpp"

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
namespace fs = std::filesystem;

// The build has to define VARNELLE_TEST_DATA_DIR as a string; the .ini files used by the ParseFile
// tests are looked up in its "reading" directory.
const fs::path data_dir = fs::path(VARNELLE_TEST_DATA_DIR) / "reading";

using varnelle_test::where;

// loc is a default argument, so it is made at the call, and the trace can point there instead of
// into this helper. ASSERT_TRUE leaves only the helper, so the calling test goes on with its next
// expectation.
void expect_sections(std::string_view text, const CPSectionList& expected, CallSite loc = {}) {
  SCOPED_TRACE(where(loc));
  const CPResult<CPSectionList> result = parse_string(text);
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  EXPECT_EQ(*result, expected);
}

// Compares the whole error. The location tells the two stages apart: "lexer" when the text could
// not be split into tokens, "parser" when the tokens do not fit the grammar.
void expect_parse_error(std::string_view text, std::string_view location, std::string_view message,
                        CallSite loc = {}) {
  SCOPED_TRACE(where(loc));
  const CPResult<CPSectionList> result = parse_string(text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (CPErrorInfo{ParseError(Text(message)), Text(location)}));
}

// ---------------------------------------------------------------------------------------
// The token grammar

TEST(ParseString, Shapes) {
  expect_sections("", {});
  expect_sections("# only\n\n; comments\n   \n", {});
  expect_sections("a=1\nb: 2\n", {{"DEFAULT", {{"a", "1"}, {"b", "2"}}}});
  // Options ahead of the first header go into an entry named DEFAULT. A header with no options
  // still gets its entry, with an empty list.
  expect_sections("a=1\n[s]\nb=2\n[t]\n", {{"DEFAULT", {{"a", "1"}}}, {"s", {{"b", "2"}}}, {"t", {}}});
  // Without leading options there is no DEFAULT entry at all.
  expect_sections("[s]\n[t]\nx=1\n", {{"s", {}}, {"t", {{"x", "1"}}}});
  // Repeats are kept, in order.
  expect_sections("[s]\nk=1\nk=2\n[s]\nk=3\n", {{"s", {{"k", "1"}, {"k", "2"}}}, {"s", {{"k", "3"}}}});
  // A header naming DEFAULT is an ordinary entry, after the leading options' own one.
  expect_sections("a=1\n[DEFAULT]\nb=2\n", {{"DEFAULT", {{"a", "1"}}}, {"DEFAULT", {{"b", "2"}}}});
  // Names keep their case; nothing is transformed here.
  expect_sections("[Main]\nHostName=x\n", {{"Main", {{"HostName", "x"}}}});
}

TEST(ParseString, Trimming) {
  expect_sections("[ two words ]\nname = demo\n", {{"two words", {{"name", "demo"}}}});
  expect_sections("[\t s \t]\n", {{"s", {}}});
  // Blanks go at both ends of the name and of the value, but the two inside "v  w" stay.
  expect_sections("k \t:\t v  w \t\n", {{"DEFAULT", {{"k", "v  w"}}}});
  expect_sections("k =\n", {{"DEFAULT", {{"k", ""}}}});
  // Only space and tab are trimmed.
  expect_sections("k = \fv\f\n", {{"DEFAULT", {{"k", "\fv\f"}}}});
  // A header holding only blanks is accepted and gives an empty section name.
  expect_sections("[ ]\n", {{"", {}}});
}

TEST(ParseString, ContinuationLines) {
  // Each line is trimmed and then joined with a newline: "a", then "b", then "c" gives "a\nb\nc".
  expect_sections("k = a\n   b  \n\tc\n", {{"DEFAULT", {{"k", "a\nb\nc"}}}});
  // The empty first line still counts, so the value is "" plus "\n" plus "x" and starts with a
  // newline.
  expect_sections("k =\n  x\n", {{"DEFAULT", {{"k", "\nx"}}}});
  // Indentation decides before any delimiter does: " j=1" is more text for k, while the unindented
  // "m=2" starts a new option.
  expect_sections("[s]\nk = a\n  b c \n j=1\nm=2\n", {{"s", {{"k", "a\nb c\nj=1"}, {"m", "2"}}}});
  // A comment or an empty line between continuation lines is dropped, not joined.
  expect_sections("k = a\n  # c\n\n  b\n", {{"DEFAULT", {{"k", "a\nb"}}}});
  // Trailing blanks of a continuation line are trimmed, a trailing CR never got in.
  expect_sections("k = a\r\n  b \r\n", {{"DEFAULT", {{"k", "a\nb"}}}});
}

TEST(ParseString, ContinuationThatBelongsToNoOption) {
  // Directly after a header: reported at the continuation line.
  expect_parse_error("[s]\n  x\n", "parser",
                     "(string):3:1: unexpected ((string):3:1,EXTENSIONLINE \"x\"); expected end of input");
  expect_parse_error("[s]\nk=1\n[t]\n  x\n[u]\n", "parser",
                     "(string):5:1: unexpected ((string):5:1,EXTENSIONLINE \"x\"); expected end of input");
  expect_parse_error("[s]\n  x", "parser",
                     "(string):2:4: unexpected ((string):2:4,EXTENSIONLINE \"x\"); expected end of input");
  // After leading options: reported at the first header.
  expect_parse_error("a=1\n[s]\n  x\n", "parser",
                     "(string):3:1: unexpected ((string):3:1,NEWSECTION \"s\"); expected end of input");
  expect_parse_error("a=1\n  more\n[s]\nb=2\n[t]\n  x\n", "parser",
                     "(string):4:1: unexpected ((string):4:1,NEWSECTION \"s\"); expected end of input");
  // First data line: reported at the start, with the document's label.
  expect_parse_error("  x\n[s]\n", "parser",
                     "(string):1:1: unexpected ((string):2:1,EXTENSIONLINE \"x\"); "
                     "expected Error parsing config file tokens");
  // Comment and empty lines count towards the token's line number, here 4:1, while the error
  // itself stays at 1:1.
  expect_parse_error("# c\n\n\t x\n", "parser",
                     "(string):1:1: unexpected ((string):4:1,EXTENSIONLINE \"x\"); "
                     "expected Error parsing config file tokens");
}

TEST(ParseString, TokenizerFailures) {
  expect_parse_error(
      ": x", "lexer",
      "(string):1:1: unexpected \":\"; expected end of input, whitespace, start of comment, empty "
      "line, start of section or key/value option");
  // The input ends after "[t", columns 1 and 2, so the error is at column 3. The section read
  // before it is not returned.
  expect_parse_error("[s]\nk=v\n[t", "lexer", "(string):3:3: unexpected end of input; expected \"]\"");
  // A tokenizer failure wins even when the grammar would fail earlier.
  expect_parse_error(
      "  x\n=", "lexer",
      "(string):2:1: unexpected \"=\"; expected end of input, whitespace, start of comment, empty "
      "line, start of section or key/value option");
  expect_parse_error("k=\xff", "lexer", "(string):1:3: unexpected \"\\x{ff}\"; expected valid UTF-8");
}

TEST(ParseString, NoLineIsLost) {
  // Three headers and three options: a, b, which has no delimiter, and c. The indented d extends
  // c's value and adds no option.
  const std::string text = "a=1\n[s]\nb\n[t]\n[s]\nc:3\n  d\n";
  const auto result = parse_string(text);
  ASSERT_TRUE(result.has_value());
  std::size_t sections = 0, options = 0;
  for (const auto& [name, opts] : *result) {
    // Adds 1 or 0. The DEFAULT entry is left out because it comes from the leading a=1, not from a
    // header line.
    sections += name != "DEFAULT";
    options += opts.size();
  }
  EXPECT_EQ(sections, 3u);
  EXPECT_EQ(options, 3u);
}

// Token sequences the tokenizer never makes still run through the grammar: no rule takes
// IGNOREDATA or NEWSECTION_EOF.
TEST(Detokenize, HandBuiltTokens) {
  const auto at = [](int line) { return CPPosition{"src", line, 1}; };
  using Tokens = std::vector<CPPosTok>;
  // Wraps the tokens as a successful tokenizer result, the form detokenize takes, so the grammar
  // runs without any text being read.
  const auto run = [](const Tokens& tokens) {
    return detokenize("src", Result<std::vector<CPPosTok>, CPSyntaxError>(tokens));
  };
  EXPECT_EQ(*run({}), CPSectionList());
  // The blanks in these tokens show that detokenize trims names, values and continuation text
  // itself and does not rely on the tokenizer for it.
  EXPECT_EQ(*run({{at(2), NEWOPTION(" k ", " v ")}, {at(3), EXTENSIONLINE(" w ")}}),
            (CPSectionList{{"DEFAULT", {{"k", "v\nw"}}}}));
  // With nothing accepted yet, the error is placed at 1:1 although the token itself says 2:1.
  EXPECT_EQ(
      run({{at(2), IGNOREDATA()}}).error(),
      (CPErrorInfo{
          ParseError("src:1:1: unexpected (src:2:1,IGNOREDATA); expected Error parsing config file tokens"),
          "parser"}));
  // Here s has been accepted first, so the error stands at the offending token, 3:1, and end of
  // input is what was expected.
  EXPECT_EQ(
      run({{at(2), NEWSECTION("s")}, {at(3), NEWSECTION_EOF("t")}}).error(),
      (CPErrorInfo{ParseError("src:3:1: unexpected (src:3:1,NEWSECTION_EOF \"t\"); expected end of input"),
                   "parser"}));
  EXPECT_EQ(
      run({{at(2), NEWOPTION("k", "")}, {at(3), IGNOREDATA()}, {at(4), NEWSECTION("s")}}).error(),
      (CPErrorInfo{ParseError("src:3:1: unexpected (src:3:1,IGNOREDATA); expected end of input"), "parser"}));
  // A tokenizer error passes through as it is, rendered.
  const CPSyntaxError error{CPPosition{"src", 7, 3}, "\"x\"", {"y"}, {}};
  // The position and the expected list come from the tokenizer's error, and the location is
  // "lexer", although it is detokenize that returns it.
  EXPECT_EQ(detokenize("src", Result<std::vector<CPPosTok>, CPSyntaxError>(Failure{error})).error(),
            (CPErrorInfo{ParseError("src:7:3: unexpected \"x\"; expected y"), "lexer"}));
}

// ---------------------------------------------------------------------------------------
// Files

TEST(ParseFile, ReadsAndNamesThePath) {
  const auto result = read_file(data_dir / "simple.ini");
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  EXPECT_EQ(*result, (CPSectionList{{"server", {{"Host", "example.org"}, {"port", "8080"}}},
                                    {"paths", {{"root", "/srv/app\n/srv/extra"}}}}));
  const fs::path bad = data_dir / "bad_header.ini";
  EXPECT_EQ(read_file(bad).error(),
            (CPErrorInfo{ParseError(bad.string() + ":3:8: unexpected \"\\n\"; expected \"]\""), "lexer"}));
}

// The 0.2.0 name parse_file still compiles (deprecated) and reads as read_file does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(ParseFile, TheOldNameIsReadFile) {
  EXPECT_EQ(parse_file(data_dir / "simple.ini"), read_file(data_dir / "simple.ini"));
  const fs::path bad = data_dir / "bad_header.ini";
  EXPECT_EQ(parse_file(bad, ReadLimits{}), read_file(bad, ReadLimits{}));
  ReadLimits tiny;
  tiny.max_file_bytes = 4;
  EXPECT_THROW((void)parse_file(data_dir / "simple.ini", tiny), fs::filesystem_error);
}
#pragma GCC diagnostic pop

TEST(ParseFile, DropsOneByteOrderMark) {
  const auto result = read_file(data_dir / "bom.ini");
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  EXPECT_EQ(*result, (CPSectionList{{"s", {{"k", "v"}}}}));
  // In a string the mark is a character like any other: here, the start of an option name.
  const auto in_string = parse_string("\xEF\xBB\xBF[s]\n");
  ASSERT_TRUE(in_string.has_value());
  EXPECT_EQ(*in_string, (CPSectionList{{"DEFAULT", {{"\xEF\xBB\xBF[s]", ""}}}}));
  EXPECT_EQ(without_bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(without_bom("\xEF\xBBx"), "\xEF\xBBx");
  EXPECT_EQ(without_bom(""), "");
}

TEST(ParseFile, InvalidUtf8IsAnErrorAtItsPosition) {
  const fs::path path = data_dir / "latin1.ini";
  EXPECT_EQ(read_file(path).error(),
            (CPErrorInfo{ParseError(path.string() + ":2:8: unexpected \"\\x{e9}\"; expected valid UTF-8"),
                         "lexer"}));
}

// Each test's own directory, removed afterwards.
struct TempDir : varnelle_test::TempDir {
  // Fixes the name passed to the shared helper, so that tests can write TempDir with no arguments.
  TempDir() : varnelle_test::TempDir("varnelle-parser") {}
};

void expect_file_error(const fs::path& path, std::errc code, CallSite loc = {}) {
  SCOPED_TRACE(where(loc));
  try {
    (void)read_file(path);
    ADD_FAILURE() << "no exception for " << path;
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), path);
    EXPECT_EQ(e.code().category(), std::system_category());
    EXPECT_TRUE(e.code() == code) << e.code().message();
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

TEST(ParseFile, UnreadableFilesThrow) {
  const TempDir dir;
  expect_file_error(dir.path() / "missing.ini", std::errc::no_such_file_or_directory);
  // A directory exists and can be opened for reading on Linux, so this error is expected even
  // though nothing is missing.
  expect_file_error(dir.path(), std::errc::is_a_directory);
  expect_file_error(dir.path() / "missing" / "x.ini", std::errc::no_such_file_or_directory);
}

TEST(ParseFile, FileWithoutReadPermissionThrows) {
  // Root may read a file whatever its permission bits say, so the expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not apply";
  const TempDir dir;
  const fs::path locked = dir.path() / "locked.ini";
  // The content has to be written before the permissions go, since afterwards the file could not
  // be opened for writing.
  std::ofstream(locked) << "[s]\n";
  fs::permissions(locked, fs::perms::none);
  expect_file_error(locked, std::errc::permission_denied);
}

TEST(ParseFile, EmptyAndLargeFiles) {
  const TempDir dir;
  const fs::path empty = dir.path() / "empty.ini";
  std::ofstream(empty).close();
  EXPECT_EQ(*read_file(empty), CPSectionList());
  // Larger than any buffer the reader starts with.
  const fs::path large = dir.path() / "large.ini";
  std::string text = "[s]\n";
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  std::ofstream(large, std::ios::binary) << text;
  const auto result = read_file(large);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].second.size(), 20000u);
  EXPECT_EQ((*result)[0].second.back(), (std::pair<Text, Text>{"k19999", "19999"}));
}

// Only regular files are read: a FIFO is refused as not one, with or without a writer
// holding it open, and neither the open nor a read waits for that writer.
TEST(ParseFile, FifosAreRefused) {
  const TempDir dir;
  const fs::path fifo = dir.path() / "pipe.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  varnelle_test::hang_guard("read_file of a FIFO",
                            [&] { expect_file_error(fifo, std::errc::invalid_argument); });
  // A writer with more than one buffer's worth, holding the FIFO open: its data stays.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string text = "[p]\n" + std::string(60000, '#') + "\n";
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<long>(text.size()));
  varnelle_test::hang_guard("read_file of a held FIFO",
                            [&] { expect_file_error(fifo, std::errc::invalid_argument); });
  std::string left(text.size(), '\0');
  EXPECT_EQ(::read(reader, left.data(), left.size()), static_cast<long>(text.size()));
  EXPECT_EQ(left, text);
  ::close(writer);
  ::close(reader);
}

// ---------------------------------------------------------------------------------------
// Streams

TEST(ParseHandle, ReadsToTheEndAndNamesTheDescription) {
  std::istringstream in("[s]\nk = v\n  w\n");
  const auto result = parse_handle(in, "config stream");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (CPSectionList{{"s", {{"k", "v\nw"}}}}));
  EXPECT_TRUE(in.eof());

  std::istringstream bad("[s]\n  x\n");
  EXPECT_EQ(parse_handle(bad, "config stream").error(),
            (CPErrorInfo{ParseError("config stream:3:1: unexpected (config stream:3:1,EXTENSIONLINE \"x\"); "
                                    "expected end of input"),
                         "parser"}));
  std::istringstream colon(":");
  // Without a description the stream is called "<stream>" in errors.
  EXPECT_TRUE(parse_handle(colon).error().data.text.starts_with("<stream>:1:1: unexpected \":\";"));
}

TEST(ParseHandle, RemainingTextOnlyAndByteOrderMark) {
  std::istringstream in("skipped\n\xEF\xBB\xBF[s]\nk=v");
  std::string first;
  // Moves the stream past its first line. Parsing starts at the current position, so the mark is
  // dropped there although it is not at the start of the stream.
  std::getline(in, first);
  const auto result = parse_handle(in);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (CPSectionList{{"s", {{"k", "v"}}}}));
}

TEST(ParseHandle, InvalidUtf8) {
  // 0xC3 opens a two-byte character, but 0x28 cannot continue one, so the error names 0xC3 at
  // column 3. The CR LF before it counts as one line end.
  std::istringstream in("[s]\r\nk=\xc3\x28\r\n");
  EXPECT_EQ(parse_handle(in, "in").error(),
            (CPErrorInfo{ParseError("in:2:3: unexpected \"\\x{c3}\"; expected valid UTF-8"), "lexer"}));
}

TEST(ParseHandle, CallerExceptionMaskDoesNotTurnTheEndIntoAnError) {
  std::istringstream in("[s]\nk=v\n");
  // Reading to the end sets eofbit, which throws under this mask unless parse_handle deals with
  // it; the last check requires the caller's mask to be in place again afterwards.
  in.exceptions(std::ios_base::failbit | std::ios_base::eofbit);
  const auto result = parse_handle(in);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(in.exceptions(), std::ios_base::failbit | std::ios_base::eofbit);
}

// Gives `good` bytes of text, then fails: by throwing, or by reporting an error the way
// a buffer over a broken device would.
class FailingBuffer : public std::streambuf {
 public:
  // The text must not be empty, because underflow returns its first character.
  FailingBuffer(std::string text, bool throws) : text_(std::move(text)), throws_(throws) {}

 protected:
  // The first call hands out the whole text at once; the next one comes when that is used up and
  // then throws or reports the end.
  int_type underflow() override {
    if (served_) {
      if (throws_) throw std::runtime_error("device gone");
      return traits_type::eof();
    }
    served_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_[0]);
  }

 private:
  std::string text_;
  bool throws_;
  bool served_ = false;
};

TEST(ParseHandle, StreamThatFailsPartWayThrows) {
  // Everything up to the failure is well formed, so the test would notice if the part already read
  // were parsed and returned.
  std::string text(100000, 'x');
  FailingBuffer buffer("[s]\nk=" + text, true);
  std::istream in(&buffer);
  EXPECT_THROW((void)parse_handle(in), std::ios_base::failure);
  EXPECT_TRUE(in.bad());
  // The same with the caller asking for exceptions on badbit: still the stream failure.
  FailingBuffer again("[s]\n", true);
  std::istream in2(&again);
  // With badbit in the mask the stream rethrows the buffer's own runtime_error, yet callers must
  // still see std::ios_base::failure.
  in2.exceptions(std::ios_base::badbit);
  EXPECT_THROW((void)parse_handle(in2), std::ios_base::failure);
  // A stream already bad is not read.
  std::istringstream broken("[s]\n");
  // The mask of this stream is empty, so setting badbit here does not throw by itself.
  broken.setstate(std::ios_base::badbit);
  EXPECT_THROW((void)parse_handle(broken), std::ios_base::failure);
  // A buffer that simply ends is no failure.
  FailingBuffer ends("[s]\n", false);
  std::istream in3(&ends);
  EXPECT_EQ(*parse_handle(in3), (CPSectionList{{"s", {}}}));
}

}  // namespace
