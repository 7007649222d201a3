// Tests of the chained interface: the parser-last forms, steps and chains.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>

#include <varnelle/monadic.hpp>

#include "test_support.hpp"

// Written with no using-directive at all: `|` must be found by argument-dependent lookup.
namespace adl_check {
// A namespace alias brings no operators into scope, so `|` has to come from a namespace tied to
// the types of its operands. Declaring it elsewhere would stop this function compiling.
varnelle::CPResult<varnelle::ConfigParser> chain(std::string_view text) {
  namespace m = varnelle::monadic;
  return varnelle::emptyCP() | m::readstring(text) | m::add_section("extra") | m::set("extra", "Key", "v");
}
}  // namespace adl_check

namespace {

using varnelle_test::CallSite;

using namespace varnelle;
namespace m = varnelle::monadic;

// b refers to a, which lets the tests tell raw from interpolated access: the raw value is
// "%(a)s2", while interpolation puts a's "1" before the literal 2 and gives "12".
constexpr std::string_view sample_text = "[main]\na: 1\nb = %(a)s2\n";

// A parser result as one line: its content, or its error.
Text show(const CPResult<ConfigParser>& r) {
  if (!r) return "error " + to_string(r.error());
  // The flag goes into the line so that parsers with equal content but different usedefault do not
  // compare equal.
  Text out = r->usedefault ? "usedefault " : "no default ";
  for (const auto& [section, options] : r->content) {
    out += "[" + varnelle::quoted(section) + "]";
    for (const auto& [name, value] : options)
      out += " " + varnelle::quoted(name) + "=" + varnelle::quoted(value);
  }
  return out;
}

// Takes the results that are not parsers; for a ConfigParser result the plain function above wins
// overload resolution. Names come out as values "a" "b", pairs as values "a"="1".
template <class T>
Text show(const CPResult<T>& r) {
  if (!r) return "error " + to_string(r.error());
  if constexpr (std::is_same_v<T, Text>) {
    return "value " + varnelle::quoted(*r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    Text out = "values";
    for (const auto& x : *r) {
      // x is a const reference, so its type must be stripped before it can match Text. `if
      // constexpr` is needed because a Text has no first or second, and the branch not taken is
      // not instantiated.
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, Text>) {
        out += " " + varnelle::quoted(x);
      } else {
        out += " " + varnelle::quoted(x.first) + "=" + varnelle::quoted(x.second);
      }
    }
    return out;
  }
}

ConfigParser fixture() {
  return readstring(emptyCP(), sample_text).value();
}

CPErrorInfo error(CPErrorData data, Text location) {
  return CPErrorInfo{std::move(data), std::move(location)};
}

// A file under the system's temporary directory, removed at the end of the test.
class TempFile {
 public:
  // Needs a running test, because current_test_info is null outside one. Two objects alive in the
  // same test would share one path, so make the next one after the last is gone, as a loop body
  // does.
  explicit TempFile(std::string_view content)
      : path_(std::filesystem::temp_directory_path() /
              ("varnelle_monadic_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini")) {
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the constructor returns. Binary mode keeps the line ends as given.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A stream buffer whose every read fails, so the stream goes bad.
struct FailingBuffer : std::streambuf {
  // std::istream catches what its buffer throws and sets badbit, rethrowing only if its exception
  // mask asks for that. Hence the tests expect std::ios_base::failure and not this runtime_error.
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

// ---------------------------------------------------------------------------------------
// Each form gives its counterpart's result

TEST(MonadicForms, EachGivesItsCounterpartsResult) {
  // Two shapes are held against the parser-first function: the full call with the parser last, and
  // the step built without a parser and then applied to cp. Comparing through show makes failures
  // count too, since the error text must match.
  const ConfigParser cp = fixture();
  for (std::string_view section : {"main", "DEFAULT", "nosuch", "Main"}) {
    for (std::string_view option : {"a", "B", "nothing"}) {
      SCOPED_TRACE(testing::Message() << section << "/" << option);
      EXPECT_EQ(show(m::simpleAccess(section, option, cp)), show(simpleAccess(cp, section, option)));
      EXPECT_EQ(show(m::simpleAccess(section, option)(cp)), show(simpleAccess(cp, section, option)));
      // b needs one level of interpolation, so these depths lie below, at and above it. Whatever a
      // depth yields, text or error, both shapes must yield the same.
      for (int depth : {0, 1, 5}) {
        EXPECT_EQ(show(m::interpolatingAccess(depth, section, option, cp)),
                  show(interpolatingAccess(depth, cp, section, option)));
        EXPECT_EQ(show(m::interpolatingAccess(depth, section, option)(cp)),
                  show(interpolatingAccess(depth, cp, section, option)));
      }
      EXPECT_EQ(m::has_option(section, option, cp), has_option(cp, section, option));
      EXPECT_EQ(m::has_option(section, option)(cp), has_option(cp, section, option));
      EXPECT_EQ(show(m::set(section, option, "v", cp)), show(set(cp, section, option, "v")));
      EXPECT_EQ(show(m::set(section, option, "v")(cp)), show(set(cp, section, option, "v")));
      EXPECT_EQ(show(m::setshow(section, option, 42, cp)), show(setshow(cp, section, option, 42)));
      // The step gets a double where the full call above gets an int, so two kinds of value are
      // covered.
      EXPECT_EQ(show(m::setshow(section, option, 0.5)(cp)), show(setshow(cp, section, option, 0.5)));
      EXPECT_EQ(show(m::remove_option(section, option, cp)), show(remove_option(cp, section, option)));
      EXPECT_EQ(show(m::remove_option(section, option)(cp)), show(remove_option(cp, section, option)));
    }
    SCOPED_TRACE(section);
    EXPECT_EQ(m::has_section(section, cp), has_section(cp, section));
    EXPECT_EQ(m::has_section(section)(cp), has_section(cp, section));
    EXPECT_EQ(show(m::add_section(section, cp)), show(add_section(cp, section)));
    EXPECT_EQ(show(m::add_section(section)(cp)), show(add_section(cp, section)));
    EXPECT_EQ(show(m::options(section, cp)), show(options(cp, section)));
    EXPECT_EQ(show(m::options(section)(cp)), show(options(cp, section)));
    EXPECT_EQ(show(m::items(section, cp)), show(items(cp, section)));
    EXPECT_EQ(show(m::items(section)(cp)), show(items(cp, section)));
    EXPECT_EQ(show(m::remove_section(section, cp)), show(remove_section(cp, section)));
    EXPECT_EQ(show(m::remove_section(section)(cp)), show(remove_section(cp, section)));
  }
}

TEST(MonadicForms, ReadingFormsGiveTheirCounterpartsResult) {
  const ConfigParser cp = fixture();
  // In turn: a merge that sets an existing option again and adds a section, options with no
  // header, a tokenizer failure, a continuation line with no option before it, and an empty text.
  for (std::string_view text : {"[main]\nA = 2\n[new]\nx: y\n", "x = 1\n", ": bad\n", "  orphan\n", ""}) {
    SCOPED_TRACE(varnelle::quoted(text));
    EXPECT_EQ(show(m::readstring(text, cp)), show(readstring(cp, text)));
    EXPECT_EQ(show(m::readstring(text)(cp)), show(readstring(cp, text)));

    const TempFile file(text);
    EXPECT_EQ(show(m::readfile(file.path(), cp)), show(readfile(cp, file.path())));
    EXPECT_EQ(show(m::readfile(file.path())(cp)), show(readfile(cp, file.path())));

    // Reading uses a stream up, so each call needs its own over the same text. A shared one would
    // already stand at its end for the second call.
    std::istringstream a{Text(text)}, b{Text(text)}, c{Text(text)}, d{Text(text)};
    EXPECT_EQ(show(m::readhandle(a, cp)), show(readhandle(cp, b)));
    EXPECT_EQ(show(m::readhandle(c, cp, "named")), show(readhandle(cp, d, "named")));
    std::istringstream e{Text(text)}, f{Text(text)};
    EXPECT_EQ(show(m::readhandle(e, "named")(cp)), show(readhandle(cp, f, "named")));
  }
  // The description names the stream in the error.
  std::istringstream bad{Text(": x\n")};
  const CPResult<ConfigParser> failed = m::readhandle(bad, cp, "conf.d/app");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().location, "lexer");
  EXPECT_TRUE(failed.error().data.text.starts_with("conf.d/app:1:1: ")) << failed.error().data.text;
}

// ---------------------------------------------------------------------------------------
// Chains

TEST(MonadicChain, RunsEachStepOnTheParserTheStepBeforeProduced) {
  const CPResult<ConfigParser> chained = adl_check::chain("[main]\na: 1\n");
  // "Key" is stored as "key", while section names stay as given. DEFAULT appears although the
  // chain never adds it, because the empty parser already has it.
  EXPECT_EQ(show(chained), R"(usedefault ["DEFAULT"]["extra"] "key"="v"["main"] "a"="1")");

  // The same chain through and_then.
  const CPResult<ConfigParser> stepped = m::readstring("[main]\na: 1\n")(emptyCP())
                                             .and_then(m::add_section("extra"))
                                             .and_then(m::set("extra", "Key", "v"));
  EXPECT_EQ(show(stepped), show(chained));

  // A step that yields no parser ends the chain with its own result.
  const CPResult<Text> looked_up =
      emptyCP() | m::readstring(sample_text) | m::interpolatingAccess(5, "main", "B");
  // The access step turns a parser result into a text result. Asking for "B" finds the option
  // written as b.
  EXPECT_EQ(show(looked_up), R"(value "12")");
  EXPECT_EQ(show(emptyCP() | m::readstring(sample_text) | m::simpleAccess("main", "B")), R"(value "%(a)s2")");
  EXPECT_EQ(show(emptyCP() | m::readstring(sample_text) | m::options("main")), R"(values "a" "b")");
  EXPECT_EQ(show(emptyCP() | m::readstring(sample_text) | m::items("main")),
            R"(values "a"="1" "b"="%(a)s2")");
  // The query's answer travels in a CPResult<bool>, which leaves room for an error from an earlier
  // step.
  const CPResult<bool> has = emptyCP() | m::readstring(sample_text) | m::has_option("main", "A");
  EXPECT_EQ(show(has), "true");
  EXPECT_EQ(show(emptyCP() | m::readstring(sample_text) | m::has_section("other")), "false");
  EXPECT_EQ(show(emptyCP() | m::readstring(sample_text) | m::setshow("main", "n", 7) |
                 m::remove_option("main", "a") | m::remove_section("main") | m::has_section("main")),
            "false");
}

TEST(MonadicChain, StopsAtItsFirstError) {
  struct Case {
    CPResult<ConfigParser> result;
    CPErrorInfo expected;
    CallSite where = {};
  };
  int later_steps = 0;
  // Hung on the end of a chain to show whether anything still runs there; it passes the parser on
  // unchanged, so the count is its sole effect.
  const auto counted = [&later_steps](const ConfigParser& cp) -> CPResult<ConfigParser> {
    ++later_steps;
    return cp;
  };
  // The failure falls at the last step before the end, at the first, or in the middle. In the
  // third row add_section("nosuch") would succeed if it still ran, hiding the error. In the last,
  // the error data holds "k" while the location keeps the "K" that was passed.
  const Case cases[] = {
      {(emptyCP() | m::readstring("[main]\na: 1\n") | m::add_section("main") | m::set("main", "Key", "v"))
           .and_then(counted),
       error(SectionAlreadyExists("main"), "add_section")},
      {(emptyCP() | m::remove_section("DEFAULT") | m::add_section("x")).and_then(counted),
       error(NoSection("DEFAULT"), "remove_section")},
      {(emptyCP() | m::set("nosuch", "K", "v") | m::add_section("nosuch")).and_then(counted),
       error(NoSection("nosuch"), "set (nosuch/K)")},
      {(emptyCP() | m::add_section("s") | m::remove_option("s", "K") | m::set("s", "k", "v"))
           .and_then(counted),
       error(NoOption("k"), "remove_option (s/K)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.where);
    EXPECT_EQ(show(c.result), show(CPResult<ConfigParser>(Failure{c.expected})));
  }
  // The chains ran while the array was being built, so this one check covers all four rows.
  EXPECT_EQ(later_steps, 0);

  // A text that does not parse fails the chain at once, with the reading error.
  const CPResult<ConfigParser> unparsed = emptyCP() | m::readstring(": x\n") | m::add_section("later");
  ASSERT_FALSE(unparsed.has_value());
  EXPECT_EQ(unparsed.error().data.kind, CPErrorKind::ParseError);
  EXPECT_EQ(unparsed.error().location, "lexer");
  EXPECT_EQ(unparsed.error(), readstring(emptyCP(), ": x\n").error());

  // The queries after a failure pass the error on too.
  const CPResult<bool> test = emptyCP() | m::add_section("DEFAULT") | m::has_section("DEFAULT");
  EXPECT_EQ(show(test), show(CPResult<bool>(Failure{error(SectionAlreadyExists("DEFAULT"), "add_section")})));
}

TEST(MonadicChain, NeverChangesItsStartingParser) {
  const ConfigParser start = fixture();
  const Text before = to_string(start);
  const CPResult<ConfigParser> done = start | m::set("main", "a", "changed") | m::remove_option("main", "b") |
                                      m::add_section("more") | m::readstring("[main]\nc: 3\n");
  ASSERT_TRUE(done.has_value());
  // The last step merges into the existing main, so c joins the changed a there, and b is gone.
  // DEFAULT has no options and is not printed.
  EXPECT_EQ(to_string(*done), "[main]\na: changed\nc: 3\n\n[more]\n\n");
  // The first removal takes main away, so the second has nothing to remove and fails. A chain that
  // breaks off half way must leave start alone as well.
  const CPResult<ConfigParser> failed =
      start | m::set("main", "a", "changed") | m::remove_section("main") | m::remove_section("main");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(start), before);
  // show includes the usedefault flag, which the printed form compared above does not reveal.
  EXPECT_EQ(show(CPResult<ConfigParser>(start)), show(CPResult<ConfigParser>(fixture())));
}

TEST(MonadicChain, InputFailuresAreExceptionsNotChainErrors) {
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "varnelle_monadic_no_such_file.ini";
  // Clears a leftover file of that name, so that the path is sure to be missing; removing a file
  // that is not there is no error.
  std::filesystem::remove(missing);
  int later_steps = 0;
  const auto counted = [&later_steps](const ConfigParser& cp) -> CPResult<ConfigParser> {
    ++later_steps;
    return cp;
  };
  EXPECT_THROW((void)(emptyCP() | m::readfile(missing) | m::add_section("x")).and_then(counted),
               std::filesystem::filesystem_error);
  EXPECT_THROW((void)m::readfile(missing, emptyCP()), std::filesystem::filesystem_error);

  FailingBuffer buffer;
  std::istream broken(&buffer);
  EXPECT_THROW((void)(emptyCP() | m::readhandle(broken) | m::add_section("x")).and_then(counted),
               std::ios_base::failure);
  // The bad state belongs to the stream, not the buffer. A new stream makes this call meet the
  // read failure itself instead of one left over from the chain.
  std::istream broken_again(&buffer);
  EXPECT_THROW((void)m::readhandle(broken_again, emptyCP()), std::ios_base::failure);
  EXPECT_EQ(later_steps, 0);

  // Input that succeeds continues the chain from the loaded parser.
  const TempFile file("[main]\na: 1\n");
  std::istringstream stream("[other]\nb: 2\n");
  // readhandle adds to the parser that readfile produced, so sections from both inputs appear in
  // the output.
  EXPECT_EQ(to_string((emptyCP() | m::readfile(file.path()) | m::readhandle(stream)).value()),
            "[main]\na: 1\n\n[other]\nb: 2\n\n");
}

}  // namespace
